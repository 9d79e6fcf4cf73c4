// The probe's transfer operations in a child process against the local service on its own thread:
// two installations, each with its own state file, move an account over the main road, and the
// owner revokes the new device from its device list.
#include "control_plane_service/control_plane_test_service.h"
#include "support/probe_session.h"
#include "support/threaded_control_plane_service.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

// The transfer runs as prepare on the new device, approve on the owner, then store, activate,
// acknowledge and complete, and each step is fed from the answers of earlier ones. ASSERT guards
// the answers whose fields are read later. EXPECT is enough where only the outcome counts.
TEST(AccountTransferProbeTest, ProbeOperationsMoveAnAccountToANewDevice) {
  testing::ThreadedControlPlaneService threaded;
  QTemporaryDir dir;
  QString origin;
  // The service is touched only on its own thread. Both results are needed below: the origin and
  // the ca.pem path go into each request to the probe.
  threaded.onThread([&] {
    origin = threaded.service().origin();
    testing::writeAuthorityCertificate(threaded.service().tlsMaterial(), dir.filePath("ca.pem"));
  });
  testing::ProbeSession probe;
  // The state file decides which installation acts: "owner.json" and "new.json" share one child
  // process but no state. The given fields are merged last, so a field named like one of the four
  // standard ones would replace it.
  const auto ask = [&](const char *stateFile, const char *op, const Json &fields) {
    Json request{{"origin", origin.toStdString()},
                 {"caFile", dir.filePath("ca.pem").toStdString()},
                 {"stateFile", dir.filePath(stateFile).toStdString()},
                 {"op", op}};
    for (const auto &[key, value] : fields.items()) request[key] = value;
    return probe.ask(writeCanonicalJson(request));
  };
  const Json pairing{{"pairId", "pair_probe_transfer"}, {"relaySessionId", std::string(22, 'p')}};
  // Both ends name the same pair and relay session and differ only in direction: side("new",
  // "owner") has "new" as local and "owner" as peer, and the approving side passes them swapped.
  const auto side = [&](const char *local, const char *peer) {
    Json scope = pairing;
    scope["localPairDeviceId"] = local;
    scope["peerPairDeviceId"] = peer;
    return scope;
  };
  const Json owner = ask("owner.json", "controlplane.bootstrapOwner",
                         Json{{"displayName", "Ada"}, {"spaceName", "Home"}, {"timeZone", "UTC"}});
  ASSERT_EQ(owner["ok"], true) << owner.dump();

  const Json prepared = ask("new.json", "controlplane.prepareTransferRequest", side("new", "owner"));
  ASSERT_EQ(prepared["ok"], true) << prepared.dump();
  Json approval = side("owner", "new");
  approval["request"] = prepared["request"];
  approval["destinationProof"] = prepared["destinationProof"];
  const Json approved = ask("owner.json", "controlplane.approveTransferRequest", approval);
  ASSERT_EQ(approved["ok"], true) << approved.dump();

  // Only the request digest in the receipt is changed, to 64 zeros. The refusal must leave the
  // prepared request usable, because the untouched receipt is stored right after it.
  Json tampered = side("new", "owner");
  tampered["receipt"] = approved["receipt"];
  tampered["receipt"]["requestTranscriptDigestSha256"] = std::string(64, '0');
  EXPECT_EQ(ask("new.json", "controlplane.storeTransferReceipt", tampered)["code"], "source_receipt_scope_mismatch");
  Json delivery = side("new", "owner");
  delivery["receipt"] = approved["receipt"];
  EXPECT_EQ(ask("new.json", "controlplane.storeTransferReceipt", delivery)["ok"], true);
  // No fields are passed: activation has to work from what the earlier operations left in
  // new.json.
  const Json activated = ask("new.json", "controlplane.activateTransfer", Json::object());
  ASSERT_EQ(activated["ok"], true) << activated.dump();
  // Both ends settle with the same terminal scope from the activation answer, the owner's
  // acknowledgement first and the new device's completion second.
  const Json terminal{{"terminalScope", activated["terminalScope"]}};
  EXPECT_EQ(ask("owner.json", "controlplane.acknowledgeTransfer", terminal)["ok"], true);
  EXPECT_EQ(ask("new.json", "controlplane.completeTransfer", terminal)["ok"], true);
  // After completion nothing is left on the new device to resume.
  EXPECT_EQ(ask("new.json", "controlplane.transferRecoveryState", Json::object())["state"], "none");

  const Json devices = ask("owner.json", "controlplane.accountDevices", Json::object());
  ASSERT_EQ(devices["devices"].size(), 2u) << devices.dump();
  const Json newDevice = ask("new.json", "controlplane.accountDevices", Json::object());
  ASSERT_EQ(newDevice["ok"], true) << newDevice.dump();
  // The new device tries to revoke itself while it is still authorized, so the refusal is about
  // the target being the current device. Once the owner has revoked it, even listing devices
  // fails.
  const std::string newKey = activated["terminalScope"]["destinationDeviceKeyId"];
  EXPECT_EQ(ask("new.json", "controlplane.revokeAccountDevice", Json{{"deviceKeyId", newKey}})["code"],
            "current_device_revoke_forbidden");
  EXPECT_EQ(ask("owner.json", "controlplane.revokeAccountDevice", Json{{"deviceKeyId", newKey}})["ok"], true);
  EXPECT_EQ(ask("new.json", "controlplane.accountDevices", Json::object())["code"], "device_not_authorized");
}

}  // namespace
}  // namespace qf
