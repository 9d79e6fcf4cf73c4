/*
 * Checks how the device, track and stream wrappers turn method calls into named engine calls and
 * how they read the replies. Each test scripts replies on the fake engine, awaits the wrapper,
 * then compares the recorded arguments, often as a whole map so that an extra key fails too. The
 * owner tag given to a track, "local" or a peer connection id, is what several calls send as
 * peerConnectionId. The frame capture test also touches the real temporary directory, since the
 * image may travel through a file.
 */
#include "webrtc/channel/media_stream_native.h"

#include "core/async/wait_for_task.h"
#include "support/webrtc_fake_engine_fixture.h"
#include "webrtc/channel/webrtc_bridge_errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::WebRtcFakeEngineTest;

class MediaStreamNativeTest : public WebRtcFakeEngineTest {
 protected:
  MediaStreamTrackPtr track(const std::string &id, const std::string &kind, const QString &owner = "local") {
    return MediaStreamTrackNative::fromMap(webrtc, trackMap(id, kind), owner);
  }
  // Lists the capture directories present now, hidden ones included, so a test can compare the
  // state before and after instead of expecting none.
  static QStringList frameDirectories() {
    return QDir(QDir::tempPath()).entryList({"quillfence-frame-*"}, QDir::Dirs | QDir::Hidden | QDir::System);
  }
};

TEST_F(MediaStreamNativeTest, GetUserMediaBuildsALocalStream) {
  // The reply has no audioTracks key at all, which must read as an empty list and not as an error.
  engine.setReply("getUserMedia", Json{{"streamId", "s1"}, {"videoTracks", Json::array({trackMap("v", "video")})}});
  Json constraints{{"audio", false}, {"video", true}};
  auto stream = waitForTask(MediaDeviceNative::getUserMedia(webrtc, constraints));
  EXPECT_EQ(stream->ownerTag(), "local");
  EXPECT_TRUE(stream->getAudioTracks().empty());
  ASSERT_EQ(stream->getVideoTracks().size(), 1u);
  EXPECT_EQ(stream->getVideoTracks()[0]->peerConnectionId(), "local");
  EXPECT_EQ(engine.callsOf("getUserMedia").at(0).arguments, (Json{{"constraints", constraints}}));
}

// The cases run in order on one engine, so each script replaces the one before; the last turns a
// scripted error back into a plain null reply. An error without a message puts the word "null" in
// the text.
TEST_F(MediaStreamNativeTest, GetUserMediaFailuresCarryTheirFixedTexts) {
  struct Case {
    std::function<void()> script;
    std::string text;
  } cases[] = {
      {[&] { engine.setPlatformError("getUserMedia", "NotAllowedError", "Permission denied"); },
       "Unable to getUserMedia: Permission denied"},
      {[&] { engine.setPlatformError("getUserMedia", "x", std::nullopt); }, "Unable to getUserMedia: null"},
      {[&] { engine.setReply("getUserMedia", nullptr); }, "getUserMedia return null, something wrong"},
  };
  for (const auto &c : cases) {
    c.script();
    try {
      waitForTask(MediaDeviceNative::getUserMedia(webrtc, Json::object()));
      ADD_FAILURE() << c.text;
    } catch (const WebRtcBridgeException &error) {
      // The expected text is a std::string, so this compares characters and not pointers.
      EXPECT_EQ(error.what(), c.text);
    }
  }
}

TEST_F(MediaStreamNativeTest, EnumerateDevicesReadsEverySource) {
  engine.setReply(
      "getSources",
      Json{{"sources",
            Json::array({Json{{"deviceId", "d1"}, {"groupId", nullptr}, {"kind", "videoinput"}, {"label", "Cam"}},
                         Json{{"deviceId", "d2"}, {"groupId", "g"}, {"kind", nullptr}, {"label", ""}}})}});
  auto devices = waitForTask(MediaDeviceNative::enumerateDevices(webrtc));
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].kind, QString("videoinput"));
  EXPECT_FALSE(devices[1].kind.has_value());
  engine.setPlatformError("getSources", "e", "gone");
  try {
    waitForTask(MediaDeviceNative::enumerateDevices(webrtc));
    FAIL();
  } catch (const WebRtcBridgeException &error) {
    EXPECT_STREQ(error.what(), "Unable to getSources: gone");
  }
}

TEST_F(MediaStreamNativeTest, TrackOperationsSendTheirCalls) {
  auto audio = track("a", "audio");
  // setEnabled returns nothing to await, so a failing engine call cannot be reported to its
  // caller. The local flag changes all the same.
  engine.setPlatformError("mediaStreamTrackSetEnable", "e", "failed");
  audio->setEnabled(false);
  EXPECT_FALSE(audio->enabled());
  EXPECT_TRUE(audio->muted());
  EXPECT_EQ(engine.callsOf("mediaStreamTrackSetEnable").at(0).arguments,
            (Json{{"trackId", "a"}, {"enabled", false}, {"peerConnectionId", "local"}}));
  auto video = track("v", "video");
  video->setEnabled(false);
  // Disabling mutes an audio track, but a disabled video track does not count as muted.
  EXPECT_FALSE(video->muted());

  EXPECT_FALSE(waitForTask(video->hasTorch()));  // null reads as false
  engine.setReply("mediaStreamTrackHasTorch", true);
  EXPECT_TRUE(waitForTask(video->hasTorch()));
  waitForTask(video->setTorch(true));
  EXPECT_EQ(engine.callsOf("mediaStreamTrackSetTorch").at(0).arguments, (Json{{"trackId", "v"}, {"torch", true}}));
  // Stopping a track is sent to the engine as trackDispose, with no peer connection id.
  waitForTask(video->stop());
  EXPECT_EQ(engine.callsOf("trackDispose").at(0).arguments, (Json{{"trackId", "v"}}));
  EXPECT_EQ(audio->toString(), "Track(id: a, kind: audio, label: a-label, enabled: false, muted: true)");
}

TEST_F(MediaStreamNativeTest, VolumeIsSetForAudioTracksOnly) {
  // A video track makes this complete without any engine call or error.
  waitForTask(NativeAudioManagement::setVolume(webrtc, 0.0, *track("v", "video", "pc1")));
  EXPECT_TRUE(engine.callsOf("setVolume").empty());
  waitForTask(NativeAudioManagement::setVolume(webrtc, 1.0, *track("a", "audio", "pc1")));
  EXPECT_EQ(engine.callsOf("setVolume").at(0).arguments,
            (Json{{"trackId", "a"}, {"volume", 1.0}, {"peerConnectionId", "pc1"}}));
}

TEST_F(MediaStreamNativeTest, CaptureFrameReadsTheFileOrTheBytesAndAlwaysRemovesItsDirectory) {
  const auto before = frameDirectories();
  QString seenPath;
  // Plays the engine's part: it writes the image to the path it was sent and replies true, which
  // tells the wrapper to read the file. The QFile closes when the handler returns, so the data is
  // complete before the reply is seen.
  engine.setHandler("captureFrame", [&](const Json &arguments) -> Json {
    seenPath = QString::fromStdString(arguments["path"].get<std::string>());
    QFile file(seenPath);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("PNGDATA");
    return true;
  });
  auto video = track("v", "video");
  EXPECT_EQ(waitForTask(video->captureFrame()), QByteArray("PNGDATA"));
  EXPECT_TRUE(seenPath.endsWith("/capture.png"));
  EXPECT_TRUE(QFileInfo(seenPath).dir().dirName().startsWith("quillfence-frame-"));
  // The whole directory made for the capture is gone once the bytes have been returned, not just
  // the file.
  EXPECT_FALSE(QFileInfo::exists(QFileInfo(seenPath).path()));
  EXPECT_EQ(engine.callsOf("captureFrame").at(0).arguments["peerConnectionId"], "local");

  // A binary reply carries the image itself, so the result comes from the reply and no file is
  // written.
  engine.setReply("captureFrame", Json::binary({1, 2, 3}));
  EXPECT_EQ(waitForTask(video->captureFrame()), QByteArray("\x01\x02\x03", 3));

  engine.setPlatformError("captureFrame", "e", "no frame");
  EXPECT_THROW(waitForTask(video->captureFrame()), WebRtcPlatformException);
  // Covers all three captures, by file, by bytes and by failure, so the directory is removed on
  // the error path as well.
  EXPECT_EQ(frameDirectories(), before);
}

TEST_F(MediaStreamNativeTest, StreamDisposeNamesTheStream) {
  MediaStreamNative stream(webrtc, "s5", "local");
  waitForTask(stream.dispose());
  EXPECT_EQ(engine.callsOf("streamDispose").at(0).arguments, (Json{{"streamId", "s5"}}));
}

}  // namespace
}  // namespace qf
