// The media producer registry with producers whose release and completion a test settles: an
// empty close, producers that finish on their own, a completion that fails and is retried, and
// registration after close. Recorders as producers are covered with their own close signal.
#include "media/recording/media_producer_registry.h"

#include "media/recording/recording_test_support.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

// Keeps the two things a registry deals with apart: the closer only asks the producer to end,
// while completion says that it has ended. With completeOnClose false, asking does not settle
// completion, and the test decides its outcome.
struct ScriptedProducer {
  int closes = 0;
  bool completeOnClose = true;
  SharedOperation<> completion;

  // The returned function points back to this producer, which must stay alive until the registry
  // has called it.
  QuillfenceMediaProducerRegistry::Close closer() {
    return [this]() -> QCoro::Task<> {
      ++closes;
      if (completeOnClose) completion.succeed();
      co_return;
    };
  }
};

TEST(MediaProducerRegistryTest, CloseWaitsForEveryProducerToFinish) {
  QuillfenceMediaProducerRegistry registry;
  waitForTask(registry.close());  // empty: completes at once
  EXPECT_TRUE(registry.admissionClosed());

  QuillfenceMediaProducerRegistry second;
  ScriptedProducer early, late;
  second.registerProducer(early.closer(), early.completion);
  second.registerProducer(late.closer(), late.completion);
  early.completion.succeed();  // finished on its own before the quiesce
  // The registry drops a finished producer through the event loop, so the count is awaited before
  // it is checked.
  testing::processUntil([&] { return second.producerCount() == 1; });
  EXPECT_EQ(second.producerCount(), 1);
  waitForTask(second.close());
  // The finished producer had already left the registry, so only the late one is asked to close.
  EXPECT_EQ(early.closes, 0);
  EXPECT_EQ(late.closes, 1);
  EXPECT_EQ(second.producerCount(), 0);
}

TEST(MediaProducerRegistryTest, AFailedCompletionFailsTheCloseAndIsTriedAgain) {
  QuillfenceMediaProducerRegistry registry;
  ScriptedProducer producer;
  producer.completeOnClose = false;
  // The completion has failed before it is registered, so each close finds the same failure.
  producer.completion.fail(std::make_exception_ptr(std::runtime_error("release failed")));
  registry.registerProducer(producer.closer(), producer.completion);
  EXPECT_THROW(waitForTask(registry.close()), QuillfenceMediaProducerCleanupException);
  EXPECT_EQ(producer.closes, 1);
  EXPECT_THROW(waitForTask(registry.close()), QuillfenceMediaProducerCleanupException);
  EXPECT_EQ(producer.closes, 2);
  // The failed producer stays registered, which is why the second close() calls its closer again
  // and throws again instead of reporting success.
  EXPECT_EQ(registry.producerCount(), 1);
}

TEST(MediaProducerRegistryTest, RegistrationAfterCloseIsRefusedButStillClosed) {
  QuillfenceMediaProducerRegistry registry;
  waitForTask(registry.close());
  ScriptedProducer producer;
  try {
    registry.registerProducer(producer.closer(), producer.completion);
    ADD_FAILURE() << "admitted";
  } catch (const MediaProducerAdmissionClosedError &e) {
    EXPECT_STREQ(e.what(), "Media producer admission is closed.");
  }
  // The refused call throws to its caller, yet the closer is still run, in the background. Waiting
  // for it shows that a producer arriving too late is not left open.
  EXPECT_TRUE(testing::processUntil([&] { return producer.closes == 1 && registry.producerCount() == 0; }));
}

TEST(MediaProducerRegistryTest, ARecorderIsAProducerUntilItsCloseHasFinished) {
  testing::ScriptedAdapter adapter;
  testing::ScriptedStore store;
  testing::ManualRecorderTime time;
  auto recorder =
      std::make_shared<MotionEventClipRecorder>(MotionEventClipRecorder::Callbacks{}, &adapter, &store,
                                                MotionEventClipRecorder::kDefaultRecordingDuration, time.seams());
  QuillfenceMediaProducerRegistry registry;
  // The lambda shares ownership of the recorder, and closedCompletion() serves as the completion
  // the registry waits for. No clip is triggered, so the empty callbacks are enough.
  registry.registerProducer([recorder]() { return recorder->close(); }, recorder->closedCompletion());
  EXPECT_EQ(registry.producerCount(), 1);
  waitForTask(registry.close());
  EXPECT_FALSE(recorder->canAcceptTriggers());
  EXPECT_TRUE(recorder->closedCompletion().succeeded());
  EXPECT_EQ(registry.producerCount(), 0);
}

}  // namespace
}  // namespace qf
