/*
 * Lets a test drive a DurableCameraLiveRuntime through viewer sessions step by step.
 * DurableRuntimeRig gives the runtime callbacks that read the rig's fields when called, so a test
 * sets a field and the next claim, presence report or enrollment check follows it. A claim is
 * answered from a queue and carries a factory that normally builds the peer in makePeer. That
 * peer's port and driver share a DurablePeerRecord with the test, which reads results from it and
 * steers the sender through it. Timers run only when the test fires them, and firing one does not
 * advance the clock.
 */
#pragma once
// The durable camera live runtime's surroundings for tests: a manual clock and manual one-shot timers,
// scripted claims whose peers are real LivePeerControllers over a scripted durable port (with its
// terminal disposition) and a scripted driver with bounded sender profiles, and scripted presence.
// UI thread only.
#include "core/async/shared_operation.h"
#include "core/async/wait_for_task.h"
#include "core/encoding/canonical_base64url.h"
#include "live/contract/durable_live_terminal_disposition.h"
#include "media/live/live_peer_test_doubles.h"
#include "media/station/durable_camera_live_runtime.h"
#include "network/controlplane/control_plane_api_exception.h"
#include "support/manual_clock.h"
#include "support/test_helpers.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/fake/fake_webrtc_engine.h"

#include <QDateTime>

#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <vector>

namespace qf::testing {

// Records each timer the runtime arms instead of running it. The factory captures this object, so
// it must stay at its address and outlive whatever arms timers through it.
class ManualDurableTimers {
 public:
  struct Entry {
    std::chrono::milliseconds duration;
    std::function<void()> callback;
    bool cancelled = false;
    bool fired = false;
  };
  class Handle final : public DurableCameraLiveTimer {
   public:
    explicit Handle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    // Only marks the shared entry. It stays in `all`, so a test can still read the duration of a
    // cancelled timer.
    void cancel() override { entry_->cancelled = true; }

   private:
    // Shared with `all`, so the entry survives its handle. Destroying a handle without cancel()
    // leaves the timer live.
    std::shared_ptr<Entry> entry_;
  };

  // In arming order, with cancelled and fired timers included; nothing is removed.
  std::vector<std::shared_ptr<Entry>> all;

  DurableCameraLiveTimerFactory factory() {
    return [this](std::chrono::milliseconds duration, std::function<void()> callback) {
      auto entry = std::make_shared<Entry>(Entry{duration, std::move(callback)});
      all.push_back(entry);
      return std::make_unique<Handle>(entry);
    };
  }
  // Returns a copy, not a view. The firing methods walk this copy because a callback may arm a new
  // timer, and that push into `all` would invalidate iterators over it.
  std::vector<std::shared_ptr<Entry>> live() const {
    std::vector<std::shared_ptr<Entry>> found;
    for (const auto &entry : all) {
      if (!entry->cancelled && !entry->fired) found.push_back(entry);
    }
    return found;
  }
  // Fires every live timer; how many fired.
  int fireAll() {
    int count = 0;
    for (const auto &entry : live()) {
      // Marked before the callback runs, so a nested fire cannot run this timer again. A timer
      // armed by the callback is not in the copy and waits for the next call: with one timer that
      // rearms itself, fireAll returns 1 instead of looping.
      entry->fired = true;
      entry->callback();
      ++count;
    }
    return count;
  }
  // Fires every live timer of exactly `duration`; how many fired.
  int fire(std::chrono::milliseconds duration) {
    int count = 0;
    for (const auto &entry : live()) {
      // With live timers of 1 s, 2 s and 1 s, fire(1s) runs the first and third, returns 2 and
      // leaves the 2 s one live.
      if (entry->duration != duration) continue;
      entry->fired = true;
      entry->callback();
      ++count;
    }
    return count;
  }
};

class DurableScriptedPort;

// What a test sees of one peer; outlives the peer.
struct DurablePeerRecord {
  // The reasons in sending order; a hang-up sent without a reason is kept as an empty string, so
  // the size still counts every one.
  std::vector<QString> hangups;
  QStringList phases;
  // The control handler the runtime scoped to this viewer.
  RemoteCameraControlHandler scopedHandler;
  bool portClosed = false;
  QString sessionId;
  // Made with the record, before any driver exists, and shared with the inner scripted driver, so
  // its calls can still be read after the driver is gone.
  std::shared_ptr<LiveDriverRecord> driver = std::make_shared<LiveDriverRecord>();
  std::optional<LiveVideoProfile> initial;
  // Begins as the initial profile, then follows each apply that no gate holds, failed ones
  // included.
  std::optional<LiveVideoProfile> applied;
  // Leaves out the initial profile: after a start at A and applies of B and C it holds B, C.
  std::vector<LiveVideoProfile> appliedHistory;
  std::optional<LiveVideoPriority> priority;
  // An apply waits for this gate when set.
  std::optional<SharedOperation<>> applyGate;
  // An apply puts the profile on the sender and then fails when set.
  bool applyFails = false;
  // The sender reports no profile at all when set, whatever was applied.
  bool reportsNoProfile = false;
  // Set by makePeer and cleared by the port's destructor, so null also tells that the port is
  // gone.
  DurableScriptedPort *port = nullptr;
  // Set by makePeer and not cleared afterwards, so use it only while the peer is alive.
  LivePeerController *controller = nullptr;
  // Handed out front first, one for each sampling call.
  std::deque<LiveVideoNetworkSample> samples;
};

// A scripted port that reports how its durable session ended, and records its hang-ups in the peer's
// record, which outlives it.
class DurableScriptedPort final : public ScriptedLivePort, public DurableLiveTerminalDispositionSource {
 public:
  explicit DurableScriptedPort(std::shared_ptr<DurablePeerRecord> record) : record_(std::move(record)) {}
  ~DurableScriptedPort() override { record_->port = nullptr; }
  // Empty means that no ending is reported. It can be set while the peer runs, since
  // terminalDisposition() reads it at each call.
  std::optional<DurableLiveTerminalDisposition> disposition;
  std::optional<DurableLiveTerminalDisposition> terminalDisposition() const override { return disposition; }
  QCoro::Task<void> send(LiveSignalingMessage message) override {
    // The payload must be read before the message is moved on below. Hang-ups still reach the
    // scripted port like other messages.
    if (const auto *hangup = std::get_if<LiveHangupMessage>(&message.payload)) {
      record_->hangups.push_back(hangup->reason.value_or(QString()));
    }
    return ScriptedLivePort::send(std::move(message));
  }
  QCoro::Task<void> close() override {
    // This is a plain function returning the base's task, so the flag is set at the call itself,
    // whether or not that task has finished.
    record_->portClosed = true;
    return ScriptedLivePort::close();
  }

 private:
  std::shared_ptr<DurablePeerRecord> record_;
};

// Forwards the signalling calls to a plain scripted driver and keeps the video sender's state in
// the peer's record, where it outlives the driver.
class BoundedScriptedDriver final : public LivePeerDriver,
                                    public LiveCameraVideoQualityDriver,
                                    public LiveIceRouteQualificationPeerDriver,
                                    public LiveIceRestartPeerDriver {
 public:
  explicit BoundedScriptedDriver(std::shared_ptr<DurablePeerRecord> record)
      : record_(std::move(record)), inner_(record_->driver) {}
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
  LivePeerDriverFeatures features() override {
    // These point at the driver itself, so they are valid only as long as it lives.
    return {.cameraVideoQuality = this, .iceRouteQualification = this, .iceRestart = this};
  }
  // Both ICE restart steps succeed at once and leave no trace in the record.
  QCoro::Task<> stageIceConfiguration(qint64, QuillfenceIceServerList) override { co_return; }
  QCoro::Task<> activateIceGeneration(qint64, bool) override { co_return; }

  // The unnamed first profile is ignored. Setting `applied` here makes the sender report its
  // initial profile before the first apply.
  void configureInitialCameraVideoPolicy(LiveVideoProfile, LiveVideoPriority priority,
                                         LiveVideoProfile initial) override {
    record_->priority = priority;
    record_->initial = initial;
    record_->applied = initial;
  }
  QCoro::Task<> applyCameraVideoProfile(LiveVideoProfile profile) override { return applyTo(record_, profile); }
  // Static: a held apply may resume after its driver is gone.
  static QCoro::Task<> applyTo(std::shared_ptr<DurablePeerRecord> record, LiveVideoProfile profile) {
    // The gate is not cleared after use, so later applies to this peer take this path too. Neither
    // `applied` nor the history changes, so the sender goes on reporting its earlier profile.
    if (record->applyGate) {
      auto waiting = record->applyGate->result();
      co_await std::move(waiting);
      co_return;  // a held apply never confirms
    }
    // Stored before the failure check: with A on the sender, a failing apply of B throws, yet
    // appliedCameraVideoProfile() then returns B.
    record->applied = profile;
    record->appliedHistory.push_back(profile);
    if (record->applyFails) throw std::runtime_error("the sender did not confirm");
  }
  std::optional<LiveVideoProfile> appliedCameraVideoProfile() const override {
    return record_->reportsNoProfile ? std::nullopt : record_->applied;
  }
  QCoro::Task<LiveVideoNetworkSample> sampleCameraVideoNetwork() override {
    // Once the script runs out, the caller gets a default-constructed sample at once; sampling
    // neither waits nor fails.
    LiveVideoNetworkSample sample;
    if (!record_->samples.empty()) {
      sample = record_->samples.front();
      record_->samples.pop_front();
    }
    co_return sample;
  }

 private:
  // Must stay declared before inner_: members are initialized in declaration order, and inner_
  // takes its driver record from this one.
  std::shared_ptr<DurablePeerRecord> record_;
  ScriptedLiveDriver inner_;
};

// By default a primary viewer who may watch but neither talk nor control the camera.
struct ClaimSpec {
  QString sessionId;
  LiveViewerPriority priority = LiveViewerPriority::primary;
  bool talk = false;
  bool control = false;
};
using ClaimReply = std::variant<ClaimSpec, ControlPlaneApiException>;

// Repeats the low byte of n sixteen times, so equal numbers give equal identifiers and 1 and 257
// give the same one.
inline QString testIdentifier(int n) { return canonicalBase64Url(QByteArray(16, static_cast<char>(n))); }

inline ControlPlaneCameraLiveSessionHandoff testHandoff(const ClaimSpec &spec) {
  LiveSessionCredentialFields fields;
  fields.sessionId = spec.sessionId;
  // The space and camera match those in testPublication; change them together.
  fields.spaceId = testIdentifier(1);
  fields.cameraId = testIdentifier(2);
  fields.deviceKeyId = testIdentifier(3);
  const QByteArray token = canonicalBase64Url(QByteArray(32, '\x07')).toUtf8();
  fields.credential = SecretBytes(token.begin(), token.end());
  fields.audience = QStringLiteral("quillfence-live");
  // Five minutes ahead on the wall clock. Advancing the rig's manual clock does not bring this
  // expiry nearer.
  fields.expiresAtEpochMs = QDateTime::currentMSecsSinceEpoch() + 300000;
  fields.leaseDuration = std::chrono::seconds(120);
  fields.leaseObservedAt = Micros(0);
  fields.permissions = {ControlPlaneCameraPermission::liveView};
  if (spec.talk) fields.permissions.insert(ControlPlaneCameraPermission::talk);
  if (spec.control) fields.permissions.insert(ControlPlaneCameraPermission::cameraControl);
  // makePeer reads this policy back from the hand-off to derive the peer's profiles and priority.
  fields.mediaPolicy = ViewerLiveMediaPolicy::of(ViewerLiveSessionMode::focused, spec.priority);
  return ControlPlaneCameraLiveSessionHandoff(ControlPlaneCameraLiveSessionCredential(std::move(fields)),
                                              SecretBytes(32, 0x09));
}

inline ControlPlaneCameraPresencePublication testPublication(ControlPlaneCameraReadiness readiness) {
  const bool ready = readiness == ControlPlaneCameraReadiness::ready;
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  // The two times come together or not at all. If now is 1000000, a ready publication carries
  // 1000000 and 1030000; other readiness values carry neither.
  return ControlPlaneCameraPresencePublication(testIdentifier(1), testIdentifier(2), 1, readiness,
                                               ready ? std::optional<qint64>(now) : std::nullopt,
                                               ready ? std::optional<qint64>(now + 30000) : std::nullopt);
}

// claimNext throws this when nothing is queued, so a rig without replies acts as a service with no
// viewer.
inline ControlPlaneApiException noViewerWaiting() {
  return ControlPlaneApiException("live_session_unavailable", 409, false, std::nullopt);
}

// The callbacks given to the runtime hold this rig's address, so it must stay where it was built.
// Their behaviour can still be changed after construction, because they look up the overrides and
// failure settings at each call.
class DurableRuntimeRig {
 public:
  FakeWebRtcEngine engine;
  WebRTC webrtc{engine};
  ManualMonotonicClock clock{std::chrono::hours(1)};
  ManualDurableTimers timers;
  std::deque<ClaimReply> replies;
  // Hand-offs claimed at a real service, served before the scripted replies.
  std::deque<ControlPlaneCameraLiveSessionHandoff> claimed;
  // Makes the peers instead of the scripted ones when set.
  std::function<DurableLivePeerBundle(DurableCameraLivePeerRequest)> makePeerOverride;
  // The camera's stream instead of one of the fake engine when set.
  LiveLocalMediaStreamProvider streamOverride;
  bool holdClaims = false;
  // One entry for each claim started while holdClaims is set, in order; settling an entry lets its
  // claim go on.
  std::vector<SharedOperation<>> heldClaims;
  int claimCalls = 0;
  int completedHandoffs = 0;
  int abandonCalls = 0;
  // The service does not confirm the next cancellations of the saved recovery, or refuses them thus.
  bool abandonFails = false;
  std::optional<ControlPlaneApiException> abandonRefusal;
  std::vector<ControlPlaneCameraPresenceStatus> presence;
  std::optional<ControlPlaneApiException> presenceFailure;
  // The check for a stored camera enrollment fails.
  bool enrollmentCheckFails = false;
  // Each next check for a stored camera enrollment waits for the first of these, taken as it starts.
  std::deque<SharedOperation<>> enrollmentGates;
  // What the station's own control handler answers, and what it offers (nothing unless given).
  RemoteCameraControlStatus stationAnswer = RemoteCameraControlStatus::applied;
  RemoteCameraControlAvailabilityProvider stationAvailability;
  // One record for each peer built by makePeer, in order, kept after the peer ends. Peers from
  // makePeerOverride are not added.
  std::vector<std::shared_ptr<DurablePeerRecord>> peers;
  // Given to the next peer's port: its connect fails, and how the session ended.
  std::exception_ptr nextConnectFailure;
  std::optional<DurableLiveTerminalDisposition> nextDisposition;
  // Given to the next peer: its sender's applies fail, or wait for this gate and never confirm.
  bool nextApplyFails = false;
  std::optional<SharedOperation<>> nextApplyGate;
  // Declared last so that it is destroyed first, while the clock, timers and engine it uses still
  // exist.
  std::unique_ptr<DurableCameraLiveRuntime> runtime;

  DurableRuntimeRig() {
    DurableCameraLiveRuntime::Dependencies deps;
    deps.hasCameraEnrollment = [this]() -> QCoro::Task<bool> {
      if (!enrollmentGates.empty()) {
        // Taken off the queue before waiting, so a second check that starts meanwhile gets the
        // next gate, or none.
        SharedOperation<> gate = enrollmentGates.front();
        enrollmentGates.pop_front();
        auto waiting = gate.result();
        co_await std::move(waiting);
      }
      // Read after the gate, so a test can decide the outcome while the check is held.
      if (enrollmentCheckFails) throw std::runtime_error("The enrollment could not be read.");
      co_return true;
    };
    deps.claimNextSession = [this] { return claimNext(this); };
    deps.abandonConnectionRecovery = [this]() -> QCoro::Task<> {
      // Counts failed attempts too. A refusal wins over abandonFails, and both settings stay in
      // force until the test clears them.
      ++abandonCalls;
      if (abandonRefusal) throw *abandonRefusal;
      if (abandonFails) throw ControlPlaneApiException("network_error", std::nullopt, true, std::nullopt);
      co_return;
    };
    deps.publishPresence = [this](ControlPlaneCameraPresenceStatus status, std::optional<CameraHealthSnapshot>) {
      return publish(this, status);
    };
    deps.localMediaStreamProvider = [this]() -> QCoro::Task<MediaStreamPtr> {
      if (streamOverride) return streamOverride();
      return fakeStream(&webrtc);
    };
    deps.remoteCameraControlHandler = [this](RemoteCameraControlRequest, RemoteCameraControlConsentContext)
        -> QCoro::Task<RemoteCameraControlStatus> { return answerControl(stationAnswer); };
    deps.remoteCameraControlAvailabilityProvider = [this]() -> QCoro::Task<std::set<RemoteCameraControlCommand>> {
      if (stationAvailability) return stationAvailability();
      return offerNothing();
    };
    deps.timerFactory = timers.factory();
    deps.clock = &clock;
    runtime = std::make_unique<DurableCameraLiveRuntime>(std::move(deps));
  }
  // Waits for the close while all members are still alive, since the runtime may call back into
  // the rig until it has finished.
  ~DurableRuntimeRig() { waitForTask(runtime->close()); }

  static QCoro::Task<MediaStreamPtr> fakeStream(WebRTC *webrtc) {
    co_return std::make_shared<MediaStreamNative>(*webrtc, QStringLiteral("station"), QStringLiteral("owner"));
  }

  static QCoro::Task<RemoteCameraControlStatus> answerControl(RemoteCameraControlStatus status) { co_return status; }
  static QCoro::Task<std::set<RemoteCameraControlCommand>> offerNothing() { co_return {}; }

  static QCoro::Task<ControlPlaneCameraPresencePublication> publish(DurableRuntimeRig *rig,
                                                                    ControlPlaneCameraPresenceStatus status) {
    // Recorded before the failure check, so `presence` lists attempts, including those that were
    // refused.
    rig->presence.push_back(status);
    if (rig->presenceFailure) throw *rig->presenceFailure;
    co_return testPublication(status == ControlPlaneCameraPresenceStatus::ready
                                  ? ControlPlaneCameraReadiness::ready
                                  : ControlPlaneCameraReadiness::unavailable);
  }

  static QCoro::Task<ControlPlaneDurableCameraLiveClaim> claimNext(DurableRuntimeRig *rig) {
    // Counted before any hold, so a test can see that a claim is under way while it is still
    // waiting.
    ++rig->claimCalls;
    // Checked only as a claim starts: clearing holdClaims does not release claims already held.
    // The queues below are read after the wait, so a reply added during the hold can still answer
    // this claim.
    if (rig->holdClaims) {
      SharedOperation<> held;
      rig->heldClaims.push_back(held);
      auto waiting = held.result();
      co_await std::move(waiting);
    }
    DurableCameraHandoffCompletion completion = [rig](ControlPlaneCameraLiveSessionHandoff) -> QCoro::Task<> {
      ++rig->completedHandoffs;
      co_return;
    };
    DurableCameraLivePeerFactory factory = [rig](DurableCameraLivePeerRequest request) {
      // Chosen when the peer is made, not when the claim is answered, so an override set between
      // the two still applies.
      return rig->makePeerOverride ? rig->makePeerOverride(std::move(request)) : rig->makePeer(std::move(request));
    };
    if (!rig->claimed.empty()) {
      ControlPlaneCameraLiveSessionHandoff handoff = rig->claimed.front();
      rig->claimed.pop_front();
      co_return ControlPlaneDurableCameraLiveClaim(std::move(handoff), completion, factory);
    }
    if (rig->replies.empty()) throw noViewerWaiting();
    ClaimReply reply = rig->replies.front();
    // Removed before it is examined, so a scripted failure is thrown once and the next claim gets
    // the reply behind it.
    rig->replies.pop_front();
    if (auto *failure = std::get_if<ControlPlaneApiException>(&reply)) throw *failure;
    const ClaimSpec spec = std::get<ClaimSpec>(reply);
    ControlPlaneDurableCameraLiveClaim claim(testHandoff(spec), completion, factory);
    co_return claim;
  }

  static QCoro::Task<std::unique_ptr<LivePeerDriver>> makeDriver(std::shared_ptr<DurablePeerRecord> record) {
    co_return std::make_unique<BoundedScriptedDriver>(record);
  }

  DurableLivePeerBundle makePeer(DurableCameraLivePeerRequest request) {
    const ViewerLiveMediaPolicy &policy = request.handoff.credential().mediaPolicy();
    // Done before the one-shot settings below are taken, so an exception here leaves them for the
    // next peer and adds no record.
    const LiveVideoProfile initial =
        checkedDurableCameraVideoProfile(policy, request.initialVideoProfile, request.videoPriority);
    auto record = std::make_shared<DurablePeerRecord>();
    record->sessionId = request.handoff.credential().sessionId();
    record->scopedHandler = request.remoteCameraControlHandler;
    // Each exchange takes a setting and resets it, so it shapes this peer alone; the peer after it
    // starts with the defaults.
    record->applyFails = std::exchange(nextApplyFails, false);
    record->applyGate = std::exchange(nextApplyGate, std::nullopt);
    auto port = std::make_unique<DurableScriptedPort>(record);
    record->port = port.get();
    port->connectFailure = std::exchange(nextConnectFailure, nullptr);
    port->disposition = std::exchange(nextDisposition, std::nullopt);
    LivePeerControllerOptions options;
    options.localMediaStreamProvider = request.localMediaStreamProvider;
    options.remoteCameraControlHandler = request.remoteCameraControlHandler;
    options.remoteCameraControlAvailabilityProvider = request.remoteCameraControlAvailabilityProvider;
    options.initialCameraVideoProfile = initial;
    // The ceiling and priority come from the viewer's policy, while the initial profile is the
    // checked one from the request.
    options.maximumCameraVideoProfile = liveVideoCeilingOf(policy.maximumVideoProfile());
    options.initialCameraVideoPriority = liveVideoPriorityOf(policy.priorityClass());
    options.applyRemoteVideoQualityInternally = false;
    // Taken before the port is moved into the controller; the bundle needs both the controller and
    // this plain pointer to its port.
    LiveSignalingPort *raw = port.get();
    auto controller = std::make_unique<LivePeerController>([record] { return makeDriver(record); }, std::move(port),
                                                           std::move(options));
    // Noted before the controller is moved into the bundle, which leaves the local pointer null.
    record->controller = controller.get();
    peers.push_back(record);
    return DurableLivePeerBundle(std::move(controller), raw);
  }

  // Camera Mode visible, enrolled, waiting.
  void startWaiting() {
    // Eligibility comes first, so the runtime already knows that Camera Mode may run when it is
    // told to wait.
    runtime->setCameraModeEligible(true);
    waitForTask(runtime->startWaiting());
  }
  bool phaseIs(DurableCameraLivePhase phase) {
    // Pumps events until the phase is reached, and gives false after five seconds of real time
    // without it.
    return processUntil([&] { return runtime->state().phase == phase; }, std::chrono::seconds(5));
  }
  // The viewer of `record` sends its offer and the transport comes up.
  bool connect(const std::shared_ptr<DurablePeerRecord> &record) {
    LivePeerController *controller = record->controller;
    // The offer must not be delivered before the peer waits for one. Each step has its own wait,
    // and false means that one of them was not reached.
    if (!processUntil([&] { return controller->state().phase == LivePeerPhase::waitingForPeer; })) return false;
    record->port->deliver(LiveDescriptionMessage{{LiveSdpType::offer, QStringLiteral("v=0 offer"), 0}},
                          LivePeerRole::viewer, record->sessionId);
    // The transport is reported as connected only after the driver was given the offer, which
    // keeps the order of a real negotiation.
    if (!processUntil([&] { return record->driver->calls.contains(QStringLiteral("setRemote:v=0 offer")); })) {
      return false;
    }
    record->driver->callbacks.onConnectionState(LivePeerTransportState::connected);
    return processUntil([&] { return controller->state().phase == LivePeerPhase::connected; });
  }
  // The next claim timer fires after the claim interval has passed.
  void nextClaim() {
    // The clock moves first, so a callback that compares times finds the interval already over.
    // Timers of other durations stay live even if their time has come.
    clock.advance(DurableCameraLiveRuntime::kClaimInterval);
    timers.fire(DurableCameraLiveRuntime::kClaimInterval);
  }
};

}  // namespace qf::testing
