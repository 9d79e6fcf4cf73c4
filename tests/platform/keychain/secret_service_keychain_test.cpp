// The keychain over a real Secret Service: gnome-keyring in a private D-Bus session.
#include "platform/keychain/secret_service_keychain.h"

#include "core/async/wait_for_task.h"
#include "security/store/platform_secret_store.h"
#include "support/private_secret_service.h"
#include "support/test_bytes.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

// The tests share one keyring session through the static service, so items left by one test are
// visible to the next. Each test therefore clears the keyring or uses a key of its own. When a
// tool is missing, service stays null and SetUp skips the test before anything dereferences it.
class SecretServiceKeychainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::PrivateSecretService::missingToolReason().isEmpty()) return;
    service = new testing::PrivateSecretService();
    // The result is only stored here, so that SetUp can fail each test with the reason.
    started = service->start();
  }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }
  void SetUp() override {
    const QString missing = testing::PrivateSecretService::missingToolReason();
    // This has to come before the check of started, whose failure message reads from service,
    // which is null when a tool is missing.
    if (!missing.isEmpty()) GTEST_SKIP() << "Secret Service tests need " << missing.toStdString();
    ASSERT_TRUE(started) << service->failureReason().toStdString();
  }

  // Runs secret-tool on the private bus; its standard output.
  static QByteArray secretTool(const QStringList &arguments, const QByteArray &input = {}) {
    QProcess tool;
    tool.setProcessEnvironment(service->environment());
    tool.start(QStringLiteral("secret-tool"), arguments);
    tool.write(input);
    // secret-tool reads the secret to store from its standard input until the end, so without
    // closing the channel it would wait until the timeout of 20 seconds.
    tool.closeWriteChannel();
    tool.waitForFinished(20000);
    return tool.readAllStandardOutput();
  }

  static inline testing::PrivateSecretService *service = nullptr;
  static inline bool started = false;
};

TEST_F(SecretServiceKeychainTest, StoresReadsListsAndErasesOnlyItsOwnItems) {
  SecretServiceKeychain keychain;
  // Items left by another test would upset the comparison of the whole map below.
  waitForTask(keychain.deleteAll());
  // Another application's item with the same attribute name and value.
  secretTool({QStringLiteral("store"), QStringLiteral("--label=other"), QStringLiteral("xdg:schema"),
              QStringLiteral("org.example.Other"), QStringLiteral("key"), QStringLiteral("quillfence.a.v1")},
             "foreign");

  // The value becomes the bytes 'x', 0 and 255. A zero would cut a C string short and 0xFF is not
  // valid UTF-8, so reading it back unchanged shows that values are handled as raw bytes.
  SecretBytes binary = testing::secretOf("x");
  binary.push_back(0);
  binary.push_back(0xFF);
  waitForTask(keychain.write(QStringLiteral("quillfence.a.v1"), testing::secretOf("first")));
  // A second write to a key replaces the value, as the read and the full listing below both
  // confirm.
  waitForTask(keychain.write(QStringLiteral("quillfence.a.v1"), testing::secretOf("second")));
  waitForTask(keychain.write(QStringLiteral("quillfence.b.v1"), binary));
  EXPECT_EQ(waitForTask(keychain.read(QStringLiteral("quillfence.a.v1"))), testing::secretOf("second"));
  EXPECT_EQ(waitForTask(keychain.read(QStringLiteral("quillfence.b.v1"))), binary);
  EXPECT_FALSE(waitForTask(keychain.read(QStringLiteral("quillfence.c.v1"))));

  const auto all = waitForTask(keychain.readAll());
  // Comparing the whole map also shows that the foreign item is not listed: it has the same key as
  // the first entry, but another schema.
  EXPECT_EQ(all, (std::map<QString, SecretBytes>{{QStringLiteral("quillfence.a.v1"), testing::secretOf("second")},
                                                 {QStringLiteral("quillfence.b.v1"), binary}}));

  waitForTask(keychain.remove(QStringLiteral("quillfence.a.v1")));
  waitForTask(keychain.remove(QStringLiteral("quillfence.a.v1")));  // absent: still fine
  EXPECT_FALSE(waitForTask(keychain.read(QStringLiteral("quillfence.a.v1"))));
  waitForTask(keychain.deleteAll());
  EXPECT_TRUE(waitForTask(keychain.readAll()).empty());

  // Neither the removals nor deleteAll() above may touch the foreign item, although its key
  // matches one that was erased.
  EXPECT_EQ(secretTool({QStringLiteral("lookup"), QStringLiteral("xdg:schema"), QStringLiteral("org.example.Other"),
                        QStringLiteral("key"), QStringLiteral("quillfence.a.v1")}),
            QByteArray("foreign"));
}

TEST_F(SecretServiceKeychainTest, TheStoreErasesAndVerifiesOverTheRealService) {
  PlatformSecretStore store(std::make_unique<SecretServiceKeychain>());
  waitForTask(store.write(QStringLiteral("quillfence.installation.id.v1"), testing::secretOf("qf_value")));
  EXPECT_EQ(waitForTask(store.read(QStringLiteral("quillfence.installation.id.v1"))), testing::secretOf("qf_value"));
  waitForTask(store.deleteAllVerified());
  // The lambda captures nothing, so the coroutine does not depend on the closure once it has
  // suspended. The lease is taken by reference and must stay valid until the read has finished.
  const bool gone =
      waitForTask(store.withVerifiedErasureReads<bool>([](SecretStoreErasureLease &lease) -> QCoro::Task<bool> {
        const auto value = co_await lease.read(QStringLiteral("quillfence.installation.id.v1"));
        co_return !value.has_value();
      }));
  EXPECT_TRUE(gone);
}

// The keyring daemon crashes and comes back under a running application: while it is gone every call
// fails as unavailable, and once it is back the same store and keychain object work again, with the
// items stored before, without a restart of the application.
TEST_F(SecretServiceKeychainTest, ARunningStoreRecoversWhenTheKeyringDaemonComesBack) {
  const QString key = QStringLiteral("quillfence.restart.v1");
  PlatformSecretStore store(std::make_unique<SecretServiceKeychain>());
  waitForTask(store.write(key, testing::secretOf("before")));
  // The store has now used the daemon successfully, so the calls below exercise an object that was
  // working before the crash.
  ASSERT_EQ(waitForTask(store.read(key)), testing::secretOf("before"));

  service->killKeyring();
  EXPECT_EQ(testing::failureOf<KeychainException>(store.read(key)), KeychainFailure::unavailable);
  // The other tests use this daemon as well, so it has to be running again whatever their order.
  ASSERT_TRUE(service->startKeyring()) << service->failureReason().toStdString();

  EXPECT_EQ(waitForTask(store.read(key)), testing::secretOf("before"));
  waitForTask(store.write(key, testing::secretOf("after")));
  EXPECT_EQ(waitForTask(store.read(key)), testing::secretOf("after"));
  // A separate keychain object has to fetch the item itself, so a value merely remembered by the
  // store would not pass. Only this key is counted, as the shared keyring may hold others.
  SecretServiceKeychain fresh;
  EXPECT_EQ(waitForTask(fresh.readAll()).count(key), 1u);
  // Takes the key out of the shared keyring again and shows that removal works after the restart
  // too.
  waitForTask(store.remove(key));
  EXPECT_FALSE(waitForTask(store.read(key)));
}

}  // namespace
}  // namespace qf
