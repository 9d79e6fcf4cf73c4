/*
 * Checks that a hook run before each keychain call can hold it back, make it fail or let it pass,
 * and that the call counts and stored items follow.
 */
#include "platform/keychain/in_memory_keychain.h"

#include "core/async/wait_for_task.h"
#include "support/test_bytes.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(InMemoryKeychain, HooksHoldFailAndAlterCalls) {
  InMemoryKeychain keychain;
  waitForTask(keychain.write(QStringLiteral("a"), testing::secretOf("1")));
  EXPECT_EQ(*waitForTask(keychain.read(QStringLiteral("a"))), testing::secretOf("1"));

  KeychainCallGate gate;
  // The hook holds a copy of the gate, so releasing the outer one must free a call waiting on the
  // copy.
  keychain.setBeforeCall([gate](const KeychainCall &call) -> QCoro::Task<> {
    if (call.operation == KeychainOperation::remove) co_await gate.wait();
    if (call.operation == KeychainOperation::readAll) throw KeychainException(KeychainFailure::unavailable);
  });
  auto held = keychain.remove(QStringLiteral("a"));
  // The removal has already started and waits in the hook: it counts as in flight, but the item is
  // still there.
  EXPECT_EQ(keychain.callsInFlight(), 1);
  EXPECT_EQ(keychain.items().count(QStringLiteral("a")), 1u);
  gate.release();
  waitForTask(std::move(held));
  EXPECT_EQ(keychain.callsInFlight(), 0);
  EXPECT_TRUE(keychain.items().empty());
  EXPECT_THROW(waitForTask(keychain.readAll()), KeychainException);
  // A call that the hook made fail is counted too.
  EXPECT_EQ(keychain.callCount(KeychainOperation::readAll), 1);
}

}  // namespace
}  // namespace qf
