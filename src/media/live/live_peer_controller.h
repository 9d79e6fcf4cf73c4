#pragma once
// Runs one live session at a time, as camera or viewer, over one signalling port and one driver per
// session, and maps it onto one immutable LivePeerState. This class owns the session's lifecycle
// (start, reconnect, the session steps, failure, hang-ups, clean-up and disposal); the roles it
// shares the session with hold the rest: negotiation (event queue, offer, answer and candidates),
// talk and received audio, camera control, the camera's sender video and ICE rotation. What the
// driver and the port offer is read from their features values. Session errors end in phase
// `error`, never thrown. Every continuation checks the session generation. UI thread only.
#include "core/async/shared_operation.h"
#include "live/contract/live_peer_errors.h"
#include "live/contract/live_signaling_port.h"
#include "media/live/live_peer_camera_control.h"
#include "media/live/live_peer_camera_video.h"
#include "media/live/live_peer_driver.h"
#include "media/live/live_peer_ice_rotation.h"
#include "media/live/live_peer_negotiation.h"
#include "media/live/live_peer_options.h"
#include "media/live/live_peer_session_core.h"
#include "media/live/live_peer_state.h"
#include "media/live/live_peer_talk.h"
#include "media/live/remote_camera_control.h"

#include <QMetaObject>
#include <QObject>

#include <chrono>
#include <memory>
#include <optional>

namespace qf {

class LivePeerController : public QObject, private LivePeerSessionEnding {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kHangupSendBound{2000};

  // Throws LivePeerArgumentError("Invalid camera video profile ceiling.") for an unsound profile pair.
  LivePeerController(LivePeerDriverFactory driverFactory, std::unique_ptr<LiveSignalingPort> port,
                     LivePeerControllerOptions options = {}, QObject *parent = nullptr);
  ~LivePeerController() override;

  const LivePeerState &state() const { return core_->state(); }
  bool initialRemoteAudioMuted() const { return core_->options().initialRemoteAudioMuted; }
  const LivePeerViewerFeaturePolicy &viewerFeaturePolicy() const { return core_->options().viewerFeaturePolicy; }
  RTCVideoRenderer *remoteRenderer() const { return core_->driver() ? core_->driver()->remoteRenderer() : nullptr; }
  // What the current session's driver has received as audio; none without a driver.
  std::vector<MediaStreamTrackPtr> receivedAudioTracks() const {
    return core_->driver() ? core_->driver()->receivedAudioTracks() : std::vector<MediaStreamTrackPtr>{};
  }
  // The port the controller was built on; none once dispose() has handed it to the teardown.
  LiveSignalingPort *signalingPort() const { return core_->port(); }

  // Throws LivePeerArgumentError("sessionId", "Must not be empty.") for a blank session id; otherwise a failed session
  // ends in `error`.
  QCoro::Task<> start(LivePeerRole role, QString sessionId);
  QCoro::Task<> reconnect();
  QCoro::Task<> hangUp(QString reason, bool restoreRemoteAudioBeforeClose = true);
  // Ends everything without a hang-up message; closed() completes once the port is closed.
  void dispose();
  QCoro::Task<> closed() const;

  QCoro::Task<> requireAuthorizedViewerOfferPublished();
  QCoro::Task<> applyCameraVideoProfile(LiveVideoProfile profile) {
    return cameraVideo_->applyCameraVideoProfile(profile);
  }
  std::optional<LiveVideoProfile> appliedCameraVideoProfile() const {
    return cameraVideo_->appliedCameraVideoProfile();
  }
  QCoro::Task<LiveVideoNetworkSample> sampleCameraVideoNetwork() { return cameraVideo_->sampleCameraVideoNetwork(); }

  // Viewer: each answers the camera's result, whatever its status, or throws
  // RemoteCameraControlException.
  QCoro::Task<RemoteCameraControlResult> switchRemoteCameraLens() { return cameraControl_->switchLens(); }
  QCoro::Task<RemoteCameraControlResult> setRemoteCameraTorch(bool enabled) {
    return cameraControl_->setTorch(enabled);
  }
  QCoro::Task<RemoteCameraControlResult> setRemoteCameraSensorZoom(double zoom) {
    return cameraControl_->setSensorZoom(zoom);
  }
  QCoro::Task<RemoteCameraControlResult> setRemoteCameraVideoQuality(LiveVideoProfile profile) {
    return cameraControl_->setVideoQuality(profile);
  }
  // Camera: publishes the accepted commands again.
  QCoro::Task<> refreshRemoteCameraControlAvailability() { return cameraControl_->refreshAvailability(); }

  // Viewer: push-to-talk and the camera's audio.
  QCoro::Task<ViewerMicrophoneAccess> requestViewerMicrophoneAccess() { return talk_->requestViewerMicrophoneAccess(); }
  QCoro::Task<bool> startTalking() { return talk_->startTalking(); }
  QCoro::Task<> stopTalking() { return talk_->stopTalking(); }
  QCoro::Task<bool> setRemoteAudioMuted(bool muted) { return talk_->setRemoteAudioMuted(muted); }
  QCoro::Task<bool> setRemoteAudioPrivacyHold(bool hold) { return talk_->setRemoteAudioPrivacyHold(hold); }
  bool remoteAudioPrivacyHold() const { return talk_->privacyHold(); }
  bool remoteAudioPrivacyHoldEnforced() const { return talk_->privacyHoldEnforced(); }

 signals:
  void stateChanged();

 private:
  struct SessionStart {
    LivePeerRole role = LivePeerRole::viewer;
    QString sessionId;
    int attempt = 0;
    bool isReconnect = false;
    quint64 generation = 0;
  };

  void beginSession(LivePeerRole role, QString sessionId, int attempt, bool isReconnect);
  QCoro::Task<> runSession(SessionStart start);
  // The steps up to the driver's initialisation and the viewer's offer; `created` holds a driver
  // the steps made but have not handed over yet, so that a failure closes it.
  QCoro::Task<> runSessionSteps(SessionStart start, std::unique_ptr<LivePeerDriver> &created);
  void publishFreshState(const SessionStart &start);
  void resetSessionWork();
  void subscribeToPort(quint64 generation);
  void authorizeSession(LivePeerRole role);
  QCoro::Task<MediaStreamPtr> obtainLocalStream(LivePeerRole role);
  // Hands the session's policy to a new driver, or throws what the driver cannot enforce.
  void configureDriver(const LivePeerDriverFeatures &features, LivePeerRole role);
  LivePeerDriverCallbacks callbacksFor(quint64 generation);
  void driverInitialized(LivePeerRole role, const LivePeerCapabilities &reported);
  void onPortEvent(quint64 generation, const LiveSignalingEvent &event);
  LivePeerCapabilities narrowed(const LivePeerCapabilities &reported) const;

  QCoro::Task<> failSession(quint64 generation, std::exception_ptr error, LivePeerFailure failure) override;
  QCoro::Task<> endFromRemote(std::optional<QString> reason) override;
  // Publishes `ended` with `reason` once a hang-up has cleaned up.
  void publishEnded(LivePeerEndReason reason, std::optional<QString> remoteReason = std::nullopt);
  // Detaches the session's driver, subscription and gates and awaits their release.
  QCoro::Task<> cleanUp(bool keepCameraGate, bool restoreRemoteAudio = true);

  LivePeerDriverFactory driverFactory_;
  // The roles share the core; they are declared after it, so they go first.
  std::unique_ptr<LivePeerSessionCore> core_;
  std::unique_ptr<LivePeerTalk> talk_;
  std::unique_ptr<LivePeerCameraVideo> cameraVideo_;
  std::unique_ptr<LivePeerCameraControl> cameraControl_;
  std::unique_ptr<LivePeerNegotiation> negotiation_;
  std::unique_ptr<LivePeerIceRotation> iceRotation_;

  QMetaObject::Connection eventSubscription_;
  QMetaObject::Connection eventsClosedSubscription_;
  bool portConnectCalled_ = false;
  std::optional<SharedOperation<>> startOperation_;
  quint64 startGeneration_ = 0;
  SharedOperation<> teardown_;
};

}  // namespace qf
