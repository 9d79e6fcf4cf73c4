/*
 * Runs the live peer driver over the GStreamer engine with test-pattern capture, mostly as a
 * camera and a viewer connected in one process, and checks what they negotiate, render, measure
 * and refuse. The paired tests share one course: capture a stream, set any policy on the drivers,
 * connect, wait for media, act, close the pair and dispose of the stream. Policy has to come
 * before the connection, because the driver refuses it once initialized. Several tests end by
 * reading the engine's counts of connections, renderers or tracks, which shows that closing
 * released what was built.
 */
#include "media/live_driver/webrtc_live_peer_driver.h"

#include "core/async/wait_for_task.h"
#include "live_driver_pair.h"
#include "live/contract/live_peer_errors.h"
#include "media/live/live_video_profiles.h"
#include "support/test_helpers.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <gtest/gtest.h>

#include <string>

namespace qf {
namespace {

using testing::captureConstraints;
using testing::LiveDriverPair;
using testing::waitUntil;

// Upper limit in milliseconds for what depends on the connection, the encoder or receiver reports;
// a few checks use shorter limits of their own.
constexpr int kLiveDriverTimeoutMs = 60000;
// These helpers turn an expected exception into a value to compare: the failure code here, the
// message text in the two below. They are handed tasks as well as plain callables, since the
// driver's configuration calls throw directly and its asynchronous ones through their task.
constexpr auto liveDriverFailureOf = testing::failureOf<LivePeerException>;
constexpr auto liveDriverStateMessageOf = testing::messageOf<LivePeerStateError>;
constexpr auto liveDriverArgumentMessageOf = testing::messageOf<LivePeerArgumentError>;

// Parses the entries in batches of at most eight and joins the results, so a list longer than one
// batch can be built: nine servers come from a batch of eight and a batch of one. A count of zero
// gives an empty list.
QuillfenceIceServerList liveDriverServers(int count) {
  QuillfenceIceServerList servers;
  while (count > 0) {
    const int batch = std::min(count, 8);
    Json list = Json::array();
    for (int i = 0; i < batch; ++i) {
      // The port starts again at 3478 with each batch, so the ninth server repeats the address of
      // the first.
      list.push_back(Json{{"urls", Json::array({"stun:127.0.0.1:" + std::to_string(3478 + i)})}});
    }
    auto parsed = QuillfenceIceServer::parseObjectValue(list);
    servers.insert(servers.end(), parsed.begin(), parsed.end());
    count -= batch;
  }
  return servers;
}

// GoogleTest builds a new fixture for each test, so the engine's counts cover that test alone and
// start without leftovers from another.
class WebRtcLivePeerDriverTest : public ::testing::Test {
 protected:
  // Declared before `webrtc`, which is constructed from it; members are destroyed in reverse, so
  // the engine is also the last of the two to go.
  GstWebRtcEngine engine{{GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false}};
  WebRTC webrtc{engine};

  // The picture is 320x240, and the heights the tests wait for are derived from it. Whoever calls
  // this disposes of the stream.
  MediaStreamPtr capture(bool audio) {
    return waitForTask(MediaDeviceNative::getUserMedia(webrtc, captureConstraints(320, 240, 15, audio)));
  }
  // A stream without video: the source of push-to-talk audio, and also the stream a camera must
  // refuse because it has nothing to show.
  MediaStreamPtr microphone() {
    return waitForTask(MediaDeviceNative::getUserMedia(webrtc, Json{{"audio", true}, {"video", false}}));
  }
  // Counts only frames that come after the call. The counter is held by reference and the
  // connection has no context object, so the counter must live as long as the renderer can still
  // emit. The returned number is the count at the time of connecting; later values are read from
  // the counter itself.
  static int framesOf(RTCVideoRenderer *renderer, int &counter) {
    QObject::connect(renderer, &RTCVideoRenderer::frameChanged, [&counter] { ++counter; });
    return counter;
  }
};

// What each authorization lets the two sides negotiate, and what the viewer then receives.
TEST_F(WebRtcLivePeerDriverTest, ViewerRendersTheCameraAtItsSizeWithinEachAuthorization) {
  struct Case {
    const char *name;
    LivePeerAuthorization authorization;
    bool viewerTalk;
    bool viewerReceivesAudio;
  };
  // In the authorization's braces the first flag is viewing, the second talk and the fourth
  // received audio, so each row differs from the first in just what its name says.
  const Case cases[] = {
      {"video only", {true, false, false, false}, false, false},
      {"with received audio", {true, false, false, true}, false, true},
      {"with talk", {true, true, false, false}, true, false},
      {"everything", LivePeerAuthorization::allGranted(), true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The camera captures sound in every case, so a viewer that receives none owes that to the
    // authorization and not to a missing microphone.
    auto stream = capture(true);
    {
      // The pair has a scope of its own so that both drivers are destroyed before the stream is
      // disposed of and the engine's counts are read.
      LiveDriverPair pair(webrtc, c.authorization);
      waitForTask(pair.connect(stream));
      EXPECT_TRUE(pair.viewer.capabilities.trickleIce);
      EXPECT_FALSE(pair.viewer.capabilities.iceServersConfigured);
      EXPECT_EQ(pair.viewer.capabilities.talk, c.viewerTalk);
      EXPECT_EQ(pair.viewer.capabilities.receiveAudio, c.authorization.receiveAudio);
      EXPECT_TRUE(pair.viewer.capabilities.remoteAudioControl);
      EXPECT_FALSE(pair.camera.capabilities.talk);
      EXPECT_FALSE(pair.camera.capabilities.remoteAudioControl);
      // Even with talk granted the camera gets no renderer, as nothing it receives has a picture.
      EXPECT_EQ(pair.camera.driver->remoteRenderer(), nullptr);
      RTCVideoRenderer *renderer = pair.viewer.driver->remoteRenderer();
      ASSERT_NE(renderer, nullptr);
      // The size can only be checked once a frame has arrived, so a null frame is waited out
      // first.
      ASSERT_TRUE(waitUntil([&] { return !renderer->currentFrame().isNull(); }, kLiveDriverTimeoutMs));
      EXPECT_EQ(renderer->currentFrame().size(), QSize(320, 240));
      ASSERT_TRUE(waitUntil([&] { return pair.viewer.connected() && pair.camera.connected(); }, kLiveDriverTimeoutMs));
      // Waits for the value instead of checking it once, so media that is first reported without
      // its audio does not fail the case.
      ASSERT_TRUE(
          waitUntil([&] { return pair.viewer.media && pair.viewer.media->hasAudio == c.viewerReceivesAudio; }, 5000));
      EXPECT_TRUE(pair.viewer.media->hasVideo);
      // Negotiating talk is not enough for the camera to report media: in the cases that grant it,
      // no talk track has been set.
      EXPECT_FALSE(pair.camera.media.has_value());
      EXPECT_TRUE(pair.viewer.errors.empty());
      EXPECT_TRUE(pair.camera.errors.empty());
      // Before any rotation the generation is 0, and a blank candidate must not be passed on as if
      // it could be used.
      for (const auto &candidate : pair.viewer.candidates) {
        EXPECT_EQ(candidate.iceGeneration, 0);
        EXPECT_FALSE(candidate.candidate.trimmed().isEmpty());
      }
      waitForTask(pair.close());
      // The driver object still exists here, so closing alone has to give up the renderer.
      EXPECT_EQ(pair.viewer.driver->remoteRenderer(), nullptr);
    }
    waitForTask(stream->dispose());
    EXPECT_EQ(engine.peerConnectionCount(), 0);
    EXPECT_EQ(engine.rendererCount(), 0);
  }
  EXPECT_EQ(engine.localTrackCount(), 0);
}

// The two drivers are built by hand because they must disagree: the viewer offers with everything
// granted while the camera grants viewing alone. The refusal comes when the camera takes the
// offer, before any answer is made, and both sides must still close and leave no connection
// behind.
TEST_F(WebRtcLivePeerDriverTest, CameraRefusesAnOfferThatAsksForMoreThanItsAuthorization) {
  auto stream = capture(false);
  WebRtcLivePeerDriver viewer(webrtc, {});
  WebRtcLivePeerDriver camera(webrtc, {});
  viewer.configureLiveAuthorization(LivePeerAuthorization::allGranted());
  camera.configureLiveAuthorization({true, false, false, false});
  waitForTask(viewer.initialize({}, nullptr, LivePeerRole::viewer));
  waitForTask(camera.initialize({}, stream, LivePeerRole::camera));
  const auto offer = waitForTask(viewer.createOffer());
  EXPECT_EQ(liveDriverFailureOf(camera.setRemoteDescription(offer)), LivePeerFailure::negotiation);
  waitForTask(viewer.close());
  waitForTask(camera.close());
  waitForTask(stream->dispose());
  EXPECT_EQ(engine.peerConnectionCount(), 0);
}

// One driver is taken through its whole life, before initialization, after it and after closing,
// so each refused call must also leave it fit for the next step.
TEST_F(WebRtcLivePeerDriverTest, ContractErrorsCarryTheirFixedTexts) {
  auto stream = capture(false);
  WebRtcLivePeerDriver driver(webrtc, {});
  EXPECT_EQ(liveDriverArgumentMessageOf([&] {
              driver.configureLiveAuthorization({false, true, true, true});
            }),
            "Live viewing must be authorized.");
  // The first argument is the ceiling and the last the initial profile, so this asks to start at
  // balanced under a ceiling of saver.
  EXPECT_EQ(liveDriverArgumentMessageOf([&] {
              driver.configureInitialCameraVideoPolicy(LiveVideoProfile::saver, LiveVideoPriority::standard,
                                                       LiveVideoProfile::balanced);
            }),
            "The initial video profile exceeds its ceiling.");
  EXPECT_EQ(liveDriverFailureOf(driver.initialize({}, nullptr, LivePeerRole::camera)),
            LivePeerFailure::localMediaUnavailable);
  // A stream that lacks video is refused with the same failure as no stream at all.
  auto audioOnly = microphone();
  EXPECT_EQ(liveDriverFailureOf(driver.initialize({}, audioOnly, LivePeerRole::camera)),
            LivePeerFailure::localMediaUnavailable);
  EXPECT_EQ(liveDriverStateMessageOf(driver.createOffer()), "The WebRTC peer connection is not active.");
  // The driver has no role yet, and gets the same text as a camera would; the role is what counts,
  // even for a null track.
  EXPECT_EQ(liveDriverStateMessageOf(driver.setViewerTalkTrack(nullptr)),
            "Only a viewer peer can transmit push-to-talk audio.");

  // Succeeds after two failed attempts, so a refusal for want of media does not use up the
  // driver's one initialization.
  waitForTask(driver.initialize({}, stream, LivePeerRole::camera));
  // The arguments in this table are valid in themselves, so only the lateness of the call can be
  // what is refused.
  const std::pair<const char *, std::function<void()>> lateConfiguration[] = {
      {"Live authorization must be configured before WebRTC initialization.",
       [&] { driver.configureLiveAuthorization(LivePeerAuthorization::allGranted()); }},
      {"Initial remote-audio policy must be configured before WebRTC initialization.",
       [&] { driver.configureInitialRemoteAudioEnabled(false); }},
      {"Camera video policy must be configured before WebRTC initialization.",
       [&] {
         driver.configureInitialCameraVideoPolicy(LiveVideoProfile::full, LiveVideoPriority::standard,
                                                  LiveVideoProfile::saver);
       }},
  };
  for (const auto &[message, action] : lateConfiguration) EXPECT_EQ(liveDriverStateMessageOf(action), message);
  EXPECT_EQ(liveDriverStateMessageOf(driver.initialize({}, stream, LivePeerRole::camera)),
            "The WebRTC peer driver is already initialized.");
  EXPECT_EQ(liveDriverStateMessageOf(driver.setRemoteAudioEnabled(false)),
            "Only a viewer peer can control received audio.");
  // No camera policy was accepted before initialization: the one attempt was refused, and it must
  // not have left a bounded sender behind.
  EXPECT_EQ(liveDriverStateMessageOf(driver.applyCameraVideoProfile(LiveVideoProfile::full)),
            "No bounded camera video sender is active.");
  // Without a bounded sender there is nothing to sample.
  EXPECT_FALSE(waitForTask(driver.sampleCameraVideoNetwork()).lossFraction.has_value());

  // The second close must complete quietly, so callers need not track whether they have already
  // closed.
  waitForTask(driver.close());
  waitForTask(driver.close());
  // The text differs from that of a second initialization above: once closed, the driver says so
  // instead of calling itself initialized.
  EXPECT_EQ(liveDriverStateMessageOf(driver.initialize({}, stream, LivePeerRole::camera)),
            "The WebRTC peer driver is closed.");
  EXPECT_EQ(liveDriverStateMessageOf(driver.addIceCandidate({QStringLiteral("candidate:1"), {}, 0, 0})),
            "The WebRTC peer connection is not active.");
  // The same call on the open camera was refused for its role; after closing, the missing receiver
  // is named instead.
  EXPECT_EQ(liveDriverStateMessageOf(driver.setRemoteAudioEnabled(true)), "The viewer audio receiver is not active.");
  waitForTask(audioOnly->dispose());
  waitForTask(stream->dispose());
  EXPECT_EQ(engine.peerConnectionCount(), 0);
}

// Creates the engine's peer connection once the test opens the gate.
QCoro::Task<std::unique_ptr<RTCPeerConnectionNative>> heldLivePeerConnection(SharedOperation<> gate, WebRTC *webrtc,
                                                                             Json configuration, Json constraints) {
  // The gate, the configuration and the constraints are taken by value because the coroutine is
  // suspended here while its caller goes on. The bridge is only a pointer and must outlive the
  // wait.
  auto waiting = gate.result();
  co_await std::move(waiting);
  auto creating = RTCFactoryNative::createPeerConnection(*webrtc, std::move(configuration), std::move(constraints));
  auto created = co_await std::move(creating);
  co_return created;
}

TEST_F(WebRtcLivePeerDriverTest, CloseDuringInitializeReleasesWhatItBuilt) {
  // Both roles are tried because they build different things: a viewer starts without a stream,
  // while a camera brings one whose tracks it sends.
  for (const auto role : {LivePeerRole::viewer, LivePeerRole::camera}) {
    auto stream = capture(false);
    SharedOperation<> gate;
    WebRTC *engineBridge = &webrtc;
    WebRtcLivePeerDriver driver(webrtc, {}, [gate, engineBridge](Json configuration, Json constraints) {
      return heldLivePeerConnection(gate, engineBridge, std::move(configuration), std::move(constraints));
    });
    // A QCoro task starts running when it is called, so initialization is already held at the gate
    // when the close is asked for. Opening the gate only afterwards makes the engine's connection
    // appear while the driver is closing, and that late connection is the one that must not leak.
    auto initializing = driver.initialize({}, role == LivePeerRole::camera ? stream : nullptr, role);
    auto closing = driver.close();
    gate.succeed();
    // The interrupted initialization has to end in an error of its own, so its caller is neither
    // left waiting nor told that the driver is ready.
    EXPECT_EQ(liveDriverStateMessageOf(std::move(initializing)), "WebRTC peer initialization was cancelled.");
    waitForTask(std::move(closing));
    EXPECT_EQ(driver.remoteRenderer(), nullptr);
    waitForTask(stream->dispose());
    EXPECT_EQ(engine.peerConnectionCount(), 0);
    EXPECT_EQ(engine.rendererCount(), 0);
  }
}

// Starts at balanced under a ceiling of full, which leaves room to move both ways, and checks each
// change by the applied profile, the first two also by the height the viewer renders.
TEST_F(WebRtcLivePeerDriverTest, BoundedCameraVideoIsAppliedReadBackAndSampled) {
  auto stream = capture(false);
  LiveDriverPair pair(webrtc, {true, false, false, false});
  pair.camera.driver->configureInitialCameraVideoPolicy(LiveVideoProfile::full, LiveVideoPriority::primary,
                                                        LiveVideoProfile::balanced);
  waitForTask(pair.connect(stream));
  EXPECT_EQ(pair.camera.driver->appliedCameraVideoProfile(), LiveVideoProfile::balanced);
  RTCVideoRenderer *renderer = pair.viewer.driver->remoteRenderer();
  ASSERT_NE(renderer, nullptr);
  // Balanced scales the picture down by 1.5.
  ASSERT_TRUE(waitUntil([&] { return renderer->videoHeight() == 160; }, kLiveDriverTimeoutMs))
      << renderer->videoWidth() << "x" << renderer->videoHeight();

  // Full sends the picture unscaled, so the height goes from 160 back to the captured 240.
  waitForTask(pair.camera.driver->applyCameraVideoProfile(LiveVideoProfile::full));
  EXPECT_EQ(pair.camera.driver->appliedCameraVideoProfile(), LiveVideoProfile::full);
  EXPECT_TRUE(waitUntil([&] { return renderer->videoHeight() == 240; }, kLiveDriverTimeoutMs));

  // Queued requests apply in order; the last one wins.
  auto toSaver = pair.camera.driver->applyCameraVideoProfile(LiveVideoProfile::saver);
  auto toBalanced = pair.camera.driver->applyCameraVideoProfile(LiveVideoProfile::balanced);
  waitForTask(std::move(toSaver));
  waitForTask(std::move(toBalanced));
  EXPECT_EQ(pair.camera.driver->appliedCameraVideoProfile(), LiveVideoProfile::balanced);

  // A usable sample arrives once the viewer has reported back.
  LiveVideoNetworkSample sample;
  // Each turn takes a new sample and keeps the last, so the usable one stays in `sample`
  // afterwards. The checks below read its optional values without testing them, which is why this
  // must be an assertion that ends the test.
  ASSERT_TRUE(waitUntil(
      [&] {
        sample = waitForTask(pair.camera.driver->sampleCameraVideoNetwork());
        return sample.isUsable();
      },
      kLiveDriverTimeoutMs));
  EXPECT_GT(*sample.availableOutgoingBitrate, 0);
  EXPECT_LE(*sample.lossFraction, 0.05);
  // The clean loopback path has room above what the balanced sender sends: the camera's adaptation
  // keeps it (it is not taken for a constrained path) and could raise it to full, which needs one and
  // a half times full's bitrate.
  EXPECT_GE(*sample.availableOutgoingBitrate, senderProfile(LiveVideoProfile::full).maxBitrate * 3 / 2);
  LiveVideoAdaptationPolicy adaptation(LiveVideoProfile::balanced, LiveVideoProfile::full);
  // The same good sample is given at 0, 5 and 10 seconds. Three readings must neither step the
  // camera down nor yet be enough to raise it.
  for (int reading = 0; reading < 3; ++reading) {
    EXPECT_EQ(adaptation.addSample(std::chrono::milliseconds(reading * 5000), sample).profile,
              LiveVideoProfile::balanced);
  }
  // RTCP measures the round trip in 1/65536 s, so a loopback trip on a busy machine may read as zero;
  // it is never negative.
  EXPECT_GE(sample.roundTripTime->count(), 0);
  // Two samples asked together share one reading.
  auto first = pair.camera.driver->sampleCameraVideoNetwork();
  auto second = pair.camera.driver->sampleCameraVideoNetwork();
  EXPECT_EQ(waitForTask(std::move(first)), waitForTask(std::move(second)));

  // The viewer has no camera sender, and is refused with the text a camera without a policy gets.
  EXPECT_EQ(liveDriverStateMessageOf(pair.viewer.driver->applyCameraVideoProfile(LiveVideoProfile::saver)),
            "No bounded camera video sender is active.");
  waitForTask(pair.close());
  // The profile becomes empty on closing; it does not go on showing the last one applied.
  EXPECT_EQ(pair.camera.driver->appliedCameraVideoProfile(), std::nullopt);
  waitForTask(stream->dispose());
}

// A camera that sends its microphone beside its video is reported on for both by its one receiver,
// in one report whose order follows the senders' random SSRCs: in every session the video sender
// reads its own report, so several sessions are opened.
TEST_F(WebRtcLivePeerDriverTest, ACameraSendingAudioTooIsSampledInEverySession) {
  // If the sampling took whichever report came first, it would be right in about half the
  // sessions, and four in a row would pass by luck only about once in sixteen runs.
  for (int session = 0; session < 4; ++session) {
    SCOPED_TRACE(session);
    auto stream = capture(true);
    {
      LiveDriverPair pair(webrtc, {true, false, false, true});
      pair.camera.driver->configureInitialCameraVideoPolicy(LiveVideoProfile::full, LiveVideoPriority::primary,
                                                            LiveVideoProfile::balanced);
      waitForTask(pair.connect(stream));
      // Waits for the viewer to have audio, so that both of the camera's senders are in play
      // before the sampling starts.
      ASSERT_TRUE(waitUntil([&] { return pair.viewer.media && pair.viewer.media->hasAudio; }, kLiveDriverTimeoutMs));
      // Declared inside the loop, so a usable sample from one session cannot stand in for the
      // next.
      LiveVideoNetworkSample sample;
      EXPECT_TRUE(waitUntil(
          [&] {
            sample = waitForTask(pair.camera.driver->sampleCameraVideoNetwork());
            return sample.isUsable();
          },
          20000));
      waitForTask(pair.close());
    }
    waitForTask(stream->dispose());
  }
}

TEST_F(WebRtcLivePeerDriverTest, ProfileAboveTheCeilingIsRefusedAndTheAppliedOneStays) {
  auto stream = capture(false);
  LiveDriverPair pair(webrtc, {true, false, false, false});
  // The ceiling is balanced and the start is saver, which leaves one profile above the ceiling to
  // refuse and one below it to accept.
  pair.camera.driver->configureInitialCameraVideoPolicy(LiveVideoProfile::balanced, LiveVideoPriority::background,
                                                        LiveVideoProfile::saver);
  waitForTask(pair.connect(stream));
  EXPECT_EQ(pair.camera.driver->appliedCameraVideoProfile(), LiveVideoProfile::saver);
  // Asking for more than the ceiling is a protocol failure, not a state error, as the sender is
  // there and working.
  EXPECT_EQ(liveDriverFailureOf(pair.camera.driver->applyCameraVideoProfile(LiveVideoProfile::full)),
            LivePeerFailure::protocol);
  EXPECT_EQ(pair.camera.driver->appliedCameraVideoProfile(), LiveVideoProfile::saver);
  // A refused request must not block those after it: a profile within the ceiling still applies.
  waitForTask(pair.camera.driver->applyCameraVideoProfile(LiveVideoProfile::balanced));
  EXPECT_EQ(pair.camera.driver->appliedCameraVideoProfile(), LiveVideoProfile::balanced);
  waitForTask(pair.close());
  waitForTask(stream->dispose());
}

TEST_F(WebRtcLivePeerDriverTest, TalkAudioReachesTheCameraWithoutRenegotiationAndStopsOnRelease) {
  auto stream = capture(false);
  auto talk = microphone();
  LiveDriverPair pair(webrtc, {true, true, false, false});
  waitForTask(pair.connect(stream));
  // Talk is agreed when the pair connects, before there is any microphone track, which is what
  // lets the track be set later without a new offer.
  ASSERT_TRUE(pair.viewer.capabilities.talk);
  ASSERT_TRUE(waitUntil([&] { return pair.viewer.media && pair.viewer.media->hasVideo; }, kLiveDriverTimeoutMs));
  // Until the viewer sets a track the camera reports no media, although talk was granted.
  EXPECT_FALSE(pair.camera.media.has_value());

  // Two different refusals: the viewer may talk but not with a video track, which is a bad
  // argument, while the camera may not talk even with a proper audio track, which is a bad state.
  EXPECT_EQ(liveDriverArgumentMessageOf(pair.viewer.driver->setViewerTalkTrack(stream->getVideoTracks()[0])),
            "Must be audio-only.");
  EXPECT_EQ(liveDriverStateMessageOf(pair.camera.driver->setViewerTalkTrack(talk->getAudioTracks()[0])),
            "Only a viewer peer can transmit push-to-talk audio.");
  waitForTask(pair.viewer.driver->setViewerTalkTrack(talk->getAudioTracks()[0]));
  ASSERT_TRUE(waitUntil([&] { return pair.camera.media && pair.camera.media->hasAudio; }, kLiveDriverTimeoutMs));
  EXPECT_FALSE(pair.camera.media->hasVideo);
  // Null takes the track away again. It is an ordinary call on an open viewer and must cause no
  // error on the camera.
  waitForTask(pair.viewer.driver->setViewerTalkTrack(nullptr));
  EXPECT_TRUE(pair.camera.errors.empty());
  waitForTask(pair.close());
  // After closing, even a driver that was a viewer is refused with the text meant for other roles.
  EXPECT_EQ(liveDriverStateMessageOf(pair.viewer.driver->setViewerTalkTrack(nullptr)),
            "Only a viewer peer can transmit push-to-talk audio.");
  // The test disposes of both streams itself, after the drivers that used their tracks have
  // closed.
  waitForTask(talk->dispose());
  waitForTask(stream->dispose());
}

TEST_F(WebRtcLivePeerDriverTest, ReceivedAudioSwitchesQuicklyWithoutRenegotiation) {
  auto stream = capture(true);
  LiveDriverPair pair(webrtc, {true, false, false, true});
  // Has to precede the connection, which initializes the driver and so ends the time for
  // configuring it.
  pair.viewer.driver->configureInitialRemoteAudioEnabled(false);
  waitForTask(pair.connect(stream));
  // Audio is reported although it was switched off at the start: the switch governs received
  // sound, not whether it is negotiated.
  ASSERT_TRUE(waitUntil([&] { return pair.viewer.media && pair.viewer.media->hasAudio; }, kLiveDriverTimeoutMs));
  // Off and on are both asked for before either is awaited, so the second request meets one that
  // may still be under way; both tasks must complete, and a later switch must work too.
  auto off = pair.viewer.driver->setRemoteAudioEnabled(false);
  auto on = pair.viewer.driver->setRemoteAudioEnabled(true);
  waitForTask(std::move(off));
  waitForTask(std::move(on));
  waitForTask(pair.viewer.driver->setRemoteAudioEnabled(false));
  EXPECT_TRUE(pair.viewer.errors.empty());
  waitForTask(pair.close());
  waitForTask(stream->dispose());
}

TEST_F(WebRtcLivePeerDriverTest, IceRotationStagesThenActivatesOneGenerationAtATime) {
  auto stream = capture(false);
  LiveDriverPair pair(webrtc, {true, false, false, false});
  waitForTask(pair.connect(stream));
  auto &viewer = *pair.viewer.driver;
  const char kProposal[] = "The ICE configuration proposal is not current.";
  const char kStaged[] = "The staged ICE generation is not current.";
  // The connection is at generation 0, so only 1 may be proposed, and 2 would skip one. The next
  // line has the right number but nine servers, and is refused with the same text.
  EXPECT_EQ(liveDriverStateMessageOf(viewer.stageIceConfiguration(2, {})), kProposal);
  EXPECT_EQ(liveDriverStateMessageOf(viewer.stageIceConfiguration(1, liveDriverServers(9))), kProposal);
  // Neither refused proposal may leave anything staged, so there is nothing to activate.
  EXPECT_EQ(liveDriverStateMessageOf(viewer.activateIceGeneration(1, false)), kStaged);

  // An empty list keeps the native configuration and cannot restart.
  waitForTask(viewer.stageIceConfiguration(1, {}));
  // Generation 1 is already staged, and proposing it again is refused rather than replacing it.
  EXPECT_EQ(liveDriverStateMessageOf(viewer.stageIceConfiguration(1, {})), kProposal);
  EXPECT_EQ(liveDriverStateMessageOf(viewer.activateIceGeneration(1, true)), kStaged);
  // Works after the refused restart, so a failed activation leaves the staged generation in place.
  // A successful one uses it up, and repeating it below fails.
  waitForTask(viewer.activateIceGeneration(1, false));
  EXPECT_EQ(viewer.iceGeneration(), 1);
  EXPECT_EQ(liveDriverStateMessageOf(viewer.activateIceGeneration(1, false)), kStaged);

  // This engine keeps its relays for the life of a connection: new servers need a new one.
  EXPECT_EQ(liveDriverFailureOf(viewer.stageIceConfiguration(2, liveDriverServers(1))), LivePeerFailure::connection);
  // The proposal that failed was not staged, so generation 2 cannot be activated either.
  EXPECT_EQ(liveDriverStateMessageOf(viewer.activateIceGeneration(2, true)), kStaged);
  RTCVideoRenderer *renderer = viewer.remoteRenderer();
  ASSERT_NE(renderer, nullptr);
  int frames = 0;
  // Counting starts only after the refusals, so the frames waited for show that the connection
  // outlived them.
  framesOf(renderer, frames);
  EXPECT_TRUE(waitUntil([&] { return frames >= 2; }, kLiveDriverTimeoutMs)) << "video kept flowing";
  waitForTask(pair.close());
  // Generation 2 would be next in order after 1, so here it is the closing that makes the proposal
  // stale.
  EXPECT_EQ(liveDriverStateMessageOf(viewer.stageIceConfiguration(2, {})), kProposal);
  waitForTask(stream->dispose());
}

// A renewal that keeps the servers but asks for an ICE restart this engine cannot perform ends the
// connection as one to be replaced, so a durable viewer reconnects instead of giving up.
TEST_F(WebRtcLivePeerDriverTest, IceRestartTheEngineCannotPerformIsAConnectionFailure) {
  auto stream = capture(false);
  // Both sides start with the same one server that is staged later, so the proposal changes no
  // servers and staging succeeds. The failure can then come only from the restart asked for on
  // activation.
  LiveDriverPair pair(webrtc, {true, false, false, false}, liveDriverServers(1), liveDriverServers(1));
  waitForTask(pair.connect(stream));
  auto &viewer = *pair.viewer.driver;
  waitForTask(viewer.stageIceConfiguration(1, liveDriverServers(1)));
  EXPECT_EQ(liveDriverFailureOf(viewer.activateIceGeneration(1, true)), LivePeerFailure::connection);
  waitForTask(pair.close());
  waitForTask(stream->dispose());
}

TEST_F(WebRtcLivePeerDriverTest, ServersBecomeTheEngineMapWithCredentialsOnlyWhereGiven) {
  const auto servers = QuillfenceIceServer::parseObjectValue(
      Json::array({Json{{"urls", Json::array({"stun:127.0.0.1:3478"})}},
                   Json{{"urls", Json::array({"turn:127.0.0.1:3478?transport=udp", "turns:127.0.0.1:5349"})},
                        {"username", "1700000000:camera"},
                        {"credential", "c2VjcmV0"}}}));
  const Json configuration = livePeerConfiguration(servers);
  // Compares the serialized text, so the order of the keys counts as well as their values. The
  // first server was given no username or credential, and its entry must leave those keys out
  // instead of carrying empty ones.
  EXPECT_EQ(configuration.dump(),
            R"({"sdpSemantics":"unified-plan","iceServers":[{"urls":["stun:127.0.0.1:3478"]},)"
            R"({"urls":["turn:127.0.0.1:3478?transport=udp","turns:127.0.0.1:5349"],"username":"1700000000:camera",)"
            R"("credential":"c2VjcmV0"}],"bundlePolicy":"max-bundle","rtcpMuxPolicy":"require"})");
  EXPECT_EQ(livePeerCreationConstraints().dump(), R"({"mandatory":{},"optional":[{"DtlsSrtpKeyAgreement":true}]})");
  // These drivers are never initialized, so the answer comes from the server list alone: the first
  // entry by itself has only a STUN address, while the full list adds TURN ones.
  EXPECT_FALSE(WebRtcLivePeerDriver(webrtc, {servers.front()}).hasConfiguredTurnServer());
  EXPECT_TRUE(WebRtcLivePeerDriver(webrtc, servers).hasConfiguredTurnServer());
}

}  // namespace
}  // namespace qf
