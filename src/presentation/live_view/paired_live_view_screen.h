#pragma once
// The paired live view: a header (close, the camera's label over "Protected live view", the
// full-screen button and the live status) over a body that puts the video beside an inspector on wide
// windows and above it otherwise. The video is the remote renderer's frames through this viewer's
// presentation; the inspector shows the phase's title and message with retry and end. F opens focus
// mode while live video shows. Leaving hangs the session up once. A thin screen over
// PairedLiveViewSession; the live peer controller is owned by whoever built the page and must
// outlive it. UI thread only.
#include "presentation/live_view/focused_live_tray.h"
#include "presentation/live_view/focused_live_view.h"
#include "presentation/live_view/live_phase_presentation.h"
#include "presentation/live_view/live_surface_overlays.h"
#include "presentation/live_view/live_view_actions.h"
#include "presentation/live_view/paired_live_picture_in_picture.h"
#include "presentation/live_view/paired_live_view_session.h"
#include "presentation/live_view/viewer_controls_card.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <utility>
#include <vector>

class QBoxLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QStackedLayout;
class QTimer;
class QVBoxLayout;

namespace qf {

class RTCVideoRenderer;

struct PairedLiveViewOptions {
  QString cameraLabel;  // blank shows "Paired camera"
  QString sessionId;    // the pair id for a paired camera
  bool autoStart = true;
  // False while App Lock hides protected content: every application state then counts as hidden.
  std::function<bool()> canAccessContent;
  // Snapshots and recordings of this view; absent means local capture storage is unavailable. Owned
  // by the page's host, which awaits its dispose() (started by the screen when it goes) before
  // deleting it.
  ViewerCaptureService *captureService = nullptr;
  // Picture-in-picture may be offered (true exactly while App Lock is off). Without a controller of
  // the opener's the screen makes its own, whose port on this desktop has no native support.
  bool pictureInPictureEnabled = false;
  LiveViewPictureInPictureController *pictureInPictureController = nullptr;
  std::function<void(bool owned)> onPictureInPictureChanged;
  // Asked once after each failure whether the pairing service no longer knows this link (true); with
  // it, such a link shows as no longer paired and the retry button pairs again through onPairAgain.
  PairedLiveViewSession::LinkEndedCheck linkEndedCheck;
  std::function<void()> onPairAgain;
  // Told when focus mode opens (true) or closes (false).
  std::function<void(bool open)> onFocusModeChanged;
  // The camera's grant gives this viewer talk, but its live session came without it: another viewer of
  // the camera holds talk.
  bool talkHeldByAnotherViewer = false;
  // The quality the camera holds this view to until the viewer chooses one (and again in a new live
  // session): a paired camera starts its sender at Balanced; a Space camera holds its viewer to the
  // profile cap of the live authorization. The quality chooser marks it while no choice stands.
  LiveVideoProfile startingVideoQuality = LiveVideoProfile::balanced;
};

// The label as shown: trimmed, or "Paired camera" when blank.
QString pairedLiveCameraLabel(const QString &label);

class PairedLiveViewScreen : public QWidget {
  Q_OBJECT

 public:
  // Widths from which the body uses the tablet layout (video above the inspector, 16:9) and the
  // desktop layout (the inspector beside the video); below the tablet width the video is 4:3.
  static constexpr int kTabletMinWidth = 650;
  static constexpr int kDesktopMinWidth = 1040;

  PairedLiveViewScreen(LivePeerController *controller, PairedLiveViewOptions options, QWidget *parent = nullptr);
  ~PairedLiveViewScreen() override;

  PairedLiveViewSession *session() const { return session_; }
  LiveVideoPresentationController *presentation() const { return presentation_; }
  LiveVideoSurface *surface() const { return surface_; }
  FocusedLiveView *focusMode() const { return focusMode_; }
  LiveViewActions *actions() const { return actions_; }
  ViewerControlsCard *controls() const { return controls_; }
  // The control tray of an open focus mode.
  FocusedLiveTray *focusTray() const { return tray_; }
  PairedLivePictureInPicture *pictureInPicture() const { return pictureInPicture_; }
  // The transient message shown last, while it shows.
  QString routeMessage() const;
  bool inspectorBeside() const { return inspectorBeside_; }
  bool canOpenFocusMode() const;
  void openFocusMode();
  void handleApplicationState(Qt::ApplicationState state);
  // The pop guard: false while picture-in-picture owns the video, whose window is then closed
  // before the route leaves (closeRequested()).
  bool mayLeave();

 signals:
  // The user asked to leave; the host closes the page.
  void closeRequested();

 protected:
  void keyPressEvent(QKeyEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  QWidget *buildHeader();
  QWidget *buildInspectorDetails();
  QWidget *buildBody();
  void buildMessage();
  void placeRouteMessage();
  void render();
  // How the session's phase reads here: the live phase, or what this view knows beyond it.
  LivePhasePresentation phasePresentation(const LivePeerState &state) const;
  void bindRenderer();
  void arrangeHeader(int width);
  void arrangeBody(int width);
  void renderOverlays();
  void renderControls();
  void fitInspector();
  void fitVideo();
  ViewerControlsActions controlActions();
  void chooseLowLightLevel();
  void showRouteMessage(const QString &message);
  void applyVisibility(Qt::ApplicationState state, bool reconcilePictureInPicture);
  QWidget *buildPictureInPictureSurfaces();
  void renderPictureInPicture();

  PairedLiveViewOptions options_;
  LiveVideoPresentationController *presentation_;
  PairedLiveViewSession *session_;
  LiveVideoSurface *surface_;
  QPointer<FocusedLiveView> focusMode_;
  QPointer<FocusedLiveTray> tray_;
  QPointer<RTCVideoRenderer> renderer_;
  QWidget *bodyWidget_;
  QBoxLayout *body_;
  QWidget *inspector_;
  QWidget *lowLightIndicator_ = nullptr;
  LiveSurfaceOverlays *overlays_ = nullptr;
  QVBoxLayout *headerColumn_;
  QHBoxLayout *headerRow_;
  QWidget *headerActions_;
  QWidget *statusHolder_;
  QPushButton *focusButton_;
  QLabel *phaseTitle_;
  QLabel *phaseMessage_;
  struct DetailRow {
    QWidget *icon;
    QLabel *label;
    QLabel *value;
  };
  std::vector<DetailRow> detailRows_;
  QHBoxLayout *inspectorStatusHolder_ = nullptr;
  bool statusBadgeShown_ = false;
  LiveViewActions *actions_;
  ViewerControlsCard *controls_;
  QScrollArea *inspectorScroll_;
  QScrollArea *bodyScroll_ = nullptr;
  QBoxLayout *inspectorColumns_;
  QLabel *message_ = nullptr;
  QTimer *messageTimer_;
  bool inspectorBeside_ = false;
  std::optional<LivePeerPhase> shownPhase_;
  PairedLivePictureInPicture *pictureInPicture_ = nullptr;
  QPushButton *pictureInPictureButton_ = nullptr;
  QStackedLayout *pages_ = nullptr;
  QWidget *mainPage_ = nullptr;
  QWidget *videoOnlyPage_ = nullptr;
  LiveVideoSurface *videoOnlySurface_ = nullptr;
  QWidget *closingPage_ = nullptr;
  Qt::ApplicationState lifecycle_ = Qt::ApplicationActive;
};

}  // namespace qf
