/*
 * Drives a PrivacyCoverRevealHandshake by hand against a fake cover and a fake frame scheduler,
 * where each finishFrame() call stands for one frame ending. Arming asks for a frame, that frame
 * runs prepare on the cover, and a later one completes the reveal with the generation prepare
 * returned. The fixture's fields feed the option callbacks, so a test can change the owner
 * generation, the frame safety or the cover's answers between frames and the handshake meets the
 * change at its next step.
 */
#include "platform/privacy_cover/privacy_cover_reveal_handshake.h"

#include "support/fake_privacy_cover.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::FakeFrameScheduler;
using testing::FakePrivacyCover;

class PrivacyCoverRevealHandshakeTest : public ::testing::Test {
 protected:
  PrivacyCoverRevealHandshakeOptions options() {
    PrivacyCoverRevealHandshakeOptions options;
    // The callbacks capture the fixture and read its fields when called, so a value changed after
    // the handshake was built still counts.
    options.cover = [this] { return &cover; };
    options.frameScheduler = [this] { return &scheduler; };
    options.isCurrent = [this](qint64 generation) { return generation == ownerGeneration; };
    options.frameIsSafe = [this] { return frameIsSafe; };
    options.ownerLabel = "Quillfence privacy cover";
    // Short, so the missing-frame test sees repeated requests soon. The other tests never run the
    // event loop and finish their frames by hand.
    options.frameWait = std::chrono::milliseconds(20);
    options.reportError = [this](std::exception_ptr error, const QString &context) {
      // An exception_ptr can be read only by rethrowing it. The report takes the form "context:
      // what", which the tests compare whole.
      try {
        std::rethrow_exception(error);
      } catch (const std::exception &e) {
        reports.push_back(context.toStdString() + ": " + e.what());
      }
    };
    return options;
  }

  FakePrivacyCover cover;
  FakeFrameScheduler scheduler;
  qint64 ownerGeneration = 1;
  bool frameIsSafe = true;
  std::vector<std::string> reports;
};

TEST_F(PrivacyCoverRevealHandshakeTest, RevealsOnlyAfterAFrameStartedAfterPrepare) {
  PrivacyCoverRevealHandshake handshake(options());
  handshake.armFor(1);
  EXPECT_EQ(cover.prepareCalls, 0) << "prepare waits for the next frame";
  scheduler.finishFrame();
  EXPECT_EQ(cover.prepareCalls, 1);
  EXPECT_TRUE(cover.completedGenerations.empty()) << "the frame that ran prepare does not count";
  EXPECT_EQ(scheduler.timings.size(), 1u);
  scheduler.finishFrame();
  // 7 is the generation the cover gave out at prepare, not the owner generation 1 passed to
  // armFor. The two are separate numbers.
  EXPECT_EQ(cover.completedGenerations, std::vector<qint64>{7});
  EXPECT_FALSE(cover.covered);
  EXPECT_TRUE(scheduler.timings.empty());
  EXPECT_TRUE(reports.empty());
}

TEST_F(PrivacyCoverRevealHandshakeTest, RefusedRevealsStopAfterThreePrepares) {
  cover.completeAnswers = {false, false, false, false};
  PrivacyCoverRevealHandshake handshake(options());
  handshake.armFor(1);
  // Ten frames are more than three attempts need at two frames each, one for prepare and one for
  // the reveal, so a fourth attempt would show in the counts.
  for (int i = 0; i < 10; ++i) scheduler.finishFrame();
  EXPECT_EQ(cover.prepareCalls, 3);
  EXPECT_EQ(cover.completedGenerations.size(), 3u);
  EXPECT_TRUE(cover.covered);
  EXPECT_EQ(reports, std::vector<std::string>{
                         "retrying the native privacy cover reveal: Native privacy cover reveal retry limit reached."});
  // A new arming starts over.
  cover.completeAnswers.clear();
  handshake.armFor(1);
  scheduler.finishFrame();
  scheduler.finishFrame();
  EXPECT_FALSE(cover.covered);
}

TEST_F(PrivacyCoverRevealHandshakeTest, UnsafeFramesAndChannelErrorsAreRetried) {
  frameIsSafe = false;
  cover.throwOnPrepare = true;
  PrivacyCoverRevealHandshake handshake(options());
  handshake.armFor(1);
  scheduler.finishFrame();  // prepare fails
  EXPECT_EQ(reports, std::vector<std::string>{"preparing the native privacy cover reveal: channel failure"});
  cover.throwOnPrepare = false;
  scheduler.finishFrame();  // second prepare
  scheduler.finishFrame();  // frame unsafe: retry
  EXPECT_TRUE(cover.completedGenerations.empty());
  frameIsSafe = true;
  scheduler.finishFrame();  // third prepare
  scheduler.finishFrame();
  // One prepare threw, one met an unsafe frame, and the third led to the reveal.
  EXPECT_EQ(cover.prepareCalls, 3);
  EXPECT_FALSE(cover.covered);
}

TEST_F(PrivacyCoverRevealHandshakeTest, MovingOnBeforeTheFrameSendsNoReveal) {
  PrivacyCoverRevealHandshake handshake(options());
  handshake.armFor(1);
  scheduler.finishFrame();
  // Without a callback registered here, the empty list after cancel would prove nothing.
  ASSERT_EQ(scheduler.timings.size(), 1u);
  ownerGeneration = 2;  // the owner went inactive
  handshake.cancel();
  EXPECT_TRUE(scheduler.timings.empty());
  scheduler.finishFrame();
  EXPECT_TRUE(cover.completedGenerations.empty());

  // A generation that moved on without cancel is caught at the next step.
  handshake.armFor(2);
  scheduler.finishFrame();
  ownerGeneration = 3;
  scheduler.finishFrame();
  EXPECT_TRUE(cover.completedGenerations.empty());
  EXPECT_TRUE(scheduler.timings.empty());
}

TEST_F(PrivacyCoverRevealHandshakeTest, NothingToRevealEndsQuietly) {
  cover.revealGeneration = std::nullopt;
  PrivacyCoverRevealHandshake handshake(options());
  handshake.armFor(1);
  scheduler.finishFrame();
  EXPECT_EQ(cover.prepareCalls, 1);
  EXPECT_TRUE(scheduler.timings.empty());
  scheduler.finishFrame();
  EXPECT_EQ(cover.prepareCalls, 1);
  EXPECT_TRUE(reports.empty());
}

TEST_F(PrivacyCoverRevealHandshakeTest, AMissingFrameIsRequestedAgainWithoutUsingAttempts) {
  PrivacyCoverRevealHandshake handshake(options());
  handshake.armFor(1);
  scheduler.finishFrame();
  const int requestsAfterPrepare = scheduler.frameRequests;
  QElapsedTimer waited;
  waited.start();
  // No frame finishes here, so the 20 ms wait has to run out again and again. The 20 s bound only
  // keeps a failing test from looping forever.
  while (scheduler.frameRequests < requestsAfterPrepare + 3 && waited.elapsed() < 20000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  EXPECT_GE(scheduler.frameRequests, requestsAfterPrepare + 3);
  EXPECT_EQ(cover.prepareCalls, 1);
  EXPECT_EQ(scheduler.timings.size(), 1u);
  scheduler.finishFrame();
  EXPECT_FALSE(cover.covered);
}

TEST_F(PrivacyCoverRevealHandshakeTest, DisposedHandshakeDoesNothing) {
  auto handshake = std::make_unique<PrivacyCoverRevealHandshake>(options());
  handshake->armFor(1);
  handshake->dispose();
  // Disposal is final: arming afterwards must not bring the handshake back.
  handshake->armFor(1);
  scheduler.finishFrame();
  EXPECT_EQ(cover.prepareCalls, 0);
  // Destroying it with a callback still registered at the scheduler is safe.
  handshake = std::make_unique<PrivacyCoverRevealHandshake>(options());
  handshake->armFor(1);
  handshake.reset();
  // The scheduler belongs to the fixture and outlives the handshake, so the requested frame still
  // finishes after the handshake is gone.
  scheduler.finishFrame();
  EXPECT_EQ(cover.prepareCalls, 0);
}

}  // namespace
}  // namespace qf
