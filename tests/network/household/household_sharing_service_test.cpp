// The household reads against the local service: the first load selects the home Space, a stored
// selection of a Space no longer listed falls back to home once, a shared Space stays selected, a
// 401 is repeated exactly once after a fresh authentication, and the snapshot's role is checked.
#include "network/household/control_plane_household_sharing_service.h"

#include "control_plane_service/control_plane_test_service.h"
#include "core/async/wait_for_task.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "security/account/account_space_selection.h"
#include "support/control_plane_client_stack.h"
#include "support/file_backed_keychain.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::ControlPlaneFault;

// Runs the task to its end, drops its value and turns a failure into text. The prefix tells which
// exception type carried the code, so a refusal by the server and a failed check of its answer
// stay distinct. Other exceptions pass through and fail the test.
template <typename T>
std::string householdOutcome(QCoro::Task<T> task) {
  try {
    waitForTask(std::move(task));
    return "ok";
  } catch (const ControlPlaneApiException &error) {
    return "api:" + error.code();
  } catch (const ControlPlaneProtocolException &error) {
    return "protocol:" + error.code();
  } catch (const AccountTrustCodeException &error) {
    return "record:" + error.code();
  }
}

class HouseholdSharingServiceTest : public ::testing::Test {
 protected:
  // The order matters: the server must listen before its origin is handed to the client stack, and
  // the vaults need the stack's store.
  void SetUp() override {
    ASSERT_TRUE(server_.listen());
    ASSERT_TRUE(dir_.isValid());
    stack_ = std::make_unique<testing::ControlPlaneClientStack>(
        std::make_unique<testing::FileBackedKeychain>(dir_.filePath("keychain.json")), server_.origin(),
        server_.trustedAuthorities());
    // Both vaults sit on the same store as the stack, so what a test saves through them is what
    // the service reads.
    selections_ = std::make_unique<AccountSpaceSelectionVault>(stack_->store);
    invites_ = std::make_unique<InviteCreationAttemptVault>(stack_->store);
    service_ = std::make_unique<ControlPlaneHouseholdSharingService>(stack_->enrollments, stack_->sessions,
                                                                     stack_->service, *invites_, *selections_,
                                                                     [this] { return stack_->makeClient(); });
  }

  // Creates the account and its home Space. The returned enrolment supplies the account and device
  // key ids that a stored selection must carry.
  AccountEnrollment bootstrap() {
    auto request =
        waitForTask(stack_->ownerRequest(QStringLiteral("Ada"), QStringLiteral("Home"), QStringLiteral("UTC")));
    return waitForTask(stack_->service.bootstrapOwnerOrResume(request));
  }

  testing::ControlPlaneTestService server_;
  QTemporaryDir dir_;
  std::unique_ptr<testing::ControlPlaneClientStack> stack_;
  std::unique_ptr<AccountSpaceSelectionVault> selections_;
  std::unique_ptr<InviteCreationAttemptVault> invites_;
  // Declared last and so destroyed first, before the vaults and the stack it was built with.
  std::unique_ptr<ControlPlaneHouseholdSharingService> service_;
};

TEST_F(HouseholdSharingServiceTest, SelectionStartsAtHomeFallsBackOnceAndKeepsASharedSpace) {
  // Without an account the load fails with a record error, not with an answer from the server.
  EXPECT_EQ(householdOutcome(service_->loadSpaceDirectory()), "record:account_enrollment_required");
  const AccountEnrollment enrollment = bootstrap();
  const auto first = waitForTask(service_->loadSpaceDirectory());
  EXPECT_EQ(first.selectedSpaceId(), enrollment.spaceId());
  EXPECT_FALSE(first.didFallBackFromUnavailableSelection());
  // The first load also writes its choice, so home is now a stored selection and not just a
  // default.
  EXPECT_EQ(waitForTask(selections_->load())->selectedSpaceId(), enrollment.spaceId());

  // A Space the account has left.
  const QString gone = canonicalBase64Url(QByteArray(16, 'g'));
  // The account and device key ids are the right ones and the Space id is well formed. Its absence
  // from the list is the one reason for the fallback.
  waitForTask(selections_->save(AccountSpaceSelection(enrollment.accountId(), enrollment.deviceKeyId(), gone)));
  const auto fallen = waitForTask(service_->loadSpaceDirectory());
  EXPECT_TRUE(fallen.didFallBackFromUnavailableSelection());
  EXPECT_EQ(fallen.selectedSpaceId(), enrollment.spaceId());
  // The fallback replaced the stored selection with home, so the next load finds a listed Space
  // and reports nothing.
  EXPECT_FALSE(waitForTask(service_->loadSpaceDirectory()).didFallBackFromUnavailableSelection());

  // A Space shared with the account stays selected and shows its role.
  const QString shared = canonicalBase64Url(QByteArray(16, 's'));
  // The membership is placed directly in the server and must be there before the load, or this
  // selection would fall back as well.
  server_.spaces().addMember(shared, enrollment.accountId(), QStringLiteral("viewer"));
  waitForTask(selections_->save(AccountSpaceSelection(enrollment.accountId(), enrollment.deviceKeyId(), shared)));
  const auto directory = waitForTask(service_->loadSpaceDirectory());
  EXPECT_EQ(directory.selectedSpaceId(), shared);
  EXPECT_EQ(directory.selectedSpace().role(), ControlPlaneMembershipRole::viewer);
  // The two are the home Space and the shared one.
  EXPECT_EQ(directory.spaces().size(), 2u);
  EXPECT_EQ(
      waitForTask(service_->authorizedCameraSnapshot(shared, ControlPlaneMembershipRole::viewer)).cameras().size(), 0u);
  // The same Space was read without error a moment ago. Only the role the caller expects differs,
  // and the mismatch is reported as a protocol error.
  EXPECT_EQ(householdOutcome(service_->authorizedCameraSnapshot(shared, ControlPlaneMembershipRole::owner)),
            "protocol:space_membership_role_mismatch");
}

TEST_F(HouseholdSharingServiceTest, UnauthorizedIsRepeatedExactlyOnce) {
  const AccountEnrollment enrollment = bootstrap();
  // Authenticating first puts the initial token request into the baseline. Otherwise the load
  // below could need a token anyway, and the count could not be put down to the 401.
  waitForTask(stack_->service.authenticateEnrollment());
  const QString spacesPath = QStringLiteral("/v1/control-plane/spaces");
  const QString tokenPath = QStringLiteral("/v1/control-plane/auth/tokens");
  const QByteArray refused = R"({"error":{"code":"invalid_credential","message":"x"}})";
  const int tokensBefore = server_.requestCount(tokenPath);
  // One injected fault answers one request. The first read gets the 401 and the repeat gets the
  // real answer: two reads and one new token.
  server_.injectFault(spacesPath, ControlPlaneFault::replacing(401, refused));
  EXPECT_EQ(householdOutcome(service_->loadSpaceDirectory()), "ok");
  EXPECT_EQ(server_.requestCount(spacesPath), 2);
  EXPECT_EQ(server_.requestCount(tokenPath), tokensBefore + 1);

  // Two faults refuse both the read and its repeat. The error then reaches the caller, and the
  // total goes from two to four with no third try.
  server_.injectFault(spacesPath, ControlPlaneFault::replacing(401, refused));
  server_.injectFault(spacesPath, ControlPlaneFault::replacing(401, refused));
  EXPECT_EQ(householdOutcome(service_->loadSpaceDirectory()), "api:invalid_credential");
  EXPECT_EQ(server_.requestCount(spacesPath), 4);

  // A 403 is not repeated.
  server_.injectFault(spacesPath,
                      ControlPlaneFault::replacing(403, R"({"error":{"code":"access_denied","message":"x"}})"));
  EXPECT_EQ(householdOutcome(service_->loadSpaceDirectory()), "api:access_denied");
  EXPECT_EQ(server_.requestCount(spacesPath), 5);
}

}  // namespace
}  // namespace qf
