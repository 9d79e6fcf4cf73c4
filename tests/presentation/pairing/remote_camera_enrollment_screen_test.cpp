// The remote camera enrollment page on both devices over real controllers and the local service:
// the whole exchange clicked through on both screens, back and close in each kind of phase, the
// owner's revoke-and-retry behind its question, and a start that cannot open the exchange.
#include "presentation/pairing/remote_camera_enrollment_screen.h"

#include "pairing/enrollment/remote_camera_enrollment_rig.h"
#include "presentation/account_parts/account_cards.h"
#include "presentation/common/quillfence_theme.h"
#include "presentation/common/status_pill.h"
#include "presentation/common/surface_card.h"
#include "support/screen_buttons.h"
#include "support/screen_text.h"
#include "support/text_fit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLayout>
#include <QDialog>
#include <QLabel>
#include <QToolButton>

namespace qf {
namespace {

using Phase = RemoteCameraEnrollmentPhase;

// Drives the enrollment page by clicking its named buttons and reading its texts, while real
// controllers exchange messages underneath. A rig owns one page with its controller and counts how
// the page reports its end. The fixture pairs two devices and can put a relay between them that
// drops or injects messages, which is how the tests hold an exchange in a chosen phase. Tests wait
// for a phase before they look or click, since the other device's message has to arrive first.
// Closing a rig waits for the controller's teardown, so no work is left running into the next
// test.
struct EnrollmentScreenRig {
  explicit EnrollmentScreenRig(std::unique_ptr<RemoteCameraEnrollmentController> controller) {
    RemoteCameraEnrollmentScreenConfig config;
    config.controller = std::move(controller);
    config.onDone = [this] { ++done; };
    config.onCancelled = [this] { ++cancelled; };
    // The page hands its unfinished teardown to the rig, so that disposal can outlive the page and
    // still be awaited.
    config.trackTeardown = [this](SharedOperation<> teardown) { teardowns.push_back(std::move(teardown)); };
    screen = std::make_unique<RemoteCameraEnrollmentScreen>(std::move(config));
    screen->resize(720, 1000);
    screen->show();
  }
  // Closing here, while the members are alive, matters: they are destroyed in reverse order, so
  // teardowns would be gone before the page that may still add to it.
  ~EnrollmentScreenRig() { close(); }

  // Closes the page and waits for the controller's disposal.
  void close() {
    // The page goes first, so that a teardown handed over during its destruction is in the list
    // before the loop starts.
    screen.reset();
    for (const SharedOperation<> &teardown : teardowns) waitForTask(teardown.result());
    // An emptied list makes a second close harmless, as when a test calls close() and the
    // destructor calls it again.
    teardowns.clear();
  }
  // Needs an open page: after close() there is no screen to ask.
  RemoteCameraEnrollmentController &controller() const { return *screen->controller(); }
  QAbstractButton *button(const char *key) const { return testing::namedButton(screen.get(), key); }
  // The icon the phase card leads with, and the icon of a button.
  QString cardIcon() const {
    // Icons are compared by the name kept in a widget property, not by pixels. A missing icon
    // gives an empty string, so a comparison fails instead of crashing.
    auto *icon = screen->findChild<QWidget *>(QStringLiteral("enrollment-card-icon"));
    return icon ? icon->property("iconName").toString() : QString();
  }
  QString buttonIcon(const char *key) const {
    QAbstractButton *found = button(key);
    return found ? found->property("iconName").toString() : QString();
  }
  bool click(const char *key) const { return testing::clickEnabledButton(screen.get(), key); }
  bool shows(const QString &text) const { return testing::visibleTexts(screen.get()).contains(text); }
  bool reaches(Phase phase) const {
    // Compares the current phase, not the history, so it suits phases that last until a click or a
    // message. A phase that passes by without a pause could be missed.
    return testing::processUntil([&] { return controller().state().phase == phase; });
  }
  QDialog *dialog(const char *key) const {
    QDialog *found = nullptr;
    // The dialog may open after the click returns, so this waits until it is visible. Only the
    // first match counts: a hidden dialog of the same name ahead of it would keep a new one from
    // being found. The result is nullptr if none appears in time.
    testing::processUntil([&] {
      const auto dialogs = screen->findChildren<QDialog *>(QString::fromLatin1(key));
      found = dialogs.isEmpty() || !dialogs.front()->isVisible() ? nullptr : dialogs.front();
      return found != nullptr;
    });
    return found;
  }

  std::unique_ptr<RemoteCameraEnrollmentScreen> screen;
  std::vector<SharedOperation<>> teardowns;
  int done = 0;
  int cancelled = 0;
};

class RemoteCameraEnrollmentScreenTest : public testing::RemoteCameraEnrollmentRig {
 protected:
  // Both pages over the in-process relay; the screens start their controllers.
  std::pair<std::unique_ptr<EnrollmentScreenRig>, std::unique_ptr<EnrollmentScreenRig>> openIntercepted() {
    // The relay is kept in the fixture, so a test can set its rules after the pages are open.
    relay_ = std::make_unique<testing::InterceptingEnrollmentRelay>();
    const auto credentials = pairForEnrollment();
    relay_->pairId = credentials.first.pairId();
    makeControllers(relay_->end(credentials.first.deviceId(), PairingRole::camera),
                    relay_->end(credentials.second.deviceId(), PairingRole::viewer), credentials);
    // The controllers move into the rigs and leave the fixture's pointers empty. The rigs live on
    // the heap because their callbacks hold the rig's address, which must stay the same when the
    // pair is returned.
    auto camera = std::make_unique<EnrollmentScreenRig>(std::move(cameraController_));
    auto owner = std::make_unique<EnrollmentScreenRig>(std::move(ownerController_));
    return {std::move(camera), std::move(owner)};
  }
};

TEST_F(RemoteCameraEnrollmentScreenTest, BothDevicesEnrollThroughTheirScreensOverTheRelay) {
  const auto credentials = pairForEnrollment();
  makeControllers(relaySignaling(credentials.first), relaySignaling(credentials.second), credentials);
  EnrollmentScreenRig camera(std::move(cameraController_));
  EnrollmentScreenRig owner(std::move(ownerController_));
  EXPECT_TRUE(camera.shows(QStringLiteral("CAMERA DEVICE · SEPARATE KEY")));
  EXPECT_TRUE(owner.shows(QStringLiteral("OWNER DEVICE · PRIVATE SPACE")));

  // The owner has to approve before the camera is asked to accept, so the clicks below follow that
  // order.
  ASSERT_TRUE(owner.reaches(Phase::awaitingOwnerApproval));
  EXPECT_TRUE(owner.shows(QStringLiteral("Enroll this camera?")));
  EXPECT_TRUE(owner.shows(QStringLiteral("Porch")));
  EXPECT_TRUE(owner.shows(*owner.controller().state().cameraFingerprint));
  EXPECT_EQ(owner.screen->findChild<StatusPill *>()->label(), QStringLiteral("Approval needed"));
  EXPECT_EQ(owner.cardIcon(), "home");
  EXPECT_EQ(owner.buttonIcon("approve-camera-enrollment"), "verified_user");
  ASSERT_TRUE(owner.click("approve-camera-enrollment"));

  ASSERT_TRUE(camera.reaches(Phase::awaitingCameraAcceptance));
  EXPECT_TRUE(camera.shows(QStringLiteral("Save this Space enrollment?")));
  EXPECT_TRUE(camera.shows(*owner.controller().state().cameraFingerprint)) << "both show the same key";
  EXPECT_EQ(camera.cardIcon(), "phonelink_lock");
  EXPECT_EQ(camera.buttonIcon("accept-camera-enrollment"), "lock");
  ASSERT_TRUE(camera.click("accept-camera-enrollment"));

  // The two sides finish separately, so each is awaited before its final card is read.
  ASSERT_TRUE(camera.reaches(Phase::complete));
  ASSERT_TRUE(owner.reaches(Phase::complete));
  EXPECT_TRUE(camera.shows(QStringLiteral("This camera is now enrolled")));
  EXPECT_FALSE(camera.shows(QStringLiteral("Camera ID"))) << "the camera's own card has no Space rows";
  EXPECT_TRUE(owner.shows(QStringLiteral("Camera enrollment confirmed")));
  EXPECT_TRUE(owner.shows(QStringLiteral("Camera ID")));
  EXPECT_EQ(owner.cardIcon(), "verified");
  EXPECT_EQ(owner.buttonIcon("finish-camera-enrollment"), "check");
  // The outcome card is the success tone at 8 % over the card surface.
  auto *outcome = owner.screen->findChild<SurfaceCard *>(QStringLiteral("enrollment-outcome"));
  ASSERT_NE(outcome, nullptr);
  ASSERT_TRUE(outcome->color().has_value());
  const QColor surface = QColor::fromRgb(theme_colors::kCardSurface);
  const QColor success = QColor::fromRgb(account_tones::kSuccess);
  // The expected channel lies 8 % of the way from the surface to the success tone. The tolerance
  // of 0.003 leaves room for rounding to 8 bits, at most about 0.002, but is smaller than one full
  // step of 1/255, about 0.0039.
  EXPECT_NEAR(outcome->color()->redF(), surface.redF() + (success.redF() - surface.redF()) * 0.08, 0.003);
  EXPECT_NEAR(outcome->color()->greenF(), surface.greenF() + (success.greenF() - surface.greenF()) * 0.08, 0.003);
  EXPECT_NEAR(outcome->color()->blueF(), surface.blueF() + (success.blueF() - surface.blueF()) * 0.08, 0.003);
  EXPECT_TRUE(owner.screen->requestBack()) << "a finished page may be left";
  ASSERT_TRUE(owner.click("finish-camera-enrollment"));
  // One report after both the back request and the click shows that requestBack() gave permission
  // to leave without reporting the end itself.
  EXPECT_EQ(owner.done, 1);
  // The screens alone would not prove an enrollment, so the camera's stored record and the
  // server's count are checked too.
  EXPECT_TRUE(waitForTask(camera_->vaults.enrollments.load()).has_value());
  EXPECT_EQ(server_.spaces().cameraCount(), 1);
}

// A camera named at the field's limit of 128 characters: the owner's "Enroll this camera?" draws its
// name from its start, cut only at its end with "…", every text of the card whole, and the row still
// speaks the whole name.
TEST_F(RemoteCameraEnrollmentScreenTest, TheOwnerSeesALongCameraNameFromItsStart) {
  // The phrase has 73 characters, so cutting at 128 leaves 55 x's at the end: a long run with no
  // space to wrap at.
  const QString name =
      (QStringLiteral("Porch camera with a very long name that keeps going past the door and on ") + QString(128, 'x'))
          .left(128);
  const auto credentials = pairForEnrollment();
  makeControllers(relaySignaling(credentials.first), relaySignaling(credentials.second), credentials, name);
  EnrollmentScreenRig camera(std::move(cameraController_));
  EnrollmentScreenRig owner(std::move(ownerController_));
  ASSERT_TRUE(owner.reaches(Phase::awaitingOwnerApproval));
  // The search for the row below runs once, so the card has to be on screen before it starts.
  ASSERT_TRUE(testing::processUntil([&] { return owner.shows(QStringLiteral("Enroll this camera?")); }))
      << testing::visibleTexts(owner.screen.get()).join(" | ").toStdString();
  QLabel *row = nullptr;
  for (QLabel *label : owner.screen->findChildren<QLabel *>()) {
    // The row is found by its accessible name, because its visible text may be wrapped or
    // shortened while the spoken name stays whole.
    if (label->isVisible() && label->accessibleName() == QStringLiteral("Camera: ") + name) row = label;
  }
  ASSERT_NE(row, nullptr) << "the row speaks the whole name";
  // Whole where its two lines hold it, and from its start to a "…" in a narrow window.
  EXPECT_EQ(row->text().simplified(), name);
  EXPECT_EQ(testing::cutTexts(owner.screen.get()), QStringList());
  owner.screen->resize(360, 1000);
  // A condition that is never true just runs the event loop for 100 ms, giving the layout time to
  // settle and the label time to shorten its text.
  testing::processUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_TRUE(row->text().startsWith(QStringLiteral("Porch camera with a"))) << row->text().toStdString();
  EXPECT_TRUE(row->text().endsWith(QChar(0x2026))) << row->text().toStdString();
  // The shortened text must itself fit the label; an ellipsis that was cut off as well would not
  // help the reader.
  EXPECT_EQ(testing::text_fit_detail::labelCut(row), QString());
}

TEST_F(RemoteCameraEnrollmentScreenTest, AResumedEnrollmentShowsItsTintedRecoveryNote) {
  // The owner enrolled the camera at the server but the receipt never arrived; both devices went away.
  auto &relay = startIntercepted();
  // Returning false drops the message. The owner is thereby held after the server has enrolled the
  // camera but before the camera knows of it.
  relay.alter(SignalingMessageType::cameraEnrollmentReceipt, [](Json &) { return false; });
  ASSERT_TRUE(reaches(*ownerController_, Phase::awaitingOwnerApproval));
  waitForTask(ownerController_->approve());
  ASSERT_TRUE(reaches(*ownerController_, Phase::waitingForAcknowledgement));
  // The first pair of controllers must be gone before new ones are made, so that the attempt can
  // be picked up from storage alone.
  disposeControllers();

  // The next exchange on the screens resumes the stored attempt.
  auto pages = openIntercepted();
  // openIntercepted() put a new relay in place, without the rule that dropped the receipt, so this
  // exchange can run to its end.
  EnrollmentScreenRig *camera = pages.first.get();
  EnrollmentScreenRig *owner = pages.second.get();
  ASSERT_TRUE(owner->reaches(Phase::awaitingOwnerApproval));
  ASSERT_TRUE(owner->click("approve-camera-enrollment"));
  ASSERT_TRUE(camera->reaches(Phase::awaitingCameraAcceptance));
  ASSERT_TRUE(camera->click("accept-camera-enrollment"));
  ASSERT_TRUE(owner->reaches(Phase::complete));
  // Completion alone could also come from a fresh enrollment; this flag tells that the stored
  // attempt was continued.
  ASSERT_TRUE(owner->controller().state().isRecovery);
  auto *note = owner->screen->findChild<SurfaceCard *>(QStringLiteral("enrollment-recovery-note"));
  ASSERT_NE(note, nullptr);
  EXPECT_TRUE(owner->shows(
      QStringLiteral("A protected enrollment attempt was resumed and verified instead of creating a second camera.")));
  // The note is the progress tone over the card surface, set apart from the success-tinted card around it.
  ASSERT_TRUE(note->color().has_value());
  const QColor surface = QColor::fromRgb(theme_colors::kCardSurface);
  const QColor tone = QColor::fromRgb(account_tones::kInformation);
  // The tone is mixed at 14 % into the plain card surface, not into the tinted card that holds the
  // note. That keeps the note's colour independent of the outcome card's.
  EXPECT_NEAR(note->color()->blueF(), surface.blueF() + (tone.blueF() - surface.blueF()) * 0.14, 0.003);
  EXPECT_NEAR(note->color()->redF(), surface.redF() + (tone.redF() - surface.redF()) * 0.14, 0.003);
  auto *outcome = owner->screen->findChild<SurfaceCard *>(QStringLiteral("enrollment-outcome"));
  ASSERT_NE(outcome, nullptr);
  EXPECT_NE(note->color(), outcome->color());
  EXPECT_TRUE(outcome->isAncestorOf(note));
}

TEST_F(RemoteCameraEnrollmentScreenTest, BackCancelsWhereAllowedAndIsIgnoredDuringTheCommit) {
  // The receipt never reaches the camera: the owner waits for the acknowledgement, which cannot be cancelled.
  auto pages = openIntercepted();
  EnrollmentScreenRig *camera = pages.first.get();
  EnrollmentScreenRig *owner = pages.second.get();
  // The rule is in time although the pages are already running, because the receipt follows the
  // owner's approval, which is clicked below.
  relay_->alter(SignalingMessageType::cameraEnrollmentReceipt, [](Json &) { return false; });
  ASSERT_TRUE(owner->reaches(Phase::awaitingOwnerApproval));
  ASSERT_TRUE(owner->click("approve-camera-enrollment"));
  ASSERT_TRUE(owner->reaches(Phase::waitingForAcknowledgement));
  auto *close = owner->screen->findChild<QToolButton *>(QStringLiteral("remote-camera-enrollment-close"));
  ASSERT_NE(close, nullptr);
  // By now the server may hold the camera, so stopping here would leave the two sides with
  // different results. The page blocks its close button and the back request alike.
  EXPECT_FALSE(close->isEnabled());
  EXPECT_EQ(close->toolTip(), QStringLiteral("Enrollment is being committed"));
  EXPECT_TRUE(owner->shows(QStringLiteral("Secure commit in progress")));
  EXPECT_FALSE(owner->screen->requestBack());
  // A cancel would run asynchronously, so the event loop gets 50 ms to show one before the phase
  // and the counter are checked.
  testing::processUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(owner->controller().state().phase, Phase::waitingForAcknowledgement);
  EXPECT_EQ(owner->cancelled, 0);

  // The camera still waits for the receipt: back cancels it, then reports the cancel once.
  ASSERT_TRUE(camera->reaches(Phase::waitingForReceipt));
  // False means here that the page stays open while it cancels, whereas for the owner above it
  // meant that nothing happens. The return value does not tell the two apart; the phase and the
  // cancelled counter do.
  EXPECT_FALSE(camera->screen->requestBack());
  ASSERT_TRUE(testing::processUntil([&] { return camera->cancelled == 1; }));
  EXPECT_EQ(camera->controller().state().phase, Phase::cancelled);
  EXPECT_TRUE(camera->shows(QStringLiteral("Enrollment stopped")));
  EXPECT_EQ(camera->cardIcon(), "cancel");
  EXPECT_EQ(camera->buttonIcon("close-cancelled-enrollment"), "close");
  // A cancelled camera must also give up the key it made for this enrollment, and do so once.
  EXPECT_EQ(cameraRevocations_, 1);
  ASSERT_TRUE(camera->click("close-cancelled-enrollment"));
  // Closing the final card is reported through onDone, even after a cancel; onCancelled has
  // already had its one call.
  EXPECT_EQ(camera->done, 1);
}

TEST_F(RemoteCameraEnrollmentScreenTest, TheOwnerRevokesAPendingCameraOnlyAfterConfirming) {
  // The camera saves, but its acknowledgement never arrives and the channel drops: the owner ends in error
  // holding a pending enrollment.
  auto pages = openIntercepted();
  EnrollmentScreenRig *camera = pages.first.get();
  EnrollmentScreenRig *owner = pages.second.get();
  relay_->alter(SignalingMessageType::cameraEnrollmentAck, [](Json &) { return false; });
  ASSERT_TRUE(owner->reaches(Phase::awaitingOwnerApproval));
  ASSERT_TRUE(owner->click("approve-camera-enrollment"));
  ASSERT_TRUE(camera->reaches(Phase::awaitingCameraAcceptance));
  ASSERT_TRUE(camera->click("accept-camera-enrollment"));
  // The hangup must wait until the camera has saved. Sent earlier, it could stop the exchange
  // before there was a pending enrollment to revoke.
  ASSERT_TRUE(camera->reaches(Phase::waitingForOwnerCommit));
  relay_->inject(PairingRole::viewer, Json{{"type", "hangup"}});
  ASSERT_TRUE(owner->reaches(Phase::error));
  EXPECT_TRUE(owner->shows(QStringLiteral("Enrollment was not completed")));
  EXPECT_EQ(owner->cardIcon(), "gpp_maybe");
  EXPECT_EQ(owner->buttonIcon("revoke-pending-camera"), "delete");
  EXPECT_EQ(camera->button("revoke-pending-camera"), nullptr) << "only the owner may revoke";

  // Keeping it changes nothing; a second press while the question is open asks no second question.
  ASSERT_TRUE(owner->click("revoke-pending-camera"));
  // The button is still enabled while the question is open, so the page itself has to ignore the
  // second press.
  ASSERT_TRUE(owner->click("revoke-pending-camera"));
  QDialog *ask = owner->dialog("abandon-pending-camera-dialog");
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(owner->screen->findChildren<QDialog *>(QStringLiteral("abandon-pending-camera-dialog")).size(), 1);
  ask->findChild<QAbstractButton *>(QStringLiteral("keep-pending-camera"))->click();
  // Gives a revocation started by mistake 50 ms to show itself before the unchanged state is
  // checked.
  testing::processUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(owner->controller().state().phase, Phase::error);
  // The stored recovery record has to survive the refusal, or the owner could no longer resume or
  // revoke this camera.
  EXPECT_TRUE(waitForTask(owner_->durable.hasPendingRemoteCameraEnrollmentRecovery()));

  // The abandoning state is short and may be over before a wait could see it, so it is caught from
  // the change signal. The flag stays true once the button has been seen disabled, busy and
  // relabelled at the same moment.
  bool sawAbandoning = false;
  QObject::connect(&owner->controller(), &RemoteCameraEnrollmentController::stateChanged, owner->screen.get(), [&] {
    if (!owner->controller().state().abandoning) return;
    auto *button = owner->button("revoke-pending-camera");
    sawAbandoning = sawAbandoning || (button && !button->isEnabled() &&
                                      button->text() == QStringLiteral("Confirming server revocation…") &&
                                      button->property("busy").toBool());
  });
  // The first question has been answered, so this press opens a new one.
  ASSERT_TRUE(owner->click("revoke-pending-camera"));
  ask = owner->dialog("abandon-pending-camera-dialog");
  ASSERT_NE(ask, nullptr);
  ask->findChild<QAbstractButton *>(QStringLiteral("confirm-revoke-pending-camera"))->click();
  // After a confirmed revocation the page reports its end by itself, with no further click.
  ASSERT_TRUE(testing::processUntil([&] { return owner->done == 1; }));
  EXPECT_TRUE(sawAbandoning);
  EXPECT_FALSE(owner->controller().state().abandoning);
  EXPECT_EQ(owner->controller().state().phase, Phase::cancelled);
  // With the camera revoked, the stored attempt must go as well, or the next enrollment would try
  // to resume it.
  EXPECT_FALSE(waitForTask(owner_->vaults.enrollmentAttempts.load()).has_value());
}

TEST_F(RemoteCameraEnrollmentScreenTest, AStartThatCannotOpenTheExchangeEndsInItsMessage) {
  const auto credentials = pairForEnrollment();
  auto relay = std::make_unique<testing::InterceptingEnrollmentRelay>();
  // Declared before the rig, so it outlives the controller whose callback holds a reference to it.
  int revocations = 0;
  // The last argument answers a request for bytes with an empty array whatever the length asked
  // for, so the start fails without an owner taking part.
  EnrollmentScreenRig camera(RemoteCameraEnrollmentController::camera(
      QStringLiteral("Porch"), camera_->cameraPort, credentials.first, QStringLiteral("Porch key"),
      [&revocations]() -> QCoro::Task<> {
        ++revocations;
        co_return;
      },
      relay->end(credentials.first.deviceId(), PairingRole::camera), [](qsizetype) { return QByteArray(); }));
  ASSERT_TRUE(camera.reaches(Phase::error));
  EXPECT_TRUE(camera.shows(QStringLiteral("The protected enrollment channel could not be opened.")));
  EXPECT_EQ(camera.screen->findChild<StatusPill *>()->label(), QStringLiteral("Stopped"));
  // The page's margins follow the window class by width alone; the bar sits on the card surface above
  // the body's window background.
  struct Case {
    int width;
    QMargins margins;
  };
  // The widths sit on both sides of each limit: 599 and 600 for the first, 1023 and 1024 for the
  // second. An off-by-one comparison would therefore give the wrong margins in one of them.
  for (const Case &c : {Case{599, {16, 18, 16, 40}}, Case{600, {24, 28, 24, 40}}, Case{1023, {24, 28, 24, 40}},
                        Case{1024, {32, 28, 32, 40}}}) {
    camera.screen->resize(c.width, 700);
    // The resize has to reach the page before its margins are read.
    QApplication::processEvents();
    auto *page = camera.screen->findChild<QWidget *>(QStringLiteral("remote-camera-enrollment-page"));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->layout()->contentsMargins(), c.margins) << c.width;
  }
  const QImage shot = camera.screen->grab().toImage();
  auto *bar = camera.screen->findChild<QWidget *>(QStringLiteral("remote-camera-enrollment-bar-host"));
  // The mask removes the alpha byte, leaving the plain colour. The sample lies two pixels inside
  // the bar's corner, away from its edge and its contents.
  EXPECT_EQ(shot.pixelColor(bar->geometry().left() + 2, bar->geometry().top() + 2).rgb() & 0xFFFFFF, 0x111722u);
  EXPECT_EQ(shot.pixelColor(2, shot.height() - 3).rgb() & 0xFFFFFF, 0x080B10u);
  // The revocation is asynchronous and may finish after the error is shown, so it is awaited
  // before the page is closed.
  ASSERT_TRUE(testing::processUntil([&] { return revocations == 1; }));
  ASSERT_TRUE(camera.click("close-failed-enrollment"));
  EXPECT_EQ(camera.done, 1);
  camera.close();
}

}  // namespace
}  // namespace qf
