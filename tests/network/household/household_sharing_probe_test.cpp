// The probe's sharing operations in a child process against the local service on its own thread:
// the transfer code decoder by its field names, and an owner and an invited person, each with
// their own state file, walking the main road of sharing.
#include "control_plane_service/control_plane_test_service.h"
#include "network/wire/canonical_base64url.h"
#include "support/probe_session.h"
#include "support/threaded_control_plane_service.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace qf {
namespace {

// Each case is one request and one reply through the probe process. The successful decode is
// compared as a whole object, so a missing, extra or differently typed field fails it.
TEST(HouseholdSharingProbeTest, TransferCodeDecodesByItsFieldNames) {
  testing::ProbeSession probe;
  // Sixteen bytes become 22 base64url characters without padding, which is the length the last
  // case below cuts by one.
  const std::string space = canonicalBase64Url(QByteArray(16, 's')).toStdString();
  const std::string secret = canonicalBase64Url(QByteArray(32, 'k')).toStdString();
  // The code is joined as raw text because the refusal cases below edit it character by character.
  const std::string code = R"({"version":1,"spaceId":")" + space + R"(","inviteSecret":")" + secret +
                           R"(","expiresAt":"2027-01-18T08:00:00.123Z"})";
  // The code travels as a JSON string value, so a newline inside it is escaped and reaches the
  // decoder as part of the text instead of ending the request line.
  const auto decode = [&](const std::string &text) {
    return probe.ask(writeCanonicalJson(Json{{"op", "sharing.invitation.decode"}, {"text", text}}));
  };
  EXPECT_EQ(decode(code), (Json{{"ok", true},
                                {"version", 1},
                                {"spaceId", space},
                                {"inviteSecret", secret},
                                {"expiresAt", "2027-01-18T08:00:00.123Z"}}));
  // Comparing the whole reply also proves that no decoded field is returned beside the error code.
  EXPECT_EQ(decode(code + "\n"), (Json{{"ok", false}, {"code", "invalid_invitation"}}));
  // The five characters ".123Z" become six fractional digits. The time is still readable, but it
  // is finer than the three digits accepted above and is refused.
  EXPECT_EQ(decode(std::string(code).replace(code.find(".123Z"), 5, ".123456Z"))["code"], "invalid_expiry");
  // Twenty-one base64url characters hold 126 bits, two short of the 128 that a 16-byte id needs.
  EXPECT_EQ(decode(std::string(code).replace(code.find(space), 22, space.substr(0, 21)))["code"], "invalid_space_id");
}

// Each step feeds later ones: the bootstrap gives the Space id, the enrolment the camera id, the
// creation the transfer code, and the sharing list the account id and revisions. ASSERT stands
// where a failed reply would leave the following requests without their values.
TEST(HouseholdSharingProbeTest, ProbeOperationsWalkTheMainRoadOfSharing) {
  testing::ThreadedControlPlaneService threaded;
  QTemporaryDir dir;
  QString origin;
  // The service is touched through onThread because it runs on its own thread. The block fills
  // local variables by reference, and they are read right after the call.
  threaded.onThread([&] {
    origin = threaded.service().origin();
    testing::writeAuthorityCertificate(threaded.service().tlsMaterial(), dir.filePath("ca.pem"));
  });
  testing::ProbeSession probe;
  // Each request names its server, CA file and state file, so one probe process can act as the
  // owner or the invited person. The state file name alone decides which.
  const auto ask = [&](const char *stateFile, const char *op, const Json &fields) {
    Json request{{"origin", origin.toStdString()},
                 {"caFile", dir.filePath("ca.pem").toStdString()},
                 {"stateFile", dir.filePath(stateFile).toStdString()},
                 {"op", op}};
    // The fields are copied last, so a field named like one of the four base entries would replace
    // it.
    for (const auto &[key, value] : fields.items()) request[key] = value;
    return probe.ask(writeCanonicalJson(request));
  };
  const Json bootstrap{{"displayName", "Ada"}, {"spaceName", "Home"}, {"timeZone", "UTC"}};
  // Both people bootstrap with identical fields, and each ends up with an account and a home Space
  // of their own.
  const Json owner = ask("owner.json", "controlplane.bootstrapOwner", bootstrap);
  ASSERT_EQ(owner["ok"], true) << owner.dump();
  const Json member = ask("member.json", "controlplane.bootstrapOwner", bootstrap);
  ASSERT_EQ(member["ok"], true) << member.dump();
  const std::string home = owner["spaceId"];
  // The camera has to exist before the invitation, which grants permissions by camera id.
  const Json camera = ask("owner.json", "controlplane.enrollCamera",
                          Json{{"name", "Porch"},
                               {"idempotencyKey", canonicalBase64Url(QByteArray(32, 'e')).toStdString()},
                               {"spaceId", home}});
  ASSERT_EQ(camera["ok"], true) << camera.dump();
  const std::string cameraId = camera["cameraId"];

  // 86'400'000 milliseconds is 24 hours. The real clock is used because the probe is a separate
  // process, out of reach of a clock set in this test.
  const qint64 expiresAt = QDateTime::currentMSecsSinceEpoch() + 86'400'000;
  // The permissions are listed with talk first on purpose: the preview below must return them with
  // live_view first.
  Json invite{{"spaceId", home},
              {"expiresAt", expiresAt},
              {"cameras", Json::array({Json{{"cameraId", cameraId}, {"permissions", {"talk", "live_view"}}}})}};
  const Json created = ask("owner.json", "controlplane.createInvitation", invite);
  ASSERT_EQ(created["ok"], true) << created.dump();
  EXPECT_EQ(created["isRecovery"], false);
  // A later process shows the same code again, recovered.
  const Json resumed = ask("owner.json", "controlplane.resumePendingInvitation", Json::object());
  // The resume request carries no cameras, expiry or code, so the equal transfer code has to come
  // from what the first request left behind.
  EXPECT_EQ(resumed["handoff"]["transferCode"], created["transferCode"]);
  EXPECT_EQ(resumed["handoff"]["isRecovery"], true);
  // One millisecond is enough to make this a different invitation, and while the first is pending
  // a different one is refused.
  invite["expiresAt"] = expiresAt + 1;
  EXPECT_EQ(ask("owner.json", "controlplane.createInvitation", invite)["code"], "invite_request_mismatch");

  // The transfer code is all the member needs to preview and accept; neither request names the
  // Space or the inviter.
  const Json code{{"transferCode", created["transferCode"]}};
  const Json preview = ask("member.json", "controlplane.previewInvitation", code);
  ASSERT_EQ(preview["ok"], true) << preview.dump();
  // The inviter is named as the owner named the account.
  EXPECT_EQ(preview["inviterDisplayName"], "Ada");
  EXPECT_EQ(preview["cameras"][0]["permissions"], (Json{"live_view", "talk"}));
  // The code just used for the preview is accepted here, so previewing does not use it up.
  const Json accepted = ask("member.json", "controlplane.acceptInvitation", code);
  ASSERT_EQ(accepted["ok"], true) << accepted.dump();
  EXPECT_EQ(accepted["spaceSelectionStored"], true);
  // The same operation answers ok in the last test of this file, straight after a resume. Here it
  // follows a refused creation and the member's acceptance, and it is refused.
  EXPECT_EQ(ask("owner.json", "controlplane.confirmInvitationTransferStored", code)["code"],
            "invitation_handoff_mismatch");

  const Json sharing = ask("owner.json", "controlplane.loadSharing", Json{{"spaceId", home}});
  ASSERT_EQ(sharing["ok"], true) << sharing.dump();
  // The list has one entry although two people can now use the Space. The check also guards the
  // reads of index 0 below.
  ASSERT_EQ(sharing["members"].size(), 1u);
  const Json grant = sharing["members"][0]["cameras"][0];
  EXPECT_EQ(sharing["invitations"][0]["status"], "accepted");
  const std::string memberId = sharing["members"][0]["accountId"];
  // The change names the grant revision just loaded, tying it to the state the owner has seen.
  const Json priority = ask("owner.json", "controlplane.setMemberLivePriority",
                            Json{{"spaceId", home},
                                 {"accountId", memberId},
                                 {"cameraId", cameraId},
                                 {"expectedGrantRevision", grant["grantRevision"]},
                                 {"livePriority", "background"}});
  EXPECT_EQ(priority["livePriority"], "background") << priority.dump();
  // The member belongs to this Space by now, but membership is not enough to load its sharing
  // state.
  EXPECT_EQ(ask("member.json", "controlplane.loadSharing", Json{{"spaceId", home}})["code"],
            "owner_home_space_required");
  // The membership revision was read before the priority change and still works, so changing a
  // grant's priority does not outdate it.
  const Json removed = ask("owner.json", "controlplane.revokeMember",
                           Json{{"spaceId", home},
                                {"accountId", memberId},
                                {"expectedMembershipRevision", sharing["members"][0]["membershipRevision"]}});
  EXPECT_EQ(removed["ok"], true) << removed.dump();
  // A revoked member stays in the list with a changed status, so a reader of the list must look at
  // the status and not at presence alone.
  EXPECT_EQ(ask("owner.json", "controlplane.loadSharing", Json{{"spaceId", home}})["members"][0]["status"], "revoked");
}

// The owner's process is killed while its create request is with the server (which kept the
// invitation): the next process shows the code of that same invitation, sent with the same secret.
TEST(HouseholdSharingProbeTest, KilledDuringCreationTheNextProcessResumesTheSameInvitation) {
  testing::ThreadedControlPlaneService threaded;
  QTemporaryDir dir;
  QString origin;
  threaded.onThread([&] {
    origin = threaded.service().origin();
    testing::writeAuthorityCertificate(threaded.service().tlsMaterial(), dir.filePath("ca.pem"));
  });
  // Returns the request text instead of sending it, because the process to be killed is driven
  // through a bare QProcess. Every request names owner.json, so the three processes share one
  // person's state.
  const auto line = [&](const char *op, const Json &fields) {
    Json request{{"origin", origin.toStdString()},
                 {"caFile", dir.filePath("ca.pem").toStdString()},
                 {"stateFile", dir.filePath("owner.json").toStdString()},
                 {"op", op}};
    for (const auto &[key, value] : fields.items()) request[key] = value;
    return writeCanonicalJson(request);
  };
  // These outlive the block below. The first probe session ends with that block, leaving the state
  // file as the link to the later processes.
  std::string home;
  std::string cameraId;
  {
    testing::ProbeSession probe;
    const Json owner = probe.ask(
        line("controlplane.bootstrapOwner", Json{{"displayName", "Ada"}, {"spaceName", "Home"}, {"timeZone", "UTC"}}));
    ASSERT_EQ(owner["ok"], true) << owner.dump();
    home = owner["spaceId"];
    const Json camera = probe.ask(line("controlplane.enrollCamera",
                                       Json{{"name", "Porch"},
                                            {"idempotencyKey", canonicalBase64Url(QByteArray(32, 'e')).toStdString()},
                                            {"spaceId", home}}));
    ASSERT_EQ(camera["ok"], true) << camera.dump();
    cameraId = camera["cameraId"];
  }
  const QString path = QStringLiteral("/v1/control-plane/spaces/%1/invitations").arg(QString::fromStdString(home));
  // The fault is injected after the setup, so the creation request is the one it meets. Five
  // minutes is longer than the two-minute wait below, so the answer cannot arrive before the kill.
  threaded.onThread([&] {
    auto delayed = testing::ControlPlaneFault::of(testing::ControlPlaneFault::Kind::delayAnswer);
    delayed.delay = std::chrono::minutes(5);
    threaded.service().injectFault(path, delayed);
  });
  const Json invite{{"spaceId", home},
                    {"expiresAt", QDateTime::currentMSecsSinceEpoch() + 86'400'000},
                    {"cameras", Json::array({Json{{"cameraId", cameraId}, {"permissions", {"live_view"}}}})}};
  // A ProbeSession waits for the reply to each request, and this request must be left without one.
  QProcess doomed;
  doomed.setProgram(QStringLiteral(QF_PROBE_PATH));
  doomed.start();
  ASSERT_TRUE(doomed.waitForStarted());
  doomed.write(QByteArray::fromStdString(line("controlplane.createInvitation", invite) + "\n"));
  // QProcess buffers writes and no event loop runs here, so this wait is what pushes the request
  // out.
  ASSERT_TRUE(doomed.waitForBytesWritten(60000));
  int received = 0;
  const QDeadlineTimer deadline(std::chrono::minutes(2));
  // Polls every 20 milliseconds until the request has reached the server. Killing earlier could
  // stop the process before it sent anything, which would be another case.
  while (received == 0 && !deadline.hasExpired()) {
    threaded.onThread([&] { received = threaded.service().requestCount(path); });
    if (received == 0) QThread::msleep(20);
  }
  ASSERT_EQ(received, 1);
  // A kill leaves the process no chance to tidy up. Waiting for its end ensures it no longer uses
  // the state file when the next process opens it.
  doomed.kill();
  doomed.waitForFinished();

  testing::ProbeSession next;
  const Json resumed = next.ask(line("controlplane.resumePendingInvitation", Json::object()));
  ASSERT_EQ(resumed["ok"], true) << resumed.dump();
  EXPECT_EQ(resumed["handoff"]["isRecovery"], true);
  std::vector<Json> bodies;
  int invitations = 0;
  // The bodies and the count are copied out on the service's thread, so the checks below read
  // local data only.
  threaded.onThread([&] {
    for (const auto &request : threaded.service().requests()) {
      if (request.path == path) bodies.push_back(request.body);
    }
    invitations = threaded.service().sharing().invitationCount();
  });
  ASSERT_EQ(bodies.size(), 2u);
  // Equal bodies mean the repeated request kept the expiry, cameras and secret of the first. That
  // lets the server recognise it, and two requests leave one invitation.
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_EQ(invitations, 1);
  EXPECT_EQ(next.ask(line("controlplane.confirmInvitationTransferStored",
                          Json{{"transferCode", resumed["handoff"]["transferCode"]}}))["ok"],
            true);
  // Confirming the hand-over ends the pending state: a further resume still answers, but with a
  // null handoff.
  EXPECT_EQ(next.ask(line("controlplane.resumePendingInvitation", Json::object()))["handoff"], nullptr);
}

}  // namespace
}  // namespace qf
