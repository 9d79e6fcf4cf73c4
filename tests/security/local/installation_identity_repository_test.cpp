/*
 * These tests check that an installation gets one random device id, keeps it, and refuses to go on
 * when the stored value cannot be relied on. Repositories are created over one shared secret store
 * on an in-memory keychain, whose contents, call counts and hooks let a test plant values, count
 * writes and hold calls back. The path under test is to read the record, create and write an id if
 * there is none, and read it back for comparison. The last test covers shutdown, where a load
 * already running may finish but new ones are turned away.
 */
#include "security/local/installation_identity_repository.h"

#include "platform/keychain/in_memory_keychain.h"
#include "security/local/local_security_state_error.h"
#include "security/store/platform_secret_store.h"
#include "security/store/secret_vault_support.h"
#include "support/test_helpers.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace qf {
namespace {

constexpr auto identityMessageOf = testing::messageOf<LocalSecurityStateError>;

class InstallationIdentityTest : public ::testing::Test {
 protected:
  InstallationIdentityTest() {
    auto owned = std::make_unique<InMemoryKeychain>();
    // Taken before the move: the store owns the keychain, and this pointer is the test's way in.
    keychain = owned.get();
    store = std::make_unique<PlatformSecretStore>(std::move(owned));
  }
  const QString key = QString::fromLatin1(kInstallationIdentityKey);
  InMemoryKeychain *keychain;
  std::unique_ptr<PlatformSecretStore> store;
};

TEST_F(InstallationIdentityTest, CreatedOnceAndSharedByConcurrentCallers) {
  InstallationIdentityRepository repository(*store);
  auto first = repository.loadOrCreate();
  auto second = repository.loadOrCreate();
  InstallationIdentityRepository other(*store);
  // Three loads are started before one is awaited, two on one repository and one on another, so
  // sharing has to work across repositories on the same store too.
  auto third = other.loadOrCreate();
  const InstallationIdentity a = waitForTask(std::move(first));
  EXPECT_EQ(waitForTask(std::move(second)), a);
  EXPECT_EQ(waitForTask(std::move(third)), a);
  EXPECT_EQ(keychain->callCount(KeychainOperation::write), 1);
  // The prefix and 43 characters of URL-safe base64, which is the unpadded length of 32 bytes.
  // With \A and \z the whole id must match, without even a trailing newline.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("\\Aqf_[A-Za-z0-9_-]{43}\\z")).match(a.deviceId()).hasMatch());
  EXPECT_EQ(a.toString(), QStringLiteral("InstallationIdentity(deviceId: [REDACTED])"));
  EXPECT_EQ(waitForTask(repository.loadOrCreate()), a);
  EXPECT_EQ(keychain->callCount(KeychainOperation::write), 1);
}

TEST_F(InstallationIdentityTest, AnInvalidStoredIdentityRequiresReEnrollment) {
  const QString valid = QStringLiteral("qf_") + QString(43, u'A');
  // A valid id has 46 characters. These are one too short, two of the right length that end in a
  // character of the standard base64 alphabet but not the URL-safe one, one too long, and one with
  // the prefix in upper case.
  for (const QString &stored : {valid.left(45), valid.left(45) + u'+', valid.left(45) + u'/', valid + u'A',
                                QStringLiteral("QF_") + QString(43, u'A')}) {
    keychain->items()[key] = secretText(stored.toStdString());
    InstallationIdentityRepository repository(*store);
    EXPECT_EQ(identityMessageOf(repository.loadOrCreate()),
              "Stored installation identity is invalid; device re-enrollment is required.")
        << stored.toStdString();
  }
  keychain->items()[key] = secretText(valid.toStdString());
  // The same repository code accepts the unchanged id, so the refusals above come from the small
  // changes.
  EXPECT_EQ(waitForTask(InstallationIdentityRepository(*store).loadOrCreate()).deviceId(), valid);
}

TEST_F(InstallationIdentityTest, BadEntropyAndDisagreeingReadBackAreRefused) {
  // One byte fewer than the 32 that the id encodes. The empty keychain below shows that the
  // refusal comes before the write.
  InstallationIdentityRepository shortRandom(*store, [](qsizetype) { return QByteArray(31, 'x'); });
  EXPECT_EQ(identityMessageOf(shortRandom.loadOrCreate()), "The secure entropy source returned invalid bytes.");
  EXPECT_TRUE(keychain->items().empty());

  // The replacement has the right prefix and length, so it is the comparison with the written id
  // that has to catch it.
  keychain->setAfterCall([this](const KeychainCall &call) -> QCoro::Task<> {
    if (call.operation == KeychainOperation::write)
      keychain->items()[call.key] = secretText("qf_" + std::string(43, 'B'));
    co_return;
  });
  InstallationIdentityRepository repository(*store);
  EXPECT_EQ(identityMessageOf(repository.loadOrCreate()), "Installation identity write conflict.");
}

TEST_F(InstallationIdentityTest, QuiesceWaitsForTheLoadInFlightAndRefusesForGood) {
  KeychainCallGate gate;
  // The lambda holds a copy of the gate, and the release() on the original below still reaches it:
  // copies share one state.
  keychain->setBeforeCall([gate](const KeychainCall &) -> QCoro::Task<> { co_await gate.wait(); });
  InstallationIdentityRepository repository(*store);
  auto load = repository.loadOrCreate();
  bool quiesced = false;
  // The coroutine takes parameters instead of captures because the lambda object is gone at the
  // end of this statement, while the coroutine goes on using the two locals.
  auto quiesce = [](InstallationIdentityRepository &r, bool &flag) -> QCoro::Task<> {
    co_await r.quiesceForAccountDeletion();
    flag = true;
  }(repository, quiesced);
  EXPECT_FALSE(quiesced);
  // Refused while the gate is still closed, so the call did not wait for the keychain or join the
  // load in flight.
  EXPECT_EQ(identityMessageOf(repository.loadOrCreate()), "Installation identity repository is quiesced.");
  gate.release();
  waitForTask(std::move(quiesce));
  EXPECT_TRUE(quiesced);
  // The load was accepted before the quiesce and must therefore finish without an exception.
  waitForTask(std::move(load));
  EXPECT_EQ(identityMessageOf(repository.loadOrCreate()), "Installation identity repository is quiesced.");
}

}  // namespace
}  // namespace qf
