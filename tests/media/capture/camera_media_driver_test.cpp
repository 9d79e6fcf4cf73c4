/*
 * Checks camera capture from its helper functions up to the controller without real media:
 * constraint maps, size checks, labels and the camera list first, then WebRtcCameraMediaDriver
 * over a fake engine. The fixture records a getUserMedia call and answers it with the next entry
 * of a reply script, which a test fills before it starts the driver. Track numbers and device ids
 * in the replies show which delivery was kept and which was released. Errors set on trackDispose
 * play a device that did not stop.
 */
#include "media/capture/camera_capture_controller.h"
#include "media/capture/camera_capture_profiles.h"
#include "media/capture/webrtc_camera_media_driver.h"

#include "support/test_helpers.h"
#include "support/webrtc_fake_engine_fixture.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::WebRtcFakeEngineTest;

// The maps are compared as dumped text, so key order and value types count as well. The first
// profile asks with numbers under "ideal"; the third states minimums as strings under "mandatory"
// and names a chosen device twice, as deviceId and as sourceId.
TEST(CameraCaptureProfilesTest, BuildsTheConstraintMapsInOrder) {
  const auto &profiles = cameraCaptureProfiles();
  ASSERT_EQ(profiles.size(), 4u);
  EXPECT_EQ(cameraVideoConstraints(profiles[0], std::nullopt).dump(),
            R"({"width":{"ideal":1280},"height":{"ideal":720},"frameRate":{"ideal":24},"optional":[]})");
  EXPECT_EQ(cameraVideoConstraints(profiles[2], QStringLiteral("cam-1")).dump(),
            R"({"mandatory":{"minWidth":"960","minHeight":"540","minFrameRate":"24"},"deviceId":"cam-1",)"
            R"("optional":[{"sourceId":"cam-1"}]})");
}

TEST(CameraCaptureProfilesTest, VerifiesTheDeliveredSizeInEitherOrientation) {
  const auto &ideal = cameraCaptureProfiles()[0];
  struct Case {
    Json settings;
    bool verified;
  };
  // The profile wants 1280x720. The swapped size passes, and so do a width written as text and a
  // height of 720.4; a smaller size, a zero, a missing side, a word or a boolean must not verify.
  const std::vector<Case> cases{
      {Json{{"width", 1280}, {"height", 720}}, true},
      {Json{{"width", 720}, {"height", 1280}}, true},
      {Json{{"width", "1280"}, {"height", 720.4}}, true},
      {Json{{"width", 960}, {"height", 540}}, false},
      {Json{{"width", 0}, {"height", 720}}, false},
      {Json{{"width", "wide"}, {"height", 720}}, false},
      {Json{{"height", 720}}, false},
      {Json{{"width", true}, {"height", 720}}, false},
  };
  for (const auto &entry : cases) {
    EXPECT_EQ(cameraProfileIsVerified(ideal, entry.settings), entry.verified) << entry.settings.dump();
  }
}

TEST(CameraCaptureProfilesTest, CleansAndBoundsLabels) {
  // Control characters vanish and runs of white space shrink to one space.
  EXPECT_EQ(safeCameraLabel(QStringLiteral("  Front\x01\x02 camera\t\n HD "), 1), QStringLiteral("Front camera HD"));
  EXPECT_EQ(safeCameraLabel(QStringLiteral(" \x7f "), 2), QStringLiteral("Camera 2"));
  const QString longLabel(120, QLatin1Char('a'));
  const QString cut = safeCameraLabel(longLabel, 1);
  // The limit of 96 includes the ellipsis, so 95 of the 120 letters remain.
  EXPECT_EQ(cut.size(), 96);
  EXPECT_TRUE(cut.endsWith(QChar(0x2026)));
  EXPECT_EQ(safeCameraLabel(QString(96, QLatin1Char('b')), 1).size(), 96);
  // An id needs more than blanks, may hold no null character, and can be 1024 characters long but
  // not 1025.
  EXPECT_FALSE(isValidCameraDeviceId(QStringLiteral("  ")));
  EXPECT_FALSE(isValidCameraDeviceId(QString(1025, QLatin1Char('x'))));
  EXPECT_FALSE(isValidCameraDeviceId(QStringLiteral("a") + QChar(0)));
  EXPECT_TRUE(isValidCameraDeviceId(QString(1024, QLatin1Char('x'))));
}

TEST(CameraCaptureProfilesTest, RebuildsTheCameraListAfterACapture) {
  const std::vector<CameraInputDevice> previous{{"old", "Old camera"}};
  auto info = [](const char *id, const char *kind, const char *label) {
    return MediaDeviceInfo{QString::fromUtf8(id), QString::fromUtf8(kind), QString::fromUtf8(label)};
  };
  // No answer keeps the previous list.
  auto kept = refreshCameraDevices(previous, std::nullopt, std::nullopt, QString(), std::nullopt);
  EXPECT_EQ(kept.devices, previous);
  // No selection was passed in, yet a list of one camera yields that camera.
  EXPECT_EQ(kept.selectedDeviceId, QStringLiteral("old"));
  // One camera is selected; microphones and duplicates are skipped.
  auto single = refreshCameraDevices(previous,
                                     std::vector{info("cam", "videoinput", "Cam"), info("mic", "audioinput", "Mic"),
                                                 info("cam", "videoinput", "Duplicate")},
                                     std::nullopt, QString(), std::nullopt);
  ASSERT_EQ(single.devices.size(), 1u);
  // The first entry of a repeated id wins, so the label is "Cam" and not "Duplicate".
  EXPECT_EQ(single.devices[0].label, QStringLiteral("Cam"));
  EXPECT_EQ(single.selectedDeviceId, QStringLiteral("cam"));
  // Same labels order by id; an empty label added second is "Camera 2"; the track's own device
  // joins the list and is selected.
  auto several = refreshCameraDevices(
      {}, std::vector{info("b", "videoinput", "Same"), info("e", "videoinput", ""), info("a", "videoinput", "Same")},
      QStringLiteral("t"), QStringLiteral("Track cam"), std::nullopt);
  // Three listed cameras and the track's own make four. Ordering uses the finished labels, so the
  // generated "Camera 2" comes before "Same".
  ASSERT_EQ(several.devices.size(), 4u);
  EXPECT_EQ(several.devices[0], (CameraInputDevice{"e", "Camera 2"}));
  EXPECT_EQ(several.devices[1], (CameraInputDevice{"a", "Same"}));
  EXPECT_EQ(several.devices[2], (CameraInputDevice{"b", "Same"}));
  EXPECT_EQ(several.devices[3], (CameraInputDevice{"t", "Track cam"}));
  EXPECT_EQ(several.selectedDeviceId, QStringLiteral("t"));
}

class CameraMediaDriverTest : public WebRtcFakeEngineTest {
 protected:
  std::vector<Json> requested;
  // Answers each getUserMedia with the next scripted reply (a stream map, or a failure).
  std::vector<std::function<Json()>> replies;
  int streams = 0;

  void SetUp() override {
    engine.setHandler("getUserMedia", [this](const Json &arguments) -> Json {
      // Recorded before the reply is chosen, so refused requests count as attempts and the first
      // request reads entry 0.
      requested.push_back(arguments["constraints"]);
      const std::size_t index = requested.size() - 1;
      // An attempt beyond the script fails like a camera error instead of reading past the vector.
      if (index >= replies.size()) throw WebRtcPlatformException("NotReadableError", "no more replies");
      return replies[index]();
    });
    engine.setReply("createVideoRenderer", Json{{"textureId", 1}});
    engine.setReply(
        "getSources",
        Json{{"sources",
              Json::array({Json{
                  {"deviceId", "cam-1"}, {"groupId", nullptr}, {"kind", "videoinput"}, {"label", "Desk camera"}}})}});
  }

  // The number is taken when the reply runs, not when it is scripted, so a failed attempt uses
  // none up: delivery, failure, delivery gives s1 and then s2. The device id is the one the track
  // reports, which need not be the one requested.
  std::function<Json()> delivering(int width, int height, bool audio = true, std::string deviceId = "cam-1") {
    return [this, width, height, audio, deviceId]() {
      const std::string n = std::to_string(++streams);
      Json video = trackMap("v" + n, "video");
      video["settings"] = Json{{"deviceId", deviceId}, {"width", width}, {"height", height}};
      Json reply{{"streamId", "s" + n}, {"videoTracks", Json::array({video})}};
      reply["audioTracks"] = audio ? Json::array({trackMap("a" + n, "audio")}) : Json::array();
      return reply;
    };
  }
  // The pointers are captured without copying the text, so pass string literals, which outlive the
  // stored function.
  static std::function<Json()> failing(const char *code, const char *message) {
    return [code, message]() -> Json { throw WebRtcPlatformException(code, message); };
  }
  // Keeps the request order: the ideal profile becomes "ideal-1280", built from a number, and a
  // mandatory one its minWidth string, such as "960".
  std::vector<std::string> requestedProfiles() const {
    std::vector<std::string> kinds;
    for (const auto &constraints : requested) {
      const Json &video = constraints["video"];
      kinds.push_back(video.contains("mandatory") ? video["mandatory"]["minWidth"].get<std::string>()
                                                  : "ideal-" + std::to_string(video["width"]["ideal"].get<int>()));
    }
    return kinds;
  }
};

TEST_F(CameraMediaDriverTest, FallsBackThroughTheProfilesUntilTheDeliveredSizeVerifies) {
  // 960x540 misses the ideal 1280x720, the mandatory 1280 request fails, and the same 960x540 then
  // satisfies the third profile. The kept stream is therefore s2.
  replies = {delivering(960, 540), failing("OverconstrainedError", "too large"), delivering(960, 540)};
  WebRtcCameraMediaDriver driver(webrtc);
  const auto descriptor = waitForTask(driver.start(true, false));
  EXPECT_EQ(requestedProfiles(), (std::vector<std::string>{"ideal-1280", "1280", "960"}));
  EXPECT_EQ(descriptor.cameraLabel, QStringLiteral("Desk camera"));
  EXPECT_EQ(descriptor.selectedCameraDeviceId, QStringLiteral("cam-1"));
  EXPECT_FALSE(descriptor.supportsCameraSwitch);
  EXPECT_TRUE(descriptor.supportsMicrophoneToggle);
  EXPECT_EQ(driver.localStream()->id(), QStringLiteral("s2"));
  // The refused 960x540 delivery of the first profile was released.
  bool releasedFirst = false;
  for (const auto &call : engine.callsOf("trackDispose")) releasedFirst |= call.arguments["trackId"] == "v1";
  EXPECT_TRUE(releasedFirst);
}

TEST_F(CameraMediaDriverTest, EndsTheFallbackOnPermissionAndMissingMicrophone) {
  struct Case {
    std::vector<std::function<Json()>> replies;
    std::size_t attempts;
    const char *message;
  };
  // A denied permission or a missing microphone track ends the fallback after one request, even
  // when the picture has full size. The other failures walk through the four profiles, and the
  // last message is the one reported.
  const std::vector<Case> cases{
      {{failing("NotAllowedError", "Permission denied")}, 1, "Unable to getUserMedia: Permission denied"},
      {{delivering(1280, 720, false)}, 1, "No microphone audio track was created."},
      {{failing("x", "a"), failing("x", "b"), failing("x", "c"), failing("x", "last")},
       4,
       "Unable to getUserMedia: last"},
  };
  for (const auto &entry : cases) {
    // The handler finds its reply by the size of requested. Without this the second case would
    // begin at entry 1, past the end of its one-entry script.
    requested.clear();
    replies = entry.replies;
    WebRtcCameraMediaDriver driver(webrtc);
    try {
      waitForTask(driver.start(true, false));
      // Records a failure without throwing, so the catch below does not take it for the expected
      // error.
      ADD_FAILURE() << "started";
    } catch (const std::exception &error) {
      EXPECT_EQ(std::string(error.what()).find(entry.message) != std::string::npos, true) << error.what();
    }
    EXPECT_EQ(requested.size(), entry.attempts);
  }
}

TEST_F(CameraMediaDriverTest, AStopDuringAStartCancelsItAndReleasesWhatItAcquired) {
  replies = {delivering(1280, 720)};
  engine.holdReplies("getUserMedia");
  WebRtcCameraMediaDriver driver(webrtc);
  auto starting = driver.start(true, false);
  auto start = SharedOperation<CameraMediaDescriptor>::start([&starting]() { return std::move(starting); });
  ASSERT_TRUE(testing::processUntil([&] { return engine.pendingCount("getUserMedia") == 1; }));
  waitForTask(driver.stop());
  // The stop has already finished when this stream arrives, so its video and audio tracks must
  // both be disposed of and the start must still fail.
  engine.completePending("getUserMedia", replies[0]());
  EXPECT_EQ(testing::messageOf<CameraMediaStateError>(start.result()), "Camera start was cancelled.");
  EXPECT_EQ(engine.callsOf("trackDispose").size(), 2u);
  EXPECT_EQ(driver.localStream(), nullptr);
}

// A stop whose track release the engine refuses is reported, and retried by the next stop.
TEST_F(CameraMediaDriverTest, AReleaseTheEngineDidNotConfirmFailsTheStopUntilItSucceeds) {
  replies = {delivering(1280, 720)};
  WebRtcCameraMediaDriver driver(webrtc);
  waitForTask(driver.start(true, false));
  engine.setPlatformError("trackDispose", "busy", "the device did not stop");
  EXPECT_THROW(waitForTask(driver.stop()), CameraMediaReleaseError);
  // The video and the audio track stay on the driver's account after the refusal, so the second
  // stop fails again instead of passing as already stopped.
  EXPECT_EQ(driver.unreleasedTrackCount(), 2u);
  EXPECT_THROW(waitForTask(driver.stop()), CameraMediaReleaseError);
  engine.setReply("trackDispose", nullptr);
  EXPECT_NO_THROW(waitForTask(driver.stop()));
  EXPECT_EQ(driver.unreleasedTrackCount(), 0u);
}

// The whole path of a privacy pause whose track stop the engine refuses: the controller must not
// show the shutter as closed over a camera that may still run.
TEST_F(CameraMediaDriverTest, APrivacyPauseTheEngineCannotConfirmFailsClosedUntilTheTracksAreReleased) {
  replies = {delivering(1280, 720), delivering(1280, 720)};
  CameraCaptureController controller(std::make_unique<WebRtcCameraMediaDriver>(webrtc));
  waitForTask(controller.start());
  ASSERT_EQ(controller.state().phase, CameraCapturePhase::active);
  engine.setPlatformError("trackDispose", "busy", "the device did not stop");
  EXPECT_THROW(waitForTask(controller.setPrivacyPaused(true)), CameraMediaReleaseError);
  EXPECT_EQ(controller.state().phase, CameraCapturePhase::error);
  EXPECT_EQ(controller.state().errorMessage, QStringLiteral("Camera capture release could not be confirmed."));
  // Once the engine confirms the stop, a stop releases the kept tracks and ends cleanly.
  engine.setReply("trackDispose", nullptr);
  // Refused attempts may already be in the call log, so counting begins here: the final stop adds
  // two calls, one for video and one for audio.
  const auto disposedBefore = engine.callsOf("trackDispose").size();
  waitForTask(controller.stop());
  EXPECT_EQ(controller.state().phase, CameraCapturePhase::stopped);
  EXPECT_EQ(engine.callsOf("trackDispose").size(), disposedBefore + 2);
  controller.dispose();
}

// Two cameras: a switch goes to the next input in list order and wraps around; a camera that delivers
// another input than the one chosen is refused, the choice is forgotten, and switching then refuses
// as it does with a single camera.
TEST_F(CameraMediaDriverTest, SwitchingFollowsTheListAndAWrongCameraEndsTheChoice) {
  engine.setReply(
      "getSources",
      Json{{"sources",
            Json::array(
                {Json{{"deviceId", "cam-1"}, {"groupId", nullptr}, {"kind", "videoinput"}, {"label", "Desk camera"}},
                 Json{{"deviceId", "cam-2"},
                      {"groupId", nullptr},
                      {"kind", "videoinput"},
                      {"label", "Porch camera"}}})}});
  // Full size satisfies the first profile, so one reply serves one acquisition: start on cam-1,
  // switch to cam-2, wrap back to cam-1, then cam-1 again although cam-2 was asked for.
  replies = {delivering(1280, 720), delivering(1280, 720, true, "cam-2"), delivering(1280, 720),
             delivering(1280, 720, true, "cam-1")};
  WebRtcCameraMediaDriver driver(webrtc);
  const auto descriptor = waitForTask(driver.start(true, false));
  EXPECT_TRUE(descriptor.supportsCameraSwitch);
  EXPECT_EQ(driver.selectedCameraDeviceId(), QStringLiteral("cam-1"));
  waitForTask(driver.switchCamera());
  EXPECT_EQ(driver.selectedCameraDeviceId(), QStringLiteral("cam-2"));
  EXPECT_EQ(requested.back()["video"]["deviceId"], "cam-2");
  waitForTask(driver.switchCamera());
  EXPECT_EQ(driver.selectedCameraDeviceId(), QStringLiteral("cam-1")) << "the switch wraps to the first input";

  // Asked for cam-2, the engine delivers cam-1.
  EXPECT_EQ(testing::messageOf<CameraMediaStateError>(driver.switchCamera()),
            "The selected camera input is unavailable.");
  // The mismatch empties the camera list along with the choice, so even naming cam-2 outright is
  // refused.
  EXPECT_FALSE(driver.selectedCameraDeviceId().has_value());
  EXPECT_TRUE(driver.cameraDevices().empty());
  EXPECT_EQ(testing::messageOf<CameraMediaStateError>(driver.selectCameraDevice(QStringLiteral("cam-2"))),
            "The selected camera input is unavailable.");
  EXPECT_EQ(testing::messageOf<CameraMediaStateError>(driver.switchCamera()), "No active camera track is available.");
}

// The script has one reply, so a switch that asked for the camera again would run out of replies.
// The refusal must leave stream and selection as they were.
TEST_F(CameraMediaDriverTest, SwitchingOneCameraIsRefusedAsUnsupported) {
  replies = {delivering(1280, 720)};
  WebRtcCameraMediaDriver driver(webrtc);
  waitForTask(driver.start(true, false));
  ASSERT_EQ(driver.cameraDevices().size(), 1u);
  EXPECT_EQ(testing::messageOf<CameraMediaUnsupportedError>(driver.switchCamera()),
            "Deterministic camera switching requires enumerated device identifiers.");
  EXPECT_EQ(driver.selectedCameraDeviceId(), QStringLiteral("cam-1")) << "a refused switch keeps the camera";
  EXPECT_NE(driver.localStream(), nullptr);
}

// A second close must finish without an error. Afterwards a start is refused because the driver is
// closed, while switching and the torch fail for want of a track, so the messages differ.
TEST_F(CameraMediaDriverTest, CloseIsFinal) {
  WebRtcCameraMediaDriver driver(webrtc);
  waitForTask(driver.close());
  waitForTask(driver.close());
  EXPECT_EQ(testing::messageOf<CameraMediaStateError>(driver.start(true, false)), "Camera media driver is closed.");
  EXPECT_EQ(testing::messageOf<CameraMediaStateError>(driver.switchCamera()), "No active camera track is available.");
  EXPECT_EQ(testing::messageOf<CameraMediaStateError>(driver.setTorchEnabled(true)),
            "No active camera video track is available.");
}

}  // namespace
}  // namespace qf
