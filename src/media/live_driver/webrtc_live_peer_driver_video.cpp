// Bounded camera video of the live peer driver: sender profiles applied through the engine's
// sender parameters and verified by reading them back, and the network sample the camera's
// adaptation reads from the sender's statistics.
#include "media/live/live_peer_errors.h"
#include "media/live/live_video_profiles.h"
#include "media/live_driver/live_driver_steps.h"
#include "media/live_driver/webrtc_live_peer_driver.h"

#include <cmath>
#include <utility>

namespace qf {

using live_driver_detail::completedLiveDriverStep;
using live_driver_detail::runLiveDriverStepAfter;

namespace {

const char kBoundedSenderNotActive[] = "The bounded camera video sender is not active.";

[[noreturn]] void throwUnverifiedProfile() {
  throw LivePeerException(LivePeerFailure::unsupported,
                          "This device could not verify the bounded camera video profile.");
}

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

// A finite non-negative number, or none.
std::optional<double> liveStatNumber(const Json &values, const char *key) {
  auto it = values.find(key);
  if (it == values.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  if (!std::isfinite(value) || value < 0.0) return std::nullopt;
  return value;
}

// A finite non-negative whole number, or none.
std::optional<qint64> liveStatCount(const Json &values, const char *key) {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<qint64>(it->get<std::uint64_t>());
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    return value >= 0 ? std::optional<qint64>(value) : std::nullopt;
  }
  const auto number = liveStatNumber(values, key);
  if (!number || std::floor(*number) != *number || *number > 9.0e15) return std::nullopt;
  return static_cast<qint64>(*number);
}

std::optional<QString> liveStatText(const Json &values, const char *key) {
  auto it = values.find(key);
  if (it == values.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

// "kind", else "mediaType": absent or "video".
bool liveStatIsVideoOrUnknown(const Json &values) {
  auto kind = liveStatText(values, "kind");
  if (!kind && values.contains("kind")) return false;
  if (!kind) {
    kind = liveStatText(values, "mediaType");
    if (!kind && values.contains("mediaType")) return false;
  }
  return !kind || *kind == QLatin1String("video");
}

bool liveStatFlag(const Json &values, const char *key) {
  auto it = values.find(key);
  return it != values.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

QCoro::Task<> WebRtcLivePeerDriver::applyCameraVideoProfile(LiveVideoProfile profile) {
  SharedOperation<> previous = videoQueue_;
  std::weak_ptr<bool> owner = alive_;
  auto step = [this, profile]() -> QCoro::Task<> {
    if (role_ != LivePeerRole::camera || !initialProfile_ || !maximumProfile_) {
      throw LivePeerStateError("No bounded camera video sender is active.");
    }
    if (static_cast<int>(profile) > static_cast<int>(*maximumProfile_)) {
      throw LivePeerException(LivePeerFailure::protocol, "The camera video profile exceeds its server policy.");
    }
    return applyProfileAt(profile, generation_);
  };
  // Each request runs after every earlier one, whatever their outcome.
  auto queued = SharedOperation<>::start([&] { return runLiveDriverStepAfter(previous, owner, step); });
  videoQueue_ = queued;
  auto waiting = queued.result();
  co_await std::move(waiting);
}

QCoro::Task<> WebRtcLivePeerDriver::applyProfileAt(LiveVideoProfile profile, quint64 generation) {
  if (!activeAt(generation) || role_ != LivePeerRole::camera || !peer_ || !boundedSender_) {
    throw LivePeerStateError(kBoundedSenderNotActive);
  }
  auto alive = alive_;
  const LiveVideoSenderProfile &wanted = senderProfile(profile);
  RTCRtpSenderPtr sender = boundedSender_;
  const QString trackId = sender->track() ? sender->track()->id() : QString();
  RTCRtpParameters parameters = sender->parameters();
  if (parameters.encodings.size() != 1 || !parameters.encodings.front().active) throwUnverifiedProfile();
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
  if (matches != 1 || !fresh->track() || fresh->track()->kind() != QLatin1String("video") ||
      fresh->track()->id() != trackId) {
    throwUnverifiedProfile();
  }
  const auto &readBack = fresh->parameters();
  if (readBack.encodings.size() != 1) throwUnverifiedProfile();
  const auto &applied = readBack.encodings.front();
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

QCoro::Task<LiveVideoNetworkSample> WebRtcLivePeerDriver::runSample(quint64 generation) {
  if (!activeAt(generation) || role_ != LivePeerRole::camera || !boundedSender_ || !appliedProfile_) {
    co_return LiveVideoNetworkSample{};
  }
  auto alive = alive_;
  RTCRtpSenderPtr sender = boundedSender_;
  auto reading = sender->getStats();
  const auto reports = co_await std::move(reading);
  if (!*alive || !activeAt(generation) || role_ != LivePeerRole::camera) co_return LiveVideoNetworkSample{};

  const StatsReport *outbound = nullptr;
  int outboundCount = 0;
  for (const auto &report : reports) {
    if (report.type == QLatin1String("outbound-rtp") && liveStatIsVideoOrUnknown(report.values)) {
      outbound = &report;
      ++outboundCount;
    }
  }
  if (outboundCount != 1) co_return LiveVideoNetworkSample{};
  const StatsReport *remote = nullptr;
  const StatsReport *pair = nullptr;
  int remoteCount = 0;
  int pairCount = 0;
  for (const auto &report : reports) {
    if (report.type == QLatin1String("remote-inbound-rtp") && liveStatIsVideoOrUnknown(report.values)) {
      const auto localId = liveStatText(report.values, "localId");
      if (report.values.contains("localId") && localId != outbound->id) continue;
      remote = &report;
      ++remoteCount;
    }
    if (report.type == QLatin1String("candidate-pair") &&
        (liveStatFlag(report.values, "selected") ||
         (liveStatFlag(report.values, "nominated") &&
          liveStatText(report.values, "state") == QStringLiteral("succeeded")))) {
      pair = &report;
      ++pairCount;
    }
  }
  if (remoteCount != 1 || pairCount != 1) co_return LiveVideoNetworkSample{};

  const auto available = liveStatNumber(pair->values, "availableOutgoingBitrate");
  auto roundTrip = liveStatNumber(remote->values, "roundTripTime");
  if (!roundTrip) roundTrip = liveStatNumber(pair->values, "currentRoundTripTime");
  const auto reason = liveStatText(outbound->values, "qualityLimitationReason");
  if (!available || !roundTrip || !reason) co_return LiveVideoNetworkSample{};
  if (*reason != QLatin1String("none") && *reason != QLatin1String("cpu") && *reason != QLatin1String("bandwidth") &&
      *reason != QLatin1String("other")) {
    co_return LiveVideoNetworkSample{};
  }

  std::optional<double> fraction;
  if (auto reported = remote->values.find("fractionLost"); reported != remote->values.end() && reported->is_number()) {
    const double value = reported->get<double>();
    if (std::isfinite(value) && value >= 0.0 && value <= 1.0) fraction = value;
  }
  const auto sent = liveStatCount(outbound->values, "packetsSent");
  const auto lost = liveStatCount(remote->values, "packetsLost");
  if (!fraction && sent && lost && lastPacketsSent_ && lastPacketsLost_) {
    const qint64 sentDelta = *sent - *lastPacketsSent_;
    const qint64 lostDelta = *lost - *lastPacketsLost_;
    if (sentDelta > 0 && lostDelta >= 0 && lostDelta <= sentDelta) {
      fraction = static_cast<double>(lostDelta) / static_cast<double>(sentDelta);
    }
  }
  lastPacketsSent_ = sent;
  lastPacketsLost_ = lost;
  if (!fraction) co_return LiveVideoNetworkSample{};

  LiveVideoNetworkSample sample;
  sample.lossFraction = fraction;
  sample.roundTripTime = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::microseconds(std::llround(*roundTrip * 1'000'000.0)));
  sample.availableOutgoingBitrate = static_cast<qint64>(std::floor(*available));
  sample.bandwidthLimited = *reason == QLatin1String("bandwidth");
  co_return sample;
}

}  // namespace qf
