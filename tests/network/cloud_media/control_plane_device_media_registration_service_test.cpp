/*
 * Checks how a device registers its media key with a control plane server run by the test, through
 * ensureRegistered. A matching stored state answers without a request. Otherwise an attempt is
 * stored first and outlives a failed request, so that a retry can repeat it; once registration
 * succeeds, the state is stored and the attempt is gone. The fixture's three vaults share one
 * secret store, which is how a second service picks up where the first stopped. The server's key
 * count tells a replay from a second registration.
 */
#include "../event_media/event_media_fixture.h"
#include "network/cloud_media/control_plane_device_media_registration_service.h"
#include "security/cloud_media/cloud_media_identity_vault.h"
#include "support/test_helpers.h"

namespace qf::testing {
namespace {

constexpr auto stateCode = codeOf<DeviceMediaKeyRegistrationStateException>;

class DeviceMediaRegistrationServiceTest : public EventMediaFixture {
 protected:
  // client(), owner_ and server_ come from the base fixture, so its SetUp has to run before they
  // are used here.
  void SetUp() override {
    EventMediaFixture::SetUp();
    client_ = client();
    identities_ = std::make_unique<CloudMediaIdentityVault>(owner_->store);
    attempts_ = std::make_unique<DeviceMediaKeyRegistrationAttemptVault>(owner_->store);
    states_ = std::make_unique<DeviceMediaKeyRegistrationStateVault>(owner_->store);
    service_ = std::make_unique<ControlPlaneDeviceMediaRegistrationService>(*client_, *identities_, *attempts_,
                                                                            *states_, server_.origin());
  }
  void TearDown() override { waitForTask(client_->close()); }

  QCoro::Task<DeviceMediaKeyRegistrationState> ensure() {
    return service_->ensureRegistered(accessToken_, accountId_, deviceKeyId_, *account_);
  }
  QString mediaKeysPath() const { return QString::fromLatin1(EncryptedEventMediaTestEndpoints::kMediaKeysPath); }
  // Any request to the registration endpoint from here on fails.
  void refuseRequests() { server_.injectFault(mediaKeysPath(), ControlPlaneFault::replacing(500, "")); }

  // Members are destroyed in reverse order, so service_ goes before the client and the vaults it
  // was built on. Keep it declared last.
  std::unique_ptr<ControlPlaneEncryptedEventMediaClient> client_;
  std::unique_ptr<CloudMediaIdentityVault> identities_;
  std::unique_ptr<DeviceMediaKeyRegistrationAttemptVault> attempts_;
  std::unique_ptr<DeviceMediaKeyRegistrationStateVault> states_;
  std::unique_ptr<ControlPlaneDeviceMediaRegistrationService> service_;
};

TEST_F(DeviceMediaRegistrationServiceTest, RegistersOnceAndAnswersFromTheStoredStateAfterwards) {
  // Both calls are made before either result is awaited, so this covers overlapping callers and
  // not just repeated ones.
  auto first = ensure();
  auto second = ensure();  // runs after the first, finds its state and makes no request
  const DeviceMediaKeyRegistrationState state = waitForTask(std::move(first));
  const DeviceMediaKeyRegistrationState again = waitForTask(std::move(second));
  EXPECT_EQ(server_.eventMedia().mediaKeyCount(), 1);
  EXPECT_TRUE(again.sameAs(state));
  EXPECT_EQ(state.accountId(), accountId_);
  EXPECT_EQ(state.deviceKeyId(), deviceKeyId_);
  auto identity = waitForTask(identities_->loadExisting());
  EXPECT_EQ(state.publicKeyFingerprintSha256(), identity->publicKeyFingerprintSha256());
  EXPECT_FALSE(waitForTask(attempts_->load()));

  // A leftover attempt of the same scope is cleared on the way, without a request.
  waitForTask(attempts_->loadOrCreate(accountId_, server_.origin(), deviceKeyId_,
                                      identity->publicKeyFingerprintSha256(),
                                      [](const QString &) { return QByteArray(32, 'q'); }));
  refuseRequests();
  // The registration endpoint now answers 500, so a success here can only have come from the
  // stored state.
  EXPECT_TRUE(waitForTask(ensure()).sameAs(state));
  EXPECT_FALSE(waitForTask(attempts_->load()));
}

TEST_F(DeviceMediaRegistrationServiceTest, ACrashAfterTheServerAcceptedResendsTheSameRequest) {
  server_.injectFault(mediaKeysPath(), ControlPlaneFault::of(ControlPlaneFault::Kind::dropAfterCommit));
  EXPECT_NE(eventMediaFailure([&] { waitForTask(ensure()); }), "none");
  const auto attempt = waitForTask(attempts_->load());
  ASSERT_TRUE(attempt);
  // The server has one key, while the device has an attempt but no state. This is the gap that the
  // attempt record covers.
  EXPECT_EQ(server_.eventMedia().mediaKeyCount(), 1);
  EXPECT_FALSE(waitForTask(states_->load()));
  // A fresh service (a restarted process) replays the same idempotency key and request.
  ControlPlaneDeviceMediaRegistrationService restarted(*client_, *identities_, *attempts_, *states_, server_.origin());
  const auto state = waitForTask(restarted.ensureRegistered(accessToken_, accountId_, deviceKeyId_, *account_));
  // A count that stays at one shows that the server took the replay for the request it had already
  // carried out.
  EXPECT_EQ(server_.eventMedia().mediaKeyCount(), 1);
  EXPECT_TRUE(waitForTask(states_->load())->sameAs(state));
  EXPECT_FALSE(waitForTask(attempts_->load()));
}

TEST_F(DeviceMediaRegistrationServiceTest, AStateOfAnotherIdentityIsRefusedAndOneOfAnotherAccountReplaced) {
  // A fingerprint of 32 equal bytes stands for a key other than the one in the identity vault.
  const auto stored = [&](const QString &account, char fingerprint) {
    return DeviceMediaKeyRegistrationState(account, deviceKeyId_, b64(QByteArray(16, 'm')), 1,
                                           QByteArray(32, fingerprint),
                                           QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC));
  };
  waitForTask(states_->store(stored(accountId_, 'z')));
  // The account and device key id match and the fingerprint does not, so the stored state is
  // neither returned nor replaced. The count of zero shows that nothing was registered before the
  // refusal.
  EXPECT_EQ(stateCode(ensure()), "registration_state_scope_mismatch");
  EXPECT_EQ(server_.eventMedia().mediaKeyCount(), 0);

  // The second half needs a store of its own: the first one still holds the refused state, and the
  // state vault's store() does not overwrite a different state.
  auto keychain = std::make_unique<FileBackedKeychain>(dir_.filePath("second.json"));
  PlatformSecretStore store(std::move(keychain));
  DeviceMediaKeyRegistrationStateVault states(store);
  DeviceMediaKeyRegistrationAttemptVault attempts(store);
  CloudMediaIdentityVault identities(store);
  waitForTask(states.store(stored(b64(QByteArray(16, 'o')), 'z')));
  ControlPlaneDeviceMediaRegistrationService service(*client_, identities, attempts, states, server_.origin());
  const auto state = waitForTask(service.ensureRegistered(accessToken_, accountId_, deviceKeyId_, *account_));
  EXPECT_EQ(state.accountId(), accountId_);
  EXPECT_TRUE(waitForTask(states.load())->sameAs(state));
  // The refused call above registered nothing, so the one key is the one this service registered
  // for the current account.
  EXPECT_EQ(server_.eventMedia().mediaKeyCount(), 1);
}

}  // namespace
}  // namespace qf::testing
