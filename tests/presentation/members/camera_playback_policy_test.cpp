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

#include <QDialog>
#include <QLabel>
#include <QPushButton>

namespace qf::testing {
namespace {

using Phase = CameraPlaybackPolicyPhase;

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
    const auto request = waitForTask(member_->ownerRequest("Grace", "Flat", "UTC"));
    const AccountEnrollment grace = waitForTask(member_->service.bootstrapOwnerOrResume(request));
    graceId_ = grace.accountId();
    server_.sharing().setDisplayName(graceId_, QStringLiteral("Grace"));
    server_.sharing().shareCamera(spaceId_, graceId_, cameraId_);
    const SecretBytes graceToken = waitForTask(member_->service.authenticateEnrollment()).accessToken();
    const AccountDeviceIdentity graceDevice = waitForTask(member_->identities.loadOrCreate());
    graceKey_ = std::make_unique<ErasableX25519KeyPair>(ErasableX25519KeyPair::fromSeed(byteView(QByteArray(32, 'G'))));
    waitForTask(ownerClient_->registerDeviceMediaKey(
        graceToken,
        ControlPlaneDeviceMediaKeyRegistrationAttempt::fromIdentity(
            graceId_, grace.deviceKeyId(), b64(QByteArray(32, 'k')), *graceKey_, server_.origin()),
        graceDevice));

    invites_ = std::make_unique<InviteCreationAttemptVault>(owner_->store);
    selections_ = std::make_unique<AccountSpaceSelectionVault>(owner_->store);
    sharing_ = std::make_unique<ControlPlaneHouseholdSharingService>(owner_->enrollments, owner_->sessions,
                                                                     owner_->service, *invites_, *selections_,
                                                                     [this] { return owner_->makeClient(); });
    ControlPlaneHouseholdSharingService *sharing = sharing_.get();
    ControlPlaneEncryptedEventMediaClient *writer = ownerClient_.get();
    const SecretBytes token = accessToken_;
    controller_ = std::make_unique<CameraPlaybackPolicyController>(std::make_unique<QuillfenceCameraPlaybackPolicyPort>(
        [sharing](QString spaceId) { return sharing->loadSharing(std::move(spaceId)); },
        [writer, token](QString spaceId, QString accountId, QString cameraId, qint64 revision, bool allowed) {
          return writer->updatePlaybackPolicy(token, std::move(accountId), std::move(cameraId), revision, allowed,
                                              std::move(spaceId));
        }));
  }
  void TearDown() override {
    controller_->dispose();
    waitForTask(ownerClient_->close());
  }

  // The recipients the service names to the camera for its next clip.
  std::size_t nextClipRecipients() {
    const QString path = dir_.filePath(QStringLiteral("next%1.qfc").arg(++clips_));
    UploadedClip clip = encryptClip(eventClip(4096), path);
    const auto upload = uploadAttempt(clip, static_cast<char>('a' + clips_));
    const auto credential = waitForTask(ownerClient_->createUpload(upload, *camera_));
    const ControlPlaneRecipientSetAttempt attempt(spaceId_, cameraId_, credential.assetId(), 1, cameraDeviceKeyId_,
                                                  server_.origin());
    return waitForTask(ownerClient_->recipientSet(attempt, *camera_, upload)).recipients().size();
  }

  std::unique_ptr<ControlPlaneEncryptedEventMediaClient> ownerClient_;
  std::unique_ptr<ControlPlaneClientStack> member_;
  std::unique_ptr<ErasableX25519KeyPair> graceKey_;
  QString graceId_;
  std::unique_ptr<InviteCreationAttemptVault> invites_;
  std::unique_ptr<AccountSpaceSelectionVault> selections_;
  std::unique_ptr<ControlPlaneHouseholdSharingService> sharing_;
  std::unique_ptr<CameraPlaybackPolicyController> controller_;
};

TEST_F(CameraPlaybackPolicyTest, FuturePlaybackOffLeavesTheMemberOutOfTheNextClipsRecipients) {
  waitForTask(controller_->configure(spaceId_));
  ASSERT_EQ(controller_->state().phase, Phase::ready);
  ASSERT_EQ(controller_->state().policies.size(), 1u);
  const MemberCameraPlaybackPolicy off = controller_->state().policies.front();
  EXPECT_EQ(off.accountId(), graceId_);
  EXPECT_EQ(off.memberDisplayName(), "Grace");
  EXPECT_FALSE(off.playbackAllowed());
  EXPECT_TRUE(off.recipientKeyReady());
  EXPECT_EQ(off.memberReference().size(), 12);
  EXPECT_FALSE(off.toString().contains(graceId_));
  EXPECT_EQ(nextClipRecipients(), 1u);

  waitForTask(controller_->updateConfirmed(true, off));
  ASSERT_EQ(controller_->state().phase, Phase::ready);
  const MemberCameraPlaybackPolicy on = controller_->state().policies.front();
  EXPECT_TRUE(on.playbackAllowed());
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
  EXPECT_EQ(controller_->state().phase, Phase::failure);
  EXPECT_TRUE(controller_->state().message->startsWith("The policy list changed"));
}

// Lets queued shows and deletions of rebuilt controls run first.
template <typename T = QWidget>
T *findShown(QWidget *root, const QString &key) {
  QCoreApplication::processEvents();
  for (T *found : root->findChildren<T *>(key)) {
    if (!found->isHidden()) return found;
  }
  return nullptr;
}

QDialog *openDialog(QWidget *root) {
  for (QDialog *dialog : root->findChildren<QDialog *>()) {
    if (dialog->isVisible()) return dialog;
  }
  return nullptr;
}

bool showsText(QWidget *root, const QString &text) {
  for (QLabel *label : root->findChildren<QLabel *>()) {
    if (!label->isHidden() && label->text() == text) return true;
  }
  return false;
}

TEST_F(CameraPlaybackPolicyTest, TheOwnersMembersPageConfirmsEachChangeAndShowsRowsFiftyAtATime) {
  auto household = std::make_unique<HouseholdSharingController>(
      std::make_shared<QuillfenceHouseholdSharingPort>(*sharing_), []() -> QCoro::Task<> { co_return; });
  waitForTask(household->configure(householdViewOf(*sharing_, accountId_, deviceKeyId_, spaceId_)));
  MembersScreen page(household.get(), controller_.get());
  page.resize(1000, 800);
  page.show();

  // The card configures the controller with the page's Space and lists Grace on the porch camera.
  ToggleSwitch *row = nullptr;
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
  EXPECT_FALSE(row->isChecked());
  findShown<QPushButton>(dialog, QStringLiteral("cancel-camera-playback-policy"))->click();
  ASSERT_TRUE(processUntil([&] { return openDialog(&page) == nullptr; }));
  EXPECT_EQ(controller_->state().policies.front(), grace);
  EXPECT_EQ(nextClipRecipients(), 1u);

  // Confirmed, Grace's devices become recipients of the next clip, and the card says so.
  row->click();
  ASSERT_TRUE(processUntil([&] { return (dialog = openDialog(&page)) != nullptr; }));
  EXPECT_EQ(findShown<QPushButton>(dialog, QStringLiteral("confirm-camera-playback-policy"))->text(),
            "Allow future playback");
  findShown<QPushButton>(dialog, QStringLiteral("confirm-camera-playback-policy"))->click();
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
  EXPECT_EQ(findShown<CameraPlaybackPolicySection>(&page, QStringLiteral("camera-playback-policy-section")), section);

  row->click();
  ASSERT_TRUE(processUntil([&] { return (dialog = openDialog(&page)) != nullptr; }));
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
    const QString id = b64(QByteArray(15, 'm') + QByteArray(1, static_cast<char>(member)));
    server_.sharing().setDisplayName(id, QStringLiteral("Member %1").arg(member, 3, 10, QLatin1Char('0')));
    server_.sharing().shareCamera(spaceId_, id, cameraId_);
  }
  findShown<QAbstractButton>(&page, QStringLiteral("refresh-camera-playback-policies"))->click();
  ASSERT_TRUE(processUntil([&] {
    return controller_->state().phase == CameraPlaybackPolicyPhase::ready &&
           controller_->state().policies.size() == 120;
  }));
  const struct {
    int rows;
    QString more;
  } pages[] = {{50, "Show 50 more policies"}, {100, "Show 20 more policies"}, {120, QString()}};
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
  auto *keyless = findShown<ToggleSwitch>(&page, QStringLiteral("playback-policy-1"));
  ASSERT_NE(keyless, nullptr);
  EXPECT_FALSE(keyless->isEnabled());
  EXPECT_TRUE(keyless->accessibleDescription().endsWith(" · recipient key not ready · no new envelope or grant"));
  household->dispose();
}

TEST(MemberCameraPlaybackPolicyTest, ValuesRefuseMalformedInput) {
  EXPECT_EQ(messageOf<CameraPlaybackPolicyFormatError>(
                [] { MemberCameraPlaybackPolicy(" a", "Grace", "cam", "Porch", 1, false, true); }),
            "invalid member camera playback policy");
  EXPECT_EQ(messageOf<CameraPlaybackPolicyFormatError>(
                [] { MemberCameraPlaybackPolicy("a", "Grace", "cam", "Porch", 0, false, true); }),
            "invalid member camera playback policy");
  const MemberCameraPlaybackPolicy policy("a", "Grace", "cam", "Porch", 4, false, true);
  EXPECT_EQ(MemberCameraPlaybackPolicyUpdateResult("a", "cam", 5, true).applyTo(policy).expectedGrantRevision(), 5);
  EXPECT_EQ(messageOf<CameraPlaybackPolicyFormatError>(
                [&] { MemberCameraPlaybackPolicyUpdateResult("a", "cam", 6, true).applyTo(policy); }),
            "playback policy update scope mismatch");
  EXPECT_EQ(
      messageOf<CameraPlaybackPolicyFormatError>([] { MemberCameraPlaybackPolicyUpdateResult("", "c", 1, true); }),
      "invalid playback policy update result");
}

}  // namespace
}  // namespace qf::testing
