// The Recovery Kit end to end through the real client stack, keychain files and the local HTTPS
// control plane: a kit set up on one device redeems the account on a fresh device that then signs
// in; a wrong or altered kit is refused with its code; and a lost answer at each durable step of
// setup and redemption resumes with the same request.
#include "network/account_recovery/control_plane_account_recovery_service.h"

#include "control_plane_service/control_plane_test_service.h"
#include "core/async/wait_for_task.h"
#include "security/account/account_enrollment.h"
#include "support/account_recovery_device.h"
#include "support/control_plane_outcome.h"
#include "support/test_bytes.h"
#include "support/test_helpers.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::ControlPlaneFault;
using testing::ControlPlaneTestService;
using Kind = ControlPlaneFault::Kind;

// Faults are injected and requests counted by these exact paths. Setup runs under the signed-in
// account, redemption under a separate root, so counting one flow never picks up the other.
const QString kSetupCompletePath = QStringLiteral("/v1/control-plane/accounts/self/recovery/complete");
const QString kSetupChallengePath = QStringLiteral("/v1/control-plane/accounts/self/recovery/challenges");
const QString kRedeemCompletePath = QStringLiteral("/v1/control-plane/account-recovery/complete");
const QString kRedeemChallengePath = QStringLiteral("/v1/control-plane/account-recovery/challenges");

using testing::RecoveryDevice;

class ControlPlaneAccountRecoveryServiceTest : public ::testing::Test {
 protected:
  // Leaves each test with an enrolled owner but no kit. The server must be listening before the
  // first device is built on it, and a fatal failure here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(server_.listen());
    ASSERT_TRUE(dir_.isValid());
    owner_ = device("owner");
    auto request = waitForTask(
        owner_->stack.ownerRequest(QStringLiteral("Ada"), QStringLiteral("Home"), QStringLiteral("Europe/Oslo")));
    enrollment_ = waitForTask(owner_->stack.service.bootstrapOwnerOrResume(request));
  }

  // The name decides the keychain file. A new name is an installation with an empty keychain,
  // while a name used before gives new client objects over the records already stored, which is
  // how the tests play a restart.
  std::unique_ptr<RecoveryDevice> device(const char *name) {
    return std::make_unique<RecoveryDevice>(dir_.filePath(QString::fromLatin1(name) + ".json"), server_);
  }

  // Sets up the first kit on the owner's device and confirms it saved; returns its manual code.
  QString setUpKit() {
    // Generation 0 says that no kit exists yet, so this works only once per account. The checks
    // are EXPECT because ASSERT cannot be used in a function that returns a value.
    const auto result = waitForTask(owner_->service.configureOrRotate(0));
    EXPECT_EQ(result.kit.generation(), 1);
    const auto confirmation = waitForTask(owner_->service.confirmSetupKitSaved(result.confirmationId));
    EXPECT_TRUE(confirmation.kitIsCurrent);
    EXPECT_FALSE(waitForTask(owner_->setups.load()).has_value());
    return result.kit.manualCode();
  }

  // Members are destroyed in reverse order, so the owner's device goes before the directory and
  // the server it was built on. Keep them declared ahead of it.
  ControlPlaneTestService server_;
  QTemporaryDir dir_;
  std::unique_ptr<RecoveryDevice> owner_;
  std::optional<AccountEnrollment> enrollment_;
};

TEST_F(ControlPlaneAccountRecoveryServiceTest, AKitSetUpBeforehandBringsTheAccountToAFreshDevice) {
  const QString code = setUpKit();
  EXPECT_EQ(server_.accountRecovery().kitGeneration(enrollment_->accountId()), 1);
  const auto status = waitForTask(owner_->service.loadStatus());
  EXPECT_TRUE(status.configured());
  EXPECT_EQ(status.generation(), 1);

  // Every trusted device is lost: a fresh installation with an empty keychain redeems the kit.
  auto fresh = device("fresh");
  // The first argument is the user's consent to drop unreadable transfer records; the last test of
  // this file shows what it changes.
  const auto outcome = waitForTask(fresh->service.recover(false, code));
  ASSERT_TRUE(std::holds_alternative<ControlPlaneAccountRecoveryLocallyCompleted>(outcome));
  const auto &completed = std::get<ControlPlaneAccountRecoveryLocallyCompleted>(outcome);
  EXPECT_EQ(completed.invalidatedGeneration, 1);
  // Redeeming spends generation 1 and puts its replacement in place as generation 2 in the same
  // step, so the account is not left without a kit.
  EXPECT_EQ(completed.replacementKit.generation(), 2);
  EXPECT_EQ(completed.replacementKit.accountId(), enrollment_->accountId());
  const auto recovered = waitForTask(fresh->stack.enrollments.load());
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->accountId(), enrollment_->accountId());
  EXPECT_EQ(recovered->spaceId(), enrollment_->spaceId());
  EXPECT_TRUE(server_.hasDevice(recovered->accountId(), recovered->deviceKeyId()));
  EXPECT_TRUE(waitForTask(fresh->stack.sessions.load()).has_value()) << "the new device signed in";
  EXPECT_EQ(server_.accountRecovery().kitGeneration(enrollment_->accountId()), 2);
  // A finished redemption ends with the sign-in, so the token request has to be the last one. This
  // must be checked before any later call adds requests.
  EXPECT_EQ(server_.requests().back().path, QStringLiteral("/v1/control-plane/auth/tokens"));

  // The replacement kit stays displayable until the user confirms it saved.
  EXPECT_EQ(testing::controlPlaneOutcome(fresh->service.confirmRecoveredKitSaved(QStringLiteral("another"))),
            "record:recovery_completion_mismatch");
  waitForTask(fresh->service.confirmRecoveredKitSaved(completed.completionId));
  // Confirmation removes the record, and with it the replacement kit stored there, so there is
  // nothing left to resume.
  EXPECT_FALSE(waitForTask(fresh->redemptions.load()).has_value());
  EXPECT_FALSE(waitForTask(fresh->service.resumePendingRecovery()).has_value());

  // The redeemed kit is spent: on a third device it is refused and leaves nothing behind.
  auto third = device("third");
  EXPECT_EQ(testing::controlPlaneOutcome(third->service.recover(false, code)), "api:account_recovery_failed");
  EXPECT_FALSE(waitForTask(third->redemptions.load()).has_value());
  // The replacement kit works the same way.
  const auto again = waitForTask(third->service.recover(false, completed.replacementKit.manualCode()));
  EXPECT_TRUE(std::holds_alternative<ControlPlaneAccountRecoveryLocallyCompleted>(again));
}

TEST_F(ControlPlaneAccountRecoveryServiceTest, AWrongOrAlteredKitIsRefusedWithItsCode) {
  const QString code = setUpKit();
  auto fresh = device("fresh");
  QString altered = code;
  const qsizetype at = 60;
  // Swaps in B, or C where a B already stands, so the character changes whatever the code holds.
  // The length stays the same, which leads to the checksum error, while the shortened code below
  // is refused as malformed.
  altered[at] = altered[at] == QLatin1Char('B') ? QLatin1Char('C') : QLatin1Char('B');
  EXPECT_EQ(testing::controlPlaneOutcome(fresh->service.recover(false, altered)),
            "record:recovery_code_checksum_mismatch");
  EXPECT_EQ(testing::controlPlaneOutcome(fresh->service.recover(false, code.left(code.size() - 1))),
            "record:invalid_recovery_code");
  EXPECT_EQ(server_.requestCount(kRedeemChallengePath), 0) << "a damaged code never leaves the device";

  // This kit names the right account, space and generation and is consistent in itself, but has a
  // key of its own. It passes the local checks, so only the server can turn it down.
  const AccountRecoveryKit stranger = AccountRecoveryKit::generate(enrollment_->accountId(), 1, enrollment_->spaceId());
  EXPECT_EQ(testing::controlPlaneOutcome(fresh->service.recover(false, stranger.manualCode())),
            "api:account_recovery_failed");
  // A definite refusal drops the stored redemption. A lost answer keeps it, as the next test
  // shows, because the server may already have acted on it.
  EXPECT_FALSE(waitForTask(fresh->redemptions.load()).has_value()) << "a refused kit can be entered again";
  EXPECT_FALSE(waitForTask(fresh->stack.enrollments.load()).has_value());
  // The failed attempts did not spend the owner's kit; it is still the current one.
  EXPECT_EQ(server_.accountRecovery().kitGeneration(enrollment_->accountId()), 1);
}

TEST_F(ControlPlaneAccountRecoveryServiceTest, ALostRedemptionAnswerResumesWithTheSameRequest) {
  const QString code = setUpKit();
  auto fresh = device("fresh");
  // The server carries out the redemption and only its answer is lost, so the client cannot know
  // whether the kit is spent. The fault hits a single request: the resumed one gets through.
  server_.injectFault(kRedeemCompletePath, ControlPlaneFault::of(Kind::dropAfterCommit));
  EXPECT_EQ(testing::controlPlaneOutcome(fresh->service.recover(false, code)), "api:network_error");
  const auto pending = waitForTask(fresh->redemptions.load());
  ASSERT_TRUE(pending);
  // The attempt was stored with its proof before the answer could arrive, which is what lets a
  // restarted client send the same request again.
  EXPECT_EQ(pending->state(), AccountRecoveryRedemptionState::proofBound);

  fresh = device("fresh");  // a restart of the client objects over the same keychain
  const auto outcome = waitForTask(fresh->service.resumePendingRecovery());
  ASSERT_TRUE(outcome && std::holds_alternative<ControlPlaneAccountRecoveryLocallyCompleted>(*outcome));
  const auto &completed = std::get<ControlPlaneAccountRecoveryLocallyCompleted>(*outcome);
  // The replacement key was fixed in the stored attempt. A new one made on resuming would not
  // match the key the server had already accepted.
  EXPECT_TRUE(completed.replacementKit.hasSameRecoveryKey(pending->replacementKit()));
  EXPECT_EQ(server_.accountRecovery().redemptionCount(), 1) << "the second answer was the replay";
  const auto &bodies = server_.requests();
  std::vector<std::string> keys;
  for (const auto &request : bodies) {
    if (request.path == kRedeemCompletePath) keys.push_back(request.body["idempotencyKey"].get<std::string>());
  }
  // One request from the interrupted attempt and one from the resumption. Their equal idempotency
  // keys let the server replay its answer instead of redeeming twice.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_EQ(keys[0], pending->idempotencyKey().toStdString());

  // A redeemed attempt only commits again: no recovery request is sent.
  const int challenges = server_.requestCount(kRedeemChallengePath);
  // The kit has not been confirmed as saved, so the record is still there and resuming yields its
  // result again.
  EXPECT_TRUE(waitForTask(fresh->service.resumePendingRecovery()).has_value());
  EXPECT_EQ(server_.requestCount(kRedeemChallengePath), challenges);
}

// The server redeemed the kit, but the keychain refuses the recovered enrollment: the redemption is
// pending its local save, under one commit id however often it is retried while the keychain still
// refuses, and it completes without a second redemption once the keychain works again.
TEST_F(ControlPlaneAccountRecoveryServiceTest, AKeychainFailureAfterTheServersAnswerLeavesTheLocalSavePending) {
  const QString code = setUpKit();
  // The flag is shared with the keychain, so the test can switch the refusal off after the device
  // has taken ownership of it. Only the enrollment key is refused; the redemption record can still
  // be written, and the pending state depends on that.
  auto failing = std::make_shared<bool>(true);
  const QString file = dir_.filePath("fresh.json");
  auto fresh =
      std::make_unique<RecoveryDevice>(std::make_unique<testing::KeyRefusingKeychain>(
                                           file, QString::fromLatin1(AccountEnrollmentVault::kStorageKey), failing),
                                       file, server_);
  const auto outcome = waitForTask(fresh->service.recover(false, code));
  // The failed save is an outcome, not an error: the kit is already spent on the server, and the
  // caller needs the commit id to finish.
  ASSERT_TRUE(std::holds_alternative<ControlPlaneAccountRecoveryLocalSavePending>(outcome));
  const QString commitId = std::get<ControlPlaneAccountRecoveryLocalSavePending>(outcome).commitId;
  EXPECT_FALSE(waitForTask(fresh->stack.enrollments.load()).has_value());
  const auto redeemed = waitForTask(fresh->redemptions.load());
  ASSERT_TRUE(redeemed);
  // The server's answer is now part of the record, one state further than in the lost answer test,
  // so what remains is local work.
  EXPECT_EQ(redeemed->state(), AccountRecoveryRedemptionState::redeemed);
  EXPECT_EQ(server_.accountRecovery().redemptionCount(), 1);

  const int challenges = server_.requestCount(kRedeemChallengePath);
  // Both ways back in, by commit id and by resuming, must report the same pending save. Two rounds
  // show that a failed retry does not change the id either.
  for (int retry = 0; retry < 2; ++retry) {
    SCOPED_TRACE(retry);
    const auto again = waitForTask(fresh->service.finishLocalSave(commitId));
    ASSERT_TRUE(std::holds_alternative<ControlPlaneAccountRecoveryLocalSavePending>(again));
    EXPECT_EQ(std::get<ControlPlaneAccountRecoveryLocalSavePending>(again).commitId, commitId);
    const auto resumed = waitForTask(fresh->service.resumePendingRecovery());
    ASSERT_TRUE(resumed && std::holds_alternative<ControlPlaneAccountRecoveryLocalSavePending>(*resumed));
    EXPECT_EQ(std::get<ControlPlaneAccountRecoveryLocalSavePending>(*resumed).commitId, commitId);
  }
  EXPECT_EQ(server_.requestCount(kRedeemChallengePath), challenges) << "a pending save asks the server nothing";

  *failing = false;
  // Once the refusal is lifted, the same commit id completes from the stored answer, and the
  // redemption count below stays at 1.
  const auto finished = waitForTask(fresh->service.finishLocalSave(commitId));
  ASSERT_TRUE(std::holds_alternative<ControlPlaneAccountRecoveryLocallyCompleted>(finished));
  const auto recovered = waitForTask(fresh->stack.enrollments.load());
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->accountId(), enrollment_->accountId());
  EXPECT_EQ(server_.accountRecovery().redemptionCount(), 1);
}

TEST_F(ControlPlaneAccountRecoveryServiceTest, AnInterruptionAtEachRedemptionStepResumesWithTheSameKey) {
  const QString code = setUpKit();
  // Each case names the state its interruption leaves behind. Losing the challenge leaves the
  // attempt prepared, without a proof; losing the completion request leaves the proof bound,
  // although the server has redeemed nothing yet.
  const struct {
    const char *name;
    QString path;
    Kind kind;
    AccountRecoveryRedemptionState left;
  } cases[] = {
      {"challenge lost", kRedeemChallengePath, Kind::dropAfterCommit, AccountRecoveryRedemptionState::prepared},
      {"proof never arrived", kRedeemCompletePath, Kind::dropBeforeCommit, AccountRecoveryRedemptionState::proofBound},
  };
  QString currentCode = code;
  int round = 0;
  for (const auto &entry : cases) {
    // The counter gives each round its own keychain file, as a redemption needs a clean
    // installation. The temporary string lives until the call returns, and the path is built
    // within it.
    auto fresh = device((std::string("fresh-") + std::to_string(round++)).c_str());
    server_.injectFault(entry.path, ControlPlaneFault::of(entry.kind));
    EXPECT_EQ(testing::controlPlaneOutcome(fresh->service.recover(false, currentCode)), "api:network_error")
        << entry.name;
    const auto pending = waitForTask(fresh->redemptions.load());
    ASSERT_TRUE(pending) << entry.name;
    EXPECT_EQ(pending->state(), entry.left) << entry.name;
    // Marks where the resumption's requests begin, so the loop below checks only those and not the
    // ones of the interrupted attempt.
    const std::size_t before = server_.requests().size();
    const auto outcome = waitForTask(fresh->service.resumePendingRecovery());
    ASSERT_TRUE(outcome && std::holds_alternative<ControlPlaneAccountRecoveryLocallyCompleted>(*outcome)) << entry.name;
    const auto &completed = std::get<ControlPlaneAccountRecoveryLocallyCompleted>(*outcome);
    EXPECT_TRUE(completed.replacementKit.hasSameRecoveryKey(pending->replacementKit())) << entry.name;
    for (std::size_t i = before; i < server_.requests().size(); ++i) {
      const auto &request = server_.requests()[i];
      if (request.path == kRedeemChallengePath || request.path == kRedeemCompletePath) {
        // Whether the resumption asks for a challenge again or only sends the completion, it has
        // to use the key stored before the interruption.
        EXPECT_EQ(request.body["idempotencyKey"].get<std::string>(), pending->idempotencyKey().toStdString())
            << entry.name;
      }
    }
    waitForTask(fresh->service.confirmRecoveredKitSaved(completed.completionId));
    // The next round redeems the kit that replaced this one.
    currentCode = completed.replacementKit.manualCode();
  }
}

TEST_F(ControlPlaneAccountRecoveryServiceTest, ALostSetupAnswerResumesWithTheSameKit) {
  // The kit became current on the server although the client saw a network error. The stored setup
  // is then the only copy of its secrets on the device, so it must survive the failure.
  server_.injectFault(kSetupCompletePath, ControlPlaneFault::of(Kind::dropAfterCommit));
  EXPECT_EQ(testing::controlPlaneOutcome(owner_->service.configureOrRotate(0)), "api:network_error");
  const auto stored = waitForTask(owner_->setups.load());
  ASSERT_TRUE(stored);
  owner_ = device("owner");
  // Counted before resuming: the client has to notice that its stored kit is already current and
  // must not complete the setup again, which would show up as a higher count.
  const int completions = server_.requestCount(kSetupCompletePath);
  const auto resumed = waitForTask(owner_->service.resumePendingSetup());
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(resumed->kit.hasSameSecretMaterial(stored->kit()));
  // The confirmation id is computed from the stored record, so it comes out the same after a
  // restart and the user can still confirm.
  EXPECT_EQ(resumed->confirmationId, ControlPlaneAccountRecoveryService::setupConfirmationIdOf(*stored));
  EXPECT_EQ(server_.requestCount(kSetupCompletePath), completions) << "the kit is already current on the server";
  EXPECT_TRUE(waitForTask(owner_->service.confirmSetupKitSaved(resumed->confirmationId)).kitIsCurrent);
}

TEST_F(ControlPlaneAccountRecoveryServiceTest, SetupGuardsTheGenerationTheUserSaw) {
  // This value is one below the largest signed 32-bit integer and is refused as invalid in itself.
  // The 3 that follows is a legal number but conflicts with an account that has no kit yet.
  EXPECT_EQ(testing::controlPlaneOutcome(owner_->service.configureOrRotate(2147483646)),
            "record:invalid_expected_recovery_generation");
  EXPECT_EQ(testing::controlPlaneOutcome(owner_->service.configureOrRotate(3)),
            "record:recovery_setup_generation_conflict");
  EXPECT_FALSE(waitForTask(owner_->setups.load()).has_value()) << "nothing stored";
  // Setting up from generation 0 still works, so neither refused call left anything behind on the
  // device or the server.
  setUpKit();
  // A rotation replaces the kit with the next generation.
  const auto rotated = waitForTask(owner_->service.configureOrRotate(1));
  EXPECT_EQ(rotated.kit.generation(), 2);
  // A wrong id must not discard the setup: its record holds the rotated kit that the user has not
  // yet confirmed as saved.
  EXPECT_EQ(testing::controlPlaneOutcome(owner_->service.confirmSetupKitSaved(QStringLiteral("other"))),
            "record:recovery_setup_confirmation_mismatch");
  EXPECT_TRUE(waitForTask(owner_->setups.load()).has_value());
}

TEST_F(ControlPlaneAccountRecoveryServiceTest, RedemptionNeedsACleanInstallation) {
  const QString code = setUpKit();
  waitForTask(owner_->stack.service.authenticateEnrollment());
  // The kit is valid and unspent, so the refusal is due to the owner's own enrollment. It comes
  // before anything is stored or sent, as the two checks below show.
  EXPECT_EQ(testing::controlPlaneOutcome(owner_->service.recover(false, code)),
            "record:clean_recovery_installation_required");
  EXPECT_FALSE(waitForTask(owner_->redemptions.load()).has_value());
  EXPECT_EQ(server_.requestCount(kRedeemChallengePath), 0);

  // A second, different kit while a redemption is stored is refused.
  auto fresh = device("fresh");
  server_.injectFault(kRedeemCompletePath, ControlPlaneFault::of(Kind::dropBeforeCommit));
  EXPECT_EQ(testing::controlPlaneOutcome(fresh->service.recover(false, code)), "api:network_error");
  // Same account, space and generation as the stored attempt, and only the key differs, so the
  // scope comparison has to cover the key as well.
  const AccountRecoveryKit other = AccountRecoveryKit::generate(enrollment_->accountId(), 1, enrollment_->spaceId());
  EXPECT_EQ(testing::controlPlaneOutcome(fresh->service.recover(false, other.manualCode())),
            "record:recovery_attempt_scope_mismatch");
  // The same kit again finishes the stored redemption.
  EXPECT_EQ(testing::controlPlaneOutcome(fresh->service.recover(false, code)), "ok");
}

TEST_F(ControlPlaneAccountRecoveryServiceTest, UnreadableTransferRecordsGoOnlyWithTheUsersConsent) {
  const QString code = setUpKit();
  struct Case {
    const char *key;
    std::string record;
    const char *withoutConsent;
  };
  // One record is valid JSON without the rest of its fields, the other is not JSON at all. Each
  // kind of transfer record has its own code, so the user can be told what would be lost.
  const std::vector<Case> cases = {
      {"quillfence.account.device_transfer_source_attempt.v1", "{\"version\":1}",
       "record:corrupt_transfer_attempt_confirmation_required"},
      {"quillfence.account.device_transfer_authorization.v1", "not a record",
       "record:corrupt_transfer_authorization_confirmation_required"},
  };
  int index = 0;
  for (const auto &c : cases) {
    auto fresh = device(("fresh-" + std::to_string(index++)).c_str());
    // A second keychain object over the device's file plants the record without going through the
    // client stack. It can be read back the same way.
    testing::FileBackedKeychain keychain(fresh->keychainFile);
    waitForTask(keychain.write(QString::fromLatin1(c.key), testing::secretOf(c.record)));
    EXPECT_EQ(testing::controlPlaneOutcome(fresh->service.recover(false, code)), c.withoutConsent) << c.key;
    EXPECT_TRUE(waitForTask(keychain.read(QString::fromLatin1(c.key))).has_value()) << "kept without consent";
    EXPECT_EQ(server_.requestCount(kRedeemChallengePath), 0) << c.key;
  }
  // With the user's consent the unreadable record goes and the kit redeems.
  auto fresh = device("fresh-0");
  EXPECT_EQ(testing::controlPlaneOutcome(fresh->service.recover(true, code)), "ok");
  testing::FileBackedKeychain keychain(fresh->keychainFile);
  EXPECT_FALSE(waitForTask(keychain.read(QString::fromLatin1(cases[0].key))).has_value());
}

}  // namespace
}  // namespace qf
