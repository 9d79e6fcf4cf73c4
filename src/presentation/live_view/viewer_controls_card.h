#pragma once
// The viewer controls card of the paired live view: retry, this viewer's display and sound (remote
// audio, low light, zoom, rotation, reset), the camera's hardware controls it announced for this
// session, snapshot, talk and record, their notes and error lines, and the end button. Each control
// is enabled only when the live session backs it, and says why when it is not. Built once; setInputs
// redraws it from plain values. The choosers it opens apply a choice only while the card exists.
// UI thread only.
#include "media/capture_viewer/viewer_capture_ports.h"
#include "media/live/live_peer_state.h"
#include "presentation/live_view/live_video_presentation.h"
#include "presentation/live_view/viewer_controls_actions.h"

#include <QFrame>
#include <QPointer>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace qf {

class TalkControl;
class ToggleActionButton;

struct ViewerControlsInputs {
  LivePeerState live;
  bool pairedRoute = true;  // durable sessions reconnect by themselves and never offer retry
  bool retrying = false;
  bool ending = false;
  // The pairing service no longer knows the link: retry becomes "Pair again".
  bool linkEnded = false;
  ViewerCaptureState capture;
  bool localCaptureAvailable = false;
  bool recordingSupported = false;
  bool captureActionRunning = false;
  LiveVideoPresentation presentation;
  bool remoteCameraActionRunning = false;
  // The quality in force in the live session (the ceiling this viewer's last request set there, or the
  // one the session started at); the quality chooser marks it. None: the chooser marks nothing.
  std::optional<LiveVideoProfile> videoQualityCeiling;
  // This viewer may talk, but another viewer of the camera holds talk (one viewer at a time).
  bool talkHeldByAnotherViewer = false;
};

// A scale printed without decimals when whole, else with one.
QString liveViewScaleText(double scale);

class ViewerControlsCard : public QFrame {
  Q_OBJECT

 public:
  explicit ViewerControlsCard(ViewerControlsActions actions, QWidget *parent = nullptr);

  void setInputs(const ViewerControlsInputs &inputs);
  TalkControl *talkControl() const { return talk_; }

 private:
  QWidget *buildDisplayGroup();
  QWidget *buildCameraGroup();
  void buildCaptureRow(QVBoxLayout *column);
  void renderDisplay(const ViewerControlsInputs &in, bool liveVideo);
  void renderCapture(const ViewerControlsInputs &in, bool liveVideo);
  void renderCameraControls(const ViewerControlsInputs &inputs);
  void chooseVideoQuality();
  void chooseSensorZoom();

  ViewerControlsActions actions_;
  std::optional<LiveVideoProfile> videoQualityCeiling_;
  bool retryShown_ = false;
  QPushButton *retry_;
  QWidget *displayGroup_;
  QLabel *transformStatus_;
  std::vector<ToggleActionButton *> displayControls_;
  QLabel *audioNote_;
  QLabel *lowLightDisclosure_;
  QLabel *cameraStatus_;
  QWidget *cameraControlsRow_;
  std::vector<ToggleActionButton *> cameraControls_;
  ToggleActionButton *snapshot_;
  TalkControl *talk_;
  ToggleActionButton *record_;
  QLabel *talkNote_;
  QLabel *storageNote_;
  QLabel *talkError_;
  QLabel *remoteAudioError_;
  QLabel *captureError_;
  QPushButton *hangUp_;
};

struct LiveViewChoice {
  QString key;
  QString title;
  QString subtitle;
  bool selected = false;
  // What assistive technology announces for the choice; the title when empty.
  QString accessibleName;
};

// The width a chooser opens at, where its screen allows.
inline constexpr int kLiveViewChooserWidth = 420;

// A simple dialog over `parent` (key, title, note, one button per choice); `chosen` gets the index of
// the choice, and is not called when the dialog is dismissed or `parent` is gone.
QWidget *openLiveViewChooser(QWidget *parent, const QString &key, const QString &title, const QString &note,
                             const std::vector<LiveViewChoice> &choices, std::function<void(int)> chosen);

}  // namespace qf
