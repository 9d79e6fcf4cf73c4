// The household sharing controller over a port that fails where a test says: a damaged stored
// attempt offers only its clearing, a revocation whose list reload fails leaves no stale list (and
// the page says the lists are unavailable), and an accepted invitation whose account refresh failed
// says so beside the success.
#include "core/async/wait_for_task.h"
#include "presentation/members/household_sharing_controller.h"
#include "presentation/members/members_dialogs.h"
#include "presentation/members/members_screen.h"
#include "support/test_helpers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <stdexcept>

namespace qf {
namespace {

// Twenty-one copies of one letter and a closing A give a 22-character id. The other ids in these
// tests follow the same pattern with another letter, so two ids are equal only when their letters
// are.
const QString kSpace = QString(21, QLatin1Char('D')) + QLatin1Char('A');

// Being noreturn lets a method with a result type end in this call without returning a value. An
// override whose body is nothing but this call is no coroutine: it throws while it is being
// called, before a task exists, so the caller meets the exception at the call itself.
[[noreturn]] void refused() { throw std::runtime_error("refused"); }

// A port that succeeds by default where the tests need success and fails where a flag says so. Set
// the flags before the controller call that should meet them, since they are read when the method
// runs.
class ScriptedPort : public HouseholdSharingPort {
 public:
  int sharingLoads = 0;
  bool failSharingAfterFirst = false;
  bool damagedAttempt = false;
  bool failDiscard = false;
  std::vector<ControlPlaneSharingMember> members;

  QCoro::Task<ControlPlaneSharingSnapshot> loadSharing(QString spaceId) override {
    // The counter moves only while the flag is set, because && skips the increment otherwise. With
    // the flag on, the first load compares 0 > 0 and succeeds, the second compares 1 > 0 and
    // throws, so the list loads once and its reload fails.
    if (failSharingAfterFirst && sharingLoads++ > 0) refused();
    co_return ControlPlaneSharingSnapshot(spaceId, members, {});
  }
  QCoro::Task<HouseholdInvitationTransferHandoff> createInvitationOrResume(std::vector<InviteCreationCameraScope>,
                                                                           QDateTime, QString) override {
    refused();
  }
  QCoro::Task<std::optional<HouseholdInvitationTransferHandoff>> resumePendingInvitation() override {
    // The exception type sets a damaged stored attempt apart from the plain runtime_error of the
    // other failures; an empty optional means that nothing is pending.
    if (damagedAttempt) throw InviteCreationAttemptException("invalid_stored_invite_attempt");
    co_return std::nullopt;
  }
  QCoro::Task<> confirmInvitationTransferStored(HouseholdInvitationTransferHandoff) override { refused(); }
  QCoro::Task<> discardPendingInvitationRecovery() override {
    // The co_return below makes this a coroutine, so unlike the one-line overrides the exception
    // is kept in the task and rethrown when it is awaited.
    if (failDiscard) refused();
    co_return;
  }
  QCoro::Task<std::shared_ptr<HouseholdInvitationReviewHandoff>> previewTransferCode(QString) override { refused(); }
  QCoro::Task<HouseholdInvitationAcceptanceOutcome> acceptReviewedInvitation(
      std::shared_ptr<HouseholdInvitationReviewHandoff>) override {
    refused();
  }
  // Both revocations always succeed here, so an error after one can only come from the steps that
  // follow it.
  QCoro::Task<> revokeInvitation(QString, QString) override { co_return; }
  QCoro::Task<> revokeMember(QString, qint64, QString) override { co_return; }
  QCoro::Task<> updateMemberCameraLivePriority(QString, QString, qint64, LiveViewerPriority, QString) override {
    co_return;
  }
};

// The space is also the account's home space and the role is owner, which the controller needs for
// the sharing operations the tests call.
AccountSpaceView ownerView(std::vector<AccountSpaceCameraView> cameras = {}) {
  AccountSpaceViewFields fields;
  fields.accountId = QString(21, QLatin1Char('B')) + QLatin1Char('A');
  fields.deviceKeyId = QString(21, QLatin1Char('C')) + QLatin1Char('A');
  fields.spaceId = kSpace;
  fields.homeSpaceId = kSpace;
  fields.spaceName = QStringLiteral("Home");
  fields.timeZone = QStringLiteral("UTC");
  fields.membershipRole = QStringLiteral("owner");
  fields.cameraSnapshotAtUtcMs = 1'700'000'000'000;
  fields.cameras = std::move(cameras);
  return AccountSpaceView(std::move(fields));
}

QCoro::Task<> failingRefresh() {
  refused();
  // Never reached, but its presence makes the function a coroutine: the failure then arrives
  // through the awaited task instead of being thrown by the call.
  co_return;
}

QCoro::Task<> succeedingRefresh() { co_return; }

// A port whose invitation creation waits until the test lets it fail.
class HeldCreationPort final : public ScriptedPort {
 public:
  QCoro::Task<HouseholdInvitationTransferHandoff> createInvitationOrResume(std::vector<InviteCreationCameraScope>,
                                                                           QDateTime, QString) override {
    // Counted before the wait, so a test that sees 1 knows the request has reached the port and is
    // being held.
    ++creations;
    co_await held.result();
    refused();
  }
  // Completing this only ends the wait. The creation still fails afterwards, because refused()
  // follows the co_await.
  SharedOperation<> held;
  int creations = 0;
};

// While the invitation is being created the dialog stays: neither Escape nor the window's close
// button takes it away; once the attempt ended, both close it again.
TEST(HouseholdSharingScriptedTest, TheInvitationDialogStaysOpenWhileItSubmits) {
  // The test keeps its own typed pointer so that it can still read the counter and release the
  // hold after handing the port to the controller.
  auto port = std::make_shared<HeldCreationPort>();
  HouseholdSharingController controller(port);
  AccountSpaceCameraView camera;
  camera.id = QString(21, QLatin1Char('F')) + QLatin1Char('A');
  camera.name = QStringLiteral("Porch");
  camera.cameraSnapshotAtUtcMs = 1'700'000'000'000;
  // The controller and the dialog get the same view, so the camera ticked in the dialog is one the
  // controller knows in the current space.
  const AccountSpaceView view = ownerView({camera});
  waitForTask(controller.configure(view));
  CreateInvitationDialog dialog(&controller, view);
  dialog.show();
  dialog.findChild<QCheckBox *>(QStringLiteral("invite-camera-") + camera.id)->click();
  dialog.findChild<QPushButton *>(QStringLiteral("review-invitation-scope"))->click();
  // Lets queued work from the review click run before the next button is looked up; findChild
  // gives null for a missing button, and the click would then crash the test.
  QCoreApplication::processEvents();
  dialog.findChild<QPushButton *>(QStringLiteral("create-reviewed-invitation"))->click();
  // Without this wait the key press could arrive before the submission has begun, and the checks
  // below would prove nothing.
  ASSERT_TRUE(testing::processUntil([&] { return port->creations == 1; }));
  QTest::keyClick(&dialog, Qt::Key_Escape);
  EXPECT_TRUE(dialog.isVisible()) << "Escape while submitting";
  // A separate route from Escape: close() sends a close event, while Escape arrives as a key
  // press, so each has to be held off.
  dialog.close();
  EXPECT_TRUE(dialog.isVisible()) << "the close button while submitting";

  port->held.succeed();
  ASSERT_TRUE(testing::processUntil([&] {
    // Looked up afresh in each poll and checked for null, so the wait holds even if the dialog
    // replaces its buttons. The enabled button is the sign that the attempt has ended.
    auto *secondary = dialog.findChild<QPushButton *>(QStringLiteral("invitation-dialog-secondary"));
    return secondary && secondary->isEnabled();
  }));
  QTest::keyClick(&dialog, Qt::Key_Escape);
  EXPECT_FALSE(dialog.isVisible());
}

TEST(HouseholdSharingScriptedTest, DamagedAttemptOffersOnlyItsClearing) {
  auto port = std::make_shared<ScriptedPort>();
  port->damagedAttempt = true;
  port->failDiscard = true;
  HouseholdSharingController controller(port);
  // Configuring both loads the list and tries to resume a pending invitation. Only the second
  // fails, so the state is ready with a list and carries an error beside it.
  waitForTask(controller.configure(ownerView()));
  EXPECT_EQ(controller.state().phase, HouseholdSharingPhase::ready);
  EXPECT_TRUE(controller.state().sharing);
  EXPECT_TRUE(controller.state().canDiscardPendingInvitationRecovery);
  EXPECT_EQ(controller.state().errorMessage,
            QStringLiteral("The member list loaded, but a damaged pending invitation could not be restored. Clear "
                           "only that unreadable invitation to continue sharing."));
  // The first clearing fails in the port, and the offer must survive that so the owner can try
  // again.
  waitForTask(controller.discardPendingInvitationRecovery());
  EXPECT_TRUE(controller.state().canDiscardPendingInvitationRecovery);
  EXPECT_EQ(controller.state().errorMessage,
            QStringLiteral("The unreadable pending invitation could not be cleared. Existing members and camera "
                           "access were preserved."));
  port->failDiscard = false;
  // The port still reports a damaged attempt, so resuming once more would throw again; the clean
  // state below comes from the clearing alone.
  waitForTask(controller.discardPendingInvitationRecovery());
  EXPECT_FALSE(controller.state().canDiscardPendingInvitationRecovery);
  EXPECT_FALSE(controller.state().errorMessage);
  EXPECT_EQ(controller.state().successMessage,
            QStringLiteral("The unreadable pending invitation was cleared. Existing members and camera access were "
                           "unchanged."));
  // Nothing is left to clear.
  waitForTask(controller.discardPendingInvitationRecovery());
  EXPECT_EQ(controller.state().phase, HouseholdSharingPhase::ready);
}

TEST(HouseholdSharingScriptedTest, RevocationWhoseReloadFailsLeavesNoStaleList) {
  // The list reload fails in every case; refreshFails adds a failing account refresh, which
  // changes the expected sentence.
  const struct {
    bool member;
    bool refreshFails;
    const char *error;
  } cases[] = {
      {false, false,
       "The invitation was revoked, but the sharing list could not be refreshed. Refresh before making another "
       "sharing change."},
      {true, false,
       "Member access was revoked, but the member list could not be refreshed. Refresh before making another "
       "membership change."},
      {true, true,
       "Member access was revoked, but the member list and other account views could not be refreshed. Refresh "
       "before making another membership change."},
  };
  for (const auto &c : cases) {
    auto port = std::make_shared<ScriptedPort>();
    port->failSharingAfterFirst = true;
    HouseholdSharingController controller(port, c.refreshFails ? failingRefresh : succeedingRefresh);
    // Uses up the one load that succeeds, so the reload after the revocation is the one that
    // fails.
    waitForTask(controller.configure(ownerView()));
    // Built while the list is still present, so the page has to switch to its unavailable widgets
    // rather than start with them.
    MembersScreen page(&controller);
    if (c.member) {
      waitForTask(controller.revokeMember(QStringLiteral("member"), 1));
    } else {
      waitForTask(controller.revokeInvitation(QStringLiteral("invite")));
    }
    // The revocation itself went through, so the phase is ready and not error; the list is dropped
    // because it would still show the old access.
    EXPECT_EQ(controller.state().phase, HouseholdSharingPhase::ready);
    EXPECT_FALSE(controller.state().sharing);
    EXPECT_EQ(controller.state().errorMessage, QString::fromUtf8(c.error));
    QCoreApplication::processEvents();
    EXPECT_NE(page.findChild<QWidget *>(QStringLiteral("real-members-unavailable")), nullptr);
    EXPECT_NE(page.findChild<QWidget *>(QStringLiteral("real-invitations-unavailable")), nullptr);
  }
}

// A member card lists the camera grants the member holds now, as the server reports them: a grant
// it reports revoked (as it reports every grant of a revoked member) is no line of the card, so a
// revoked member's card reads that no grant is active instead of naming cameras it no longer has.
TEST(HouseholdSharingScriptedTest, AMemberCardListsOnlyTheGrantsHeldNow) {
  const auto id = [](char letter) { return QString(21, QLatin1Char(letter)) + QLatin1Char('A'); };
  // The third argument is an id made from the next letter: K gives L and M gives N. Cameras
  // therefore skip a letter, which keeps all these ids distinct from each other and from the
  // accounts E to H.
  const auto grant = [&](char letter, const QString &name, ControlPlaneSharingRecordStatus status) {
    return ControlPlaneSharingCameraGrant(id(letter), name, id(static_cast<char>(letter + 1)), status, 2,
                                          LiveViewerPriority::standard, false,
                                          {ControlPlaneCameraPermission::liveView});
  };
  const auto active = ControlPlaneSharingRecordStatus::active;
  const auto revoked = ControlPlaneSharingRecordStatus::revoked;
  const struct {
    char account;
    ControlPlaneSharingRecordStatus status;
    std::vector<ControlPlaneSharingCameraGrant> grants;
    QStringList lines;  // the card's grant lines, or its sentence for none
    // One priority chooser is expected for each grant line shown, and none beside the sentence for
    // no grants.
    int choosers;
    bool choosersEnabled;
  } cases[] = {
      {'E',
       active,
       {grant('K', QStringLiteral("Porch camera"), active), grant('M', QStringLiteral("Garden camera"), revoked)},
       {QStringLiteral("• Porch camera: Live view")},
       1,
       true},
      {'F',
       revoked,
       {grant('K', QStringLiteral("Porch camera"), revoked), grant('M', QStringLiteral("Garden camera"), revoked)},
       {QStringLiteral("No active camera grants.")},
       0,
       false},
      // A revoked member's grant still reported active is shown, its priority fixed.
      {'G',
       revoked,
       {grant('K', QStringLiteral("Porch camera"), active)},
       {QStringLiteral("• Porch camera: Live view")},
       1,
       false},
      {'H',
       active,
       {grant('M', QStringLiteral("Garden camera"), revoked)},
       {QStringLiteral("No active camera grants.")},
       0,
       false},
  };
  auto port = std::make_shared<ScriptedPort>();
  for (const auto &c : cases) {
    ControlPlaneSharingMemberFields fields;
    fields.accountId = id(c.account);
    fields.displayName = QStringLiteral("Member ") + QLatin1Char(c.account);
    fields.status = c.status;
    fields.createdAtEpochMs = 1'700'000'000'000;
    // Only a revoked member carries a revocation time, here 100 seconds after its creation.
    if (c.status == revoked) fields.revokedAtEpochMs = 1'700'000'100'000;
    fields.cameras = c.grants;
    port->members.emplace_back(std::move(fields));
  }
  HouseholdSharingController controller(port, succeedingRefresh);
  // The members must be in the port by now, since the load copies them into the snapshot.
  waitForTask(controller.configure(ownerView()));
  MembersScreen page(&controller);
  QCoreApplication::processEvents();
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(1, c.account));
    auto *card = page.findChild<QWidget *>(QStringLiteral("real-member-") + id(c.account));
    ASSERT_NE(card, nullptr);
    QStringList lines;
    for (const QLabel *label : card->findChildren<QLabel *>()) {
      // Keeps the grant lines and the sentence for none, leaving out the card's other labels. A
      // revoked grant that slipped in, or both kinds together, would make the list differ.
      if (label->text().startsWith(QStringLiteral("• ")) || label->text().startsWith(QStringLiteral("No active")))
        lines << label->text();
    }
    EXPECT_EQ(lines, c.lines);
    const QList<QComboBox *> choosers = card->findChildren<QComboBox *>();
    // The count has to be checked separately: with no choosers the loop below runs zero times, so
    // choosersEnabled has no effect for accounts F and H.
    EXPECT_EQ(choosers.size(), c.choosers);
    for (const QComboBox *chooser : choosers) EXPECT_EQ(chooser->isEnabled(), c.choosersEnabled);
  }
}

}  // namespace
}  // namespace qf
