/*
 * Tests the step between the camera's microphone and the sound engine, with a real capture
 * controller on test patterns and a scripted level monitor. Raw measurements sent by the monitor
 * pass through the session, which drops those that come too soon or out of capture order and
 * reports invalid ones as errors. The fixture supplies the arrival clock, so spacing is tested
 * without waiting. A source serves one session at a time and needs an enabled microphone track.
 */
#include "media/sound/sound_level_source.h"

#include "media/capture/camera_capture_controller.h"
#include "support/test_helpers.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

class ScriptedMonitor : public LocalAudioLevelMonitorHandle {
 public:
  // The counter lives in the fixture, since the monitor is gone by the time a test reads it.
  explicit ScriptedMonitor(int *closes) : closes_(closes) {}
  QCoro::Task<> close() override {
    ++*closes_;
    co_return;
  }
  void send(qint64 sequence, qint64 capturedAtUs, double rms, double peak) {
    emit sample(LocalAudioLevelSample{sequence, capturedAtUs, rms, peak});
  }

 private:
  int *closes_;
};

class SoundLevelSourceTest : public ::testing::Test {
 protected:
  GstWebRtcEngine engine{{GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false}};
  WebRTC webrtc{engine};
  std::unique_ptr<CameraCaptureController> controller = createCameraCaptureController(webrtc);
  // Whoever opened the monitor owns it; this pointer just watches and turns null when it is
  // destroyed.
  QPointer<ScriptedMonitor> monitor;
  int monitorCloses = 0;
  // When a sample arrives, in microseconds. It is separate from the capture time carried in the
  // sample, and the session judges both.
  qint64 arrivalUs = 0;

  std::unique_ptr<WebRtcSoundLevelSource> makeSource() {
    return std::make_unique<WebRtcSoundLevelSource>(
        *controller,
        [this](MediaStreamTrackPtr,
               std::chrono::milliseconds) -> QCoro::Task<std::unique_ptr<LocalAudioLevelMonitorHandle>> {
          auto created = std::make_unique<ScriptedMonitor>(&monitorCloses);
          monitor = created.get();
          // Moved into a variable of the base type first, so that co_return names exactly the type
          // the task promises.
          std::unique_ptr<LocalAudioLevelMonitorHandle> handle = std::move(created);
          co_return handle;
        },
        [this]() { return [this]() { return arrivalUs; }; });
  }
  // Runs before the members are destroyed, so the controller lets go while `webrtc` and `engine`
  // still exist.
  void TearDown() override { controller->dispose(); }
};

TEST_F(SoundLevelSourceTest, OpensOnlyOnTheActiveMicrophone) {
  auto source = makeSource();
  EXPECT_EQ(testing::messageOf<SoundDetectionException>(source->open(std::chrono::milliseconds(100))),
            "Sound detection requires an active Camera Mode microphone.");
  waitForTask(controller->start());
  ASSERT_EQ(controller->state().phase, CameraCapturePhase::active);
  auto session = waitForTask(source->open(std::chrono::milliseconds(100)));
  EXPECT_EQ(testing::messageOf<SoundDetectionException>(source->open(std::chrono::milliseconds(100))),
            "The local microphone level source is already in use.");
  waitForTask(session->close());
  // The second close must be harmless: the monitor is closed once, and the source can then be
  // opened again.
  waitForTask(session->close());
  EXPECT_EQ(monitorCloses, 1);
  auto again = waitForTask(source->open(std::chrono::milliseconds(100)));
  controller->localStream()->getAudioTracks()[0]->setEnabled(false);
  EXPECT_EQ(soleEnabledLocalAudioTrack(*controller), nullptr);
  // Closed before the next attempt, so that the refusal can come from the disabled track and not
  // from a source still in use.
  waitForTask(again->close());
  EXPECT_EQ(testing::failureOf<SoundDetectionException>(source->open(std::chrono::milliseconds(100))),
            SoundDetectionFailure::noActiveAudioTrack);
}

// Of seven samples only 1 and 5 pass. The others fail in turn on spacing, capture order, validity,
// spacing again and the disabled track.
TEST_F(SoundLevelSourceTest, ForwardsAtMostOneValidSamplePerIntervalInCaptureOrder) {
  waitForTask(controller->start());
  auto source = makeSource();
  auto session = waitForTask(source->open(std::chrono::milliseconds(100)));
  std::vector<qint64> forwarded;
  int invalid = 0;
  QObject::connect(session.get(), &SoundLevelSession::sample,
                   [&](const SoundLevelSample &sample) { forwarded.push_back(sample.sequence); });
  QObject::connect(session.get(), &SoundLevelSession::sampleFailed, [&](const SoundDetectionException &error) {
    EXPECT_EQ(error.failure(), SoundDetectionFailure::invalidLevelSample);
    ++invalid;
  });
  arrivalUs = 0;
  monitor->send(1, 1000, 0.5, 0.4999995);  // within the tolerance
  arrivalUs = 40000;
  monitor->send(2, 2000, 0.1, 0.2);  // 40 ms later: dropped
  arrivalUs = 100000;
  // At 100 ms the spacing is sufficient, so the repeated capture time of 1000 is the sole reason
  // to drop this one.
  monitor->send(3, 1000, 0.1, 0.2);   // same capture time: dropped
  monitor->send(4, 3000, 0.5, 0.49);  // peak below RMS: an error event, nothing remembered
  // Same arrival and capture time as the invalid sample before it, and still forwarded, because a
  // refused sample uses up neither the interval nor the capture time.
  monitor->send(5, 3000, 0.1, 0.2);
  arrivalUs = 150000;
  monitor->send(6, 4000, 0.1, 0.2);  // 50 ms after the last forwarded one: dropped
  EXPECT_EQ(forwarded, (std::vector<qint64>{1, 5}));
  EXPECT_EQ(invalid, 1);
  // A disabled track forwards nothing any more.
  controller->localStream()->getAudioTracks()[0]->setEnabled(false);
  arrivalUs = 500000;
  // 400 ms after sample 5 and captured later, so it would pass if the track were still enabled.
  monitor->send(7, 9000, 0.1, 0.2);
  EXPECT_EQ(forwarded.size(), 2u);
  waitForTask(session->close());
}

}  // namespace
}  // namespace qf
