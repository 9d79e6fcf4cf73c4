// The paired live view's controls over a real session: a camera live peer controller sends the
// engine's test pattern and tone on loopback to the viewer's controller, the viewer's microphone is
// the engine's test source, snapshots go through the real capture service into an encrypted library
// in a temporary directory, and the camera's owner applies the hardware requests it offered. The
// controls are driven as a person would: by pointer and keyboard on the widgets found by name.
#include "core/async/wait_for_task.h"
#include "media/capture_viewer/viewer_capture_service.h"
#include "media/capture_viewer/webrtc_viewer_media_capture_adapter.h"
#include "media/frame_capture/frame_capture_coordinator.h"
#include "media/live_driver/linked_live_ports.h"
#include "media/live_driver/webrtc_live_peer_driver.h"
#include "presentation/common/quillfence_theme.h"
#include "presentation/live_view/paired_live_view_screen.h"
#include "presentation/live_view/scripted_native_picture_in_picture_layer.h"
#include "presentation/live_view/talk_control.h"
#include "storage/viewer_capture/local_media_library_viewer_capture_store.h"
#include "support/media_library_fixture.h"
#include "support/test_helpers.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/channel/rtc_video_renderer.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QAccessible>
#include <QApplication>
#include <QGuiApplication>
#include <QPushButton>
#include <QStyleHints>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::LinkedLivePort;
using testing::LinkedLiveRelay;
using testing::processUntil;

// An upper limit for a wait, not a delay: processUntil takes it beside a condition, and the tests
// assert that the condition came true within it.
constexpr std::chrono::milliseconds kControlsLiveBound{60000};
// One id serves the peers, the screen and the capture store. The store files captures under it, so
// the library test expects each item's cameraId to equal this string.
const QString kControlsSession = QStringLiteral("pair-controls-1");

// A free coroutine rather than a coroutine lambda: its parameters are copied into its own frame,
// so it does not depend on the closure that called it still being alive. The plain lambdas in
// SetUp just forward to it. The stream, microphone and owner helpers follow the same pattern.
QCoro::Task<std::unique_ptr<LivePeerDriver>> controlsLiveDriver(WebRTC *webrtc) {
  std::unique_ptr<LivePeerDriver> driver = std::make_unique<WebRtcLivePeerDriver>(*webrtc, QuillfenceIceServerList{});
  co_return driver;
}

QCoro::Task<MediaStreamPtr> controlsLiveStream(MediaStreamPtr stream) { co_return stream; }

// The viewer's microphone: the engine's test source, counted each time it is opened.
// A microphone held back by a set gate does not open until the gate is settled.
QCoro::Task<MediaStreamPtr> openCountedMicrophone(WebRTC *webrtc, int *opened, std::optional<SharedOperation<>> *gate) {
  // Counted before the gate is looked at, so a microphone that is still held back already counts
  // as an open. The tests compare this number to show that a plain click asked for nothing.
  ++*opened;
  // The gate is read through a pointer at the moment of opening, so a test may set it long after
  // SetUp handed the pointer over. An empty optional means there is nothing to wait for.
  if (*gate) {
    auto waiting = (*gate)->result();
    co_await std::move(waiting);
  }
  auto opening = MediaDeviceNative::getUserMedia(*webrtc, Json{{"audio", true}, {"video", false}});
  co_return co_await std::move(opening);
}

// The camera's owner: offers lens, sensor zoom and quality (the test source has no light), and
// applies each request unless told to refuse the next one.
struct ControlsLiveOwner {
  // Holds accepted requests only, in order of arrival. A refused request leaves it unchanged,
  // which lets a test tell a refusal from a success by the size alone.
  std::vector<RemoteCameraControlRequest> applied;
  // Good for one request: handle empties it as it answers, so the request after a refusal is
  // applied again without any reset by the test.
  std::optional<RemoteCameraControlStatus> nextAnswer;

  static QCoro::Task<std::set<RemoteCameraControlCommand>> offered() {
    co_return std::set<RemoteCameraControlCommand>{RemoteCameraControlCommand::switchLens,
                                                   RemoteCameraControlCommand::setSensorZoom,
                                                   RemoteCameraControlCommand::setVideoQuality};
  }
  static QCoro::Task<RemoteCameraControlStatus> handle(ControlsLiveOwner *owner, RemoteCameraControlRequest request) {
    if (owner->nextAnswer) {
      // Copied out before the reset below, which destroys the value held in the optional.
      const RemoteCameraControlStatus answer = *owner->nextAnswer;
      owner->nextAnswer.reset();
      co_return answer;
    }
    owner->applied.push_back(std::move(request));
    co_return RemoteCameraControlStatus::applied;
  }
};

// Received audio is discarded unless audio outputs to try are given.
GstWebRtcEngineConfiguration controlsLiveEngine(std::optional<std::vector<std::string>> audioOutputs = std::nullopt) {
  GstWebRtcEngineConfiguration configuration;
  configuration.captureSource = GstWebRtcEngineConfiguration::CaptureSource::testPatterns;
  // Playback is switched on by the mere presence of a list. The default fixture passes none, so
  // its tests need no sound output on the machine.
  configuration.audioOutput = audioOutputs.has_value();
  if (audioOutputs) configuration.audioOutputs = std::move(*audioOutputs);
  configuration.testCameraMaximumSize = std::pair{640, 480};
  return configuration;
}

WebRtcFrameCaptureCoordinator::Seams controlsFramesInto(const QString &directory) {
  WebRtcFrameCaptureCoordinator::Seams seams;
  // The directory is captured by copy because the parameter may refer to a temporary: the fixture
  // passes the result of path(), which is gone once the coordinator is built, while this function
  // can be called later.
  seams.temporaryDirectory = [directory]() { return directory; };
  return seams;
}

class LiveViewControlsLiveTest : public ::testing::Test {
 protected:
  LiveViewControlsLiveTest() = default;
  // This initializer replaces the default one on the engine member, so the engine is built once,
  // with the given outputs. Every other member keeps its default initializer.
  explicit LiveViewControlsLiveTest(std::vector<std::string> audioOutputs)
      : engine{controlsLiveEngine(std::move(audioOutputs))} {}

  // The order of the members matters. Each is built from ones above it (webrtc from engine, frames
  // from frameDirectory, capture from adapter and store) and they are destroyed in reverse, so a
  // member never outlives what it was built on. Keep new members below whatever they refer to.
  GstWebRtcEngine engine{controlsLiveEngine()};
  WebRTC webrtc{engine};
  QTemporaryDir dir;
  testing::MediaLibraryFixture media{dir.filePath(QStringLiteral("quillfence-media-v1"))};
  QTemporaryDir frameDirectory;
  WebRtcFrameCaptureCoordinator frames{controlsFramesInto(frameDirectory.path())};
  WebRtcViewerMediaCaptureAdapter adapter{webrtc, &frames};
  LocalMediaLibraryViewerCaptureStore store{kControlsSession, &media.fileSystem(), &media.library()};
  ViewerCaptureService capture{&adapter, &store, &store};
  ControlsLiveOwner owner;
  int microphoneOpens = 0;
  // Empty in most tests, so the microphone opens without delay. Once set, each later open waits
  // until the operation is settled, which TearDown does if the test has not.
  std::optional<SharedOperation<>> microphoneGate;
  MediaStreamPtr cameraStream;
  std::unique_ptr<LivePeerController> camera;
  std::unique_ptr<LivePeerController> viewer;
  std::unique_ptr<PairedLiveViewScreen> screen;

  void SetUp() override {
    cameraStream =
        waitForTask(MediaDeviceNative::getUserMedia(webrtc, testing::captureConstraints(320, 240, 15, true)));
    auto [cameraPort, viewerPort] = LinkedLivePort::pair(std::make_shared<LinkedLiveRelay>());
    // The callbacks below capture these plain pointers by value. They point at fixture members
    // rather than at locals of SetUp, so they remain valid after it returns, for as long as the
    // two controllers exist.
    WebRTC *bridge = &webrtc;
    ControlsLiveOwner *station = &owner;
    int *opens = &microphoneOpens;
    std::optional<SharedOperation<>> *gate = &microphoneGate;
    LivePeerControllerOptions cameraOptions;
    cameraOptions.localMediaStreamProvider = [stream = cameraStream] { return controlsLiveStream(stream); };
    // The start and the maximum are both balanced. That leaves saver as a step down and balanced
    // as the highest the camera can return to, which is the path the quality test takes.
    cameraOptions.initialCameraVideoProfile = LiveVideoProfile::balanced;
    cameraOptions.maximumCameraVideoProfile = LiveVideoProfile::balanced;
    cameraOptions.remoteCameraControlAvailabilityProvider = [] { return ControlsLiveOwner::offered(); };
    cameraOptions.remoteCameraControlHandler = [station](RemoteCameraControlRequest request,
                                                         RemoteCameraControlConsentContext) {
      return ControlsLiveOwner::handle(station, std::move(request));
    };
    LivePeerControllerOptions viewerOptions;
    viewerOptions.viewerMicrophone = [bridge, opens, gate] { return openCountedMicrophone(bridge, opens, gate); };
    camera = std::make_unique<LivePeerController>([bridge] { return controlsLiveDriver(bridge); },
                                                  std::move(cameraPort), cameraOptions);
    viewer = std::make_unique<LivePeerController>([bridge] { return controlsLiveDriver(bridge); },
                                                  std::move(viewerPort), viewerOptions);
  }

  void TearDown() override {
    // The gate is settled first so that a microphone still held back can finish opening; otherwise
    // work that waits for it could keep the shutdown below from completing.
    if (microphoneGate) microphoneGate->succeed();
    // The screen goes before everything it was given by plain pointer: the viewer, the capture
    // service and, in the picture-in-picture tests, a controller that belongs to the derived
    // fixture. That controller is destroyed before this class's members are, so leaving the screen
    // to the destructor would let it outlive the controller.
    screen.reset();
    waitForTask(capture.dispose());
    // Both peers are told to stop before either is waited for, so neither wait depends on a peer
    // that has not yet been asked to close. The camera's stream is disposed of last because the
    // camera was sending it.
    camera->dispose();
    viewer->dispose();
    waitForTask(camera->closed());
    waitForTask(viewer->closed());
    waitForTask(cameraStream->dispose());
  }

  // Opens the live view and waits for the camera's picture and its announced controls.
  void openLive(LiveViewPictureInPictureController *pictureInPicture = nullptr) {
    // The camera's start is kept as a running task and only waited for after the viewer is
    // connected. Waiting here would block before the screen, which is given the other peer, even
    // exists.
    auto cameraStarting = camera->start(LivePeerRole::camera, kControlsSession);
    PairedLiveViewOptions options;
    options.cameraLabel = QStringLiteral("Porch");
    options.sessionId = kControlsSession;
    options.captureService = &capture;
    options.pictureInPictureEnabled = pictureInPicture != nullptr;
    options.pictureInPictureController = pictureInPicture;
    screen = std::make_unique<PairedLiveViewScreen>(viewer.get(), std::move(options));
    screen->setPalette(QuillfenceTheme::dark().palette());
    screen->resize(1200, 900);
    screen->show();
    // All four facts must hold at the same moment, since the tests then use the picture, the audio
    // and the camera's controls without waiting again. If the bound passes, the phase that was
    // reached is printed.
    ASSERT_TRUE(processUntil(
        [&] {
          const LivePeerState &state = viewer->state();
          return state.phase == LivePeerPhase::connected && state.remoteVideoAvailable &&
                 state.remoteCameraControlCapabilitiesKnown && state.remoteAudioAvailable;
        },
        kControlsLiveBound))
        << livePeerPhaseName(viewer->state().phase).toStdString();
    waitForTask(std::move(cameraStarting));
    // Video being announced does not mean that a picture has been drawn. Snapshots, recordings and
    // the video size read on entering picture-in-picture need a real frame, so the first one is
    // waited for separately.
    ASSERT_TRUE(processUntil([&] { return !screen->surface()->frame().isNull(); }, kControlsLiveBound));
  }

  // The lookup goes by object name and gives null when no button has it. Callers use the result
  // directly, so the keys in these tests must stay in step with the names the screen sets.
  QPushButton *control(const char *key) const { return screen->findChild<QPushButton *>(QString::fromLatin1(key)); }
  TalkControl *talk() const { return screen->findChild<TalkControl *>(QStringLiteral("paired-live-talk")); }
  LiveTalkPhase talkPhase() const { return viewer->state().talkPhase; }
  // Compares the whole text of the message now on the screen. An older message with the same text
  // would satisfy it at once, so a test that expects a text twice needs a different message in
  // between.
  bool showsMessage(const QString &message) {
    return processUntil([&] { return screen->routeMessage() == message; }, kControlsLiveBound);
  }
};

TEST_F(LiveViewControlsLiveTest, TalkOpensTheMicrophoneOnlyWhileHeldAndTheKeyboardTogglesIt) {
  openLive();
  ASSERT_EQ(talkPhase(), LiveTalkPhase::ready);
  ASSERT_TRUE(talk()->isEnabled());
  EXPECT_EQ(talk()->text(), QStringLiteral("Talk"));
  EXPECT_EQ(talk()->toolTip(), QStringLiteral("Press and hold to talk"));

  // A plain click, however long the event loop then runs, never reaches the microphone.
  QTest::mouseClick(talk(), Qt::LeftButton);
  // The press-and-hold time comes from the platform's settings instead of a fixed number. With an
  // interval of 800 ms, for example, the next line runs the event loop for 1600 ms, well past the
  // point where a hold would count.
  const int holdMs = QGuiApplication::styleHints()->mousePressAndHoldInterval();
  // The condition is never true, so this simply runs the event loop for the given time. It gives a
  // late timer the chance to fire before the test claims that nothing happened.
  processUntil([] { return false; }, std::chrono::milliseconds(2 * holdMs));
  EXPECT_EQ(microphoneOpens, 0);
  EXPECT_EQ(talkPhase(), LiveTalkPhase::ready);

  // Held: the press shows at once, the microphone opens and the camera receives it; released: it
  // closes.
  const QImage idle = talk()->grab().toImage();
  QTest::mousePress(talk(), Qt::LeftButton);
  EXPECT_NE(talk()->grab().toImage(), idle) << "a held press looks held before the microphone opens";
  ASSERT_TRUE(processUntil([&] { return talkPhase() == LiveTalkPhase::active; }, kControlsLiveBound));
  EXPECT_EQ(microphoneOpens, 1);
  EXPECT_EQ(talk()->text(), QStringLiteral("Talking"));
  EXPECT_TRUE(talk()->isChecked());
  EXPECT_EQ(talk()->accessibleName(), QStringLiteral("Stop talking"));
  EXPECT_TRUE(processUntil([&] { return camera->state().remoteAudioAvailable; }, kControlsLiveBound));
  QTest::mouseRelease(talk(), Qt::LeftButton);
  ASSERT_TRUE(processUntil([&] { return talkPhase() == LiveTalkPhase::ready; }, kControlsLiveBound));
  // Talk being ready once is not enough: a click handled late could switch it on again. Another
  // full hold time passes before the phase and the open count are checked.
  processUntil([] { return false; }, std::chrono::milliseconds(holdMs));
  EXPECT_EQ(talkPhase(), LiveTalkPhase::ready) << "the release's own click must not toggle talk back on";
  EXPECT_EQ(microphoneOpens, 1);

  // The focused control toggles with Enter and with Space.
  talk()->setFocus();
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
    QTest::keyClick(talk(), key);
    ASSERT_TRUE(processUntil([&] { return talkPhase() == LiveTalkPhase::active; }, kControlsLiveBound)) << key;
    QTest::keyClick(talk(), key);
    ASSERT_TRUE(processUntil([&] { return talkPhase() == LiveTalkPhase::ready; }, kControlsLiveBound)) << key;
  }
  // One open from the held press and one for each of the two keys: 1 + 2 = 3. The second press of
  // each key closes talk and must not open anything.
  EXPECT_EQ(microphoneOpens, 3);
}

TEST_F(LiveViewControlsLiveTest, RemoteAudioIsMutedOnThisViewerOnly) {
  openLive();
  QPushButton *audio = control("paired-live-remote-audio");
  ASSERT_TRUE(audio->isEnabled());
  EXPECT_EQ(audio->text(), QStringLiteral("Mute"));
  QTest::mouseClick(audio, Qt::LeftButton);
  ASSERT_TRUE(processUntil([&] { return viewer->state().remoteAudioMuted; }, kControlsLiveBound));
  // The state and the label are waited for separately, because the button is brought up to date
  // from the viewer's state and may follow it on a later turn of the event loop.
  ASSERT_TRUE(processUntil([&] { return audio->text() == QStringLiteral("Unmute"); }, kControlsLiveBound));
  EXPECT_TRUE(audio->isChecked());
  EXPECT_EQ(screen->findChild<QLabel *>("paired-live-remote-audio-note")->text(),
            QStringLiteral("Remote audio is muted only on this viewer."));
  QTest::mouseClick(audio, Qt::LeftButton);
  EXPECT_TRUE(processUntil([&] { return !viewer->state().remoteAudioMuted; }, kControlsLiveBound));
  EXPECT_EQ(viewer->state().phase, LivePeerPhase::connected);
}

struct AudioOutputCase {
  // Becomes the suffix of the test's name, where GoogleTest accepts only letters, digits and
  // underscores.
  const char *name;
  std::vector<std::string> outputs;
  QString note;
};

// The viewer plays the camera's audio on the outputs it is given; the note says whether it is heard.
class LiveViewAudioOutputTest : public LiveViewControlsLiveTest, public ::testing::WithParamInterface<AudioOutputCase> {
 protected:
  // GetParam is static, so it can be used here although the base that takes the outputs is
  // constructed before the parameter interface.
  LiveViewAudioOutputTest() : LiveViewControlsLiveTest(GetParam().outputs) {}
};

TEST_P(LiveViewAudioOutputTest, TheAudioNoteSaysWhetherTheCameraCanBeHeard) {
  openLive();
  EXPECT_TRUE(processUntil(
      [&] { return screen->findChild<QLabel *>("paired-live-remote-audio-note")->text() == GetParam().note; },
      kControlsLiveBound))
      << screen->findChild<QLabel *>("paired-live-remote-audio-note")->text().toStdString();
  // The expected flag is derived from the note, so the two cannot disagree. For the case "opens"
  // the note is the playing text and false is expected; for "cannot_open" it differs and true is
  // expected.
  EXPECT_EQ(viewer->state().remoteAudioOutputUnavailable,
            GetParam().note != QStringLiteral("Remote audio is playing on this viewer."));
  EXPECT_EQ(viewer->state().phase, LivePeerPhase::connected);
}

// Neither case depends on the machine's sound hardware: fakeaudiosink is a GStreamer sink that
// needs none, and the pulsesink entry names a server socket that does not exist, so it cannot
// connect.
INSTANTIATE_TEST_SUITE_P(
    Outputs, LiveViewAudioOutputTest,
    ::testing::Values(
        AudioOutputCase{"opens", {"fakeaudiosink"}, QStringLiteral("Remote audio is playing on this viewer.")},
        AudioOutputCase{"cannot_open",
                        {"pulsesink server=unix:/nonexistent/quillfence-no-sound-server"},
                        QStringLiteral("Remote audio cannot be played: this viewer's audio output "
                                       "could not be opened.")}),
    [](const ::testing::TestParamInfo<AudioOutputCase> &info) { return std::string(info.param.name); });

TEST_F(LiveViewControlsLiveTest, SnapshotAndRecordingBecomeLibraryItems) {
  openLive();
  QPushButton *snapshot = control("paired-live-snapshot");
  ASSERT_TRUE(snapshot->isEnabled());
  QTest::mouseClick(snapshot, Qt::LeftButton);
  EXPECT_TRUE(showsMessage(QStringLiteral("Snapshot from Porch saved on this device.")));

  QPushButton *record = control("paired-live-record");
  ASSERT_TRUE(processUntil([&] { return record->isEnabled(); }, kControlsLiveBound));
  QTest::mouseClick(record, Qt::LeftButton);
  // Both conditions are needed: the service has to be recording, and the button has to be enabled
  // again, because a disabled button ignores the click that is meant to stop the recording.
  ASSERT_TRUE(processUntil(
      [&] { return capture.state().recordingPhase == ViewerRecordingPhase::recording && record->isEnabled(); },
      kControlsLiveBound));
  EXPECT_EQ(record->text(), QStringLiteral("Stop"));
  EXPECT_FALSE(snapshot->isEnabled()) << "no snapshot while recording";
  // Some twenty frames go into the recording before it stops.
  int frames = 0;
  // The context object of the connection below. It is declared after the frame count and so
  // destroyed before it, which cuts the connection while the number the lambda writes to still
  // exists.
  QObject counter;
  QObject::connect(viewer->remoteRenderer(), &RTCVideoRenderer::frameChanged, &counter, [&] { ++frames; });
  processUntil([&] { return frames > 20; }, kControlsLiveBound);
  QTest::mouseClick(record, Qt::LeftButton);
  EXPECT_TRUE(showsMessage(QStringLiteral("Recording from Porch saved on this device.")));

  const auto items = waitForTask(media.library().listItems());
  ASSERT_EQ(items.size(), 2);
  std::set<MediaLibraryKind> kinds;
  for (const auto &item : items) {
    kinds.insert(item.kind());
    EXPECT_EQ(item.cameraId(), kControlsSession);
    EXPECT_EQ(item.trigger(), MediaLibraryTrigger::manual);
    EXPECT_NO_THROW(waitForTask(media.protector().validateProtectedAsset(item)));
  }
  // Two items with two distinct kinds mean one snapshot and one recording, whatever order the
  // library lists them in.
  EXPECT_EQ(kinds.size(), 2u);
}

TEST_F(LiveViewControlsLiveTest, CameraRequestsAreAnsweredWithTheirMessages) {
  openLive();
  // The light was not offered: only the offered controls show.
  for (const char *key :
       {"paired-live-remote-switch-lens", "paired-live-remote-sensor-zoom", "paired-live-remote-video-quality"}) {
    EXPECT_TRUE(control(key)->isVisible()) << key;
  }
  for (const char *key : {"paired-live-remote-light-on", "paired-live-remote-light-off"}) {
    EXPECT_FALSE(control(key)->isVisible()) << key;
  }

  QTest::mouseClick(control("paired-live-remote-switch-lens"), Qt::LeftButton);
  EXPECT_TRUE(showsMessage(QStringLiteral("Camera lens switched.")));
  ASSERT_EQ(owner.applied.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<SwitchRemoteCameraLensRequest>(owner.applied.back()));

  // Chosen in its dialog: the camera's sender moves to the saver profile.
  ASSERT_TRUE(processUntil([&] { return control("paired-live-remote-video-quality")->isEnabled(); }));
  QTest::mouseClick(control("paired-live-remote-video-quality"), Qt::LeftButton);
  QWidget *dialog = nullptr;
  ASSERT_TRUE(processUntil([&] {
    // The dialog is looked up from the top-level window and must also be visible, since an object
    // with this name can exist without being shown.
    dialog = screen->window()->findChild<QWidget *>("paired-live-video-quality-dialog");
    return dialog && dialog->isVisible();
  }));
  // Before any choice the quality the camera's sender runs at is the one marked.
  ASSERT_EQ(camera->appliedCameraVideoProfile(), LiveVideoProfile::balanced);
  // Checks all three options, so it also proves that no second one is marked beside the quality in
  // use.
  for (const auto &[key, inUse] :
       {std::pair{"paired-live-video-quality-saver", false}, std::pair{"paired-live-video-quality-balanced", true},
        std::pair{"paired-live-video-quality-full", false}}) {
    EXPECT_EQ(dialog->findChild<QPushButton *>(key)->isChecked(), inUse) << key;
  }
  QTest::mouseClick(dialog->findChild<QPushButton *>("paired-live-video-quality-saver"), Qt::LeftButton);
  EXPECT_TRUE(showsMessage(QStringLiteral("Camera quality ceiling set to Saver. Actual quality may adapt lower.")));
  EXPECT_EQ(camera->appliedCameraVideoProfile(), LiveVideoProfile::saver);

  // Opened again, the dialog marks the ceiling this viewer set; Balanced (this camera's highest)
  // chosen through assistive technology's own action lifts it, and the camera's sender follows.
  const auto shownDialog = [&]() -> QWidget * {
    for (QWidget *found : screen->window()->findChildren<QWidget *>("paired-live-video-quality-dialog")) {
      if (found->isVisible()) return found;
    }
    return nullptr;
  };
  // The first dialog must be gone before the button is pressed again; otherwise the next wait
  // could be satisfied by the old dialog and the test would read the earlier choice.
  ASSERT_TRUE(processUntil(
      [&] { return control("paired-live-remote-video-quality")->isEnabled() && shownDialog() == nullptr; }));
  QTest::mouseClick(control("paired-live-remote-video-quality"), Qt::LeftButton);
  // The assignment inside the condition is intended: it replaces the pointer to the first dialog,
  // which must not be used any more.
  ASSERT_TRUE(processUntil([&] { return (dialog = shownDialog()) != nullptr; }));
  EXPECT_TRUE(dialog->findChild<QPushButton *>("paired-live-video-quality-saver")->isChecked());
  auto *balanced = dialog->findChild<QPushButton *>("paired-live-video-quality-balanced");
  EXPECT_FALSE(balanced->isChecked());
  QAccessibleInterface *balancedNode = QAccessible::queryAccessibleInterface(balanced);
  ASSERT_NE(balancedNode, nullptr);
  ASSERT_NE(balancedNode->actionInterface(), nullptr);
  balancedNode->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  EXPECT_TRUE(showsMessage(QStringLiteral("Camera quality ceiling set to Balanced. Actual quality may adapt lower.")));
  EXPECT_EQ(camera->appliedCameraVideoProfile(), LiveVideoProfile::balanced);

  ASSERT_TRUE(processUntil([&] { return control("paired-live-remote-sensor-zoom")->isEnabled(); }));
  QTest::mouseClick(control("paired-live-remote-sensor-zoom"), Qt::LeftButton);
  ASSERT_TRUE(processUntil([&] {
    dialog = screen->window()->findChild<QWidget *>("paired-live-sensor-zoom-dialog");
    return dialog && dialog->isVisible();
  }));
  QTest::mouseClick(dialog->findChild<QPushButton *>("paired-live-sensor-zoom-option-2"), Qt::LeftButton);
  EXPECT_TRUE(showsMessage(QStringLiteral("Camera sensor zoom set to 2×.")));
  // The count so far: lens switch 1, saver 2, balanced 3, sensor zoom 4. The refused request below
  // leaves it at 4, and the last lens switch makes it 5.
  ASSERT_EQ(owner.applied.size(), 4u);
  // std::get throws if the last request is of another type, so this line checks the kind of
  // request as well as its value.
  EXPECT_EQ(std::get<SetRemoteCameraSensorZoomRequest>(owner.applied.back()).zoom, 2.0);

  // A camera that refuses answers with its own message; the session goes on.
  owner.nextAnswer = RemoteCameraControlStatus::rejected;
  ASSERT_TRUE(processUntil([&] { return control("paired-live-remote-switch-lens")->isEnabled(); }));
  QTest::mouseClick(control("paired-live-remote-switch-lens"), Qt::LeftButton);
  EXPECT_TRUE(showsMessage(QStringLiteral("The camera no longer allows that remote control.")));
  EXPECT_EQ(owner.applied.size(), 4u);

  // One camera request at a time: a second press while the first runs asks nothing.
  ASSERT_TRUE(processUntil([&] { return control("paired-live-remote-switch-lens")->isEnabled(); }));
  QTest::mouseClick(control("paired-live-remote-switch-lens"), Qt::LeftButton);
  QTest::mouseClick(control("paired-live-remote-switch-lens"), Qt::LeftButton);
  // The refusal's message has replaced the earlier text by now, so this cannot be satisfied by the
  // first lens switch of the test.
  EXPECT_TRUE(showsMessage(QStringLiteral("Camera lens switched.")));
  // The button being enabled again shows that the running request is over. Counting earlier could
  // miss a second request that was still on its way.
  ASSERT_TRUE(processUntil([&] { return control("paired-live-remote-switch-lens")->isEnabled(); }));
  EXPECT_EQ(owner.applied.size(), 5u);
  EXPECT_EQ(viewer->state().phase, LivePeerPhase::connected);
}

}  // namespace
}  // namespace qf

namespace qf {
namespace {

// Picture-in-picture over the same real session, through a port with native support on over a
// scripted native layer: the window opens only once talk, recording and the camera's audio are
// proven silent, and the audio comes back as the user left it.
class PictureInPictureLiveTest : public LiveViewControlsLiveTest {
 protected:
  // What was true at the instant the native layer was asked to open the window. Reading the same
  // state after the window is up would not show whether things had been silenced in time. The
  // fields are filled by position, so their order must match the initializer in
  // openWithPictureInPicture.
  struct AtNativeEntry {
    LiveTalkPhase talk = LiveTalkPhase::unavailable;
    ViewerRecordingPhase recording = ViewerRecordingPhase::idle;
    bool remoteAudioMuted = false;
    bool holdEnforced = false;
    QSize video;
    Json arguments;
  };

  std::shared_ptr<testing::ScriptedNativePictureInPictureLayer> layer =
      std::make_shared<testing::ScriptedNativePictureInPictureLayer>();
  LiveViewPictureInPictureController pictureInPicture{
      std::make_shared<MethodChannelLiveViewPictureInPictureNativePort>(layer, true), {}};
  std::optional<AtNativeEntry> atEntry;

  void openWithPictureInPicture() {
    // Installed before the live view opens so that no call goes unseen. Only "enter" is recorded,
    // and it is recorded even when the scripted answer refuses, which the refusal test relies on.
    layer->onCall = [this](const testing::ScriptedNativePictureInPictureLayer::Call &call) {
      if (call.method != "enter") return;
      atEntry = AtNativeEntry{viewer->state().talkPhase,
                              capture.state().recordingPhase,
                              viewer->state().remoteAudioMuted,
                              viewer->remoteAudioPrivacyHoldEnforced(),
                              QSize(viewer->remoteRenderer()->videoWidth(), viewer->remoteRenderer()->videoHeight()),
                              call.arguments};
    };
    openLive(&pictureInPicture);
    // The active state is handed to the screen directly, so the test does not depend on whether
    // the window system really brings the window to the front.
    screen->handleApplicationState(Qt::ApplicationActive);
    ASSERT_TRUE(processUntil([&] { return pipButton()->isVisible() && pipButton()->isEnabled(); }, kControlsLiveBound));
  }
  QPushButton *pipButton() const { return control("paired-live-picture-in-picture-button"); }
  QWidget *videoOnly() const { return screen->findChild<QWidget *>(QStringLiteral("paired-live-picture-in-picture")); }
  // Opens the window and lets the native side report it active.
  void enterPictureInPicture() {
    // The header lays the newly shown button out on a later turn.
    processUntil([] { return false; }, std::chrono::milliseconds(200));
    ASSERT_TRUE(pipButton()->isEnabled());
    QTest::mouseClick(pipButton(), Qt::LeftButton);
    // Ends on either outcome. If the screen gives up and shows a message, the assertion below
    // prints it at once instead of running out the whole bound.
    ASSERT_TRUE(
        processUntil([&] { return atEntry.has_value() || !screen->routeMessage().isEmpty(); }, kControlsLiveBound));
    ASSERT_TRUE(atEntry.has_value()) << screen->routeMessage().toStdString() << " entering "
                                     << screen->pictureInPicture()->entering() << " phase "
                                     << liveViewPictureInPicturePhaseName(pictureInPicture.state().phase);
    // The controller must be waiting for the native side while the screen's own entry steps are
    // finished. Only then is the window reported active, as a device would do after accepting the
    // request.
    ASSERT_TRUE(processUntil([&] { return pictureInPicture.entering() && !screen->pictureInPicture()->entering(); },
                             kControlsLiveBound));
    layer->sendActive(true);
    ASSERT_TRUE(pictureInPicture.active());
  }
};

TEST_F(PictureInPictureLiveTest, TalkAndRecordingStopAndTheCameraAudioIsHeldBeforeTheWindowOpens) {
  openWithPictureInPicture();
  // The audio starts unmuted, so the mute recorded at entry can only have come from entering
  // picture-in-picture.
  ASSERT_FALSE(viewer->state().remoteAudioMuted);
  QPushButton *record = control("paired-live-record");
  QTest::mouseClick(record, Qt::LeftButton);
  ASSERT_TRUE(processUntil(
      [&] { return capture.state().recordingPhase == ViewerRecordingPhase::recording && record->isEnabled(); },
      kControlsLiveBound));
  QTest::mousePress(talk(), Qt::LeftButton);
  ASSERT_TRUE(processUntil([&] { return talkPhase() == LiveTalkPhase::active; }, kControlsLiveBound));
  QTest::mouseRelease(talk(), Qt::LeftButton);
  // Talk is switched on by key this time, so it stays on with no mouse button held and the pointer
  // is free to press the picture-in-picture button.
  talk()->setFocus();
  QTest::keyClick(talk(), Qt::Key_Space);
  ASSERT_TRUE(processUntil([&] { return talkPhase() == LiveTalkPhase::active; }, kControlsLiveBound));
  ASSERT_TRUE(processUntil([&] { return pipButton()->isEnabled(); }, kControlsLiveBound));

  enterPictureInPicture();
  EXPECT_EQ(atEntry->talk, LiveTalkPhase::ready);
  EXPECT_EQ(atEntry->recording, ViewerRecordingPhase::idle);
  EXPECT_TRUE(atEntry->remoteAudioMuted);
  EXPECT_TRUE(atEntry->holdEnforced);
  // The expected shape is worked out from the video size recorded at entry, not from the present
  // one, because a live stream may change size in between.
  const QSize aspect = pictureInPictureAspect(atEntry->video.width(), atEntry->video.height(), 0);
  EXPECT_GT(aspect.width(), aspect.height()) << "the test pattern is wider than high";
  EXPECT_EQ(atEntry->arguments, (Json{{"aspectWidth", aspect.width()}, {"aspectHeight", aspect.height()}}));
  EXPECT_TRUE(videoOnly()->isVisible());
  EXPECT_EQ(capture.state().recordingPhase, ViewerRecordingPhase::idle);
  const auto items = waitForTask(media.library().listItems());
  // No snapshot was taken in this test, so the single item has to be the recording that entering
  // picture-in-picture stopped.
  ASSERT_EQ(items.size(), 1u) << "the stopped recording was saved";
  EXPECT_EQ(items.front().kind(), MediaLibraryKind::clip);
  EXPECT_TRUE(screen->routeMessage().isEmpty()) << "stopped silently";

  // While the window owns the video, talk started anyway is stopped, or the session ends.
  auto talking = viewer->startTalking();
  waitForTask(std::move(talking));
  // Two endings are accepted: talk is no longer active, or the session is no longer connected.
  // This is also why the checks after the window closes are made only if the session is still
  // connected.
  EXPECT_TRUE(processUntil(
      [&] { return talkPhase() != LiveTalkPhase::active || viewer->state().phase != LivePeerPhase::connected; },
      kControlsLiveBound));

  // The window closes: the camera's audio comes back on this viewer, as the user left it.
  layer->sendActive(false);
  EXPECT_FALSE(videoOnly()->isVisible());
  if (viewer->state().phase == LivePeerPhase::connected) {
    EXPECT_TRUE(processUntil([&] { return !viewer->state().remoteAudioMuted; }, kControlsLiveBound));
    EXPECT_TRUE(processUntil([&] { return !screen->pictureInPicture()->restorePending(); }, kControlsLiveBound));
    EXPECT_FALSE(viewer->remoteAudioPrivacyHold());
  }
}

TEST_F(PictureInPictureLiveTest, AudioMutedByTheUserStaysMutedAfterwards) {
  openWithPictureInPicture();
  QTest::mouseClick(control("paired-live-remote-audio"), Qt::LeftButton);
  ASSERT_TRUE(
      processUntil([&] { return viewer->state().remoteAudioMuted && pipButton()->isEnabled(); }, kControlsLiveBound));
  enterPictureInPicture();
  // The privacy hold is separate from the user's own mute. It is enforced even though the audio is
  // already muted, and releasing it must not undo the user's choice.
  EXPECT_TRUE(atEntry->holdEnforced);
  layer->sendActive(false);
  // The mute is read only after the restore has finished; read sooner, it could still be the
  // effect of the hold and would prove nothing.
  ASSERT_TRUE(processUntil([&] { return !screen->pictureInPicture()->restorePending(); }, kControlsLiveBound));
  EXPECT_FALSE(viewer->remoteAudioPrivacyHold());
  EXPECT_TRUE(viewer->state().remoteAudioMuted);
  EXPECT_EQ(viewer->state().phase, LivePeerPhase::connected);
}

TEST_F(PictureInPictureLiveTest, AWindowTheDeviceRefusesLeavesTheViewAndItsAudioAsTheyWere) {
  openWithPictureInPicture();
  layer->script("enter", testing::ScriptedNativePictureInPictureLayer::Answer::of(false));
  // Gives the header the same time as enterPictureInPicture does. That helper cannot be used here
  // because it asserts that the window becomes active.
  processUntil([] { return false; }, std::chrono::milliseconds(200));
  QTest::mouseClick(pipButton(), Qt::LeftButton);
  EXPECT_TRUE(showsMessage(QStringLiteral("Picture-in-picture could not start on this device.")));
  ASSERT_TRUE(atEntry.has_value());
  EXPECT_TRUE(atEntry->holdEnforced);
  // The controller is ready again but keeps the reason of the failed attempt, so both parts are
  // compared.
  EXPECT_EQ(pictureInPicture.state(), (LiveViewPictureInPictureState{LiveViewPictureInPicturePhase::ready,
                                                                     LiveViewPictureInPictureFailure::rejected}));
  EXPECT_TRUE(processUntil([&] { return !screen->pictureInPicture()->restorePending(); }, kControlsLiveBound));
  EXPECT_FALSE(viewer->remoteAudioPrivacyHold());
  EXPECT_FALSE(viewer->state().remoteAudioMuted);
  EXPECT_FALSE(videoOnly()->isVisible());
  EXPECT_TRUE(pipButton()->isEnabled()) << "another try is allowed";
}

TEST_F(PictureInPictureLiveTest, TalkThatCannotBeStoppedWhileTheWindowOwnsTheVideoEndsTheSession) {
  openWithPictureInPicture();
  enterPictureInPicture();
  // The microphone never answers: talk cannot be proven stopped within its bound.
  microphoneGate = SharedOperation<>();
  // Started without being waited for: talk cannot finish while the gate is closed, so waiting
  // here, as the earlier test does, would hold the test up before it could watch the session end.
  SharedOperation<bool> talking = SharedOperation<bool>::start([this] { return viewer->startTalking(); });
  ASSERT_TRUE(processUntil([&] { return talkPhase() != LiveTalkPhase::ready; }, kControlsLiveBound));
  EXPECT_TRUE(processUntil([&] { return viewer->state().phase == LivePeerPhase::ended; }, kControlsLiveBound))
      << livePeerPhaseName(viewer->state().phase).toStdString();
  EXPECT_TRUE(processUntil([&] { return camera->state().phase == LivePeerPhase::ended; }, kControlsLiveBound));
  // The viewer ended the session by its own decision; the camera must see that as the other side
  // hanging up.
  EXPECT_EQ(camera->state().endReason, LivePeerEndReason::remoteHangup);
}

TEST_F(PictureInPictureLiveTest, LeavingWhileTheWindowOwnsTheVideoClosesItFirst) {
  openWithPictureInPicture();
  enterPictureInPicture();
  int closeRequests = 0;
  QObject::connect(screen.get(), &PairedLiveViewScreen::closeRequested, [&] { ++closeRequests; });
  // The scripted status is in place before mayLeave is called, because that call is what sets the
  // closing in motion.
  layer->script("status", testing::ScriptedNativePictureInPictureLayer::Answer::of(
                              testing::ScriptedNativePictureInPictureLayer::status(true, false)));
  // A refusal here means "not yet": the closing notice is shown, the window is closed, and the
  // screen then asks to be closed through closeRequested.
  EXPECT_FALSE(screen->mayLeave());
  EXPECT_TRUE(screen->findChild<QWidget *>(QStringLiteral("paired-live-picture-in-picture-closing"))->isVisible());
  ASSERT_TRUE(processUntil([&] { return closeRequests == 1; }, kControlsLiveBound));
  // Exactly one close reaches the native layer, and by the time the screen asks to leave, the
  // controller no longer owns the window.
  EXPECT_EQ(layer->callCount("close"), 1);
  EXPECT_FALSE(pictureInPicture.ownsVisibleLifecycle());
}

}  // namespace
}  // namespace qf
