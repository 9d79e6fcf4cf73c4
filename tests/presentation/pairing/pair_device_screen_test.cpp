// Two pair device screens, a camera and a viewer, pair through the local pairing service: by the QR
// code the camera draws and by the manual key typed into the viewer. Also the expiry shown on the
// local clock, the simple flow's peer checks and automatic finish, the clipboard rules, paste bounds
// and the controller's replacement.
#include "pairing_screen_rig.h"

#include <QDir>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>

namespace qf {
namespace {

using namespace std::chrono;
using testing::decodeQrImage;
using testing::pairingButtonNamed;
using testing::pairingShows;
using testing::PairingScreenDevice;
using testing::PairingScreenTest;
using testing::processUntil;
using testing::visibleTexts;

// Saves a screenshot of `widget` when QF_SCREENSHOT_DIR names a folder, and checks that `text` is drawn.
void checkScreenshot(QWidget *widget, const QString &name, const QString &text) {
  // One grab serves both the text check and the saved file, so the picture on disk is the one that
  // was checked.
  const QImage shot = widget->grab().toImage();
  EXPECT_TRUE(testing::screenshotShowsText(widget, text, shot)) << text.toStdString();
  const QString folder = qEnvironmentVariable("QF_SCREENSHOT_DIR");
  // An unset variable reads as an empty string, so an ordinary run checks the text and writes no
  // file.
  if (!folder.isEmpty()) shot.save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

// Null means that no QR code is on the page. The view is looked up at each call instead of being
// kept, because a published state rebuilds the page and an older pointer may no longer be valid.
QrCodeView *qrOf(QWidget *root) { return root->findChild<QrCodeView *>(); }

// A missing label gives an empty string instead of a failure, so a test can poll this while the
// page has not drawn the key yet.
QString manualKeyShown(QWidget *root) {
  auto *label = root->findChild<QLabel *>(QStringLiteral("pairing-manual-key"));
  return label ? label->text() : QString();
}

// Returns the text as drawn, which is the grouped form; tests compare it with
// groupedComparisonCode() of the state's sas, not with the raw sas. A page without the label gives
// an empty string.
QString comparisonShown(QWidget *root) {
  auto *label = root->findChild<QLabel *>(QStringLiteral("pairing-comparison-code"));
  return label ? label->text() : QString();
}

// Runs the whole simple flow by hand: the camera's offer gives a key, the viewer types it, both
// screens show the code and confirm, and each screen then finishes by itself. The rig's paired and
// cancelled counters record how each screen ended.
TEST_F(PairingScreenTest, TwoDevicesPairByTheTypedKeyInTheSimpleFlow) {
  auto camera = device();
  auto viewer = device();
  // The third argument turns the simple flow on. It changes the texts of the page and lets a
  // paired screen finish without a further press.
  camera->open(PairingMode::cameraOffer, PairingPurpose::legacyLive, true, lock_.controller.get());
  viewer->open(PairingMode::viewerJoin, PairingPurpose::legacyLive, true, lock_.controller.get());
  // Both screens are put in front explicitly, because the peer check and the automatic finish
  // depend on the lifecycle state.
  camera->screen->setLifecycleState(Qt::ApplicationActive);
  viewer->screen->setLifecycleState(Qt::ApplicationActive);

  // The camera creates its offer at once and shows the QR code with the manual key.
  ASSERT_TRUE(processUntil([&] { return camera->state().phase == PairingPhase::awaitingConfirmation; }));
  // The controller's phase and the drawn page are waited for separately: the phase alone does not
  // prove that the label already exists.
  ASSERT_TRUE(processUntil([&] { return !manualKeyShown(camera->screen).isEmpty(); }));
  EXPECT_TRUE(pairingShows(camera->screen, QStringLiteral("Connect your viewer")));
  EXPECT_TRUE(pairingShows(camera->screen, QStringLiteral("Copy pairing key")));
  EXPECT_TRUE(camera->screen->expiryTickerRunning());
  EXPECT_TRUE(camera->screen->peerCheckRunning());
  checkScreenshot(camera->screen, QStringLiteral("pairing-offer-simple"), QStringLiteral("Connect your viewer"));
  // The key is taken from the label, so the viewer later types what a person would read. The next
  // check ties that text to the payload in the controller's state.
  const QString key = manualKeyShown(camera->screen);
  EXPECT_EQ(key, camera->state().transferPayload->manualKey());
  // The QR code and the label carry two forms of the same payload: the drawn code decodes to
  // encoded(), while the label shows manualKey().
  auto decoded = decodeQrImage(qrOf(camera->screen)->grab().toImage());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, camera->state().transferPayload->encoded());

  // The viewer types the key and presses Enter; the field empties once the code is accepted.
  EXPECT_TRUE(pairingShows(viewer->screen, QStringLiteral("Add a camera")));
  checkScreenshot(viewer->screen, QStringLiteral("pairing-entry-simple"), QStringLiteral("Add a camera"));
  auto *field = viewer->screen->findChild<QLineEdit *>(QStringLiteral("pairing-code-field"));
  ASSERT_NE(field, nullptr);
  // Password echo hides the characters only on screen; text() still returns what was typed, so the
  // later checks on the field's content hold.
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  // The field gets the focus first, so that the check after the join shows that accepting the code
  // took it away again.
  field->setFocus();
  testing::typeInto(field, key);
  testing::pressReturn(field);
  ASSERT_TRUE(processUntil([&] { return viewer->state().phase == PairingPhase::awaitingConfirmation; }));
  EXPECT_TRUE(field->text().isEmpty());
  EXPECT_FALSE(field->hasFocus());

  // The camera's 4 s check notices the join; both show the same grouped code.
  ASSERT_TRUE(processUntil([&] { return camera->state().peerJoined; }, seconds(10)));
  // Once the peer has joined there is nothing left to look for, so the periodic check has to stop.
  ASSERT_TRUE(processUntil([&] { return !camera->screen->peerCheckRunning(); }));
  // The camera's own code is the reference for both screens. The viewer's label can match it only
  // if both devices arrived at the same code.
  const QString code = *camera->state().sas;
  EXPECT_EQ(comparisonShown(camera->screen), groupedComparisonCode(code));
  EXPECT_EQ(comparisonShown(viewer->screen), groupedComparisonCode(code));
  EXPECT_EQ(qrOf(camera->screen), nullptr) << "the offer leaves once the peer joined";
  checkScreenshot(viewer->screen, QStringLiteral("pairing-compare"), QStringLiteral("Compare both screens"));

  // The viewer is hidden when the pair completes: it finishes on the next resume, once.
  viewer->screen->setLifecycleState(Qt::ApplicationHidden);
  pairingButtonNamed(camera->screen, QStringLiteral("Codes match — confirm"))->click();
  // The button is waited for and asserted before it is clicked, since the lookup gives null while
  // the page does not show it.
  ASSERT_TRUE(
      processUntil([&] { return pairingButtonNamed(viewer->screen, QStringLiteral("Codes match — confirm")); }));
  pairingButtonNamed(viewer->screen, QStringLiteral("Codes match — confirm"))->click();
  ASSERT_TRUE(processUntil(
      [&] { return camera->state().phase == PairingPhase::paired && viewer->state().phase == PairingPhase::paired; }));
  // The camera stayed in front, so it reports the pair by itself; nothing is pressed after the
  // confirmation.
  ASSERT_TRUE(processUntil([&] { return camera->paired == 1; }));
  EXPECT_TRUE(pairingShows(viewer->screen, QStringLiteral("Devices paired")));
  checkScreenshot(viewer->screen, QStringLiteral("pairing-paired"), QStringLiteral("Devices paired"));
  // A condition that is never true keeps the event loop running for the full 200 ms. A finish that
  // fired while the viewer is hidden would have time to show up, which gives the zero below its
  // meaning.
  processUntil([] { return false; }, milliseconds(200));
  EXPECT_EQ(viewer->paired, 0);
  viewer->screen->setLifecycleState(Qt::ApplicationActive);
  ASSERT_TRUE(processUntil([&] { return viewer->paired == 1; }));
  // The close action of a finished simple flow does nothing more.
  viewer->screen->setLifecycleState(Qt::ApplicationActive);
  processUntil([] { return false; }, milliseconds(100));
  EXPECT_EQ(viewer->paired, 1);
  // Neither counter goes below zero, so a sum of zero shows that neither screen took the cancel
  // path.
  EXPECT_EQ(camera->cancelled + viewer->cancelled, 0);
}

// The enrollment counterpart of the typed key test: the code travels as a picture, the camera is
// asked for the join by a button, and the paired viewer waits for a press before it reports.
TEST_F(PairingScreenTest, ViewerJoinsFromTheScannedQrCodeOfTheCamera) {
  auto camera = device();
  auto viewer = device();
  camera->open(PairingMode::cameraOffer, PairingPurpose::cameraEnrollment, false, lock_.controller.get());
  // The wait is for the QR view itself and not for a phase, because the scan below grabs that
  // widget.
  ASSERT_TRUE(processUntil([&] { return qrOf(camera->screen) != nullptr; }));
  EXPECT_TRUE(pairingShows(camera->screen, QStringLiteral("Scan on the viewer")));
  EXPECT_TRUE(pairingShows(camera->screen, QStringLiteral("Copy manual code")));
  EXPECT_TRUE(pairingShows(camera->screen, QStringLiteral("Check for the other device")));
  EXPECT_TRUE(camera->screen->peerCheckRunning()) << "an enrollment offer notices the other device on its own";
  checkScreenshot(camera->screen, QStringLiteral("pairing-offer-enrollment"), QStringLiteral("Scan on the viewer"));

  // The scanner stands for the camera preview: it reads the QR drawn on the camera's screen.
  QPointer<QWidget> cameraScreen = camera->screen;
  // Counts calls of the scan function, to show that one press of the button starts one scan.
  int scans = 0;
  // The outer lambda is a plain function that counts and returns the task of an inner coroutine.
  // The inner lambda captures nothing and takes the screen as a parameter: parameters are copied
  // into the coroutine's frame, while captures stay in the closure object, which may be gone when
  // the coroutine resumes.
  auto scan = [cameraScreen, &scans](QWidget *) -> QCoro::Task<std::optional<QString>> {
    ++scans;
    return [](QPointer<QWidget> shown) -> QCoro::Task<std::optional<QString>> {
      auto turn = testing::nextPairingTurn();
      co_await std::move(turn);
      std::optional<QString> text;
      // The QPointer turns null if the camera's screen is destroyed while the coroutine is
      // suspended; the scan then ends without a text instead of touching a deleted widget.
      if (shown) text = decodeQrImage(qrOf(shown)->grab().toImage());
      co_return text;
    }(cameraScreen);
  };
  viewer->open(PairingMode::viewerJoin, PairingPurpose::cameraEnrollment, false, lock_.controller.get(), scan);
  EXPECT_TRUE(pairingShows(viewer->screen,
                           QStringLiteral("Spaces and line breaks are significant; Quillfence does not silently "
                                          "alter the code.")));
  pairingButtonNamed(viewer->screen, QStringLiteral("Scan QR code"))->click();
  ASSERT_TRUE(processUntil([&] { return viewer->state().phase == PairingPhase::awaitingConfirmation; }));
  EXPECT_EQ(scans, 1);

  // The button asks for the join at once, so this test does not need the long wait for the
  // periodic check.
  pairingButtonNamed(camera->screen, QStringLiteral("Check for the other device"))->click();
  ASSERT_TRUE(processUntil([&] { return camera->state().peerJoined; }));
  // Waits on the drawn labels of both pages, because the state can change before a page has been
  // rebuilt from it.
  ASSERT_TRUE(processUntil([&] { return comparisonShown(camera->screen) == comparisonShown(viewer->screen); }));
  pairingButtonNamed(camera->screen, QStringLiteral("Codes match — confirm"))->click();
  pairingButtonNamed(viewer->screen, QStringLiteral("Codes match — confirm"))->click();
  ASSERT_TRUE(processUntil(
      [&] { return camera->state().phase == PairingPhase::paired && viewer->state().phase == PairingPhase::paired; }));
  EXPECT_TRUE(pairingShows(viewer->screen, QStringLiteral("Devices verified")));
  // Not the simple flow: only the user's press continues.
  processUntil([] { return false; }, milliseconds(100));
  EXPECT_EQ(viewer->paired, 0);
  // The count is read straight after the click with no events run in between, so the press has to
  // report the pair synchronously.
  pairingButtonNamed(viewer->screen, QStringLiteral("Review enrollment"))->click();
  EXPECT_EQ(viewer->paired, 1);
}

// Moves the fixture's clock past the expiry instead of waiting for it. The screen has to notice
// from the clock alone, while the controller still holds the offer as open.
TEST_F(PairingScreenTest, AnOfferThatRunsOutOnTheLocalClockShowsExpiredWithinASecond) {
  auto camera = device();
  camera->open(PairingMode::cameraOffer, PairingPurpose::legacyLive, true, lock_.controller.get());
  camera->screen->setLifecycleState(Qt::ApplicationActive);
  ASSERT_TRUE(processUntil([&] { return camera->state().phase == PairingPhase::awaitingConfirmation; }));
  ASSERT_TRUE(camera->state().expiresAt.has_value());
  EXPECT_TRUE(camera->screen->peerCheckRunning());
  const auto left = *camera->state().expiresAt - utcFromEpochMicros(nowUs_);
  // The cast drops the fraction of a millisecond, so one more is added to land past the expiry.
  // With 299,999.7 ms left it gives 299,999, and adding 1 makes 300,000, which is 0.3 ms too late
  // for the offer.
  advance(duration_cast<milliseconds>(left) + milliseconds(1));
  ASSERT_TRUE(processUntil([&] { return pairingShows(camera->screen, QStringLiteral("Pairing code expired")); },
                           milliseconds(1500)));
  EXPECT_EQ(camera->state().phase, PairingPhase::awaitingConfirmation) << "shown before the controller noticed";
  // The list of pill texts is printed on failure, so the log shows what the pills said instead.
  EXPECT_TRUE(testing::pillTexts(camera->screen).contains(QStringLiteral("Expired")))
      << testing::pillTexts(camera->screen).join(QLatin1Char('|')).toStdString();
  // The status pill's timer is off; the expired panel shows the code's timer.
  for (const StatusPill *pill : camera->screen->findChildren<StatusPill *>()) {
    // The check above has already found an "Expired" pill, so this loop only has to look at its
    // icon; pills with other labels are passed over.
    if (pill->label() == QStringLiteral("Expired")) EXPECT_EQ(pill->iconName(), QStringLiteral("timer_off"));
  }
  // The icon is searched for inside the panel, so an icon of the same name elsewhere on the screen
  // cannot satisfy the check.
  auto *panel = camera->screen->findChild<QWidget *>(QStringLiteral("pairing-expired-panel"));
  ASSERT_NE(panel, nullptr);
  auto *panelIcon = panel->findChild<QWidget *>(QStringLiteral("pairing-terminal-icon"));
  ASSERT_NE(panelIcon, nullptr);
  // The name is read through Qt's property system, so the test needs no knowledge of the icon's
  // widget class.
  EXPECT_EQ(panelIcon->property("iconName").toString(), QStringLiteral("timer"));
  EXPECT_TRUE(pairingShows(camera->screen, QStringLiteral("Create new code")));
  // Both timers stop although the phase is still awaitingConfirmation: the screen's own view of
  // the expiry decides, not the controller's phase.
  EXPECT_FALSE(camera->screen->expiryTickerRunning());
  EXPECT_FALSE(camera->screen->peerCheckRunning());
  checkScreenshot(camera->screen, QStringLiteral("pairing-expired"), QStringLiteral("Pairing code expired"));
  {
    // The expired panel's message is whole at every window size.
    const QSize sizes[] = {QSize(360, 720), QSize(1100, 760), QSize(1920, 1080)};
    // The helper returns the texts that are cut, so an empty list is the pass and a failure prints
    // the offending texts.
    const QStringList cut =
        testing::cutTextsAtSizes(camera->scope.get(), sizes, QStringLiteral("expired offer"), milliseconds(100));
    EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
  }

  // "Create new code" starts a fresh offer.
  const QString oldPair = *camera->state().pairId;
  pairingButtonNamed(camera->screen, QStringLiteral("Create new code"))->click();
  // The local expiry left the phase at awaitingConfirmation, so waiting for the phase alone would
  // succeed at once with the old offer. The changed pair id is what proves that a new one was
  // made.
  ASSERT_TRUE(processUntil([&] {
    return camera->state().phase == PairingPhase::awaitingConfirmation && camera->state().pairId != oldPair;
  }));
  EXPECT_TRUE(camera->screen->expiryTickerRunning());
}

// Steps one camera screen through the lifecycle states and reads whether its periodic check runs,
// then lets a real join arrive while the screen is merely inactive.
TEST_F(PairingScreenTest, PeerChecksRunWhileTheCameraIsShownAndPauseWhileHidden) {
  // The simple pairing and the offer that enrolls this camera into a Space both notice the join.
  const struct {
    const char *name;
    PairingPurpose purpose;
    bool simple;
  } cases[] = {{"simple pairing", PairingPurpose::legacyLive, true},
               {"enrollment into a Space", PairingPurpose::cameraEnrollment, false}};
  for (const auto &c : cases) {
    // Adds the case's name to failure messages, since both cases run through the same lines.
    SCOPED_TRACE(c.name);
    auto camera = device();
    auto viewer = device();
    camera->open(PairingMode::cameraOffer, c.purpose, c.simple, lock_.controller.get());
    // The platform reports its own application state while events run, so the state under test is set
    // only once the offer is up.
    ASSERT_TRUE(processUntil([&] { return camera->state().phase == PairingPhase::awaitingConfirmation; }));
    // No events run between setting a state and reading the check, so a lifecycle change has to
    // start or stop it synchronously.
    camera->screen->setLifecycleState(Qt::ApplicationHidden);
    EXPECT_FALSE(camera->screen->peerCheckRunning());
    camera->screen->setLifecycleState(Qt::ApplicationSuspended);
    EXPECT_FALSE(camera->screen->peerCheckRunning());
    camera->screen->setLifecycleState(Qt::ApplicationActive);
    EXPECT_TRUE(camera->screen->peerCheckRunning());

    // Shown beside the viewer's window without the focus, the camera still notices the join.
    camera->screen->setLifecycleState(Qt::ApplicationInactive);
    EXPECT_TRUE(camera->screen->peerCheckRunning());
    // The viewer's side is a bare controller without a screen: only the camera's screen is under
    // test here.
    auto joiner = viewer->makeController();
    const auto &payload = *camera->state().transferPayload;
    waitForTask(joiner->joinViewer(payload.encoded(), c.purpose));
    ASSERT_EQ(joiner->state().phase, PairingPhase::awaitingConfirmation);
    // With a check each 4 s, checks fall at about 4 s and 8 s, so ten seconds leave room for a
    // second one if the first comes too early.
    ASSERT_TRUE(processUntil([&] { return camera->state().peerJoined; }, seconds(10)));
    EXPECT_FALSE(camera->screen->peerCheckRunning());
    // The joiner's own code is compared with the label on the camera, so the match spans two
    // controllers and is not a screen agreeing with itself.
    EXPECT_EQ(comparisonShown(camera->screen), groupedComparisonCode(*joiner->state().sas));
    EXPECT_NE(pairingButtonNamed(camera->screen, QStringLiteral("Codes match — confirm")), nullptr);
    camera->close();
  }
}

// Scrolls to the bottom of a window that is too small for the page, lets the page be rebuilt
// several times and checks that the position holds. The button for an already paired camera must
// then still be reachable and work.
TEST_F(PairingScreenTest, TheCameraPageStaysWhereThePersonScrolled) {
  auto camera = device();
  int existingChosen = 0;
  // The last argument is the callback behind "Start my already paired camera"; the empty one
  // before it takes the place of the scan function, which a camera does not need.
  camera->open(PairingMode::cameraOffer, PairingPurpose::legacyLive, true, lock_.controller.get(), {},
               [&] { ++existingChosen; });
  // The window is small on purpose, so that the page overflows and there is something to scroll.
  camera->scope->resize(420, 320);
  ASSERT_TRUE(processUntil([&] { return camera->state().phase == PairingPhase::awaitingConfirmation; }));
  ASSERT_TRUE(processUntil(
      [&] { return pairingButtonNamed(camera->screen, QStringLiteral("Start my already paired camera")); }));
  auto *scroll = camera->screen->findChild<QScrollArea *>();
  ASSERT_NE(scroll, nullptr);
  // Layout follows through the event loop, so the scroll range may still be zero right after the
  // resize.
  ASSERT_TRUE(processUntil([&] { return scroll->verticalScrollBar()->maximum() > 0; }));
  // The bottom is the strictest position to hold: a scroll bar clamps its value to its range, so a
  // rebuild that made the page shorter even for a moment would pull the value up.
  const int bottom = scroll->verticalScrollBar()->maximum();
  scroll->verticalScrollBar()->setValue(bottom);
  // Every peer check publishes a state: the page is rebuilt under the person's eyes three times.
  for (int check = 0; check < 3; ++check) {
    // The check is called directly instead of waiting for its timer; the short run of the event
    // loop after it lets pending layout and scroll changes land before the value is read.
    waitForTask(camera->screen->controller()->refreshPeerJoin());
    processUntil([] { return false; }, milliseconds(20));
    EXPECT_EQ(scroll->verticalScrollBar()->value(), bottom) << "after check " << check;
  }
  // Looked up only after the rebuilds, since those may have replaced the button that was found
  // before.
  QPushButton *existing = pairingButtonNamed(camera->screen, QStringLiteral("Start my already paired camera"));
  ASSERT_NE(existing, nullptr);
  scroll->ensureWidgetVisible(existing);
  const QRect inViewport(existing->mapTo(scroll->viewport(), QPoint(0, 0)), existing->size());
  EXPECT_TRUE(scroll->viewport()->rect().contains(inViewport));
  existing->click();
  EXPECT_EQ(existingChosen, 1);
}

// Opens the camera page at common window sizes and demands that the button is wholly in the first
// view, with the page not scrolled at all.
TEST_F(PairingScreenTest, ACameraWithPairedViewersOffersToStartWithoutScrolling) {
  const struct {
    int width;
    int height;
  } windows[] = {{1100, 760}, {1920, 1080}, {800, 600}};
  for (const auto &window : windows) {
    auto camera = device();
    // The callback is empty because the button is only measured here and not pressed.
    camera->open(PairingMode::cameraOffer, PairingPurpose::legacyLive, true, lock_.controller.get(), {}, [] {});
    camera->scope->resize(window.width, window.height);
    ASSERT_TRUE(processUntil([&] { return camera->state().phase == PairingPhase::awaitingConfirmation; }));
    QPushButton *existing = nullptr;
    // The condition stores the button it finds, so the widget measured below is the one that ended
    // the wait.
    ASSERT_TRUE(processUntil([&] {
      existing = pairingButtonNamed(camera->screen, QStringLiteral("Start my already paired camera"));
      return existing != nullptr;
    }));
    auto *scroll = camera->screen->findChild<QScrollArea *>();
    ASSERT_EQ(scroll->verticalScrollBar()->value(), 0);
    // The button's corner is mapped into the viewport's coordinates and given the button's full
    // size, so contains() demands the whole button. For example, a button 40 pixels high at y 570
    // in a viewport 600 pixels high would reach 610 and fail.
    const QRect inViewport(existing->mapTo(scroll->viewport(), QPoint(0, 0)), existing->size());
    EXPECT_TRUE(existing->isVisible()) << window.width;
    EXPECT_TRUE(scroll->viewport()->rect().contains(inViewport)) << window.width << "x" << window.height;
  }
}

// Closing the screen may empty the clipboard only if the copied key is still in it. The two cases
// differ only in whether other text was copied in between.
TEST_F(PairingScreenTest, ACopiedKeyLeavesTheClipboardOnlyWhileItIsStillThere) {
  const struct {
    const char *name;
    bool userCopiedSince;
  } cases[] = {{"cleared on close", false}, {"other text kept", true}};
  for (const auto &c : cases) {
    auto camera = device();
    camera->open(PairingMode::cameraOffer, PairingPurpose::legacyLive, true, lock_.controller.get());
    ASSERT_TRUE(processUntil([&] { return pairingButtonNamed(camera->screen, QStringLiteral("Copy pairing key")); }));
    const QString key = camera->state().transferPayload->manualKey();
    pairingButtonNamed(camera->screen, QStringLiteral("Copy pairing key"))->click();
    // The simple flow copies the short manual key; the enrollment offer in the next test copies
    // the full encoded payload.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), key) << c.name;
    EXPECT_EQ(camera->screen->safeMessage(),
              "One-time pairing code copied. Clipboard contents may sync; clear them after pairing.");
    // Stands for something the person copied later. A close that emptied the clipboard without
    // looking at its content would fail this case.
    if (c.userCopiedSince) QGuiApplication::clipboard()->setText(QStringLiteral("shopping list"));
    camera->close();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), c.userCopiedSince ? QStringLiteral("shopping list") : QString())
        << c.name;
  }
}

TEST_F(PairingScreenTest, ACopiedCodeLeavesTheClipboardWhenTheOfferExpires) {
  auto camera = device();
  camera->open(PairingMode::cameraOffer, PairingPurpose::cameraEnrollment, false, lock_.controller.get());
  ASSERT_TRUE(processUntil([&] { return pairingButtonNamed(camera->screen, QStringLiteral("Copy manual code")); }));
  pairingButtonNamed(camera->screen, QStringLiteral("Copy manual code"))->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), camera->state().transferPayload->encoded());
  // The offer ends (here: cancelled to idle), so it carries no payload any more.
  pairingButtonNamed(camera->screen, QStringLiteral("Cancel pairing"))->click();
  // Both results are read right after the click and the screen has not been closed, so it is the
  // end of the offer that empties the clipboard.
  EXPECT_EQ(camera->cancelled, 1);
  EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
}

// Walks one entry field through its refusals in order: an empty join, an oversized typed code,
// pastes, a malformed code and a failing service. The steps build on each other, because the text
// left in the field by one is the start of the next.
TEST_F(PairingScreenTest, PasteAndJoinRulesOfTheEntryField) {
  auto viewer = device();
  viewer->open(PairingMode::viewerJoin, PairingPurpose::legacyLive, false, lock_.controller.get());
  // This pointer is used until the end of the test, so the screen has to keep the same field
  // object through its messages and the error panel.
  auto *field = viewer->screen->findChild<QLineEdit *>(QStringLiteral("pairing-code-field"));
  ASSERT_NE(field, nullptr);

  // Pressing join with an empty field is answered by the screen itself; the phase stays idle, so
  // no join was started.
  pairingButtonNamed(viewer->screen, QStringLiteral("Join camera"))->click();
  EXPECT_TRUE(pairingShows(viewer->screen, QStringLiteral("Paste the complete Quillfence pairing code.")));
  EXPECT_EQ(viewer->state().phase, PairingPhase::idle);
  checkScreenshot(viewer->screen, QStringLiteral("pairing-entry"), QStringLiteral("Scan or enter the camera code"));

  // A typed code is held to the bound of a paste or a scan at join: 342 three-byte characters are
  // 1,026 UTF-8 bytes and never reach the controller.
  field->setText(QString(342, QChar(0x20AC)));
  testing::pressReturn(field);
  processUntil([] { return false; }, milliseconds(50));
  EXPECT_EQ(viewer->state().phase, PairingPhase::idle);
  EXPECT_EQ(viewer->screen->safeMessage(), QStringLiteral("That code cannot be used for Quillfence pairing."));
  // The paste cases start from an empty field, which the first of them expects to find unchanged.
  field->clear();

  auto *paste = [&]() -> QToolButton * {
    for (auto *button : viewer->screen->findChildren<QToolButton *>()) {
      // Matched by its accessible name. isVisibleTo() leaves out buttons that are hidden within
      // the screen.
      if (button->accessibleName() == QStringLiteral("Paste pairing code") && button->isVisibleTo(viewer->screen)) {
        return button;
      }
    }
    return nullptr;
  }();
  ASSERT_NE(paste, nullptr);
  // The order of the cases matters, since the field carries over. The second fills it with 1,024
  // letters, exactly the bound; the two after it are refused and must leave that text alone. The
  // bound counts UTF-8 bytes: 341 three-byte characters make 1,023 and would fit, 342 make 1,026.
  // An empty message means that the message is not checked.
  const struct {
    QString clipboard;
    QString field;
    QString message;
  } cases[] = {
      {QString(), QString(), QStringLiteral("Clipboard does not contain a pairing code.")},
      {QString(1024, QLatin1Char('a')), QString(1024, QLatin1Char('a')), QString()},
      {QString(1025, QLatin1Char('b')), QString(1024, QLatin1Char('a')),
       QStringLiteral("That code cannot be used for Quillfence pairing.")},
      // 342 three-byte characters are 1,026 UTF-8 bytes though only 342 characters.
      {QString(342, QChar(0x20AC)), QString(1024, QLatin1Char('a')),
       QStringLiteral("That code cannot be used for Quillfence pairing.")},
  };
  for (const auto &c : cases) {
    QGuiApplication::clipboard()->setText(c.clipboard);
    // The button is looked up for each case, because the message of the case before may have
    // changed the page.
    paste = nullptr;
    for (auto *button : viewer->screen->findChildren<QToolButton *>()) {
      if (button->accessibleName() == QStringLiteral("Paste pairing code") && button->isVisibleTo(viewer->screen)) {
        paste = button;
      }
    }
    ASSERT_NE(paste, nullptr);
    paste->click();
    EXPECT_EQ(field->text(), c.field);
    if (!c.message.isEmpty()) EXPECT_EQ(viewer->screen->safeMessage(), c.message);
  }
  EXPECT_EQ(viewer->state().phase, PairingPhase::idle) << "pasting never joins";
  // The inline message of the empty join is gone by now; pasting has replaced it.
  EXPECT_FALSE(pairingShows(viewer->screen, QStringLiteral("Paste the complete Quillfence pairing code.")));

  // A code that fails its own checks is refused in place with the pairing text; nothing is sent and
  // the typed text stays for the person to correct.
  const int requestsBefore = static_cast<int>(service_.requests().size());
  // The field still holds the 1,024 letters of the paste cases. That is within the length bound,
  // so the refusal comes from the code's own checks and not from its size.
  testing::pressReturn(field);
  processUntil([] { return false; }, milliseconds(50));
  EXPECT_EQ(viewer->state().phase, PairingPhase::idle);
  EXPECT_TRUE(pairingShows(viewer->screen, QStringLiteral("The pairing code is invalid.")));
  EXPECT_EQ(field->text(), QString(1024, QLatin1Char('a')));
  EXPECT_EQ(static_cast<int>(service_.requests().size()), requestsBefore);
  // A single typed character is enough to take the message away.
  testing::typeInto(field, QStringLiteral("x"));
  EXPECT_FALSE(pairingShows(viewer->screen, QStringLiteral("The pairing code is invalid.")));

  // A well-formed key the service cannot take ends in the join error panel.
  auto camera = device();
  // A controller without a screen makes a real offer, so the key typed below is well formed and
  // belongs to a pair the service knows.
  auto offering = camera->makeController();
  waitForTask(offering->createCameraOffer(PairingPurpose::legacyLive));
  // The fault is tied to the join path of this one pair. It can only be set after the offer
  // exists, because the path contains the pair id.
  service_.injectFault(QStringLiteral("/v1/pairs/%1/join").arg(*offering->state().pairId),
                       testing::ControlPlaneFault::of(testing::ControlPlaneFault::Kind::dropBeforeCommit));
  // setText() replaces the rejected text as a whole, so nothing of it is left in front of the key.
  field->setText(offering->state().transferPayload->manualKey());
  testing::pressReturn(field);
  ASSERT_TRUE(processUntil([&] { return viewer->state().phase == PairingPhase::error; }));
  EXPECT_TRUE(pairingShows(viewer->screen, QStringLiteral("Couldn't join this camera")));
  EXPECT_TRUE(pairingShows(viewer->screen, QStringLiteral("Enter another code")));
  checkScreenshot(viewer->screen, QStringLiteral("pairing-error"), QStringLiteral("Couldn't join this camera"));
  // The panel's message is whole at every window size: its wrapped lines get the height they need.
  const QSize sizes[] = {QSize(360, 720), QSize(1100, 760), QSize(1920, 1080)};
  const QStringList cut =
      testing::cutTextsAtSizes(viewer->scope.get(), sizes, QStringLiteral("join error"), milliseconds(100));
  EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
  pairingButtonNamed(viewer->screen, QStringLiteral("Enter another code"))->click();
  ASSERT_TRUE(processUntil([&] { return field->hasFocus() || viewer->state().phase == PairingPhase::idle; }));
  EXPECT_EQ(viewer->state().phase, PairingPhase::idle);
  EXPECT_TRUE(field->text().isEmpty());
}

// The top bar's status and the expiry pills show their whole text at the window class edges, from
// the narrowest window up (also run on Xvfb, where fonts are hinted to whole pixels).
class PairingScreenPillsTest : public PairingScreenTest {};

TEST_F(PairingScreenPillsTest, StatusAndExpiryPillsAreNeverCutWhereTheBarHasRoom) {
  auto camera = device();
  camera->open(PairingMode::cameraOffer, PairingPurpose::cameraEnrollment, false, lock_.controller.get());
  ASSERT_TRUE(processUntil([&] { return camera->state().phase == PairingPhase::awaitingConfirmation; }));
  // The widths take the edges from both sides: 599 and 600, then 1023 and 1024.
  for (const int width : {360, 599, 600, 1023, 1024, 1280}) {
    SCOPED_TRACE(width);
    camera->scope->resize(width, 900);
    processUntil([] { return false; }, milliseconds(50));
    int pills = 0;
    for (StatusPill *pill : camera->screen->findChildren<StatusPill *>()) {
      // Hidden pills are skipped, since a layout that does not show them need not give them room.
      if (!pill->isVisibleTo(camera->screen)) continue;
      ++pills;
      // shownText() is what the pill draws and label() is its full text, so a shortened pill makes
      // the two differ.
      EXPECT_EQ(pill->shownText().toStdString(), pill->label().toStdString()) << "width of the pill " << pill->width();
      // No viewer has joined the offer yet: the camera waits.
      EXPECT_TRUE(pill->label() == QStringLiteral("Waiting") || pill->label().startsWith(QStringLiteral("Expires in ")))
          << pill->label().toStdString();
    }
    // Without this lower bound the loop would also pass on a page that shows no pills at all.
    EXPECT_GE(pills, 2) << "the status and at least one expiry pill";
  }
}

// Gives a running screen a new controller and checks that the old one is destroyed and that a new
// offer comes up without a press.
TEST_F(PairingScreenTest, ReplacingTheControllerDisposesTheOldOne) {
  auto camera = device();
  camera->open(PairingMode::cameraOffer, PairingPurpose::legacyLive, false, lock_.controller.get());
  ASSERT_TRUE(processUntil([&] { return camera->state().phase == PairingPhase::awaitingConfirmation; }));
  // A QPointer turns null when its object is deleted, so it can watch the old controller without
  // owning it.
  QPointer<PairingController> old = camera->screen->controller();
  PairDeviceScreenConfig config;
  config.controller = camera->makeController();
  config.mode = PairingMode::cameraOffer;
  config.purpose = PairingPurpose::legacyLive;
  // The new configuration uses the fixture's clock as well, so the expiry stays under the test's
  // control.
  config.utcNow = clock();
  camera->screen->replaceConfig(std::move(config));
  // Read directly after the call, without running events in the test: the old controller must be
  // gone when replaceConfig() returns.
  EXPECT_TRUE(old.isNull()) << "the screen owned and released the old controller";
  ASSERT_TRUE(processUntil([&] { return camera->state().phase == PairingPhase::awaitingConfirmation; }));
}

}  // namespace
}  // namespace qf
