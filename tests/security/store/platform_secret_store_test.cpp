/*
 * Drives the platform secret store over an in-memory keychain and checks the order an account
 * deletion needs: quiesce, drain, erase, then verify by reading. Quiescing refuses normal calls
 * and waits for those in flight, and a lease grants reads again only after a verified erasure.
 * Hooks make chosen keychain calls fail, time out or wait at a gate, and call counts show whether
 * the store really reached the keychain. The last test covers the operation queues, which are
 * shared per store and lane name.
 */
#include "security/store/platform_secret_store.h"

#include "platform/keychain/in_memory_keychain.h"
#include "security/store/secret_vault_support.h"
#include "support/test_helpers.h"

#include <QCoroTimer>

#include <gtest/gtest.h>

namespace qf {
namespace {

// Waits for a task and gives the message of the exception it ended with, or nullopt when it
// completed. Tests compare with std::nullopt to state success.
constexpr auto outcomeOf = testing::messageOf<std::exception>;

// Lets queued coroutines and timers run for a moment.
void spin(int ms = 20) { waitForTask(QCoro::sleepFor(std::chrono::milliseconds(ms))); }

class PlatformSecretStoreTest : public ::testing::Test {
 protected:
  PlatformSecretStoreTest() {
    auto owned = std::make_unique<InMemoryKeychain>();
    // Taken before the move, because the store then owns the keychain. The pointer lets tests set
    // hooks and items for as long as the store lives.
    keychain = owned.get();
    store = std::make_unique<PlatformSecretStore>(std::move(owned));
  }

  InMemoryKeychain *keychain;
  std::unique_ptr<PlatformSecretStore> store;
};

constexpr char kQuiesced[] = "The application secure store is quiesced for account deletion.";

TEST_F(PlatformSecretStoreTest, KeysAndValuesAreCheckedBeforeAnyCall) {
  // A key of 96 characters is the longest accepted. The list below starts with 97 of the same
  // letter, so only the length can be the reason for that refusal.
  const QString longest(96, u'a');
  waitForTask(store->write(longest, secretText("v")));
  EXPECT_EQ(*waitForTask(store->read(longest)), secretText("v"));

  for (const QString &bad : {QString(97, u'a'), QStringLiteral("Quillfence.x.v1"), QString(), QStringLiteral("a/b"),
                             QStringLiteral("a b")}) {
    try {
      // Nothing is awaited here: an invalid key throws from the call itself, before a task exists.
      auto ignored = store->read(bad);
      ADD_FAILURE() << "accepted " << bad.toStdString();
    } catch (const SecretStoreArgumentError &error) {
      EXPECT_EQ(error.argumentName(), "key");
      EXPECT_STREQ(error.what(), "Secret keys must use lowercase namespaced characters only.");
    }
  }
  // The value is checked first, even when the key is also invalid.
  try {
    auto ignored = store->write(QStringLiteral("BAD"), SecretBytes());
    ADD_FAILURE();
  } catch (const SecretStoreArgumentError &error) {
    EXPECT_EQ(error.argumentName(), "value");
    EXPECT_STREQ(error.what(), "Secrets may not be empty.");
  }
  // The one write counted is the valid one at the top, so the refused write did not reach the
  // keychain.
  EXPECT_EQ(keychain->callCount(KeychainOperation::write), 1);
}

TEST_F(PlatformSecretStoreTest, QuiesceRefusesNormalCallsAndLeaseReadsPassAfterErasure) {
  waitForTask(store->write(QStringLiteral("quillfence.a.v1"), secretText("one")));
  waitForTask(store->quiesceForAccountDeletion());
  EXPECT_EQ(outcomeOf(store->read(QStringLiteral("quillfence.a.v1"))), kQuiesced);
  EXPECT_EQ(outcomeOf(store->write(QStringLiteral("quillfence.a.v1"), secretText("two"))), kQuiesced);
  EXPECT_EQ(outcomeOf(store->remove(QStringLiteral("quillfence.a.v1"))), kQuiesced);

  // Quiescing alone does not open the lease. Until deleteAllVerified has succeeded, the action is
  // refused.
  EXPECT_EQ(outcomeOf(store->withVerifiedErasureReads<bool>(
                [](SecretStoreErasureLease &) -> QCoro::Task<bool> { co_return true; })),
            "Verified secure-store erasure is required.");

  waitForTask(store->deleteAllVerified());
  EXPECT_TRUE(keychain->items().empty());
  const bool absent =
      waitForTask(store->withVerifiedErasureReads<bool>([](SecretStoreErasureLease &lease) -> QCoro::Task<bool> {
        const auto value = co_await lease.read(QStringLiteral("quillfence.a.v1"));
        co_return !value.has_value();
      }));
  EXPECT_TRUE(absent);

  // Inside the action: writes stay refused, erasing and nesting are refused; outside it reads stay refused.
  std::vector<std::string> inside;
  waitForTask(store->withVerifiedErasureReads<void>([&inside](SecretStoreErasureLease &lease) -> QCoro::Task<> {
    // Turns a refusal into text so that the action can go on to the next call. The refusals must
    // come from the awaited task: an exception thrown by the lease call itself would be raised
    // before this coroutine starts and would end the action.
    auto record = [&inside](QCoro::Task<> task) -> QCoro::Task<> {
      try {
        co_await std::move(task);
        inside.push_back("ok");
      } catch (const SecretStoreStateError &error) {
        inside.push_back(error.what());
      }
    };
    // Each call is a named task: g++ 12 mishandles temporaries with destructors inside co_await.
    auto write = record(lease.write(QStringLiteral("quillfence.a.v1"), secretText("x")));
    co_await std::move(write);
    auto erase = record(lease.deleteAllVerified());
    co_await std::move(erase);
    std::function<QCoro::Task<>(SecretStoreErasureLease &)> nothing = [](SecretStoreErasureLease &) -> QCoro::Task<> {
      co_return;
    };
    auto nested = record(lease.withVerifiedErasureReads<void>(nothing));
    co_await std::move(nested);
  }));
  EXPECT_EQ(inside, (std::vector<std::string>{kQuiesced, "Secure-store erase is unavailable during verification.",
                                              "Secure-store verification is already active."}));
  // The permission to read ends with the action, and the store is as closed as it was after
  // quiescing.
  EXPECT_EQ(outcomeOf(store->read(QStringLiteral("quillfence.a.v1"))), kQuiesced);
}

TEST_F(PlatformSecretStoreTest, ConcurrentErasuresShareOneAndAFailureErasesAgain) {
  keychain->items()[QStringLiteral("quillfence.a.v1")] = secretText("x");
  int failuresLeft = 1;
  keychain->setBeforeCall([&failuresLeft](const KeychainCall &call) -> QCoro::Task<> {
    // The operation is tested first, so other calls do not use up the counter. It goes from 1 to 0
    // on the first erasure, which throws, and the next one finds 0 and passes.
    if (call.operation == KeychainOperation::deleteAll && failuresLeft-- > 0) {
      throw KeychainException(KeychainFailure::unavailable);
    }
    co_return;
  });
  // Both requests are started before either is awaited, so the second joins the erasure already
  // running. They fail together, and the keychain sees one deleteAll.
  auto first = store->deleteAllVerified();
  auto second = store->deleteAllVerified();
  constexpr char kNotVerified[] = "The application secure-store erase was not verified.";
  EXPECT_EQ(outcomeOf(std::move(first)), kNotVerified);
  EXPECT_EQ(outcomeOf(std::move(second)), kNotVerified);
  EXPECT_EQ(keychain->callCount(KeychainOperation::deleteAll), 1);

  // A failed erasure is not remembered as the result. The new pair shares one fresh attempt, which
  // brings the count to 2.
  auto third = store->deleteAllVerified();
  auto fourth = store->deleteAllVerified();
  EXPECT_EQ(outcomeOf(std::move(third)), std::nullopt);
  EXPECT_EQ(outcomeOf(std::move(fourth)), std::nullopt);
  EXPECT_EQ(keychain->callCount(KeychainOperation::deleteAll), 2);
  EXPECT_TRUE(keychain->items().empty());

  // Items left behind after the delete make the erasure fail.
  auto leftovers = std::make_unique<InMemoryKeychain>();
  leftovers->items()[QStringLiteral("quillfence.b.v1")] = secretText("y");
  // The hook needs the raw pointer because the unique_ptr is moved into the store below and is
  // null from then on.
  leftovers->setAfterCall([raw = leftovers.get()](const KeychainCall &call) -> QCoro::Task<> {
    if (call.operation == KeychainOperation::deleteAll)
      raw->items()[QStringLiteral("quillfence.b.v1")] = secretText("y");
    co_return;
  });
  PlatformSecretStore stubborn(std::move(leftovers));
  EXPECT_EQ(outcomeOf(stubborn.deleteAllVerified()), kNotVerified);

  // An erasure that timed out may still have happened: an empty read-back verifies it.
  const auto timingOut = [](bool landed) {
    auto keychain = std::make_unique<InMemoryKeychain>();
    keychain->items()[QStringLiteral("quillfence.c.v1")] = secretText("z");
    auto hook = [](const KeychainCall &call) -> QCoro::Task<> {
      if (call.operation == KeychainOperation::deleteAll) throw KeychainException(KeychainFailure::timedOut);
      co_return;
    };
    // The same time-out is thrown either after the items are deleted or before. Only the hook's
    // position decides whether the read-back finds the keychain empty.
    if (landed) {
      keychain->setAfterCall(hook);
    } else {
      keychain->setBeforeCall(hook);
    }
    return std::make_unique<PlatformSecretStore>(std::move(keychain));
  };
  // The temporary store lives until the end of the full expression, so it outlasts the wait inside
  // outcomeOf.
  EXPECT_EQ(outcomeOf(timingOut(true)->deleteAllVerified()), std::nullopt);
  EXPECT_EQ(outcomeOf(timingOut(false)->deleteAllVerified()), kNotVerified);
}

TEST_F(PlatformSecretStoreTest, AFailedLeaseReadUnverifiesTheErasureEvenWhenTheActionCatchesIt) {
  waitForTask(store->deleteAllVerified());
  keychain->setBeforeCall([](const KeychainCall &call) -> QCoro::Task<> {
    if (call.operation == KeychainOperation::read) throw KeychainException(KeychainFailure::failed);
    co_return;
  });
  // The action swallows the exception and ends normally. The verification fails all the same, so
  // the store itself must note the failed read and cannot rely on what the action reports.
  auto verification = store->withVerifiedErasureReads<void>([](SecretStoreErasureLease &lease) -> QCoro::Task<> {
    try {
      co_await lease.read(QStringLiteral("quillfence.a.v1"));
    } catch (const KeychainException &) {
    }
  });
  EXPECT_EQ(outcomeOf(std::move(verification)), "Secure-store erasure verification did not complete.");
  keychain->setBeforeCall({});
  // The erasure is no longer trusted: the next request erases for real.
  waitForTask(store->deleteAllVerified());
  // One erasure came from the start of the test and one from the request just made. The count
  // would still be 1 if the first had been kept as verified.
  EXPECT_EQ(keychain->callCount(KeychainOperation::deleteAll), 2);
  // A verified erasure stays verified across a successful verification: no new keychain erasure.
  waitForTask(store->withVerifiedErasureReads<void>([](SecretStoreErasureLease &) -> QCoro::Task<> { co_return; }));
  waitForTask(store->deleteAllVerified());
  EXPECT_EQ(keychain->callCount(KeychainOperation::deleteAll), 2);
}

TEST_F(PlatformSecretStoreTest, TheDrainWaitsForEveryCallInFlight) {
  KeychainCallGate gate;
  // Only writes wait at the gate, and the hook's copy of it opens when the test releases its own.
  keychain->setBeforeCall([gate](const KeychainCall &call) -> QCoro::Task<> {
    if (call.operation == KeychainOperation::write) co_await gate.wait();
  });
  auto write = store->write(QStringLiteral("quillfence.a.v1"), secretText("v"));
  EXPECT_EQ(store->nativeCallsInFlight(), 1);
  bool drained = false;
  // The store and the flag are parameters and not captures, because the temporary lambda is gone
  // while its coroutine is still suspended. The flag shows when the drain ends without blocking
  // the test.
  auto drain = [](PlatformSecretStore &s, bool &flag) -> QCoro::Task<> {
    co_await s.quiesceForAccountDeletion();
    flag = true;
  }(*store, drained);
  // Gives the drain time to finish wrongly; without this pause the next check would prove little.
  spin();
  EXPECT_FALSE(drained);
  gate.release();
  waitForTask(std::move(write));
  waitForTask(std::move(drain));
  EXPECT_TRUE(drained);
  EXPECT_EQ(store->nativeCallsInFlight(), 0);
  waitForTask(store->quiesceForAccountDeletion());  // the same, finished drain
}

TEST_F(PlatformSecretStoreTest, ALateCallStaysTrackedAfterTheTimeOutAndItsResultIsDiscarded) {
  // A type known only to this test, so catching it shows that the bounded operation throws exactly
  // the object it was given.
  struct TimedOut {};
  KeychainCallGate gate;
  keychain->items()[QStringLiteral("quillfence.a.v1")] = secretText("v");
  keychain->setBeforeCall([gate](const KeychainCall &) -> QCoro::Task<> { co_await gate.wait(); });
  bool timedOut = false;
  try {
    waitForTask(runBoundedSecretStoreOperation([this] { return store->read(QStringLiteral("quillfence.a.v1")); },
                                               TimedOut{}, std::chrono::milliseconds(50)));
  } catch (const TimedOut &) {
    timedOut = true;
  }
  EXPECT_TRUE(timedOut);
  // The time-out frees the caller but does not stop the keychain call. The store goes on counting
  // it, and the drain below must wait for it.
  EXPECT_EQ(store->nativeCallsInFlight(), 1);
  bool drained = false;
  auto drain = [](PlatformSecretStore &s, bool &flag) -> QCoro::Task<> {
    co_await s.quiesceForAccountDeletion();
    flag = true;
  }(*store, drained);
  spin();
  EXPECT_FALSE(drained);
  // The late read may now finish. Its caller has already left with TimedOut, so the value goes to
  // nobody, but the count still has to fall to zero.
  gate.release();
  waitForTask(std::move(drain));
  EXPECT_EQ(store->nativeCallsInFlight(), 0);

  // A synchronous throw of the call becomes the bounded operation's failure.
  EXPECT_THROW(
      waitForTask(runBoundedSecretStoreOperation([this] { return store->read(QStringLiteral("BAD")); }, TimedOut{})),
      SecretStoreArgumentError);
}

TEST(SecretVaultLanes, OneLanePerStoreAndName) {
  PlatformSecretStore first(std::make_unique<InMemoryKeychain>());
  PlatformSecretStore second(std::make_unique<InMemoryKeychain>());
  KeychainCallGate gate;
  std::vector<std::string> events;
  // The name and the gate are parameters and so live in the coroutine frame. An empty gate lets
  // the operation end without waiting.
  auto op = [&events](std::string name, std::optional<KeychainCallGate> wait) -> QCoro::Task<> {
    events.push_back(name + " start");
    if (wait) co_await wait->wait();
    events.push_back(name + " end");
  };
  // Two vault objects over the same store and lane share one queue; another store's lane does not.
  auto a =
      sharedSecretVaultOperationQueue(first, QStringLiteral("quillfence.lane.v1")).run([&] { return op("a", gate); });
  auto b =
      sharedSecretVaultOperationQueue(first, QStringLiteral("quillfence.lane.v1")).run([&] { return op("b", {}); });
  auto c =
      sharedSecretVaultOperationQueue(second, QStringLiteral("quillfence.lane.v1")).run([&] { return op("c", {}); });
  auto d =
      sharedSecretVaultOperationQueue(first, QStringLiteral("quillfence.other.v1")).run([&] { return op("d", {}); });
  // These two finish while "a" is still held at the gate, which shows that another store or
  // another name means another queue.
  waitForTask(std::move(c));
  waitForTask(std::move(d));
  // Checked before the release: "b" is queued behind "a" and may not even have started.
  EXPECT_EQ(std::count(events.begin(), events.end(), "b start"), 0);
  gate.release();
  waitForTask(std::move(a));
  waitForTask(std::move(b));
  const auto position = [&events](const std::string &event) { return std::find(events.begin(), events.end(), event); };
  EXPECT_LT(position("a end"), position("b start"));
  EXPECT_LT(position("c end"), position("a end"));
  try {
    // An empty lane name is refused by the call itself, with no operation queued.
    sharedSecretVaultOperationQueue(first, QString());
    ADD_FAILURE();
  } catch (const SecretStoreArgumentError &error) {
    EXPECT_EQ(error.argumentName(), "storageKey");
    EXPECT_STREQ(error.what(), "Must not be empty.");
  }
}

}  // namespace
}  // namespace qf
