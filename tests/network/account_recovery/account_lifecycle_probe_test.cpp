// The probe operations of the Recovery Kit and of account deletion, each in its own process against
// the local service: one state file sets up a kit, a second, empty one redeems it and then deletes
// the account, leaving no keychain item in its state file.
#include "control_plane_service/control_plane_test_service.h"
#include "core/strict_json.h"
#include "support/probe_session.h"
#include "support/threaded_control_plane_service.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

// Copies the shared connection fields, then lays the operation and its own fields over them. The
// fields are applied last, so one that repeats a common name would replace that value for this
// request only, while `common` stays unchanged for the next one.
Json probeRequest(const Json &common, const char *op, Json fields = Json::object()) {
  Json request = common;
  request["op"] = op;
  for (auto &[key, value] : fields.items()) request[key] = value;
  return request;
}

TEST(AccountLifecycleProbeTest, SetUpRedeemAndDeleteAcrossProcesses) {
  testing::ThreadedControlPlaneService threaded;
  QTemporaryDir dir;
  QString origin;
  // The service is touched only inside onThread. The origin and the certificate file leave the
  // lambda here because all the requests below are built from them.
  threaded.onThread([&] {
    origin = threaded.service().origin();
    testing::writeAuthorityCertificate(threaded.service().tlsMaterial(), dir.filePath("ca.pem"));
  });
  const Json owner{{"origin", origin.toStdString()},
                   {"caFile", dir.filePath("ca.pem").toStdString()},
                   {"stateFile", dir.filePath("owner.json").toStdString()}};
  // Only the state file differs, so both installations talk to the same service and trust the same
  // certificate, while this one starts without any stored account.
  Json fresh = owner;
  fresh["stateFile"] = dir.filePath("fresh.json").toStdString();

  testing::ProbeSession probe;
  const Json enrolled = probe.ask(writeCanonicalJson(probeRequest(
      owner, "controlplane.bootstrapOwner", Json{{"displayName", "Ada"}, {"spaceName", "Home"}, {"timeZone", "UTC"}})));
  ASSERT_EQ(enrolled["ok"], true) << enrolled.dump();
  const Json setup = probe.ask(
      writeCanonicalJson(probeRequest(owner, "controlplane.setupRecoveryKit", Json{{"expectedGeneration", 0}})));
  ASSERT_EQ(setup["ok"], true) << setup.dump();
  EXPECT_EQ(setup["generation"], 1);
  // The answer is compared as a whole object, so an extra or missing member fails too, not just a
  // wrong generation.
  const Json confirmed = probe.ask(writeCanonicalJson(
      probeRequest(owner, "controlplane.confirmRecoveryKitSaved", Json{{"confirmationId", setup["confirmationId"]}})));
  EXPECT_EQ(confirmed, (Json{{"ok", true}, {"kitIsCurrent", true}, {"generation", 1}}));

  const std::string code = setup["manualCode"].get<std::string>();
  const Json parsed = probe.ask(writeCanonicalJson(Json{{"op", "recovery.kit.parse"}, {"text", code}}));
  ASSERT_EQ(parsed["ok"], true) << parsed.dump();
  EXPECT_EQ(parsed["accountId"], enrolled["accountId"]);
  EXPECT_EQ(parsed["homeSpaceId"], enrolled["spaceId"]);
  EXPECT_EQ(parsed["generation"], 1);
  // In unpadded base64url 32 bytes take 43 characters (256 bits over 6, rounded up), and 91 bytes
  // take 122.
  EXPECT_EQ(parsed["privateKey"].get<std::string>().size(), 43u);
  EXPECT_EQ(parsed["publicKeySpki"].get<std::string>().size(), 122u);
  std::string altered = code;
  // The swap always changes the character: an A becomes B, anything else becomes A. It stays a
  // letter, so the text still has the form of a code and fails at the checksum, unlike the
  // trailing space below, which is refused as malformed.
  altered[40] = altered[40] == 'A' ? 'B' : 'A';
  EXPECT_EQ(probe.ask(writeCanonicalJson(Json{{"op", "recovery.kit.parse"}, {"text", altered}})),
            (Json{{"ok", false}, {"code", "recovery_code_checksum_mismatch"}}));
  EXPECT_EQ(probe.ask(writeCanonicalJson(Json{{"op", "recovery.kit.parse"}, {"text", code + " "}})),
            (Json{{"ok", false}, {"code", "invalid_recovery_code"}}));

  const Json redeemed =
      probe.ask(writeCanonicalJson(probeRequest(fresh, "controlplane.redeemRecoveryKit", Json{{"manualCode", code}})));
  ASSERT_EQ(redeemed["outcome"], "locallyCompleted") << redeemed.dump();
  EXPECT_EQ(redeemed["invalidatedGeneration"], 1);
  EXPECT_EQ(probe.ask(writeCanonicalJson(probeRequest(fresh, "controlplane.confirmRecoveredKitSaved",
                                                      Json{{"completionId", redeemed["completionId"]}}))),
            (Json{{"ok", true}}));
  // The owner's state file still holds its enrollment, and that is what the answer names: the
  // refusal speaks of the installation, not of the kit having been used.
  const Json spent =
      probe.ask(writeCanonicalJson(probeRequest(owner, "controlplane.redeemRecoveryKit", Json{{"manualCode", code}})));
  EXPECT_EQ(spent, (Json{{"ok", false}, {"code", "clean_recovery_installation_required"}}));

  const QString media = dir.filePath("fresh-media");
  // Gives the deletion something to remove; without this subdirectory the emptiness check below
  // would pass even if the media were never touched.
  QDir().mkpath(media + "/quillfence-media-v1");
  const Json deleted = probe.ask(writeCanonicalJson(
      probeRequest(fresh, "controlplane.deleteAccount", Json{{"mediaDirectory", media.toStdString()}})));
  ASSERT_EQ(deleted["ok"], true) << deleted.dump();
  EXPECT_EQ(deleted["replayed"], false);
  QFile state(dir.filePath("fresh.json"));
  ASSERT_TRUE(state.open(QIODevice::ReadOnly));
  EXPECT_EQ(parseStrictJson(state.readAll()), Json::object()) << "no keychain item of the account is left";
  // Hidden entries count as leftovers as well. A media directory that is gone altogether also
  // lists as empty.
  EXPECT_TRUE(QDir(media).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
  // Asking again after a finished deletion is not an error: the answer is ok with nothing deleted.
  EXPECT_EQ(probe.ask(writeCanonicalJson(probeRequest(fresh, "controlplane.reconcileAccountDeletion",
                                                      Json{{"mediaDirectory", media.toStdString()}}))),
            (Json{{"ok", true}, {"deleted", false}}));
}

}  // namespace
}  // namespace qf
