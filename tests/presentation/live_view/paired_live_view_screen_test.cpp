#include "presentation/live_view/paired_live_view_screen.h"

#include "core/async/wait_for_task.h"
#include "media/live/live_ice_rotation_doubles.h"
#include "media/live/live_peer_test_doubles.h"
#include "media/live_driver/webrtc_live_peer_driver.h"
#include "presentation/common/quillfence_theme.h"
#include "presentation/common/status_pill.h"
#include "presentation/live_view/focused_live_view.h"
#include "presentation/live_view/live_status_badge.h"
#include "presentation/live_view/talk_control.h"
#include "support/applied_theme.h"
#include "support/manual_clock.h"
#include "support/scaled_text.h"
#include "support/screen_text.h"
#include "support/text_fit.h"
#include "support/test_helpers.h"
#include "support/webrtc_fake_engine_fixture.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/fake/fake_webrtc_engine.h"

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::LiveDriverRecord;
using testing::ScriptedLiveDriver;
using testing::ScriptedLivePort;
using testing::processUntil;
using testing::RotatingLiveDriver;
using testing::RotatingLivePort;

const QString kPairedViewSession = QStringLiteral("pair-1");

// A live peer controller over a scripted driver and port, shown through the paired live view.
class PairedLiveViewScreenTest : public ::testing::Test {
 protected:
  FakeWebRtcEngine engine;
  WebRTC webrtc{engine};
  std::shared_ptr<LiveDriverRecord> record = std::make_shared<LiveDriverRecord>();
  ScriptedLivePort *port = nullptr;
  std::unique_ptr<LivePeerController> controller;
  std::unique_ptr<PairedLiveViewScreen> screen;

  static QCoro::Task<std::unique_ptr<LivePeerDriver>> pairedViewDriver(std::shared_ptr<LiveDriverRecord> record) {
    ++record->created;
    co_return std::make_unique<ScriptedLiveDriver>(record);
  }

  static QCoro::Task<std::unique_ptr<LivePeerDriver>> durableViewDriver(std::shared_ptr<LiveDriverRecord> record) {
    ++record->created;
    co_return std::make_unique<RotatingLiveDriver>(record, nullptr);
  }

  void SetUp() override {
    auto owned = std::make_unique<ScriptedLivePort>();
    port = owned.get();
    controller = std::make_unique<LivePeerController>([this] { return pairedViewDriver(record); }, std::move(owned));
  }

  // A fresh controller; a durable one is a Space view's: a drop never starts its session again in place.
  void rebuild(bool durable) {
    screen.reset();
    controller->dispose();
    record = std::make_shared<LiveDriverRecord>();
    if (!durable) {
      SetUp();
      return;
    }
    auto owned = std::make_unique<RotatingLivePort>();
    port = owned.get();
    controller = std::make_unique<LivePeerController>([this] { return durableViewDriver(record); }, std::move(owned));
  }

  void TearDown() override {
    screen.reset();
    controller->dispose();
  }

  void open(int width, QString label = QStringLiteral("Paired camera abcdefghij")) {
    PairedLiveViewOptions options;
    options.cameraLabel = std::move(label);
    options.sessionId = kPairedViewSession;
    screen = std::make_unique<PairedLiveViewScreen>(controller.get(), std::move(options));
    screen->setPalette(QuillfenceTheme::dark().palette());
    screen->resize(width, 640);
    screen->show();
    QApplication::processEvents();
  }

  // A fresh session and screen at `size`, connected with video.
  void openLiveAt(QSize size) {
    if (screen) {
      screen.reset();
      controller->dispose();
      SetUp();
    }
    open(size.width());
    screen->resize(size);
    connectWithVideo();
  }

  bool reaches(LivePeerPhase phase) {
    return processUntil([&] { return controller->state().phase == phase; }, std::chrono::seconds(10));
  }

  void connectWithVideo() {
    ASSERT_TRUE(
        processUntil([&] { return !port->sentOf<LiveDescriptionMessage>().empty(); }, std::chrono::seconds(10)));
    port->deliver(LiveDescriptionMessage{{LiveSdpType::answer, QStringLiteral("v=0 answer"), 0}}, LivePeerRole::camera,
                  kPairedViewSession);
    ASSERT_TRUE(processUntil([&] { return record->calls.contains(QStringLiteral("setRemote:v=0 answer")); }));
    record->callbacks.onConnectionState(LivePeerTransportState::connected);
    record->callbacks.onRemoteMedia(LiveRemoteMedia{true, false});
    ASSERT_TRUE(processUntil([&] { return controller->state().remoteVideoAvailable; }, std::chrono::seconds(10)));
    QApplication::processEvents();
  }

  QString statusLabel() const {
    auto *pill = screen->findChild<StatusPill *>("paired-live-status");
    return pill ? pill->label() : QString();
  }
  // Brings `widget` into view in whichever of the body and the inspector scrolls.
  void scrollTo(QWidget *widget) {
    for (const char *key : {"paired-live-body-scroll", "paired-live-inspector-scroll"}) {
      screen->findChild<QScrollArea *>(QString::fromLatin1(key))->ensureWidgetVisible(widget, 0, 0);
    }
    QApplication::processEvents();
  }
  int hangUps() const { return static_cast<int>(port->sentOf<LiveHangupMessage>().size()); }
};

TEST_F(PairedLiveViewScreenTest, StartsTheViewerAndShowsItsPhaseAtEachLayout) {
  const struct {
    int width;
    const char *layout;
  } layouts[] = {
      {600, "paired-live-phone-layout"}, {800, "paired-live-tablet-layout"}, {1200, "paired-live-desktop-layout"}};
  for (const auto &[width, layout] : layouts) {
    if (screen) {
      screen.reset();
      controller->dispose();
      SetUp();
    }
    open(width);
    EXPECT_EQ(screen->inspectorBeside(), width >= PairedLiveViewScreen::kDesktopMinWidth);
    EXPECT_TRUE(screen->findChild<QWidget *>(QString::fromLatin1(layout))) << layout;
    EXPECT_TRUE(screen->findChild<QWidget *>(QStringLiteral("paired-live-phase-") +
                                             livePeerPhaseName(controller->state().phase)));
    connectWithVideo();
    EXPECT_TRUE(screen->findChild<QWidget *>("paired-live-phase-connected"));
    if (!screen->inspectorBeside()) {
      const QSize video = screen->surface()->size();
      EXPECT_NEAR(double(video.width()) / video.height(), width >= 650 ? 16.0 / 9 : 4.0 / 3, 0.02) << width;
    }
    EXPECT_EQ(statusLabel(), QStringLiteral("Live"));
    const QImage shot = screen->grab().toImage();
    for (const char *text : {"Paired camera abcdefghij", "Protected live view", "Live video connected",
                             "The remote video track is active."}) {
      EXPECT_TRUE(testing::screenshotShowsText(screen.get(), QString::fromUtf8(text), shot)) << width << " " << text;
    }
    // The end button closes the viewer controls, below the fold on small windows.
    auto *hangUp = screen->findChild<QPushButton *>("paired-live-hangup");
    scrollTo(hangUp);
    EXPECT_TRUE(testing::screenshotShowsText(screen.get(), QStringLiteral("End live view"))) << width;
    auto *controls = screen->findChild<QWidget *>("paired-live-controls");
    scrollTo(controls);
    const QImage controlsShot = screen->grab().toImage();
    for (const char *text : {"Viewer controls", "Display & sound", "Camera controls", "Zoom in"}) {
      EXPECT_TRUE(testing::screenshotShowsText(screen.get(), QString::fromUtf8(text), controlsShot))
          << width << " " << text;
    }
    EXPECT_FALSE(screen->findChild<QPushButton *>("paired-live-retry")->isVisible());
    EXPECT_TRUE(screen->findChild<QPushButton *>("paired-live-focus-enter")->isEnabled());

    // Low light shows its lift over the video; zoom and rotation read in the surface's label.
    EXPECT_FALSE(screen->findChild<QWidget *>("paired-live-low-light-indicator"));
    screen->surface()->setFocus();
    QTest::keyClick(screen->surface(), Qt::Key_L);
    QTest::keyClick(screen->surface(), Qt::Key_L);
    QTest::keyClick(screen->surface(), Qt::Key_Plus);
    QTest::keyClick(screen->surface(), Qt::Key_R);
    QApplication::processEvents();
    auto *lift = screen->findChild<StatusPill *>("paired-live-low-light-indicator");
    ASSERT_TRUE(lift);
    EXPECT_EQ(lift->label(), QStringLiteral("Lift Balanced"));
    EXPECT_TRUE(lift->isVisible());
    EXPECT_EQ(screen->surface()->accessibleName(),
              QStringLiteral("Live video from Paired camera abcdefghij. 1.5 times zoom. Rotated 90 degrees. Low-light "
                             "display Balanced. No remote audio track."));
  }
}

QCoro::Task<bool> answerLinkCheck(bool ended, int *asked) {
  ++*asked;
  co_return ended;
}

TEST_F(PairedLiveViewScreenTest, AFailedViewKeepsLookingForTheCameraUntilItComesBackOrItsLinkEnded) {
  const struct {
    const char *name;
    bool linkEnded;
    const char *title;
    const char *button;
  } cases[] = {
      {"camera away", false, "Live view unavailable", "Retry connection"},
      {"link ended", true, "Camera no longer paired", "Pair again"},
  };
  // Outlive each case's screen.
  int asked = 0;
  int pairAgain = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (screen) {
      screen.reset();
      controller->dispose();
      SetUp();
    }
    asked = 0;
    pairAgain = 0;
    port->connectFailure = std::make_exception_ptr(std::runtime_error("peer_unavailable"));
    PairedLiveViewOptions options;
    options.cameraLabel = QStringLiteral("Porch");
    options.sessionId = kPairedViewSession;
    options.autoStart = false;
    options.linkEndedCheck = [ended = c.linkEnded, &asked] { return answerLinkCheck(ended, &asked); };
    options.onPairAgain = [&pairAgain] { ++pairAgain; };
    screen = std::make_unique<PairedLiveViewScreen>(controller.get(), std::move(options));
    screen->resize(1100, 700);
    screen->show();
    screen->session()->setPatientReconnectPauseMs(20);
    screen->session()->startViewer();
    ASSERT_TRUE(reaches(LivePeerPhase::error));
    ASSERT_TRUE(processUntil([&] { return asked == 1; }, std::chrono::seconds(10)));
    QApplication::processEvents();
    EXPECT_EQ(screen->findChild<QLabel *>("paired-live-phase-error")->text(), QString::fromUtf8(c.title));
    auto *retry = screen->findChild<QPushButton *>("paired-live-retry");
    EXPECT_EQ(retry->text(), QString::fromUtf8(c.button));
    EXPECT_EQ(screen->session()->linkEnded(), c.linkEnded);
    if (c.linkEnded) {
      // No attempt can connect a link the service forgot: the looking stops and pairing is offered.
      EXPECT_FALSE(screen->session()->lookingPatiently());
      EXPECT_EQ(port->connectCount, 1);
      scrollTo(retry);
      QTest::mouseClick(retry, Qt::LeftButton);
      EXPECT_EQ(pairAgain, 1);
      EXPECT_EQ(port->connectCount, 1);
      continue;
    }
    // The camera is still away: the view tries again by itself, without a tap, asking at most once a try.
    ASSERT_TRUE(processUntil([&] { return port->connectCount >= 3; }, std::chrono::seconds(10)));
    EXPECT_LE(asked, port->connectCount);
    // It comes back: the next attempt goes through.
    port->connectFailure = nullptr;
    ASSERT_TRUE(
        processUntil([&] { return controller->state().phase != LivePeerPhase::error; }, std::chrono::seconds(10)));
    connectWithVideo();
    EXPECT_EQ(statusLabel(), QStringLiteral("Live"));
    EXPECT_EQ(pairAgain, 0);
  }
}

// The camera vanished while watched: the view reconnects by itself, and once an attempt ended without
// the camera joining it, the reconnecting view says the camera does not answer, until it does.
TEST_F(PairedLiveViewScreenTest, ReconnectingToACameraThatDoesNotAnswerSaysSo) {
  open(1100);
  connectWithVideo();
  const auto message = [&] {
    QApplication::processEvents();
    return screen->findChild<QLabel *>("paired-live-phase-message")->text();
  };
  port->connectFailure = std::make_exception_ptr(std::runtime_error(kLivePeerUnavailableMessage));
  record->callbacks.onConnectionState(LivePeerTransportState::disconnected);
  // The first attempt finds no camera; the next one, held open, says so.
  ASSERT_TRUE(processUntil([&] { return screen->session()->cameraNotAnswering(); }, std::chrono::seconds(10)));
  port->connectFailure = nullptr;
  port->holdConnect = true;
  ASSERT_TRUE(processUntil(
      [&] {
        return controller->state().phase == LivePeerPhase::reconnecting && controller->state().reconnectAttempt >= 2 &&
               port->pendingConnect && !port->pendingConnect->isSettled();
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(message(), QStringLiteral("The paired camera did not answer. Restoring the paired session — attempt ") +
                           QString::number(controller->state().reconnectAttempt) + QStringLiteral("."));
  // It answers again: nothing of it is said any more.
  port->pendingConnect->succeed();
  ASSERT_TRUE(
      processUntil([&] { return controller->state().phase == LivePeerPhase::connecting; }, std::chrono::seconds(10)));
  EXPECT_FALSE(screen->session()->cameraNotAnswering());
}

// A view that came back from one drop counts the attempts of its next drop from one again: the
// number shown is how often this drop was tried, not how often the view ever reconnected.
TEST_F(PairedLiveViewScreenTest, EachDropCountsItsReconnectAttemptsFromOne) {
  open(1100);
  connectWithVideo();
  for (int drop = 1; drop <= 3; ++drop) {
    SCOPED_TRACE(drop);
    const std::size_t offers = port->sentOf<LiveDescriptionMessage>().size();
    // The first attempt of this drop is held open while the view is read.
    port->holdConnect = true;
    record->callbacks.onConnectionState(LivePeerTransportState::disconnected);
    ASSERT_TRUE(processUntil(
        [&] {
          return controller->state().phase == LivePeerPhase::reconnecting && port->pendingConnect &&
                 !port->pendingConnect->isSettled();
        },
        std::chrono::seconds(10)));
    QApplication::processEvents();
    EXPECT_EQ(screen->findChild<QLabel *>("paired-live-phase-message")->text(),
              QStringLiteral("Restoring the paired session — attempt 1."));
    EXPECT_EQ(screen->findChild<QLabel *>("paired-live-detail-retry")->text(), QStringLiteral("Attempt 1"));
    // It goes through, and the view is live again.
    port->holdConnect = false;
    port->pendingConnect->succeed();
    ASSERT_TRUE(
        processUntil([&] { return port->sentOf<LiveDescriptionMessage>().size() > offers; }, std::chrono::seconds(10)));
    port->deliver(LiveDescriptionMessage{{LiveSdpType::answer, QStringLiteral("v=0 answer"), 0}}, LivePeerRole::camera,
                  kPairedViewSession);
    ASSERT_TRUE(processUntil([&] { return record->calls.count(QStringLiteral("setRemote:v=0 answer")) > drop; },
                             std::chrono::seconds(10)));
    record->callbacks.onConnectionState(LivePeerTransportState::connected);
    record->callbacks.onRemoteMedia(LiveRemoteMedia{true, false});
    ASSERT_TRUE(processUntil([&] { return controller->state().remoteVideoAvailable; }, std::chrono::seconds(10)));
    QApplication::processEvents();
    EXPECT_EQ(statusLabel(), QStringLiteral("Live"));
  }
}

// The quality ceiling a viewer set holds for its live session: a Space view whose path dropped and
// came back within the same session still marks it, while a paired view's reconnect, which opens the
// session afresh on both ends, starts at the camera's own quality again, and the chooser marks that.
TEST_F(PairedLiveViewScreenTest, TheChosenQualityIsMarkedForAsLongAsItsSessionLasts) {
  for (const bool durable : {true, false}) {
    SCOPED_TRACE(durable);
    rebuild(durable);
    open(1100);
    connectWithVideo();
    const auto announce = [&] {
      port->deliver(LiveRemoteControlCapabilitiesMessage{{RemoteCameraControlCommand::setVideoQuality}},
                    LivePeerRole::camera, kPairedViewSession);
    };
    announce();
    auto *quality = screen->findChild<QPushButton *>("paired-live-remote-video-quality");
    // Opens the chooser and answers which choice it marks.
    const auto openChooser = [&]() -> QWidget * {
      if (!processUntil([&] { return quality->isVisible() && quality->isEnabled(); }, std::chrono::seconds(10))) {
        return nullptr;
      }
      scrollTo(quality);
      QTest::mouseClick(quality, Qt::LeftButton);
      QWidget *dialog = nullptr;
      processUntil([&] {
        for (QWidget *found : screen->window()->findChildren<QWidget *>("paired-live-video-quality-dialog")) {
          if (found->isVisible()) dialog = found;
        }
        return dialog != nullptr;
      });
      return dialog;
    };
    QWidget *dialog = openChooser();
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->findChild<QPushButton *>("paired-live-video-quality-saver"), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return port->sentOf<LiveRemoteControlCommandMessage>().size() == 1; }));
    const QString id = remoteCameraControlCommandIdOf(port->sentOf<LiveRemoteControlCommandMessage>()[0].request);
    port->deliver(LiveRemoteControlResultMessage{{id, RemoteCameraControlCommand::setVideoQuality,
                                                  RemoteCameraControlStatus::applied}},
                  LivePeerRole::camera, kPairedViewSession);
    ASSERT_TRUE(processUntil([&] {
      return screen->routeMessage() ==
             QStringLiteral("Camera quality ceiling set to Saver. Actual quality may adapt lower.");
    }));

    // The path drops and comes back.
    const std::size_t offers = port->sentOf<LiveDescriptionMessage>().size();
    record->callbacks.onConnectionState(LivePeerTransportState::disconnected);
    ASSERT_TRUE(reaches(LivePeerPhase::reconnecting));
    if (!durable) {
      ASSERT_TRUE(processUntil([&] { return port->sentOf<LiveDescriptionMessage>().size() > offers; },
                               std::chrono::seconds(10)));
      port->deliver(LiveDescriptionMessage{{LiveSdpType::answer, QStringLiteral("v=0 answer"), 0}},
                    LivePeerRole::camera, kPairedViewSession);
      ASSERT_TRUE(processUntil([&] { return record->calls.count(QStringLiteral("setRemote:v=0 answer")) > 1; },
                               std::chrono::seconds(10)));
      record->callbacks.onRemoteMedia(LiveRemoteMedia{true, false});
    }
    record->callbacks.onConnectionState(LivePeerTransportState::connected);
    ASSERT_TRUE(reaches(LivePeerPhase::connected));
    announce();
    dialog = openChooser();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QPushButton *>("paired-live-video-quality-saver")->isChecked(), durable);
    // The camera's own quality marks the choice in force again: Balanced, where a paired camera starts.
    EXPECT_EQ(dialog->findChild<QPushButton *>("paired-live-video-quality-balanced")->isChecked(), !durable);
    dialog->close();
    QApplication::processEvents();
  }
}

TEST_F(PairedLiveViewScreenTest, BlankLabelReadsPairedCamera) {
  EXPECT_EQ(pairedLiveCameraLabel(QStringLiteral("   ")), QStringLiteral("Paired camera"));
  EXPECT_EQ(pairedLiveCameraLabel(QStringLiteral(" Porch ")), QStringLiteral("Porch"));
}

TEST_F(PairedLiveViewScreenTest, EndShowsRetryAndLeavingHangsUpOnlyOnce) {
  open(800);
  connectWithVideo();
  QTest::mouseClick(screen->findChild<QPushButton *>("paired-live-hangup"), Qt::LeftButton);
  ASSERT_TRUE(reaches(LivePeerPhase::ended));
  QApplication::processEvents();
  EXPECT_EQ(hangUps(), 1);
  EXPECT_TRUE(testing::screenshotShowsText(screen.get(), QStringLiteral("You ended this live view.")));
  EXPECT_TRUE(screen->findChild<QPushButton *>("paired-live-retry")->isVisible());
  EXPECT_FALSE(screen->findChild<QPushButton *>("paired-live-focus-enter")->isEnabled());

  // Closing after the end sends no second hang-up.
  int closes = 0;
  QObject::connect(screen.get(), &PairedLiveViewScreen::closeRequested, [&] { ++closes; });
  QTest::mouseClick(screen->findChild<QPushButton *>("paired-live-close"), Qt::LeftButton);
  EXPECT_EQ(closes, 1);
  screen.reset();
  processUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(hangUps(), 1);
}

TEST_F(PairedLiveViewScreenTest, HiddenViewHangsUpAndResetsThePresentation) {
  open(800);
  connectWithVideo();
  screen->presentation()->setViewport({400, 300});
  screen->presentation()->setTransform({50, 20}, 2);
  screen->presentation()->setLowLightLevel(ViewerLowLightLevel::gentle);
  screen->handleApplicationState(Qt::ApplicationInactive);
  EXPECT_DOUBLE_EQ(screen->presentation()->value().scale, 2.0);
  EXPECT_EQ(hangUps(), 0);

  screen->handleApplicationState(Qt::ApplicationSuspended);
  screen->handleApplicationState(Qt::ApplicationHidden);
  EXPECT_EQ(screen->presentation()->value(), LiveVideoPresentation{});
  ASSERT_TRUE(reaches(LivePeerPhase::ended));
  EXPECT_EQ(hangUps(), 1);
  screen.reset();
  processUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(hangUps(), 1);
}

TEST_F(PairedLiveViewScreenTest, FocusModeOpensWithFOnlyWithLiveVideoAndLeavesWithEscape) {
  open(800);
  screen->setFocus();
  QTest::keyClick(screen.get(), Qt::Key_F);
  EXPECT_FALSE(screen->focusMode());  // no video yet
  connectWithVideo();
  QTest::keyClick(screen.get(), Qt::Key_F, Qt::ControlModifier);
  EXPECT_FALSE(screen->focusMode());
  QTest::keyClick(screen.get(), Qt::Key_F);
  QPointer<FocusedLiveView> focus = screen->focusMode();
  ASSERT_TRUE(focus);
  EXPECT_EQ(focus->geometry(), screen->rect());
  EXPECT_FALSE(screen->findChild<QPushButton *>("paired-live-focus-enter")->isEnabled());
  QTest::keyClick(focus->surface(), Qt::Key_Escape);
  EXPECT_TRUE(QTest::qWaitFor([&] { return focus.isNull(); }, 10000));
  EXPECT_TRUE(screen->findChild<QPushButton *>("paired-live-focus-enter")->isEnabled());

  // Going hidden closes an open focus mode as well.
  QTest::mouseClick(screen->findChild<QPushButton *>("paired-live-focus-enter"), Qt::LeftButton);
  focus = screen->focusMode();
  ASSERT_TRUE(focus);
  screen->handleApplicationState(Qt::ApplicationSuspended);
  EXPECT_TRUE(QTest::qWaitFor([&] { return focus.isNull(); }, 10000));
}

TEST_F(PairedLiveViewScreenTest, FocusTrayActsOnTheSharedDisplayAndSpeaksItsState) {
  open(800);
  connectWithVideo();
  screen->openFocusMode();
  ASSERT_TRUE(screen->focusTray());
  auto *tray = screen->focusTray();
  auto action = [&](const char *key) { return tray->findChild<QPushButton *>(QString::fromLatin1(key)); };
  EXPECT_TRUE(tray->isVisible());
  EXPECT_FALSE(action("paired-live-focus-zoom-out")->isEnabled());
  EXPECT_FALSE(action("paired-live-focus-reset")->isEnabled());
  EXPECT_EQ(action("paired-live-focus-snapshot")->toolTip(), QStringLiteral("Snapshot unavailable"));
  EXPECT_FALSE(action("paired-live-focus-snapshot")->isEnabled());

  // Zoom and the low-light steps land on the presentation the live view shares.
  QTest::mouseClick(action("paired-live-focus-zoom-in"), Qt::LeftButton);
  for (int step = 0; step < 2; ++step) QTest::mouseClick(action("paired-live-focus-low-light"), Qt::LeftButton);
  EXPECT_DOUBLE_EQ(screen->presentation()->value().scale, 1.5);
  EXPECT_EQ(screen->presentation()->value().lowLightLevel, ViewerLowLightLevel::balanced);
  EXPECT_TRUE(action("paired-live-focus-zoom-out")->isEnabled());
  EXPECT_TRUE(action("paired-live-focus-low-light")->isChecked());
  EXPECT_EQ(action("paired-live-focus-low-light")->toolTip(),
            QStringLiteral("Low-light display Balanced. Select next level"));
  EXPECT_EQ(tray->presentationStatus(), QStringLiteral("Full-screen live view. 1.5 times zoom. Rotated 0 degrees. "
                                                       "Low-light display Balanced. Remote audio available. Not "
                                                       "recording."));
  QTest::mouseClick(action("paired-live-focus-reset"), Qt::LeftButton);
  EXPECT_EQ(screen->presentation()->value(), LiveVideoPresentation{});
  // The tray's talk control follows the session's talk, icon only.
  auto *talk = tray->findChild<QPushButton *>("paired-live-focus-talk");
  ASSERT_TRUE(talk);
  EXPECT_EQ(talk->isEnabled(), controller->state().canStartTalking());
  EXPECT_TRUE(talk->text().isEmpty());
  EXPECT_EQ(talk->toolTip(), TalkControl::tooltipFor(controller->state()));
}

TEST_F(PairedLiveViewScreenTest, ConnectionDetailsFollowTheSession) {
  open(1200);
  auto value = [&](const char *key) { return screen->findChild<QLabel *>(QString::fromLatin1(key))->text(); };
  EXPECT_EQ(value("paired-live-detail-video"), QStringLiteral("Not received"));
  connectWithVideo();
  EXPECT_EQ(value("paired-live-detail-session"), QStringLiteral("Live video connected"));
  EXPECT_EQ(value("paired-live-detail-video"), QStringLiteral("Receiving"));
  EXPECT_EQ(value("paired-live-detail-audio"), QStringLiteral("Not received"));
  // The scripted session has ICE servers but no TURN server.
  EXPECT_EQ(value("paired-live-detail-ice-route"), QStringLiteral("ICE servers set"));
  EXPECT_FALSE(screen->findChild<QLabel *>("paired-live-detail-retry")->isVisible()) << "only while reconnecting";
  EXPECT_TRUE(testing::screenshotShowsText(
      screen.get(), QStringLiteral("This viewer session is restricted to its authenticated camera authorization.")));
}

// Each connection row leads with its own icon; the heading's pill names the phase without one, and the
// restriction note has its lock. At the narrowest window with larger text every row still reads whole.
TEST_F(PairedLiveViewScreenTest, ConnectionRowsShowTheirIconsAndFitANarrowWindowWithLargerText) {
  testing::ScaledText larger(1.25);
  open(360);
  screen->resize(360, 720);
  connectWithVideo();
  const struct {
    const char *key;
    const char *icon;
  } rows[] = {{"paired-live-detail-icon-session", "swap_calls"},
              {"paired-live-detail-icon-video", "videocam"},
              {"paired-live-detail-icon-audio", "equalizer"},
              {"paired-live-detail-icon-ice-route", "route"},
              {"paired-live-detail-icon-trickle-ice", "ac_unit"},
              {"paired-live-detail-icon-retry", "refresh"},
              {"paired-live-restricted-icon", "lock"}};
  for (const auto &[key, icon] : rows) {
    auto *shown = screen->findChild<QWidget *>(QString::fromLatin1(key));
    ASSERT_NE(shown, nullptr) << key;
    EXPECT_EQ(shown->property("iconName").toString(), QString::fromLatin1(icon)) << key;
  }
  auto *heading = screen->findChild<StatusPill *>("paired-live-inspector-status");
  ASSERT_NE(heading, nullptr);
  EXPECT_EQ(heading->label(), QStringLiteral("Live"));
  EXPECT_TRUE(heading->iconName().isEmpty());

  scrollTo(screen->findChild<QWidget *>("paired-live-inspector"));
  EXPECT_TRUE(testing::screenshotShowsText(screen.get(), QStringLiteral("Live video connected")));
  const QStringList cut = testing::cutTexts(screen.get());
  EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
}

// A window narrower than 480 with text drawn larger than 1.4 times shows the status as a badge that
// reads "Live status: " and its label; otherwise, and again once the window widens, the pill.
TEST_F(PairedLiveViewScreenTest, NarrowWindowsWithLargeTextShowTheStatusBadge) {
  const struct {
    int width;
    double scale;
    bool badge;
  } cases[] = {{479, 1.5, true}, {479, 1.4, false}, {480, 1.5, false}, {360, 1.0, false}};
  for (const auto &[width, scale, badge] : cases) {
    SCOPED_TRACE(::testing::PrintToString(width) + " at " + ::testing::PrintToString(scale));
    if (screen) {
      screen.reset();
      controller->dispose();
      SetUp();
    }
    testing::ScaledText text(scale);
    open(width);
    connectWithVideo();
    auto *shown = screen->findChild<LiveStatusBadge *>("paired-live-status-badge");
    EXPECT_EQ(shown != nullptr, badge);
    EXPECT_EQ(statusLabel().isEmpty(), badge) << "the pill shows when the badge does not";
    if (!shown) continue;
    EXPECT_EQ(shown->size(), QSize(40, 40));
    EXPECT_EQ(shown->accessibleName(), QStringLiteral("Live status: Live"));
    EXPECT_EQ(shown->toolTip(), QStringLiteral("Live"));
    EXPECT_EQ(shown->iconName(), QStringLiteral("circle"));
    EXPECT_EQ(shown->color(), LivePhasePresentation::from(controller->state()).tone);
    screen->resize(480, 640);
    QApplication::processEvents();
    EXPECT_FALSE(screen->findChild<LiveStatusBadge *>("paired-live-status-badge"));
    EXPECT_EQ(statusLabel(), QStringLiteral("Live"));
  }
}

// Focus mode and the low-light chooser in windows of 360 x 720, 1,100 x 760 and 1,920 x 1,080, at the
// default text size and at 1.25x: the exit button and the tray lie on the window with their texts
// whole, and the chooser opens within its window wide enough to read its title and note in a few lines,
// every text of it whole.
TEST_F(PairedLiveViewScreenTest, FocusModeAndTheLowLightChooserShowWholeAtEachSizeAndTextScale) {
  for (const double scale : {1.0, 1.25}) {
    testing::AppliedTheme theme;
    testing::ScaledText text(scale);
    openLiveAt(QSize(360, 720));
    for (const QSize size : {QSize(360, 720), QSize(1100, 760), QSize(1920, 1080)}) {
      SCOPED_TRACE(QStringLiteral("%1x%2 at %3").arg(size.width()).arg(size.height()).arg(scale).toStdString());
      screen->resize(size);
      ASSERT_TRUE(processUntil([&] { return screen->size() == size; }));

      QTest::mouseClick(screen->findChild<QPushButton *>("paired-live-focus-enter"), Qt::LeftButton);
      QPointer<FocusedLiveView> focus = screen->findChild<FocusedLiveView *>(FocusedLiveView::kKey);
      ASSERT_TRUE(focus);
      QWidget *window = screen->window();
      ASSERT_TRUE(processUntil([&] { return window->isFullScreen(); }));
      QApplication::processEvents();
      // The full-screen window is the screen where a window manager sizes it; without one (a bare X
      // server) it keeps the size it had, which may reach beyond a smaller screen.
      const QRect shows = window->rect();
      for (QWidget *control : {static_cast<QWidget *>(focus->exitButton()), focus->tray()}) {
        ASSERT_TRUE(control);
        EXPECT_TRUE(shows.contains(QRect(control->mapTo(window, QPoint(0, 0)), control->size())))
            << control->objectName().toStdString()
            << " runs off the window: " << control->mapTo(window, QPoint(0, 0)).x() << " + " << control->width()
            << " of " << window->width();
      }
      const QStringList focusCut = testing::cutTexts(focus);
      EXPECT_TRUE(focusCut.isEmpty()) << focusCut.join(QLatin1Char('\n')).toStdString();
      QTest::keyClick(focus->exitButton(), Qt::Key_Escape);
      ASSERT_TRUE(processUntil([&] { return focus.isNull(); }));

      QTest::mouseClick(screen->findChild<QPushButton *>("paired-live-low-light"), Qt::LeftButton);
      auto *dialog = screen->findChild<QDialog *>("paired-live-low-light-dialog");
      ASSERT_TRUE(dialog && dialog->isVisible());
      processUntil([] { return false; }, std::chrono::milliseconds(50));
      const QRect available = dialog->screen()->availableGeometry();
      EXPECT_LE(dialog->width(), available.width());
      EXPECT_LE(dialog->height(), available.height());
      EXPECT_LE(dialog->width(), window->width()) << "the dialog is wider than its window";
      QLabel *note = nullptr;
      for (QLabel *label : dialog->findChildren<QLabel *>()) {
        if (label->wordWrap()) note = label;
      }
      ASSERT_TRUE(note);
      const int lines = note->height() / QFontMetrics(note->font()).lineSpacing();
      // Within a compact window the note has that window's width, less the dialog's margins: a line more.
      EXPECT_LE(lines, window->width() < 600 ? 5 : 4) << "the dialog opened " << dialog->width() << " wide";
      const QStringList dialogCut = testing::cutTexts(dialog);
      EXPECT_TRUE(dialogCut.isEmpty()) << dialogCut.join(QLatin1Char('\n')).toStdString();
      dialog->reject();
    }
  }
}

// A talk failure shows inside the window, wherever the page was scrolled when Talk was pressed, at a
// laptop's window and a narrow one. (This controller has no microphone to open.)
TEST_F(PairedLiveViewScreenTest, ATalkFailureShowsInsideTheWindow) {
  for (const QSize size : {QSize(1100, 760), QSize(360, 720)}) {
    SCOPED_TRACE(size.width());
    openLiveAt(size);
    auto *talk = screen->findChild<TalkControl *>(QStringLiteral("paired-live-talk"));
    ASSERT_NE(talk, nullptr);
    scrollTo(talk);
    ASSERT_TRUE(talk->controlEnabled());
    // As a keyboard or an assistive tool starts it.
    talk->setFocus();
    QTest::keyClick(talk, Qt::Key_Space);
    ASSERT_TRUE(processUntil([&] { return controller->state().talkPhase == LiveTalkPhase::error; }));
    auto *error = screen->findChild<QLabel *>(QStringLiteral("paired-live-talk-error"));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text(), QStringLiteral("The microphone could not be opened."));
    const auto inside = [&] {
      QApplication::processEvents();
      const QRect shown(error->mapTo(screen.get(), QPoint(0, 0)), error->size());
      return error->isVisible() && screen->rect().contains(shown) && !error->visibleRegion().isEmpty() &&
             error->visibleRegion().boundingRect().size() == error->size();
    };
    EXPECT_TRUE(processUntil(inside)) << "the talk failure lies outside the window";
  }
}

TEST_F(PairedLiveViewScreenTest, LowLightChoiceAppliesOnlyToTheSessionItWasMadeFor) {
  open(1200);
  connectWithVideo();
  auto choose = [&](const char *option) {
    QTest::mouseClick(screen->findChild<QPushButton *>("paired-live-low-light"), Qt::LeftButton);
    QWidget *dialog = screen->findChild<QWidget *>("paired-live-low-light-dialog");
    EXPECT_TRUE(dialog && dialog->isVisible());
    return dialog ? dialog->findChild<QPushButton *>(QString::fromLatin1(option)) : nullptr;
  };
  QPushButton *strong = choose("paired-live-low-light-strong");
  ASSERT_TRUE(strong);
  // Each option is announced with what it chooses, the current one marked.
  EXPECT_EQ(strong->accessibleName(), QStringLiteral("Strong low-light display"));
  QWidget *options = strong->parentWidget();
  auto *off = options->findChild<QPushButton *>(QStringLiteral("paired-live-low-light-off"));
  ASSERT_TRUE(off);
  EXPECT_EQ(off->accessibleName(), QStringLiteral("Off low-light display"));
  EXPECT_TRUE(off->isChecked());
  EXPECT_FALSE(strong->isChecked());
  EXPECT_TRUE(testing::screenshotShowsText(strong->window(), QStringLiteral("Low-light display")));
  QTest::mouseClick(strong, Qt::LeftButton);
  EXPECT_EQ(screen->presentation()->value().lowLightLevel, ViewerLowLightLevel::strong);
  QApplication::processEvents();
  EXPECT_EQ(screen->findChild<QPushButton *>("paired-live-low-light")->text(), QStringLiteral("Lift Strong"));

  // Assistive technology chooses through the option's own action, as a screen reader does.
  QPushButton *balanced = choose("paired-live-low-light-balanced");
  ASSERT_TRUE(balanced);
  QPointer<QWidget> chooser = balanced->window();
  QAccessibleInterface *spoken = QAccessible::queryAccessibleInterface(balanced);
  ASSERT_TRUE(spoken && spoken->actionInterface());
  const QStringList actions = spoken->actionInterface()->actionNames();
  ASSERT_FALSE(actions.isEmpty());
  spoken->actionInterface()->doAction(actions.front());
  EXPECT_TRUE(
      processUntil([&] { return screen->presentation()->value().lowLightLevel == ViewerLowLightLevel::balanced; }));
  EXPECT_TRUE(processUntil([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return chooser.isNull();
  })) << "the chooser closes with the choice";

  // The session drops out of live video while the dialog is open: the late choice is dropped.
  QPointer<QPushButton> gentle = choose("paired-live-low-light-gentle");
  ASSERT_TRUE(gentle);
  record->callbacks.onConnectionState(LivePeerTransportState::failed);
  ASSERT_TRUE(processUntil([&] { return controller->state().phase != LivePeerPhase::connected; }));
  EXPECT_EQ(screen->presentation()->value().lowLightLevel, ViewerLowLightLevel::off);
  ASSERT_TRUE(gentle);
  QTest::mouseClick(gentle, Qt::LeftButton);
  EXPECT_EQ(screen->presentation()->value().lowLightLevel, ViewerLowLightLevel::off);
}

}  // namespace
}  // namespace qf

namespace qf {
namespace {

// The phase pill, the camera label and, without video, the phase's message lie over the video surface
// and on top of it, from the narrowest window to a full-HD one; every text of the screen shows whole,
// the viewer controls' labels also with the low-light lift on.
// A transient message never covers "End live view", the talk hint or the camera's name along the foot
// of the video, wherever the layout puts them and whichever part of the page is scrolled into view.
TEST_F(PairedLiveViewScreenTest, MessagesNeverCoverEndLiveViewTheTalkHintOrTheCameraName) {
  const QString message = QStringLiteral("Snapshot from Paired camera abcdefghij saved on this device.");
  for (const QSize size : {QSize(360, 720), QSize(800, 640), QSize(1100, 760), QSize(1920, 1080)}) {
    openLiveAt(size);
    for (const char *key : {"paired-live-hangup", "paired-live-talk-note", "paired-live-surface-label-row"}) {
      SCOPED_TRACE(std::to_string(size.width()) + " " + key);
      auto *kept = screen->findChild<QWidget *>(QString::fromLatin1(key));
      ASSERT_NE(kept, nullptr);
      // The part of it in view: its rect, clipped by every widget it sits in.
      const auto inView = [&] {
        QRect part(kept->mapTo(screen.get(), QPoint(0, 0)), kept->size());
        for (QWidget *outer = kept->parentWidget(); outer && outer != screen.get(); outer = outer->parentWidget())
          part &= QRect(outer->mapTo(screen.get(), QPoint(0, 0)), outer->size());
        return part;
      };
      ASSERT_TRUE(processUntil([&] {
        scrollTo(kept);
        return kept->isVisible() && inView().height() == kept->height();
      }));
      emit screen->actions()->messageShown(message);
      QApplication::processEvents();
      ASSERT_EQ(screen->routeMessage(), message);
      auto *shown = screen->findChild<QLabel *>(QStringLiteral("paired-live-message"));
      const QRect keptRect = inView();
      EXPECT_FALSE(shown->geometry().intersects(keptRect));
      EXPECT_TRUE(screen->rect().contains(shown->geometry()));
    }
  }
}

// Each phase before a picture, held open, shows its title and message whole over the surface of the
// narrowest window, at the default and at larger text: signalling held, the media path awaited,
// connected without a track, and reconnecting after a drop.
TEST_F(PairedLiveViewScreenTest, ThePhasesBeforeAPictureShowTheirTextsWholeInTheNarrowestWindow) {
  QStringList findings;
  const auto check = [&](const char *phase, double scale) {
    QStringList cut;
    processUntil(
        [&] {
          testing::flushDeferredDeletes();
          cut = testing::cutTexts(screen.get());
          return cut.isEmpty();
        },
        std::chrono::seconds(2));
    for (const QString &finding : cut) findings << QStringLiteral("%1 at %2x: %3").arg(phase).arg(scale).arg(finding);
  };
  for (const double scale : {1.0, 1.25}) {
    testing::ScaledText text(scale);
    rebuild(false);
    port->holdConnect = true;
    open(360);
    screen->resize(360, 720);
    ASSERT_TRUE(processUntil([&] { return port->pendingConnect.has_value(); }, std::chrono::seconds(10)));
    check("preparing", scale);
    port->holdConnect = false;
    port->pendingConnect->succeed();
    ASSERT_TRUE(
        processUntil([&] { return !port->sentOf<LiveDescriptionMessage>().empty(); }, std::chrono::seconds(10)));
    // The offer is out: the media path is awaited, until the answer and after it.
    ASSERT_TRUE(reaches(LivePeerPhase::connecting));
    check("connecting", scale);
    port->deliver(LiveDescriptionMessage{{LiveSdpType::answer, QStringLiteral("v=0 answer"), 0}}, LivePeerRole::camera,
                  kPairedViewSession);
    ASSERT_TRUE(processUntil([&] { return record->calls.contains(QStringLiteral("setRemote:v=0 answer")); }));
    ASSERT_TRUE(reaches(LivePeerPhase::connecting));
    record->callbacks.onConnectionState(LivePeerTransportState::connected);
    ASSERT_TRUE(reaches(LivePeerPhase::connected));
    check("connected without video", scale);
    port->holdConnect = true;
    record->callbacks.onConnectionState(LivePeerTransportState::disconnected);
    ASSERT_TRUE(reaches(LivePeerPhase::reconnecting));
    check("reconnecting", scale);
  }
  EXPECT_TRUE(findings.isEmpty()) << findings.join(QLatin1Char('\n')).toStdString();
}

TEST_F(PairedLiveViewScreenTest, TheSurfaceShowsItsOverlaysOnTopAndEveryTextWholeAtEachWidth) {
  for (const int width : {360, 800, 1920}) {
    SCOPED_TRACE(width);
    if (screen) {
      screen.reset();
      controller->dispose();
      SetUp();
    }
    open(width);
    screen->resize(width, width >= 1920 ? 1080 : 720);
    QWidget *surface = screen->surface();
    const auto onTop = [&](const char *key) {
      auto *overlay = surface->findChild<QWidget *>(QString::fromLatin1(key));
      if (!overlay || !overlay->isVisible()) return false;
      if (overlay->parentWidget() != surface || !surface->rect().contains(overlay->geometry())) return false;
      // Nothing stacked above it but the other overlays covers it (the surface paints under its children).
      const QObjectList &stack = surface->children();
      for (qsizetype i = stack.indexOf(overlay) + 1; i < stack.size(); ++i) {
        auto *above = qobject_cast<QWidget *>(stack.at(i));
        if (above && above->isVisible() && above->geometry().intersects(overlay->geometry()) &&
            !above->objectName().startsWith(QStringLiteral("paired-live-")))
          return false;
      }
      return true;
    };
    ASSERT_TRUE(processUntil([&] { return onTop("paired-live-surface-state"); }));
    EXPECT_TRUE(onTop("paired-live-surface-status"));
    EXPECT_TRUE(onTop("paired-live-surface-label-row"));
    auto *title = surface->findChild<QLabel *>(QStringLiteral("paired-live-surface-phase-") +
                                               livePeerPhaseName(controller->state().phase));
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(testing::screenshotShowsText(screen.get(), title->text()));

    connectWithVideo();
    ASSERT_TRUE(processUntil([&] { return !surface->findChild<QWidget *>("paired-live-surface-state")->isVisible(); }));
    auto *pill = surface->findChild<StatusPill *>("paired-live-surface-status");
    ASSERT_NE(pill, nullptr);
    EXPECT_EQ(pill->label(), QStringLiteral("Live"));
    EXPECT_TRUE(onTop("paired-live-surface-status"));
    EXPECT_TRUE(onTop("paired-live-surface-label-row"));
    EXPECT_EQ(surface->findChild<QLabel *>("paired-live-surface-camera-label")->text(),
              QStringLiteral("Paired camera abcdefghij"));
    EXPECT_TRUE(testing::screenshotShowsText(screen.get(), QStringLiteral("Paired camera abcdefghij")));

    surface->setFocus();
    QTest::keyClick(surface, Qt::Key_L);
    QStringList cut;
    processUntil(
        [&] {
          cut = testing::cutTexts(screen.get());
          return cut.isEmpty();
        },
        std::chrono::seconds(2));
    EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
  }
}

}  // namespace
}  // namespace qf

namespace qf {
namespace {

// This desktop has no native picture-in-picture: an enabled view still shows no button, and no
// entry point does anything.
TEST_F(PairedLiveViewScreenTest, PictureInPictureOffersNoButtonOnThisDesktop) {
  PairedLiveViewOptions options;
  options.sessionId = kPairedViewSession;
  options.pictureInPictureEnabled = true;
  screen = std::make_unique<PairedLiveViewScreen>(controller.get(), std::move(options));
  screen->resize(1200, 640);
  screen->show();
  connectWithVideo();
  PairedLivePictureInPicture *pictureInPicture = screen->pictureInPicture();
  ASSERT_NE(pictureInPicture->controller(), nullptr);
  ASSERT_TRUE(processUntil(
      [&] { return pictureInPicture->controller()->state().phase == LiveViewPictureInPicturePhase::unavailable; }));
  QApplication::processEvents();
  auto *button = screen->findChild<QPushButton *>("paired-live-picture-in-picture-button");
  ASSERT_NE(button, nullptr);
  EXPECT_FALSE(button->isVisible());
  EXPECT_FALSE(pictureInPicture->canEnter());
  EXPECT_FALSE(pictureInPicture->canRetry());
  EXPECT_FALSE(pictureInPicture->controller()->state().lastFailure.has_value());
  waitForTask(pictureInPicture->handleButton());
  EXPECT_FALSE(pictureInPicture->showsVideoOnly());
  EXPECT_FALSE(pictureInPicture->restorePending());
  EXPECT_FALSE(controller->remoteAudioPrivacyHold());
  EXPECT_TRUE(screen->mayLeave());
  EXPECT_TRUE(screen->findChild<QWidget *>("paired-live-phase-connected")->isVisible());
}

}  // namespace
}  // namespace qf

namespace qf {
namespace {

QCoro::Task<std::unique_ptr<LivePeerDriver>> neverConnectingDriver(WebRTC *webrtc, LiveMediaPathWait wait) {
  co_return std::make_unique<WebRtcLivePeerDriver>(*webrtc, QuillfenceIceServerList{}, LivePeerConnectionFactory{},
                                                   std::move(wait));
}

// The live view over the real live peer driver, on an engine whose media path never comes up (no
// candidate on either side, or a network gone while connecting): once the bound has passed on the
// test's clock, the view says the live media connection failed and offers Retry.
TEST(PairedLiveViewMediaPathTest, AViewWhoseMediaNeverConnectsEndsUnavailableWithRetryWithinTheBound) {
  using namespace std::chrono_literals;
  FakeWebRtcEngine engine;
  WebRTC webrtc{engine};
  testing::scriptFakeViewerConnection(engine);
  testing::ManualDeadlines deadlines;
  auto owned = std::make_unique<ScriptedLivePort>();
  ScriptedLivePort *port = owned.get();
  LivePeerController controller([&webrtc, &deadlines] { return neverConnectingDriver(&webrtc, deadlines.wait()); },
                                std::move(owned));
  PairedLiveViewOptions options;
  options.cameraLabel = QStringLiteral("Porch");
  options.sessionId = kPairedViewSession;
  auto screen = std::make_unique<PairedLiveViewScreen>(&controller, std::move(options));
  screen->setPalette(QuillfenceTheme::dark().palette());
  screen->resize(1100, 760);
  screen->show();

  ASSERT_TRUE(processUntil([&] { return !port->sentOf<LiveDescriptionMessage>().empty(); }));
  port->deliver(LiveDescriptionMessage{{LiveSdpType::answer, QString::fromLatin1(testing::kFakeCameraAnswer), 0}},
                LivePeerRole::camera, kPairedViewSession);
  ASSERT_TRUE(processUntil([&] { return controller.state().phase == LivePeerPhase::connecting; }));
  QApplication::processEvents();
  auto *retry = screen->findChild<QPushButton *>("paired-live-retry");
  ASSERT_NE(retry, nullptr);
  EXPECT_TRUE(testing::screenshotShowsText(screen.get(), QStringLiteral("Connecting to camera")));
  EXPECT_FALSE(retry->isVisible());

  deadlines.advance(WebRtcLivePeerDriver::kMediaPathBound - 1s);
  processUntil([] { return false; }, 50ms);
  EXPECT_EQ(controller.state().phase, LivePeerPhase::connecting);
  deadlines.advance(1s);
  ASSERT_TRUE(processUntil([&] { return controller.state().phase == LivePeerPhase::error; }));
  QApplication::processEvents();
  EXPECT_EQ(controller.state().failure, LivePeerFailure::connection);
  EXPECT_EQ(screen->findChild<QLabel *>("paired-live-phase-error")->text(), QStringLiteral("Live view unavailable"));
  const QImage shot = screen->grab().toImage();
  for (const char *text : {"Live view unavailable", "The live media connection ended unexpectedly."}) {
    EXPECT_TRUE(testing::screenshotShowsText(screen.get(), QString::fromUtf8(text), shot)) << text;
  }
  EXPECT_TRUE(retry->isVisible());
  EXPECT_TRUE(retry->isEnabled());
  EXPECT_EQ(retry->text(), QStringLiteral("Retry connection"));

  screen.reset();
  controller.dispose();
}

}  // namespace
}  // namespace qf
