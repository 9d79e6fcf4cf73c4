/*
 * Checks how asynchronous work is tied to the life of the object that owns it: a result reaches
 * the waiter while the owner stays, and goes to a release callback once the owner has ended or
 * gone. Each test starts a coroutine, settles a SharedOperation by hand and turns the event loop
 * with processUntil, so the order of settling, ending and resuming is under the test's control.
 * The later tests apply the same rule to dialogs and to the slot that admits one modal at a time.
 */
#include "presentation/common/screen_work.h"

#include "support/test_helpers.h"

#include <QApplication>
#include <QDialog>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace qf {
namespace {

using std::chrono::milliseconds;
using testing::processUntil;

// What a waiter of ScreenWork::keep saw, filled in when it resumes.
struct Seen {
  // Set last on both the normal and the failing path, so the other two fields are final once it is
  // true.
  bool resumed = false;
  std::optional<int> value;
  bool threw = false;
};

// The coroutine runs at once up to its first suspension and goes on after the caller drops the
// returned task. The shared pointers are taken by value so that the frame keeps both records alive
// until it finishes.
QCoro::Task<> waitInto(ScreenWork *work, QCoro::Task<int> task, std::shared_ptr<std::vector<int>> released,
                       std::shared_ptr<Seen> seen, milliseconds bound = milliseconds(-1)) {
  try {
    auto keeping = work->keep<int>(
        std::move(task), [released](int late) { released->push_back(late); }, bound);
    seen->value = co_await std::move(keeping);
  } catch (const std::runtime_error &) {
    seen->threw = true;
  }
  seen->resumed = true;
}

struct Waiting {
  SharedOperation<int> work;
  std::shared_ptr<std::vector<int>> released = std::make_shared<std::vector<int>>();
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

TEST(ScreenWorkTest, AResultIsAppliedOnlyWhileItsOwnerStaysAndReleasedOtherwise) {
  // The owner stays: the waiter gets the value and nothing is released.
  auto owner = std::make_unique<QObject>();
  auto *work = new ScreenWork(owner.get());
  Waiting kept;
  (void)waitInto(work, kept.work.result(), kept.released, kept.seen);
  kept.work.succeed(7);
  ASSERT_TRUE(processUntil([&] { return kept.seen->resumed; }));
  EXPECT_EQ(kept.seen->value, 7);
  EXPECT_TRUE(kept.released->empty());

  // The owner goes first: its waiter wakes at once with nothing, before the work ends, and the value
  // that arrives afterwards is released exactly once and reaches nobody.
  Waiting gone;
  (void)waitInto(work, gone.work.result(), gone.released, gone.seen);
  // The guard is taken while the owner lives; after the reset the test asks the guard and no
  // longer touches the work pointer.
  const ScreenWork::Guard guard = work->guard();
  owner.reset();
  EXPECT_FALSE(guard.isOpen());
  ASSERT_TRUE(processUntil([&] { return gone.seen->resumed; }));
  EXPECT_FALSE(gone.seen->value.has_value());
  EXPECT_TRUE(gone.released->empty());
  gone.work.succeed(9);
  ASSERT_TRUE(processUntil([&] { return !gone.released->empty(); }));
  // One more turn of the loop gives a second release the chance to show before the list is
  // compared.
  QApplication::processEvents();
  EXPECT_EQ(*gone.released, std::vector<int>{9});
}

TEST(ScreenWorkTest, AValueThatArrivesBetweenItsEndAndTheWaitersTurnIsReleasedToo) {
  QObject owner;
  auto *work = new ScreenWork(&owner);
  Waiting kept;
  (void)waitInto(work, kept.work.result(), kept.released, kept.seen);
  // The value is already there when the work ends, but the loop has not turned since, so the
  // waiter has not seen it. It must then get nothing, and the 3 goes to the release callback.
  kept.work.succeed(3);
  // The waiter resumes on a later turn of the loop: the owner ends first.
  work->end();
  ASSERT_TRUE(processUntil([&] { return kept.seen->resumed; }));
  EXPECT_FALSE(kept.seen->value.has_value());
  EXPECT_EQ(*kept.released, std::vector<int>{3});
}

TEST(ScreenWorkTest, ABoundedWaitLeavesTheWorkRunningAndReleasesItsLateValue) {
  QObject owner;
  auto *work = new ScreenWork(&owner);
  Waiting kept;
  (void)waitInto(work, kept.work.result(), kept.released, kept.seen, milliseconds(10));
  ASSERT_TRUE(processUntil([&] { return kept.seen->resumed; }));
  EXPECT_FALSE(kept.seen->value.has_value());
  // The time-out ends this one wait only, which is why the 4 that arrives later still has to be
  // released.
  EXPECT_TRUE(work->isOpen()) << "a time-out does not end the owner's work";
  kept.work.succeed(4);
  ASSERT_TRUE(processUntil([&] { return !kept.released->empty(); }));
  EXPECT_EQ(*kept.released, std::vector<int>{4});
}

TEST(ScreenWorkTest, AFailureReachesAStayingOwnerAndIsDroppedForAGoneOne) {
  QObject owner;
  auto *work = new ScreenWork(&owner);
  Waiting failing;
  (void)waitInto(work, failing.work.result(), failing.released, failing.seen);
  failing.work.fail(std::make_exception_ptr(std::runtime_error("refused")));
  ASSERT_TRUE(processUntil([&] { return failing.seen->resumed; }));
  EXPECT_TRUE(failing.seen->threw);

  Waiting late;
  (void)waitInto(work, late.work.result(), late.released, late.seen);
  work->end();
  // A failure has no value to release, so after the end it simply disappears: the waiter resumes
  // with neither a value nor an exception.
  late.work.fail(std::make_exception_ptr(std::runtime_error("refused")));
  ASSERT_TRUE(processUntil([&] { return late.seen->resumed; }));
  EXPECT_FALSE(late.seen->threw);
  EXPECT_FALSE(late.seen->value.has_value());
}

TEST(ScreenWorkTest, StartAppliesWhileTheOwnerStaysAndWorkStartedAfterItsEndIsReleasedAtOnce) {
  QObject owner;
  auto *work = new ScreenWork(&owner);
  std::vector<int> applied;
  std::vector<int> released;
  SharedOperation<int> first;
  work->start<int>(
      first.result(), [&](int value) { applied.push_back(value); }, [&](int value) { released.push_back(value); });
  first.succeed(1);
  ASSERT_TRUE(processUntil([&] { return !applied.empty(); }));
  work->end();
  SharedOperation<int> second;
  // The operation is already finished when it is handed over, yet its value must go to the release
  // callback and not to the apply callback.
  second.succeed(2);
  work->start<int>(
      second.result(), [&](int value) { applied.push_back(value); }, [&](int value) { released.push_back(value); });
  ASSERT_TRUE(processUntil([&] { return !released.empty(); }));
  EXPECT_EQ(applied, std::vector<int>{1});
  EXPECT_EQ(released, std::vector<int>{2});
  int ended = 0;
  work->onEnd([&] { ++ended; });
  EXPECT_EQ(ended, 1) << "an end callback given after the end runs at once";
}

// The owner's dialogs: each becomes the owner's, and answers no once the owner ended or went.
TEST(ScreenWorkTest, ADialogBelongsToItsOwnerAndAnswersNoOnceTheOwnerEnds) {
  struct Case {
    const char *name;
    bool deleteOwner;  // else end() while the owner stays
  };
  for (const Case &c : {Case{"owner deleted", true}, Case{"work ended", false}}) {
    SCOPED_TRACE(c.name);
    QWidget window;
    auto *owner = new QWidget(&window);
    auto *work = new ScreenWork(owner);
    int ended = 0;
    work->onEnd([&] { ++ended; });
    // The dialog can be destroyed along with its owner, so it is watched through a QPointer and
    // tested for null before use.
    QPointer<QDialog> dialog = new QDialog(&window);
    std::optional<bool> answer;
    // The lambda captures nothing and takes pointers as parameters, because the closure is gone
    // after this statement while the coroutine still runs; parameters are kept in its frame.
    auto asking = [](ScreenWork *w, QDialog *d, std::optional<bool> *into) -> QCoro::Task<> {
      *into = co_await w->confirm(d);
    }(work, dialog, &answer);
    ASSERT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->parentWidget(), owner);
    EXPECT_TRUE(dialog->isWindow()) << "it stays a window of its own";
    if (c.deleteOwner) {
      delete owner;
    } else {
      work->end();
      EXPECT_FALSE(dialog && dialog->isVisible());
    }
    ASSERT_TRUE(processUntil([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
    // Deferred deletions are flushed here so that the dialog is gone in both cases, whichever way
    // its owner ended.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog.isNull());
    EXPECT_EQ(ended, 1);
  }
}

TEST(ScreenWorkTest, AnAcceptCountsOnlyIfTheOwnerStillStaysWhenItIsRead) {
  QWidget owner;
  auto *work = new ScreenWork(&owner);
  auto *dialog = new QDialog;
  std::optional<bool> answer;
  auto asking = [](ScreenWork *w, QDialog *d, std::optional<bool> *into) -> QCoro::Task<> {
    *into = co_await w->confirm(d);
  }(work, dialog, &answer);
  dialog->accept();
  // The accept has been given but the waiter has not resumed yet; ending the work in between turns
  // the answer into no.
  work->end();
  ASSERT_TRUE(processUntil([&] { return answer.has_value(); }));
  EXPECT_FALSE(*answer);
}

TEST(ModalSlotTest, AHoldFreesTheSlotOnEveryPath) {
  ModalSlot slot;
  {
    std::optional<ModalSlot::Hold> hold = slot.take();
    ASSERT_TRUE(hold.has_value());
    EXPECT_TRUE(slot.isHeld());
    EXPECT_FALSE(slot.take().has_value()) << "one at a time";
  }
  EXPECT_FALSE(slot.isHeld());
  try {
    // The hold is a local, so unwinding from the throw destroys it and frees the slot.
    std::optional<ModalSlot::Hold> hold = slot.take();
    throw std::runtime_error("a dialog that failed to open");
  } catch (const std::runtime_error &) {
  }
  EXPECT_FALSE(slot.isHeld());
  // A hold that outlives the slot's owner frees nothing it no longer has.
  std::optional<ModalSlot::Hold> outliving;
  {
    ModalSlot gone;
    // The hold is moved out of the temporary into the outer variable, so it is still there when
    // the slot is destroyed at the end of the block. The reset below then runs its destructor
    // without a slot.
    outliving.emplace(*gone.take());
  }
  outliving.reset();
}

}  // namespace
}  // namespace qf
