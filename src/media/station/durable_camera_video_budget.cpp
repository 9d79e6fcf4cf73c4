/*
 * Divides the video budget among the viewers by computing a profile for each and bringing the
 * senders to it. Admissions, rebalances and viewer requests run one after another through chain_,
 * because each reads all the demands and may change several senders; the methods ending in Now are
 * the bodies of those steps. Sampling runs outside the chain and enters it through rebalance when
 * a recommendation changes. An admission leaves a pending demand that later rebalances count until
 * it is removed. A viewer whose sender cannot be brought to its profile is released and the
 * division is computed anew.
 */
#include "media/station/durable_camera_video_budget.h"

#include "live/contract/live_peer_errors.h"
#include "media/station/durable_camera_live_peer.h"

#include <QFutureWatcher>
#include <QPointer>

#include <algorithm>
#include <set>
#include <utility>

namespace qf {

namespace {

using detail::DurableCameraPeer;

// Samples and applied profiles are both timed from here, so the adaptation policy compares times
// of one clock. Fractions are cut off: 1999 microseconds become 1 ms.
std::chrono::milliseconds monotonicMs(const MonotonicClock &clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now());
}

// A viewer missing from the allocation throws rather than getting a default profile, which could
// exceed the budget.
LiveVideoProfile allottedFor(const std::vector<std::pair<QString, LiveVideoProfile>> &allotted, const QString &key) {
  for (const auto &[id, profile] : allotted) {
    if (id == key) return profile;
  }
  throw LivePeerStateError(durable_camera_text::kAllocationStale);
}

}  // namespace

DurableCameraVideoBudget::DurableCameraVideoBudget(detail::DurableCameraPeerRoster &roster, const MonotonicClock &clock,
                                                   DurableCameraLiveTimerFactory timerFactory,
                                                   RemoteCameraControlHandler stationHandler)
    : roster_(roster),
      clock_(clock),
      timerFactory_(std::move(timerFactory)),
      stationHandler_(std::move(stationHandler)),
      chain_(detail::completedOperation()) {}

// Makes each step wait for the one queued before it: with A running and B queued, C waits for B,
// which waits for A. A step must not enqueue another and await it, as that one would be waiting
// for the step itself.
SharedOperation<> DurableCameraVideoBudget::enqueue(std::function<QCoro::Task<>()> operation) {
  const SharedOperation<> previous = chain_;
  auto step = SharedOperation<>::start([&] {
    // The arguments are parameters, not captures, so they live in the coroutine's frame; operation
    // in particular must outlast the task it returns.
    return [](SharedOperation<> previous, std::function<QCoro::Task<>()> operation) -> QCoro::Task<> {
      // The chain swallows an earlier step's failure; each step's own failure goes to its caller.
      auto waiting = detail::awaitQuietly(previous);
      co_await std::move(waiting);
      auto running = operation();
      co_await std::move(running);
    }(previous, std::move(operation));
  });
  chain_ = step;
  return step;
}

QCoro::Task<> DurableCameraVideoBudget::settled() {
  // Covers the steps queued up to now; one added during the wait is not waited for.
  auto waiting = detail::awaitQuietly(chain_);
  co_await std::move(waiting);
}

LiveVideoPeerDemand DurableCameraVideoBudget::demandOf(const PeerPtr &peer) const {
  // Checked first because the optionals read below are only expected to hold values for a bounded
  // viewer.
  if (!peer->bounded()) throw LivePeerStateError(durable_camera_text::kNoBoundedPolicy);
  return LiveVideoPeerDemand{peer->sessionId, *peer->priority, *peer->remoteRequestedMaximum, *peer->recommendedProfile,
                             peer->admissionSequence};
}

QCoro::Task<LiveVideoProfile> DurableCameraVideoBudget::prepareForNewPeer(LiveVideoProfile ceiling,
                                                                          LiveVideoPriority priority,
                                                                          QString sessionId) {
  // A chain step carries no value, so the profile travels through this holder. It is shared
  // because the step and this caller may end at different times.
  auto result = std::make_shared<std::optional<LiveVideoProfile>>();
  QPointer<DurableCameraVideoBudget> self(this);
  auto step = enqueue([self, ceiling, priority, sessionId, result]() -> QCoro::Task<> {
    return [](QPointer<DurableCameraVideoBudget> self, LiveVideoProfile ceiling, LiveVideoPriority priority,
              QString sessionId, std::shared_ptr<std::optional<LiveVideoProfile>> result) -> QCoro::Task<> {
      if (!self) throw LivePeerStateError(durable_camera_text::kAllocationStale);
      auto admitting = self->prepareForNewPeerNow(ceiling, priority, sessionId);
      *result = co_await std::move(admitting);
    }(self, ceiling, priority, sessionId, result);
  });
  // Passes on the step's own failure, so a refused admission reaches the caller as an exception.
  auto waiting = step.result();
  co_await std::move(waiting);
  if (!*result) throw LivePeerStateError(durable_camera_text::kAllocationStale);
  LiveVideoProfile admitted = **result;
  co_return admitted;
}

QCoro::Task<LiveVideoProfile> DurableCameraVideoBudget::prepareForNewPeerNow(LiveVideoProfile ceiling,
                                                                             LiveVideoPriority priority,
                                                                             QString sessionId) {
  QPointer<DurableCameraVideoBudget> self(this);
  // A new viewer starts at balanced at most: a ceiling of full or balanced gives balanced, a
  // ceiling of saver gives saver.
  const LiveVideoProfile initial =
      ceiling == LiveVideoProfile::saver ? LiveVideoProfile::saver : LiveVideoProfile::balanced;
  // The sequence number is only read here; admit uses it up, so a cancelled admission leaves no
  // gap.
  const LiveVideoPeerDemand demand{sessionId, priority, ceiling, initial, admissionSequence_};
  if (pendingDemands_.count(sessionId)) throw LivePeerStateError(durable_camera_text::kAdmissionPending);
  // Entered before the first wait. It stays there when this method returns or throws, so the
  // caller has to follow up with admit or cancelPendingAdmission.
  pendingDemands_.emplace(sessionId, demand);
  while (true) {
    const auto active = roster_.activePeers();
    // A viewer without bounds has no demand to put into the division, so none can be computed
    // beside it.
    if (std::any_of(active.begin(), active.end(), [](const PeerPtr &peer) { return !peer->bounded(); })) {
      throw LivePeerStateError(durable_camera_text::kMixedPeers);
    }
    std::vector<LiveVideoPeerDemand> demands;
    for (const auto &peer : active) demands.push_back(demandOf(peer));
    demands.push_back(demand);
    const auto allotted = allocateLiveVideoProfiles(demands);
    std::vector<PeerPtr> failed;
    for (const auto &peer : active) {
      // A viewer at balanced whose target is full stays at balanced for now; raising is left to
      // rebalanceNow.
      const LiveVideoProfile target = allottedFor(allotted, peer->sessionId);
      // Existing viewers are only lowered here, never raised.
      if (!(target < *peer->appliedProfile)) continue;
      try {
        auto applying = applyProfile(peer, target);
        co_await std::move(applying);
      } catch (...) {
        // Collected instead of thrown, so the other viewers are still lowered in this round.
        failed.push_back(peer);
      }
      if (!self) throw LivePeerStateError(durable_camera_text::kAllocationStale);
    }
    if (failed.empty()) co_return allottedFor(allotted, sessionId);
    // All releases are started first and then awaited; the next round divides the budget without
    // these viewers, so their teardowns have to end before it.
    std::vector<SharedOperation<>> releases;
    for (const auto &peer : failed)
      releases.push_back(roster_.releasePeer(peer, QStringLiteral("camera-video-tightening-failed")));
    for (auto &release : releases) {
      auto releasing = detail::awaitQuietly(release);
      co_await std::move(releasing);
    }
    // The runtime may have stopped admitting during these waits.
    if (!self || !roster_.admissionsOpen()) {
      throw LivePeerStateError(durable_camera_text::kAllocationStale);
    }
  }
}

void DurableCameraVideoBudget::cancelPendingAdmission(const QString &sessionId) {
  // Only a demand that was really pending can have held the others down, so only its removal calls
  // for a rebalance.
  if (pendingDemands_.erase(sessionId) > 0 && !roster_.isClosed()) requestRebalance();
}

// Ends the pending state and hands out the sequence number: with 4 stored it returns 4 and keeps 5
// for the next viewer.
qint64 DurableCameraVideoBudget::admit(const QString &sessionId) {
  pendingDemands_.erase(sessionId);
  return admissionSequence_++;
}

QCoro::Task<> DurableCameraVideoBudget::rebalance() {
  QPointer<DurableCameraVideoBudget> self(this);
  auto step = enqueue([self]() -> QCoro::Task<> {
    return [](QPointer<DurableCameraVideoBudget> self) -> QCoro::Task<> {
      // With the budget gone there is nothing left to balance, so this ends normally, unlike an
      // admission, whose caller needs a profile.
      if (!self) co_return;
      auto running = self->rebalanceNow();
      co_await std::move(running);
    }(self);
  });
  auto waiting = step.result();
  co_await std::move(waiting);
}

void DurableCameraVideoBudget::requestRebalance() { detail::runDurableCameraStepDetached(rebalance()); }

// Repeats until a round passes without a failure. It must run inside a chain step, since it awaits
// profile changes that another step could otherwise contradict.
QCoro::Task<> DurableCameraVideoBudget::rebalanceNow() {
  QPointer<DurableCameraVideoBudget> self(this);
  bool released = false;
  while (true) {
    if (!self || roster_.isClosed()) co_return;
    const auto active = roster_.activePeers();
    // With no viewers, or one without bounds, nothing is divided, but the change is still reported
    // below.
    if (active.empty() ||
        std::any_of(active.begin(), active.end(), [](const PeerPtr &peer) { return !peer->bounded(); })) {
      break;
    }
    std::vector<LiveVideoPeerDemand> demands;
    for (const auto &peer : active) demands.push_back(demandOf(peer));
    // Viewers admitted but not yet joined are counted too, so their share is not handed to the
    // present ones.
    for (const auto &[id, demand] : pendingDemands_) demands.push_back(demand);
    const auto allotted = allocateLiveVideoProfiles(demands);
    PeerPtr failedPeer;
    // Lowering before raising keeps the senders' sum within the budget at every step.
    for (const bool lowering : {true, false}) {
      for (const auto &peer : active) {
        // After a failure the rest of both passes is skipped: the failed sender may still be on
        // its higher profile, and raising another could exceed the budget.
        if (failedPeer) break;
        if (!roster_.peerCurrent(peer)) continue;
        const LiveVideoProfile target = allottedFor(allotted, peer->sessionId);
        // With A going from full to balanced and B from saver to balanced, the first pass moves
        // only A and the second only B.
        const bool move = lowering ? target < *peer->appliedProfile : target > *peer->appliedProfile;
        if (!move) continue;
        try {
          auto applying = applyProfile(peer, target);
          co_await std::move(applying);
        } catch (...) {
          failedPeer = peer;
        }
        if (!self) co_return;
      }
    }
    if (!failedPeer) {
      for (const auto &peer : active) {
        if (!roster_.peerCurrent(peer)) continue;
        const LiveVideoProfile target = allottedFor(allotted, peer->sessionId);
        // The recommendation is set back to what was granted, and the policy is told that its
        // proposal was refused. A recommended full that was granted as balanced becomes balanced.
        if (target != *peer->recommendedProfile) {
          peer->recommendedProfile = target;
          peer->adaptationPolicy->rejectProposedProfile();
        }
      }
      break;
    }
    // The failed viewer's teardown is awaited before the next round, which then divides the budget
    // among those left.
    auto releasing =
        detail::awaitQuietly(roster_.releasePeer(failedPeer, QStringLiteral("camera-video-profile-failed")));
    co_await std::move(releasing);
    released = true;
  }
  if (!self || roster_.isClosed()) co_return;
  roster_.videoChanged(released);
}

// Moves one sender and records the profile only once confirmed; any other outcome throws, and the
// callers in this class answer by releasing the viewer.
QCoro::Task<> DurableCameraVideoBudget::applyProfile(PeerPtr peer, LiveVideoProfile profile) {
  QPointer<DurableCameraVideoBudget> self(this);
  if (!roster_.peerCurrent(peer) || !peer->bounded()) throw LivePeerStateError(durable_camera_text::kVideoPeerStale);
  if (profile > *peer->serverMaximumProfile) throw LivePeerStateError(durable_camera_text::kProfileExceedsPolicy);
  // Releasing the viewer raises this number, so a change during the wait shows that the
  // confirmation came too late.
  const quint64 generation = peer->sampleGeneration;
  LivePeerController *controller = peer->controller.get();
  auto applying =
      detail::endedWithin(controller->applyCameraVideoProfile(profile), DurableCameraLiveRuntime::kProfileApplyBound);
  // The sender confirms within the bound or not at all: a failed or late apply is no confirmation,
  // whatever profile the sender happens to report.
  const bool confirmed = co_await std::move(applying);
  // self is tested before roster_, which is a member of this object. The last condition catches a
  // sender that ended in time but reports another profile.
  if (!confirmed || !self || !roster_.peerCurrent(peer) || peer->sampleGeneration != generation ||
      controller->appliedCameraVideoProfile() != profile) {
    throw LivePeerStateError(durable_camera_text::kProfileResultStale);
  }
  // Record and policy are updated together, so later comparisons and adaptation start from the
  // same profile.
  peer->appliedProfile = profile;
  peer->adaptationPolicy->commitAppliedProfile(monotonicMs(clock_), profile);
}

// Sets a single timer; sample sets the next one when it is done. A timer already present means a
// sample is due, so repeated change notifications do not add more.
void DurableCameraVideoBudget::scheduleSample(const PeerPtr &peer) {
  if (!roster_.peerCurrent(peer) || !peer->bounded() || peer->phase() != LivePeerPhase::connected || peer->sampleTimer)
    return;
  const auto interval = peer->adaptationPolicy->mode() == LiveVideoAdaptationMode::boundedOnly
                            ? DurableCameraLiveRuntime::kBoundedOnlySampleInterval
                            : DurableCameraLiveRuntime::kSampleInterval;
  QPointer<DurableCameraVideoBudget> self(this);
  // The peer owns the timer, so a strong pointer in its callback would form a cycle and keep the
  // peer alive.
  std::weak_ptr<DurableCameraPeer> weak = peer;
  peer->sampleTimer = timerFactory_(interval, [self, weak] {
    auto held = weak.lock();
    if (!self || !held) return;
    // Cleared before sampling, or scheduleSample at the end of the sample would take the spent
    // timer for a pending one and stop.
    held->sampleTimer.reset();
    if (self->roster_.peerCurrent(held)) {
      detail::runDurableCameraStepDetached(self->sample(held, held->sampleGeneration));
    }
  });
}

QCoro::Task<> DurableCameraVideoBudget::sample(PeerPtr peer, quint64 generation) {
  QPointer<DurableCameraVideoBudget> self(this);
  if (!roster_.peerCurrent(peer) || peer->sampleGeneration != generation) co_return;
  LiveVideoNetworkSample sample;
  {
    // A reading that ends after the bound writes into this shared holder, not into a frame that
    // may be gone.
    auto taken = std::make_shared<std::optional<LiveVideoNetworkSample>>();
    auto reading = [](LivePeerController *controller,
                      std::shared_ptr<std::optional<LiveVideoNetworkSample>> taken) -> QCoro::Task<> {
      auto sampling = controller->sampleCameraVideoNetwork();
      *taken = co_await std::move(sampling);
    }(peer->controller.get(), taken);
    auto bounded = detail::endedWithin(std::move(reading), DurableCameraLiveRuntime::kSampleBound);
    const bool inTime = co_await std::move(bounded);
    // A failed or late sample counts as an unusable one.
    if (inTime && *taken) sample = **taken;
  }
  if (!self || !roster_.peerCurrent(peer) || peer->sampleGeneration != generation) co_return;
  // An unusable sample is passed on as well, as a default-constructed one, so the policy also
  // learns of the gaps.
  const auto result = peer->adaptationPolicy->addSample(monotonicMs(clock_), sample);
  LiveVideoProfile recommended = result.profile;
  // In the bounded-only mode a recommendation of full is cut to balanced.
  if (result.mode == LiveVideoAdaptationMode::boundedOnly && recommended == LiveVideoProfile::full) {
    recommended = LiveVideoProfile::balanced;
  }
  // Compared before the new value is stored; an unchanged recommendation needs no chain step.
  const bool changed = recommended != peer->recommendedProfile;
  peer->recommendedProfile = recommended;
  roster_.videoChanged(false);
  if (changed) {
    auto rebalancing = rebalance();
    try {
      co_await std::move(rebalancing);
    } catch (...) {
      // A failed rebalance released the failing viewer; sampling of the others goes on.
    }
    if (!self) co_return;
  }
  // Set only after the rebalance has ended, so the interval runs from the end of this sample's
  // work.
  scheduleSample(peer);
}

QCoro::Task<> DurableCameraVideoBudget::setRemoteRequestedMaximum(PeerPtr peer, LiveVideoProfile profile) {
  QPointer<DurableCameraVideoBudget> self(this);
  auto step = enqueue([self, peer, profile]() -> QCoro::Task<> {
    return [](QPointer<DurableCameraVideoBudget> self, PeerPtr peer, LiveVideoProfile profile) -> QCoro::Task<> {
      // Throws rather than returning quietly, because the caller would otherwise take the request
      // as carried out.
      if (!self) throw LivePeerStateError(durable_camera_text::kVideoPeerStale);
      auto running = self->setRemoteRequestedMaximumNow(peer, profile);
      co_await std::move(running);
    }(self, peer, profile);
  });
  auto waiting = step.result();
  co_await std::move(waiting);
}

// The order depends on the direction: raising widens the policy's maximum before the rebalance,
// lowering narrows it afterwards. If the rebalance throws, the new requested maximum stays stored,
// which is why carryOutQualityRequest puts the old one back.
QCoro::Task<> DurableCameraVideoBudget::setRemoteRequestedMaximumNow(PeerPtr peer, LiveVideoProfile profile) {
  QPointer<DurableCameraVideoBudget> self(this);
  if (!roster_.peerCurrent(peer) || !peer->bounded()) throw LivePeerStateError(durable_camera_text::kVideoPeerStale);
  if (profile > *peer->serverMaximumProfile) throw LivePeerStateError(durable_camera_text::kRemoteRequestExceeds);
  if (profile == *peer->remoteRequestedMaximum) co_return;
  const bool raising = profile > *peer->remoteRequestedMaximum;
  if (raising) {
    peer->adaptationPolicy->setMaximumProfile(profile);
    // The lowered recommendation came from the viewer's own ceiling, not from the network: lifting the
    // ceiling gives back at least the profile a viewer is admitted with, from where the adaptation
    // goes on. Without usable statistics the adaptation never moves, and the stream would otherwise
    // keep the lifted ceiling for the rest of the session.
    const LiveVideoProfile admitted =
        profile == LiveVideoProfile::saver ? LiveVideoProfile::saver : LiveVideoProfile::balanced;
    // Lifting saver to full moves a recommendation of saver to balanced, not to full; a higher one
    // has to come from the adaptation.
    if (*peer->recommendedProfile < admitted) peer->recommendedProfile = admitted;
  }
  // Stored before the rebalance, which reads it through demandOf.
  peer->remoteRequestedMaximum = profile;
  // Runs within this chain step: going through the chain would wait for itself.
  auto rebalancing = rebalanceNow();
  co_await std::move(rebalancing);
  // The rebalance may itself have released this viewer when its sender failed, and it does not
  // throw for that.
  if (!self || !roster_.peerCurrent(peer)) throw LivePeerStateError(durable_camera_text::kVideoPeerBecameStale);
  // Narrowed only now, once the lower profile is on the sender.
  if (!raising) peer->adaptationPolicy->setMaximumProfile(profile);
}

// Reports one phase for all viewers: two at balanced give balanced, one at full and one at
// balanced give adapting. If a sender reports a profile other than the recorded one, the result is
// unavailable.
DurableCameraVideoQualityPhase DurableCameraVideoBudget::aggregatePhase(const std::vector<PeerPtr> &active) const {
  if (active.empty()) return DurableCameraVideoQualityPhase::inactive;
  std::set<LiveVideoProfile> applied;
  for (const auto &peer : active) {
    if (!peer->bounded() || peer->controller->appliedCameraVideoProfile() != peer->appliedProfile) {
      return DurableCameraVideoQualityPhase::unavailable;
    }
    applied.insert(*peer->appliedProfile);
  }
  if (applied.size() > 1) return DurableCameraVideoQualityPhase::adapting;
  // The set holds exactly one profile here: there is at least one viewer, and differing profiles
  // returned above.
  switch (*applied.begin()) {
    case LiveVideoProfile::full: return DurableCameraVideoQualityPhase::full;
    case LiveVideoProfile::balanced: return DurableCameraVideoQualityPhase::balanced;
    case LiveVideoProfile::saver: return DurableCameraVideoQualityPhase::saver;
  }
  return DurableCameraVideoQualityPhase::unavailable;
}

// The station's handler decides first. Only a quality request that it reports as applied is then
// carried out on the video; other requests end with the station's answer.
QCoro::Task<RemoteCameraControlStatus> DurableCameraVideoBudget::handleRemoteCameraControl(
    RemoteCameraControlConsentContext consent, RemoteCameraControlRequest request, QString sessionId) {
  QPointer<DurableCameraVideoBudget> self(this);
  if (!stationHandler_) co_return RemoteCameraControlStatus::unsupported;
  // The station's answer, or rejected as soon as the session ends.
  auto answered = std::make_shared<std::optional<RemoteCameraControlStatus>>();
  // Handler, request and consent are copied into the coroutine because it may still be running
  // when the session's end lets this method return.
  auto handling = SharedOperation<>::start([&] {
    return [](RemoteCameraControlHandler handler, RemoteCameraControlRequest request,
              RemoteCameraControlConsentContext consent,
              std::shared_ptr<std::optional<RemoteCameraControlStatus>> answered) -> QCoro::Task<> {
      auto running = handler(std::move(request), std::move(consent));
      *answered = co_await std::move(running);
    }(stationHandler_, request, consent, answered);
  });
  {
    // Settled by whichever comes first, the end of the station's handling or the end of the
    // session.
    auto first = SharedOperation<>();
    auto answered = [](SharedOperation<> source, SharedOperation<> first) -> QCoro::Task<> {
      auto waiting = detail::awaitQuietly(source);
      co_await std::move(waiting);
      first.succeed();
    };
    detail::runDurableCameraStepDetached(answered(handling, first));
    // The session's end is watched only while this request waits: a session that outlives many
    // requests leaves nothing waiting behind them.
    QFutureWatcher<void> sessionEnd;
    // Connected before setFuture, so the signal is not missed when the session has already ended.
    QObject::connect(&sessionEnd, &QFutureWatcherBase::finished, [first]() mutable { first.succeed(); });
    sessionEnd.setFuture(consent.sessionEnded.settledFuture());
    auto waiting = first.result();
    co_await std::move(waiting);
  }
  // No answer means that the session ended first or that the handler threw, since its failure is
  // swallowed above.
  if (!*answered) co_return RemoteCameraControlStatus::rejected;
  const RemoteCameraControlStatus status = **answered;
  const auto *quality = std::get_if<SetRemoteCameraVideoQualityRequest>(&request);
  if (status != RemoteCameraControlStatus::applied || !quality) co_return status;
  if (!self) co_return RemoteCameraControlStatus::rejected;
  // Looked up only now, because the viewer may have left while the station was answering.
  const PeerPtr peer = roster_.peerOf(sessionId);
  if (!peer || !roster_.peerCurrent(peer) || !peer->bounded()) co_return RemoteCameraControlStatus::rejected;
  // A missing isSessionActive function counts as an inactive session.
  auto carrying = carryOutQualityRequest(peer, quality->profile,
                                         [consent] { return consent.isSessionActive && consent.isSessionActive(); });
  const RemoteCameraControlStatus outcome = co_await std::move(carrying);
  co_return outcome;
}

// Reports applied only if the session and viewer are still there once the profile is set.
// Otherwise the earlier maximum is put back, so a request that was not granted does not keep
// shaping the division.
QCoro::Task<RemoteCameraControlStatus> DurableCameraVideoBudget::carryOutQualityRequest(PeerPtr peer,
                                                                                        LiveVideoProfile requested,
                                                                                        std::function<bool()> active) {
  QPointer<DurableCameraVideoBudget> self(this);
  if (!active()) co_return RemoteCameraControlStatus::rejected;
  // Answered before anything is queued, so the viewer's current maximum is untouched.
  if (requested > *peer->serverMaximumProfile) co_return RemoteCameraControlStatus::unsupported;
  // With balanced remembered and full requested, a session that ends during the change leads back
  // to balanced and to the answer rejected.
  const LiveVideoProfile remembered = *peer->remoteRequestedMaximum;
  bool failed = false;
  try {
    auto setting = setRemoteRequestedMaximum(peer, requested);
    co_await std::move(setting);
  } catch (...) {
    failed = true;
  }
  if (!self) co_return RemoteCameraControlStatus::rejected;
  const auto restore = [&]() -> QCoro::Task<> { return setRemoteRequestedMaximum(peer, remembered); };
  if (failed) {
    // Needed because the new maximum may already be stored when the rebalance fails. A viewer that
    // has left has nothing to restore.
    if (roster_.peerCurrent(peer)) {
      try {
        auto restoring = restore();
        co_await std::move(restoring);
      } catch (...) {
        // The earlier maximum could not be put back; the viewer still gets the failure.
      }
    }
    // The session is asked again after the restore: failed goes to a session still active,
    // rejected to one that ended meanwhile.
    co_return active() ? RemoteCameraControlStatus::failed : RemoteCameraControlStatus::rejected;
  }
  if (active() && roster_.peerCurrent(peer)) co_return RemoteCameraControlStatus::applied;
  // Asking for the maximum already in force changed nothing, so there is nothing to put back.
  if (roster_.peerCurrent(peer) && requested != remembered) {
    try {
      auto restoring = restore();
      co_await std::move(restoring);
    } catch (...) {
      // As above.
    }
  }
  co_return RemoteCameraControlStatus::rejected;
}

}  // namespace qf
