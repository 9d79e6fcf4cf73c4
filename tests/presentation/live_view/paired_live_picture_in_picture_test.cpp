/*
 * Exercises the picture-in-picture coordinator of a paired live view against a fake media engine,
 * a scripted signalling port and a scripted native window layer. The rig wires live-state and
 * capture-state signals into the coordinator, and collects the messages and route exits it emits.
 * A test connects the rig, changes the media or the native answers, asks for entry or exit, and
 * then reads the outcome from the layer's calls, the messages shown and the hang-ups sent. The
 * work is asynchronous, so tests pump the event loop with processUntil or waitForTask before they
 * check what it led to.
 */
#include "presentation/live_view/paired_live_picture_in_picture.h"

#include "core/async/wait_for_task.h"
#include "media/capture_viewer/viewer_capture_service.h"
#include "media/live/live_peer_test_doubles.h"
#include "presentation/live_view/scripted_native_picture_in_picture_layer.h"
#include "storage/viewer_capture/local_media_library_viewer_capture_store.h"
#include "support/media_library_fixture.h"
#include "support/scripted_viewer_capture_adapter.h"
#include "support/test_helpers.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/fake/fake_webrtc_engine.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace qf {
namespace {

using namespace std::chrono_literals;
using Layer = testing::ScriptedNativePictureInPictureLayer;
using testing::processUntil;

const QString kSession = QStringLiteral("pair-1");
const QString kFenceFailed = QStringLiteral("Picture-in-picture could not safely stop Talk, recording, and audio.");
const QString kEntryFailed = QStringLiteral("Picture-in-picture could not start on this device.");
const QString kRetryUnavailable = QStringLiteral("Picture-in-picture is still unavailable on this device.");
const QString kFencePending = QStringLiteral("Picture-in-picture is available after current media changes finish.");

// The operation is taken by value, so the coroutine frame keeps its own handle for as long as it
// is suspended on the answer.
QCoro::Task<MediaStreamPtr> awaitMicrophone(SharedOperation<MediaStreamPtr> microphone) {
  auto opening = microphone.result();
  co_return co_await std::move(opening);
}

// The viewer's capture service over a real encrypted library, whose engine holds every recording
// in `starting` until the test lets it run. It outlives the rig that uses it.
struct HeldRecordingCapture {
  // Declaration order is the lifetime order: the store points into the media library, which lives
  // in the directory, and the service points at the adapter and the store. Destruction runs in
  // reverse, so the service goes first and the directory last.
  QTemporaryDir directory;
  testing::MediaLibraryFixture media{directory.path()};
  LocalMediaLibraryViewerCaptureStore store{kSession, &media.fileSystem(), &media.library()};
  testing::ScriptedViewerAdapter adapter;
  ViewerCaptureService service{&adapter, &store, &store};

  HeldRecordingCapture() { adapter.holdStart = true; }
  ~HeldRecordingCapture() {
    // A start that is still held is let go before the service is disposed, so that no recording is
    // left waiting for an answer. The settled check covers tests that have already released it
    // themselves.
    if (adapter.startedOperation && !adapter.startedOperation->isSettled()) adapter.startedOperation->succeed();
    try {
      // Destructors are noexcept by default, so an exception leaving this one would terminate the
      // whole test program.
      waitForTask(service.dispose());
    } catch (...) {
      // The test's own expectations have been checked; the recording is gone with the directory.
    }
  }

  // A recording begins on the service itself, and stays starting.
  void startRecording(RTCVideoRenderer *renderer) {
    // The operation is started but not awaited, because it cannot finish while the adapter holds
    // the start.
    SharedOperation<>::start([this, renderer] { return service.startRecording(QStringLiteral("Porch"), renderer); });
    // Both sides must agree before the test goes on: the adapter has been asked to start, and the
    // service reports the starting phase. A failed assertion here returns from this helper, not
    // from the test that called it.
    ASSERT_TRUE(processUntil(
        [&] { return adapter.startedOperation && service.state().recordingPhase == ViewerRecordingPhase::starting; },
        10s));
  }
};

// A connected paired viewer with remote video and audio, whose driver has a renderer and controls
// the received audio, and a picture-in-picture window on a scripted native layer that opens when
// asked. Its microphone never answers until the rig goes.
struct Rig {
  static constexpr LiveViewPictureInPictureController::Limits kLimits{3000ms, 3000ms, 10ms};

  // Members are declared in the order they depend on one another. webrtc refers to the engine, the
  // session holds raw pointers to the controller and the presentation, and the coordinator holds
  // raw pointers to the session, the actions and the window.
  FakeWebRtcEngine engine;
  WebRTC webrtc{engine};
  std::shared_ptr<testing::LiveDriverRecord> record = std::make_shared<testing::LiveDriverRecord>();
  std::shared_ptr<testing::ScriptedRemoteAudio> audio = std::make_shared<testing::ScriptedRemoteAudio>();
  SharedOperation<MediaStreamPtr> microphone;
  testing::ScriptedLivePort *port = nullptr;
  std::unique_ptr<LivePeerController> live;
  LiveVideoPresentationController presentation;
  std::unique_ptr<PairedLiveViewSession> session;
  std::unique_ptr<LiveViewActions> actions;
  std::shared_ptr<Layer> layer = std::make_shared<Layer>();
  std::unique_ptr<LiveViewPictureInPictureController> window;
  std::unique_ptr<PairedLivePictureInPicture> pictureInPicture;
  bool focusModeOpen = false;
  std::function<void()> onDrawFrame;
  QStringList messages;
  int routeExits = 0;

  explicit Rig(ViewerCaptureService *capture = nullptr) {
    // Keeps the native status in step with the calls made: after "enter" a status query reports
    // the window active, after "close" it reports it inactive. The activity event is separate, and
    // tests send it with sendActive.
    layer->onCall = [this](const Layer::Call &call) {
      if (call.method == "enter") layer->answerAlways("status", Layer::Answer::of(Layer::status(true, true)));
      if (call.method == "close") layer->answerAlways("status", Layer::Answer::of(Layer::status(true, false)));
    };
    auto owned = std::make_unique<testing::ScriptedLivePort>();
    // The raw pointer is taken before ownership moves into the controller below. It stays valid
    // only as long as that controller holds the port.
    port = owned.get();
    LivePeerControllerOptions options;
    options.viewerMicrophone = [this] { return awaitMicrophone(microphone); };
    live = std::make_unique<LivePeerController>(
        [this]() -> QCoro::Task<std::unique_ptr<LivePeerDriver>> {
          co_return std::make_unique<testing::ScriptedViewerMediaDriver>(record, audio, webrtc);
        },
        std::move(owned), std::move(options));
    session = std::make_unique<PairedLiveViewSession>(live.get(), kSession, &presentation);
    actions = std::make_unique<LiveViewActions>(session.get(), capture, QStringLiteral("Porch"));
    window = std::make_unique<LiveViewPictureInPictureController>(
        std::make_shared<MethodChannelLiveViewPictureInPictureNativePort>(layer, true), kLimits);

    PairedLivePictureInPicture::Host host;
    host.focusModeOpen = [this] { return focusModeOpen; };
    host.lifecycleState = [] { return Qt::ApplicationActive; };
    // Feeds the coordinator's own ownership of the video back to it as a visibility. The member is
    // read when the callback runs, because the coordinator does not exist yet when the lambda is
    // made.
    host.applyLifecycleVisibility = [this] {
      pictureInPicture->handleVisibility(
          pictureInPicture->ownsVideo() ? LiveViewVisibility::pictureInPicture : LiveViewVisibility::foreground, false);
    };
    // Tests use this hook to change the media after the fence has passed but before the native
    // layer is asked to enter.
    host.drawFrame = [this] {
      if (onDrawFrame) onDrawFrame();
    };
    PairedLivePictureInPictureOptions pictureOptions;
    pictureOptions.enabled = true;
    pictureOptions.controller = window.get();
    pictureInPicture = std::make_unique<PairedLivePictureInPicture>(session.get(), actions.get(),
                                                                    std::move(pictureOptions), std::move(host));
    QObject::connect(live.get(), &LivePeerController::stateChanged, pictureInPicture.get(),
                     &PairedLivePictureInPicture::handleLiveStateChanged);
    // Only the recording tests pass a capture service; without one there is no capture state to
    // forward.
    if (capture) {
      QObject::connect(capture, &ViewerCaptureService::stateChanged, pictureInPicture.get(),
                       &PairedLivePictureInPicture::handleCaptureStateChanged);
    }
    QObject::connect(pictureInPicture.get(), &PairedLivePictureInPicture::messageShown,
                     [this](const QString &message) { messages << message; });
    QObject::connect(pictureInPicture.get(), &PairedLivePictureInPicture::routeExitCompleted, [this] { ++routeExits; });
  }

  ~Rig() {
    // Everything the tests left pending is answered first, the microphone with a failure and the
    // held audio switches with success, so coroutines suspended on them can finish. Then the
    // objects go in reverse order of dependence, each before the ones it points to.
    microphone.fail(std::make_exception_ptr(std::runtime_error("The test ended.")));
    for (SharedOperation<> &held : audio->held) held.succeed();
    pictureInPicture.reset();
    actions.reset();
    session.reset();
    live->dispose();
    // The predicate is never true, so this pumps events for the full 50 ms. Work queued by the
    // teardown runs while the engine, the record and the audio double still exist.
    processUntil([] { return false; }, 50ms);
  }

  // Connected with remote video and audio, and the window ready to open.
  void connect() {
    // Plays the camera's half of the handshake: the viewer's description goes out, an answer comes
    // back through the port, and only when the driver has recorded applying that answer are the
    // connection and the remote media reported.
    session->startViewer();
    ASSERT_TRUE(processUntil([&] { return !port->sentOf<LiveDescriptionMessage>().empty(); }, 10s));
    port->deliver(LiveDescriptionMessage{{LiveSdpType::answer, QStringLiteral("v=0 answer"), 0}}, LivePeerRole::camera,
                  kSession);
    ASSERT_TRUE(processUntil([&] { return record->calls.contains(QStringLiteral("setRemote:v=0 answer")); }));
    record->callbacks.onConnectionState(LivePeerTransportState::connected);
    record->callbacks.onRemoteMedia(LiveRemoteMedia{true, true});
    // Connected media is not enough. The window must also have learned from the native layer that
    // it can open, or an entry made straight afterwards would race with that query.
    ASSERT_TRUE(processUntil(
        [&] {
          return live->state().remoteVideoAvailable && live->state().remoteAudioAvailable && window->canEnter() &&
                 pictureInPicture->canEnter();
        },
        10s));
  }

  // Returns when the attempt has finished, whether or not a window opened; a refusal shows up in
  // messages, not as a failure here.
  void enter() { waitForTask(pictureInPicture->enter()); }
  void enterOwned() {
    enter();
    // The native layer confirms the window with this event. The wait then also covers the fence
    // work that follows it, so a test starts its own change from a settled state.
    layer->sendActive(true);
    ASSERT_TRUE(processUntil([&] { return window->active() && !pictureInPicture->fenceWorkRunning(); }, 10s));
  }
  // The person closes the window from its own controls.
  void closeWindow() {
    // The status is changed before the event is sent, so a query prompted by the event already
    // finds the window inactive.
    layer->answerAlways("status", Layer::Answer::of(Layer::status(true, false)));
    layer->sendActive(false);
  }
  QCoro::Task<> startTalking() {
    auto starting = live->startTalking();
    co_await std::move(starting);
  }
  // Tests read the end of a session from this count: 0 means it is still running as far as the
  // camera has been told.
  int hangUps() const { return static_cast<int>(port->sentOf<LiveHangupMessage>().size()); }
  // A hold that has been requested is not yet proof of silence; it must also be reported as
  // enforced.
  bool holdInForce() const { return live->remoteAudioPrivacyHold() && live->remoteAudioPrivacyHoldEnforced(); }
};

TEST(PairedLivePictureInPictureTest, TheButtonOffersEntryOnlyOverLiveVideoOutsideFocusMode) {
  const struct {
    const char *name;
    std::function<void(Rig &)> change;
    bool canEnter;
  } cases[] = {
      {"connected with video", [](Rig &) {}, true},
      {"focus mode open", [](Rig &rig) { rig.focusModeOpen = true; }, false},
      {"remote video gone",
       [](Rig &rig) {
         rig.record->callbacks.onRemoteMedia(LiveRemoteMedia{false, true});
       },
       false},
      {"the live view ending", [](Rig &rig) { SharedOperation<>::start([&] { return rig.session->endLiveView(); }); },
       false},
  };
  // Each case gets a new rig, so a change made by one row cannot leak into the next.
  for (const auto &[name, change, canEnter] : cases) {
    SCOPED_TRACE(name);
    Rig rig;
    rig.connect();
    change(rig);
    // A fixed pause rather than a condition, because the first row expects nothing to change and
    // so has no event to wait for.
    processUntil([] { return false; }, 20ms);
    EXPECT_EQ(rig.pictureInPicture->canEnter(), canEnter);
  }
}

TEST(PairedLivePictureInPictureTest, TheWindowOpensOverHeldAudioAndGivesItBackAsThePersonLeftIt) {
  for (const bool mutedBefore : {false, true}) {
    SCOPED_TRACE(mutedBefore ? "muted before" : "audible before");
    Rig rig;
    rig.connect();
    if (mutedBefore) ASSERT_TRUE(waitForTask(rig.live->setRemoteAudioMuted(true)));
    ASSERT_FALSE(rig.live->state().remoteAudioMuted != mutedBefore);

    rig.enterOwned();
    EXPECT_EQ(rig.layer->calls().back().method, "enter");
    // The requested shape is 1778 by 1000, a ratio of 1.778, which is 16:9 to three decimals.
    EXPECT_EQ(rig.layer->calls().back().arguments, (Json{{"aspectWidth", 1778}, {"aspectHeight", 1000}}));
    EXPECT_TRUE(rig.messages.isEmpty());
    EXPECT_TRUE(rig.holdInForce());
    // The audio reads as muted in both runs, even where the person had it on. What they had chosen
    // is kept apart, as the pending restore below shows.
    EXPECT_TRUE(rig.live->state().remoteAudioMuted);
    EXPECT_EQ(rig.audio->switches.last(), QStringLiteral("off"));
    EXPECT_TRUE(rig.pictureInPicture->restorePending());

    rig.closeWindow();
    ASSERT_TRUE(processUntil([&] { return !rig.window->ownsVisibleLifecycle(); }, 10s));
    // Giving up the window and restoring the audio are separate steps, so each is awaited before
    // the final state is compared.
    ASSERT_TRUE(processUntil([&] { return !rig.pictureInPicture->restorePending(); }, 10s));
    EXPECT_FALSE(rig.live->remoteAudioPrivacyHold());
    // Lifting the hold must not simply unmute: the run that began muted ends muted, and the one
    // that began audible ends audible.
    EXPECT_EQ(rig.live->state().remoteAudioMuted, mutedBefore);
    EXPECT_EQ(rig.hangUps(), 0);
  }
}

TEST(PairedLivePictureInPictureTest, AnEntryThatCannotProveTheMediaSilentOpensNoWindow) {
  const struct {
    const char *name;
    std::function<void(Rig &)> before;
    QString message;
  } cases[] = {
      {"the audio output refuses the hold", [](Rig &rig) { rig.audio->fail = true; }, kFenceFailed},
      {"talk waits on a microphone that does not answer",
       [](Rig &rig) {
         SharedOperation<>::start([&] { return rig.startTalking(); });
         // The microphone never answers, so talk stays in this phase and cannot be shown to have
         // stopped.
         ASSERT_TRUE(
             processUntil([&] { return rig.live->state().talkPhase == LiveTalkPhase::requestingPermission; }, 10s));
       },
       kFenceFailed},
      {"the video goes before the native entry",
       [](Rig &rig) {
         rig.onDrawFrame = [&rig] { rig.record->callbacks.onRemoteMedia(LiveRemoteMedia{false, true}); };
       },
       kEntryFailed},
      {"the audio comes back on before the native entry",
       [](Rig &rig) {
         rig.onDrawFrame = [&rig] {
           SharedOperation<bool>::start([&rig] { return rig.live->setRemoteAudioPrivacyHold(false); });
         };
       },
       kEntryFailed},
  };
  for (const auto &[name, before, message] : cases) {
    SCOPED_TRACE(name);
    Rig rig;
    rig.connect();
    before(rig);
    rig.enter();
    EXPECT_EQ(rig.messages, QStringList{message});
    EXPECT_EQ(rig.layer->callCount("enter"), 0);
    EXPECT_FALSE(rig.pictureInPicture->ownsVideo());
    EXPECT_FALSE(rig.pictureInPicture->showsVideoOnly());
    // A refused entry costs only the window. The live session goes on, unlike in the next test,
    // where the window already owns the video.
    EXPECT_EQ(rig.hangUps(), 0);
  }
}

TEST(PairedLivePictureInPictureTest, WhileTheWindowOwnsTheVideoMediaItCannotSilenceEndsTheSession) {
  const struct {
    const char *name;
    std::function<void(Rig &)> change;
  } cases[] = {
      {"talk starts and waits on the microphone",
       [](Rig &rig) { SharedOperation<>::start([&] { return rig.startTalking(); }); }},
      {"the hold is lifted and cannot be put back",
       [](Rig &rig) {
         // The output starts failing only after the window has opened. Set any earlier, it would
         // have blocked the entry itself, as in the previous test.
         rig.audio->fail = true;
         SharedOperation<bool>::start([&] { return rig.live->setRemoteAudioPrivacyHold(false); });
       }},
  };
  for (const auto &[name, change] : cases) {
    SCOPED_TRACE(name);
    Rig rig;
    rig.connect();
    rig.enterOwned();
    ASSERT_EQ(rig.hangUps(), 0);
    change(rig);
    EXPECT_TRUE(processUntil([&] { return rig.hangUps() == 1; }, 15s));
  }
}

// A recording still starting cannot be stopped yet: the window waits until it runs, and then the
// fence stops it silently before the window opens.
TEST(PairedLivePictureInPictureTest, ARecordingThatIsStartingHoldsTheWindowBackUntilItRuns) {
  HeldRecordingCapture capture;
  Rig rig(&capture.service);
  rig.connect();
  capture.startRecording(rig.live->remoteRenderer());
  // A recording that is starting does not withdraw the offer; the refusal comes from the attempt,
  // with a message that describes it as temporary.
  ASSERT_TRUE(rig.pictureInPicture->canEnter());

  rig.enter();
  EXPECT_EQ(rig.messages, QStringList{kFencePending});
  EXPECT_EQ(rig.layer->callCount("enter"), 0);
  EXPECT_FALSE(rig.pictureInPicture->ownsVideo());
  EXPECT_EQ(capture.service.state().recordingPhase, ViewerRecordingPhase::starting);
  EXPECT_EQ(rig.hangUps(), 0);

  capture.adapter.startedOperation->succeed();
  ASSERT_TRUE(processUntil(
      [&] {
        return capture.service.state().recordingPhase == ViewerRecordingPhase::recording &&
               rig.pictureInPicture->canEnter();
      },
      10s));
  rig.enterOwned();
  EXPECT_EQ(rig.layer->callCount("enter"), 1);
  EXPECT_EQ(capture.service.state().recordingPhase, ViewerRecordingPhase::idle);
  // The fence ends the recording by saving it, so the person's capture is not lost to the window.
  EXPECT_TRUE(capture.service.state().lastSavedCapture.has_value());
  // Still only the message from the first attempt: the second one added nothing.
  EXPECT_EQ(rig.messages, QStringList{kFencePending});
  EXPECT_EQ(rig.hangUps(), 0);
}

// While the window owns the video, a recording that keeps starting is a transition that never
// finishes: after four tries in a row the session ends rather than wait on it.
TEST(PairedLivePictureInPictureTest, ARecordingThatKeepsStartingUnderTheWindowEndsTheSession) {
  HeldRecordingCapture capture;
  Rig rig(&capture.service);
  rig.connect();
  rig.enterOwned();
  ASSERT_EQ(rig.hangUps(), 0);
  capture.startRecording(rig.live->remoteRenderer());
  EXPECT_TRUE(processUntil([&] { return rig.hangUps() == 1; }, 15s));
  // The start is still held, so the hang-up did not depend on the recording ever making progress.
  EXPECT_EQ(capture.service.state().recordingPhase, ViewerRecordingPhase::starting);
}

// A window that could not be set up offers a retry; a retry that still finds none says so.
TEST(PairedLivePictureInPictureTest, ARetryThatStillFindsNoWindowSaysSo) {
  for (const bool stillRefused : {true, false}) {
    SCOPED_TRACE(stillRefused ? "still refused" : "answered now");
    Rig rig;
    // Each scripted error serves one status query. The first makes the set-up fail; the second,
    // added only in the refused run, makes the retry fail as well. The rig is never connected,
    // because a retry concerns the window and not the media.
    rig.layer->script("status", Layer::Answer::error("unavailable"));
    ASSERT_TRUE(processUntil([&] { return rig.pictureInPicture->canRetry(); }, 10s));
    if (stillRefused) rig.layer->script("status", Layer::Answer::error("unavailable"));
    waitForTask(rig.pictureInPicture->handleButton());
    EXPECT_EQ(rig.messages, stillRefused ? QStringList{kRetryUnavailable} : QStringList{});
    EXPECT_FALSE(rig.pictureInPicture->retrying());
    // After a retry that fails the button keeps offering another; after one that succeeds the
    // offer is gone.
    EXPECT_EQ(rig.pictureInPicture->canRetry(), stillRefused);
  }
}

TEST(PairedLivePictureInPictureTest, LeavingWhileTheWindowOwnsTheVideoClosesTheWindowFirst) {
  for (const bool dispose : {false, true}) {
    SCOPED_TRACE(dispose ? "the view goes" : "the route is left");
    Rig rig;
    rig.connect();
    rig.enterOwned();
    // Starts at -1 so that a close that never happened cannot be mistaken for one that came before
    // any exit, which records 0.
    int exitsWhenClosed = -1;
    // Replaces the rig's own handler, so the inactive status after a close has to be supplied here
    // again.
    rig.layer->onCall = [&](const Layer::Call &call) {
      if (call.method != "close") return;
      exitsWhenClosed = rig.routeExits;
      rig.layer->answerAlways("status", Layer::Answer::of(Layer::status(true, false)));
    };
    if (dispose) {
      rig.pictureInPicture->dispose();
    } else {
      rig.pictureInPicture->requestRouteExit();
      // Asked twice on purpose: the checks below still allow one close and one exit.
      rig.pictureInPicture->requestRouteExit();
      EXPECT_TRUE(rig.pictureInPicture->routeExitRequested());
    }
    ASSERT_TRUE(processUntil([&] { return !rig.window->ownsVisibleLifecycle(); }, 10s));
    EXPECT_EQ(rig.layer->callCount("close"), 1);
    EXPECT_EQ(exitsWhenClosed, 0);
    if (!dispose) EXPECT_TRUE(processUntil([&] { return rig.routeExits == 1; }, 10s));
    // Gives a late or second exit time to appear. Disposal must report none at all, and there is
    // no event that would announce that.
    processUntil([] { return false; }, 50ms);
    EXPECT_EQ(rig.routeExits, dispose ? 0 : 1);
  }
}

}  // namespace
}  // namespace qf
