/*
 * Runs the GStreamer WebRTC engine end to end on generated pictures and sound: capture, a camera
 * and a viewer joined over loopback, recording, level monitoring and teardown. The usual path is
 * that getUserMedia gives a local stream, LoopbackPeers carries it to a renderer, and waitUntil
 * polls counters and sizes until the expected state shows. Recorded clips are judged by playing
 * the written file through a separate GStreamer pipeline. Connections are closed before the
 * streams that feed them are disposed, and after both steps the engine's own counts are expected
 * to be back at zero.
 */
#include "webrtc/engine/gst_webrtc_engine.h"

#include "core/async/wait_for_task.h"
#include "support/file_size_limit.h"
#include "support/frame_number_strip.h"
#include "support/test_helpers.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/channel/local_audio_level_monitor.h"
#include "webrtc/channel/media_recorder.h"
#include "live/contract/live_media_authorization_plan.h"

#include <gst/gst.h>
#include <gst/video/video.h>

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

using namespace std::chrono_literals;

namespace qf {
namespace {

using testing::captureConstraints;
using testing::LoopbackPeers;
using testing::waitUntil;

// A ceiling on how long a condition may take, in milliseconds, so one minute. It is generous
// because a slow machine should delay a test rather than fail it.
constexpr int kConnectTimeoutMs = 60000;

// Used on /proc directories. QDir::System matters there: links to sockets, pipes and the like have
// targets that do not exist as paths, and without the flag Qt would leave them out and the count
// would be too low.
int countEntries(const char *directory) {
  return static_cast<int>(QDir(directory).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size());
}

// Plays a file through `description` (a filesrc named "file" first, a fakesink named "sink" last) to
// its end, `handoff` seeing each buffer the sink takes; false when it does not reach the end.
bool playsToItsEnd(const char *description, const QString &path, GCallback handoff, gpointer seen) {
  // gst_parse_launch can return a pipeline and still report an error, so a non-null pointer alone
  // does not show that the whole description was understood.
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(description, &error);
  if (pipeline == nullptr || error != nullptr) return false;
  g_object_set(gst_bin_get_by_name(GST_BIN(pipeline), "file"), "location", path.toUtf8().constData(), nullptr);
  g_signal_connect(gst_bin_get_by_name(GST_BIN(pipeline), "sink"), "handoff", handoff, seen);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus(pipeline);
  // This thread waits here while the buffers flow on GStreamer's streaming thread, which is where
  // the handoff callback runs. After 20 seconds without either message the pop gives null, so a
  // stalled file counts as one that did not reach its end.
  GstMessage *message = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND,
                                                   static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const bool ended = message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
  if (message != nullptr) gst_message_unref(message);
  gst_object_unref(bus);
  // Going to NULL stops the streaming thread, so no handoff can still be writing to what `seen`
  // points at when the caller reads it. GStreamer also requires an element to be in NULL before
  // its last reference is dropped.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return ended;
}

// Demuxes a file with qtdemux and counts the video samples it holds; -1 when it does not demux.
int demuxedVideoSamples(const QString &path) {
  // Written from the streaming thread through the callback's user data, and read only after
  // playsToItsEnd has returned.
  int samples = 0;
  // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK needs. Such a
  // lambda cannot capture, so the counter travels as the signal's last argument.
  const bool ended = playsToItsEnd(
      "filesrc name=file ! qtdemux name=demux demux.video_0 ! h264parse ! fakesink name=sink signal-handoffs=true",
      path, G_CALLBACK(+[](GstElement *, GstBuffer *, GstPad *, gpointer count) { ++*static_cast<int *>(count); }),
      &samples);
  // A clip that breaks off partway gives -1 and not the samples counted so far, so a check for
  // more than zero also demands a clean end of stream.
  return ended ? samples : -1;
}

// Decodes a file's video and gives the size of every picture in it; empty when it does not play to
// its end.
std::vector<QSize> decodedPictureSizes(const QString &path) {
  // Sizes are taken per buffer and not once per clip, so a change of resolution in the middle of
  // the file shows up as a differing entry.
  std::vector<QSize> sizes;
  const bool ended = playsToItsEnd(
      "filesrc name=file ! qtdemux name=demux demux.video_0 ! h264parse ! openh264dec"
      " ! fakesink name=sink signal-handoffs=true",
      path, G_CALLBACK(+[](GstElement *, GstBuffer *, GstPad *pad, gpointer found) {
        // The caps are those in force on the sink's pad at this buffer. The call returns a
        // reference of its own, or null when none are set, hence the guarded unref below.
        GstCaps *caps = gst_pad_get_current_caps(pad);
        GstVideoInfo info;
        const bool read = caps != nullptr && gst_video_info_from_caps(&info, caps);
        if (caps != nullptr) gst_caps_unref(caps);
        // A picture whose caps cannot be read is still recorded, as an invalid QSize. It then
        // fails a comparison with the expected size instead of silently disappearing from the
        // list.
        static_cast<std::vector<QSize> *>(found)->push_back(
            read ? QSize(GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info)) : QSize());
      }),
      &sizes);
  return ended ? sizes : std::vector<QSize>{};
}

// The permission bits of the entry itself; -1 when it is missing.
int modeOf(const QString &path) {
  // lstat looks at a link itself and does not follow it, so a link standing in for the file would
  // show its own mode.
  struct stat status {};
  if (::lstat(QFile::encodeName(path).constData(), &status) != 0) return -1;
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a
  // regular file's 0100600 becomes 0600, which can be compared directly.
  return static_cast<int>(status.st_mode & 07777);
}

// The usual umask of a desktop session, under which a file made with the default mode is 0644.
class Umask {
 public:
  // umask sets the new mask and returns the old one in a single call, and the destructor puts that
  // one back. The mask belongs to the whole process, so files created by other threads during this
  // object's life are subject to it as well.
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// GoogleTest builds a new fixture for each test, so the engine's counts start afresh and nothing
// is carried from one test to the next.
class GstWebRtcEngineTest : public ::testing::Test {
 protected:
  // Declared before `webrtc`, which is constructed from it. Members are destroyed in reverse
  // order, so the engine outlives the object that refers to it.
  GstWebRtcEngine engine{{GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false}};
  WebRTC webrtc{engine};

  // Blocks until the capture is ready, and a refused request surfaces as an exception from
  // waitForTask. The caller must dispose the stream it gets, or the engine goes on counting its
  // tracks.
  MediaStreamPtr capture(int width, int height, bool audio = false) {
    return waitForTask(MediaDeviceNative::getUserMedia(webrtc, captureConstraints(width, height, 15, audio)));
  }
};

// One connection is taken through several stages in turn, and later stages build on earlier ones:
// the scale set on the sender here still applies to the track that replaces the first one.
TEST_F(GstWebRtcEngineTest, CameraAndViewerConnectOnLoopbackAndTheViewerRendersTheSentSize) {
  auto stream = capture(320, 240);
  ASSERT_EQ(stream->getVideoTracks().size(), 1u);
  EXPECT_EQ(stream->getVideoTracks()[0]->getSettings()["width"], 320);
  {
    // The inner block ends the peers' life before the stream is disposed and the engine's counts
    // are read.
    LoopbackPeers peers(webrtc);
    waitForTask(peers.connect(stream));
    // What the engine produced stays within a camera-to-viewer video session.
    auto viewerPlan = LiveMediaAuthorizationPlan::forSession({true, false, false, false}, LivePeerRole::viewer);
    auto cameraPlan = LiveMediaAuthorizationPlan::forSession({true, false, false, false}, LivePeerRole::camera);
    // The viewer makes the offer and the camera the answer, so each description is checked against
    // the plan of the side that wrote it, with the flag false for the offer and true for the
    // answer. The answer is then checked once more as the viewer receives it.
    EXPECT_NO_THROW(validateNativeLocalSdp(peers.offerSdp, viewerPlan, false));
    EXPECT_NO_THROW(validateNativeLocalSdp(peers.answerSdp, cameraPlan, true));
    EXPECT_NO_THROW(validateNativeRemoteSdp(peers.answerSdp, viewerPlan));
    // With BUNDLE and rtcp-mux, media and its control packets share one transport. The fingerprint
    // ties the DTLS certificate to the description it is sent in.
    EXPECT_TRUE(peers.offerSdp.contains("a=group:BUNDLE"));
    EXPECT_TRUE(peers.offerSdp.contains("a=rtcp-mux"));
    EXPECT_TRUE(peers.offerSdp.contains("a=fingerprint:"));

    // An assertion and not an expectation, because the size checks below mean nothing until
    // pictures have been rendered.
    ASSERT_TRUE(waitUntil([&] { return peers.framesRendered >= 3; }, kConnectTimeoutMs));
    EXPECT_TRUE(waitUntil([&] { return peers.cameraConnected && peers.viewerConnected; }, kConnectTimeoutMs));
    EXPECT_EQ(peers.renderer->videoWidth(), 320);
    EXPECT_EQ(peers.renderer->videoHeight(), 240);
    EXPECT_EQ(peers.renderer->currentFrame().size(), QSize(320, 240));
    // A received track carries the id of the connection that received it, here the viewer's, and
    // not that of the camera that sent it.
    EXPECT_EQ(peers.remoteVideo->peerConnectionId(), peers.viewer->peerConnectionId());

    // Bounded sender parameters are applied without renegotiation and read back exactly.
    RTCRtpParameters saver = peers.cameraSender->parameters();
    ASSERT_EQ(saver.encodings.size(), 1u);
    saver.encodings[0].maxBitrate = 450000;
    saver.encodings[0].maxFramerate = 12;
    saver.encodings[0].scaleResolutionDownBy = 2.0;
    saver.encodings[0].priority = RTCPriorityType::high;
    saver.degradationPreference = RTCDegradationPreference::MAINTAIN_FRAMERATE;
    ASSERT_TRUE(waitForTask(peers.cameraSender->setParameters(saver)));
    // The senders are asked of the connection again, so the values read back come from what it
    // holds and not from the local `saver` copy.
    auto senders = waitForTask(peers.camera->getSenders());
    ASSERT_EQ(senders.size(), 1u);
    const auto &readBack = senders[0]->parameters();
    ASSERT_EQ(readBack.encodings.size(), 1u);
    EXPECT_EQ(readBack.encodings[0].maxBitrate, 450000);
    EXPECT_EQ(readBack.encodings[0].maxFramerate, 12);
    EXPECT_NEAR(*readBack.encodings[0].scaleResolutionDownBy, 2.0, 1e-7);
    EXPECT_EQ(readBack.encodings[0].ssrc, peers.cameraSender->parameters().encodings[0].ssrc);
    EXPECT_EQ(readBack.encodings[0].priority, RTCPriorityType::high);
    EXPECT_EQ(readBack.degradationPreference, RTCDegradationPreference::MAINTAIN_FRAMERATE);
    // Half of 320x240 is 160x120. Pictures of the old size may still be on their way when
    // setParameters finishes, so the width is polled; once it has changed, the height can be read
    // directly.
    EXPECT_TRUE(waitUntil([&] { return peers.renderer->videoWidth() == 160; }, kConnectTimeoutMs));
    EXPECT_EQ(peers.renderer->videoHeight(), 120);

    // Statistics carry what sender adaptation reads.
    std::vector<StatsReport> reports;
    // The remote-inbound entry is built from the RTCP reports the viewer sends back, so it is
    // missing until the first of them arrives. `reports` is replaced on each poll and ends up
    // holding the snapshot that contains it, which the loop below examines.
    ASSERT_TRUE(waitUntil(
        [&] {
          reports = waitForTask(peers.cameraSender->getStats());
          return std::any_of(reports.begin(), reports.end(),
                             [](const StatsReport &r) { return r.type == "remote-inbound-rtp"; });
        },
        kConnectTimeoutMs));
    // Both counts must come out as exactly one: a single video stream is sent, and a single
    // candidate pair is in use. Expectations inside the loop would pass unnoticed if an entry of
    // that type were missing.
    int outbound = 0, pairs = 0;
    for (const auto &report : reports) {
      if (report.type == "outbound-rtp") {
        ++outbound;
        EXPECT_EQ(report.values["kind"], "video");
        EXPECT_TRUE(report.values["qualityLimitationReason"].is_string());
        EXPECT_TRUE(report.values.contains("packetsSent"));
      }
      // An entry without the "selected" key reads as false, so candidate pairs that are not in use
      // are passed over.
      if (report.type == "candidate-pair" && report.values.value("selected", false)) {
        ++pairs;
        EXPECT_GT(report.values["availableOutgoingBitrate"].get<double>(), 0.0);
      }
      if (report.type == "remote-inbound-rtp") {
        EXPECT_TRUE(report.values["roundTripTime"].is_number());
        EXPECT_TRUE(report.values["fractionLost"].is_number());
        // The default of 0 makes a missing counter fail the comparison instead of throwing.
        EXPECT_GE(report.values.value("reportsReceived", Json(0)).get<qint64>(), 1);
        EXPECT_TRUE(report.values["localId"].is_string());
      }
    }
    EXPECT_EQ(outbound, 1);
    EXPECT_EQ(pairs, 1);

    // Relay rotation cannot reach a live webrtcbin connection.
    Json rotated = testing::loopbackPeerConfiguration();
    rotated["iceServers"] = Json::array({Json{{"urls", Json::array({"stun:127.0.0.1:3478"})}}});
    try {
      waitForTask(peers.camera->setConfiguration(rotated));
      // ADD_FAILURE records the failure and carries on, where FAIL would return from the test and
      // skip closing the peers.
      ADD_FAILURE();
    } catch (const WebRtcPlatformException &error) {
      EXPECT_EQ(error.code(), "set_configuration_unsupported");
    }

    // Detaching the sender's track needs no renegotiation; attaching another one resumes the
    // pictures at its size.
    waitForTask(peers.cameraSender->replaceTrack(nullptr));
    // The sender itself remains after its track is taken away, which is what lets another track be
    // attached to it below.
    EXPECT_FALSE(peers.cameraSender->track());
    auto other = capture(240, 160);
    waitForTask(peers.cameraSender->replaceTrack(other->getVideoTracks()[0]));
    // The new picture is 240 wide and the scale of two makes it 120. That differs from both the
    // earlier 160 and an unscaled 240, so this one number shows that the new track arrived and
    // that the parameters survived the swap.
    EXPECT_TRUE(waitUntil([&] { return peers.renderer->videoWidth() == 120; }, kConnectTimeoutMs))
        << peers.renderer->videoWidth();  // still scaled down by two
    waitForTask(peers.close());
    waitForTask(other->dispose());
  }
  waitForTask(stream->dispose());
  // Read after both disposals and the close, so a connection or track that was left registered
  // shows up here.
  EXPECT_EQ(engine.peerConnectionCount(), 0);
  EXPECT_EQ(engine.localTrackCount(), 0);
}

// A full-HD camera streams at every size up to its largest: the encoder's stream level grows with
// the picture, and the negotiated video format must still carry it to the viewer.
TEST(GstWebRtcEngineSizes, EverySizeUpToFullHdReachesTheViewerAtItsSize) {
  // No fixture here, since the largest camera size has to be in the configuration before the
  // engine is constructed from it.
  GstWebRtcEngineConfiguration configuration{GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false};
  configuration.testCameraMaximumSize = std::pair{1920, 1080};
  GstWebRtcEngine engine{configuration};
  WebRTC webrtc{engine};
  // Each size gets a new stream and a new pair of peers on the same engine, so anything left over
  // from one round would also show in the counts at the end.
  for (const QSize size : {QSize(1920, 1080), QSize(1280, 720), QSize(640, 360)}) {
    SCOPED_TRACE(size.width());
    auto stream = waitForTask(
        MediaDeviceNative::getUserMedia(webrtc, captureConstraints(size.width(), size.height(), 15, false)));
    ASSERT_EQ(stream->getVideoTracks().size(), 1u);
    EXPECT_EQ(stream->getVideoTracks()[0]->getSettings()["width"], size.width());
    {
      LoopbackPeers peers(webrtc);
      waitForTask(peers.connect(stream));
      // An expectation, so that a size that fails still gets its peers closed and its stream
      // disposed before the next one starts.
      EXPECT_TRUE(waitUntil([&] { return peers.framesRendered >= 3; }, kConnectTimeoutMs)) << peers.framesRendered;
      EXPECT_EQ(peers.renderer->videoWidth(), size.width());
      EXPECT_EQ(peers.renderer->videoHeight(), size.height());
      // Checks the picture itself as well as the reported width and height, which could agree with
      // each other while the frame did not.
      EXPECT_EQ(peers.renderer->currentFrame().size(), size);
      waitForTask(peers.close());
    }
    waitForTask(stream->dispose());
  }
  EXPECT_EQ(engine.peerConnectionCount(), 0);
  EXPECT_EQ(engine.localTrackCount(), 0);
}

// The viewer's audio sender is negotiated while it still has no track, and the microphone is put
// on it later with replaceTrack. There is no second connect, so talking must work on what the
// first negotiation settled.
TEST_F(GstWebRtcEngineTest, TalkAudioReachesTheCameraOnASenderNegotiatedInAdvance) {
  auto stream = capture(320, 240);
  auto microphone = waitForTask(MediaDeviceNative::getUserMedia(webrtc, Json{{"audio", true}, {"video", false}}));
  LoopbackPeers peers(webrtc);
  // Has to be set before connect, which is when the descriptions are exchanged.
  peers.viewerAudio = TransceiverDirection::SendRecv;
  waitForTask(peers.connect(stream));
  auto cameraPlan = LiveMediaAuthorizationPlan::forSession({true, true, false, false}, LivePeerRole::camera);
  EXPECT_NO_THROW(validateNativeLocalSdp(peers.answerSdp, cameraPlan, true));
  ASSERT_TRUE(waitUntil([&] { return peers.framesRendered >= 1; }, kConnectTimeoutMs));
  // Video is already flowing at this point, yet a negotiated sender without a track has not given
  // the camera a received audio track.
  EXPECT_FALSE(peers.cameraReceivedAudio);
  ASSERT_TRUE(peers.viewerAudioSender);
  waitForTask(peers.viewerAudioSender->replaceTrack(microphone->getAudioTracks()[0]));
  ASSERT_TRUE(waitUntil([&] { return peers.cameraReceivedAudio != nullptr; }, kConnectTimeoutMs));
  EXPECT_EQ(peers.cameraReceivedAudio->peerConnectionId(), peers.camera->peerConnectionId());
  // Received audio is silent until its owner sets the volume it wants (a level monitor hears what is
  // played), and is heard once it is set.
  auto monitor = waitForTask(LocalAudioLevelMonitor::start(webrtc, 100ms, peers.cameraReceivedAudio));
  // The handler holds a reference to this vector, which is destroyed before `monitor` because it
  // is declared after it. The monitor is therefore closed explicitly while the vector still
  // exists.
  std::vector<LocalAudioLevelSample> levels;
  QObject::connect(monitor.get(), &LocalAudioLevelMonitor::sample,
                   [&](const LocalAudioLevelSample &sample) { levels.push_back(sample); });
  ASSERT_TRUE(waitUntil([&] { return levels.size() >= 3; }, kConnectTimeoutMs));
  // Three samples or more must be practically silent, though the microphone is already attached at
  // the far end.
  for (const auto &level : levels) EXPECT_LT(level.normalizedPeak, 1e-4);
  waitForTask(NativeAudioManagement::setVolume(webrtc, 1.0, *peers.cameraReceivedAudio));
  // Looks at the latest sample, since the earlier ones are the silent ones. The limit of 0.05 is
  // far above the silence bound of 1e-4 and well below the test tone's own level.
  EXPECT_TRUE(waitUntil([&] { return levels.back().normalizedPeak > 0.05; }, kConnectTimeoutMs));
  // Teardown runs from the listener back to the source: the monitor, the volume, the sender's
  // track, the connection, and last the two captures.
  waitForTask(monitor->close());
  waitForTask(NativeAudioManagement::setVolume(webrtc, 0.0, *peers.cameraReceivedAudio));
  waitForTask(peers.viewerAudioSender->replaceTrack(nullptr));
  waitForTask(peers.close());
  waitForTask(microphone->dispose());
  waitForTask(stream->dispose());
}

TEST_F(GstWebRtcEngineTest, RecordsLocalAndReceivedVideoToMp4sThatDemux) {
  QTemporaryDir directory;
  ASSERT_TRUE(directory.isValid());
  auto stream = capture(320, 240);
  LoopbackPeers peers(webrtc);
  waitForTask(peers.connect(stream));
  ASSERT_TRUE(waitUntil([&] { return peers.framesRendered >= 1; }, kConnectTimeoutMs));

  // Both recorders run at the same time, one on the camera's own track and one on the track the
  // viewer received.
  MediaRecorder local(webrtc);
  MediaRecorder remote(webrtc);
  const QString localPath = directory.filePath("local.mp4");
  const QString remotePath = directory.filePath("remote.mp4");
  // Without this the mode checks could pass by accident: under a strict umask such as 077, a file
  // made with default permissions would come out as 0600 too.
  const Umask desktopUmask(022);
  waitForTask(local.start(localPath, stream->getVideoTracks()[0]));
  waitForTask(remote.start(remotePath, peers.remoteVideo));
  // The clip is plaintext: owner-only while it is being written, not only once it is finished.
  EXPECT_EQ(modeOf(localPath), 0600);
  // The mode is read while the recording is still running. A file that did not exist yet would
  // give -1, so this also shows that start had created it by the time it finished.
  EXPECT_EQ(modeOf(remotePath), 0600);
  // A baseline, so that the wait covers 20 pictures rendered from now on and not those from before
  // the recorders started. The wait's own result is not checked, as the sample counts below
  // decide.
  const int seen = peers.framesRendered;
  waitUntil([&] { return peers.framesRendered >= seen + 20; }, kConnectTimeoutMs);
  EXPECT_TRUE(waitForTask(local.stop()).clipFinalized());
  EXPECT_TRUE(waitForTask(remote.stop()).clipFinalized());
  EXPECT_GT(demuxedVideoSamples(localPath), 0);
  EXPECT_GT(demuxedVideoSamples(remotePath), 0);
  // Finishing the clip must not widen its permissions either.
  EXPECT_EQ(modeOf(localPath), 0600);

  // A recorder that never saw a frame proves its release with the no-frame code.
  waitForTask(peers.cameraSender->replaceTrack(nullptr));
  MediaRecorder starved(webrtc);
  // A condition that is never true turns waitUntil into a fixed wait, here of 300 ms.
  waitUntil([] { return false; }, 300);  // let pictures already in flight arrive
  waitForTask(starved.start(directory.filePath("starved.mp4"), peers.remoteVideo));
  // Half a second of recording during which the sender has no track.
  waitUntil([] { return false; }, 500);
  try {
    waitForTask(starved.stop());
    // The viewer may still have decoded a late picture; then the clip is a real one.
  } catch (const RecorderReleasedException &error) {
    EXPECT_EQ(error.receipt().failureCode(), QString("recording_no_video_frame"));
  }
  waitForTask(peers.close());
  waitForTask(stream->dispose());
}

// The camera's live profile changes the received picture's size while a viewer records it: the
// clip is still finished, and every picture of it plays at the size the recording began with.
TEST_F(GstWebRtcEngineTest, AReceivedVideoThatChangesSizeWhileRecordedIsRecordedWholeAtItsFirstSize) {
  QTemporaryDir directory;
  ASSERT_TRUE(directory.isValid());
  auto stream = capture(320, 240);
  LoopbackPeers peers(webrtc);
  waitForTask(peers.connect(stream));
  // The clip keeps the size its recording began with, so the recorder must not start until
  // full-size pictures are arriving.
  ASSERT_TRUE(waitUntil([&] { return peers.renderer->videoWidth() == 320; }, kConnectTimeoutMs));

  MediaRecorder recorder(webrtc);
  const QString path = directory.filePath("changing.mp4");
  waitForTask(recorder.start(path, peers.remoteVideo));
  // Down to the saver's scale and back, as the camera's profile moves.
  for (const double scale : {1.5, 1.0}) {
    // Ten more pictures are awaited before each change, so the clip holds a stretch at the size
    // that is about to be left.
    const int seen = peers.framesRendered;
    ASSERT_TRUE(waitUntil([&] { return peers.framesRendered >= seen + 10; }, kConnectTimeoutMs));
    RTCRtpParameters parameters = peers.cameraSender->parameters();
    parameters.encodings[0].scaleResolutionDownBy = scale;
    ASSERT_TRUE(waitForTask(peers.cameraSender->setParameters(parameters)));
    // For 1.5 this is 320 / 1.5 = 213.3, cut to 213 and then to the even 212 by clearing the
    // lowest bit; for 1.0 it stays 320. The tolerance of 2 below also accepts an encoder that
    // rounds up to 214.
    const int width = static_cast<int>(320 / scale) & ~1;
    ASSERT_TRUE(waitUntil([&] { return std::abs(peers.renderer->videoWidth() - width) <= 2; }, kConnectTimeoutMs))
        << peers.renderer->videoWidth();
  }
  // The third stretch, recorded after the picture has returned to its full size.
  const int seen = peers.framesRendered;
  waitUntil([&] { return peers.framesRendered >= seen + 10; }, kConnectTimeoutMs);
  EXPECT_TRUE(waitForTask(recorder.stop()).clipFinalized());
  const std::vector<QSize> pictures = decodedPictureSizes(path);
  // Three stretches of at least ten pictures make 30. A clip that does not play to its end gives
  // an empty list and fails here, before the loop below could pass on nothing.
  EXPECT_GE(pictures.size(), 30u);
  for (const QSize &picture : pictures) ASSERT_EQ(picture, QSize(320, 240));
  waitForTask(peers.close());
  waitForTask(stream->dispose());
}

// A clip that outgrows a file-size limit ends as on a full disk: the recorder reports a failed
// finish and the process goes on.
TEST_F(GstWebRtcEngineTest, RecordingPastAFileSizeLimitFailsLikeAFullDisk) {
  QTemporaryDir directory;
  ASSERT_TRUE(directory.isValid());
  auto stream = capture(320, 240);
  MediaRecorder recorder(webrtc);
  try {
    // Declared inside the try block, so its scope has ended by the time the handler runs and the
    // stream is disposed.
    const testing::FileSizeLimit limit(4096);
    waitForTask(recorder.start(directory.filePath("limited.mp4"), stream->getVideoTracks()[0]));
    // A second and a half of pictures is meant to need more than the 4096 bytes allowed.
    waitUntil([] { return false; }, 1500);
    waitForTask(recorder.stop());
    ADD_FAILURE() << "the clip was finished past the limit";
  } catch (const RecorderReleasedException &error) {
    // The code for a failed finish, distinct from the one for a failed start, so a recorder that
    // could not even open its file would not satisfy this test.
    EXPECT_EQ(error.receipt().failureCode(), QString("recording_finalize_failed"));
  }
  waitForTask(stream->dispose());
}

// An entry already at the path, a planted link included, is never written through.
TEST_F(GstWebRtcEngineTest, RecorderNeverWritesThroughAnExistingEntry) {
  QTemporaryDir directory;
  ASSERT_TRUE(directory.isValid());
  const QString target = directory.filePath("elsewhere.mp4");
  QFile planted(target);
  ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
  // Four known bytes, so that truncating the file would be noticed as well as overwriting it.
  planted.write("kept");
  planted.close();
  ASSERT_TRUE(QFile::link(target, directory.filePath("linked.mp4")));
  auto stream = capture(320, 240);
  // The same file is tried under its own name and through the link that points to it.
  for (const char *name : {"elsewhere.mp4", "linked.mp4"}) {
    MediaRecorder recorder(webrtc);
    try {
      // The refusal has to come from start itself. If start succeeded, the failure below is
      // recorded and the content check at the end still runs.
      waitForTask(recorder.start(directory.filePath(name), stream->getVideoTracks()[0]));
      ADD_FAILURE() << name;
    } catch (const RecorderReleasedException &error) {
      EXPECT_EQ(error.receipt().failureCode(), QString("recording_initialization_failed")) << name;
    }
  }
  QFile kept(target);
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), QByteArray("kept"));
  waitForTask(stream->dispose());
}

TEST_F(GstWebRtcEngineTest, RecorderThatCannotOpenItsFileProvesTheRelease) {
  auto stream = capture(320, 240);
  MediaRecorder unwritable(webrtc);
  try {
    // The parent directory does not exist, so the file cannot be created even by a user with full
    // rights.
    waitForTask(unwritable.start("/nonexistent-quillfence-directory/clip.mp4", stream->getVideoTracks()[0]));
    ADD_FAILURE();
  } catch (const RecorderReleasedException &error) {
    EXPECT_EQ(error.receipt().failureCode(), QString("recording_initialization_failed"));
  }
  // Stopping after the failed start reports the release again by throwing the same exception type,
  // and does not pass as a normal stop.
  EXPECT_THROW(waitForTask(unwritable.stop()), RecorderReleasedException);
  MediaRecorder relative(webrtc);
  // A relative path takes a different route from a file that cannot be opened: start asks for
  // cleanup, and the stop that follows reports a release that could not be verified.
  EXPECT_THROW(waitForTask(relative.start("clip.mp4", stream->getVideoTracks()[0])),
               RecorderStartCleanupRequiredException);
  EXPECT_THROW(waitForTask(relative.stop()), RecorderReleaseUnverifiedException);
  waitForTask(stream->dispose());
}

TEST_F(GstWebRtcEngineTest, AudioLevelMonitorReportsIncreasingSequencesWithinBounds) {
  auto stream = waitForTask(MediaDeviceNative::getUserMedia(webrtc, Json{{"audio", true}, {"video", false}}));
  ASSERT_EQ(stream->getAudioTracks().size(), 1u);
  // A local track is heard without a volume being set first, unlike the received audio in the talk
  // test.
  auto monitor = waitForTask(LocalAudioLevelMonitor::start(webrtc, 100ms, stream->getAudioTracks()[0]));
  std::vector<LocalAudioLevelSample> samples;
  QObject::connect(monitor.get(), &LocalAudioLevelMonitor::sample,
                   [&](const LocalAudioLevelSample &sample) { samples.push_back(sample); });
  ASSERT_TRUE(waitUntil([&] { return samples.size() >= 5; }, kConnectTimeoutMs));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (i > 0) {
      // Sequence numbers must rise strictly, while two samples may share a timestamp, hence the
      // weaker comparison on the next line.
      EXPECT_GT(samples[i].sequence, samples[i - 1].sequence);
      EXPECT_GE(samples[i].capturedAtMonotonicMicroseconds, samples[i - 1].capturedAtMonotonicMicroseconds);
    }
    EXPECT_GE(samples[i].normalizedRms, 0.0);
    // A root mean square cannot exceed the peak of the same samples; the small margin allows for
    // rounding where the two are nearly equal.
    EXPECT_LE(samples[i].normalizedRms, samples[i].normalizedPeak + 1e-6);
    EXPECT_LE(samples[i].normalizedPeak, 1.0);
  }
  // The test tone plays at a third of full scale.
  EXPECT_GT(samples.back().normalizedPeak, 0.1);
  // A third is about 0.33, so the band from 0.1 to 0.5 tells the tone apart from both silence and
  // full scale without depending on the exact gain.
  EXPECT_LT(samples.back().normalizedPeak, 0.5);
  waitForTask(monitor->close());
  waitForTask(stream->dispose());
}

TEST_F(GstWebRtcEngineTest, CaptureFrameReturnsAPngOfTheTrack) {
  auto stream = capture(320, 240);
  // Needs no connection, as the picture is taken straight from the local track.
  QByteArray png = waitForTask(stream->getVideoTracks()[0]->captureFrame());
  QImage image;
  // Naming the format makes Qt refuse data in another image format, so this checks the encoding as
  // well as the content.
  ASSERT_TRUE(image.loadFromData(png, "PNG"));
  EXPECT_EQ(image.size(), QSize(320, 240));
  waitForTask(stream->dispose());
}

// The test camera asked to number its pictures numbers each one, one on from the last, in a strip the
// ball never enters; unasked, its picture carries no number.
TEST(GstWebRtcEngineFrameNumbers, TheTestCameraNumbersItsPicturesBelowTheBall) {
  for (const bool numbered : {true, false}) {
    SCOPED_TRACE(numbered);
    GstWebRtcEngineConfiguration configuration{GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false};
    configuration.testCameraFrameNumbers = numbered;
    GstWebRtcEngine engine{configuration};
    WebRTC webrtc{engine};
    auto stream = waitForTask(MediaDeviceNative::getUserMedia(webrtc, captureConstraints(320, 240, 15, false)));
    std::vector<quint32> numbers;
    int ballBelowTheStrip = 0;
    for (int look = 0; look < 25; ++look) {
      QImage picture;
      ASSERT_TRUE(picture.loadFromData(waitForTask(stream->getVideoTracks()[0]->captureFrame()), "PNG"));
      ASSERT_EQ(picture.size(), QSize(320, 240));
      const std::optional<quint32> number = testing::frameNumberIn(picture);
      // Must hold at each look: with numbering on a picture without a readable number fails, and
      // with it off a picture that appears to have one does.
      ASSERT_EQ(number.has_value(), numbered);
      // Without numbering, one picture is enough.
      if (!number) break;
      // A look can come before the camera has moved on to its next picture. A repeated number is
      // stored once, so the list holds changes and not looks.
      if (numbers.empty() || numbers.back() != *number) numbers.push_back(*number);
      // Counts pixels of at least middle grey from the strip's top row to the bottom of the
      // picture. The strip's own rows are included, so its marks have to stay darker than 128 as
      // well.
      for (int y = gst::frameNumberStripRows(240).top; y < 240; ++y) {
        for (int x = 0; x < 320; ++x) ballBelowTheStrip += qGray(picture.pixel(x, y)) >= 128 ? 1 : 0;
      }
      testing::processUntil([] { return false; }, 30ms);  // the camera's next picture
    }
    EXPECT_EQ(ballBelowTheStrip, 0);
    if (numbered) {
      // The 25 looks must have caught at least five different numbers, otherwise the order checks
      // below would have too little to go on.
      ASSERT_GE(numbers.size(), 5U);
      // One on from the last where the capture saw two pictures in a row (it may miss some between looks).
      EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
      // Finds one neighbouring pair that differs by exactly one: 7, 9, 10 passes on 9 and 10,
      // while 7, 9, 11 does not.
      EXPECT_TRUE(std::adjacent_find(numbers.begin(), numbers.end(), [](quint32 a, quint32 b) { return b == a + 1; }) !=
                  numbers.end());
    }
    waitForTask(stream->dispose());
  }
}

TEST_F(GstWebRtcEngineTest, UnlistedDevicesAndBadRequestsAreRefused) {
  Json unknownDevice = captureConstraints(320, 240, 15, false);
  // Shaped like a path on purpose: the id has to match a listed device and must not be taken as
  // something to open.
  unknownDevice["video"]["deviceId"] = "/dev/../etc/passwd";
  try {
    waitForTask(MediaDeviceNative::getUserMedia(webrtc, unknownDevice));
    FAIL();
  } catch (const std::exception &error) {
    // The whole message is compared, so changing its wording breaks this test.
    EXPECT_STREQ(error.what(), "Unable to getUserMedia: Requested device not found");
  }
  EXPECT_THROW(waitForTask(MediaDeviceNative::getUserMedia(webrtc, captureConstraints(100000, 240, 15, false))),
               std::exception);
  // A refused request must not leave a half-made track registered.
  EXPECT_EQ(engine.localTrackCount(), 0);
}

// Linux keeps one entry per thread of the process here.
std::size_t threadCount() { return static_cast<std::size_t>(countEntries("/proc/self/task")); }
// One entry per open descriptor. Listing the directory needs a descriptor too, but that adds the
// same to the readings before and after.
std::size_t descriptorCount() { return static_cast<std::size_t>(countEntries("/proc/self/fd")); }

TEST_F(GstWebRtcEngineTest, FiftyConnectAndCloseCyclesLeaveNoThreadsOrDescriptorsBehind) {
  // Returns whether a picture arrived instead of asserting it, so the peers are closed and the
  // stream disposed in a failed round too, and the counts below stay meaningful.
  auto cycle = [&] {
    auto stream = capture(320, 240);
    LoopbackPeers peers(webrtc);
    waitForTask(peers.connect(stream));
    bool connected = waitUntil([&] { return peers.framesRendered >= 1; }, kConnectTimeoutMs);
    waitForTask(peers.close());
    waitForTask(stream->dispose());
    return connected;
  };
  ASSERT_TRUE(cycle());  // warm-up: plug-ins, thread pools and sockets that live for the process
  waitUntil([] { return false; }, 500);
  const auto threadsBefore = threadCount();
  const auto descriptorsBefore = descriptorCount();
  // Static, so it counts pipelines across engines; it is compared with a baseline and not with
  // zero.
  const int pipelinesBefore = GstWebRtcEngine::livePipelineCount();
  int connected = 0;
  for (int i = 0; i < 50; ++i) connected += cycle() ? 1 : 0;
  EXPECT_EQ(connected, 50);
  EXPECT_EQ(engine.peerConnectionCount(), 0);
  EXPECT_EQ(engine.localTrackCount(), 0);
  EXPECT_EQ(GstWebRtcEngine::livePipelineCount(), pipelinesBefore);
  // Idle pool threads wind down on their own; give them a moment before counting.
  EXPECT_TRUE(waitUntil([&] { return threadCount() <= threadsBefore + 6; }, 20000))
      << threadsBefore << " -> " << threadCount();
  // One leaked descriptor per round would add 50, far beyond the allowance of 6, which absorbs
  // small changes unrelated to the rounds.
  EXPECT_LE(descriptorCount(), descriptorsBefore + 6) << descriptorsBefore << " -> " << descriptorCount();
}

}  // namespace
}  // namespace qf
