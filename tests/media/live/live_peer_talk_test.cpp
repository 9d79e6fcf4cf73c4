// Push-to-talk and received audio through the live peer controller against a scripted port and a
// scripted driver: the permission test, the talk phases and their fixed messages, the microphone
// always released, a talk sender that fails blocking talk until the session begins again, and the
// privacy hold failing closed.
#include "core/async/wait_for_task.h"
#include "live_peer_test_doubles.h"
#include "media/live/live_peer_controller.h"
#include "support/test_helpers.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/fake/fake_webrtc_engine.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qf {
namespace {

using testing::LiveDriverRecord;
using testing::processUntil;
using testing::ScriptedLiveDriver;
using testing::ScriptedLivePort;

// What the talk and audio calls of the driver saw, and how they answer.
struct TalkDriverScript {
  // Holds one entry per call in order; a null entry is a request to detach the microphone.
  std::vector<MediaStreamTrackPtr> talkTracks;
  // Values are the driver's "enabled" sense, the reverse of the controller's "muted": muting shows
  // up here as false.
  std::vector<bool> remoteAudio;
  // Holds back only calls that carry a track. Detaching with null still completes at once.
  bool holdAttach = false;
  bool failRemoteAudio = false;
  // Copies of a SharedOperation share one outcome, so settling the copy stored here resumes the
  // attach that waits on its own copy.
  std::vector<SharedOperation<>> heldAttaches;
};

class TalkScriptedDriver final : public ScriptedLiveDriver, public LiveRemoteAudioControlDriver {
 public:
  TalkScriptedDriver(std::shared_ptr<LiveDriverRecord> record, std::shared_ptr<TalkDriverScript> script)
      : ScriptedLiveDriver(std::move(record)), script_(std::move(script)) {}
  // The base class fills in its own features, with this object as the push-to-talk driver, so
  // those calls reach the override below. Only the control of received audio has to be added.
  LivePeerDriverFeatures features() override {
    LivePeerDriverFeatures features = ScriptedLiveDriver::features();
    features.remoteAudioControl = this;
    return features;
  }
  QCoro::Task<> setViewerTalkTrack(MediaStreamTrackPtr track) override {
    // The coroutine frame keeps its own reference to the script, so a suspended attach does not
    // need the driver to stay alive for it.
    auto script = script_;
    script->talkTracks.push_back(track);
    if (track && script->holdAttach) {
      SharedOperation<> held;
      script->heldAttaches.push_back(held);
      auto waiting = held.result();
      co_await std::move(waiting);
    }
  }
  QCoro::Task<> setRemoteAudioEnabled(bool enabled) override {
    auto script = script_;
    // Recorded before the possible throw, so the last entry is the last request, whether or not it
    // succeeded.
    script->remoteAudio.push_back(enabled);
    if (script->failRemoteAudio) throw std::runtime_error("volume control lost");
    co_return;
  }

 private:
  std::shared_ptr<TalkDriverScript> script_;
};

// Takes both pointers by value, so they live in the coroutine frame for as long as the task needs
// them.
QCoro::Task<std::unique_ptr<LivePeerDriver>> makeTalkDriver(std::shared_ptr<LiveDriverRecord> record,
                                                            std::shared_ptr<TalkDriverScript> script) {
  co_return std::make_unique<TalkScriptedDriver>(record, script);
}

// The microphone as the test wants it: a granted stream, a refusal, or held until released.
struct MicrophoneScript {
  enum class Answer { audio, audioAndVideo, denied } answer = Answer::audio;
  // When set, opening waits on it, which imitates a permission prompt that the user has not
  // answered yet.
  std::optional<SharedOperation<>> held;
  // Refused requests add nothing, so the size counts granted streams. The entries stay after
  // release, which lets a test inspect the tracks of a stream that was already disposed.
  std::vector<MediaStreamPtr> opened;
};

// The wait comes first and the answer is read afterwards, so a held request is settled with
// whatever answer is set at the time of release.
QCoro::Task<MediaStreamPtr> openScriptedMicrophone(WebRTC *webrtc, std::shared_ptr<MicrophoneScript> script) {
  if (script->held) {
    auto waiting = script->held->result();
    co_await std::move(waiting);
  }
  if (script->answer == MicrophoneScript::Answer::denied) {
    // This is the standard browser error name for a refused media request, and the controller has
    // to recognise it as a refusal rather than a capture error.
    throw WebRtcPlatformException("NotAllowedError", std::string("The request is not allowed."));
  }
  // The number of streams opened so far goes into the id, giving "mic-0", then "mic-1", so
  // successive streams stay distinct.
  auto stream = std::make_shared<MediaStreamNative>(
      *webrtc, QStringLiteral("mic-") + QString::number(script->opened.size()), QStringLiteral("local"));
  stream->addTrack(std::make_shared<MediaStreamTrackNative>(*webrtc, QStringLiteral("mic-audio"), QStringLiteral("mic"),
                                                            QStringLiteral("audio"), QString(), Json::object(), false));
  if (script->answer == MicrophoneScript::Answer::audioAndVideo) {
    stream->addTrack(std::make_shared<MediaStreamTrackNative>(*webrtc, QStringLiteral("mic-video"),
                                                              QStringLiteral("cam"), QStringLiteral("video"), QString(),
                                                              Json::object(), true));
  }
  script->opened.push_back(stream);
  co_return stream;
}

class LivePeerTalkTest : public ::testing::Test {
 protected:
  FakeWebRtcEngine engine;
  // Built on the engine above, so it must stay declared after it: members are constructed in this
  // order and destroyed in reverse.
  WebRTC webrtc{engine};
  std::shared_ptr<LiveDriverRecord> record = std::make_shared<LiveDriverRecord>();
  std::shared_ptr<TalkDriverScript> script = std::make_shared<TalkDriverScript>();
  std::shared_ptr<MicrophoneScript> microphone = std::make_shared<MicrophoneScript>();
  // Not owned: the controller holds the port, so this pointer is valid from build() until the
  // controller is reset.
  ScriptedLivePort *port = nullptr;
  std::unique_ptr<LivePeerController> controller;

  // Must run before connectViewer(), which uses both the controller and the port. The raw port
  // pointer is taken before ownership moves into the controller.
  void build(bool initialRemoteAudioMuted = false) {
    auto owned = std::make_unique<ScriptedLivePort>();
    port = owned.get();
    LivePeerControllerOptions options;
    options.initialRemoteAudioMuted = initialRemoteAudioMuted;
    options.viewerMicrophone = [this] { return openScriptedMicrophone(&webrtc, microphone); };
    // The lambda reads the record and script members when a driver is created, not when build()
    // runs. A test can therefore assign a new record before a reconnect, and the next driver
    // writes into that one while the old driver keeps the old one.
    controller = std::make_unique<LivePeerController>([this] { return makeTalkDriver(record, script); },
                                                      std::move(owned), std::move(options));
  }
  void connectViewer() {
    waitForTask(controller->start(LivePeerRole::viewer, QStringLiteral("pair-1")));
    finishNegotiation();
  }
  // The camera answers, the transport connects and the camera's video and audio arrive.
  void finishNegotiation() {
    port->deliver(LiveDescriptionMessage{{LiveSdpType::answer, QStringLiteral("v=0 answer"), 0}}, LivePeerRole::camera);
    // The transport callbacks follow only once the driver has seen the answer, which keeps the
    // order of a real negotiation. A failed ASSERT leaves this helper but not the calling test.
    ASSERT_TRUE(processUntil([&] { return record->calls.contains(QStringLiteral("setRemote:v=0 answer")); }));
    record->callbacks.onConnectionState(LivePeerTransportState::connected);
    record->callbacks.onRemoteMedia(LiveRemoteMedia{true, true});
    // The connection and the media are reported by separate callbacks, so both effects are
    // awaited; otherwise a test could begin before remote audio is available.
    ASSERT_TRUE(processUntil([&] {
      return controller->state().phase == LivePeerPhase::connected && controller->state().remoteAudioAvailable;
    }));
  }
  void TearDown() override {
    // The controller goes first, while the held attaches are still pending, so destroying it in
    // the middle of an attach is exercised too.
    controller.reset();
    // Lets the held driver calls end, so nothing waits past the test.
    for (auto &held : script->heldAttaches) held.succeed();
    // The condition is never true, so this just processes events for 50 ms and gives resumed
    // coroutines time to finish.
    processUntil([] { return false; }, std::chrono::milliseconds(50));
  }
  // Counts disposals over the whole test, so later checks must include the streams released
  // earlier.
  int disposedStreams() const { return static_cast<int>(engine.callsOf(QStringLiteral("streamDispose")).size()); }
  // A null message demands that no message is set, which is stricter than accepting an empty one.
  void expectTalk(LiveTalkPhase phase, std::optional<LiveTalkFailure> failure, const char *message) {
    EXPECT_EQ(controller->state().talkPhase, phase);
    EXPECT_EQ(controller->state().talkFailure, failure);
    EXPECT_EQ(controller->state().talkErrorMessage,
              message ? std::optional<QString>(QString::fromLatin1(message)) : std::nullopt);
  }
};

TEST(LiveMicrophonePermissionTest, ReadsRefusalsFromTheErrorItsCodeMessageAndDetails) {
  struct Case {
    const char *name;
    std::exception_ptr error;
    bool denied;
  };
  // Matching ignores case and also looks into the message and the details. "Dismissed" counts only
  // together with the word "permission": "Permission prompt dismissed" is a refusal, while "Prompt
  // dismissed" is not.
  const Case cases[] = {
      {"code in upper case", std::make_exception_ptr(WebRtcPlatformException("NOTALLOWEDERROR", std::nullopt)), true},
      {"message", std::make_exception_ptr(WebRtcPlatformException("failed", std::string("Permission denied"))), true},
      {"details",
       std::make_exception_ptr(WebRtcPlatformException("failed", std::nullopt, Json{{"why", "user denied"}})), true},
      {"permission dismissed", std::make_exception_ptr(std::runtime_error("Permission prompt dismissed")), true},
      {"dismissed alone", std::make_exception_ptr(std::runtime_error("Prompt dismissed")), false},
      {"busy device", std::make_exception_ptr(WebRtcPlatformException("device_busy", std::string("in use"))), false},
  };
  for (const auto &testCase : cases) {
    SCOPED_TRACE(testCase.name);
    EXPECT_EQ(isViewerMicrophonePermissionDenied(testCase.error), testCase.denied);
  }
}

TEST_F(LivePeerTalkTest, TalkAttachesTheMicrophoneWhileHeldAndReleasesItAfter) {
  build();
  connectViewer();
  ASSERT_TRUE(controller->state().canStartTalking());
  EXPECT_TRUE(waitForTask(controller->startTalking()));
  expectTalk(LiveTalkPhase::active, std::nullopt, nullptr);
  ASSERT_EQ(script->talkTracks.size(), 1u);
  ASSERT_NE(script->talkTracks[0], nullptr);
  EXPECT_EQ(script->talkTracks[0]->kind(), "audio");
  EXPECT_TRUE(script->talkTracks[0]->enabled());
  // A repeated start succeeds without asking again; the count of opened streams stays at one.
  EXPECT_TRUE(waitForTask(controller->startTalking()));  // already talking
  EXPECT_EQ(microphone->opened.size(), 1u);

  waitForTask(controller->stopTalking());
  expectTalk(LiveTalkPhase::ready, std::nullopt, nullptr);
  ASSERT_EQ(script->talkTracks.size(), 2u);
  // Stopping hands the driver a null track, which detaches the microphone from the sender without
  // a new offer.
  EXPECT_EQ(script->talkTracks[1], nullptr);
  // Release means both switching the track off and disposing the stream, and the count below shows
  // that this happens exactly once.
  EXPECT_FALSE(microphone->opened[0]->getAudioTracks()[0]->enabled());
  EXPECT_EQ(disposedStreams(), 1);
  // Nothing was renegotiated.
  EXPECT_EQ(record->calls.count(QStringLiteral("createOffer")), 1);
}

TEST_F(LivePeerTalkTest, MicrophoneRefusalsAndUnfitStreamsEndInTheirPhasesWithTheMicrophoneReleased) {
  build();
  connectViewer();
  microphone->answer = MicrophoneScript::Answer::denied;
  EXPECT_FALSE(waitForTask(controller->startTalking()));
  expectTalk(LiveTalkPhase::permissionDenied, LiveTalkFailure::permissionDenied,
             "Microphone permission was not granted.");
  // A refusal is not final: the user may change the permission and press again, so starting stays
  // possible.
  EXPECT_TRUE(controller->state().canStartTalking());

  microphone->answer = MicrophoneScript::Answer::audioAndVideo;
  // The microphone source delivers a stream here, but one with a video track. It is rejected and
  // disposed before the driver sees it, which is why talkTracks is still empty.
  EXPECT_FALSE(waitForTask(controller->startTalking()));
  expectTalk(LiveTalkPhase::error, LiveTalkFailure::capture, "An audio-only microphone stream is required.");
  EXPECT_EQ(disposedStreams(), 1);
  EXPECT_TRUE(script->talkTracks.empty());

  // A hang-up while the permission prompt is open releases the stream granted afterwards.
  microphone->answer = MicrophoneScript::Answer::audio;
  microphone->held.emplace();
  auto starting = controller->startTalking();
  ASSERT_TRUE(processUntil([&] { return controller->state().talkPhase == LiveTalkPhase::requestingPermission; }));
  // The second start joins the pending one instead of opening another prompt, so both end with the
  // same result.
  auto again = controller->startTalking();  // the same prompt
  // The hang-up completes although the microphone request is still open. The grant that follows
  // finds no session to talk in, and its stream must not stay open.
  waitForTask(controller->hangUp(QStringLiteral("viewer-left")));
  microphone->held->succeed();
  EXPECT_FALSE(waitForTask(std::move(starting)));
  EXPECT_FALSE(waitForTask(std::move(again)));
  // One stream came from the audio and video attempt and one from the late grant. The refused
  // attempt delivered none, and the joined start opened none of its own.
  EXPECT_EQ(microphone->opened.size(), 2u);
  // Polled rather than checked directly, since the disposal may finish after the start has already
  // returned.
  EXPECT_TRUE(processUntil([&] { return disposedStreams() == 2; }));
  EXPECT_EQ(controller->state().talkPhase, LiveTalkPhase::unavailable);
  EXPECT_TRUE(script->talkTracks.empty());
}

TEST_F(LivePeerTalkTest, ATalkSenderThatDoesNotAnswerBlocksTalkUntilTheSessionBeginsAgain) {
  build();
  connectViewer();
  script->holdAttach = true;
  // The elapsed time shows that the controller really waited for the sender before giving up; an
  // immediate failure would pass the phase checks as well.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitForTask(controller->startTalking()));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1800));
  expectTalk(LiveTalkPhase::error, LiveTalkFailure::transport, "The live connection could not activate push-to-talk.");
  EXPECT_FALSE(controller->state().canStartTalking());
  EXPECT_TRUE(processUntil([&] { return disposedStreams() == 1; }));
  // The blocked start returns before the microphone is opened, so the user sees no capture that
  // could not be sent.
  EXPECT_FALSE(waitForTask(controller->startTalking()));
  EXPECT_EQ(microphone->opened.size(), 1u);

  // The transport drops and recovers in the same session: still blocked.
  record->callbacks.onConnectionState(LivePeerTransportState::disconnected);
  ASSERT_TRUE(processUntil([&] { return controller->state().phase == LivePeerPhase::reconnecting; }));
  // Recovery of the transport keeps the same driver, whose talk sender is still stuck. The phase
  // stays at error and only the message changes, now telling the user what would help.
  record->callbacks.onConnectionState(LivePeerTransportState::connected);
  ASSERT_TRUE(processUntil([&] { return controller->state().phase == LivePeerPhase::connected; }));
  expectTalk(LiveTalkPhase::error, LiveTalkFailure::transport, "Push-to-talk needs the live session to reconnect.");

  // A new session starts clean.
  script->holdAttach = false;
  port->deliverStatus(LiveSignalingStatus::reconnecting);
  ASSERT_TRUE(processUntil([&] { return controller->state().phase == LivePeerPhase::reconnecting; }));
  // Must be replaced before reconnect(), because the driver takes its record on creation. The
  // fresh record also keeps the wait for "setRemote" below from being satisfied by the earlier
  // session's entry.
  record = std::make_shared<LiveDriverRecord>();
  waitForTask(controller->reconnect());
  // Repeats the handshake without reporting remote media, which shows that talk becomes ready
  // without received audio.
  port->deliver(LiveDescriptionMessage{{LiveSdpType::answer, QStringLiteral("v=0 answer"), 0}}, LivePeerRole::camera);
  ASSERT_TRUE(processUntil([&] { return record->calls.contains(QStringLiteral("setRemote:v=0 answer")); }));
  record->callbacks.onConnectionState(LivePeerTransportState::connected);
  ASSERT_TRUE(processUntil([&] { return controller->state().phase == LivePeerPhase::connected; }));
  expectTalk(LiveTalkPhase::ready, std::nullopt, nullptr);
  EXPECT_TRUE(waitForTask(controller->startTalking()));
}

TEST_F(LivePeerTalkTest, RemoteAudioMutesLocallyAndThePrivacyHoldFailsClosed) {
  build();
  connectViewer();
  EXPECT_FALSE(controller->state().remoteAudioMuted);
  EXPECT_TRUE(waitForTask(controller->setRemoteAudioMuted(true)));
  EXPECT_TRUE(controller->state().remoteAudioMuted);
  EXPECT_EQ(script->remoteAudio.back(), false);
  EXPECT_TRUE(waitForTask(controller->setRemoteAudioMuted(true)));  // already so
  EXPECT_TRUE(waitForTask(controller->setRemoteAudioMuted(false)));
  EXPECT_FALSE(controller->state().remoteAudioMuted);
  EXPECT_EQ(script->remoteAudio.back(), true);

  // From here the driver rejects each switch. The user's mute then fails and the state stays
  // unmuted, because it shows what the driver confirmed and not what was asked.
  script->failRemoteAudio = true;
  EXPECT_FALSE(waitForTask(controller->setRemoteAudioMuted(true)));
  EXPECT_FALSE(controller->state().remoteAudioMuted);
  EXPECT_EQ(controller->state().remoteAudioErrorMessage, "Remote audio could not be changed on this device.");

  // A hold the driver cannot confirm stays on, and its release does too.
  EXPECT_FALSE(waitForTask(controller->setRemoteAudioPrivacyHold(true)));
  EXPECT_TRUE(controller->remoteAudioPrivacyHold());
  EXPECT_FALSE(controller->remoteAudioPrivacyHoldEnforced());
  EXPECT_TRUE(controller->state().remoteAudioMuted);
  EXPECT_EQ(controller->state().remoteAudioErrorMessage, "Remote audio privacy could not be enforced on this device.");
  EXPECT_FALSE(waitForTask(controller->setRemoteAudioPrivacyHold(false)));
  EXPECT_TRUE(controller->remoteAudioPrivacyHold());
  EXPECT_TRUE(controller->state().remoteAudioMuted);

  script->failRemoteAudio = false;
  // Asking again while the hold is already set is not a no-op: it retries the driver and turns an
  // unconfirmed hold into an enforced one.
  EXPECT_TRUE(waitForTask(controller->setRemoteAudioPrivacyHold(true)));
  EXPECT_TRUE(controller->remoteAudioPrivacyHoldEnforced());
  EXPECT_EQ(script->remoteAudio.back(), false);
  EXPECT_FALSE(waitForTask(controller->setRemoteAudioMuted(false)));  // not while held
  EXPECT_TRUE(controller->state().remoteAudioMuted);
  // Releasing the hold brings back the user's last confirmed choice. That was unmuted, so the
  // driver is told true, and the earlier error message is cleared.
  EXPECT_TRUE(waitForTask(controller->setRemoteAudioPrivacyHold(false)));
  EXPECT_FALSE(controller->state().remoteAudioMuted);
  EXPECT_EQ(script->remoteAudio.back(), true);
  EXPECT_FALSE(controller->state().remoteAudioErrorMessage.has_value());
}

TEST_F(LivePeerTalkTest, ReceivedAudioStartsSilencedWhenAskedAndAReconnectKeepsTheUsersChoice) {
  build(true);
  connectViewer();
  // The driver is told before any audio arrives, so there is no audible moment ahead of the mute.
  EXPECT_EQ(record->initialRemoteAudioEnabled, false);
  EXPECT_TRUE(controller->state().remoteAudioMuted);
  EXPECT_TRUE(waitForTask(controller->setRemoteAudioMuted(false)));

  // A reconnect keeps the user's choice: the driver starts with the camera audible.
  record->callbacks.onConnectionState(LivePeerTransportState::disconnected);
  ASSERT_TRUE(processUntil([&] { return controller->state().phase == LivePeerPhase::reconnecting; }));
  record = std::make_shared<LiveDriverRecord>();
  waitForTask(controller->reconnect());
  finishNegotiation();
  // Unset differs from false here: the initial policy was not configured at all on this driver,
  // which leaves the camera audible.
  EXPECT_FALSE(record->initialRemoteAudioEnabled.has_value());
  EXPECT_FALSE(controller->state().remoteAudioMuted);

  // A new session starts silenced again, and a privacy hold set between sessions is enforced from
  // the driver's first packet.
  waitForTask(controller->hangUp(QStringLiteral("viewer-left")));
  // Without a driver nothing can confirm the hold, so the call returns false, yet the wish is
  // stored for the next session.
  EXPECT_FALSE(waitForTask(controller->setRemoteAudioPrivacyHold(true)));
  EXPECT_TRUE(controller->remoteAudioPrivacyHold());
  EXPECT_FALSE(controller->remoteAudioPrivacyHoldEnforced());
  record = std::make_shared<LiveDriverRecord>();
  connectViewer();
  EXPECT_EQ(record->initialRemoteAudioEnabled, false);
  // The initial mute alone would also give the driver false, so this check is what proves that the
  // hold itself was applied.
  EXPECT_TRUE(controller->remoteAudioPrivacyHoldEnforced());
  EXPECT_TRUE(controller->state().remoteAudioMuted);
  waitForTask(controller->hangUp(QStringLiteral("viewer-left")));
  // Enforcement belongs to a running driver, so it ends with the session.
  EXPECT_FALSE(controller->remoteAudioPrivacyHoldEnforced());
}

}  // namespace
}  // namespace qf
