// The Space list and the authorised camera snapshot: exact shapes, bounds, the camera state rules in
// their order, the ready deadline turned into a monotonic lease, and the owner-only health report.
#include "network/spaces/authorized_camera_snapshot.h"

#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <functional>

namespace qf {
namespace {

using namespace std::chrono_literals;
// Each refusal test compares the code carried by the thrown exception, so two rules that both
// refuse the same input can still be told apart.
constexpr auto snapshotCodeOf = testing::codeOf<ControlPlaneProtocolException>;
// Snapshot time in epoch milliseconds. Every other timestamp here is an offset from it, so the
// results never depend on the real clock.
constexpr qint64 kAt = 1'700'000'000'000;

// Sixteen bytes of one repeated character, encoded the way the parser expects an id. Different
// fill characters give different ids, which keeps cameras in one snapshot distinct.
std::string snapshotId(char fill) { return canonicalBase64Url(QByteArray(16, fill)).toStdString(); }

// A camera that passes every rule, so a test changes only what it wants refused. The ready window
// is 60 s wide (10 s before the snapshot to 50 s after it), and the free slots equal capacity
// minus active viewers, 2 - 0 = 2.
Json readyCamera(char fill) {
  return Json{{"id", snapshotId(fill)},
              {"name", "Porch"},
              {"revision", 1},
              {"permissions", Json::array({"live_view"})},
              {"readiness", "ready"},
              {"lastReadyAtEpochMs", kAt - 10000},
              {"readyUntilEpochMs", kAt + 50000},
              {"viewerCapacity", 2},
              {"activeViewerCount", 0},
              {"availableViewerSlots", 2},
              {"priorityCeiling", "primary"},
              {"priorityPreemptionAvailable", false}};
}

// The space id has to stay the one that parsed() asks for, or the scope check refuses the response
// before any camera is read. The role defaults to owner because only an owner's snapshot may carry
// health.
Json snapshotWith(Json cameras, const char *role = "owner") {
  return Json{{"space", {{"id", snapshotId('s')}, {"name", "Home"}, {"timeZone", "UTC"}, {"authRevision", 1}}},
              {"membership", {{"role", role}, {"revision", 1}}},
              {"cameras", std::move(cameras)},
              {"snapshotAtEpochMs", kAt}};
}

// The elapsed time shortens each ready lease, while the fixed 5 s is the monotonic reading stamped
// on the lease as its observation time.
ControlPlaneAuthorizedCameraSnapshot parsed(const Json &response, Micros elapsed = 0us) {
  return parseAuthorizedCameraSnapshot(response, QString::fromStdString(snapshotId('s')), elapsed, 5s);
}

// Only the observation time varies, so a test can place the report just before or just after the
// snapshot.
Json health(qint64 observedAt) {
  return Json{{"version", 1},
              {"batteryPercentage", 40},
              {"powerState", "solar"},
              {"networkTransport", "wifi"},
              {"observedAtEpochMs", observedAt}};
}

TEST(AuthorizedCameraSnapshotTest, ReadyDeadlineBecomesAMonotonicLease) {
  const auto snapshot = parsed(snapshotWith(Json::array({readyCamera('a')})), 2s);
  const auto &camera = snapshot.cameras().at(0);
  // The deadline lies 50 s after the snapshot and 2 s went by during the request, so 50 - 2 = 48 s
  // remain.
  EXPECT_EQ(camera.readyLease(), 48s);
  // The monotonic reading is passed through as given; the elapsed time is taken off the lease
  // alone.
  EXPECT_EQ(camera.readyLeaseObservedAt(), 5s);
  // A lease that ran out while the request was under way leaves the camera ready with no lease.
  EXPECT_EQ(parsed(snapshotWith(Json::array({readyCamera('a')})), 60s).cameras().at(0).readyLease(), 0us);
  // A window of exactly 75 s is accepted.
  Json widest = readyCamera('a');
  // 25 s before the snapshot plus 50 s after it makes exactly 75 s. One millisecond more is
  // refused in the table of the next test.
  widest["lastReadyAtEpochMs"] = kAt - 25000;
  EXPECT_EQ(parsed(snapshotWith(Json::array({widest}))).cameras().at(0).readyLease(), 50s);
}

TEST(AuthorizedCameraSnapshotTest, CameraRulesRefuseWithTheirCodes) {
  // Each row breaks a valid camera and names the code expected. Where several rules could apply,
  // the code also pins which check runs first: a deadline equal to the snapshot time leaves a
  // legal 10 s window, so it is refused for its lease and not for its timestamps.
  const struct {
    const char *name;
    std::function<void(Json &)> change;
    const char *code;
  } cases[] = {
      {"75.001 s window", [](Json &c) { c["readyUntilEpochMs"] = kAt - 10000 + 75001; },
       "invalid_camera_readiness_timestamps"},
      {"window over 75 s", [](Json &c) { c["lastReadyAtEpochMs"] = kAt - 25001; },
       "invalid_camera_readiness_timestamps"},
      {"deadline at snapshot", [](Json &c) { c["readyUntilEpochMs"] = kAt; }, "invalid_camera_ready_lease"},
      {"deadline past the year 9999", [](Json &c) { c["readyUntilEpochMs"] = 9'223'372'036'854'775'000; },
       "invalid_readyUntilEpochMs"},
      {"stale with deadline", [](Json &c) { c["readiness"] = "stale"; }, "invalid_camera_readiness_timestamps"},
      {"full but ready",
       [](Json &c) {
         // Both counts change together so that 2 - 2 = 0 still adds up. Otherwise the slot
         // arithmetic would be wrong as well, and the row would no longer isolate the clash
         // between a full camera and its ready state.
         c["activeViewerCount"] = 2;
         c["availableViewerSlots"] = 0;
       },
       "invalid_capacity_readiness"},
      {"pre-emption with a slot", [](Json &c) { c["priorityPreemptionAvailable"] = true; },
       "invalid_priority_preemption_availability"},
      {"slots disagree", [](Json &c) { c["availableViewerSlots"] = 1; }, "invalid_available_viewer_slots"},
      {"capacity 5", [](Json &c) { c["viewerCapacity"] = 5; }, "invalid_viewer_capacity"},
      {"talk only", [](Json &c) { c["permissions"] = Json::array({"talk"}); }, "invalid_camera_permissions"},
      {"no permissions", [](Json &c) { c["permissions"] = Json::array(); }, "invalid_camera_permissions"},
      {"repeated permission",
       [](Json &c) {
         c["permissions"] = Json::array({"live_view", "live_view"});
       },
       "invalid_camera_permissions"},
      {"missing deadline key", [](Json &c) { c.erase("readyUntilEpochMs"); }, "unexpected_response_shape"},
      {"extra key", [](Json &c) { c["zoom"] = 1; }, "unexpected_response_shape"},
      {"name as number", [](Json &c) { c["name"] = 3; }, "invalid_name"},
      // A name is checked as sent: a leading byte order mark is a format character, not nothing.
      {"name after a byte order mark", [](Json &c) { c["name"] = "\xEF\xBB\xBFPorch"; }, "invalid_camera_name"},
      {"bad readiness", [](Json &c) { c["readiness"] = "Ready"; }, "invalid_camera_readiness"},
      {"bad ceiling", [](Json &c) { c["priorityCeiling"] = "top"; }, "invalid_live_viewer_priority"},
      {"revision 0", [](Json &c) { c["revision"] = 0; }, "invalid_camera_revision"},
      {"short id", [](Json &c) { c["id"] = "AAAA"; }, "invalid_camera_id"},
  };
  for (const auto &row : cases) {
    // A fresh camera for each row keeps one row's change from leaking into the next.
    Json camera = readyCamera('a');
    row.change(camera);
    EXPECT_EQ(snapshotCodeOf([&] { return parsed(snapshotWith(Json::array({camera}))); }), row.code) << row.name;
  }
}

TEST(AuthorizedCameraSnapshotTest, UnavailableAndStaleCamerasAndHealth) {
  Json unavailable = readyCamera('a');
  unavailable["readiness"] = "unavailable";
  // A camera that is not ready carries no deadline; here both timestamps are null, yet their keys
  // stay present because a missing key is refused as a wrong shape.
  unavailable["lastReadyAtEpochMs"] = nullptr;
  unavailable["readyUntilEpochMs"] = nullptr;
  unavailable["activeViewerCount"] = 2;
  unavailable["availableViewerSlots"] = 0;
  // Pre-emption may be offered here because no slot is free; the same flag with free slots is
  // refused.
  unavailable["priorityPreemptionAvailable"] = true;
  Json owned = readyCamera('b');
  owned["health"] = health(kAt - 1);
  // Observed 1 ms after the snapshot, so the report is dropped while its camera is kept.
  Json future = readyCamera('c');
  future["health"] = health(kAt + 1);
  Json malformed = readyCamera('d');
  malformed["health"] = Json{{"version", 2}};
  const auto snapshot = parsed(snapshotWith(Json::array({unavailable, owned, future, malformed})));
  ASSERT_EQ(snapshot.cameras().size(), 4u);
  EXPECT_TRUE(snapshot.cameras()[1].health().has_value());
  // The unrecognised power state "solar" reads as unknown and does not cost the owner the rest of
  // the report.
  EXPECT_EQ(snapshot.cameras()[1].health()->snapshot().powerState(), CameraPowerState::unknown);
  EXPECT_FALSE(snapshot.cameras()[2].health().has_value());
  EXPECT_FALSE(snapshot.cameras()[3].health().has_value());
  // Any health key in a viewer's or admin's snapshot fails the whole snapshot.
  for (const char *role : {"viewer", "admin"}) {
    // The same malformed report was quietly dropped for the owner, so the role is what refuses it
    // here, whatever the report contains.
    EXPECT_EQ(snapshotCodeOf([&] { return parsed(snapshotWith(Json::array({malformed}), role)); }),
              "camera_health_not_authorized");
  }
}

TEST(AuthorizedCameraSnapshotTest, SnapshotBoundsScopeAndDuplicates) {
  Json many = Json::array();
  for (int i = 0; i < kMaxAuthorizedCameras; ++i) {
    Json camera = readyCamera('a');
    // The number has 16 digits for every i in the loop, so its text is 16 bytes long, a valid id
    // length, and each camera gets its own id.
    camera["id"] = canonicalBase64Url(QByteArray::number(1000000000000000 + i)).toStdString();
    many.push_back(camera);
  }
  EXPECT_EQ(parsed(snapshotWith(many)).cameras().size(), 1024u);
  // The id is new, so the 1025th camera is refused for the count and not as a duplicate.
  many.push_back(readyCamera('z'));
  EXPECT_EQ(snapshotCodeOf([&] { return parsed(snapshotWith(many)); }), "invalid_cameras");
  EXPECT_EQ(snapshotCodeOf([&] {
              return parsed(snapshotWith(Json::array({readyCamera('a'), readyCamera('a')})));
            }),
            "duplicate_camera");
  Json other = snapshotWith(Json::array());
  other["space"]["id"] = snapshotId('t');
  other["space"]["name"] = 7;  // never read: the scope check comes first
  EXPECT_EQ(snapshotCodeOf([&] { return parsed(other); }), "space_scope_mismatch");
}

TEST(AuthorizedCameraSnapshotTest, SpaceListIsExactAndBounded) {
  const auto entry = [](int i) {
    return Json{{"id", canonicalBase64Url(QByteArray::number(1000000000000000 + i)).toStdString()},
                {"name", "Home"},
                {"timeZone", "Europe/Oslo"},
                {"role", "viewer"},
                {"membershipRevision", 3}};
  };
  Json list = Json::array();
  for (int i = 0; i < kMaxAccessibleSpaces; ++i) list.push_back(entry(i));
  EXPECT_EQ(parseAccessibleSpaces(Json{{"spaces", list}}).size(), 256u);
  // 999 lies beyond the indexes used in the loop, so the id is unique and only the size of the
  // list is at fault.
  list.push_back(entry(999));
  EXPECT_EQ(snapshotCodeOf([&] { return parseAccessibleSpaces(Json{{"spaces", list}}); }), "invalid_spaces");
  EXPECT_EQ(snapshotCodeOf([&] {
              return parseAccessibleSpaces(Json{{"spaces", Json::array({entry(1), entry(1)})}});
            }),
            "duplicate_space");
  Json owner = entry(1);
  owner["role"] = "superuser";
  EXPECT_EQ(snapshotCodeOf([&] {
              return parseAccessibleSpaces(Json{{"spaces", Json::array({owner})}});
            }),
            "invalid_membership_role");
  // An entry that is not an object gets a code of its own, apart from the one for a list that is
  // too long.
  EXPECT_EQ(snapshotCodeOf([&] { return parseAccessibleSpaces(Json{{"spaces", Json::array({1})}}); }), "invalid_space");
  EXPECT_EQ(snapshotCodeOf([&] {
              return parseAccessibleSpaces(Json{{"spaces", Json::array()}, {"more", 1}});
            }),
            "unexpected_response_shape");
}

}  // namespace
}  // namespace qf
