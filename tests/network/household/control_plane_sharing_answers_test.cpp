// The sharing answers read exactly: a valid answer of each kind is read into its record, and a table
// of single changes to it names the failure each must give (shape, field types, record rules,
// lifecycle, expiry window, permissions, binding to the request). Printed forms hide ids and names.
#include "network/household/control_plane_sharing_answers.h"

#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_protocol_exception.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace qf {
namespace {

// Sixteen equal bytes give a well-formed id of 22 characters, and different fill letters give
// different ids. It returns std::string because the answers below are built from that, while the
// parsers take the expected ids as QString.
std::string sid(char fill) { return canonicalBase64Url(QByteArray(16, fill)).toStdString(); }

const std::string kSpace = sid('s');
const std::string kMember = sid('m');
const std::string kCamera = sid('c');
const std::string kCamera2 = sid('d');
const std::string kInvite = sid('i');
const std::string kGrant = sid('g');
// The base for the times below, in milliseconds since the epoch. Writing the others as offsets
// from it keeps the distance to each limit visible.
constexpr qint64 kCreated = 1'800'000'000'000;

// Only the camera id varies; the grant id is the same in all results. Two calls with the same
// camera therefore differ in nothing, which is what the duplicate camera row needs.
Json memberGrant(const std::string &cameraId) {
  return Json{{"cameraId", cameraId},       {"name", "Porch"},        {"grantId", kGrant},
              {"status", "active"},         {"grantRevision", 3},     {"permissions", {"live_view", "talk"}},
              {"livePriority", "standard"}, {"playbackAllowed", true}};
}

// One registered recipient together with recipientKeyReady true is a consistent pair. The rows on
// recipient readiness break that agreement or the limit on the count.
Json sharingMember() {
  return Json{
      {"accountId", kMember},      {"displayName", "Grace"},       {"role", "viewer"},
      {"status", "active"},        {"membershipRevision", 2},      {"registeredRecipientCount", 1},
      {"recipientKeyReady", true}, {"createdAtEpochMs", kCreated}, {"cameras", Json::array({memberGrant(kCamera)})}};
}

// The expiry lies exactly one week after creation, 7 * 86,400,000 = 604,800,000 ms, which is the
// longest accepted span. One millisecond more is refused in the table below.
Json listedInvitation() {
  return Json{
      {"inviteId", kInvite},
      {"role", "viewer"},
      {"status", "pending"},
      {"createdAtEpochMs", kCreated},
      {"expiresAtEpochMs", kCreated + 604'800'000},
      {"cameras", Json::array({Json{{"cameraId", kCamera}, {"name", "Porch"}, {"permissions", {"live_view"}}}})}};
}

Json snapshotAnswer() {
  return Json{{"spaceId", kSpace},
              {"members", Json::array({sharingMember()})},
              {"invitations", Json::array({listedInvitation()})}};
}

using Change = std::function<void(Json &)>;

// One row of a refusal table: the change is applied to a fresh valid answer, and code is the
// failure expected from it. The name is printed when the row fails.
struct AnswerCase {
  const char *name;
  Change change;
  const char *code;
};

// Reads the answer as one for kSpace and returns "ok" or the code of the protocol exception. Other
// exception types pass through and fail the test.
std::string snapshotOutcome(const Json &answer) {
  try {
    parseSharingSnapshot(answer, QString::fromStdString(kSpace));
    return "ok";
  } catch (const ControlPlaneProtocolException &error) {
    return error.code();
  }
}

TEST(ControlPlaneSharingAnswers, SnapshotIsReadExactly) {
  const auto snapshot = parseSharingSnapshot(snapshotAnswer(), QString::fromStdString(kSpace));
  ASSERT_EQ(snapshot.members().size(), 1u);
  const auto &grant = snapshot.members()[0].cameras().at(0);
  EXPECT_EQ(grant.livePriority(), LiveViewerPriority::standard);
  EXPECT_TRUE(grant.playbackAllowed());
  EXPECT_EQ(printedPermissionList(grant.permissions()), "[live_view, talk]");
  EXPECT_EQ(snapshot.invitations().at(0).status(), ControlPlaneInvitationStatus::pending);

  // "consumedByAccountId": null with no consumption time is an absent pair.
  Json nullConsumer = snapshotAnswer();
  // Null is accepted for this key alone among the cases here: a null revokedAtEpochMs on a member
  // is refused in the table below.
  nullConsumer["invitations"][0]["consumedByAccountId"] = nullptr;
  EXPECT_EQ(snapshotOutcome(nullConsumer), "ok");
  Json accepted = snapshotAnswer();
  // Acceptance needs the status, the time and the account together. Leaving out the account or
  // keeping the status pending is refused below.
  accepted["invitations"][0]["status"] = "accepted";
  accepted["invitations"][0]["consumedAtEpochMs"] = kCreated + 5;
  accepted["invitations"][0]["consumedByAccountId"] = kMember;
  EXPECT_EQ(snapshotOutcome(accepted), "ok");
  Json revoked = snapshotAnswer();
  revoked["members"][0]["status"] = "revoked";
  // A revocation at the very moment of creation is still valid; one millisecond earlier gives
  // invalid_membership_revoked_at in the table below.
  revoked["members"][0]["revokedAtEpochMs"] = kCreated;
  EXPECT_EQ(snapshotOutcome(revoked), "ok");
}

TEST(ControlPlaneSharingAnswers, SnapshotRefusalsNameTheirRule) {
  // Lifts a change to the first member into a change to the whole answer, so rows can name just
  // the field they alter. The inner lambda copies change because the parameter is gone by the time
  // the row runs.
  const auto member = [](Change change) { return [change](Json &a) { change(a["members"][0]); }; };
  const auto invitation = [](Change change) { return [change](Json &a) { change(a["invitations"][0]); }; };
  // Twenty-two characters carry 132 bits for a 128-bit id, so the last four bits must be zero. The
  // proper last character here is Q, binary 010000. B is 000001 and sets one of the unused bits,
  // so the id has the right length and alphabet but is not canonical.
  const std::string trailingBits = canonicalBase64Url(QByteArray(16, 'm')).left(21).toStdString() + "B";
  // Two families of code look alike. A field of the wrong JSON type is named by its wire key, as
  // in invalid_grantRevision for the text "3", while a value of the right type that breaks a rule
  // has a code such as invalid_grant_revision for 0. A revision of 2.0 counts as the wrong type
  // although it equals a whole number.
  const AnswerCase cases[] = {
      {"extra key", [](Json &a) { a["extra"] = 1; }, "unexpected_response_shape"},
      {"other Space", [](Json &a) { a["spaceId"] = sid('x'); }, "space_scope_mismatch"},
      {"members as object", [](Json &a) { a["members"] = Json::object(); }, "sharing_snapshot_too_large"},
      {"257 members",
       [](Json &a) {
         a["members"] = Json::array();
         // All 257 members are the same one, yet the expected code is the one for size. The count
         // must therefore be checked before duplicates are looked for.
         for (int i = 0; i < 257; ++i) a["members"].push_back(sharingMember());
       },
       "sharing_snapshot_too_large"},
      {"same member twice", [](Json &a) { a["members"].push_back(sharingMember()); }, "duplicate_sharing_member"},
      {"same invitation twice", [](Json &a) { a["invitations"].push_back(listedInvitation()); },
       "duplicate_invitation"},
      {"member not an object", [](Json &a) { a["members"][0] = 1; }, "invalid_sharing_member"},
      {"member extra key", member([](Json &m) { m["note"] = "x"; }), "unexpected_response_shape"},
      {"member id trailing bits", member([&](Json &m) { m["accountId"] = trailingBits; }), "invalid_account_id"},
      {"owner member", member([](Json &m) { m["role"] = "owner"; }), "invalid_sharing_member_role"},
      {"unknown role", member([](Json &m) { m["role"] = "guest"; }), "invalid_membership_role"},
      {"unknown status", member([](Json &m) { m["status"] = "paused"; }), "invalid_record_status"},
      {"ready without recipients", member([](Json &m) {
         // No recipient is registered, so the member cannot be ready. The next row is the reverse
         // contradiction: three recipients but not ready.
         m["registeredRecipientCount"] = 0;
         m["recipientKeyReady"] = true;
       }),
       "invalid_recipient_key_readiness"},
      {"recipients not ready", member([](Json &m) {
         m["registeredRecipientCount"] = 3;
         m["recipientKeyReady"] = false;
       }),
       "invalid_recipient_key_readiness"},
      {"33 recipients", member([](Json &m) { m["registeredRecipientCount"] = 33; }), "invalid_recipient_key_readiness"},
      {"revoked before created", member([](Json &m) {
         // The status is changed along with the time, so the record is a proper revocation except
         // that it comes 1 ms before creation.
         m["status"] = "revoked";
         m["revokedAtEpochMs"] = kCreated - 1;
       }),
       "invalid_membership_revoked_at"},
      {"active with revocation", member([](Json &m) { m["revokedAtEpochMs"] = kCreated + 1; }),
       "invalid_membership_revocation_state"},
      {"null revocation", member([](Json &m) { m["revokedAtEpochMs"] = nullptr; }), "invalid_revokedAtEpochMs"},
      {"revision as real", member([](Json &m) { m["membershipRevision"] = 2.0; }), "invalid_membershipRevision"},
      {"grant revision zero", member([](Json &m) { m["cameras"][0]["grantRevision"] = 0; }), "invalid_grant_revision"},
      {"grant revision text", member([](Json &m) { m["cameras"][0]["grantRevision"] = "3"; }), "invalid_grantRevision"},
      {"unknown priority", member([](Json &m) { m["cameras"][0]["livePriority"] = "urgent"; }),
       "invalid_live_viewer_priority"},
      {"same camera twice", member([](Json &m) { m["cameras"].push_back(memberGrant(kCamera)); }), "duplicate_camera"},
      {"talk only", member([](Json &m) { m["cameras"][0]["permissions"] = {"talk"}; }), "invalid_camera_permissions"},
      {"live view twice", member([](Json &m) {
         // The list must not repeat a permission. The row before it shows that talk without
         // live_view is refused as well.
         m["cameras"][0]["permissions"] = {"live_view", "live_view"};
       }),
       "invalid_camera_permissions"},
      {"four permissions", member([](Json &m) {
         // Four entries exceed the three permission names used here, so a list this long must
         // repeat one.
         m["cameras"][0]["permissions"] = {"live_view", "talk", "camera_control", "talk"};
       }),
       "invalid_camera_permissions"},
      {"unknown permission", member([](Json &m) {
         // An unknown name has a code of its own, in the singular; the plural code is for a list
         // of known names that do not form a valid set.
         m["cameras"][0]["permissions"] = {"live_view", "zoom"};
       }),
       "invalid_camera_permission"},
      {"admin invitation", invitation([](Json &i) { i["role"] = "admin"; }), "invalid_invitation_role"},
      {"unknown invitation status", invitation([](Json &i) { i["status"] = "open"; }), "invalid_invitation_status"},
      {"pending but consumed", invitation([](Json &i) {
         // Time and account are both set, so the pair is complete and the fault lies in the
         // pending status. With the time alone, the next row gets the code for an incomplete pair
         // instead.
         i["consumedAtEpochMs"] = kCreated + 1;
         i["consumedByAccountId"] = kMember;
       }),
       "invalid_invitation_lifecycle_state"},
      {"consumed time alone", invitation([](Json &i) { i["consumedAtEpochMs"] = kCreated + 1; }),
       "invalid_invitation_consumption_state"},
      {"consumer not text", invitation([](Json &i) { i["consumedByAccountId"] = 7; }),
       "invalid_consumed_by_account_id"},
      {"expiry a week and 1 ms", invitation([](Json &i) { i["expiresAtEpochMs"] = kCreated + 604'800'001; }),
       "invalid_invitation_expiry"},
      {"expiry at creation", invitation([](Json &i) { i["expiresAtEpochMs"] = kCreated; }),
       "invalid_invitation_expiry"},
      {"no cameras", invitation([](Json &i) { i["cameras"] = Json::array(); }), "invalid_invitation_cameras"},
      {"camera not an object", invitation([](Json &i) { i["cameras"][0] = "x"; }), "invalid_invitation_camera"},
      {"camera extra key", invitation([](Json &i) { i["cameras"][0]["grantId"] = kGrant; }),
       "unexpected_response_shape"},
      {"unsafe camera name", invitation([](Json &i) { i["cameras"][0]["name"] = " Porch"; }), "invalid_camera_name"},
  };
  for (const auto &c : cases) {
    // Built anew for each row, so one change cannot carry over into the next.
    Json answer = snapshotAnswer();
    c.change(answer);
    EXPECT_EQ(snapshotOutcome(answer), c.code) << c.name;
  }
}

// The cameras carry no names here, unlike those of a listed invitation. The first camera's
// permissions are deliberately out of canonical order, and the two cameras come in the opposite
// order to the request in createdOutcome.
Json createdAnswer() {
  return Json{{"inviteId", kInvite},
              {"spaceId", kSpace},
              {"role", "viewer"},
              {"status", "pending"},
              {"createdAtEpochMs", kCreated},
              {"expiresAtEpochMs", kCreated + 86'400'000},
              {"cameras", Json::array({Json{{"cameraId", kCamera}, {"permissions", {"camera_control", "live_view"}}},
                                       Json{{"cameraId", kCamera2}, {"permissions", {"live_view"}}}})}};
}

// Reads the answer first and then compares it with the request. An answer that is malformed
// reports its own code, and invitation_scope_mismatch is left for one that reads well but does not
// fit what was asked.
std::string createdOutcome(const Json &answer) {
  // The request asks for kCamera2 first and lists live view before camera control, both the
  // reverse of createdAnswer. The comparison must therefore ignore order.
  const std::vector<ControlPlaneInvitationCameraGrantInput> requested{
      ControlPlaneInvitationCameraGrantInput(QString::fromStdString(kCamera2),
                                             {ControlPlaneCameraPermission::liveView}),
      ControlPlaneInvitationCameraGrantInput(
          QString::fromStdString(kCamera),
          {ControlPlaneCameraPermission::liveView, ControlPlaneCameraPermission::cameraControl})};
  try {
    const auto created = parseCreatedInvitation(answer);
    requireCreatedInvitationMatches(created, QString::fromStdString(kSpace), kCreated + 86'400'000, requested);
    return "ok";
  } catch (const ControlPlaneProtocolException &error) {
    return error.code();
  }
}

TEST(ControlPlaneSharingAnswers, CreatedInvitationIsBoundToItsRequest) {
  // The same cameras in another order, permissions listed out of order: accepted and kept canonical.
  EXPECT_EQ(createdOutcome(createdAnswer()), "ok");
  const auto created = parseCreatedInvitation(createdAnswer());
  // The answer listed camera_control first. Reading it puts live_view in front, so equal sets of
  // permissions are written the same way.
  EXPECT_EQ(writeCanonicalJson(created.cameras()[0].toJson()["permissions"]), R"(["live_view","camera_control"])");
  EXPECT_EQ(created.printed(),
            "ControlPlaneCreatedInvitation(inviteId: [REDACTED], spaceId: [REDACTED], role: "
            "ControlPlaneMembershipRole.viewer, status: ControlPlaneInvitationStatus.pending, cameraCount: 2, "
            "secret: [REDACTED])");
  // The scope must match exactly: fewer rights are refused just as another camera is, and an
  // expiry 1 ms off is enough. A Space id that is well formed but different is a mismatch, while
  // "abc" fails earlier as invalid_space_id.
  const AnswerCase cases[] = {
      {"one permission fewer", [](Json &a) { a["cameras"][0]["permissions"] = {"live_view"}; },
       "invitation_scope_mismatch"},
      {"another camera", [](Json &a) { a["cameras"][1]["cameraId"] = sid('e'); }, "invitation_scope_mismatch"},
      {"one camera fewer", [](Json &a) { a["cameras"].erase(1); }, "invitation_scope_mismatch"},
      {"another expiry", [](Json &a) { a["expiresAtEpochMs"] = kCreated + 86'400'001; }, "invitation_scope_mismatch"},
      {"another Space", [](Json &a) { a["spaceId"] = sid('x'); }, "invitation_scope_mismatch"},
      {"bad Space id", [](Json &a) { a["spaceId"] = "abc"; }, "invalid_space_id"},
      {"revoked without time", [](Json &a) { a["status"] = "revoked"; }, "invalid_invitation_lifecycle_state"},
      {"camera with a name", [](Json &a) { a["cameras"][0]["name"] = "Porch"; }, "unexpected_response_shape"},
      {"missing status", [](Json &a) { a.erase("status"); }, "unexpected_response_shape"},
      {"created as real", [](Json &a) { a["createdAtEpochMs"] = 1.5; }, "invalid_createdAtEpochMs"},
  };
  for (const auto &c : cases) {
    Json answer = createdAnswer();
    c.change(answer);
    EXPECT_EQ(createdOutcome(answer), c.code) << c.name;
  }
  // An accepted invitation is a valid answer: what it means is the caller's to decide.
  Json accepted = createdAnswer();
  // The three fields change together because an accepted status without its time and account would
  // fail as a lifecycle or consumption error before the match is tried.
  accepted["status"] = "accepted";
  accepted["consumedAtEpochMs"] = kCreated + 1;
  accepted["consumedByAccountId"] = kMember;
  EXPECT_EQ(createdOutcome(accepted), "ok");
}

// The Space and the inviter are nested objects here, and there is no creation time, so the
// one-week limit on the expiry cannot be checked from this answer.
Json previewAnswer() {
  return Json{
      {"inviteId", kInvite},
      {"space", {{"id", kSpace}, {"name", "Home"}}},
      {"inviter", {{"displayName", "Ada"}}},
      {"role", "viewer"},
      {"status", "pending"},
      {"expiresAtEpochMs", kCreated},
      {"cameras", Json::array({Json{{"cameraId", kCamera}, {"name", "Porch"}, {"permissions", {"live_view"}}}})}};
}

// These grants have no name or status, unlike the ones in a member's listing; replayed must be a
// JSON boolean.
Json acceptanceAnswer() {
  return Json{{"inviteId", kInvite},
              {"spaceId", kSpace},
              {"accountId", kMember},
              {"role", "viewer"},
              {"membershipRevision", 1},
              {"replayed", false},
              {"cameras", Json::array({Json{{"cameraId", kCamera},
                                            {"grantId", kGrant},
                                            {"grantRevision", 1},
                                            {"permissions", {"live_view"}},
                                            {"livePriority", "standard"},
                                            {"playbackAllowed", false}}})}};
}

TEST(ControlPlaneSharingAnswers, PreviewAcceptanceRevocationAndPriorityAreBound) {
  const QString space = QString::fromStdString(kSpace);
  const QString account = QString::fromStdString(kMember);
  const QString camera = QString::fromStdString(kCamera);
  // Takes the reading as a closure, so the four kinds of answer below share one translation from
  // exception to code.
  const auto outcome = [&](const std::function<void()> &read) -> std::string {
    try {
      read();
      return "ok";
    } catch (const ControlPlaneProtocolException &error) {
      return error.code();
    }
  };
  // The closure refers to the local answer, which is sound because outcome runs it before this
  // lambda returns.
  const auto preview = [&](Change change) {
    Json answer = previewAnswer();
    change(answer);
    return outcome([&] { requirePreviewMatches(parseInvitationPreview(answer), space); });
  };
  // The empty change shows that the base answer passes, so the failures that follow come from
  // their own change.
  EXPECT_EQ(preview([](Json &) {}), "ok");
  EXPECT_EQ(parseInvitationPreview(previewAnswer()).printed(),
            "ControlPlaneInvitationPreview(inviteId: [REDACTED], spaceId: [REDACTED], spaceName: [REDACTED], "
            "inviterDisplayName: [REDACTED], role: ControlPlaneMembershipRole.viewer, status: "
            "ControlPlaneInvitationStatus.pending, cameraCount: 1, secret: [REDACTED])");
  // The exact set of keys is enforced inside the nested objects too, not just at the top level.
  EXPECT_EQ(preview([](Json &a) { a["space"]["timeZone"] = "UTC"; }), "unexpected_response_shape");
  EXPECT_EQ(preview([](Json &a) { a["inviter"]["accountId"] = sid('m'); }), "unexpected_response_shape");
  // A value that is not an object gets a code naming the part, invalid_space or invalid_inviter,
  // rather than the one for a wrong set of keys.
  EXPECT_EQ(preview([](Json &a) { a["space"] = "Home"; }), "invalid_space");
  EXPECT_EQ(preview([](Json &a) { a["inviter"] = Json::array(); }), "invalid_inviter");
  // Expired and revoked are valid statuses to read; they are refused by the match, which lets
  // pending and accepted through.
  EXPECT_EQ(preview([](Json &a) { a["status"] = "expired"; }), "invitation_scope_mismatch");
  EXPECT_EQ(preview([](Json &a) { a["status"] = "revoked"; }), "invitation_scope_mismatch");
  // Whose acceptance an accepted one is, the household sharing service asks the server.
  EXPECT_EQ(preview([](Json &a) { a["status"] = "accepted"; }), "ok");
  EXPECT_EQ(preview([](Json &a) { a["space"]["id"] = sid('x'); }), "invitation_scope_mismatch");
  EXPECT_EQ(preview([](Json &a) { a["inviter"]["displayName"] = "Ada\n"; }), "invalid_inviter_display_name");

  const auto acceptance = [&](Change change) {
    Json answer = acceptanceAnswer();
    change(answer);
    return outcome([&] { requireAcceptanceMatches(parseInvitationAcceptance(answer), space, account); });
  };
  EXPECT_EQ(acceptance([](Json &) {}), "ok");
  // Nothing is converted to a boolean: the text "false" is refused here, and the number 0 for
  // playbackAllowed below.
  EXPECT_EQ(acceptance([](Json &a) { a["replayed"] = "false"; }), "invalid_replayed");
  EXPECT_EQ(acceptance([](Json &a) { a["accountId"] = sid('o'); }), "invitation_acceptance_scope_mismatch");
  EXPECT_EQ(acceptance([](Json &a) { a["cameras"][0]["playbackAllowed"] = 0; }), "invalid_playbackAllowed");
  EXPECT_EQ(acceptance([](Json &a) { a["cameras"][0]["livePriority"] = "top"; }), "invalid_live_viewer_priority");
  EXPECT_EQ(acceptance([](Json &a) { a["cameras"][0] = 1; }), "invalid_camera_grant");

  // The last argument is the membership revision known before the revocation. The answer holds 5,
  // which passes against 4 and fails against 5, so the revision must have moved on for the answer
  // to count.
  const auto revocation = [&](Change change, qint64 expected) {
    Json answer{{"spaceId", kSpace}, {"accountId", kMember}, {"status", "revoked"}, {"membershipRevision", 5}};
    change(answer);
    return outcome([&] { parseMemberRevocation(answer, space, account, expected); });
  };
  EXPECT_EQ(revocation([](Json &) {}, 4), "ok");
  EXPECT_EQ(revocation([](Json &) {}, 5), "membership_revocation_scope_mismatch");
  // Active is a known status, so the answer fails as not being the revocation asked for rather
  // than as an unknown status.
  EXPECT_EQ(revocation([](Json &a) { a["status"] = "active"; }, 4), "membership_revocation_scope_mismatch");
  EXPECT_EQ(revocation([](Json &a) { a["accountId"] = sid('o'); }, 4), "membership_revocation_scope_mismatch");

  // The request started from grant revision 3, the literal passed below, and the answer reports 4.
  // The priority in the answer must also be the one asked for.
  const auto priority = [&](Change change, LiveViewerPriority asked) {
    Json answer{{"spaceId", kSpace}, {"accountId", kMember}, {"cameraId", kCamera},
                {"grantId", kGrant}, {"grantRevision", 4},   {"livePriority", "primary"}};
    change(answer);
    return outcome(
        [&] { requireLivePriorityUpdateMatches(parseLivePriorityUpdate(answer), space, account, camera, 3, asked); });
  };
  EXPECT_EQ(priority([](Json &) {}, LiveViewerPriority::primary), "ok");
  EXPECT_EQ(priority([](Json &) {}, LiveViewerPriority::background), "live_priority_update_scope_mismatch");
  // An unchanged revision is refused even though the priority is right, since it does not show
  // that an update took place.
  EXPECT_EQ(priority([](Json &a) { a["grantRevision"] = 3; }, LiveViewerPriority::primary),
            "live_priority_update_scope_mismatch");
  EXPECT_EQ(priority([](Json &a) { a["cameraId"] = sid('e'); }, LiveViewerPriority::primary),
            "live_priority_update_scope_mismatch");
}

TEST(ControlPlaneSharingAnswers, PrintedFormsHideIdentifiers) {
  // Given as talk, then live view, but printed in canonical order, so the constructor's argument
  // order does not show. The camera id is hidden while the permissions stay readable.
  const ControlPlaneInvitationCameraGrantInput input(
      QString::fromStdString(kCamera), {ControlPlaneCameraPermission::talk, ControlPlaneCameraPermission::liveView});
  EXPECT_EQ(input.printed(),
            "ControlPlaneInvitationCameraGrantInput(cameraId: [REDACTED], permissions: [live_view, talk])");
  // Enum values print as the type and the C++ enumerator, cameraControl, not as the wire name
  // camera_control that the answers use.
  EXPECT_EQ(printed(ControlPlaneCameraPermission::cameraControl), "ControlPlaneCameraPermission.cameraControl");
  EXPECT_EQ(printed(ControlPlaneSharingRecordStatus::revoked), "ControlPlaneSharingRecordStatus.revoked");
  EXPECT_EQ(printed(ControlPlaneInvitationStatus::expired), "ControlPlaneInvitationStatus.expired");
}

}  // namespace
}  // namespace qf
