/*
 * Chooses how much video each viewer is sent, in three steps from saver to full. The allocator
 * shares one bit-rate budget among peers, while the adaptation policy watches one connection's
 * network samples and recommends a step up or down. The policy only recommends: its current
 * profile changes when the caller applies a profile and reports it through commitAppliedProfile.
 * Both rest on the sender profile table, whose order is also the order of quality.
 */
#include "media/live/live_video_profiles.h"

#include "live/contract/live_peer_errors.h"

#include <algorithm>
#include <array>
#include <set>

namespace qf {

namespace {

// These count samples in a row, not time. At one sample every five seconds, a step down takes
// about 10 s of degraded samples and a step up about 30 s of healthy ones.
constexpr int kLiveVideoStepWindow = 2;
constexpr int kLiveVideoHealthyWindow = 6;
constexpr int kLiveVideoConstrainedWindow = 6;
constexpr int kLiveVideoUnusableWindow = 3;

// The enum value is used as an index and as a rank, so the values must stay 0, 1, 2 for saver,
// balanced and full, in the order of the table in senderProfile.
int liveVideoIndex(LiveVideoProfile profile) { return static_cast<int>(profile); }
LiveVideoProfile liveVideoAt(int index) { return static_cast<LiveVideoProfile>(index); }

// Priority rank for ordering: primary first.
int livePriorityRank(LiveVideoPriority priority) { return 2 - static_cast<int>(priority); }

// Bit-rate factors in integers, truncating, so every platform rounds alike.
qint64 liveBitrateTimes15(LiveVideoProfile profile) { return senderProfile(profile).maxBitrate * 15 / 10; }
// The lower edge of comfort: for balanced, 1,200,000 becomes 1,440,000, and an estimate below that
// counts as degraded. The factor of 1.5 gives 1,800,000 as its headroom.
qint64 liveBitrateTimes12(LiveVideoProfile profile) { return senderProfile(profile).maxBitrate * 12 / 10; }

}  // namespace

const LiveVideoSenderProfile &senderProfile(LiveVideoProfile profile) {
  static const std::array<LiveVideoSenderProfile, 3> profiles{{
      {LiveVideoProfile::saver, 450'000, 12, 2.0, LiveVideoDegradationPreference::maintainFramerate},
      {LiveVideoProfile::balanced, 1'200'000, 18, 1.5, LiveVideoDegradationPreference::balanced},
      {LiveVideoProfile::full, 2'500'000, 24, 1.0, LiveVideoDegradationPreference::maintainResolution},
  }};
  // A value outside the table throws std::out_of_range instead of reading past its end.
  return profiles.at(static_cast<std::size_t>(liveVideoIndex(profile)));
}

QString liveVideoPriorityName(LiveVideoPriority priority) {
  switch (priority) {
    case LiveVideoPriority::background: return QStringLiteral("background");
    case LiveVideoPriority::standard: return QStringLiteral("standard");
    case LiveVideoPriority::primary: return QStringLiteral("primary");
  }
  return {};
}

QString liveVideoDegradationPreferenceName(LiveVideoDegradationPreference preference) {
  switch (preference) {
    case LiveVideoDegradationPreference::maintainFramerate: return QStringLiteral("maintainFramerate");
    case LiveVideoDegradationPreference::balanced: return QStringLiteral("balanced");
    case LiveVideoDegradationPreference::maintainResolution: return QStringLiteral("maintainResolution");
  }
  return {};
}

// Gives each peer saver first, even if that alone exceeds the budget, then raises peers one after
// another in order of importance. The first peer climbs as far as it can before the next is
// considered. The result keeps the order of the input.
std::vector<std::pair<QString, LiveVideoProfile>> allocateLiveVideoProfiles(
    const std::vector<LiveVideoPeerDemand> &demands) {
  std::set<QString> keys;
  for (const auto &demand : demands) {
    if (!keys.insert(demand.peerKey).second) throw LivePeerArgumentError("peers", "Peer keys must be unique.");
  }
  std::vector<std::size_t> order(demands.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Unique keys make this a total order, so the same demands give the same allocation although
  // std::sort is not stable.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto &left = demands[a];
    const auto &right = demands[b];
    if (left.priority != right.priority) return livePriorityRank(left.priority) < livePriorityRank(right.priority);
    if (left.admissionOrder != right.admissionOrder) return left.admissionOrder < right.admissionOrder;
    // QString compares UTF-16 code units.
    return left.peerKey < right.peerKey;
  });

  std::vector<LiveVideoProfile> allocated(demands.size(), LiveVideoProfile::saver);
  qint64 total = static_cast<qint64>(demands.size()) * senderProfile(LiveVideoProfile::saver).maxBitrate;
  for (const std::size_t index : order) {
    const auto &demand = demands[index];
    const int ceiling = std::min(liveVideoIndex(demand.maximumProfile), liveVideoIndex(demand.recommendedProfile));
    while (liveVideoIndex(allocated[index]) + 1 <= ceiling) {
      const LiveVideoProfile next = liveVideoAt(liveVideoIndex(allocated[index]) + 1);
      const qint64 raised = total + senderProfile(next).maxBitrate - senderProfile(allocated[index]).maxBitrate;
      // Only this peer stops climbing; a later one may still fit a cheaper step. From saver to
      // balanced costs 750,000 and from balanced to full 1,300,000, so two peers start at 900,000
      // and raising the first to full makes 2,950,000.
      if (raised > kLiveVideoBudgetBitsPerSecond) break;
      total = raised;
      allocated[index] = next;
    }
  }
  std::vector<std::pair<QString, LiveVideoProfile>> result;
  result.reserve(demands.size());
  for (std::size_t i = 0; i < demands.size(); ++i) result.emplace_back(demands[i].peerKey, allocated[i]);
  return result;
}

LiveVideoAdaptationPolicy::LiveVideoAdaptationPolicy(LiveVideoProfile initial, LiveVideoProfile maximum)
    : current_(initial), maximum_(maximum) {
  if (liveVideoIndex(maximum) < liveVideoIndex(initial)) {
    throw LivePeerArgumentError("maximumProfile", "Invalid live-video adaptation bounds.");
  }
}

// Leaves the count of unusable samples and the mode alone, since a profile change does not make
// the statistics readable again.
void LiveVideoAdaptationPolicy::resetWindows() {
  degraded_ = 0;
  healthy_ = 0;
  constrained_ = 0;
}

// Returns the profile to apply next and leaves current_ as it is. If the caller does not commit a
// recommended step, later samples are still judged against the old profile.
LiveVideoAdaptationResult LiveVideoAdaptationPolicy::addSample(std::chrono::milliseconds monotonicNow,
                                                               const LiveVideoNetworkSample &sample) {
  if (monotonicNow.count() < 0) throw LivePeerArgumentError("monotonicNow", "Must not be negative.");
  const bool aboveSaver = current_ != LiveVideoProfile::saver;
  const LiveVideoProfile lower = aboveSaver ? liveVideoAt(liveVideoIndex(current_) - 1) : current_;

  // An unusable sample breaks the degraded and healthy runs but lengthens the constrained one.
  // With six in a row at full, the third switches the mode to boundedOnly and the sixth recommends
  // balanced.
  if (!sample.isUsable()) {
    degraded_ = 0;
    healthy_ = 0;
    ++unusable_;
    if (aboveSaver) {
      ++constrained_;
      if (constrained_ >= kLiveVideoConstrainedWindow) {
        resetWindows();
        return {lower, mode_};
      }
    }
    if (unusable_ >= kLiveVideoUnusableWindow) mode_ = LiveVideoAdaptationMode::boundedOnly;
    return {current_, mode_};
  }

  unusable_ = 0;
  mode_ = LiveVideoAdaptationMode::adapting;
  // The receiver reports every few seconds, drawn from 2.5 to 7.5, so a sample every five seconds
  // reads the report of the sample before about one time in four. Its loss and round trip were
  // counted then: one lossy report must not make the two degraded samples of a step down.
  const bool reportCounted = sample.reportsReceived && countedReports_ && *sample.reportsReceived == *countedReports_;
  if (sample.reportsReceived) countedReports_ = sample.reportsReceived;
  // The optional fields are read without a check from here on, so isUsable must guarantee that
  // they are set.
  const qint64 available = *sample.availableOutgoingBitrate;
  const bool limited = *sample.bandwidthLimited;
  const bool headroom = !limited && available >= liveBitrateTimes15(current_);
  // Catches a path that is neither bad nor roomy. At balanced, a steady 1,600,000 is above
  // 1,440,000 but below 1,800,000: the sixth such sample is the first to count as degraded and the
  // seventh recommends saver. At saver there is no lower step, so nothing is counted.
  constrained_ = (!aboveSaver || headroom) ? 0 : constrained_ + 1;

  const bool lossy = *sample.lossFraction >= 0.08 || *sample.roundTripTime >= std::chrono::milliseconds(500);
  // What the sender's estimate says of the path is read afresh every time.
  const bool estimateDegraded =
      limited || available < liveBitrateTimes12(current_) || constrained_ >= kLiveVideoConstrainedWindow;
  // A lossy report counted before neither adds to the run of degraded samples nor breaks it.
  if (lossy && reportCounted && !estimateDegraded) return {current_, LiveVideoAdaptationMode::adapting};
  const bool degraded = lossy || estimateDegraded;
  if (degraded) {
    ++degraded_;
    healthy_ = 0;
    if (degraded_ >= kLiveVideoStepWindow && aboveSaver) {
      resetWindows();
      return {lower, LiveVideoAdaptationMode::adapting};
    }
    return {current_, LiveVideoAdaptationMode::adapting};
  }

  const bool higherExists = liveVideoIndex(current_) < liveVideoIndex(maximum_);
  const LiveVideoProfile higher = higherExists ? liveVideoAt(liveVideoIndex(current_) + 1) : current_;
  // Judged by the needs of the higher profile, so a step up should not be undone at once: going
  // from balanced to full takes an estimate of at least 3,750,000.
  const bool healthy = higherExists && *sample.lossFraction <= 0.02 &&
                       *sample.roundTripTime <= std::chrono::milliseconds(200) &&
                       available >= liveBitrateTimes15(higher);
  if (!healthy) {
    degraded_ = 0;
    healthy_ = 0;
    return {current_, LiveVideoAdaptationMode::adapting};
  }
  degraded_ = 0;
  ++healthy_;
  // During the hold-off the healthy run keeps growing, so the step up comes with the first healthy
  // sample after it. Before any change was committed there is no hold-off.
  if (healthy_ >= kLiveVideoHealthyWindow && (!lastChangeAt_ || monotonicNow - *lastChangeAt_ >= kUpgradeHoldOff)) {
    resetWindows();
    return {higher, LiveVideoAdaptationMode::adapting};
  }
  return {current_, LiveVideoAdaptationMode::adapting};
}

void LiveVideoAdaptationPolicy::commitAppliedProfile(std::chrono::milliseconds monotonicNow, LiveVideoProfile applied) {
  if (monotonicNow.count() < 0 || liveVideoIndex(applied) > liveVideoIndex(maximum_)) {
    throw LivePeerArgumentError("profile", "Invalid committed live-video profile.");
  }
  // Committing the profile already in use does not restart the hold-off, though the windows are
  // still cleared. A step down does restart it.
  if (applied != current_) {
    current_ = applied;
    lastChangeAt_ = monotonicNow;
  }
  resetWindows();
}

// Keeps current_ at or below maximum_. To tighten from full to balanced, the caller commits
// balanced first and lowers the ceiling afterwards.
void LiveVideoAdaptationPolicy::setMaximumProfile(LiveVideoProfile maximum) {
  if (liveVideoIndex(maximum) < liveVideoIndex(current_)) {
    throw LivePeerStateError("Apply and commit the tighter video profile before its ceiling.");
  }
  maximum_ = maximum;
}

}  // namespace qf
