// The durable live view over a real durable viewer session whose authorization cannot be reached: the
// session fails with a saved recovery, and the screen's ways out are driven by their object names.
// Leaving asks whether to keep the recovery, with keeping as the default (Enter never abandons);
// abandoning goes through the session, and a failed abandonment keeps the screen with its message. A
// picture-in-picture window over a scripted native layer is closed behind the closing surface before
// anything else shows, and the route leaves only after the window has gone.
#include "presentation/live_view/durable_live_view_screen.h"

#include "core/async/shared_operation.h"
#include "media/durable_viewer/durable_viewer_errors.h"
#include "scripted_native_picture_in_picture_layer.h"
#include "support/announcement_recorder.h"
#include "support/screen_text.h"
#include "support/scaled_text.h"
#include "support/test_helpers.h"
#include "support/text_fit.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace qf {
namespace {

using P = DurableViewerSessionPhase;
using Layer = testing::ScriptedNativePictureInPictureLayer;

// A control plane that cannot be reached: every grant fails before a lease exists, so the attempt
// stays saved; abandoning it succeeds or fails as told.
class UnreachablePort final : public DurableViewerAuthorizationPort, public DurableViewerPendingRecoveryPort {
 public:
  // The throw happens inside the coroutine, so the failure reaches the caller when it awaits the
  // task, not at the call itself. The count goes up before any waiting, so a test can see that a
  // request has been made while it is still held.
  QCoro::Task<std::shared_ptr<DurableViewerAuthorizationLease>> create(QString, QString) override {
    ++creates;
    if (hold) {
      // The copy lives in the coroutine frame and shares its completion with the test's own
      // handle, so calling succeed() on that handle resumes the wait here. Success of the hold
      // does not mean a granted lease: the next step still throws.
      const SharedOperation<> waiting = *hold;
      co_await waiting.result();
    }
    throw std::runtime_error("unreachable");
    co_return std::shared_ptr<DurableViewerAuthorizationLease>();
  }
  QCoro::Task<> abandonPendingRecovery(QString, QString) override {
    // Counted before the failure is decided, so a refused abandonment still counts as one attempt.
    // The failing row of the leave choices relies on this: it expects one call and the phase back
    // at failed.
    ++abandons;
    if (!abandonSucceeds) throw std::runtime_error("keychain");
    co_return;
  }
  int creates = 0;
  int abandons = 0;
  bool abandonSucceeds = true;
  // While set, a grant request waits for it before it fails: the session stays pending.
  std::optional<SharedOperation<>> hold;
};

// Builds a real session over the unreachable port and shows the screen on top of it. The screen
// holds a plain pointer to the session, so a test that calls open() a second time must first reset
// the screen and then the session; otherwise the old session would be destroyed under a screen
// that still points at it.
class DurableLiveViewScreenTest : public ::testing::Test {
 protected:
  // With a layer, picture-in-picture is offered over it; `visible` says whether App Lock lets the
  // content show.
  void open(bool abandonSucceeds = true, std::shared_ptr<Layer> layer = nullptr, bool visible = true,
            std::optional<SharedOperation<>> holdAuthorization = std::nullopt) {
    auto port = std::make_unique<UnreachablePort>();
    port->abandonSucceeds = abandonSucceeds;
    port->hold = holdAuthorization;
    // Taken before the move, because the session owns the port from then on. The pointer is good
    // only as long as that session lives, and each open() replaces it with a fresh port whose
    // counts start at zero.
    port_ = port.get();
    DurableViewerSessionOptions options;
    options.spaceId = QStringLiteral("space-1");
    options.cameraId = QStringLiteral("camera-1");
    session = std::make_unique<DurableViewerSessionController>(options, std::move(port));
    contentVisible = visible;
    std::shared_ptr<LiveViewPictureInPictureNativePort> native;
    // Without a layer the native port stays null and the screen is also told that
    // picture-in-picture is not offered, so the two arguments always agree.
    if (layer) native = std::make_shared<MethodChannelLiveViewPictureInPictureNativePort>(layer, true);
    // The visibility callback reads the fixture's flag at the time of each call, so a test can
    // flip contentVisible after the screen exists and have the new value seen.
    screen = std::make_unique<DurableLiveViewScreen>(
        session.get(), QStringLiteral("  Porch  "), QStringList{QStringLiteral("live_view"), QStringLiteral("talk")},
        layer != nullptr, [this] { return contentVisible; }, native);
    QObject::connect(screen.get(), &DurableLiveViewScreen::popRequested, [this] { ++pops; });
    screen->resize(900, 700);
    screen->show();
    // Hidden content keeps the session idle and a held authorization keeps it pending, so waiting
    // for the failure in those cases would time out. A failed assertion here returns from open()
    // alone; the calling test goes on running.
    if (visible && !holdAuthorization) {
      ASSERT_TRUE(testing::processUntil([&] { return session->state().phase == P::failed; }));
    }
  }

  template <typename T>
  T *named(const char *name) const {
    // Gives null when no child has that name, which the tests use to check that a widget is
    // absent. It also finds hidden children, so being on screen has to be checked separately with
    // isVisible().
    return screen->findChild<T *>(QString::fromLatin1(name));
  }
  // Runs the event loop until a visible dialog with this name turns up, and gives null if none
  // does in time, so callers assert on the result before using it.
  QDialog *dialog(const char *key) const {
    QDialog *found = nullptr;
    testing::processUntil([&] {
      // Cleared on each poll so that a dialog seen earlier but since closed is not returned. The
      // visibility check matters for the same reason: a dismissed dialog may still be a child of
      // the screen when one of the same name is opened again.
      found = nullptr;
      for (QDialog *candidate : screen->findChildren<QDialog *>(QString::fromLatin1(key))) {
        if (candidate->isVisible()) found = candidate;
      }
      return found != nullptr;
    });
    return found;
  }
  bool shows(const QString &text) const { return testing::visibleTexts(screen.get()).contains(text); }

  std::unique_ptr<DurableViewerSessionController> session;
  // Declared after the session so that it is destroyed before it, since the screen works on the
  // session through a plain pointer.
  std::unique_ptr<DurableLiveViewScreen> screen;
  UnreachablePort *port_ = nullptr;
  int pops = 0;
  bool contentVisible = true;
};

TEST_F(DurableLiveViewScreenTest, AFailedStartWithASavedRecoveryOffersBothWaysOut) {
  open();
  EXPECT_EQ(session->state().cancellationConfirmed, false);
  // Fatal on failure, because the abandon button and the recovery text checked below make sense
  // only while the session has a saved recovery to give up.
  ASSERT_TRUE(session->canAbandonFailedRecovery());
  EXPECT_TRUE(shows(QStringLiteral("Porch")));
  EXPECT_TRUE(shows(QStringLiteral("Live session could not start")));
  EXPECT_TRUE(named<QWidget>("durable-live-phase-failed"));
  EXPECT_TRUE(named<QPushButton>("durable-live-abandon-saved-recovery")->isVisible());
  EXPECT_TRUE(named<QPushButton>("durable-live-back-after-failure")->isVisible());
  EXPECT_TRUE(
      shows(QStringLiteral("Keeping recovery is the safe default. A fresh session remains blocked until "
                           "cancellation succeeds or you explicitly abandon the saved retry key.")));
  // Before any authorization, the snapshot's grants narrowed by the switches.
  EXPECT_TRUE(
      shows(QStringLiteral("Permissions from the latest Space snapshot; the live authorization will be "
                           "checked again.")));
  EXPECT_TRUE(named<QWidget>("durable-live-permission-live_view"));
  // The screen was given live_view and talk, so camera control is the one reported as not granted,
  // while talk appears without a denied marker.
  EXPECT_TRUE(shows(QStringLiteral("Camera control not granted")));
  EXPECT_TRUE(shows(QStringLiteral("Talk")));
  EXPECT_FALSE(named<QWidget>("durable-live-denied-talk"));
  EXPECT_EQ(named<QWidget>("durable-live-status")->property("icon").toInt(), static_cast<int>(DurableLiveIcon::error));
  // The icons of the failure: an error mark on the pill and the surface, delete on the abandon action.
  EXPECT_EQ(named<QWidget>("durable-live-status")->property("iconName"), "error");
  EXPECT_EQ(named<QWidget>("durable-live-status-icon")->property("iconName"), "error");
  EXPECT_EQ(named<QWidget>("durable-live-abandon-saved-recovery")->property("iconName"), "delete");
  EXPECT_EQ(named<QWidget>("durable-live-back-after-failure")->property("iconName"), "arrow_back");
  EXPECT_FALSE(named<QWidget>("durable-live-progress")->isVisible());
  EXPECT_EQ(named<QPushButton>("durable-live-close")->toolTip(), QStringLiteral("Back to Glimboard"));
  EXPECT_TRUE(named<QWidget>("durable-live-tablet-layout"));
  // The layout turns at a width of 700, and 700 itself belongs to the wide side: 900 gives the
  // tablet layout, 699 the compact one and 700 the tablet one again. Events run after each resize
  // so that the layout can change before its name is looked up.
  screen->resize(699, 700);
  QApplication::processEvents();
  EXPECT_TRUE(named<QWidget>("durable-live-compact-layout"));
  screen->resize(700, 700);
  QApplication::processEvents();
  EXPECT_TRUE(named<QWidget>("durable-live-tablet-layout"));
}

TEST_F(DurableLiveViewScreenTest, EnterInTheLeaveDialogKeepsTheRecovery) {
  open();
  named<QPushButton>("durable-live-close")->click();
  QDialog *ask = dialog("durable-live-leave-recovery-dialog");
  ASSERT_NE(ask, nullptr);
  auto *keep = ask->findChild<QPushButton *>(QStringLiteral("durable-live-leave-and-keep-recovery"));
  auto *abandon = ask->findChild<QPushButton *>(QStringLiteral("durable-live-abandon-and-leave"));
  ASSERT_TRUE(keep && abandon);
  EXPECT_TRUE(keep->isDefault());
  EXPECT_FALSE(abandon->isDefault());
  // The key goes to the dialog and not to a button, so it is the dialog's default button that gets
  // pressed. This proves the effect of the default, where the checks above prove just the flag.
  QTest::keyClick(ask, Qt::Key_Return);
  ASSERT_TRUE(testing::processUntil([&] { return pops == 1; }));
  EXPECT_EQ(port_->abandons, 0) << "the retry key stays for the recovery card";
  EXPECT_EQ(session->state().phase, P::failed);
}

// Runs each way out of the leave dialog on a fresh session and compares the number of pops, the
// abandon calls and the final phase. Staying changes nothing, a successful abandonment leaves, and
// a failed one falls back to the failed phase without leaving.
TEST_F(DurableLiveViewScreenTest, LeaveChoicesStayAbandonOrReportAFailedAbandonment) {
  struct Case {
    const char *button;
    bool abandonSucceeds;
    int pops;
    int abandons;
    P phase;
  };
  const std::vector<Case> cases = {
      {"durable-live-stay-with-recovery", true, 0, 0, P::failed},
      {"durable-live-abandon-and-leave", true, 1, 1, P::recoveryAbandoned},
      {"durable-live-abandon-and-leave", false, 0, 1, P::failed},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.button) + (c.abandonSucceeds ? "" : " failing"));
    // The fixture is shared by all rows of the table, so a pop counted in the row before would
    // otherwise spoil this one.
    pops = 0;
    // Created before the screen opens so that it is already recording when the failure message
    // appears.
    testing::AnnouncementRecorder heard;
    open(c.abandonSucceeds);
    named<QPushButton>("durable-live-close")->click();
    QDialog *ask = dialog("durable-live-leave-recovery-dialog");
    ASSERT_NE(ask, nullptr);
    ask->findChild<QPushButton *>(QString::fromLatin1(c.button))->click();
    // For the stay row this holds at once, as zero calls are expected. For the others it shows
    // just that the port was reached; the session and the screen may still be handling the answer.
    ASSERT_TRUE(testing::processUntil([&] { return port_->abandons == c.abandons; }));
    // Waits for the outcome to settle. Where no pop is expected it also waits for the screen to
    // stop being busy, so the message of a failed abandonment is up before it is read. The result
    // is not asserted here, because the checks below tell which value was wrong.
    testing::processUntil(
        [&] { return session->state().phase == c.phase && pops == c.pops && (c.pops || !screen->isBusy()); });
    EXPECT_EQ(session->state().phase, c.phase);
    EXPECT_EQ(pops, c.pops);
    if (!c.abandonSucceeds) {
      EXPECT_EQ(screen->transientMessage(), QStringLiteral("Saved recovery could not be removed."));
      EXPECT_TRUE(named<QLabel>("durable-live-recovery-abandon-failed")->isVisible());
      // A live region: a screen reader hears it once, when it appears.
      if (heard.listening()) {
        EXPECT_EQ(heard.alerts.count(QStringLiteral("Saved recovery could not be removed. It remains available for "
                                                    "safe retry.")),
                  1)
            << heard.alerts.join(u'|').toStdString();
      }
    }
    // The screen goes first because it still points at the session, and both must be gone before
    // the next row calls open().
    screen.reset();
    session.reset();
  }
}

TEST_F(DurableLiveViewScreenTest, AbandonFromTheSurfaceAsksFirstAndStays) {
  open();
  named<QPushButton>("durable-live-abandon-saved-recovery")->click();
  QDialog *ask = dialog("durable-live-abandon-recovery-dialog");
  ASSERT_NE(ask, nullptr);
  // Declining first proves that pressing the abandon button reaches the port only through the
  // confirmation: the count must still be zero before the question is asked a second time.
  ask->findChild<QPushButton *>(QStringLiteral("durable-live-keep-recovery"))->click();
  QApplication::processEvents();
  EXPECT_EQ(port_->abandons, 0);
  named<QPushButton>("durable-live-abandon-saved-recovery")->click();
  ask = dialog("durable-live-abandon-recovery-dialog");
  ASSERT_NE(ask, nullptr);
  ask->findChild<QPushButton *>(QStringLiteral("durable-live-confirm-abandon-recovery"))->click();
  ASSERT_TRUE(testing::processUntil([&] { return session->state().phase == P::recoveryAbandoned; }));
  // Abandoning from the surface removes the recovery but keeps the view open, unlike the abandon
  // choice in the leave dialog, which also pops.
  EXPECT_EQ(pops, 0);
  EXPECT_TRUE(shows(QStringLiteral("Saved recovery removed")));
  EXPECT_FALSE(named<QPushButton>("durable-live-abandon-saved-recovery")->isVisible());
}

TEST_F(DurableLiveViewScreenTest, ABackGestureClosesThroughTheScreenAndLetsTheRouteGoOnlyOnceItMay) {
  open();
  // False keeps the route where it is: the gesture has opened the leave question instead. Once
  // keeping the recovery is chosen and the pop has been requested, the same call gives true and
  // the route may go.
  EXPECT_FALSE(screen->handleBackGesture());
  QDialog *ask = dialog("durable-live-leave-recovery-dialog");
  ASSERT_NE(ask, nullptr);
  ask->findChild<QPushButton *>(QStringLiteral("durable-live-leave-and-keep-recovery"))->click();
  ASSERT_TRUE(testing::processUntil([&] { return pops == 1; }));
  EXPECT_TRUE(screen->mayPop());
  EXPECT_TRUE(screen->handleBackGesture());
}

TEST_F(DurableLiveViewScreenTest, WhileContentIsHiddenTheSessionWaitsAndStartsWhenItShows) {
  open(true, nullptr, false);
  // Gives a start that was wrongly queued the chance to run, so that the zero count below means
  // something.
  QApplication::processEvents();
  EXPECT_EQ(port_->creates, 0);
  EXPECT_EQ(session->state().phase, P::idle);
  // The flag has to change before the lifecycle call, because the screen asks the callback for it
  // and would otherwise still find the content hidden.
  contentVisible = true;
  screen->applyLifecycleState(Qt::ApplicationActive);
  ASSERT_TRUE(testing::processUntil([&] { return session->state().phase == P::failed; }));
  EXPECT_GE(port_->creates, 1);
}

// Hiding the application: a session still being authorised is ended at once and the view leaves
// when the application returns; a failed one is only paused, and the view stays on return.
TEST_F(DurableLiveViewScreenTest, HidingEndsAPendingSessionAndOnlyPausesAFailedOne) {
  SharedOperation<> authorization;
  // With the authorization held, open() returns without waiting for a failure, so the test can
  // catch the session while its request is still pending.
  open(true, nullptr, true, authorization);
  ASSERT_TRUE(testing::processUntil([&] { return session->state().phase == P::requestingAuthorization; }));
  screen->applyLifecycleState(Qt::ApplicationHidden);
  QApplication::processEvents();
  EXPECT_EQ(pops, 0) << "nothing leaves while hidden";
  // Releasing the hold makes the old request fail late, after its session was ended. The count of
  // one further down shows that neither this late failure nor the return of the application starts
  // another request.
  authorization.succeed();
  screen->applyLifecycleState(Qt::ApplicationActive);
  ASSERT_TRUE(testing::processUntil([&] { return pops == 1; }));
  EXPECT_EQ(port_->creates, 1) << "the pending request was not retried";
  screen.reset();
  session.reset();

  pops = 0;
  open();
  const int creates = port_->creates;
  screen->applyLifecycleState(Qt::ApplicationHidden);
  // A condition that is never true turns the wait into a fixed stretch of event processing, here
  // 50 ms, which gives an unwanted change of phase time to show itself.
  testing::processUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(session->state().phase, P::failed) << "only paused";
  screen->applyLifecycleState(Qt::ApplicationActive);
  testing::processUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(pops, 0);
  EXPECT_FALSE(screen->mayPop());
  EXPECT_EQ(session->state().phase, P::failed);
  EXPECT_GE(port_->creates, creates);
}

TEST_F(DurableLiveViewScreenTest, AWindowOfNoRenderedSessionIsClosedBehindTheClosingSurface) {
  auto layer = std::make_shared<Layer>();
  layer->answerAlways("status", Layer::Answer::of(Layer::status(true, true)));
  // The close call stays unanswered until the test completes this handle, so the closing surface
  // can be looked at while the window is still there.
  auto closing = layer->hold("close");
  open(true, layer);
  ASSERT_TRUE(testing::processUntil([&] { return layer->callCount("close") == 1; }));
  EXPECT_TRUE(screen->pictureInPictureQuarantined());
  EXPECT_TRUE(named<QWidget>("durable-live-picture-in-picture-closing")->isVisible());
  EXPECT_FALSE(named<QWidget>("durable-live-authorization-screen")->isVisible());

  // The window goes: the surface shows again.
  layer->answerAlways("status", Layer::Answer::of(Layer::status(true, false)));
  closing.succeed(Json(true));
  ASSERT_TRUE(testing::processUntil([&] { return !screen->pictureInPictureQuarantined(); }));
  EXPECT_TRUE(named<QWidget>("durable-live-authorization-screen")->isVisible());
  EXPECT_EQ(layer->callCount("close"), 1);
}

TEST_F(DurableLiveViewScreenTest, LeavingWhileTheWindowOwnsTheVideoPopsOnlyAfterItHasGone) {
  auto layer = std::make_shared<Layer>();
  layer->answerAlways("status", Layer::Answer::of(Layer::status(true, true)));
  // The native side refuses to close at first: the window keeps the video.
  layer->answerAlways("close", Layer::Answer::of(false));
  open(true, layer);
  // At least one close, not exactly one, because a refused close may be tried again. Waiting until
  // the screen is idle makes sure the refusal has been handled before the test tries to leave.
  ASSERT_TRUE(testing::processUntil([&] { return layer->callCount("close") >= 1 && !screen->isBusy(); }));
  ASSERT_TRUE(screen->pictureInPictureController()->ownsVisibleLifecycle());
  screen->close();
  QDialog *ask = dialog("durable-live-leave-recovery-dialog");
  ASSERT_NE(ask, nullptr);
  ask->findChild<QPushButton *>(QStringLiteral("durable-live-leave-and-keep-recovery"))->click();
  // The choice to leave is taken and remembered, but the pop is held back while the window still
  // owns the video.
  ASSERT_TRUE(testing::processUntil([&] { return screen->routeExitPending(); }));
  testing::processUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(pops, 0) << "the route stays while the window owns the video";
  EXPECT_TRUE(named<QWidget>("durable-live-picture-in-picture-closing")->isVisible());

  // Both answers change before the event is sent, so whatever the screen asks when it hears that
  // the window is inactive agrees with the event. The remembered exit then goes through without a
  // second question.
  layer->answerAlways("close", Layer::Answer::of(true));
  layer->answerAlways("status", Layer::Answer::of(Layer::status(true, false)));
  layer->sendActive(false);
  ASSERT_TRUE(testing::processUntil([&] { return pops == 1; }));
  EXPECT_FALSE(screen->routeExitPending());
}

TEST_F(DurableLiveViewScreenTest, DisposingDuringPictureInPictureClosesTheWindowFirst) {
  auto layer = std::make_shared<Layer>();
  layer->answerAlways("status", Layer::Answer::of(Layer::status(true, true)));
  layer->answerAlways("close", Layer::Answer::of(false));
  open(true, layer);
  ASSERT_TRUE(testing::processUntil([&] { return layer->callCount("close") >= 1; }));
  // Lets attempts already under way against the refusing layer finish first, so that a rise in the
  // count after this point can be put down to destroying the screen.
  testing::processUntil([] { return false; }, std::chrono::milliseconds(200));
  const int before = layer->callCount("close");
  layer->answerAlways("close", Layer::Answer::of(true));
  layer->answerAlways("status", Layer::Answer::of(Layer::status(true, false)));
  // The test keeps its own reference to the layer, so the layer outlives the screen and can still
  // record the close that the destruction sets off.
  screen.reset();
  ASSERT_TRUE(testing::processUntil([&] { return layer->callCount("close") > before; }));
}

TEST(DurableAuthorizationPresentationTest, PhasesAndFailuresReadAsTheUserNeedsThem) {
  DurableViewerSessionState state;
  state.phase = P::reconnecting;
  state.reconnectAttempt = 3;
  EXPECT_TRUE(durableAuthorizationPresentation(state, true).message.endsWith(QStringLiteral("Attempt 3.")));
  EXPECT_EQ(durableAuthorizationPresentation(state, true).status, QStringLiteral("Reconnecting"));
  // A media path that failed is named before the attempt's own text, offline and reconnecting alike.
  for (const P phase : {P::reconnecting, P::offline}) {
    DurableViewerSessionState dropped;
    dropped.phase = phase;
    dropped.reconnectAttempt = 2;
    const QString plain = durableAuthorizationPresentation(dropped, true).message;
    dropped.mediaPathFailed = true;
    // With attempt 2 the plain message ends in "Attempt 2.", and the failed media path puts its
    // sentence in front and leaves the rest unchanged, so the attempt number stays readable.
    EXPECT_EQ(durableAuthorizationPresentation(dropped, true).message,
              QStringLiteral("The live media connection ended unexpectedly. ") + plain);
    EXPECT_TRUE(plain.endsWith(QStringLiteral("Attempt 2.")));
  }
  // Only while the camera is awaited does the view say how long that takes.
  for (const P phase : {P::idle, P::requestingAuthorization, P::waitingForCamera, P::live, P::reconnecting, P::offline,
                        P::cancelled, P::failed}) {
    DurableViewerSessionState shown;
    shown.phase = phase;
    // Reconnecting counts as awaiting the camera too, so two of these eight phases have a note,
    // waitingForCamera and reconnecting, and the other six have none.
    EXPECT_EQ(durableWaitingNote(shown).isEmpty(), phase != P::waitingForCamera && phase != P::reconnecting)
        << durableViewerSessionPhaseName(phase);
  }
  state = durableViewerFailedState(DurableLiveTerminalDisposition::retryable, false);
  // The state is the same in both calls; the flag alone decides whether the failure reads as a
  // session that ended or as one that never started.
  EXPECT_EQ(durableAuthorizationPresentation(state, true).title, QStringLiteral("Live session ended"));
  EXPECT_EQ(durableAuthorizationPresentation(state, false).title, QStringLiteral("Live session could not start"));
  EXPECT_EQ(durableFailureNote(state, false, true),
            QStringLiteral("The live session ended, but server revocation could not be confirmed. The completed "
                           "authorization was not reused and will expire automatically."));
  state = durableViewerFailedState(DurableLiveTerminalDisposition::priorityPreempted, true);
  EXPECT_EQ(durableAuthorizationPresentation(state, true).status, QStringLiteral("Replaced"));
  EXPECT_EQ(durableAuthorizationPresentation(state, true).icon, DurableLiveIcon::priority);
  // A name made of spaces alone counts as no name and gets the general label.
  EXPECT_EQ(durableCameraLabel(QStringLiteral("   ")), QStringLiteral("Authorized camera"));
  // Each phase shows the mark of its meaning, the same font icon the Monitor wall uses for that meaning.
  const std::pair<P, const char *> marks[] = {
      {P::idle, "hourglass_empty"},  {P::requestingAuthorization, "verified_user"},
      {P::waitingForCamera, "sync"}, {P::live, "lock_open"},
      {P::reconnecting, "sync"},     {P::offline, "cloud_off"},
      {P::cancelling, "cancel"},     {P::abandoningRecovery, "delete"},
      {P::cancelled, "cancel"},      {P::recoveryAbandoned, "delete_sweep"},
  };
  for (const auto &[phase, mark] : marks) {
    DurableViewerSessionState shown;
    shown.phase = phase;
    EXPECT_EQ(durableLiveIconName(durableAuthorizationPresentation(shown, false).icon).fontName(),
              QString::fromLatin1(mark))
        << durableViewerSessionPhaseName(phase);
  }
  // Revoked, nothing of the session is granted any more, and nothing offers a fresh session from a
  // camera card that went with the grant.
  state = durableViewerFailedState(DurableLiveTerminalDisposition::authorizationRevoked, true);
  state.authorizationResolved = true;
  state.mayTalk = true;
  EXPECT_EQ(durableAuthorizationPresentation(state, true).title, QStringLiteral("Live access was revoked"));
  EXPECT_TRUE(durableAccessRevoked(state));
  // The state still carries a resolved authorization with talk allowed, which without the
  // revocation would give live_view and talk, as the resolved state below does. The empty list
  // shows that revocation wins over both the authorization and the snapshot.
  EXPECT_TRUE(durableEffectivePermissions(state, {QStringLiteral("live_view")}, LivePeerViewerFeaturePolicy::allOn())
                  .isEmpty());
  // The revocation text must not depend on whether the server confirmed the cancellation; the note
  // about an unconfirmed revocation, checked earlier for a retryable failure, must not take its
  // place.
  for (const bool confirmed : {true, false}) {
    state.cancellationConfirmed = confirmed;
    EXPECT_EQ(durableFailureNote(state, false, true),
              QStringLiteral("This camera is no longer shared with this account. The Glimboard shows only the cameras "
                             "this account may still watch."));
  }
  DurableViewerSessionState resolved;
  resolved.authorizationResolved = true;
  resolved.mayTalk = true;
  // Once the authorization is resolved it decides in place of the snapshot: the snapshot list is
  // empty here, yet live_view is there and talk follows from mayTalk.
  EXPECT_EQ(durableEffectivePermissions(resolved, {}, LivePeerViewerFeaturePolicy::allOn()),
            (QStringList{QStringLiteral("live_view"), QStringLiteral("talk")}));
  // Before it is resolved, the snapshot's list is used and the switches can only take away from
  // it: with the first switch off, talk drops out and live_view remains.
  EXPECT_EQ(
      durableEffectivePermissions(DurableViewerSessionState{}, {QStringLiteral("live_view"), QStringLiteral("talk")},
                                  LivePeerViewerFeaturePolicy{false, true, true}),
      (QStringList{QStringLiteral("live_view")}));
}

// Before a picture, in the narrowest window and at larger text, the view says whole what it is doing:
// its status pill beside the camera's name, its title and its message, while the authorization is
// being asked for and once it failed.
TEST_F(DurableLiveViewScreenTest, ThePhasesBeforeAPictureShowTheirTextsWholeInTheNarrowestWindow) {
  // Collected over two text sizes and two phases, so that one run reports all the cut texts of the
  // four checks together.
  QStringList findings;
  const auto check = [&](const QString &where) {
    QStringList cut;
    // Measures again until nothing is cut or two seconds have passed, because the layout may need
    // several rounds of events to settle. Widgets waiting for deletion are removed before each
    // measurement, so texts already replaced are not counted. What is left in the list is the last
    // measurement.
    testing::processUntil(
        [&] {
          testing::flushDeferredDeletes();
          cut = testing::cutTexts(screen.get());
          return cut.isEmpty();
        },
        std::chrono::seconds(2));
    for (const QString &finding : cut) findings << where + QStringLiteral(": ") + finding;
  };
  for (const double scale : {1.0, 1.25}) {
    // Must exist before the screen is built, so that the screen is laid out at this text size from
    // the start, and lasts until the end of this round.
    testing::ScaledText text(scale);
    SharedOperation<> authorization;
    open(true, nullptr, true, authorization);
    screen->resize(360, 720);
    ASSERT_TRUE(testing::processUntil([&] { return port_->creates == 1; }));
    check(QStringLiteral("authorizing at %1x").arg(scale));
    // Ends the hold, after which the port throws, so the same screen moves from asking to failed
    // at the same width and text size.
    authorization.succeed();
    ASSERT_TRUE(testing::processUntil([&] { return session->state().phase == P::failed; }));
    check(QStringLiteral("failed at %1x").arg(scale));
    screen.reset();
    session.reset();
  }
  EXPECT_TRUE(findings.isEmpty()) << findings.join(QLatin1Char('\n')).toStdString();
}

// A camera named at the limit of 128 characters heads its live view on one line from its start, cut at
// its end with "…", and is spoken whole.
TEST(DurableLiveViewTitleTest, ALongCameraNameIsDrawnFromItsStart) {
  // The sentence is 52 characters long, so cutting at 128 keeps it whole and fills the rest with
  // 76 times "x": a name exactly at the limit.
  const QString name =
      (QStringLiteral("Porch camera with a very long name that keeps going ") + QString(128, 'x')).left(128);
  DurableViewerSessionOptions options;
  options.spaceId = QStringLiteral("space-1");
  options.cameraId = QStringLiteral("camera-1");
  DurableViewerSessionController session(options, std::make_unique<UnreachablePort>());
  // The content counts as hidden, so the session is not started and the title is judged without a
  // failure arriving. The session is declared before the screen and therefore outlives it.
  DurableLiveViewScreen screen(&session, name, QStringList{QStringLiteral("live_view")}, false, [] { return false; });
  screen.resize(900, 700);
  screen.show();
  testing::processUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(testing::nameDrawingFault(&screen, name), QString());
}

}  // namespace
}  // namespace qf
