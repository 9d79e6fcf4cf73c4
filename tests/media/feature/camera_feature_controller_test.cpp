// The lifecycle the camera feature controllers share: changes are published once and never after
// close, close runs the teardown once and waits for the work still kept, dispose begins it without
// waiting and drops the listeners, and a failed close can be tried again.
#include "media/feature/camera_feature_controller.h"

#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qf {
namespace {

using testing::processUntil;

// Equality by value is what lets a second publish(1) count as no change.
struct Counter {
  int value = 0;
  bool operator==(const Counter &) const = default;
};

// A feature whose work and teardown the test holds open and settles.
class HeldFeature final : public CameraFeatureController<Counter> {
 public:
  int teardowns = 0;
  bool failTeardown = false;
  // Holds the teardown open: until a test settles it, close() cannot complete.
  SharedOperation<> teardownGate;

  explicit HeldFeature() : CameraFeatureController(nullptr) {}

  void publish(int value) { setState(Counter{value}); }
  // The gate is copied into the tracked work, but copies share one outcome, so settling the test's
  // own copy ends the work.
  SharedOperation<> hold(SharedOperation<> gate) {
    return track([gate]() { return gate.result(); });
  }
  qint64 advance() { return nextGeneration(); }
  bool current(qint64 generation) const { return isCurrent(generation); }
  bool busy() const { return hasTrackedWork(); }

 private:
  QCoro::Task<> closeFeature() override { return teardown(this, teardownGate); }

  // Counts the attempt first, then waits for the tracked work and after it for the gate, and fails
  // only at the end.
  static QCoro::Task<> teardown(HeldFeature *self, SharedOperation<> gate) {
    ++self->teardowns;
    // Read before the first wait, so changing the flag later affects the next attempt and not the
    // running one.
    const bool fail = self->failTeardown;
    auto settling = self->settleTracked();
    co_await std::move(settling);
    auto waiting = gate.result();
    co_await std::move(waiting);
    if (fail) throw std::runtime_error("teardown failed");
  }
};

TEST(CameraFeatureControllerTest, PublishesChangesOnlyAndNothingAfterClose) {
  HeldFeature feature;
  int heard = 0;
  QObject::connect(&feature, &HeldFeature::stateChanged, [&] { ++heard; });
  // Publishing 1, 1 and 2 gives two notifications, as the repeated 1 changes nothing.
  feature.publish(1);
  feature.publish(1);
  feature.publish(2);
  EXPECT_EQ(heard, 2);
  const qint64 generation = feature.advance();
  EXPECT_TRUE(feature.current(generation));

  // The gate is opened before close() is awaited, as the wait could not end otherwise.
  feature.teardownGate.succeed();
  waitForTask(feature.close());
  EXPECT_TRUE(feature.isClosed());
  EXPECT_FALSE(feature.current(generation)) << "closing raises the generation";
  feature.publish(3);
  EXPECT_EQ(feature.state().value, 2);
  EXPECT_EQ(heard, 2);
}

TEST(CameraFeatureControllerTest, CloseRunsTheTeardownOnceAfterTheKeptWork) {
  HeldFeature feature;
  SharedOperation<> work;
  feature.hold(work);
  EXPECT_TRUE(feature.busy());
  bool firstDone = false;
  bool secondDone = false;
  // Both calls come before anything has settled, so they must share one teardown.
  QCoro::connect(feature.close(), &feature, [&] { firstDone = true; });
  QCoro::connect(feature.close(), &feature, [&] { secondDone = true; });
  feature.teardownGate.succeed();
  // The gate is already open here, so only the held work can keep the two calls waiting.
  EXPECT_FALSE(processUntil([&] { return firstDone || secondDone; }, std::chrono::milliseconds(100)))
      << "close waits for the kept work";
  work.succeed();
  ASSERT_TRUE(processUntil([&] { return firstDone && secondDone; }));
  EXPECT_EQ(feature.teardowns, 1);
  EXPECT_FALSE(feature.busy());
}

TEST(CameraFeatureControllerTest, DisposeBeginsCloseAndDropsListeners) {
  HeldFeature feature;
  int heard = 0;
  QObject::connect(&feature, &HeldFeature::stateChanged, [&] { ++heard; });
  feature.dispose();
  EXPECT_TRUE(feature.isClosed());
  // The gate is still shut, which shows that dispose() started the teardown and returned without
  // waiting. The close() below joins that same teardown.
  EXPECT_EQ(feature.teardowns, 1);
  feature.teardownGate.succeed();
  waitForTask(feature.close());
  EXPECT_EQ(feature.teardowns, 1);
  EXPECT_EQ(heard, 0);
}

TEST(CameraFeatureControllerTest, AFailedCloseIsTriedAgain) {
  HeldFeature feature;
  feature.failTeardown = true;
  feature.teardownGate.succeed();
  // The failure reaches the caller and is not kept, so the next close() starts a second teardown.
  EXPECT_THROW(waitForTask(feature.close()), std::runtime_error);
  feature.failTeardown = false;
  waitForTask(feature.close());
  EXPECT_EQ(feature.teardowns, 2);
  waitForTask(feature.close());
  EXPECT_EQ(feature.teardowns, 2) << "a successful close is kept";
}

}  // namespace
}  // namespace qf
