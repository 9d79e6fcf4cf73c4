// The owner's future playback policy against the local service: turning a member's playback on and
// off changes the recipients the service names to the camera for the next clip, also through the
// owner's card on the Members page with its confirmations and its rows shown 50 at a time; and the
// policy values refuse malformed input.
#include "../../network/event_media/event_media_fixture.h"
#include "members_rig.h"

#include "network/household/control_plane_household_sharing_service.h"
#include "presentation/members/camera_playback_policy_controller.h"
#include "presentation/members/camera_playback_policy_section.h"
#include "presentation/members/household_sharing_port.h"
#include "presentation/members/members_screen.h"
#include "network/household/invite_creation_attempt.h"
#include "presentation/parts/screen_parts.h"
#include "security/account/account_space_selection.h"
#include "support/test_helpers.h"

#include <QAccessible>
#include <QDialog>
#include <QLabel>
#include <QPushButton>

namespace qf::testing {
namespace {

using Phase = CameraPlaybackPolicyPhase;

// Connects a policy controller to the local server with two accounts: the owner from the base
// fixture and a member, Grace. The controller reads the list through the household sharing service
// and writes through the owner's media client. The tests then ask the server whom it would name
// for a new clip, so they check the effect and not only the state shown.
class CameraPlaybackPolicyTest : public EventMediaFixture {
 protected:
  void SetUp() override {
    EventMediaFixture::SetUp();
    ownerClient_ = client();
    registerMediaKey(*ownerClient_);
    // A second installation, Grace, shares the owner's porch camera and registers her media key.
    member_ =
        std::make_unique<ControlPlaneClientStack>(std::make_unique<FileBackedKeychain>(dir_.filePath("member.json")),
                                                  server_.origin(), server_.trustedAuthorities());
    // Grace enrolls with a client stack and keychain file of her own, so she has a separate
    // account and device key. The account id from this enrollment ties the sharing and the key
    // registration below together.
    const auto request = waitForTask(member_->ownerRequest("Grace", "Flat", "UTC"));
    const AccountEnrollment grace = waitForTask(member_->service.bootstrapOwnerOrResume(request));
    graceId_ = grace.accountId();
    server_.sharing().setDisplayName(graceId_, QStringLiteral("Grace"));
    // The grant is put straight into the test server's sharing state, without an invitation. It
    // starts with playback off, as the first test checks.
    server_.sharing().shareCamera(spaceId_, graceId_, cameraId_);
    // Her media key has to be registered with her own token and device identity. The owner's
    // client below only carries the request.
    const SecretBytes graceToken = waitForTask(member_->service.authenticateEnrollment()).accessToken();
    const AccountDeviceIdentity graceDevice = waitForTask(member_->identities.loadOrCreate());
    // A fixed seed gives the same key pair on every run.
    graceKey_ = std::make_unique<ErasableX25519KeyPair>(ErasableX25519KeyPair::fromSeed(byteView(QByteArray(32, 'G'))));
    waitForTask(ownerClient_->registerDeviceMediaKey(
        graceToken,
        ControlPlaneDeviceMediaKeyRegistrationAttempt::fromIdentity(
            graceId_, grace.deviceKeyId(), b64(QByteArray(32, 'k')), *graceKey_, server_.origin()),
        graceDevice));

    invites_ = std::make_unique<InviteCreationAttemptVault>(owner_->store);
    selections_ = std::make_unique<AccountSpaceSelectionVault>(owner_->store);
    // The service is given both vaults, so they have to exist before this line.
    sharing_ = std::make_unique<ControlPlaneHouseholdSharingService>(owner_->enrollments, owner_->sessions,
                                                                     owner_->service, *invites_, *selections_,
                                                                     [this] { return owner_->makeClient(); });
    // The two functions passed to the port capture plain pointers. The fixture keeps owning both
    // objects, and TearDown ends the controller's work before they are destroyed.
    ControlPlaneHouseholdSharingService *sharing = sharing_.get();
    ControlPlaneEncryptedEventMediaClient *writer = ownerClient_.get();
    // The token is copied into the writing function, so each update carries the owner's token
    // without reaching back into the fixture.
    const SecretBytes token = accessToken_;
    controller_ = std::make_unique<CameraPlaybackPolicyController>(std::make_unique<QuillfenceCameraPlaybackPolicyPort>(
        [sharing](QString spaceId) { return sharing->loadSharing(std::move(spaceId)); },
        [writer, token](QString spaceId, QString accountId, QString cameraId, qint64 revision, bool allowed) {
          // The order of arguments differs between the two sides: the port passes the Space first,
          // the client takes it last. All three ids are strings, so a mix-up would compile.
          return writer->updatePlaybackPolicy(token, std::move(accountId), std::move(cameraId), revision, allowed,
                                              std::move(spaceId));
        }));
  }
  void TearDown() override {
    // Work already under way reads through the owner's objects, so it ends before they go.
    controller_->dispose();
    // dispose() comes first so that the controller is already shut down when its remaining work is
    // awaited. The client closes last, because an update still running writes through it.
    waitForTask(controller_->settled());
    waitForTask(ownerClient_->close());
  }

  // The recipients the service names to the camera for its next clip.
  std::size_t nextClipRecipients() {
    // The counter goes up before use, so each call gets a file and an upload attempt of its own.
    // With the counter at 1 the file is next1.qfc and the letter passed below is 'b'.
    const QString path = dir_.filePath(QStringLiteral("next%1.qfc").arg(++clips_));
    UploadedClip clip = encryptClip(eventClip(4096), path);
    const auto upload = uploadAttempt(clip, static_cast<char>('a' + clips_));
    // The recipient set is requested for an asset id, and that id comes from the created upload,
    // so this step cannot be left out even though only the count is wanted.
    const auto credential = waitForTask(ownerClient_->createUpload(upload, *camera_));
    const ControlPlaneRecipientSetAttempt attempt(spaceId_, cameraId_, credential.assetId(), 1, cameraDeviceKeyId_,
                                                  server_.origin());
    // The tests read 1 as the owner alone and 2 as the owner with Grace. The question is asked
    // with the camera's credentials, since it is the camera that has to be told.
    return waitForTask(ownerClient_->recipientSet(attempt, *camera_, upload)).recipients().size();
  }

  // Members are destroyed in reverse order: the controller goes first, then the sharing service,
  // then the vaults that service was given. Keep this order when adding a member.
  std::unique_ptr<ControlPlaneEncryptedEventMediaClient> ownerClient_;
  std::unique_ptr<ControlPlaneClientStack> member_;
  std::unique_ptr<ErasableX25519KeyPair> graceKey_;
  QString graceId_;
  std::unique_ptr<InviteCreationAttemptVault> invites_;
  std::unique_ptr<AccountSpaceSelectionVault> selections_;
  std::unique_ptr<ControlPlaneHouseholdSharingService> sharing_;
  std::unique_ptr<CameraPlaybackPolicyController> controller_;
};

// Goes through off, on and off again, and after each step asks the server for a new clip's
// recipients, so a policy that changes only in the list would fail.
TEST_F(CameraPlaybackPolicyTest, FuturePlaybackOffLeavesTheMemberOutOfTheNextClipsRecipients) {
  waitForTask(controller_->configure(spaceId_));
  ASSERT_EQ(controller_->state().phase, Phase::ready);
  ASSERT_EQ(controller_->state().policies.size(), 1u);
  // Kept as a copy, because an update replaces the controller's list. The old value is needed
  // later to compare revisions.
  const MemberCameraPlaybackPolicy off = controller_->state().policies.front();
  EXPECT_EQ(off.accountId(), graceId_);
  EXPECT_EQ(off.memberDisplayName(), "Grace");
  EXPECT_FALSE(off.playbackAllowed());
  EXPECT_TRUE(off.recipientKeyReady());
  // The member reference is a short form of 12 characters, and the text form must not contain the
  // full account id.
  EXPECT_EQ(off.memberReference().size(), 12);
  EXPECT_FALSE(off.toString().contains(graceId_));
  EXPECT_EQ(nextClipRecipients(), 1u);

  waitForTask(controller_->updateConfirmed(true, off));
  ASSERT_EQ(controller_->state().phase, Phase::ready);
  const MemberCameraPlaybackPolicy on = controller_->state().policies.front();
  EXPECT_TRUE(on.playbackAllowed());
  // An accepted update raises the grant revision by exactly one, for example from 1 to 2. The next
  // update has to start from this newer value, which is why the following call passes the policy
  // just read.
  EXPECT_EQ(on.expectedGrantRevision(), off.expectedGrantRevision() + 1);
  EXPECT_TRUE(controller_->state().message->startsWith("Playback is enabled."));
  EXPECT_EQ(nextClipRecipients(), 2u);

  waitForTask(controller_->updateConfirmed(false, on));
  ASSERT_EQ(controller_->state().phase, Phase::ready);
  EXPECT_FALSE(controller_->state().policies.front().playbackAllowed());
  EXPECT_TRUE(controller_->state().message->startsWith("New grants are disabled"));
  EXPECT_EQ(nextClipRecipients(), 1u);

  // A policy that is no longer the listed one is refused before any request.
  waitForTask(controller_->updateConfirmed(false, on));
  // By now the list holds the value that came after this one, so the repeated call carries an
  // outdated policy and must end in failure.
  EXPECT_EQ(controller_->state().phase, Phase::failure);
  EXPECT_TRUE(controller_->state().message->startsWith("The policy list changed"));
}

// An update whose answer is lost or does not match what was asked is uncertain: the authoritative
// list is reloaded (and shown with the reload's own message) or, when that fails too, hidden.
TEST_F(CameraPlaybackPolicyTest, AnUncertainUpdateReloadsTheAuthoritativeList) {
  // Faults are set per request path. Having the update and the list as separate paths lets the
  // test fail the write, the reload or both.
  const QString update = QStringLiteral("/v1/control-plane/spaces/%1/members/%2/cameras/%3/playback-policy")
                             .arg(spaceId_, graceId_, cameraId_);
  const QString sharing = QStringLiteral("/v1/control-plane/spaces/%1/sharing").arg(spaceId_);
  std::vector<std::pair<Phase, QString>> seen;
  // Records each state as it is announced. The loading state that explains the uncertainty is gone
  // by the time the task ends, so looking at the final state alone would miss it.
  QObject::connect(controller_.get(), &CameraPlaybackPolicyController::stateChanged, [&] {
    seen.emplace_back(controller_->state().phase, controller_->state().message.value_or(QString()));
  });
  const QString reloading =
      QStringLiteral("The update may or may not have reached the server. Reloading the authoritative policy list now.");
  waitForTask(controller_->configure(spaceId_));
  ASSERT_EQ(controller_->state().policies.size(), 1u);

  // The answer is lost after the server committed it: the reload shows the committed value.
  server_.injectFault(update, ControlPlaneFault::of(ControlPlaneFault::Kind::dropAfterCommit));
  // Drops the states recorded so far, so that the search below finds only those of this update.
  seen.clear();
  waitForTask(controller_->updateConfirmed(true, controller_->state().policies.front()));
  // Searches the whole record instead of one position, because other states may be announced
  // before or after this one.
  EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(Phase::loading, reloading)), seen.end());
  EXPECT_EQ(controller_->state().phase, Phase::ready);
  EXPECT_EQ(controller_->state().message,
            QStringLiteral("The policy list was refreshed after an uncertain update. Review its current value before "
                           "trying another change."));
  ASSERT_EQ(controller_->state().policies.size(), 1u);
  // The answer was lost but the change was made. Only the reload can show this, and assuming a
  // failure would have left the old value on display.
  EXPECT_TRUE(controller_->state().policies.front().playbackAllowed());

  // A grant revision two ahead of the one named is no answer to this update either; and when the
  // reload fails as well, the list is hidden.
  server_.injectFault(update, ControlPlaneFault::mutating([](Json &answer) {
                        // The server has already raised the revision by one, and this adds
                        // another. If the update named revision 2, the server stores 3 but the
                        // answer says 4, which does not fit a single change.
                        answer["grantRevision"] = answer["grantRevision"].get<qint64>() + 1;
                      }));
  // Set before the update starts, since the reload follows within the same call and leaves no
  // chance to set it in between.
  server_.injectFault(sharing, ControlPlaneFault::replacing(500, "{}"));
  seen.clear();
  waitForTask(controller_->updateConfirmed(false, controller_->state().policies.front()));
  EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(Phase::loading, reloading)), seen.end());
  EXPECT_EQ(controller_->state().phase, Phase::failure);
  EXPECT_EQ(controller_->state().message,
            QStringLiteral("The policy update outcome could not be confirmed. The authoritative list was hidden; "
                           "refresh before retrying."));
  // After a failed reload it is unknown which value holds, so no row may remain that the owner
  // could act on.
  EXPECT_TRUE(controller_->state().policies.empty());
}

// A list naming one member's camera twice is not shown; a member without a registered recipient key
// cannot be turned on, and nothing is sent for it.
TEST_F(CameraPlaybackPolicyTest, ADuplicateGrantOrAMissingRecipientKeyIsRefused) {
  const QString sharing = QStringLiteral("/v1/control-plane/spaces/%1/sharing").arg(spaceId_);
  server_.injectFault(sharing, ControlPlaneFault::mutating([](Json &list) {
                        Json &cameras = list["members"][0]["cameras"];
                        // Appends a copy of the first camera's entry, so the same member and
                        // camera appear twice. The whole list is refused, not just the second
                        // entry.
                        cameras.push_back(cameras[0]);
                      }));
  waitForTask(controller_->configure(spaceId_));
  EXPECT_EQ(controller_->state().phase, Phase::failure);
  EXPECT_EQ(controller_->state().message, QStringLiteral("Future playback policies could not be loaded safely."));
  EXPECT_TRUE(controller_->state().policies.empty());

  server_.injectFault(sharing, ControlPlaneFault::mutating([](Json &list) {
                        // Both fields are changed together so that the answer agrees with itself:
                        // no ready key and no registered recipient.
                        list["members"][0]["recipientKeyReady"] = false;
                        list["members"][0]["registeredRecipientCount"] = 0;
                      }));
  // Refreshing also leads out of the earlier failure: the controller goes back to ready once a
  // list is accepted.
  waitForTask(controller_->refresh());
  ASSERT_EQ(controller_->state().phase, Phase::ready);
  const MemberCameraPlaybackPolicy keyless = controller_->state().policies.front();
  EXPECT_FALSE(keyless.recipientKeyReady());
  // The number of requests is noted before the attempt and compared after it, which shows that the
  // refusal is made locally.
  const std::size_t requests = server_.requests().size();
  waitForTask(controller_->updateConfirmed(true, keyless));
  EXPECT_EQ(controller_->state().phase, Phase::failure);
  EXPECT_EQ(controller_->state().message,
            QStringLiteral("This member has no current registered recipient key. Playback cannot be enabled, and "
                           "assets that lack their envelope will not be rewrapped or backfilled."));
  // Unlike after an uncertain update, the list stays: nothing was sent, so the value shown is
  // still the known one.
  EXPECT_EQ(controller_->state().policies.size(), 1u);
  EXPECT_EQ(server_.requests().size(), requests);
}

// Lets queued shows and deletions of rebuilt controls run first.
template <typename T = QWidget>
T *findShown(QWidget *root, const QString &key) {
  QCoreApplication::processEvents();
  for (T *found : root->findChildren<T *>(key)) {
    // A rebuilt page can hold an old and a new control of the same name for a while, so hidden
    // ones are passed over. isHidden() looks at the widget's own flag, so a row scrolled out of
    // sight still counts as shown.
    if (!found->isHidden()) return found;
  }
  return nullptr;
}

// Returns null when no dialog is visible, and the tests use that to wait for closing. Visibility
// is checked because a closed dialog can remain a child until it is deleted.
QDialog *openDialog(QWidget *root) {
  for (QDialog *dialog : root->findChildren<QDialog *>()) {
    if (dialog->isVisible()) return dialog;
  }
  return nullptr;
}

// Compares the complete text of each label that is not hidden, so part of a sentence does not
// count as a match.
bool showsText(QWidget *root, const QString &text) {
  for (QLabel *label : root->findChildren<QLabel *>()) {
    if (!label->isHidden() && label->text() == text) return true;
  }
  return false;
}

// Follows one switch through cancel, confirm, a page rebuild and turning off, comparing what the
// page shows with the recipients the server names. It then fills the list to 120 rows to check the
// paging.
TEST_F(CameraPlaybackPolicyTest, TheOwnersMembersPageConfirmsEachChangeAndShowsRowsFiftyAtATime) {
  auto household = std::make_unique<HouseholdSharingController>(
      std::make_shared<QuillfenceHouseholdSharingPort>(*sharing_), []() -> QCoro::Task<> { co_return; });
  waitForTask(household->configure(householdViewOf(*sharing_, accountId_, deviceKeyId_, spaceId_)));
  // The page gets plain pointers to both controllers. It is declared after the household
  // controller and so is destroyed before it.
  MembersScreen page(household.get(), controller_.get());
  page.resize(1000, 800);
  page.show();

  // The card configures the controller with the page's Space and lists Grace on the porch camera.
  ToggleSwitch *row = nullptr;
  // The row is looked up again on each pass, because loading can rebuild the rows and leave an
  // earlier pointer behind.
  ASSERT_TRUE(processUntil([&] {
    row = findShown<ToggleSwitch>(&page, QStringLiteral("playback-policy-0"));
    return row && row->isEnabled();
  }));
  auto *section = findShown<CameraPlaybackPolicySection>(&page, QStringLiteral("camera-playback-policy-section"));
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(section->accessibleName(), "Future encrypted playback policies");
  const MemberCameraPlaybackPolicy grace = controller_->state().policies.front();
  EXPECT_FALSE(row->isChecked());
  EXPECT_EQ(row->accessibleName(), "Porch");
  EXPECT_EQ(row->accessibleDescription(), "Grace · member ref " + grace.memberReference() + " · playback policy off");
  EXPECT_NE(findShown(&page, QStringLiteral("refresh-camera-playback-policies")), nullptr);

  // "Cancel" changes nothing; the switch keeps the listed value.
  row->click();
  QDialog *dialog = nullptr;
  ASSERT_TRUE(processUntil([&] { return (dialog = openDialog(&page)) != nullptr; }));
  EXPECT_TRUE(showsText(dialog, "Allow future encrypted playback?"));
  // The switch must not run ahead of the answer: while the dialog is open it still shows the
  // listed value.
  EXPECT_FALSE(row->isChecked());
  findShown<QPushButton>(dialog, QStringLiteral("cancel-camera-playback-policy"))->click();
  ASSERT_TRUE(processUntil([&] { return openDialog(&page) == nullptr; }));
  // Cancelling is checked on both sides: the controller still holds an equal policy, and the
  // server still names the owner alone.
  EXPECT_EQ(controller_->state().policies.front(), grace);
  EXPECT_EQ(nextClipRecipients(), 1u);

  // Confirmed, Grace's devices become recipients of the next clip, and the card says so.
  row->click();
  ASSERT_TRUE(processUntil([&] { return (dialog = openDialog(&page)) != nullptr; }));
  EXPECT_EQ(findShown<QPushButton>(dialog, QStringLiteral("confirm-camera-playback-policy"))->text(),
            "Allow future playback");
  findShown<QPushButton>(dialog, QStringLiteral("confirm-camera-playback-policy"))->click();
  // Waits for a row that is checked and enabled again, so the update has finished and not merely
  // begun. The pointer is refreshed, since the later clicks need the current control.
  ASSERT_TRUE(processUntil([&] {
    row = findShown<ToggleSwitch>(&page, QStringLiteral("playback-policy-0"));
    return row && row->isChecked() && row->isEnabled();
  }));
  auto *message = findShown<QLabel>(&page, QStringLiteral("camera-playback-policy-message"));
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(message->text().startsWith("Playback is enabled."));
  EXPECT_EQ(nextClipRecipients(), 2u);

  // The household list reloading rebuilds the page around the same card.
  waitForTask(household->refresh());
  // Compares the pointer with the one found at the start: the page must reuse the card itself, not
  // build one that looks the same.
  EXPECT_EQ(findShown<CameraPlaybackPolicySection>(&page, QStringLiteral("camera-playback-policy-section")), section);

  row->click();
  ASSERT_TRUE(processUntil([&] { return (dialog = openDialog(&page)) != nullptr; }));
  // Turning playback off asks as well, with a question of its own.
  EXPECT_TRUE(showsText(dialog, "Stop future playback grants?"));
  findShown<QPushButton>(dialog, QStringLiteral("confirm-camera-playback-policy"))->click();
  ASSERT_TRUE(processUntil([&] {
    row = findShown<ToggleSwitch>(&page, QStringLiteral("playback-policy-0"));
    return row && !row->isChecked() && row->isEnabled();
  }));
  EXPECT_EQ(nextClipRecipients(), 1u);

  // 119 more members without a registered recipient key: 50 rows, then 100, then all 120; their
  // switches stay off and cannot be turned on.
  for (int member = 1; member < 120; ++member) {
    // Builds a distinct id of 16 bytes, 15 equal ones and one that counts from 1 to 119, in base64
    // form.
    const QString id = b64(QByteArray(15, 'm') + QByteArray(1, static_cast<char>(member)));
    // Padding to three digits keeps the names in number order when they are compared as text:
    // "Member 002" comes before "Member 010".
    server_.sharing().setDisplayName(id, QStringLiteral("Member %1").arg(member, 3, 10, QLatin1Char('0')));
    server_.sharing().shareCamera(spaceId_, id, cameraId_);
  }
  findShown<QAbstractButton>(&page, QStringLiteral("refresh-camera-playback-policies"))->click();
  // Waits for Grace and the 119 new members together. Checking the size as well as the phase
  // matters, since the controller was already ready with the old list.
  ASSERT_TRUE(processUntil([&] {
    return controller_->state().phase == CameraPlaybackPolicyPhase::ready &&
           controller_->state().policies.size() == 120;
  }));
  const struct {
    int rows;
    QString more;
  } pages[] = {{50, "Show 50 more policies"}, {100, "Show 20 more policies"}, {120, QString()}};
  // The button offers the smaller of 50 and what is left: with 50 of 120 shown it offers 50, with
  // 100 shown it offers the last 20, and with all shown it is gone. The rows just inside and just
  // beyond each limit show that exactly that many exist.
  for (const auto &expected : pages) {
    EXPECT_NE(findShown(&page, QStringLiteral("playback-policy-%1").arg(expected.rows - 1)), nullptr);
    EXPECT_EQ(findShown(&page, QStringLiteral("playback-policy-%1").arg(expected.rows)), nullptr);
    auto *more = findShown<QPushButton>(&page, QStringLiteral("load-more-camera-playback-policies"));
    if (expected.more.isEmpty()) {
      EXPECT_EQ(more, nullptr);
      break;
    }
    ASSERT_NE(more, nullptr);
    EXPECT_EQ(more->text(), expected.more);
    more->click();
  }
  // Row 0 is Grace, who has a key, so row 1 is the first of the members without one.
  auto *keyless = findShown<ToggleSwitch>(&page, QStringLiteral("playback-policy-1"));
  ASSERT_NE(keyless, nullptr);
  EXPECT_FALSE(keyless->isEnabled());
  EXPECT_TRUE(keyless->accessibleDescription().endsWith(" · recipient key not ready · no new envelope or grant"));
  // Ends the household controller's work before the page and the controller go out of scope.
  household->dispose();
}

// Assistive technology turns the switch through its own actions: each asks first, as a click does, and
// the switch never shows a value its row does not say.
TEST_F(CameraPlaybackPolicyTest, EveryActionOfTheSwitchAsksFirstAndItShowsTheListedValue) {
  auto household = std::make_unique<HouseholdSharingController>(
      std::make_shared<QuillfenceHouseholdSharingPort>(*sharing_), []() -> QCoro::Task<> { co_return; });
  waitForTask(household->configure(householdViewOf(*sharing_, accountId_, deviceKeyId_, spaceId_)));
  MembersScreen page(household.get(), controller_.get());
  page.resize(1000, 800);
  page.show();
  ToggleSwitch *row = nullptr;
  // A row counts as settled only when it is enabled, no dialog is open, and both the switch and
  // its description give the same value. Checking them together catches a switch that disagrees
  // with its own text.
  const auto settled = [&](bool allowed) {
    return processUntil([&] {
      row = findShown<ToggleSwitch>(&page, QStringLiteral("playback-policy-0"));
      return row && row->isEnabled() && !openDialog(&page) && row->isChecked() == allowed &&
             row->accessibleDescription().endsWith(allowed ? " · playback policy allowed" : " · playback policy off");
    });
  };
  // An ASSERT inside this lambda leaves the lambda and not the test, so the checks after each call
  // still have to show that the action had an effect.
  const auto act = [&](const QString &action) {
    QAccessibleInterface *access = QAccessible::queryAccessibleInterface(row);
    ASSERT_NE(access, nullptr);
    ASSERT_NE(access->actionInterface(), nullptr);
    access->actionInterface()->doAction(action);
  };
  ASSERT_TRUE(settled(false));
  // The names are taken from the control itself, so an action it gains later is tested without
  // changing this test.
  const QStringList actions = QAccessible::queryAccessibleInterface(row)->actionInterface()->actionNames();
  // With an empty list the loop below would not run and would pass without checking anything.
  ASSERT_FALSE(actions.isEmpty());
  QDialog *dialog = nullptr;
  for (const QString &action : actions) {
    act(action);
    ASSERT_TRUE(processUntil([&] { return (dialog = openDialog(&page)) != nullptr; })) << action.toStdString();
    EXPECT_FALSE(row->isChecked()) << action.toStdString();
    findShown<QPushButton>(dialog, QStringLiteral("cancel-camera-playback-policy"))->click();
    // Waits for the cancelled dialog to go and the row to settle before the next action, or the
    // next search could find the previous dialog.
    EXPECT_TRUE(settled(false)) << action.toStdString();
  }
  // Every action was cancelled above; one of them is now confirmed, to show that this way of
  // asking also carries the change through to the server.
  act(actions.first());
  ASSERT_TRUE(processUntil([&] { return (dialog = openDialog(&page)) != nullptr; }));
  findShown<QPushButton>(dialog, QStringLiteral("confirm-camera-playback-policy"))->click();
  EXPECT_TRUE(settled(true));
  EXPECT_EQ(nextClipRecipients(), 2u);
  household->dispose();
}

// A member the owner removes leaves the future playback card as soon as the Members page learns of
// it, without the card's own refresh.
TEST_F(CameraPlaybackPolicyTest, ARevokedMemberLeavesTheFuturePlaybackCardWithoutARefresh) {
  auto household = std::make_unique<HouseholdSharingController>(
      std::make_shared<QuillfenceHouseholdSharingPort>(*sharing_), []() -> QCoro::Task<> { co_return; });
  waitForTask(household->configure(householdViewOf(*sharing_, accountId_, deviceKeyId_, spaceId_)));
  MembersScreen page(household.get(), controller_.get());
  page.resize(1000, 800);
  page.show();
  ASSERT_TRUE(processUntil([&] { return findShown<ToggleSwitch>(&page, QStringLiteral("playback-policy-0")); }));
  // The member list must be loaded and no work under way before the revision is read, since the
  // removal has to name the current one.
  ASSERT_TRUE(processUntil([&] { return household->state().sharing && !household->state().isBusy(); }));
  // Takes the first entry, which relies on Grace being the member listed there.
  const qint64 revision = household->state().sharing->members().front().membershipRevision();
  waitForTask(household->revokeMember(graceId_, revision));
  // Nothing here calls the policy controller, so its list can become empty only if the page passes
  // on the household change. Waiting for the ready phase as well rules out a list that is empty
  // just because it is being loaded.
  EXPECT_TRUE(processUntil([&] {
    return controller_->state().phase == CameraPlaybackPolicyPhase::ready && controller_->state().policies.empty();
  })) << controller_->state().policies.size()
      << " rows";
  EXPECT_EQ(findShown<ToggleSwitch>(&page, QStringLiteral("playback-policy-0")), nullptr);
}

// Checks the value types alone, without server or controller. The first case refuses an account id
// with a leading space, the second a grant revision of 0.
TEST(MemberCameraPlaybackPolicyTest, ValuesRefuseMalformedInput) {
  EXPECT_EQ(messageOf<CameraPlaybackPolicyFormatError>(
                [] { MemberCameraPlaybackPolicy(" a", "Grace", "cam", "Porch", 1, false, true); }),
            "invalid member camera playback policy");
  EXPECT_EQ(messageOf<CameraPlaybackPolicyFormatError>(
                [] { MemberCameraPlaybackPolicy("a", "Grace", "cam", "Porch", 0, false, true); }),
            "invalid member camera playback policy");
  const MemberCameraPlaybackPolicy policy("a", "Grace", "cam", "Porch", 4, false, true);
  // The policy is at revision 4, so a result of 5 is the one step expected and is applied.
  EXPECT_EQ(MemberCameraPlaybackPolicyUpdateResult("a", "cam", 5, true).applyTo(policy).expectedGrantRevision(), 5);
  // A result of 6 would skip a revision, meaning something else changed in between, so it is
  // refused even though member and camera match.
  EXPECT_EQ(messageOf<CameraPlaybackPolicyFormatError>(
                [&] { MemberCameraPlaybackPolicyUpdateResult("a", "cam", 6, true).applyTo(policy); }),
            "playback policy update scope mismatch");
  EXPECT_EQ(
      messageOf<CameraPlaybackPolicyFormatError>([] { MemberCameraPlaybackPolicyUpdateResult("", "c", 1, true); }),
      "invalid playback policy update result");
}

}  // namespace
}  // namespace qf::testing
