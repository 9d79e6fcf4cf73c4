#pragma once
// One viewer's video adaptation as the camera's live runtime runs it, for tests and benchmarks that
// feed it samples of their own: each sample goes to the real adaptation policy, the recommendation
// (at most balanced while the statistics are unusable) through the real budget, and a profile the
// budget allots that differs from the applied one is to be applied, and is committed.
#include "media/live/live_video_profiles.h"

#include <chrono>
#include <optional>

namespace qf::testing {

// The viewer is alone on the camera, admitted at `initial` with its ceiling `maximum`.
class OneViewerAdaptation {
 public:
  OneViewerAdaptation(LiveVideoProfile initial, LiveVideoProfile maximum)
      : policy_(initial, maximum), maximum_(maximum), applied_(initial) {}

  // The profile to apply now, if any.
  std::optional<LiveVideoProfile> take(std::chrono::milliseconds now, const LiveVideoNetworkSample &sample) {
    const LiveVideoAdaptationResult result = policy_.addSample(now, sample);
    LiveVideoProfile recommended = result.profile;
    if (result.mode == LiveVideoAdaptationMode::boundedOnly && recommended == LiveVideoProfile::full) {
      recommended = LiveVideoProfile::balanced;
    }
    const auto allotted = allocateLiveVideoProfiles(
        {LiveVideoPeerDemand{QStringLiteral("viewer"), LiveVideoPriority::primary, maximum_, recommended, 0}});
    const LiveVideoProfile target = allotted.front().second;
    if (target != recommended) policy_.rejectProposedProfile();
    if (target == applied_) return std::nullopt;
    applied_ = target;
    policy_.commitAppliedProfile(now, target);
    return target;
  }
  LiveVideoProfile applied() const { return applied_; }

 private:
  LiveVideoAdaptationPolicy policy_;
  LiveVideoProfile maximum_;
  LiveVideoProfile applied_;
};

}  // namespace qf::testing
