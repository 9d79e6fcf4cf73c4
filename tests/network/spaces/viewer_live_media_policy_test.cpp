// The live media policy and the enums it is made of: exact wire words, the order of the rules, value
// equality and hashing, and the printed form.
#include "network/spaces/viewer_live_media_policy.h"

#include "network/wire/control_plane_protocol_exception.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <functional>

namespace qf {
namespace {

// Gives the code of the protocol exception that a callable throws, so each refusal can be compared
// with its exact word.
constexpr auto policyCodeOf = testing::codeOf<ControlPlaneProtocolException>;

// Takes all fields but the version as given and checks nothing, so that contradictory policies can
// be written too.
Json policyWire(const char *mode, const char *priority, const char *profile, bool audio) {
  return Json{{"version", 1},
              {"sessionMode", mode},
              {"priorityClass", priority},
              {"maximumVideoProfile", profile},
              {"cameraAudio", audio}};
}

// Reading and writing must be exact inverses for the legal combinations.
TEST(ViewerLiveMediaPolicyTest, ReadsEachLegalPolicyAndWritesItBack) {
  // The profile follows the priority and the audio flag follows the mode. Monitor appears once,
  // since it goes with background only.
  const struct {
    const char *mode, *priority, *profile;
    bool audio;
  } legal[] = {{"focused", "primary", "full", true},
               {"focused", "standard", "balanced", true},
               {"focused", "background", "saver", true},
               {"monitor", "background", "saver", false}};
  for (const auto &row : legal) {
    const Json wire = policyWire(row.mode, row.priority, row.profile, row.audio);
    const auto policy = ViewerLiveMediaPolicy::fromWire(wire);
    EXPECT_EQ(policy.toWire(), wire);
    // of() is given the mode and priority alone. Equality with the policy read from the wire shows
    // that it derives the same profile and audio flag.
    EXPECT_EQ(policy, ViewerLiveMediaPolicy::of(policy.sessionMode(), policy.priorityClass()));
  }
}

// Several wires break more than one rule; the code expected for them fixes which rule is checked
// first.
TEST(ViewerLiveMediaPolicyTest, RefusesEachBrokenRuleWithItsCodeInOrder) {
  // Monitor with standard and saver breaks the profile rule and the monitor rule, and the profile
  // is reported. With balanced the profile is right for standard, so the monitor rule comes to
  // light. "Focused" shows that words are matched with their case.
  const struct {
    Json wire;
    const char *code;
  } cases[] = {
      {policyWire("monitor", "background", "saver", true), "invalid_viewer_media_policy_audio"},
      {policyWire("monitor", "standard", "saver", false), "invalid_viewer_media_policy_profile"},
      {policyWire("monitor", "standard", "balanced", false), "invalid_monitor_media_policy"},
      {policyWire("focused", "primary", "balanced", true), "invalid_viewer_media_policy_profile"},
      {policyWire("focused", "primary", "full", false), "invalid_viewer_media_policy_audio"},
      {policyWire("Focused", "primary", "full", true), "invalid_viewer_live_session_mode"},
      {policyWire("focused", "top", "full", true), "invalid_live_viewer_priority"},
      {policyWire("focused", "primary", "hd", true), "invalid_maximum_video_profile"},
      {[] {
         // The lambdas start from a legal policy and spoil one member in a way policyWire cannot
         // express.
         Json wire = policyWire("focused", "primary", "full", true);
         // A whole number of the wrong value gets the version's own code.
         wire["version"] = 2;
         return wire;
       }(),
       "invalid_viewer_media_policy_version"},
      {[] {
         Json wire = policyWire("focused", "primary", "full", true);
         // 1.0 equals 1 as a number but is stored as floating point, so it is refused as a wrong
         // shape, not as a wrong version.
         wire["version"] = 1.0;
         return wire;
       }(),
       "invalid_viewer_media_policy"},
      {[] {
         Json wire = policyWire("focused", "primary", "full", true);
         // A number is not taken for a boolean, even where it would convert to the right value.
         wire["cameraAudio"] = 1;
         return wire;
       }(),
       "invalid_viewer_media_policy"},
      {[] {
         Json wire = policyWire("focused", "primary", "full", true);
         // Unknown keys are refused, so adding a field to the policy breaks older readers.
         wire["extra"] = true;
         return wire;
       }(),
       "invalid_viewer_media_policy"},
      {Json::array(), "invalid_viewer_media_policy"},
  };
  for (const auto &row : cases) {
    // The rows have no names, so a failure prints the wire itself.
    EXPECT_EQ(policyCodeOf([&] { return ViewerLiveMediaPolicy::fromWire(row.wire); }), row.code) << row.wire.dump();
  }
}

// Equality must not depend on how a policy was made, whether from its enums or from the wire.
TEST(ViewerLiveMediaPolicyTest, EqualityHashAndPrintedForm) {
  const auto focused = ViewerLiveMediaPolicy::of(ViewerLiveSessionMode::focused, LiveViewerPriority::standard);
  const auto same = ViewerLiveMediaPolicy::fromWire(policyWire("focused", "standard", "balanced", true));
  const auto other = ViewerLiveMediaPolicy::of(ViewerLiveSessionMode::focused, LiveViewerPriority::background);
  EXPECT_EQ(focused, same);
  // Equal policies must hash alike or unordered containers would lose them. Nothing is asked of
  // the hashes of unequal ones.
  EXPECT_EQ(std::hash<ViewerLiveMediaPolicy>{}(focused), std::hash<ViewerLiveMediaPolicy>{}(same));
  EXPECT_NE(focused, other);
  EXPECT_EQ(focused.printed(),
            "ViewerLiveMediaPolicy(version: 1, sessionMode: focused, priorityClass: standard, maximumVideoProfile: "
            "balanced, cameraAudio: true)");
  EXPECT_EQ(printed(ViewerLiveSessionMode::monitor), "ViewerLiveSessionMode.monitor");
  EXPECT_EQ(printed(ControlPlaneCameraPresenceStatus::unavailable), "ControlPlaneCameraPresenceStatus.unavailable");
  // The first argument is the one asked about: primary ranks above standard, and background does
  // not.
  EXPECT_TRUE(isHigherPriority(LiveViewerPriority::primary, LiveViewerPriority::standard));
  EXPECT_FALSE(isHigherPriority(LiveViewerPriority::background, LiveViewerPriority::standard));
}

TEST(ViewerLiveMediaPolicyTest, PermissionListsAreExact) {
  // The list arrives as talk, live_view and prints as live_view,talk, so the order on the wire is
  // not kept.
  EXPECT_EQ(printedPermissions(cameraPermissionsFromWire(Json::parse(R"(["talk","live_view"])"))), "live_view,talk");
  // Two codes that differ by one letter: the plural is for the list as a whole (empty, without
  // live_view, with a repeat, or not an array), the singular for an entry that is no known
  // permission, such as "zoom" or 1.
  const struct {
    const char *wire;
    const char *code;
  } cases[] = {{R"([])", "invalid_camera_permissions"},
               {R"(["talk"])", "invalid_camera_permissions"},
               {R"(["live_view","live_view"])", "invalid_camera_permissions"},
               {R"(["live_view","talk","camera_control","talk"])", "invalid_camera_permissions"},
               {R"(["live_view","zoom"])", "invalid_camera_permission"},
               {R"(["live_view",1])", "invalid_camera_permission"},
               {R"("live_view")", "invalid_camera_permissions"}};
  for (const auto &row : cases) {
    EXPECT_EQ(policyCodeOf([&] { return cameraPermissionsFromWire(Json::parse(row.wire)); }), row.code) << row.wire;
  }
}

}  // namespace
}  // namespace qf
