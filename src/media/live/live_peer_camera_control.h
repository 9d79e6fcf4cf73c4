#pragma once
// Remote camera control of a live session, the camera control role of the live peer controller.
// Viewer: requests with their limits, unique identifiers, time-outs and one settlement each.
// Camera: the published availability, incoming commands checked and answered exactly once, and
// handlers bounded in number and time; a quality request the handler applied is put on the sender
// through the camera video role. Every message goes through the session's send queue, so it keeps
// its order with the negotiation. UI thread only.
#include "media/live/live_peer_camera_video.h"
#include "media/live/live_peer_session_core.h"
#include "media/live/remote_camera_control.h"

#include <QObject>

#include <QCoroTask>

#include <functional>
#include <optional>

namespace qf {

class LivePeerCameraControl : public QObject {
 public:
  LivePeerCameraControl(LivePeerSessionCore &core, LivePeerCameraVideo &cameraVideo)
      : core_(core), cameraVideo_(cameraVideo) {}

  // Viewer: each answers the camera's result, whatever its status, or throws
  // RemoteCameraControlException.
  QCoro::Task<RemoteCameraControlResult> switchLens();
  QCoro::Task<RemoteCameraControlResult> setTorch(bool enabled);
  QCoro::Task<RemoteCameraControlResult> setSensorZoom(double zoom);
  QCoro::Task<RemoteCameraControlResult> setVideoQuality(LiveVideoProfile profile);
  // Camera: publishes the accepted commands again.
  QCoro::Task<> refreshAvailability();

  // Session points: ends every request and handler of the session and forgets the published
  // commands; forgets the identifiers of the session; publishes the camera's availability once
  // connected; handles a control message of the peer.
  void invalidate();
  void resetSession();
  QCoro::Task<> publishAvailability();
  QCoro::Task<> handleMessage(quint64 generation, const LiveSignalingMessage &message);

 private:
  QCoro::Task<RemoteCameraControlResult> request(RemoteCameraControlCommand command,
                                                 std::function<RemoteCameraControlRequest(QString)> build);
  void settle(const QString &commandId, std::optional<RemoteCameraControlResult> result,
              RemoteCameraControlFailure failure, const char *message);
  void publishCounts();
  QCoro::Task<> handleCommand(quint64 generation, const LiveRemoteControlCommandMessage &command);
  QCoro::Task<> runCommand(RemoteCameraControlRequest request);
  QCoro::Task<RemoteCameraControlStatus> applyCommand(RemoteCameraControlRequest request,
                                                      RemoteCameraControlConsentContext context);
  QCoro::Task<> sendResult(quint64 generation, RemoteCameraControlResult result);
  QCoro::Task<> send(LiveSignalingPayload payload, std::function<bool()> valid);

  LivePeerSessionCore &core_;
  LivePeerCameraVideo &cameraVideo_;
  remote_camera_control::SessionWork work_;
};

}  // namespace qf
