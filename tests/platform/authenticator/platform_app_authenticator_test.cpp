/*
 * Checks that PlatformAppAuthenticator turns what the local authentication backend answers into
 * plain outcome values, so that callers need no error handling of their own. The tests and the
 * fake backend hold the same shared state: a test sets the answer or the support value, calls the
 * authenticator, and reads back the recorded reasons, options and stop count. The records grow
 * from call to call, so the front entry is the first prompt and the back entry the latest.
 */
#include "platform/authenticator/platform_app_authenticator.h"

#include "core/async/wait_for_task.h"
#include "support/fake_local_authentication.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using Code = LocalAuthenticationErrorCode;
using Outcome = AppAuthenticationOutcome;

TEST(PlatformAppAuthenticator, EveryEndingIsAnOutcome) {
  auto shared = std::make_shared<testing::FakeLocalAuthentication::Shared>();
  PlatformAppAuthenticator authenticator(std::make_unique<testing::FakeLocalAuthentication>(shared));
  // A bool is the backend's verdict and a Code is an error it reports. A missing passcode counts
  // as unavailable, while missing biometry is a failed attempt.
  const std::vector<std::pair<std::variant<bool, Code>, Outcome>> table = {
      {true, Outcome::authenticated},
      {false, Outcome::rejected},
      {Code::userCanceled, Outcome::canceled},
      {Code::systemCanceled, Outcome::canceled},
      {Code::timeout, Outcome::canceled},
      {Code::passcodeNotSet, Outcome::unavailable},
      {Code::biometryNotEnrolled, Outcome::failed},
      {Code::biometryNotAvailable, Outcome::failed},
      {Code::biometryTemporarilyUnavailable, Outcome::failed},
      {Code::lockout, Outcome::lockedOut},
      {Code::biometryLockout, Outcome::lockedOut},
      {Code::userFallback, Outcome::failed},
      {Code::other, Outcome::failed},
  };
  for (const auto &[answer, expected] : table) {
    shared->answer = answer;
    EXPECT_EQ(waitForTask(authenticator.authenticate()), expected);
  }
  shared->answer = true;
  EXPECT_EQ(waitForTask(authenticator.authenticateSensitiveAction()), Outcome::authenticated);
  EXPECT_EQ(shared->reasons.front(), QStringLiteral("Unlock Quillfence to view cameras and saved media."));
  EXPECT_EQ(shared->reasons.back(), QStringLiteral("Confirm permanent Quillfence account deletion."));
  // Belongs to the sensitive prompt, the last one shown.
  const LocalAuthenticationOptions &options = shared->options.back();
  EXPECT_FALSE(options.biometricOnly);
  EXPECT_FALSE(options.persistAcrossAppSwitch);
  EXPECT_FALSE(options.showErrorDialogs);
  EXPECT_TRUE(options.sensitiveTransaction);
  waitForTask(authenticator.cancel());
  EXPECT_EQ(shared->stops, 1);
}

TEST(PlatformAppAuthenticator, AvailabilityNeverThrows) {
  auto shared = std::make_shared<testing::FakeLocalAuthentication::Shared>();
  PlatformAppAuthenticator authenticator(std::make_unique<testing::FakeLocalAuthentication>(shared));
  EXPECT_EQ(waitForTask(authenticator.checkAvailability()), AppAuthenticationAvailability::available);
  shared->supported = false;
  EXPECT_EQ(waitForTask(authenticator.checkAvailability()), AppAuthenticationAvailability::notConfigured);
  // An empty value is neither yes nor no. It has to read as temporary, because notConfigured would
  // claim a definite answer.
  shared->supported.reset();
  EXPECT_EQ(waitForTask(authenticator.checkAvailability()), AppAuthenticationAvailability::temporarilyUnavailable);
}

}  // namespace
}  // namespace qf
