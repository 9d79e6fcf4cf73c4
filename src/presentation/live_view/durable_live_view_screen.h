#pragma once
// The live view of an authorized Space camera over a durable viewer session. Until the session is
// live it shows the authorization surface (what the session is doing, what it may do, how to leave
// safely when a one-use authorization or a saved recovery is involved); once live it embeds the paired
// live view for that session, a fresh one for every new session id. Leaving ends the session first;
// a failed session that still holds a saved recovery asks whether to keep it (the default) or
// abandon it. Leaving the foreground while the session is live or pending ends it and the screen
// leaves on return; in any other phase it only suspends reconnecting. The session is observed, not
// owned: its owner disposes it after the screen. A thin screen; UI thread only.
#include "media/durable_viewer/durable_viewer_session_controller.h"
#include "presentation/live_view/durable_live_view_presentation.h"

#include <QDialog>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QStackedLayout;
class QTimer;
class QBoxLayout;

namespace qf {

class PairedLiveViewScreen;
class StatusPill;

enum class DurableRecoveryLeaveChoice { stay, keep, abandon };

class DurableLiveViewScreen : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kTabletMinWidth = 700;

  DurableLiveViewScreen(DurableViewerSessionController *session, QString cameraName, QStringList permissions,
                        std::function<bool()> canAccessContent = {}, QWidget *parent = nullptr);
  ~DurableLiveViewScreen() override;

  PairedLiveViewScreen *liveView() const { return liveView_; }
  bool isBusy() const { return busy_; }
  bool mayPop() const { return mayPop_; }
  // The transient message shown last, while it shows.
  QString transientMessage() const;

  // The back action of the surface and of a blocked back gesture.
  void close();
  void confirmAbandonRecovery();
  void applyLifecycleState(Qt::ApplicationState state);

  // The dialogs, built for the flows (and for tests that read them).
  static QDialog *recoveryExitDialog(QWidget *parent);
  static QDialog *abandonRecoveryDialog(QWidget *parent);

 signals:
  // The screen has finished and its route may go.
  void popRequested();

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  void render();
  void renderSurface();
  void arrange(int width);
  void finish();
  void showTransient(const QString &message);
  bool hiddenIn(Qt::ApplicationState state) const;
  void leaveAfterLifecycleEnd();
  void chooseRecoveryExit();
  void abandonAndReport(bool popOnSuccess);

  QPointer<DurableViewerSessionController> session_;
  QString cameraLabel_;
  QStringList permissions_;
  std::function<bool()> canAccessContent_;
  bool busy_ = false;
  bool mayPop_ = false;
  bool focusModeOpen_ = false;
  bool lifecycleSuspended_ = false;
  bool mustExit_ = false;
  bool exitStarted_ = false;
  bool disposed_ = false;
  std::optional<SharedOperation<>> lifecycleEnd_;
  std::optional<Qt::ApplicationState> lifecycleState_;
  QString lastRenderedSession_;

  QStackedLayout *stack_ = nullptr;
  QWidget *surface_ = nullptr;
  QWidget *liveHost_ = nullptr;
  PairedLiveViewScreen *liveView_ = nullptr;
  QBoxLayout *body_ = nullptr;
  QPushButton *closeButton_ = nullptr;
  QLabel *headline_ = nullptr;
  QLabel *message_ = nullptr;
  QLabel *abandonFailed_ = nullptr;
  QLabel *progress_ = nullptr;
  QPushButton *abandonButton_ = nullptr;
  QPushButton *backButton_ = nullptr;
  QLabel *note_ = nullptr;
  QWidget *statusHost_ = nullptr;
  QWidget *pillHost_ = nullptr;
  QWidget *status_ = nullptr;
  QLabel *permissionRows_ = nullptr;
  QLabel *mediaPolicy_ = nullptr;
  QLabel *permissionSource_ = nullptr;
  QLabel *waitingNote_ = nullptr;
  QLabel *transient_ = nullptr;
  QTimer *transientTimer_ = nullptr;
};

}  // namespace qf
