// The transfer endpoints through the real client against the local HTTPS service: an owner creates a
// transfer for a new key, a repeat replays it, the destination asks about its intent and activates
// it with its own proofs, which adds its key to the account; a revoked or reconciled transfer stays
// settled; a transfer, pending or activated, is the same after the service restarts; answers that do
// not match their request are refused with their codes.
#include "network/transfer/account_device_transfer_endpoints.h"

#include "control_plane_service/restartable_control_plane_service.h"
#include "core/secure_random_bytes.h"
#include "network/wire/canonical_base64url.h"
#include "security/identity/account_device_identity.h"
#include "support/control_plane_client_stack.h"
#include "support/control_plane_outcome.h"
#include "support/file_backed_keychain.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace qf {
namespace {

using testing::ControlPlaneClientStack;
using testing::ControlPlaneFault;
using testing::controlPlaneOutcome;

// 32 random bytes become 43 characters without padding. Request ids, idempotency keys and nonces
// share this form, so one helper serves all three, and each call gives a value that no earlier
// transfer has used.
QString transferKey() { return canonicalBase64Url(secureRandomBytes(32)); }

// A private scalar must lie between 1 and the group order less one. The order of P-256 starts with
// the byte ff, so a leading 01 keeps any random tail below it and also rules out zero; without it
// a rare draw could fail the test.
AccountDeviceIdentity newDestinationIdentity() {
  QByteArray scalar = secureRandomBytes(32);
  scalar[0] = '\x01';  // below the group order
  return AccountDeviceIdentity::fromPrivateScalar(byteView(scalar));
}

// Each test gets its own directory, service and signed-in owner, as gtest builds a new fixture for
// each one. The account, the session and the transfers on the service therefore never carry over
// between tests.
class AccountDeviceTransferEndpointsTest : public ::testing::Test {
 protected:
  // The order matters: the service listens before connectStack reads its origin and authorities,
  // the owner is enrolled before a session is asked for, and the session exists before a test
  // creates a transfer. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    ASSERT_TRUE(server_.listen());
    connectStack();
    auto request =
        waitForTask(stack_->ownerRequest(QStringLiteral("Ada"), QStringLiteral("Home"), QStringLiteral("UTC")));
    waitForTask(stack_->service.bootstrapOwnerOrResume(request));
    session_ = waitForTask(stack_->service.authenticateEnrollment());
    // This is the owner device's own key, kept in the keychain. Every creation through create()
    // passes its fingerprint as the source.
    sourceFingerprint_ = waitForTask(stack_->identities.loadOrCreate()).fingerprintSha256();
  }

  // Origin and authorities are read from the service at each call, while the keychain file stays
  // the same. A stack built after a restart thus trusts the new authority and still finds the
  // owner's stored identity.
  void connectStack() {
    stack_ = std::make_unique<ControlPlaneClientStack>(
        std::make_unique<testing::FileBackedKeychain>(dir_.filePath("keychain.json")), server_.origin(),
        server_.trustedAuthorities());
  }

  // Stops the service and starts it again over the records it kept, on the same port, as a server
  // restarts; the client objects are built again over the same keychain to trust its new authority.
  void restartServer() {
    // The old stack goes before its service stops. The session_ member is not part of the stack
    // and is kept, so calls after a restart also show that the service still accepts a session it
    // issued before.
    stack_.reset();
    ASSERT_TRUE(running_.restart());
    connectStack();
  }

  // Each call draws a new request id, so two intents for one identity are two different requests.
  // A test that wants a replay or a status must keep the intent and pass the same one again.
  AccountDeviceTransferIntent intentFor(const AccountDeviceIdentity &identity) const {
    return AccountDeviceTransferIntent(transferKey(), QStringLiteral("Quillfence viewer"), identity.publicKeySpki(),
                                       identity.fingerprintSha256());
  }

  // The parameters are references that the coroutine does not copy. Temporaries such as
  // transferKey() last only until the end of the full expression, so the task has to be waited for
  // in the same expression that calls create().
  QCoro::Task<ControlPlaneCreatedAccountDeviceTransfer> create(const AccountDeviceTransferIntent &intent,
                                                               const QString &key, const QString &nonce) {
    // The client lives in this coroutine's frame. Awaiting the call here, instead of handing its
    // task back, keeps the client alive until the answer has come.
    auto client = stack_->makeClient();
    auto created = createAccountDeviceTransfer(*client, *session_, nonce, session_->spaceId(), key, intent,
                                               sourceFingerprint_, QDateTime::currentDateTimeUtc());
    co_return co_await std::move(created);
  }

  template <typename T>
  T run(QCoro::Task<T> task) {
    return waitForTask(std::move(task));
  }

  // The destination has no session; it asks with a proof signed by its own key. The proof names
  // the service's origin, which has to match the client's, as a proof for another origin is
  // refused before sending.
  ControlPlaneAccountDeviceTransferStatusResult statusOf(const AccountDeviceIdentity &identity,
                                                         const AccountDeviceTransferIntent &intent) {
    auto client = stack_->makeClient();
    return waitForTask(accountDeviceTransferIntentStatus(
        *client, AccountDeviceTransferStatusProof::create(identity, intent, server_.origin())));
  }

  // Built in place, so a restart builds the next service where `server_` refers.
  QTemporaryDir dir_;
  // The state path comes from dir_, so dir_ must be declared first. Members are destroyed in
  // reverse order: the client stack goes before the service, and the service before the directory
  // that holds its records.
  testing::RestartableControlPlaneService running_{dir_.filePath("state")};
  testing::ControlPlaneTestService &server_ = running_.service();
  std::unique_ptr<ControlPlaneClientStack> stack_;
  // Empty until SetUp has authenticated the owner; the helpers and tests dereference it without a
  // check.
  std::optional<AccountSession> session_;
  QByteArray sourceFingerprint_;
};

TEST_F(AccountDeviceTransferEndpointsTest, CreateReplayStatusAndActivateAddTheDestinationKey) {
  using Status = ControlPlaneAccountDeviceTransferStatus;
  const auto destination = newDestinationIdentity();
  const auto intent = intentFor(destination);
  // Asking first must leave no trace: the creation below still counts as new and not as a replay.
  EXPECT_EQ(statusOf(destination, intent).status(), Status::unobserved);

  const QString key = transferKey();
  const QString nonce = transferKey();
  const auto created = run(create(intent, key, nonce));
  EXPECT_FALSE(created.replayed());
  const auto &activation = created.activation();
  EXPECT_EQ(activation.accountId(), session_->accountId());
  EXPECT_EQ(activation.sourceDeviceKeyId(), session_->deviceKeyId());
  // Intent, key and nonce are all the same as before; only the current time passed by create()
  // differs. The equal stored value shows that the first transfer came back and no second one was
  // made.
  const auto replay = run(create(intent, key, nonce));
  EXPECT_TRUE(replay.replayed());
  EXPECT_TRUE(replay.activation().hasSameStoredValue(activation));
  EXPECT_EQ(statusOf(destination, intent).status(), Status::pending);
  EXPECT_EQ(statusOf(destination, intent).transferId(), activation.transferId());

  auto client = stack_->makeClient();
  // Activation takes no session. The destination's signature over the activation transcript is the
  // whole authority for adding its key.
  const auto activated = waitForTask(activateAccountDeviceTransfer(*client, activation.createProof(destination)));
  EXPECT_FALSE(activated.replayed());
  // The key id was already fixed when the transfer was created, so activation must add the key
  // under exactly that id.
  EXPECT_EQ(activated.deviceKeyId(), activation.destinationDeviceKeyId());
  EXPECT_EQ(activated.homeSpaceId(), session_->spaceId());
  // This looks in the service's own records, so the answer alone cannot make the test pass.
  EXPECT_TRUE(server_.hasDevice(session_->accountId(), activated.deviceKeyId()));
  EXPECT_TRUE(waitForTask(activateAccountDeviceTransfer(*client, activation.createProof(destination))).replayed());
  EXPECT_EQ(statusOf(destination, intent).status(), Status::activated);
  // Once activated, the transfer cannot be created again under its key.
  EXPECT_EQ(controlPlaneOutcome(create(intent, key, nonce)), "api:device_transfer_not_pending");
}

TEST_F(AccountDeviceTransferEndpointsTest, ATransferIsTheSameAfterTheServiceRestarts) {
  using Status = ControlPlaneAccountDeviceTransferStatus;
  const auto destination = newDestinationIdentity();
  const auto intent = intentFor(destination);
  const QString key = transferKey();
  const QString nonce = transferKey();
  const auto created = run(create(intent, key, nonce));
  // This refers to the answer received before any restart, so every later comparison sets the next
  // service's answer against the first one.
  const auto &activation = created.activation();

  // Pending: the same creation replays the same transfer, which the destination then activates.
  restartServer();
  const auto replay = run(create(intent, key, nonce));
  EXPECT_TRUE(replay.replayed());
  EXPECT_TRUE(replay.activation().hasSameStoredValue(activation));
  EXPECT_EQ(statusOf(destination, intent).transferId(), activation.transferId());
  // A replay that had stored a second record would make this 2. After the restart server_ refers
  // to the new service, so the count comes from the records it loaded.
  EXPECT_EQ(server_.transfers().transferCount(), 1);
  // The proof is made from the activation received before the restart, and the service still takes
  // it as a first activation.
  EXPECT_FALSE(waitForTask(activateAccountDeviceTransfer(*stack_->makeClient(), activation.createProof(destination)))
                   .replayed());

  // Activated: the activation replays with the added key, and the key cannot create another transfer.
  restartServer();
  const auto again =
      waitForTask(activateAccountDeviceTransfer(*stack_->makeClient(), activation.createProof(destination)));
  EXPECT_TRUE(again.replayed());
  EXPECT_EQ(again.deviceKeyId(), activation.destinationDeviceKeyId());
  EXPECT_TRUE(server_.hasDevice(session_->accountId(), again.deviceKeyId()));
  EXPECT_EQ(statusOf(destination, intent).status(), Status::activated);
  EXPECT_EQ(controlPlaneOutcome(create(intent, key, nonce)), "api:device_transfer_not_pending");
}

TEST_F(AccountDeviceTransferEndpointsTest, RevokedAndReconciledTransfersStaySettled) {
  using Status = ControlPlaneAccountDeviceTransferStatus;
  const auto destination = newDestinationIdentity();
  const auto intent = intentFor(destination);
  const QString key = transferKey();
  const QString nonce = transferKey();
  const auto created = run(create(intent, key, nonce));
  const QString transferId = created.activation().transferId();

  auto client = stack_->makeClient();
  EXPECT_EQ(waitForTask(revokeAccountDeviceTransfer(*client, *session_, transferId)).transferId, transferId);
  // The service's own record uses the same word that the status answer gives the destination
  // further down.
  EXPECT_EQ(server_.transfers().transferState(transferId), "invalidated");
  // A repeated revocation is accepted; activation and re-creation are refused.
  EXPECT_EQ(controlPlaneOutcome(revokeAccountDeviceTransfer(*client, *session_, transferId)), "ok");
  // The proof itself is correct, made by the right destination for this transfer, so the refusal
  // can only come from the revoked state.
  EXPECT_EQ(controlPlaneOutcome(activateAccountDeviceTransfer(*client, created.activation().createProof(destination))),
            "api:device_transfer_not_pending");
  EXPECT_EQ(controlPlaneOutcome(create(intent, key, nonce)), "api:device_transfer_not_pending");
  const auto status = statusOf(destination, intent);
  EXPECT_EQ(status.status(), Status::invalidated);
  EXPECT_EQ(status.reason(), ControlPlaneDeviceTransferInvalidationReason::sourceRevoked);

  // Reconciliation gets the nonce, space, key and intent of the creation and no transfer id. The
  // service finds the revoked transfer from these and reports it as it stands.
  const auto reconciled =
      waitForTask(reconcileAccountDeviceTransferAttempt(*client, *session_, nonce, session_->spaceId(), key, intent));
  EXPECT_EQ(reconciled.status(), Status::invalidated);
  EXPECT_EQ(reconciled.transferId(), transferId);

  // An attempt the server never saw is settled too, and its key can no longer create a transfer.
  const auto unsent = intentFor(newDestinationIdentity());
  const QString unsentKey = transferKey();
  const QString unsentNonce = transferKey();
  EXPECT_EQ(waitForTask(reconcileAccountDeviceTransferAttempt(*client, *session_, unsentNonce, session_->spaceId(),
                                                              unsentKey, unsent))
                .status(),
            Status::invalidated);
  // A creation that was delayed on its way must not open a transfer after the owner has taken the
  // attempt as settled.
  EXPECT_EQ(controlPlaneOutcome(create(unsent, unsentKey, unsentNonce)), "api:device_transfer_not_pending");
}

TEST_F(AccountDeviceTransferEndpointsTest, RefusesRequestsAndAnswersThatDoNotMatch) {
  const auto destination = newDestinationIdentity();
  const auto intent = intentFor(destination);
  const QString path = QString::fromLatin1(kDeviceTransfersPath);
  // The start of an outcome tells who refused: "api:" is the service's answer, "protocol:" the
  // client's check of a request or answer, and "record:" a rule of the activation value itself.
  struct Case {
    const char *name;
    std::function<void(Json &)> change;
    const char *outcome;
  };
  // Replaced ids and nonces are well formed, so those cases fail for scope and not for form. The
  // long lifetime is one millisecond over the 600000 that an activation may last.
  const Case cases[] = {
      {"another nonce", [](Json &j) { j["activationNonce"] = transferKey().toStdString(); },
       "protocol:device_transfer_scope_mismatch"},
      {"another account", [](Json &j) { j["accountId"] = canonicalBase64Url(QByteArray(16, 'a')).toStdString(); },
       "protocol:device_transfer_scope_mismatch"},
      {"another audience", [](Json &j) { j["audience"] = "quillfence-live-signaling"; },
       "protocol:device_transfer_binding_mismatch"},
      {"another origin", [](Json &j) { j["origin"] = "https://other.example"; },
       "protocol:device_transfer_binding_mismatch"},
      {"an extra key", [](Json &j) { j["note"] = "x"; }, "protocol:unexpected_response_shape"},
      {"a missing key", [](Json &j) { j.erase("audience"); }, "protocol:unexpected_response_shape"},
      {"replayed as text", [](Json &j) { j["replayed"] = "true"; }, "protocol:invalid_replayed"},
      {"a long lifetime", [](Json &j) { j["expiresAtEpochMs"] = j["createdAtEpochMs"].get<qint64>() + 600001; },
       "record:invalid_transfer_expiry"},
      {"an expired activation",
       [](Json &j) {
         // A lifetime of 1000 ms from a positive creation time is valid in itself, so this answer
         // passes the record's rules and is refused only because it ended long ago.
         j["createdAtEpochMs"] = 1000;
         j["expiresAtEpochMs"] = 2000;
       },
       "protocol:device_transfer_activation_expired"},
      {"a short fingerprint",
       [](Json &j) { j["sourceFingerprintSha256"] = canonicalBase64Url(QByteArray(31, '\x01')).toStdString(); },
       "protocol:invalid_source_fingerprint"},
  };
  for (const auto &c : cases) {
    // A fault is spent on one answer: the creation further down uses the same path and gets its
    // answer unchanged. Fresh keys keep a case from replaying the transfer of the one before.
    server_.injectFault(path, ControlPlaneFault::mutating(c.change));
    EXPECT_EQ(controlPlaneOutcome(create(intent, transferKey(), transferKey())), c.outcome) << c.name;
  }

  // Checks before sending: nothing reaches the server.
  const int sent = server_.requestCount(path);
  auto client = stack_->makeClient();
  // Called directly, since create() always passes the session's own space. The id here is well
  // formed but names another space.
  EXPECT_EQ(controlPlaneOutcome(createAccountDeviceTransfer(
                *client, *session_, transferKey(), canonicalBase64Url(QByteArray(16, 'x')), transferKey(), intent,
                sourceFingerprint_, QDateTime::currentDateTimeUtc())),
            "protocol:device_transfer_home_scope_mismatch");
  EXPECT_EQ(controlPlaneOutcome(create(intent, QStringLiteral("short"), transferKey())),
            "protocol:invalid_idempotency_key");
  EXPECT_EQ(server_.requestCount(path), sent);
  const QString statusPath =
      QStringLiteral("/v1/control-plane/device-transfer-intents/%1/status").arg(intent.requestId());
  EXPECT_EQ(controlPlaneOutcome(accountDeviceTransferIntentStatus(
                *client, AccountDeviceTransferStatusProof::create(destination, intent, "https://other.example"))),
            "protocol:device_transfer_status_proof_mismatch");
  // This test has asked no status for this intent, so the count can be held against zero instead
  // of an earlier reading.
  EXPECT_EQ(server_.requestCount(statusPath), 0);

  // Activation with a proof of another key, revocation and reconciliation answers out of scope.
  const QString key = transferKey();
  const QString nonce = transferKey();
  const auto created = run(create(intent, key, nonce));
  const QString transferId = created.activation().transferId();
  const auto stranger = newDestinationIdentity();
  // Transfer id, nonce and signed bytes are all right; only the signing key is wrong. The client
  // sends the proof, and the service refuses it against the destination key it has stored.
  const ControlPlaneAccountDeviceTransferActivationProof forged(transferId, nonce,
                                                                stranger.sign(created.activation().transcriptBytes()));
  EXPECT_EQ(controlPlaneOutcome(activateAccountDeviceTransfer(*client, forged)), "api:authentication_failed");

  const QString revokePath = path + "/" + transferId + "/revoke";
  // An answer that still says pending must not let the owner believe that the transfer was
  // revoked.
  server_.injectFault(revokePath, ControlPlaneFault::mutating([](Json &j) { j["status"] = "pending"; }));
  EXPECT_EQ(controlPlaneOutcome(revokeAccountDeviceTransfer(*client, *session_, transferId)),
            "protocol:device_transfer_revocation_scope_mismatch");
  server_.injectFault(revokePath, ControlPlaneFault::mutating([](Json &j) { j["reason"] = "unknown"; }));
  EXPECT_EQ(controlPlaneOutcome(revokeAccountDeviceTransfer(*client, *session_, transferId)),
            "protocol:invalid_device_transfer_invalidation_reason");
  // A pending status without a reason is a valid shape for a status answer. It is refused here
  // because a reconciled attempt has to come back settled.
  server_.injectFault(QString::fromLatin1(kDeviceTransferReconcilePath), ControlPlaneFault::mutating([](Json &j) {
                        j["status"] = "pending";
                        j["reason"] = nullptr;
                      }));
  EXPECT_EQ(controlPlaneOutcome(
                reconcileAccountDeviceTransferAttempt(*client, *session_, nonce, session_->spaceId(), key, intent)),
            "protocol:device_transfer_reconciliation_scope_mismatch");
}

}  // namespace
}  // namespace qf
