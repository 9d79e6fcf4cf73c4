#pragma once
// The live peer driver over the WebRTC engine: one native peer connection per driver, never reused.
// It turns the session's authorization into a media plan and refuses any local or remote SDP that
// would exceed it, attaches remote media, switches talk and received audio without renegotiation,
// applies and reads back bounded camera video parameters, samples sender statistics and rotates ICE
// servers in two steps. Every continuation re-checks the closed flag and the generation, so late
// completions are harmless. UI thread only; close() is single flight and never fails for a native fault.
#include "core/async/shared_operation.h"
#include "media/live/live_peer_driver.h"
#include "domain/ice/quillfence_ice_server.h"
#include "webrtc/channel/rtc_peer_connection_native.h"
#include "webrtc/channel/webrtc.h"
#include "live/contract/live_media_authorization_plan.h"

#include <QFuture>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace qf {

// {"sdpSemantics": "unified-plan", "iceServers": [...], "bundlePolicy": "max-bundle", "rtcpMuxPolicy":
// "require"}; each server as {"urls", then "username" and "credential" only when present}.
Json livePeerConfiguration(const QuillfenceIceServerList &servers);
// {"mandatory": {}, "optional": [{"DtlsSrtpKeyAgreement": true}]}.
Json livePeerCreationConstraints();

using LivePeerConnectionFactory =
    std::function<QCoro::Task<std::unique_ptr<RTCPeerConnectionNative>>(Json configuration, Json constraints)>;

// Waits until `settled` completes or `bound` has passed; true when the time ran out first.
using LiveMediaPathWait = std::function<QCoro::Task<bool>(QFuture<void> settled, std::chrono::milliseconds bound)>;

class WebRtcLivePeerDriver final : public LivePeerDriver,
                                   public LiveAuthorizationAwarePeerDriver,
                                   public LiveInitialRemoteAudioPolicyDriver,
                                   public LiveCameraVideoQualityDriver,
                                   public LiveIceRouteQualificationPeerDriver,
                                   public LiveIceRestartPeerDriver,
                                   public LivePushToTalkDriver,
                                   public LiveRemoteAudioControlDriver {
 public:
  static constexpr std::size_t kMaxStagedIceServers = 8;
  // How long the media path may take to come up once this side has offered or answered. An engine
  // reports a failed connection when its checks fail, but not when it never gets to check (no
  // candidate on either side, a network gone while connecting, a peer that never answers): past
  // this bound the driver reports the connection failed itself, so no session waits for ever.
  static constexpr std::chrono::seconds kMediaPathBound{30};

  // Built by the composition root with the servers of a usable relay lease or the configured ones.
  // Without a factory, peer connections come from the engine's own factory; without a wait, the
  // media path's bound runs on a timer.
  WebRtcLivePeerDriver(WebRTC &webrtc, QuillfenceIceServerList iceServers,
                       LivePeerConnectionFactory peerConnectionFactory = {}, LiveMediaPathWait mediaPathWait = {});
  ~WebRtcLivePeerDriver() override;
  WebRtcLivePeerDriver(const WebRtcLivePeerDriver &) = delete;
  WebRtcLivePeerDriver &operator=(const WebRtcLivePeerDriver &) = delete;

  void configureLiveAuthorization(const LivePeerAuthorization &authorization) override;
  void configureInitialRemoteAudioEnabled(bool enabled) override;
  void configureInitialCameraVideoPolicy(LiveVideoProfile maximum, LiveVideoPriority priority,
                                         LiveVideoProfile initial) override;

  QCoro::Task<LivePeerCapabilities> initialize(LivePeerDriverCallbacks callbacks, MediaStreamPtr localStream,
                                               LivePeerRole role) override;
  QCoro::Task<LiveSessionDescription> createOffer() override;
  QCoro::Task<LiveSessionDescription> createAnswer() override;
  QCoro::Task<> setLocalDescription(LiveSessionDescription description) override;
  QCoro::Task<> setRemoteDescription(LiveSessionDescription description) override;
  QCoro::Task<> addIceCandidate(LiveIceCandidate candidate) override;
  QCoro::Task<> close() override;
  RTCVideoRenderer *remoteRenderer() const override;
  std::vector<MediaStreamTrackPtr> receivedAudioTracks() const override;
  LivePeerDriverFeatures features() override;

  QCoro::Task<> stageIceConfiguration(qint64 iceGeneration, QuillfenceIceServerList servers) override;
  QCoro::Task<> activateIceGeneration(qint64 iceGeneration, bool restart) override;

  QCoro::Task<> applyCameraVideoProfile(LiveVideoProfile profile) override;
  std::optional<LiveVideoProfile> appliedCameraVideoProfile() const override { return appliedProfile_; }
  QCoro::Task<LiveVideoNetworkSample> sampleCameraVideoNetwork() override;

  QCoro::Task<> setViewerTalkTrack(MediaStreamTrackPtr track) override;
  QCoro::Task<> setRemoteAudioEnabled(bool enabled) override;

  bool hasConfiguredTurnServer() const;
  qint64 iceGeneration() const { return iceGeneration_; }
  const QuillfenceIceServerList &iceServers() const { return iceServers_; }

 private:
  using Step = std::function<QCoro::Task<>()>;

  bool activeAt(quint64 generation) const { return !closed_ && generation == generation_; }
  void requireUnconfigured(const char *message) const;
  LiveMediaAuthorizationPlan currentPlan() const;
  RTCPeerConnectionNative &activePeer() const;
  void installPeerCallbacks(quint64 generation);
  QCoro::Task<> addCameraTracks(quint64 generation, const LiveMediaAuthorizationPlan &plan, MediaStreamPtr stream);
  QCoro::Task<LiveSessionDescription> describe(bool offer);
  // From the first local description on: the media path must come up within kMediaPathBound.
  void watchMediaPath(quint64 generation);
  // Parameters, not captures: they live in the coroutine's frame for as long as it waits.
  static QCoro::Task<> failUnlessMediaPathUp(WebRtcLivePeerDriver *driver, std::shared_ptr<bool> alive,
                                             quint64 generation, QCoro::Task<bool> waiting);
  void reportError(quint64 generation, std::exception_ptr error) const;
  QCoro::Task<> runClose();

  // Remote media (webrtc_live_peer_driver_media.cpp).
  SharedOperation<> enqueueRemote(Step step);
  QCoro::Task<> onTrackEvent(quint64 generation, RTCTrackEvent event);
  QCoro::Task<> attachRemoteStream(quint64 generation, MediaStreamPtr stream, std::optional<QString> exactVideoId);
  QCoro::Task<> applyRemoteAudio(quint64 generation, quint64 revision, bool previous);

  // Camera video (webrtc_live_peer_driver_video.cpp).
  QCoro::Task<> applyProfileAt(LiveVideoProfile profile, quint64 generation);
  QCoro::Task<LiveVideoNetworkSample> runSample(quint64 generation);

  WebRTC *webrtc_;
  std::shared_ptr<bool> alive_;
  QuillfenceIceServerList iceServers_;
  LivePeerConnectionFactory factory_;
  std::unique_ptr<RTCVideoRenderer> renderer_;
  bool rendererActive_ = false;
  std::unique_ptr<RTCPeerConnectionNative> peer_;
  std::optional<LivePeerRole> role_;
  LivePeerDriverCallbacks callbacks_;
  LivePeerAuthorization authorization_ = LivePeerAuthorization::allGranted();
  quint64 generation_ = 0;
  bool closed_ = false;
  std::optional<SharedOperation<>> closing_;
  LiveMediaPathWait mediaPathWait_;
  // Settles when the connection first reports connected, or the driver closes.
  SharedOperation<> mediaPathUp_;
  bool mediaPathWatched_ = false;

  SharedOperation<> remoteQueue_;
  MediaStreamPtr syntheticStream_;
  std::map<QString, MediaStreamTrackPtr> remoteAudioTracks_;
  std::optional<QString> boundVideoTrackId_;
  bool desiredRemoteAudio_ = true;
  quint64 remoteAudioRevision_ = 0;
  RTCRtpSenderPtr talkSender_;

  std::optional<LiveVideoProfile> initialProfile_;
  std::optional<LiveVideoProfile> maximumProfile_;
  LiveVideoPriority videoPriority_ = LiveVideoPriority::standard;
  RTCRtpSenderPtr boundedSender_;
  std::optional<LiveVideoProfile> appliedProfile_;
  SharedOperation<> videoQueue_;
  std::optional<SharedOperation<LiveVideoNetworkSample>> sampling_;
  std::optional<qint64> lastPacketsSent_;
  std::optional<qint64> lastPacketsLost_;

  qint64 iceGeneration_ = 0;
  std::optional<qint64> stagedIceGeneration_;
  std::optional<QuillfenceIceServerList> stagedIceServers_;
};

}  // namespace qf
