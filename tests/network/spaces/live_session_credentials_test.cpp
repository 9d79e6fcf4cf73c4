// The live-session credential answers of the control plane, viewer and camera: the lease bounds, a
// lease expiry other than the token's, revision and generation, the relay lease and its null rules,
// the viewer's policy scope (checked before the bearer and the permissions are read), the monitor
// permissions, and a credential asked about before it arrived.
#include "network/spaces/live_session_credentials.h"

#include "network/wire/control_plane_protocol_exception.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <map>

namespace qf {
namespace {

using namespace std::chrono_literals;

// Runs a callable and gives back the code of the ControlPlaneProtocolException it throws. The
// tables below read std::nullopt as "the answer was accepted".
constexpr auto credentialCodeOf = testing::codeOf<ControlPlaneProtocolException>;

// Each id is 22 characters long and has its own letter, so one id put in another's place is well
// formed but unequal. The "another Space" case relies on that when it sends kCamera as spaceId.
const QString kSpace = QString(21, 'S') + "A";
const QString kCamera = QString(21, 'C') + "A";
const QString kDevice = QString(21, 'K') + "A";
const QString kSession = QString(21, 'L') + "A";
const QString kBearer = QStringLiteral("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA");
// The two expiries fit the lifetimes in viewerAnswer around one issuing time: 1797163500000 -
// 300000 and 1797163800000 - 600000 both give 1797163200000. Change an expiry and its lifetime
// together.
constexpr qint64 kExpiresAt = 1797163500000LL;
constexpr qint64 kRelayExpiresAt = 1797163800000LL;
// The round trip, which the parser takes off the issued lifetime: 300,000 ms less 2 ms leaves a
// lease of 299,998 ms.
constexpr Micros kElapsed = 2ms;
// The moment of arrival on the caller's clock. It has no relation to the epoch times above; the
// usable window is counted from here.
constexpr Micros kReceivedAt = 5s;

// Builds a policy that agrees with itself: the profile follows from the priority and the audio
// flag from the mode. A refusal in these tests therefore comes from the request or the
// permissions, not from a malformed policy.
Json policy(const char *mode, const char *priority) {
  // The copy makes the comparisons below compare text; == on two const char pointers would compare
  // addresses.
  const std::string rank = priority;
  return Json{{"version", 1},
              {"sessionMode", mode},
              {"priorityClass", priority},
              {"maximumVideoProfile", rank == "primary"    ? "full"
                                      : rank == "standard" ? "balanced"
                                                           : "saver"},
              {"cameraAudio", std::string(mode) == "focused"}};
}

// The lease is bound to its holder through the username, so a test can issue one for the wrong
// role or generation by changing an argument here.
Json relayLease(const char *role, qint64 generation = 0) {
  // The username joins expiry in whole seconds, session, role and generation. For a viewer it
  // starts with 1797163800, then the session id, and ends in ":viewer:g0". The expiry must stay a
  // multiple of 1000 ms, or the division would lose part of it.
  const std::string user = std::to_string(kRelayExpiresAt / 1000) + ":" + kSession.toStdString() + ":" + role + ":g" +
                           std::to_string(generation);
  return Json::array({Json{{"urls", Json::array({"turn:127.0.0.1:3478?transport=udp"})},
                           {"username", user},
                           {"credential", "AAAAAAAAAAAAAAAAAAAAAAAAAAA="}}});
}

// A viewer's answer for a focused primary request, with a relay lease.
Json viewerAnswer(const char *bearerKey = "viewerCredential", const char *purpose = "live_signaling.viewer",
                  const char *role = "viewer") {
  // The fields depend on each other: the lease expiry repeats the token's, leaseRevision repeats
  // iceGeneration, and the relay username carries that same generation 0. The cases below break
  // one of these ties at a time, so a new default must keep them all.
  return Json{{"sessionId", kSession.toStdString()},
              {"spaceId", kSpace.toStdString()},
              {"cameraId", kCamera.toStdString()},
              {"deviceKeyId", kDevice.toStdString()},
              {bearerKey, kBearer.toStdString()},
              {"tokenType", "Bearer"},
              {"audience", "quillfence-live-signaling"},
              {"purpose", purpose},
              {"permissions", Json::array({"live_view", "talk"})},
              {"expiresAtEpochMs", kExpiresAt},
              {"leaseRevision", 0},
              {"leaseExpiresAtEpochMs", kExpiresAt},
              {"leaseRemainingLifetimeMs", 300000},
              {"iceGeneration", 0},
              {"iceServers", relayLease(role)},
              {"iceServersExpiresAtEpochMs", kRelayExpiresAt},
              {"iceServersRemainingLifetimeMs", 600000},
              {"mediaPolicy", policy("focused", "primary")},
              {"replacedLowerPriorityViewer", false}};
}

// The camera's answer differs in the bearer's key, the purpose and the relay role. Permissions and
// media policy stay those of the viewer's answer, which matters in the monitor test.
Json cameraAnswer() { return viewerAnswer("cameraCredential", "live_signaling.camera", "camera"); }

// Takes the answer by value, so changes never reach the caller's copy. A listed key is overwritten
// or added; nullptr stores a JSON null and does not remove the key.
Json with(Json answer, const std::map<std::string, Json> &changes) {
  for (const auto &[key, value] : changes) answer[key] = value;
  return answer;
}

// The defaults ask for exactly what viewerAnswer grants. Mode comes before priority here, but the
// struct below is filled with priority first.
ViewerLiveSessionRequest request(ViewerLiveSessionMode mode = ViewerLiveSessionMode::focused,
                                 LiveViewerPriority priority = LiveViewerPriority::primary, bool preempt = false) {
  return ViewerLiveSessionRequest{kSpace, kCamera, kBearer, priority, mode, preempt};
}

// Parses and drops the credential, keeping only the refusal code. The default request is a
// temporary that lives until the full expression ends, which is long enough because the parser
// runs inside the call.
std::optional<std::string> viewerCode(const Json &answer, const ViewerLiveSessionRequest &asked = request(),
                                      Micros elapsed = kElapsed) {
  return credentialCodeOf([&] { parseViewerLiveSessionCredential(answer, asked, kDevice, elapsed, kReceivedAt); });
}

// The camera's parser is given the expected Space and camera directly. It has no request, so there
// is no asked mode or priority to hold the policy against.
std::optional<std::string> cameraCode(const Json &answer) {
  return credentialCodeOf(
      [&] { parseCameraLiveSessionCredential(answer, kSpace, kCamera, kDevice, kElapsed, kReceivedAt); });
}

TEST(LiveSessionCredentialTest, LeaseGenerationAndRelayRulesHoldForBothRoles) {
  // The three fields go together: without relay servers the list is empty and both times are null.
  // The later rows leave one of the times in place and are refused.
  const std::map<std::string, Json> noRelay{{"iceServers", Json::array()},
                                            {"iceServersExpiresAtEpochMs", nullptr},
                                            {"iceServersRemainingLifetimeMs", nullptr}};
  // Rows sit on the edges: 300,000 ms passes and 300,001 does not, and a lease of 2 ms is used up
  // by the 2 ms round trip. Revision and generation of -1 agree with each other, so that row shows
  // that equality alone is not enough.
  const struct {
    const char *name;
    std::map<std::string, Json> changes;
    std::optional<std::string> code;
  } cases[] = {
      {"as issued", {}, std::nullopt},
      {"a lease of 300,000 ms", {{"leaseRemainingLifetimeMs", 300000}}, std::nullopt},
      {"a lease of 300,001 ms", {{"leaseRemainingLifetimeMs", 300001}}, "invalid_live_session_lease"},
      {"a lease of 0 ms", {{"leaseRemainingLifetimeMs", 0}}, "invalid_live_session_lease"},
      {"a lease that ends before the round trip", {{"leaseRemainingLifetimeMs", 2}}, "invalid_live_session_lease"},
      {"a lease expiry unlike the token's", {{"leaseExpiresAtEpochMs", kExpiresAt + 1}}, "invalid_live_session_lease"},
      {"a revision unlike the generation", {{"leaseRevision", 1}}, "invalid_live_lease_generation"},
      {"a negative revision and generation",
       {{"leaseRevision", -1}, {"iceGeneration", -1}},
       "invalid_live_lease_generation"},
      {"no relay: empty list and both nulls", noRelay, std::nullopt},
      {"no relay but an expiry",
       {{"iceServers", Json::array()}, {"iceServersRemainingLifetimeMs", nullptr}},
       "ice_server_lease_expiry_mismatch"},
      {"no relay but a lifetime",
       {{"iceServers", Json::array()}, {"iceServersExpiresAtEpochMs", nullptr}},
       "ice_server_lease_expiry_mismatch"},
      {"a relay without an expiry", {{"iceServersExpiresAtEpochMs", nullptr}}, "ice_server_lease_expiry_mismatch"},
      {"a relay without a lifetime", {{"iceServersRemainingLifetimeMs", nullptr}}, "ice_server_lease_expiry_mismatch"},
      {"a relay lifetime of 900,001 ms", {{"iceServersRemainingLifetimeMs", 900001}}, "invalid_ice_server_lease"},
      {"another Space", {{"spaceId", kCamera.toStdString()}}, "live_session_scope_mismatch"},
      {"another audience", {{"audience", "quillfence-control-plane"}}, "token_binding_mismatch"},
  };
  // Both roles must give the same code for each row, so a rule changed in one parser only shows up
  // here. Each row starts from a freshly built answer.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(viewerCode(with(viewerAnswer(), c.changes)), c.code);
    EXPECT_EQ(cameraCode(with(cameraAnswer(), c.changes)), c.code);
  }
  // A relay lease issued for the other role or another generation is refused by its own scope.
  EXPECT_TRUE(viewerCode(with(viewerAnswer(), {{"iceServers", relayLease("camera")}})).has_value());
  // The same check from the other side: a relay username naming the viewer does not serve a
  // camera. Only the refusal is asserted here, not its code.
  EXPECT_TRUE(cameraCode(with(cameraAnswer(), {{"iceServers", relayLease("viewer")}})).has_value());
  // The username ends in g1 while the answer still says iceGeneration 0.
  EXPECT_TRUE(viewerCode(with(viewerAnswer(), {{"iceServers", relayLease("viewer", 1)}})).has_value());

  // Without a relay the credential is still valid. It reports an absent relay lease, and its own
  // duration is unaffected at 299,998 ms.
  const auto credential =
      parseViewerLiveSessionCredential(with(viewerAnswer(), noRelay), request(), kDevice, kElapsed, kReceivedAt);
  EXPECT_FALSE(credential.iceServerLease().has_value());
  EXPECT_EQ(credential.leaseDuration(), 300000ms - kElapsed);
}

// The grant may fall below the request but not exceed it: a lower priority passes, while a higher
// one, another mode or an unrequested replacement is refused.
TEST(LiveSessionCredentialTest, TheViewerPolicyMustStayWithinTheRequestAndIsCheckedBeforeTheBearer) {
  using Mode = ViewerLiveSessionMode;
  using Priority = LiveViewerPriority;
  // This policy is sound in itself, so it can be refused only for not being what was asked.
  const Json monitorPolicy = policy("monitor", "background");
  const struct {
    const char *name;
    Json mediaPolicy;
    bool replaced;
    // Each row carries its own request, because the same policy may pass or fail depending on what
    // was asked: focused and primary passes for a primary request and fails for a standard one.
    ViewerLiveSessionRequest asked;
    std::optional<std::string> code;
  } cases[] = {
      {"what was asked", policy("focused", "primary"), false, request(), std::nullopt},
      {"a lower priority", policy("focused", "standard"), false, request(), std::nullopt},
      {"a higher priority", policy("focused", "primary"), false, request(Mode::focused, Priority::standard),
       "viewer_media_policy_scope_mismatch"},
      {"another mode", monitorPolicy, false, request(), "viewer_media_policy_scope_mismatch"},
      {"a replaced viewer without pre-emption", policy("focused", "primary"), true, request(),
       "viewer_media_policy_scope_mismatch"},
      {"a replaced viewer with pre-emption", policy("focused", "primary"), true,
       request(Mode::focused, Priority::primary, true), std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Both fields are set in every row, so the replaced flag is always weighed against the
    // request's pre-emption flag.
    const Json answer =
        with(viewerAnswer(), {{"mediaPolicy", c.mediaPolicy}, {"replacedLowerPriorityViewer", c.replaced}});
    EXPECT_EQ(viewerCode(answer, c.asked), c.code);
  }

  // A policy outside the request is refused as such, before a malformed bearer or permission list.
  const Json outside = with(viewerAnswer(), {{"mediaPolicy", monitorPolicy},
                                             {"viewerCredential", "not a bearer"},
                                             {"permissions", Json::array({"live_view", "steal"})}});
  // The answer has three faults at once, and the code tells which check ran first. Moving the
  // bearer or permission checks ahead of the policy scope would change this code.
  EXPECT_EQ(viewerCode(outside), "viewer_media_policy_scope_mismatch");
  // The same list under a matching policy gives the permission's own code, which proves that the
  // fault was really there in the answer above.
  EXPECT_EQ(viewerCode(with(viewerAnswer(), {{"permissions", Json::array({"live_view", "steal"})}})),
            "invalid_camera_permission");
}

TEST(LiveSessionCredentialTest, AMonitorSessionCarriesLiveViewOnly) {
  // Monitor is paired with background here because the policy rules allow it no other priority.
  const auto monitor = request(ViewerLiveSessionMode::monitor, LiveViewerPriority::background);
  // The base still holds live_view and talk from viewerAnswer, so each viewer case below sets its
  // own permission list.
  const Json base = with(viewerAnswer(), {{"mediaPolicy", policy("monitor", "background")}});
  EXPECT_EQ(viewerCode(with(base, {{"permissions", Json::array({"live_view"})}}), monitor), std::nullopt);
  EXPECT_EQ(viewerCode(with(base, {{"permissions", Json::array({"live_view", "talk"})}}), monitor),
            "invalid_monitor_live_permissions");
  // Control of the camera is refused just as talk is: a monitor session admits nothing beside
  // live_view.
  EXPECT_EQ(viewerCode(with(base, {{"permissions", Json::array({"live_view", "camera_control"})}}), monitor),
            "invalid_monitor_live_permissions");
  // The camera's answer keeps its default live_view and talk, so changing only the policy to
  // monitor is enough to have it refused.
  EXPECT_EQ(cameraCode(with(cameraAnswer(), {{"mediaPolicy", policy("monitor", "background")}})),
            "invalid_monitor_live_permissions");
}

TEST(LiveSessionCredentialTest, ACredentialIsUsableOnlyFromItsArrivalUntilItsLeaseRunsOut) {
  const auto credential = parseViewerLiveSessionCredential(viewerAnswer(), request(), kDevice, kElapsed, kReceivedAt);
  // The issued 300,000 ms less the round trip, 299,998 ms, measured from the arrival.
  const Micros lease = 300000ms - kElapsed;
  EXPECT_FALSE(credential.isUsableAt(kReceivedAt - 1us)) << "asked about before it arrived";
  // Before the arrival the remaining time is zero, not a value longer than the lease, so a caller
  // that reads only the remaining time gets the same answer as isUsableAt.
  EXPECT_EQ(credential.remainingAt(kReceivedAt - 1us), Micros(0));
  EXPECT_TRUE(credential.isUsableAt(kReceivedAt));
  // One second after the arrival 298,998 ms are left.
  EXPECT_EQ(credential.remainingAt(kReceivedAt + 1s), lease - 1s);
  // These two lines fix the end to the microsecond: the last one before it is usable, the end
  // itself is not.
  EXPECT_TRUE(credential.isUsableAt(kReceivedAt + lease - 1us));
  EXPECT_FALSE(credential.isUsableAt(kReceivedAt + lease));
}

}  // namespace
}  // namespace qf
