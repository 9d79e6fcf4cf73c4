/*
 * Replaces the network and the media engine in controller tests. The controller owns the port and
 * the drivers, while a test keeps the shared records, which stay readable after a driver is gone.
 * Requests from the controller are logged there; events go the other way through the port's
 * deliver methods and through the callbacks stored by initialize(), which must have run before a
 * test fires them. Derived drivers differ in the optional features they announce.
 */
#pragma once
// A scripted signalling port and a scripted live peer driver for controller tests: both record what
// the controller asks and let the test hold, fail or answer each step. UI thread only.
#include "core/async/shared_operation.h"
#include "media/live/live_peer_driver.h"
#include "live/contract/live_signaling_port.h"

#include <QStringList>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace qf::testing {

class ScriptedLivePort : public LiveSignalingPort {
 public:
  // Handed out as it is on each query, so a test can narrow or remove the rights at any time, even
  // during a session.
  std::optional<LivePeerAuthorization> authorization = LivePeerAuthorization::allGranted();
  // Held connects wait for settleConnect(); otherwise they succeed at once (or fail with connectFailure).
  bool holdConnect = false;
  // Checked before holdConnect, so a connect with both set fails at once instead of waiting.
  std::exception_ptr connectFailure;
  bool holdSends = false;
  std::exception_ptr sendFailure;
  // Includes messages whose sending then fails or is held, because they are stored first.
  std::vector<LiveSignalingMessage> sent;
  int connectCount = 0;
  int disconnectCount = 0;
  int closeCount = 0;
  // Replaced by each held connect, so it refers to the latest one.
  std::optional<SharedOperation<>> pendingConnect;

  QCoro::Task<void> connect(LivePeerRole, QString) override {
    ++connectCount;
    if (connectFailure) std::rethrow_exception(connectFailure);
    if (holdConnect) {
      pendingConnect.emplace();
      auto waiting = pendingConnect->result();
      co_await std::move(waiting);
    }
  }
  QCoro::Task<void> send(LiveSignalingMessage message) override {
    sent.push_back(message);
    if (sendFailure) std::rethrow_exception(sendFailure);
    if (holdSends) {
      // Stays open until a test settles the copy kept in heldSends; both copies share one outcome.
      SharedOperation<> never;
      heldSends.push_back(never);
      auto waiting = never.result();
      co_await std::move(waiting);
    }
  }
  std::optional<LivePeerAuthorization> liveAuthorization() const override { return authorization; }
  QCoro::Task<void> disconnect() override {
    ++disconnectCount;
    co_return;
  }
  QCoro::Task<void> close() override {
    ++closeCount;
    co_return;
  }

  // The default session id matches the one the tests start with. Passing another id delivers a
  // message that belongs to a different session.
  void deliver(LiveSignalingPayload payload, LivePeerRole sender, QString sessionId = QStringLiteral("pair-1")) {
    emit eventOccurred(LiveSignalingEvent{LiveSignalingMessageEvent{LiveSignalingMessage{sessionId, sender, payload}}});
  }
  void deliverStatus(LiveSignalingStatus status, std::exception_ptr error = nullptr) {
    emit eventOccurred(LiveSignalingEvent{LiveSignalingStatusEvent{status, error}});
  }
  // Picks the messages whose payload holds this alternative and keeps the order of sending, for
  // example all descriptions without the candidates between them.
  template <typename Payload>
  std::vector<Payload> sentOf() const {
    std::vector<Payload> found;
    for (const auto &message : sent) {
      if (const auto *payload = std::get_if<Payload>(&message.payload)) found.push_back(*payload);
    }
    return found;
  }

  std::vector<SharedOperation<>> heldSends;
};

// What a driver saw; outlives the driver, which the controller owns.
struct LiveDriverRecord {
  // Entries are the step name, followed by the SDP or candidate text where there is one, as in
  // "setRemote:v=0 answer". Tests search for these exact strings.
  QStringList calls;
  std::vector<LiveIceCandidate> addedCandidates;
  std::optional<LivePeerAuthorization> authorization;
  // Unset means that the controller did not configure the initial audio, which is different from
  // configuring it as off.
  std::optional<bool> initialRemoteAudioEnabled;
  // Overwritten by each initialize(), so with a shared record these belong to the most recently
  // initialized driver.
  LivePeerDriverCallbacks callbacks;
  int closeCount = 0;
  int created = 0;
  // What the scripted driver says it has received as audio.
  std::vector<MediaStreamTrackPtr> receivedAudio;
};

class ScriptedLiveDriver : public LivePeerDriver,
                           public LiveAuthorizationAwarePeerDriver,
                           public LiveInitialRemoteAudioPolicyDriver,
                           public LivePushToTalkDriver {
 public:
  explicit ScriptedLiveDriver(std::shared_ptr<LiveDriverRecord> record) : record_(std::move(record)) {}

  // This and the two descriptions below are read when the matching call runs, so a test has to
  // change them before that.
  LivePeerCapabilities reported{true, true, false, true, true, true};
  LiveSessionDescription offer{LiveSdpType::offer, QStringLiteral("v=0 offer"), 0};
  LiveSessionDescription answer{LiveSdpType::answer, QStringLiteral("v=0 answer"), 0};

  // The media stream is ignored; only the role is noted, since no real media flows.
  QCoro::Task<LivePeerCapabilities> initialize(LivePeerDriverCallbacks callbacks, MediaStreamPtr,
                                               LivePeerRole role) override {
    record_->calls << (role == LivePeerRole::camera ? QStringLiteral("initialize:camera")
                                                    : QStringLiteral("initialize:viewer"));
    record_->callbacks = std::move(callbacks);
    LivePeerCapabilities copy = reported;
    co_return copy;
  }
  QCoro::Task<LiveSessionDescription> createOffer() override {
    record_->calls << QStringLiteral("createOffer");
    LiveSessionDescription copy = offer;
    co_return copy;
  }
  QCoro::Task<LiveSessionDescription> createAnswer() override {
    record_->calls << QStringLiteral("createAnswer");
    LiveSessionDescription copy = answer;
    co_return copy;
  }
  QCoro::Task<> setLocalDescription(LiveSessionDescription description) override {
    record_->calls << QStringLiteral("setLocal:") + description.sdp;
    co_return;
  }
  QCoro::Task<> setRemoteDescription(LiveSessionDescription description) override {
    record_->calls << QStringLiteral("setRemote:") + description.sdp;
    co_return;
  }
  QCoro::Task<> addIceCandidate(LiveIceCandidate candidate) override {
    record_->calls << QStringLiteral("addIce:") + candidate.candidate;
    record_->addedCandidates.push_back(candidate);
    co_return;
  }
  // Counted but not added to the call list, so closing does not disturb comparisons of that list.
  QCoro::Task<> close() override {
    ++record_->closeCount;
    co_return;
  }
  RTCVideoRenderer *remoteRenderer() const override { return nullptr; }
  std::vector<MediaStreamTrackPtr> receivedAudioTracks() const override { return record_->receivedAudio; }
  // The pointers refer to this object and are valid only while it lives. Control of received audio
  // is left unset, so a test that needs it must use a derived driver.
  LivePeerDriverFeatures features() override {
    return {.authorizationAware = this, .initialRemoteAudioPolicy = this, .pushToTalk = this};
  }
  void configureLiveAuthorization(const LivePeerAuthorization &authorization) override {
    record_->authorization = authorization;
  }
  void configureInitialRemoteAudioEnabled(bool enabled) override { record_->initialRemoteAudioEnabled = enabled; }
  QCoro::Task<> setViewerTalkTrack(MediaStreamTrackPtr track) override {
    // A null track is logged as "talk:none", so attaching and detaching can be told apart in the
    // list.
    record_->calls << (track ? QStringLiteral("talk:") + track->id() : QStringLiteral("talk:none"));
    co_return;
  }

 private:
  std::shared_ptr<LiveDriverRecord> record_;
};

// What a viewer driver does with the received audio: every switch it was asked for, in order, and
// how it answers the next ones (at once, failing, or held until the test settles them). Outlives the
// driver.
struct ScriptedRemoteAudio {
  QStringList switches;
  bool fail = false;
  // Looked at after fail, so a switch with both set fails at once and adds nothing to held.
  bool hold = false;
  std::vector<SharedOperation<>> held;
};

// A viewer driver with a remote renderer on the given engine and control of the received audio.
class ScriptedViewerMediaDriver final : public ScriptedLiveDriver, public LiveRemoteAudioControlDriver {
 public:
  ScriptedViewerMediaDriver(std::shared_ptr<LiveDriverRecord> record, std::shared_ptr<ScriptedRemoteAudio> audio,
                            WebRTC &webrtc)
      : ScriptedLiveDriver(std::move(record)), audio_(std::move(audio)), renderer_(webrtc) {}

  RTCVideoRenderer *remoteRenderer() const override { return &renderer_; }
  LivePeerDriverFeatures features() override {
    LivePeerDriverFeatures features = ScriptedLiveDriver::features();
    features.remoteAudioControl = this;
    return features;
  }
  QCoro::Task<> setRemoteAudioEnabled(bool enabled) override {
    // Keeps the record alive through the wait without going through the driver, which may be gone
    // by the time the test settles the switch.
    const std::shared_ptr<ScriptedRemoteAudio> audio = audio_;
    audio->switches << (enabled ? QStringLiteral("on") : QStringLiteral("off"));
    if (audio->fail) throw std::runtime_error("The audio output refused the change.");
    if (audio->hold) {
      SharedOperation<> pending;
      audio->held.push_back(pending);
      auto waiting = pending.result();
      co_await std::move(waiting);
    }
  }

 private:
  std::shared_ptr<ScriptedRemoteAudio> audio_;
  // Mutable because remoteRenderer() is const but has to return a pointer through which the
  // renderer can be changed.
  mutable RTCVideoRenderer renderer_;
};

// A driver with none of the optional capabilities.
class BareLiveDriver final : public LivePeerDriver {
 public:
  // Does not override features(), so the abilities of the inner driver stay hidden from the
  // controller, although every call is still recorded through it.
  explicit BareLiveDriver(std::shared_ptr<LiveDriverRecord> record) : inner_(std::move(record)) {}
  QCoro::Task<LivePeerCapabilities> initialize(LivePeerDriverCallbacks callbacks, MediaStreamPtr stream,
                                               LivePeerRole role) override {
    return inner_.initialize(std::move(callbacks), std::move(stream), role);
  }
  QCoro::Task<LiveSessionDescription> createOffer() override { return inner_.createOffer(); }
  QCoro::Task<LiveSessionDescription> createAnswer() override { return inner_.createAnswer(); }
  QCoro::Task<> setLocalDescription(LiveSessionDescription d) override { return inner_.setLocalDescription(d); }
  QCoro::Task<> setRemoteDescription(LiveSessionDescription d) override { return inner_.setRemoteDescription(d); }
  QCoro::Task<> addIceCandidate(LiveIceCandidate c) override { return inner_.addIceCandidate(c); }
  QCoro::Task<> close() override { return inner_.close(); }
  RTCVideoRenderer *remoteRenderer() const override { return nullptr; }

 private:
  // Held by value, so the tasks it returns must finish before this driver is destroyed.
  ScriptedLiveDriver inner_;
};

}  // namespace qf::testing
