// A session without a Secret Service: every call is a keychain failure, never a silent fallback.
#include "platform/keychain/secret_service_keychain.h"

#include "support/private_secret_service.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

// Binds the helper to one exception type, so the checks below compare only the kind of failure.
constexpr auto failureOf = testing::failureOf<KeychainException>;

TEST(SecretServiceUnavailable, EveryCallFailsAsUnavailable) {
  const QString missing = testing::PrivateSecretService::missingToolReason();
  if (!missing.isEmpty()) GTEST_SKIP() << "Secret Service tests need " << missing.toStdString();
  testing::PrivateSecretService bus;
  // The bus runs and only the keyring is left out, so the failures below come from the absent
  // service and not from an unreachable bus.
  ASSERT_TRUE(bus.start(testing::PrivateSecretService::Keyring::absent)) << bus.failureReason().toStdString();

  // Construction has to succeed even here; the absence is reported by the calls.
  SecretServiceKeychain keychain;
  const SecretBytes value{'v'};
  EXPECT_EQ(failureOf(keychain.write(QStringLiteral("quillfence.a.v1"), value)), KeychainFailure::unavailable);
  EXPECT_EQ(failureOf(keychain.read(QStringLiteral("quillfence.a.v1"))), KeychainFailure::unavailable);
  EXPECT_EQ(failureOf(keychain.readAll()), KeychainFailure::unavailable);
  EXPECT_EQ(failureOf(keychain.deleteAll()), KeychainFailure::unavailable);
}

}  // namespace
}  // namespace qf
