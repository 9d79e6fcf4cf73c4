// Bounded camera video of the live peer driver: sender profiles applied through the engine's
// sender parameters and verified by reading them back, and the network sample the camera's
// adaptation reads from the sender's statistics.
#include "live/contract/live_peer_errors.h"
#include "media/live/live_video_profiles.h"
#include "media/live_driver/live_driver_steps.h"
#include "media/live_driver/live_sender_sample.h"
#include "media/live_driver/webrtc_live_peer_driver.h"

#include <cmath>
#include <utility>

namespace qf {

using live_driver_detail::completedLiveDriverStep;
using live_driver_detail::runLiveDriverStepAfter;

namespace {

// Follows the sender checks of applyProfileAt, which throws this text as a state error; a failed
// verification uses the exception below instead.
const char kBoundedSenderNotActive[] = "The bounded camera video sender is not active.";

[[noreturn]] void throwUnverifiedProfile() {
  throw LivePeerException(LivePeerFailure::unsupported,
                          "This device could not verify the bounded camera video profile.");
}

// A background priority shares its exit with a value outside the enumerators, so an unexpected
// priority is sent as low.
RTCPriorityType rtcPriorityOf(LiveVideoPriority priority) {
  switch (priority) {
    case LiveVideoPriority::primary: return RTCPriorityType::high;
    case LiveVideoPriority::standard: return RTCPriorityType::medium;
    case LiveVideoPriority::background: break;
  }
  return RTCPriorityType::low;
}

RTCDegradationPreference rtcDegradationOf(LiveVideoDegradationPreference preference) {
  switch (preference) {
    case LiveVideoDegradationPreference::maintainFramerate: return RTCDegradationPreference::MAINTAIN_FRAMERATE;
    case LiveVideoDegradationPreference::maintainResolution: return RTCDegradationPreference::MAINTAIN_RESOLUTION;
    case LiveVideoDegradationPreference::balanced: break;
  }
  return RTCDegradationPreference::BALANCED;
}

}  // namespace

// Nothing is checked at the moment of the call. Role, policy and generation are read when the
// queued step runs, so a request that waited behind others is judged by the driver's state at that
// time.
QCoro::Task<> WebRtcLivePeerDriver::applyCameraVideoProfile(LiveVideoProfile profile) {
  SharedOperation<> previous = videoQueue_;
  std::weak_ptr<bool> owner = alive_;
  auto step = [this, profile]() -> QCoro::Task<> {
    if (role_ != LivePeerRole::camera || !initialProfile_ || !maximumProfile_) {
      throw LivePeerStateError("No bounded camera video sender is active.");
    }
    // The numeric order of the enumerators is the ranking: a maximum with value 1 admits 0 and 1
    // and rejects 2. Reordering the enum would change which profiles pass.
    if (static_cast<int>(profile) > static_cast<int>(*maximumProfile_)) {
      throw LivePeerException(LivePeerFailure::protocol, "The camera video profile exceeds its server policy.");
    }
    return applyProfileAt(profile, generation_);
  };
  // Each request runs after every earlier one, whatever their outcome.
  auto queued = SharedOperation<>::start([&] { return runLiveDriverStepAfter(previous, owner, step); });
  // Becomes the tail of the queue before this coroutine first suspends, so a request made during
  // the wait chains behind this one.
  videoQueue_ = queued;
  auto waiting = queued.result();
  co_await std::move(waiting);
}

// Writes the wanted values, asks the connection for its senders again and compares what they
// report. The members change only at the end, so after a throw boundedSender_ and appliedProfile_
// keep their earlier values even if the engine already took the new parameters.
QCoro::Task<> WebRtcLivePeerDriver::applyProfileAt(LiveVideoProfile profile, quint64 generation) {
  if (!activeAt(generation) || role_ != LivePeerRole::camera || !peer_ || !boundedSender_) {
    throw LivePeerStateError(kBoundedSenderNotActive);
  }
  // This copy keeps the flag readable after the driver is gone. It is tested after each wait
  // before a member is touched.
  auto alive = alive_;
  const LiveVideoSenderProfile &wanted = senderProfile(profile);
  RTCRtpSenderPtr sender = boundedSender_;
  const QString trackId = sender->track() ? sender->track()->id() : QString();
  RTCRtpParameters parameters = sender->parameters();
  if (parameters.encodings.size() != 1 || !parameters.encodings.front().active) throwUnverifiedProfile();
  // Copied by value before the write, because the read-back must show the same rid and ssrc; an
  // encoding that was replaced in between does not pass.
  const auto rid = parameters.encodings.front().rid;
  const auto ssrc = parameters.encodings.front().ssrc;
  auto &encoding = parameters.encodings.front();
  encoding.maxBitrate = wanted.maxBitrate;
  encoding.maxFramerate = wanted.maxFramerate;
  encoding.scaleResolutionDownBy = wanted.scaleResolutionDownBy;
  encoding.priority = rtcPriorityOf(videoPriority_);
  parameters.degradationPreference = rtcDegradationOf(wanted.degradationPreference);

  auto setting = sender->setParameters(parameters);
  const bool accepted = co_await std::move(setting);
  // With the driver gone there is nothing left to update, so the step ends without an error. A
  // changed generation on a living driver throws instead.
  if (!*alive) co_return;
  if (!accepted || !activeAt(generation) || !peer_) throwUnverifiedProfile();

  auto reading = peer_->getSenders();
  const auto senders = co_await std::move(reading);
  if (!*alive) co_return;
  if (!activeAt(generation)) throwUnverifiedProfile();
  RTCRtpSenderPtr fresh;
  int matches = 0;
  for (const auto &candidate : senders) {
    if (candidate->senderId() == sender->senderId()) {
      fresh = candidate;
      ++matches;
    }
  }
  // The count has to be tested first: with no match fresh is null and must not be dereferenced,
  // and with two it is unclear which one was meant.
  if (matches != 1 || !fresh->track() || fresh->track()->kind() != QLatin1String("video") ||
      fresh->track()->id() != trackId) {
    throwUnverifiedProfile();
  }
  const auto &readBack = fresh->parameters();
  if (readBack.encodings.size() != 1) throwUnverifiedProfile();
  const auto &applied = readBack.encodings.front();
  // The scale factor is a floating-point value and gets a tolerance: for a wanted 2.0, a reported
  // 2.00000005 passes and 2.001 does not. Its presence is tested before it is dereferenced. The
  // other values must match exactly.
  if (!applied.active || applied.maxBitrate != wanted.maxBitrate || applied.maxFramerate != wanted.maxFramerate ||
      !applied.scaleResolutionDownBy ||
      std::abs(*applied.scaleResolutionDownBy - wanted.scaleResolutionDownBy) > 1e-7 || applied.rid != rid ||
      applied.ssrc != ssrc || applied.priority != rtcPriorityOf(videoPriority_) ||
      readBack.degradationPreference != rtcDegradationOf(wanted.degradationPreference)) {
    throwUnverifiedProfile();
  }
  boundedSender_ = fresh;
  appliedProfile_ = profile;
}

// Overlapping callers share one running sample. Each run starts from the stored packet counters
// and writes them back, so two runs at once would both start from the same old counts.
QCoro::Task<LiveVideoNetworkSample> WebRtcLivePeerDriver::sampleCameraVideoNetwork() {
  if (!sampling_) {
    const quint64 generation = generation_;
    std::weak_ptr<bool> owner = alive_;
    auto started = SharedOperation<LiveVideoNetworkSample>::start([this, generation] { return runSample(generation); },
                                                                  [this, owner](bool) {
                                                                    if (!owner.expired()) sampling_.reset();
                                                                  });
    // A sample that ended at once has already cleared the slot.
    if (!started.isSettled()) sampling_ = started;
    auto waiting = started.result();
    LiveVideoNetworkSample sample = co_await std::move(waiting);
    co_return sample;
  }
  auto waiting = sampling_->result();
  LiveVideoNetworkSample sample = co_await std::move(waiting);
  co_return sample;
}

// Missing preconditions give a default sample rather than an error, and so does a driver that went
// away or changed generation while the statistics were read.
QCoro::Task<LiveVideoNetworkSample> WebRtcLivePeerDriver::runSample(quint64 generation) {
  if (!activeAt(generation) || role_ != LivePeerRole::camera || !boundedSender_ || !appliedProfile_) {
    co_return LiveVideoNetworkSample{};
  }
  auto alive = alive_;
  RTCRtpSenderPtr sender = boundedSender_;
  auto reading = sender->getStats();
  const auto reports = co_await std::move(reading);
  if (!*alive || !activeAt(generation) || role_ != LivePeerRole::camera) co_return LiveVideoNetworkSample{};

  // The reader works on copies of the counters, which are stored only here, after the check above.
  // A stale run therefore leaves the counts of the current one alone.
  LiveSenderCounters counters{lastPacketsSent_, lastPacketsLost_};
  LiveVideoNetworkSample sample = readLiveSenderSample(reports, counters);
  lastPacketsSent_ = counters.packetsSent;
  lastPacketsLost_ = counters.packetsLost;
  co_return sample;
}

}  // namespace qf
