#pragma once
// The camera's three sender video profiles, the split of one 3,000,000 bit/s budget among its viewers
// and the per-viewer policy that proposes stepping a profile down or up from the sender's
// statistics. Pure: nothing here touches the network or the engine. UI thread, no locking.
#include "media/live/live_video_sample.h"
#include "live/contract/live_signaling_port.h"

#include <QString>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace qf {

enum class LiveVideoDegradationPreference { maintainFramerate, balanced, maintainResolution };
enum class LiveVideoAdaptationMode { adapting, boundedOnly };

inline constexpr qint64 kLiveVideoBudgetBitsPerSecond = 3'000'000;

struct LiveVideoSenderProfile {
  LiveVideoProfile profile = LiveVideoProfile::saver;
  qint64 maxBitrate = 0;
  int maxFramerate = 0;
  double scaleResolutionDownBy = 1.0;
  LiveVideoDegradationPreference degradationPreference = LiveVideoDegradationPreference::balanced;
  bool operator==(const LiveVideoSenderProfile &) const = default;
};

const LiveVideoSenderProfile &senderProfile(LiveVideoProfile profile);
QString liveVideoPriorityName(LiveVideoPriority priority);
QString liveVideoDegradationPreferenceName(LiveVideoDegradationPreference preference);

struct LiveVideoPeerDemand {
  QString peerKey;
  LiveVideoPriority priority = LiveVideoPriority::standard;
  // The server's grant, lowered by the viewer's own request.
  LiveVideoProfile maximumProfile = LiveVideoProfile::full;
  // The viewer's current proposal from its adaptation policy.
  LiveVideoProfile recommendedProfile = LiveVideoProfile::full;
  // Smaller means admitted earlier.
  qint64 admissionOrder = 0;
};

// One entry per demand, in the order of the demands. Throws LivePeerArgumentError("peers",
// "Peer keys must be unique.") for a repeated key.
std::vector<std::pair<QString, LiveVideoProfile>> allocateLiveVideoProfiles(
    const std::vector<LiveVideoPeerDemand> &demands);

struct LiveVideoAdaptationResult {
  LiveVideoProfile profile = LiveVideoProfile::saver;
  LiveVideoAdaptationMode mode = LiveVideoAdaptationMode::adapting;
  bool operator==(const LiveVideoAdaptationResult &) const = default;
};

// One viewer's proposals. It only proposes: the current profile changes only through
// commitAppliedProfile, so an unapplied proposal is made again until committed or rejected. A
// receiver report's loss and round trip count once towards a step down: a sample that reads again a
// lossy report the sample before it counted counts only for what the sender's estimate says.
class LiveVideoAdaptationPolicy {
 public:
  static constexpr std::chrono::milliseconds kUpgradeHoldOff{30'000};

  // Throws LivePeerArgumentError when the maximum is below the initial profile.
  LiveVideoAdaptationPolicy(LiveVideoProfile initial, LiveVideoProfile maximum);

  LiveVideoAdaptationResult addSample(std::chrono::milliseconds monotonicNow, const LiveVideoNetworkSample &sample);
  void commitAppliedProfile(std::chrono::milliseconds monotonicNow, LiveVideoProfile applied);
  void rejectProposedProfile() { resetWindows(); }
  // Throws LivePeerStateError when the ceiling is below the committed profile.
  void setMaximumProfile(LiveVideoProfile maximum);

  LiveVideoProfile currentProfile() const { return current_; }
  LiveVideoProfile maximumProfile() const { return maximum_; }
  LiveVideoAdaptationMode mode() const { return mode_; }
  int degradedSamples() const { return degraded_; }
  int healthySamples() const { return healthy_; }
  int unusableSamples() const { return unusable_; }
  int constrainedSamples() const { return constrained_; }
  std::optional<std::chrono::milliseconds> lastChangeAt() const { return lastChangeAt_; }

 private:
  void resetWindows();

  LiveVideoProfile current_;
  LiveVideoProfile maximum_;
  LiveVideoAdaptationMode mode_ = LiveVideoAdaptationMode::adapting;
  int degraded_ = 0;
  int healthy_ = 0;
  int unusable_ = 0;
  int constrained_ = 0;
  std::optional<std::chrono::milliseconds> lastChangeAt_;
  // The receiver reports the sender had when the last usable sample was counted.
  std::optional<qint64> countedReports_;
};

}  // namespace qf
