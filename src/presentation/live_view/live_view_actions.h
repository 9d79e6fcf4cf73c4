#pragma once
// What the paired live view's controls do beyond this viewer's display: push-to-talk, muting the
// camera's audio here, snapshots and recordings through the viewer capture service, and requests for
// a camera hardware change over the live session. At most one capture step and one remote camera
// action run at a time; each action that reports ends with one fixed message, given to the messenger
// of the caller or else announced by messageShown(). UI thread only; the session's controller and
// the capture service are watched, not owned, and the capture service may be absent.
#include "media/capture_viewer/viewer_capture_ports.h"
#include "presentation/live_view/paired_live_view_session.h"
#include "presentation/live_view/viewer_controls_actions.h"

#include <QObject>
#include <QPointer>

#include <exception>
#include <functional>

namespace qf {

class ViewerCaptureService;

// "Saver", "Balanced" or "Full".
QString liveVideoProfileTitle(LiveVideoProfile profile);
// "Snapshot from Porch saved on this device." and the like.
QString savedViewerCaptureMessage(const LocalViewerCapture &capture);

enum class ViewerCaptureStep { snapshot, recordingStart, recordingStop };
// A capture exception's own message, else the step's fixed fallback.
QString viewerCaptureFailureMessage(ViewerCaptureStep step, const std::exception_ptr &error);

// The message for a camera's answer: `appliedMessage` when applied, else the status's fixed text.
QString remoteCameraResultMessage(RemoteCameraControlStatus status, const QString &appliedMessage);
// The message for a request that failed before the camera answered.
QString remoteCameraErrorMessage(const std::exception_ptr &error);
// The success texts of the four camera requests.
QString remoteCameraQualityMessage(LiveVideoProfile profile);
QString remoteCameraSensorZoomMessage(double factor);
QString remoteCameraTorchMessage(bool on);

class LiveViewActions : public QObject {
  Q_OBJECT

 public:
  // Shows one transient message; absent means the screen's own message area.
  using Messenger = std::function<void(const QString &)>;
  using RemoteCameraRequest = std::function<QCoro::Task<RemoteCameraControlResult>()>;

  LiveViewActions(PairedLiveViewSession *session, ViewerCaptureService *captureService, QString cameraLabel,
                  QObject *parent = nullptr);

  bool hasCaptureService() const { return !captureService_.isNull(); }
  // The service's latest state, or the empty one without a service.
  ViewerCaptureState captureState() const;
  bool captureBusy() const { return captureBusy_; }
  bool remoteCameraActionBusy() const { return remoteCameraActionBusy_; }
  // The quality ceiling the camera applied for this viewer's last request, for as long as the live
  // session that applied it lasts (through drops of its path) and the camera offers the control;
  // none before a request, and after that session ended or a new one began.
  std::optional<LiveVideoProfile> videoQualityCeiling() const { return videoQualityCeiling_; }

  // False at once while the view is ending; otherwise the controller's answer, false when it throws.
  QCoro::Task<bool> startTalking();
  // Every error is swallowed: the live state carries talk failures.
  QCoro::Task<> stopTalking();
  QCoro::Task<> toggleRemoteAudio(Messenger messenger = {});
  QCoro::Task<> takeSnapshot(Messenger messenger = {});
  QCoro::Task<> toggleRecording(Messenger messenger = {});
  QCoro::Task<> startRecording(Messenger messenger = {});
  // Runs while a capture step is busy too; a silent stop leaves its outcome in the capture state.
  QCoro::Task<> stopRecording(Messenger messenger = {}, bool silent = false);
  // True when the camera applied the request.
  QCoro::Task<bool> runRemoteCameraAction(RemoteCameraRequest request, QString appliedMessage);
  QCoro::Task<> switchRemoteCameraLens();
  QCoro::Task<> setRemoteCameraTorch(bool on);
  QCoro::Task<> setRemoteCameraSensorZoom(double factor);
  QCoro::Task<> setRemoteCameraVideoQuality(LiveVideoProfile profile);

  // The controls' session, talk, capture and camera actions; each starts its work and returns. The
  // display actions (zoom, rotation, reset, low light) are the screen's own to add.
  ViewerControlsActions controlActions();

  // A running recording is stopped without a message when the view loses live video, ends, or
  // stops being in the foreground.
  void stopRecordingSilentlyIfLeaving(bool foreground = true);
  // The screen is going away: nothing is reported from here on, and the capture service's disposal
  // begins (it is shared: the service's owner awaits the same one before deleting it).
  void detach();

 signals:
  void changed();
  void messageShown(const QString &message);

 private:
  bool canCapture() const;
  // Whether `state` is still the live session the quality ceiling was set in.
  bool ceilingSessionHolds(const LivePeerState &state) const;
  void show(const Messenger &messenger, const QString &message);

  QPointer<PairedLiveViewSession> session_;
  QPointer<ViewerCaptureService> captureService_;
  QString cameraLabel_;
  bool captureBusy_ = false;
  bool remoteCameraActionBusy_ = false;
  std::optional<LiveVideoProfile> videoQualityCeiling_;
  // The session, and its reconnect attempt, that applied the ceiling.
  std::optional<QString> ceilingSessionId_;
  int ceilingReconnectAttempt_ = 0;
  bool detached_ = false;
};

}  // namespace qf
