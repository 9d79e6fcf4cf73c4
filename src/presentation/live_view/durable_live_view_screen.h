#pragma once
// The live view of an authorized Space camera over a durable viewer session. Until the session is
// live it shows the authorization surface (what the session is doing, what it may do, how to leave
// safely when a one-use authorization or a saved recovery is involved); once live it embeds the paired
// live view for that session, a fresh one for every new session id. Leaving ends the session first;
// a failed session that still holds a saved recovery asks whether to keep it (the default) or
// abandon it. Leaving the foreground while the session is live or pending ends it and the screen
// leaves on return; in any other phase it only suspends reconnecting. While the session reconnects by
// itself, Retry stands in view: offline it ends the wait and tries now. When picture-in-picture is
// offered the screen owns its controller and never lets the window show a session other than the one
// it was opened for: a new session, the end of the live phase or a pending exit close it first, behind
// a closing surface. The route leaves only once the screen allows it (handleBackGesture()). The
// session is observed, not owned: its owner disposes it after the screen. UI thread only.
#include "core/async/shared_operation.h"
#include "media/durable_viewer/durable_viewer_session_controller.h"
#include "presentation/live_view/durable_live_view_icons.h"
#include "presentation/live_view/durable_live_view_presentation.h"
#include "presentation/live_view/picture_in_picture_controller.h"

#include <QDialog>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;
class QStackedLayout;
class QTimer;
class QBoxLayout;
class QVBoxLayout;

namespace qf {

class PairedLiveViewScreen;
class IconView;
class ProgressRing;
class StatusPill;

enum class DurableRecoveryLeaveChoice { stay, keep, abandon };

class DurableLiveViewScreen : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kTabletMinWidth = 700;
  // The status card's least height in the compact layout.
  static constexpr int kCompactStatusHeight = 310;

  // `pictureInPictureEnabled`: picture-in-picture may be offered (App Lock was off when the route
  // opened). `pictureInPicturePort`: the native side of the screen's picture-in-picture controller;
  // absent, this desktop's, which has no native support (no button ever shows).
  DurableLiveViewScreen(DurableViewerSessionController *session, QString cameraName, QStringList permissions,
                        bool pictureInPictureEnabled, std::function<bool()> canAccessContent = {},
                        std::shared_ptr<LiveViewPictureInPictureNativePort> pictureInPicturePort = {},
                        QWidget *parent = nullptr);
  ~DurableLiveViewScreen() override;

  PairedLiveViewScreen *liveView() const { return liveView_; }
  bool isBusy() const { return busy_; }
  bool mayPop() const { return mayPop_; }
  bool focusModeOpen() const { return focusModeOpen_; }
  LiveViewPictureInPictureController *pictureInPictureController() const { return pictureInPicture_; }
  bool pictureInPictureQuarantined() const { return quarantine_; }
  bool routeExitPending() const { return routeExitPending_; }
  // The transient message shown last, while it shows.
  QString transientMessage() const;

  // The back action of the surface and of a blocked back gesture.
  void close();
  void confirmAbandonRecovery();
  void applyLifecycleState(Qt::ApplicationState state);
  // The navigator's back guard: true once the route may go. Otherwise a back gesture runs close(),
  // except while focus mode is open over a live session (focus mode handles its own exit).
  bool handleBackGesture();

  // The dialogs, built for the flows (and for tests that read them).
  static QDialog *recoveryExitDialog(QWidget *parent);
  static QDialog *abandonRecoveryDialog(QWidget *parent);

 signals:
  // The screen has finished and its route may go.
  void popRequested();

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  void buildSurface();
  QWidget *buildStatus();
  QWidget *buildDetails();
  QWidget *buildClosingSurface();
  void render();
  void renderSurface();
  void renderDetails(const DurableViewerSessionState &state);
  void renderRetry(const DurableViewerSessionState &state);
  void arrange(int width);
  // In the compact layout the page scrolls as one: the status card is at least its least height and
  // as tall as what it says, with no scroll bar of its own.
  void fitCompactStatus();
  void showTransient(const QString &message);
  bool hiddenIn(Qt::ApplicationState state) const;
  void leaveAfterLifecycleEnd();
  void finishLifecycleExit();
  void finishLifecycleExitIfSettled();
  void chooseRecoveryExit();
  void abandonAndReport(bool popOnSuccess);
  void popAfterClose();
  void performPop();
  bool pictureInPictureOwnsVideo() const;
  std::optional<QString> currentRenderableSessionId() const;
  bool mustShowPictureInPictureQuarantine() const;
  void synchronizePictureInPictureOwnership();
  void handlePictureInPictureChanged();
  void beginPictureInPictureQuarantine();
  void requestPictureInPictureClose();

  QPointer<DurableViewerSessionController> session_;
  QString cameraLabel_;
  QStringList permissions_;
  bool pictureInPictureEnabled_ = false;
  std::function<bool()> canAccessContent_;
  bool busy_ = false;
  bool mayPop_ = false;
  bool focusModeOpen_ = false;
  bool lifecycleSuspended_ = false;
  bool mustExit_ = false;
  bool exitStarted_ = false;
  bool exitWaiting_ = false;
  bool quarantine_ = false;
  bool routeExitPending_ = false;
  bool popScheduled_ = false;
  bool disposed_ = false;
  std::optional<SharedOperation<>> lifecycleEnd_;
  std::optional<Qt::ApplicationState> lifecycleState_;
  QString lastRenderedSession_;
  std::unique_ptr<LiveViewPictureInPictureController> ownedPictureInPicture_;
  QPointer<LiveViewPictureInPictureController> pictureInPicture_;
  std::optional<QString> pictureInPictureSession_;
  std::optional<SharedOperation<bool>> pictureInPictureClose_;

  QStackedLayout *stack_ = nullptr;
  QWidget *surface_ = nullptr;
  QWidget *liveHost_ = nullptr;
  QWidget *closingSurface_ = nullptr;
  PairedLiveViewScreen *liveView_ = nullptr;
  QScrollArea *scroll_ = nullptr;
  QWidget *bodyHost_ = nullptr;
  QBoxLayout *body_ = nullptr;
  QPushButton *closeButton_ = nullptr;
  QLabel *headline_ = nullptr;
  QLabel *message_ = nullptr;
  QLabel *waitingBound_ = nullptr;
  QLabel *abandonFailed_ = nullptr;
  ProgressRing *progress_ = nullptr;
  IconView *statusIcon_ = nullptr;
  bool abandonFailedAnnounced_ = false;
  QPushButton *retryButton_ = nullptr;
  bool retryShown_ = false;
  QPushButton *abandonButton_ = nullptr;
  QPushButton *backButton_ = nullptr;
  QLabel *note_ = nullptr;
  QWidget *statusHost_ = nullptr;
  QScrollArea *statusScroll_ = nullptr;
  bool compact_ = false;
  QWidget *pillHost_ = nullptr;
  QWidget *status_ = nullptr;
  QWidget *details_ = nullptr;
  QWidget *permissionRows_ = nullptr;
  QVBoxLayout *permissionRowsLayout_ = nullptr;
  QWidget *mediaPolicy_ = nullptr;
  QLabel *mediaPolicyText_ = nullptr;
  QLabel *replacementConfirmed_ = nullptr;
  QLabel *profileNote_ = nullptr;
  QLabel *permissionSource_ = nullptr;
  IconView *waitingIcon_ = nullptr;
  QLabel *waitingNote_ = nullptr;
  QLabel *transient_ = nullptr;
  QTimer *transientTimer_ = nullptr;
};

}  // namespace qf
