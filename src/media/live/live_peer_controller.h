#pragma once
// Runs one live session at a time, as camera or viewer, over one signalling port and one driver per
// session: joins the scope, checks the relay's authorization, exchanges offer, answer and candidates
// through a serial event queue (gated on driver initialisation) and a serial send queue, and maps
// transport and port states onto one immutable LivePeerState. Session errors end in phase `error`,
// never thrown. Every continuation checks the session generation. UI thread only.
#include "core/async/shared_operation.h"
#include "media/live/live_peer_driver.h"
#include "live/contract/live_peer_errors.h"
#include "media/live/live_peer_state.h"
#include "media/live/live_peer_talk.h"
#include "media/live/remote_camera_control.h"
#include "live/contract/live_signaling_port.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace qf {

struct LivePeerControllerOptions {
  // Required in the camera role.
  LiveLocalMediaStreamProvider localMediaStreamProvider;
  // Given together or not at all; the maximum is at least the initial profile.
  std::optional<LiveVideoProfile> initialCameraVideoProfile;
  std::optional<LiveVideoProfile> maximumCameraVideoProfile;
  LiveVideoPriority initialCameraVideoPriority = LiveVideoPriority::standard;
  bool initialRemoteAudioMuted = false;
  LivePeerViewerFeaturePolicy viewerFeaturePolicy = LivePeerViewerFeaturePolicy::allOn();
  // Camera side: applies one incoming control command, and lists the commands accepted now.
  RemoteCameraControlHandler remoteCameraControlHandler;
  RemoteCameraControlAvailabilityProvider remoteCameraControlAvailabilityProvider;
  // Camera side: a viewer's quality request the handler applied is put on the sender here.
  bool applyRemoteVideoQualityInternally = true;
  // Viewer side: the microphone for push-to-talk; without it talk cannot open a microphone.
  ViewerMicrophoneSource viewerMicrophone;
};

class LivePeerController : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kHangupSendBound{2000};

  // Throws LivePeerArgumentError("Invalid camera video profile ceiling.") for an unsound profile pair.
  LivePeerController(LivePeerDriverFactory driverFactory, std::unique_ptr<LiveSignalingPort> port,
                     LivePeerControllerOptions options = {}, QObject *parent = nullptr);
  ~LivePeerController() override;

  const LivePeerState &state() const { return state_; }
  bool initialRemoteAudioMuted() const { return options_.initialRemoteAudioMuted; }
  const LivePeerViewerFeaturePolicy &viewerFeaturePolicy() const { return options_.viewerFeaturePolicy; }
  RTCVideoRenderer *remoteRenderer() const { return driver_ ? driver_->remoteRenderer() : nullptr; }

  // Throws LivePeerArgumentError("sessionId", "Must not be empty.") for a blank session id; otherwise a failed session
  // ends in `error`.
  QCoro::Task<> start(LivePeerRole role, QString sessionId);
  QCoro::Task<> reconnect();
  QCoro::Task<> hangUp(QString reason, bool restoreRemoteAudioBeforeClose = true);
  // Ends everything without a hang-up message; closed() completes once the port is closed.
  void dispose();
  QCoro::Task<> closed() const;

  QCoro::Task<> requireAuthorizedViewerOfferPublished();
  QCoro::Task<> applyCameraVideoProfile(LiveVideoProfile profile);
  std::optional<LiveVideoProfile> appliedCameraVideoProfile() const;
  QCoro::Task<LiveVideoNetworkSample> sampleCameraVideoNetwork();

  // Viewer: each answers the camera's result, whatever its status, or throws
  // RemoteCameraControlException.
  QCoro::Task<RemoteCameraControlResult> switchRemoteCameraLens();
  QCoro::Task<RemoteCameraControlResult> setRemoteCameraTorch(bool enabled);
  QCoro::Task<RemoteCameraControlResult> setRemoteCameraSensorZoom(double zoom);
  QCoro::Task<RemoteCameraControlResult> setRemoteCameraVideoQuality(LiveVideoProfile profile);
  // Camera: publishes the accepted commands again.
  QCoro::Task<> refreshRemoteCameraControlAvailability();

  // Viewer: push-to-talk and the camera's audio.
  QCoro::Task<ViewerMicrophoneAccess> requestViewerMicrophoneAccess();
  QCoro::Task<bool> startTalking();
  QCoro::Task<> stopTalking();
  QCoro::Task<bool> setRemoteAudioMuted(bool muted);
  QCoro::Task<bool> setRemoteAudioPrivacyHold(bool hold);
  bool remoteAudioPrivacyHold() const { return talk_.privacyHold; }
  bool remoteAudioPrivacyHoldEnforced() const { return talk_.privacyHoldEnforced; }

 signals:
  void stateChanged();

 private:
  using Handler = std::function<QCoro::Task<>()>;
  struct QueuedHandler {
    quint64 generation = 0;
    Handler run;
  };

  void publish(LivePeerState next);
  void beginSession(LivePeerRole role, QString sessionId, int attempt, bool isReconnect);
  QCoro::Task<> runSession(LivePeerRole role, QString sessionId, int attempt, bool isReconnect, quint64 generation);
  bool current(quint64 generation) const { return !disposed_ && generation == generation_; }

  void enqueue(quint64 generation, Handler handler);
  QCoro::Task<> drainEvents();
  void onPortEvent(quint64 generation, const LiveSignalingEvent &event);
  QCoro::Task<> handleStatus(quint64 generation, LiveSignalingStatusEvent event);
  QCoro::Task<> handleMessage(quint64 generation, LiveSignalingMessage message);
  QCoro::Task<> handleRemoteDescription(quint64 generation, LiveSessionDescription description);
  QCoro::Task<> handleRemoteCandidate(LiveIceCandidate candidate);
  QCoro::Task<> handleLocalCandidate(quint64 generation, LiveIceCandidate candidate);
  QCoro::Task<> handleTransportState(quint64 generation, LivePeerTransportState transport);
  QCoro::Task<> handleRemoteMedia(quint64 generation, LiveRemoteMedia media);
  // Ends camera control and talk of the session, then enters `reconnecting`.
  QCoro::Task<> leaveForReconnecting(quint64 generation);
  void enterReconnecting();

  // ICE rotation on a port that renews its relay lease (live_peer_ice_rotation.cpp).
  LiveIceRotationSignalingPort *rotationPort() const;
  qint64 portIceGeneration() const;
  bool driverRotatesIce() const;
  void requireIceRotationDriver(LivePeerDriver *driver) const;
  QCoro::Task<> handleIceProposal(quint64 generation, LiveIceConfigurationProposalEvent proposal);
  QCoro::Task<> handleIceRotationReady(quint64 generation, LiveIceRotationReadyEvent ready);

  QCoro::Task<> publishDescription(quint64 generation, LiveSessionDescription description);
  // The viewer's offer: created, applied and published, then the phase moves to connecting.
  QCoro::Task<> offerAndPublish(quint64 generation, const char *invalidOfferMessage);
  QCoro::Task<> sendMessage(LiveSignalingPayload payload);

  QCoro::Task<> failSession(quint64 generation, std::exception_ptr error, LivePeerFailure failure);
  QCoro::Task<> endFromRemote();
  // Detaches the session's driver, subscription and gates and awaits their release.
  QCoro::Task<> cleanUp(bool keepCameraGate, bool restoreRemoteAudio = true);
  bool remoteAudioEffectivelyOn() const;
  LivePeerCapabilities narrowed(const LivePeerCapabilities &reported) const;

  // Camera control (live_peer_camera_control.cpp).
  QCoro::Task<RemoteCameraControlResult> requestCameraControl(RemoteCameraControlCommand command,
                                                              std::function<RemoteCameraControlRequest(QString)> build);
  void settleCameraControl(const QString &commandId, std::optional<RemoteCameraControlResult> result,
                           RemoteCameraControlFailure failure, const char *message);
  void invalidateCameraControl();
  void resetCameraControlSession();
  QCoro::Task<> publishCameraControlAvailability();
  QCoro::Task<> handleCameraControlMessage(quint64 generation, const LiveSignalingMessage &message);
  QCoro::Task<> runCameraControlCommand(RemoteCameraControlRequest request);
  QCoro::Task<RemoteCameraControlStatus> applyCameraControlCommand(RemoteCameraControlRequest request,
                                                                   RemoteCameraControlConsentContext context);
  QCoro::Task<> sendCameraControlResult(quint64 generation, RemoteCameraControlResult result);
  QCoro::Task<> sendCameraControl(LiveSignalingPayload payload, std::function<bool()> valid);
  void publishCameraControlCounts();

  // Push-to-talk and received audio (live_peer_talk.cpp).
  bool talkAllowed() const;
  bool talkReady() const;
  bool talkStepCurrent(quint64 sessionGeneration, quint64 talkGeneration) const;
  void publishTalk(LiveTalkPhase phase, std::optional<LiveTalkFailure> failure = std::nullopt,
                   const char *message = nullptr);
  void publishTalkOnConnection(LivePeerStateChange &change) const;
  QCoro::Task<bool> runStartTalking(quint64 sessionGeneration, quint64 talkGeneration);
  SharedOperation<> releaseTalkCapture(const std::shared_ptr<live_talk::Capture> &capture);
  // Queues one attach or detach on the talk driver queue; `target` gives the driver at the call's
  // turn, or none to skip it.
  SharedOperation<> queueTalkDriverCall(MediaStreamTrackPtr track, std::function<LivePushToTalkDriver *()> target);
  QCoro::Task<> runReleaseTalkCapture(std::shared_ptr<live_talk::Capture> capture);
  QCoro::Task<> releaseTalkForTeardown();
  void resetRemoteAudioControl(bool restore);

  LivePeerDriverFactory driverFactory_;
  std::unique_ptr<LiveSignalingPort> port_;
  LivePeerControllerOptions options_;
  LivePeerState state_;

  bool disposed_ = false;
  bool ending_ = false;
  quint64 generation_ = 0;
  std::unique_ptr<LivePeerDriver> driver_;
  QMetaObject::Connection eventSubscription_;
  QMetaObject::Connection eventsClosedSubscription_;
  bool portConnectCalled_ = false;
  std::optional<SharedOperation<>> startOperation_;
  quint64 startGeneration_ = 0;
  std::optional<SharedOperation<>> negotiationGate_;
  std::optional<SharedOperation<>> cameraVideoGate_;
  SharedOperation<> teardown_;

  std::deque<QueuedHandler> events_;
  bool draining_ = false;
  std::optional<SharedOperation<>> eventDrain_;
  std::optional<SharedOperation<>> sendTail_;

  std::deque<LiveIceCandidate> pendingLocalCandidates_;
  std::deque<LiveIceCandidate> pendingRemoteCandidates_;
  std::set<QString> remoteCandidateIdentities_;
  bool localDescriptionPublished_ = false;
  std::optional<QString> appliedRemoteSdp_;
  qint64 iceGeneration_ = 0;
  // The proposal staged and acknowledged, awaiting its ready barrier; the id tells a later one apart.
  struct PendingIceProposal {
    quint64 id = 0;
    qint64 leaseRevision = 0;
    qint64 iceGeneration = 0;
    bool requiresIceRestart = false;
  };
  std::optional<PendingIceProposal> pendingIceProposal_;
  quint64 iceProposalSequence_ = 0;
  LivePeerAuthorization authorization_ = LivePeerAuthorization::allGranted();
  bool remoteAudioWanted_ = true;
  remote_camera_control::SessionWork cameraControl_;
  live_talk::TalkWork talk_;
};

// The stable printed form of an error that ended a session.
QString printedLivePeerError(const std::exception_ptr &error);

}  // namespace qf
