// Probe operations of live video: the split of the camera's bit-rate budget among its viewers, run
// by the same function the camera's live runtime calls.
#include "live/contract/live_peer_errors.h"
#include "media/live/live_video_profiles.h"
#include "probe/probe_registry.h"

#include <optional>

namespace qf::probe {
namespace {

// Compares the text with the names liveVideoProfileName gives, so a request must spell a profile
// exactly as the answer spells it. The match is exact, letter case included, and a name outside
// the three listed profiles is a bad request.
LiveVideoProfile liveProbeProfile(const Json &demand, const char *key) {
  const std::string name = requireString(demand, key);
  for (const auto profile : {LiveVideoProfile::saver, LiveVideoProfile::balanced, LiveVideoProfile::full}) {
    if (liveVideoProfileName(profile).toStdString() == name) return profile;
  }
  throw ProbeBadRequest();
}

// Works like liveProbeProfile, with the priority names as the vocabulary and the field name fixed.
LiveVideoPriority liveProbePriority(const Json &demand) {
  const std::string name = requireString(demand, "priority");
  for (const auto priority : {LiveVideoPriority::background, LiveVideoPriority::standard, LiveVideoPriority::primary}) {
    if (liveVideoPriorityName(priority).toStdString() == name) return priority;
  }
  throw ProbeBadRequest();
}

LiveVideoPeerDemand liveProbeDemand(const Json &demand) {
  // Exactly the demand's five fields.
  if (!demand.is_object() || demand.size() != 5) throw ProbeBadRequest();
  // The size check above and the five required reads below together fix the key set. A demand with
  // four right fields and one misspelled still has size 5, but the reader of the missing field
  // throws.
  LiveVideoPeerDemand parsed;
  parsed.peerKey = requireQString(demand, "peerKey");
  parsed.priority = liveProbePriority(demand);
  parsed.maximumProfile = liveProbeProfile(demand, "maximumProfile");
  parsed.recommendedProfile = liveProbeProfile(demand, "recommendedProfile");
  parsed.admissionOrder = requireInteger(demand, "admissionOrder");
  return parsed;
}

QF_PROBE_OPERATION("live.allocateProfiles", [](const Json &request) -> Json {
  const auto found = request.find("demands");
  if (found == request.end() || !found->is_array()) throw ProbeBadRequest();
  std::vector<LiveVideoPeerDemand> demands;
  // Parsing stays outside the try below, so a malformed demand leaves as ProbeBadRequest and is
  // never answered as a duplicate key. An empty array is accepted and goes to the allocator as an
  // empty list.
  for (const auto &demand : *found) demands.push_back(liveProbeDemand(demand));
  // Declared before the try so that the catch covers the allocation alone while the result can
  // still be read after it.
  std::optional<std::vector<std::pair<QString, LiveVideoProfile>>> allocation;
  try {
    allocation.emplace(allocateLiveVideoProfiles(demands));
  } catch (const LivePeerArgumentError &) {
    Json answer = Json::object();
    answer["ok"] = false;
    answer["code"] = "duplicate_peer_key";
    return answer;
  }
  Json profiles = Json::array();
  // Entries are written in the order the allocator returned them, as an array, so a caller can
  // check the order as well as the profiles.
  for (const auto &[peerKey, profile] : *allocation) {
    Json entry = Json::object();
    entry["peerKey"] = peerKey.toStdString();
    entry["profile"] = liveVideoProfileName(profile).toStdString();
    profiles.push_back(std::move(entry));
  }
  Json answer = Json::object();
  answer["ok"] = true;
  answer["profiles"] = std::move(profiles);
  return answer;
});

}  // namespace
}  // namespace qf::probe
