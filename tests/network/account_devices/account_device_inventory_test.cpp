// The account's device list, lookup and revocation through the real client against the local HTTPS
// service, and the exact reading of the device answers: every device the list shows as revocable can
// be looked up and revoked whatever assurance the server reports, the installation's own key is
// refused before any request, and a revoked key's access ends.
#include "network/account_devices/account_device_inventory.h"

#include "control_plane_service/control_plane_test_service.h"
#include "core/secure_random_bytes.h"
#include "network/wire/canonical_base64url.h"
#include "security/crypto/sha256.h"
#include "security/identity/account_device_identity.h"
#include "support/control_plane_client_stack.h"
#include "support/control_plane_outcome.h"
#include "support/file_backed_keychain.h"
#include "support/test_helpers.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace qf {
namespace {

using testing::ControlPlaneClientStack;
using testing::controlPlaneOutcome;
using ServiceKey = testing::ControlPlaneTestService::AccountDeviceKey;

// Runs a callable and gives the code of the protocol exception it throws, so each refusal can be
// compared with the exact code expected.
constexpr auto inventoryCodeOf = testing::codeOf<ControlPlaneProtocolException>;

// Sixteen equal bytes encoded as an id: different fill bytes give different ids, and the same byte
// gives the same id wherever a test repeats it.
QString inventoryId(char fill) { return canonicalBase64Url(QByteArray(16, fill)); }

// A device that passes every check as it stands, so a test can spoil one field and know which rule
// refused it. The null revocation time means not revoked. The key set has to be exact, as the
// "extra key" case shows.
Json deviceJson(const QString &id, bool current, qint64 createdAt = 1000, Json revokedAt = nullptr) {
  return Json{{"deviceKeyId", id.toStdString()},
              {"label", "Kitchen laptop"},
              {"kind", "viewer"},
              {"assurance", "software_protected"},
              {"fingerprintSha256", canonicalBase64Url(QByteArray(32, '\x01')).toStdString()},
              {"createdAtEpochMs", createdAt},
              {"revokedAtEpochMs", revokedAt},
              {"isCurrent", current}};
}

TEST(AccountDeviceInventoryReadingTest, InventoryRulesAndDeviceObjectChecks) {
  const QString self = inventoryId('\x01');
  // Returns the own device at index 0 followed by `others` more, so the total is others + 1: 63
  // gives the largest list accepted, 64 devices, and 64 gives one too many. The optional change
  // edits the finished response.
  const auto inventoryOf = [&](int others, std::function<void(Json &)> change = {}) {
    Json devices = Json::array({deviceJson(self, true)});
    for (int i = 0; i < others; ++i) {
      // Fifteen fixed bytes and the loop index make sixteen, so the ids differ from each other and
      // from the own id. Otherwise the duplicate rule would refuse the larger lists before their
      // size mattered.
      devices.push_back(deviceJson(canonicalBase64Url(QByteArray(15, '\x02') + char(i)), false));
    }
    Json response{{"devices", devices}};
    if (change) change(response);
    return response;
  };
  EXPECT_EQ(parseAccountDeviceInventory(inventoryOf(63), self).size(), 64u);
  struct Case {
    const char *name;
    Json response;
    const char *code;
  };
  // Index 0 is the own device and index 1 the first other one, so cases that touch index 1 ask for
  // at least one other. Values are chosen to break one rule at a time: the revoked current device
  // is dated 2000, after its creation at 1000, so the scope rule refuses it, while 999 breaks the
  // order of the two times.
  const Case cases[] = {
      {"65 devices", inventoryOf(64), "invalid_device_inventory"},
      {"no current device", inventoryOf(1, [](Json &j) { j["devices"][0]["isCurrent"] = false; }),
       "device_inventory_scope_mismatch"},
      {"two current devices", inventoryOf(1, [](Json &j) { j["devices"][1]["isCurrent"] = true; }),
       "device_inventory_scope_mismatch"},
      {"a revoked current device", inventoryOf(1, [](Json &j) { j["devices"][0]["revokedAtEpochMs"] = 2000; }),
       "device_inventory_scope_mismatch"},
      {"a duplicate id", inventoryOf(1, [&](Json &j) { j["devices"].push_back(j["devices"][1]); }), "duplicate_device"},
      {"a list that is not one", Json{{"devices", "none"}}, "invalid_device_inventory"},
      {"an entry that is not an object", inventoryOf(0, [](Json &j) { j["devices"].push_back(1); }),
       "invalid_account_device"},
      {"an extra key", inventoryOf(0, [](Json &j) { j["devices"][0]["note"] = 1; }), "unexpected_response_shape"},
      {"an unknown kind", inventoryOf(0, [](Json &j) { j["devices"][0]["kind"] = "tablet"; }), "invalid_device_kind"},
      {"an unknown assurance", inventoryOf(0, [](Json &j) { j["devices"][0]["assurance"] = "tpm"; }),
       "invalid_device_assurance"},
      {"a revocation before creation", inventoryOf(1, [](Json &j) { j["devices"][1]["revokedAtEpochMs"] = 999; }),
       "invalid_device_revoked_at"},
      {"a creation at the epoch", inventoryOf(0, [](Json &j) { j["devices"][0]["createdAtEpochMs"] = 0; }),
       "invalid_createdAtEpochMs"},
      {"a short fingerprint",
       inventoryOf(0,
                   [](Json &j) {
                     // Still valid base64url, but of 31 bytes where a SHA-256 digest has 32, so
                     // the length is what gets refused.
                     j["devices"][0]["fingerprintSha256"] = canonicalBase64Url(QByteArray(31, '\x01')).toStdString();
                   }),
       "invalid_device_fingerprint"},
      {"a current flag as text", inventoryOf(0, [](Json &j) { j["devices"][0]["isCurrent"] = "true"; }),
       "invalid_isCurrent"},
      // A label is checked as sent: a leading byte order mark is a format character, not nothing.
      {"a label after a byte order mark",
       inventoryOf(0, [](Json &j) { j["devices"][0]["label"] = "\xEF\xBB\xBFKitchen laptop"; }),
       "invalid_device_label"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(inventoryCodeOf([&] { parseAccountDeviceInventory(c.response, self); }), c.code) << c.name;
  }
  // Revoked in the millisecond it was created: accepted.
  EXPECT_TRUE(parseAccountDevice(deviceJson(inventoryId('\x03'), false, 1000, 1000)).isRevoked());
}

TEST(AccountDeviceInventoryReadingTest, LookupAcceptsEveryKindAndAssuranceTheListShows) {
  const QString self = inventoryId('\x01');
  const QString other = inventoryId('\x02');
  // Six combinations, each differing from the others in kind or assurance. The kind alone decides
  // whether a device can be revoked: a camera cannot, and the assurance makes no difference.
  for (const char *kind : {"viewer", "both", "camera"}) {
    for (const char *assurance : {"software_protected", "hardware_backed"}) {
      Json device = deviceJson(other, false);
      device["kind"] = kind;
      device["assurance"] = assurance;
      const auto record = parseAccountDeviceLookup(device, other, self);
      EXPECT_EQ(controlPlaneAccountDeviceAssuranceWire(record.assurance()), QString::fromLatin1(assurance));
      EXPECT_EQ(record.canRevoke(), std::string(kind) != "camera") << kind << " " << assurance;
    }
  }
  // Three ways an answer can fail to fit the question: it describes another device than the one
  // asked for, it calls another device the current one, or it denies that the own device is
  // current.
  EXPECT_EQ(inventoryCodeOf([&] { parseAccountDeviceLookup(deviceJson(other, false), inventoryId('\x04'), self); }),
            "account_device_lookup_scope_mismatch");
  EXPECT_EQ(inventoryCodeOf([&] { parseAccountDeviceLookup(deviceJson(other, true), other, self); }),
            "account_device_lookup_scope_mismatch");
  EXPECT_EQ(inventoryCodeOf([&] { parseAccountDeviceLookup(deviceJson(self, false), self, self); }),
            "account_device_lookup_scope_mismatch");
}

class AccountDeviceEndpointsTest : public ::testing::Test {
 protected:
  // The server listens first because the stack takes its origin. The session comes last, since
  // authentication needs the enrollment; the tests dereference it unchecked, which holds because a
  // fatal failure here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(server_.listen());
    ASSERT_TRUE(dir_.isValid());
    stack_ = std::make_unique<ControlPlaneClientStack>(
        std::make_unique<testing::FileBackedKeychain>(dir_.filePath("keychain.json")), server_.origin(),
        server_.trustedAuthorities());
    auto request =
        waitForTask(stack_->ownerRequest(QStringLiteral("Ada"), QStringLiteral("Home"), QStringLiteral("UTC")));
    waitForTask(stack_->service.bootstrapOwnerOrResume(request));
    session_ = waitForTask(stack_->service.authenticateEnrollment());
  }

  // Puts a key straight into the server's records under the session's account, without a second
  // client enrolling, so a test can pick any kind and assurance.
  QString addDevice(const QString &kind, const QString &assurance) {
    // The eight random bytes at the end give each device its own key bytes, 99 in all, and with
    // them its own fingerprint.
    const QByteArray spki = QByteArray(91, '\x04') + secureRandomBytes(8);
    const QString id = canonicalBase64Url(secureRandomBytes(16));
    server_.addAccountDevice(ServiceKey{id, session_->accountId(), spki, sha256(spki), QStringLiteral("Laptop"), kind,
                                        assurance, server_.nowEpochMs(), std::nullopt});
    return id;
  }

  testing::ControlPlaneTestService server_;
  QTemporaryDir dir_;
  std::unique_ptr<ControlPlaneClientStack> stack_;
  std::optional<AccountSession> session_;
};

TEST_F(AccountDeviceEndpointsTest, EveryRevocableDeviceOfTheListIsRevokedWhateverItsAssurance) {
  addDevice("viewer", "software_protected");
  const QString hardware = addDevice("viewer", "hardware_backed");
  addDevice("both", "hardware_backed");
  const QString camera = addDevice("camera", "software_protected");
  auto client = stack_->makeClient();
  const auto inventory = waitForTask(accountDeviceInventory(*client, *session_));
  // The own device and the four added ones. Three of them can be revoked, the software viewer and
  // the two hardware-backed devices, which is the count checked after the loop.
  ASSERT_EQ(inventory.size(), 5u);
  int revocable = 0;
  // The list was read before the loop and does not change as devices are revoked, so each one is
  // visited with the state it had at the start.
  for (const auto &device : inventory) {
    if (!device.canRevoke()) continue;
    ++revocable;
    const auto found = waitForTask(accountDeviceById(*client, *session_, device.deviceKeyId()));
    EXPECT_EQ(found.assurance(), device.assurance());
    EXPECT_EQ(waitForTask(revokeAccountDevice(*client, *session_, device.deviceKeyId())).deviceKeyId,
              device.deviceKeyId());
    // Once revoked, the key no longer counts as a device of the account, yet its record can still
    // be looked up and shows as revoked.
    EXPECT_FALSE(server_.hasDevice(session_->accountId(), device.deviceKeyId()));
    EXPECT_TRUE(waitForTask(accountDeviceById(*client, *session_, device.deviceKeyId())).isRevoked());
  }
  EXPECT_EQ(revocable, 3);
  // A repeated revocation is accepted; the camera stays.
  EXPECT_EQ(controlPlaneOutcome(revokeAccountDevice(*client, *session_, hardware)), "ok");
  EXPECT_FALSE(waitForTask(accountDeviceById(*client, *session_, camera)).canRevoke());
  // The client sends this request, and the refusal is the server's, as the "api:" prefix shows.
  // The own key in the next test is stopped by the client instead.
  EXPECT_EQ(controlPlaneOutcome(revokeAccountDevice(*client, *session_, camera)), "api:device_not_revocable");
}

TEST_F(AccountDeviceEndpointsTest, OwnKeyIsRefusedBeforeAnyRequestAndAnswersAreBound) {
  auto client = stack_->makeClient();
  const QString devicesPath = QStringLiteral("/v1/control-plane/accounts/self/devices");
  const QString ownRevoke = devicesPath + "/" + session_->deviceKeyId() + "/revoke";
  // The "protocol:" prefix and the count of zero show together that the client refuses by itself.
  // Looking up the own key, further down, stays allowed.
  EXPECT_EQ(controlPlaneOutcome(revokeAccountDevice(*client, *session_, session_->deviceKeyId())),
            "protocol:current_device_revoke_forbidden");
  EXPECT_EQ(server_.requestCount(ownRevoke), 0);
  EXPECT_EQ(controlPlaneOutcome(accountDeviceById(*client, *session_, QStringLiteral("short"))),
            "protocol:invalid_device_key_id");
  EXPECT_TRUE(waitForTask(accountDeviceById(*client, *session_, session_->deviceKeyId())).isCurrent());

  const QString other = addDevice("viewer", "software_protected");
  const QString revokePath = devicesPath + "/" + other + "/revoke";
  // A revocation answer is accepted when it confirms the revocation of the device asked for. A
  // successful response that still calls the device active must not be taken for one.
  server_.injectFault(revokePath, testing::ControlPlaneFault::mutating([](Json &j) { j["status"] = "active"; }));
  EXPECT_EQ(controlPlaneOutcome(revokeAccountDevice(*client, *session_, other)),
            "protocol:device_revocation_scope_mismatch");
  server_.injectFault(devicesPath + "/" + other,
                      testing::ControlPlaneFault::mutating([](Json &j) { j["isCurrent"] = true; }));
  EXPECT_EQ(controlPlaneOutcome(accountDeviceById(*client, *session_, other)),
            "protocol:account_device_lookup_scope_mismatch");
  // An empty list is an error and not an account without devices: the device that asks must itself
  // be in the list, marked as current.
  server_.injectFault(devicesPath, testing::ControlPlaneFault::mutating([](Json &j) { j["devices"] = Json::array(); }));
  EXPECT_EQ(controlPlaneOutcome(accountDeviceInventory(*client, *session_)),
            "protocol:device_inventory_scope_mismatch");
}

}  // namespace
}  // namespace qf
