// A motion clip recorded for real: the engine's test patterns stand in for the camera, the capture
// controller owns the local stream, the engine's recorder writes the clip into a reservation of a
// real encrypted library, and the store validates and commits it. The committed item is exactly
// the finalized MP4 (its video samples demux), and an abandoned clip leaves nothing behind.
#include "media/capture/camera_capture_controller.h"
#include "media/recording/motion_event_clip_recorder.h"
#include "media/recording/webrtc_motion_event_clip_native_adapter.h"
#include "storage/capture/local_media_library_motion_clip_store.h"

#include "support/media_library_fixture.h"
#include "support/test_helpers.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QFile>

#include <gst/gst.h>
#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::processUntil;

// Counts the video samples by playing the file into a sink that reports each buffer. Returns -1
// when the pipeline cannot be built, reports an error or does not reach the end of the stream
// within 20 s, so a damaged file is not mistaken for a short one.
int demuxedClipVideoSamples(const QString &path) {
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(
      "filesrc name=file ! qtdemux name=demux demux.video_0 ! h264parse ! fakesink name=sink signal-handoffs=true",
      &error);
  if (pipeline == nullptr || error != nullptr) return -1;
  GstElement *file = gst_bin_get_by_name(GST_BIN(pipeline), "file");
  g_object_set(file, "location", path.toUtf8().constData(), nullptr);
  // gst_bin_get_by_name returns a reference of its own, which is released here; the bin keeps the
  // element alive.
  gst_object_unref(file);
  int samples = 0;
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  // The handler runs on the pipeline's streaming thread and adds to samples without a lock, so the
  // count is read only after that thread has stopped. The sink sends this signal because
  // signal-handoffs is set.
  g_signal_connect(
      sink, "handoff",
      G_CALLBACK(+[](GstElement *, GstBuffer *, GstPad *, gpointer count) { ++*static_cast<int *>(count); }), &samples);
  gst_object_unref(sink);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *message = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND,
                                                   static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  // A null message means the wait timed out, and it counts as not ended, just like an error.
  const bool ended = message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
  if (message != nullptr) gst_message_unref(message);
  gst_object_unref(bus);
  // The pipeline has to be in the null state before its last reference is dropped. This also stops
  // the streaming thread, after which samples no longer changes.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return ended ? samples : -1;
}

// Uses generated pictures and no audio output, so the test needs no camera or speaker. The camera
// size is limited to 640 by 480.
GstWebRtcEngineConfiguration recordingTestPatterns() {
  GstWebRtcEngineConfiguration configuration;
  configuration.captureSource = GstWebRtcEngineConfiguration::CaptureSource::testPatterns;
  configuration.audioOutput = false;
  configuration.testCameraMaximumSize = std::pair{640, 480};
  return configuration;
}

class MotionClipRecordingTest : public ::testing::Test {
 protected:
  // A capture that does not become active fails here with its own message, and not later as a
  // recorder that finds no stream.
  void SetUp() override {
    waitForTask(media_.library().reconcile());
    waitForTask(capture_->start());
    ASSERT_EQ(capture_->state().phase, CameraCapturePhase::active)
        << capture_->state().errorMessage.value_or(QString()).toStdString();
  }
  // The camera side ends first, then the library finishes its work, and the protector is closed
  // once the library is quiet.
  void TearDown() override {
    waitForTask(capture_->stop());
    capture_->dispose();
    waitForTask(media_.library().quiesce());
    waitForTask(media_.protector().close());
  }

  // No seams are passed, so these recorders run on their default clock and timers and a test waits
  // in real time. The optional finalized step runs between the native stop and the commit.
  std::shared_ptr<MotionEventClipRecorder> makeRecorder(std::chrono::microseconds duration,
                                                        std::function<QCoro::Task<>()> finalized = {}) {
    MotionEventClipRecorder::Callbacks callbacks;
    CameraCaptureController *capture = capture_.get();
    callbacks.readCurrentStream = [capture]() { return capture->localStream(); };
    callbacks.isCurrentStream = [capture](const MediaStreamPtr &stream) { return capture->localStream() == stream; };
    callbacks.onSaved = [this](MediaLibraryItem item) -> QCoro::Task<> {
      saved_.push_back(item);
      co_return;
    };
    callbacks.onFailure = [this](MotionEventClipException failure) -> QCoro::Task<> {
      failures_.push_back(failure.message());
      co_return;
    };
    callbacks.onUnquiescedNativeStart = []() -> QCoro::Task<> { co_return; };
    callbacks.onFinalizedBeforeCommit = std::move(finalized);
    return std::make_shared<MotionEventClipRecorder>(std::move(callbacks), &adapter_, &store_, duration);
  }

  // Declared before the library that lives in it, so the directory is removed only after the
  // library is gone. In the same way the engine comes before the objects built on it.
  QTemporaryDir dir_;
  testing::MediaLibraryFixture media_{dir_.filePath(QStringLiteral("quillfence-media-v1"))};
  GstWebRtcEngine engine_{recordingTestPatterns()};
  WebRTC webrtc_{engine_};
  std::unique_ptr<CameraCaptureController> capture_ = createCameraCaptureController(webrtc_);
  WebRtcMotionEventClipNativeAdapter adapter_{webrtc_};
  LocalMediaLibraryMotionClipStore store_{&media_.library(), &media_.fileSystem(), QStringLiteral("camera-1")};
  std::vector<MediaLibraryItem> saved_;
  std::vector<QString> failures_;
};

TEST_F(MotionClipRecordingTest, ARecordedClipBecomesAnEncryptedLibraryItem) {
  QTemporaryDir copies;
  const QString copy = copies.filePath(QStringLiteral("finalized.mp4"));
  std::shared_ptr<MotionEventClipRecorder> recorder;
  // Before the commit the finalized file is still the recorder's: keep a copy to inspect.
  QString recordingPath;
  // The path is captured by reference because it is not known yet: it is filled in after the
  // trigger, well before the 2 s clip ends and this step reads it.
  recorder = makeRecorder(2s, [&recordingPath, copy]() -> QCoro::Task<> {
    QFile::copy(recordingPath, copy);
    co_return;
  });
  const QDateTime at = QDateTime::currentDateTimeUtc();
  ASSERT_EQ(waitForTask(recorder->trigger(at)), MotionEventClipTriggerResult::started);
  EXPECT_TRUE(recorder->hasActiveClip());
  // An event with a different time is busy too, as a recorder runs one clip at a time.
  EXPECT_EQ(waitForTask(recorder->trigger(at.addSecs(1))), MotionEventClipTriggerResult::busy);
  // The test finds the recording's path by listing the staging directory, where the running clip
  // must be the only file.
  const QStringList staged = QDir(media_.path(QStringLiteral("staging"))).entryList(QDir::Files);
  ASSERT_EQ(staged.size(), 1);
  recordingPath = media_.path(QStringLiteral("staging/") + staged.first());

  // Waits for either outcome, so a failed clip ends the wait at once and shows its message instead
  // of using up the 30 s.
  ASSERT_TRUE(processUntil([&] { return !saved_.empty() || !failures_.empty(); }, 30s));
  ASSERT_TRUE(failures_.empty()) << failures_.front().toStdString();
  const MediaLibraryItem &item = saved_.front();
  EXPECT_EQ(item.kind(), MediaLibraryKind::clip);
  EXPECT_EQ(item.trigger(), MediaLibraryTrigger::motion);
  EXPECT_EQ(item.capturedAtUtc().toMSecsSinceEpoch(), at.toMSecsSinceEpoch());
  ASSERT_TRUE(item.duration());
  // The window is 2 s, and the time until the stop is done can add to it, so the duration is
  // checked as a range and not as exactly 2 s.
  EXPECT_GE(*item.duration(), 2s);
  EXPECT_LT(*item.duration(), 4s);
  EXPECT_EQ(item.storageProtection(), MediaStorageProtection::aes256GcmChunkedV1);
  EXPECT_NO_THROW(waitForTask(media_.protector().validateProtectedAsset(item)));
  // The encrypted item holds exactly the finalized MP4, and its video plays back sample by sample.
  QFile finalized(copy);
  ASSERT_TRUE(finalized.open(QIODevice::ReadOnly));
  // The item's digest is that of the plain MP4, not of the encrypted file, so it can be compared
  // with the copy made before the commit.
  EXPECT_EQ(item.sha256Digest(), testing::sha256Hex(finalized.readAll()));
  // A 2 s clip holds several pictures even when a loaded machine drops the capture's rate.
  EXPECT_GE(demuxedClipVideoSamples(copy), 5);
  // The commit leaves no staged file behind, and the library lists this clip once.
  EXPECT_TRUE(QDir(media_.path(QStringLiteral("staging"))).entryList(QDir::Files).isEmpty());
  EXPECT_EQ(waitForTask(media_.library().listItems()).size(), 1);

  // The clip is already finished, so close() has nothing to stop and succeeds; later triggers are
  // answered with disposed.
  waitForTask(recorder->close());
  EXPECT_TRUE(recorder->closedCompletion().succeeded());
  EXPECT_EQ(waitForTask(recorder->trigger(at)), MotionEventClipTriggerResult::disposed);
}

TEST_F(MotionClipRecordingTest, CancellingARunningClipLeavesNothingAndTheRecorderOpen) {
  auto recorder = makeRecorder(10s);
  ASSERT_EQ(waitForTask(recorder->trigger(QDateTime::currentDateTimeUtc())), MotionEventClipTriggerResult::started);
  // The condition is never true, so this simply runs the event loop for half a second and lets the
  // engine record before the cancel.
  processUntil([] { return false; }, 500ms);
  waitForTask(recorder->noteActivity());
  waitForTask(recorder->cancelActive());
  EXPECT_FALSE(recorder->hasActiveClip());
  EXPECT_FALSE(recorder->hasPendingOperation());
  EXPECT_TRUE(recorder->canAcceptTriggers());
  // A cancel reports neither a failure nor a saved item, so a caller learns of it only from its
  // own call.
  EXPECT_TRUE(failures_.empty());
  EXPECT_TRUE(saved_.empty());
  // Both places are checked: no partial file in staging and no item in the library.
  EXPECT_TRUE(QDir(media_.path(QStringLiteral("staging"))).entryList(QDir::Files).isEmpty());
  EXPECT_TRUE(waitForTask(media_.library().listItems()).isEmpty());

  // A camera that stopped: the next trigger finds no stream.
  waitForTask(capture_->stop());
  // The recorder was not told that the camera stopped. It asks the capture controller for the
  // stream at each trigger, so it notices by itself.
  EXPECT_EQ(waitForTask(recorder->trigger(QDateTime::currentDateTimeUtc())), MotionEventClipTriggerResult::failed);
  // This is the first failure of the test, which confirms once more that the earlier cancel
  // reported none.
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_EQ(failures_.front(), "Motion event recording requires an active local camera.");
  waitForTask(recorder->close());
}

}  // namespace
}  // namespace qf
