// The camera's motion clip controller over real clip recorders whose native side and store are
// scripted: phases as the user and the camera change, one clip per committed event with busy and
// duplicate events, the outcome of every event, recorder failures, retry and close.
#include "media/recording/camera_motion_event_clip_controller.h"

#include "media/recording/recording_test_support.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/fake/fake_webrtc_engine.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;
using ClipPhase = CameraMotionEventClipPhase;
using testing::processUntil;

// The epoch milliseconds serve as the event's identity in these tests: capturedAtUtc() and
// failedEvents_ are compared with them, and a repeated value stands for the same event. The image
// and zone data are the same for each event.
MotionDetectionEvent motionEventAt(qint64 epochMs) {
  return MotionDetectionEvent(QDateTime::fromMSecsSinceEpoch(epochMs, Qt::UTC), QByteArray("evidence"),
                              MotionEncodedImageFormat::png, 4, 4, 4, 4, 1,
                              {{QStringLiteral("full-frame"), MotionZoneMetrics{0.5, 16}}});
}

class CameraMotionEventClipControllerTest : public ::testing::Test {
 protected:
  // The controller calls this to get a recorder and hands in its own onSaved and onFailure, which
  // is how outcomes return to it. The lambda captures the fixture, so the fixture has to outlive
  // the controller's use of it.
  MotionEventClipRecorderFactory factory() {
    return [this](std::function<QCoro::Task<>(MediaLibraryItem)> onSaved,
                  std::function<QCoro::Task<>(MotionEventClipException)> onFailure)
               -> QCoro::Task<std::shared_ptr<MotionEventClipRecorder>> {
      // Counted before the failure check, so a preparation that throws counts as an attempt too.
      ++recordersMade_;
      // Thrown inside a coroutine, so the controller meets it when it awaits the task, not at the
      // call itself.
      if (failFactory_) throw std::logic_error("Motion event clips require an already-active local camera stream.");
      MotionEventClipRecorder::Callbacks callbacks;
      // Both stream callbacks read stream_ when they are called, so a test that resets or replaces
      // it changes what an existing recorder sees.
      callbacks.readCurrentStream = [this]() { return stream_; };
      // The null check matters: without it a null stream would equal a reset stream_ and pass as
      // current.
      callbacks.isCurrentStream = [this](const MediaStreamPtr &s) { return s && s == stream_; };
      callbacks.onSaved = std::move(onSaved);
      callbacks.onFailure = std::move(onFailure);
      callbacks.onUnquiescedNativeStart = []() -> QCoro::Task<> { co_return; };
      co_return std::make_shared<MotionEventClipRecorder>(
          std::move(callbacks), &adapter_, &store_, MotionEventClipRecorder::kDefaultRecordingDuration, time_.seams());
    };
  }

  // Without a factory the controller stays unavailable. Calling this again destroys the previous
  // controller, so a test closes that one first.
  void makeController(bool withFactory = true) {
    controller_ = std::make_unique<CameraMotionEventClipController>(
        [this](MediaLibraryItem item) { committed_.push_back(item); }, withFactory ? factory() : nullptr);
    controller_->setClipFailedCallback([this](QDateTime at) { failedEvents_.push_back(at.toMSecsSinceEpoch()); });
  }

  // Walks the controller to ready in two steps, enabled first and the camera second, checking the
  // waiting phase between them. A failed ASSERT here returns from this helper only, and the
  // calling test goes on.
  void readyController() {
    makeController();
    waitForTask(controller_->setEnabled(true));
    EXPECT_EQ(controller_->state().phase, ClipPhase::waitingForCamera);
    waitForTask(controller_->setCameraActive(true));
    ASSERT_EQ(controller_->state().phase, ClipPhase::ready);
  }

  // Runs while the adapter, store and clock still exist, so a clip left running by a test can be
  // stopped and discarded. Closing again after a test has already closed the controller is
  // allowed.
  void TearDown() override {
    if (controller_) waitForTask(controller_->close());
  }

  FakeWebRtcEngine engine_;
  WebRTC webrtc_{engine_};
  MediaStreamPtr stream_ = std::make_shared<MediaStreamNative>(webrtc_, QStringLiteral("s1"), QStringLiteral("local"));
  testing::ManualRecorderTime time_;
  testing::ScriptedAdapter adapter_;
  testing::ScriptedStore store_;
  int recordersMade_ = 0;
  bool failFactory_ = false;
  std::vector<MediaLibraryItem> committed_;
  std::vector<qint64> failedEvents_;
  // Declared last so that it is destroyed first: its recorders hold plain pointers to adapter_ and
  // store_ and use the clock in time_.
  std::unique_ptr<CameraMotionEventClipController> controller_;
};

TEST_F(CameraMotionEventClipControllerTest, OneClipPerEventWithBusyAndDuplicateEventsReported) {
  readyController();
  // The recorder is made on the way to ready, before any event has arrived.
  EXPECT_EQ(recordersMade_, 1);
  waitForTask(controller_->handleCommittedMotionEvent(motionEventAt(1000)));
  EXPECT_EQ(controller_->state().phase, ClipPhase::recording);
  // The same event again belongs to the running clip: nothing happens.
  waitForTask(controller_->handleCommittedMotionEvent(motionEventAt(1000)));
  EXPECT_TRUE(failedEvents_.empty());
  // Another event while the clip runs gets no clip of its own.
  waitForTask(controller_->handleCommittedMotionEvent(motionEventAt(2000)));
  EXPECT_EQ(failedEvents_, std::vector<qint64>{2000});
  EXPECT_EQ(controller_->state().phase, ClipPhase::recording);
  waitForTask(controller_->noteActivity());

  // The activity was noted at the clip's start, since the manual clock had not moved, so the
  // window still ends at start + 10 s.
  time_.advanceTo(time_.clock.now() + 10s);
  // The clip's time is manual but its stop and commit still run through the event loop, so this
  // waits up to 2 s of real time for them.
  ASSERT_TRUE(processUntil([&] { return !committed_.empty(); }, 2s));
  // The item carries the time of the event that started the clip, not the time it was finished.
  EXPECT_EQ(committed_.front().capturedAtUtc().toMSecsSinceEpoch(), 1000);
  EXPECT_EQ(controller_->state().committedClipCount, 1);
  EXPECT_EQ(controller_->state().phase, ClipPhase::ready);
  EXPECT_EQ(failedEvents_, std::vector<qint64>{2000});
}

// Events 10, 20 and 30 arrive while the controller is unavailable, disabled and waiting for the
// camera. Each is reported failed in turn; none is queued for a later ready phase.
TEST_F(CameraMotionEventClipControllerTest, EventsOutsideReadyAreReportedFailedAtOnce) {
  makeController(false);
  EXPECT_EQ(controller_->state().phase, ClipPhase::unavailable);
  // With no factory, enabling has no effect, so enabled stays false.
  waitForTask(controller_->setEnabled(true));
  EXPECT_FALSE(controller_->state().enabled);
  waitForTask(controller_->handleCommittedMotionEvent(motionEventAt(10)));
  waitForTask(controller_->close());

  makeController();
  waitForTask(controller_->handleCommittedMotionEvent(motionEventAt(20)));  // disabled
  waitForTask(controller_->setEnabled(true));
  waitForTask(controller_->handleCommittedMotionEvent(motionEventAt(30)));  // waiting for the camera
  EXPECT_EQ(failedEvents_, (std::vector<qint64>{10, 20, 30}));
  // Enabling alone makes no recorder; the camera was never active here.
  EXPECT_EQ(recordersMade_, 0);
}

TEST_F(CameraMotionEventClipControllerTest, CameraInactiveCancelsTheClipAndKeepsTheRecorder) {
  readyController();
  waitForTask(controller_->handleCommittedMotionEvent(motionEventAt(5000)));
  ASSERT_EQ(controller_->state().phase, ClipPhase::recording);
  waitForTask(controller_->setCameraActive(false));
  EXPECT_EQ(failedEvents_, std::vector<qint64>{5000});
  EXPECT_EQ(controller_->state().phase, ClipPhase::waitingForCamera);
  // One discard and one native stop: the running clip was ended and its reservation dropped, not
  // committed as a shorter clip.
  EXPECT_EQ(store_.discards, 1);
  EXPECT_EQ(adapter_.handles.at(0)->stops, 1);
  waitForTask(controller_->setCameraActive(true));
  EXPECT_EQ(controller_->state().phase, ClipPhase::ready);
  EXPECT_EQ(recordersMade_, 1);  // the same recorder serves again
  waitForTask(controller_->handleCommittedMotionEvent(motionEventAt(6000)));
  // This clip is left running on purpose of the check; the close in TearDown ends it.
  EXPECT_EQ(controller_->state().phase, ClipPhase::recording);
}

TEST_F(CameraMotionEventClipControllerTest, ARecorderFailureRetiresItAndRetryMakesANewOne) {
  readyController();
  // The controller is not told about this and still counts the camera as active. The recorder
  // finds out at the next trigger, when it reads the current stream.
  stream_.reset();  // the camera's stream is gone under the recorder
  waitForTask(controller_->handleCommittedMotionEvent(motionEventAt(7000)));
  EXPECT_EQ(controller_->state().phase, ClipPhase::error);
  EXPECT_EQ(controller_->state().errorMessage, "Motion event recording requires an active local camera.");
  EXPECT_EQ(failedEvents_, std::vector<qint64>{7000});

  stream_ = std::make_shared<MediaStreamNative>(webrtc_, QStringLiteral("s2"), QStringLiteral("local"));
  waitForTask(controller_->setEnabled(true));  // enabling again acts as retry
  EXPECT_EQ(controller_->state().phase, ClipPhase::ready);
  EXPECT_FALSE(controller_->state().errorMessage);
  // The count rises from 1 to 2, so the failed recorder was replaced and not used again.
  EXPECT_EQ(recordersMade_, 2);

  failFactory_ = true;
  // Disabling first forces a new preparation on the next enable. The camera is still active, so
  // that enable goes straight to the factory, which now throws.
  waitForTask(controller_->setEnabled(false));
  EXPECT_EQ(controller_->state().phase, ClipPhase::disabled);
  waitForTask(controller_->setEnabled(true));
  EXPECT_EQ(controller_->state().phase, ClipPhase::error);
  // The state shows a fixed message, not the text of the exception thrown by the factory.
  EXPECT_EQ(controller_->state().errorMessage, "Motion event recording could not be prepared.");
}

TEST_F(CameraMotionEventClipControllerTest, CloseReportsThePendingEventClosesEveryRecorderAndPublishesNothing) {
  readyController();
  waitForTask(controller_->handleCommittedMotionEvent(motionEventAt(9000)));
  // Connected after the clip has started, so only signals sent from close() onwards are counted.
  int changes = 0;
  QObject::connect(controller_.get(), &CameraMotionEventClipController::stateChanged, [&] { ++changes; });
  // Both closes are started before either is awaited, so they overlap. The single failed event and
  // single discard below show that the cleanup ran once.
  auto first = controller_->close();
  auto second = controller_->close();
  waitForTask(std::move(first));
  waitForTask(std::move(second));
  EXPECT_EQ(failedEvents_, std::vector<qint64>{9000});
  EXPECT_EQ(store_.discards, 1);
  EXPECT_TRUE(committed_.empty());
  // A closed controller ignores this: enabled keeps its old value of true and no signal is sent.
  waitForTask(controller_->setEnabled(false));
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(controller_->state().enabled);
}

}  // namespace
}  // namespace qf
