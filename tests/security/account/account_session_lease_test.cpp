// A session's lifetime on the monotonic clock: a device wall clock that runs ahead of the server's
// never ages a session this process obtained, also after a round trip through the keychain record,
// whose format stays the same; a session stored by an earlier run is judged on the wall clock.
#include "security/account/account_session.h"

#include "core/async/wait_for_task.h"
#include "core/monotonic_clock.h"
#include "platform/keychain/in_memory_keychain.h"
#include "security/store/platform_secret_store.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace qf {
namespace {

const QString kSessionAccount = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA");
const QString kSessionDevice = QStringLiteral("AQAAAAAAAAAAAAAAAAAAAA");
const QString kSessionSpace = QStringLiteral("AgAAAAAAAAAAAAAAAAAAAA");

AccountSession sessionExpiringAt(qint64 expiresAtEpochMs, char tokenFill = 'A') {
  const std::string token(43, tokenFill);
  return AccountSession(SecretBytes(token.begin(), token.end()), 1, kSessionAccount, kSessionDevice, expiresAtEpochMs,
                        kSessionSpace);
}

TEST(AccountSessionLeaseTest, AFreshSessionIsJudgedOnTheMonotonicClock) {
  // The server's expiry lies an hour behind this device's wall clock, with 15 minutes left by the server.
  const qint64 serverExpiry = QDateTime::currentMSecsSinceEpoch() - 3600 * 1000;
  const AccountSession stale = sessionExpiringAt(serverExpiry);
  EXPECT_TRUE(stale.isExpired()) << "without a lease the wall clock decides";
  const AccountSession fresh = stale.withMonotonicLease(quillfenceMonotonicNow(), 15 * 60 * 1000);
  EXPECT_FALSE(fresh.isExpired());
  EXPECT_TRUE(stale.withMonotonicLease(quillfenceMonotonicNow(), 0).isExpired());
  EXPECT_TRUE(
      stale.withMonotonicLease(quillfenceMonotonicNow() - std::chrono::minutes(16), 15 * 60 * 1000).isExpired());
}

TEST(AccountSessionLeaseTest, TheLeaseSurvivesTheKeychainRecordOfThisRunOnly) {
  PlatformSecretStore store(std::make_unique<InMemoryKeychain>());
  AccountSessionVault vault(store);
  const qint64 serverExpiry = QDateTime::currentMSecsSinceEpoch() - 3600 * 1000;
  const AccountSession fresh = sessionExpiringAt(serverExpiry).withMonotonicLease(quillfenceMonotonicNow(), 600000);
  waitForTask(vault.save(fresh));
  const auto loaded = waitForTask(vault.load());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->isSameSession(fresh));
  EXPECT_FALSE(loaded->isExpired());
  const std::string stored = [&] {
    const auto bytes = waitForTask(store.read(QString::fromLatin1(AccountSessionVault::kStorageKey)));
    return std::string(bytes->begin(), bytes->end());
  }();
  EXPECT_EQ(stored.find("lease"), std::string::npos) << "the record keeps its format";

  // Another session in the record (as an earlier run left it) has no lease of this run.
  waitForTask(vault.save(sessionExpiringAt(serverExpiry, 'Q')));
  EXPECT_TRUE(waitForTask(vault.load())->isExpired());
}

}  // namespace
}  // namespace qf
