// The Members page and its dialogs with real widgets on two installations over the local service: the
// owner invites through the dialog and copies the code, the second installation pastes it, reviews and
// accepts it and sees its membership card, the owner confirms the code saved (its clipboard copy is
// removed then, unless the clipboard holds other text), sees the member listed, changes the live
// priority and revokes the member through the confirmations. Plus the dialog rules and the label
// rules as a table.
#include "../pairing/picture_qr_camera.h"
#include "members_rig.h"
#include "presentation/members/members_dialogs.h"
#include "presentation/members/members_labels.h"
#include "presentation/members/members_screen.h"
#include "presentation/common/section_heading.h"
#include "presentation/common/quillfence_theme.h"
#include "presentation/common/text_fallback_fonts.h"
#include "support/announcement_recorder.h"
#include "support/applied_theme.h"
#include "support/scaled_text.h"
#include "support/held_press.h"
#include "support/screen_text.h"
#include "support/text_contrast.h"
#include "support/text_fit.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QGlyphRun>
#include <QRawFont>
#include <QTextLayout>

#include <utility>

namespace qf {
namespace {

using testing::processUntil;

// Lets queued shows of freshly built controls run first.
template <typename T = QWidget>
T *find(QWidget *root, const QString &key) {
  QCoreApplication::processEvents();
  return root->findChild<T *>(key);
}

void click(QWidget *root, const QString &key) {
  auto *button = find<QAbstractButton>(root, key);
  ASSERT_NE(button, nullptr) << key.toStdString();
  ASSERT_TRUE(button->isEnabled()) << key.toStdString();
  button->click();
}

// Presses a confirmation's action once it is open.
void confirm(QWidget *root, const QString &actionKey) {
  ASSERT_TRUE(processUntil([&] { return find<QPushButton>(root, actionKey) != nullptr; }));
  find<QPushButton>(root, actionKey)->click();
}

bool shown(QWidget *root, const QString &key) {
  QWidget *widget = find(root, key);
  return widget && !widget->isHidden();
}

class MembersScreenTest : public testing::MembersFixture {
 protected:
  void SetUp() override {
    MembersFixture::SetUp();
    if (HasFatalFailure()) return;
    ownerPage_ = std::make_unique<MembersScreen>(ownerSharing_.get());
    memberPage_ = std::make_unique<MembersScreen>(memberSharing_.get());
    ownerPage_->resize(1000, 800);
    memberPage_->resize(1000, 800);
    ownerPage_->show();
    memberPage_->show();
  }
  void TearDown() override {
    ownerPage_.reset();
    memberPage_.reset();
    MembersFixture::TearDown();
  }

  // Invites through the dialog with Porch selected (Talk on) and returns the code shown.
  QString inviteThroughDialog() {
    click(ownerPage_.get(), QStringLiteral("invite-household-member"));
    auto *dialog = find<CreateInvitationDialog>(ownerPage_.get(), QStringLiteral("household-invite-dialog"));
    EXPECT_NE(dialog, nullptr);
    if (!dialog) return {};
    EXPECT_FALSE(find<QPushButton>(dialog, QStringLiteral("review-invitation-scope"))->isEnabled());
    find<QCheckBox>(dialog, QStringLiteral("invite-camera-") + porch_)->click();
    find<QPushButton>(dialog, QStringLiteral("invite-camera-talk-") + porch_)->click();
    click(dialog, QStringLiteral("review-invitation-scope"));
    EXPECT_TRUE(processUntil([&] { return find(dialog, QStringLiteral("create-reviewed-invitation")) != nullptr; }));
    click(dialog, QStringLiteral("create-reviewed-invitation"));
    EXPECT_TRUE(processUntil([&] { return shown(ownerPage_.get(), QStringLiteral("household-invitation-transfer")); }));
    auto *code = find<QLabel>(ownerPage_.get(), QStringLiteral("household-invitation-manual-code"));
    return code ? code->text() : QString();
  }

  std::unique_ptr<MembersScreen> ownerPage_;
  std::unique_ptr<MembersScreen> memberPage_;
};

// The transfer card puts its QR code beside the manual code once the card is 640 wide: the card's
// width counts, not the narrower row inside its insets.
TEST_F(MembersScreenTest, TheTransferCardSwitchesItsLayoutAtTheCardsOwnWidth) {
  ASSERT_FALSE(inviteThroughDialog().isEmpty());
  // The page polls while an invitation is pending and may build its cards again: both are found
  // afresh after every resize.
  QWidget *card = nullptr;
  QWidget *row = nullptr;
  const auto findCard = [&] {
    card = find(ownerPage_.get(), QStringLiteral("household-invitation-transfer"));
    row = find(ownerPage_.get(), QStringLiteral("household-invitation-transfer-row"));
    return card && row;
  };
  ASSERT_TRUE(findCard());
  bool sawCardAboveRow = false;
  for (int width = 600; width <= 760; width += 4) {
    ownerPage_->resize(width, 800);
    QApplication::processEvents();
    ASSERT_TRUE(findCard());
    const bool besides = static_cast<QBoxLayout *>(row->layout())->direction() == QBoxLayout::LeftToRight;
    EXPECT_EQ(besides, card->width() >= 640) << "card " << card->width() << ", row " << row->width();
    sawCardAboveRow = sawCardAboveRow || (card->width() >= 640 && row->width() < 640);
  }
  EXPECT_TRUE(sawCardAboveRow) << "the widths tried include a card of 640 whose row is narrower";

  // Exactly at both sides of the switch: a card of 639 stacks, a card of 640 stands side by side.
  const int insets = ownerPage_->width() - card->width();
  for (const int cardWidth : {639, 640, 639}) {
    ownerPage_->resize(cardWidth + insets, 800);
    QApplication::processEvents();
    ASSERT_TRUE(findCard());
    ASSERT_EQ(card->width(), cardWidth);
    EXPECT_LT(row->width(), cardWidth);
    const auto direction = static_cast<QBoxLayout *>(row->layout())->direction();
    EXPECT_EQ(direction, cardWidth >= 640 ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom) << cardWidth;
  }
}

// A short page (the second installation's own Space, with no camera yet) reads from its top: its
// heading stands at the page's margin, not in a band of empty room, and its actions stand beside or
// below the title, never above it.
TEST_F(MembersScreenTest, AShortPageStandsAtItsTopWithItsActionsBesideOrBelowTheTitle) {
  for (const QSize size : {QSize(360, 720), QSize(1000, 800), QSize(1920, 1080)}) {
    SCOPED_TRACE(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()).toStdString());
    memberPage_->resize(size);
    ASSERT_TRUE(processUntil([&] { return shown(memberPage_.get(), QStringLiteral("join-shared-space")); }));
    processUntil([] { return false; }, std::chrono::milliseconds(50));
    SectionHeading *heading = nullptr;
    for (SectionHeading *candidate : memberPage_->findChildren<SectionHeading *>()) {
      if (candidate->isVisibleTo(memberPage_.get()) && candidate->titleLabel()->text() == QStringLiteral("Members"))
        heading = candidate;
    }
    ASSERT_NE(heading, nullptr);
    const int top = heading->mapTo(memberPage_.get(), QPoint(0, 0)).y();
    EXPECT_LE(top, 48) << "the heading stands " << top << " px down a short page";
    const int titleTop = heading->titleLabel()->mapTo(memberPage_.get(), QPoint(0, 0)).y();
    const int joinTop =
        find(memberPage_.get(), QStringLiteral("join-shared-space"))->mapTo(memberPage_.get(), QPoint(0, 0)).y();
    EXPECT_GE(joinTop, titleTop) << "Join Space stands above the page's title";
  }
}

// A page's poll may still be reading the account when a test ends: the rig awaits both controllers'
// work before the installations go, so that read never runs on freed objects during the next set-up.
TEST_F(MembersScreenTest, ARefreshStillRunningWhenThePageCloses) {
  ASSERT_FALSE(inviteThroughDialog().isEmpty());
  ownerSharing_->requestRefresh();
  memberSharing_->requestRefresh();
  // One turn: each refresh has started its account read, which waits on its vault's lane.
  QCoreApplication::processEvents();
}

// The page draws itself anew as each refresh comes in (the pending invitation's poll, every 15 s). A press
// of "Copy code" under way then still copies the code, whether a person holds the mouse down or an
// assistive tool presses.
TEST_F(MembersScreenTest, ACopyUnderWayWhileARefreshComesInStillCopies) {
  const QString code = inviteThroughDialog();
  ASSERT_FALSE(code.isEmpty());
  for (const testing::HeldPress &press : testing::heldPresses()) {
    SCOPED_TRACE(press.name);
    QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
    waitForTask(ownerSharing_->settled());
    auto *copy = find<QAbstractButton>(ownerPage_.get(), QStringLiteral("copy-household-invitation"));
    ASSERT_NE(copy, nullptr);
    press.begin(copy);
    ownerSharing_->requestRefresh();
    waitForTask(ownerSharing_->settled());
    press.end(find<QAbstractButton>(ownerPage_.get(), QStringLiteral("copy-household-invitation")));
    EXPECT_TRUE(processUntil([&] { return QGuiApplication::clipboard()->text() == code; }, std::chrono::seconds(2)))
        << "the press copied nothing";
  }
}

TEST_F(MembersScreenTest, OwnerInvitesThroughScreensAndSecondInstallationJoinsAndIsManaged) {
  EXPECT_TRUE(shown(ownerPage_.get(), QStringLiteral("real-space-owner")));
  EXPECT_TRUE(shown(ownerPage_.get(), QStringLiteral("real-members-empty")));
  EXPECT_TRUE(shown(ownerPage_.get(), QStringLiteral("real-invitations-empty")));
  const QString code = inviteThroughDialog();
  ASSERT_FALSE(code.isEmpty());
  EXPECT_TRUE(shown(ownerPage_.get(), QStringLiteral("household-invitation-qr")));
  EXPECT_EQ(find(ownerPage_.get(), QStringLiteral("household-invitation-qr"))->accessibleName(),
            QStringLiteral("One-time household invitation QR code"));
  click(ownerPage_.get(), QStringLiteral("copy-household-invitation"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), code);
  EXPECT_TRUE(shown(ownerPage_.get(), QStringLiteral("household-invitation-copied")));
  // The notice shows whole, wrapped within the page.
  processUntil([] { return false; }, std::chrono::milliseconds(50));
  for (const QString &cut : testing::cutTexts(ownerPage_.get())) {
    EXPECT_FALSE(cut.contains(QStringLiteral("household-invitation-copied"))) << cut.toStdString();
  }

  // The second installation pastes the code, reviews it and accepts it.
  click(memberPage_.get(), QStringLiteral("join-shared-space"));
  auto *join = find<JoinInvitationDialog>(memberPage_.get(), QStringLiteral("household-join-dialog"));
  ASSERT_NE(join, nullptr);
  click(join, QStringLiteral("paste-household-invitation"));
  EXPECT_EQ(find<QPlainTextEdit>(join, QStringLiteral("household-invitation-code-entry"))->toPlainText(), code);
  click(join, QStringLiteral("review-household-invitation"));
  ASSERT_TRUE(processUntil([&] { return shown(memberPage_.get(), QStringLiteral("household-invitation-review")); }));
  click(memberPage_.get(), QStringLiteral("accept-household-invitation"));
  ASSERT_TRUE(processUntil([&] { return memberSharing_->state().phase == HouseholdSharingPhase::ready; }));
  reconfigureMember();
  EXPECT_TRUE(shown(memberPage_.get(), QStringLiteral("real-shared-space-membership")));
  EXPECT_EQ(find(memberPage_.get(), QStringLiteral("invite-household-member")), nullptr);

  // The owner confirms the code saved: the transfer card and the clipboard copy go.
  click(ownerPage_.get(), QStringLiteral("confirm-household-invitation-saved"));
  ASSERT_TRUE(processUntil([&] { return !ownerSharing_->state().transfer && !ownerSharing_->state().isBusy(); }));
  EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
  click(ownerPage_.get(), QStringLiteral("refresh-household-sharing"));
  const QString memberId = memberEnrollment_->accountId();
  ASSERT_TRUE(processUntil([&] { return shown(ownerPage_.get(), QStringLiteral("real-member-") + memberId); }));
  // The member's card shows its texts whole, the account id's descenders included.
  processUntil([] { return false; }, std::chrono::milliseconds(50));
  for (const QString &cut : testing::cutTexts(ownerPage_.get())) {
    EXPECT_FALSE(cut.contains(QStringLiteral("Account ID"))) << cut.toStdString();
  }

  // Live priority: choosing the value already set asks nothing; another one asks first.
  auto *chooser = find<QComboBox>(ownerPage_.get(),
                                  QStringLiteral("member-camera-priority-") + memberId + QStringLiteral("-") + porch_);
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(chooser->currentText(), QStringLiteral("Standard"));
  emit chooser->activated(1);
  EXPECT_EQ(find(ownerPage_.get(), QStringLiteral("confirm-member-camera-priority")), nullptr);
  emit chooser->activated(0);
  confirm(ownerPage_.get(), QStringLiteral("confirm-member-camera-priority"));
  ASSERT_TRUE(processUntil([&] {
    return ownerSharing_->state().successMessage ==
           QStringLiteral("The member’s future live-view priority was updated.");
  }));
  chooser = find<QComboBox>(ownerPage_.get(),
                            QStringLiteral("member-camera-priority-") + memberId + QStringLiteral("-") + porch_);
  EXPECT_EQ(chooser->currentText(), QStringLiteral("Primary"));

  click(ownerPage_.get(), QStringLiteral("revoke-member-") + memberId);
  confirm(ownerPage_.get(), QStringLiteral("confirm-revoke-household-member"));
  ASSERT_TRUE(processUntil([&] { return shown(ownerPage_.get(), QStringLiteral("member-avatar-revoked")); }));
  EXPECT_EQ(find(ownerPage_.get(), QStringLiteral("revoke-member-") + memberId), nullptr);
  // Its grants ended with it: the card names no camera and offers no priority for one.
  EXPECT_EQ(find(ownerPage_.get(), QStringLiteral("member-camera-priority-") + memberId + QStringLiteral("-") + porch_),
            nullptr);
  const QStringList card = testing::visibleTexts(find(ownerPage_.get(), QStringLiteral("real-member-") + memberId));
  EXPECT_TRUE(card.contains(QStringLiteral("No active camera grants."))) << card.join(QLatin1Char('|')).toStdString();
  EXPECT_FALSE(card.join(QLatin1Char('|')).contains(QStringLiteral("• "))) << card.join(QLatin1Char('|')).toStdString();
}

// The owner waiting on the page sees the acceptance arrive on its own; the poll runs only while an
// invitation is pending and the page is shown.
TEST_F(MembersScreenTest, TheOwnersPageShowsAnAcceptanceWithoutAClick) {
  ownerPage_->setPendingInvitationPoll(std::chrono::milliseconds(200));
  const QString code = inviteThroughDialog();
  ASSERT_FALSE(code.isEmpty());
  // The whole code shows in its box, wrapped, not cut at the box's side; a few lines fit the box, so it
  // has nothing more to scroll to.
  for (const QString &cut : testing::cutTexts(ownerPage_.get())) {
    EXPECT_FALSE(cut.contains(QStringLiteral("household-invitation-manual-code"))) << cut.toStdString();
  }
  // Looked up afresh at each look: the pending invitation's poll may draw the card anew at any turn of
  // the event loop, and the old box goes with it.
  const auto codeAndBox = [&]() -> std::pair<QLabel *, QScrollArea *> {
    auto *manual = find<QLabel>(ownerPage_.get(), QStringLiteral("household-invitation-manual-code"));
    QScrollArea *box = nullptr;
    for (QWidget *above = manual ? manual->parentWidget() : nullptr; above && !box; above = above->parentWidget()) {
      box = qobject_cast<QScrollArea *>(above);
    }
    return {manual, box};
  };
  const bool nothingToScroll = processUntil(
      [&] {
        const auto [manual, box] = codeAndBox();
        return manual && box && box->verticalScrollBar()->maximum() == 0;
      },
      std::chrono::seconds(5));
  const auto [manual, box] = codeAndBox();
  ASSERT_NE(manual, nullptr);
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(nothingToScroll) << "scroll range " << box->verticalScrollBar()->maximum() << ": " << manual->height()
                               << " in " << box->viewport()->height();
  EXPECT_TRUE(ownerPage_->pendingInvitationPollRunning());
  ownerPage_->hide();
  EXPECT_FALSE(ownerPage_->pendingInvitationPollRunning());
  ownerPage_->show();
  EXPECT_TRUE(ownerPage_->pendingInvitationPollRunning());

  QGuiApplication::clipboard()->setText(code);
  click(memberPage_.get(), QStringLiteral("join-shared-space"));
  auto *join = find<JoinInvitationDialog>(memberPage_.get(), QStringLiteral("household-join-dialog"));
  ASSERT_NE(join, nullptr);
  click(join, QStringLiteral("paste-household-invitation"));
  click(join, QStringLiteral("review-household-invitation"));
  ASSERT_TRUE(processUntil([&] { return shown(memberPage_.get(), QStringLiteral("household-invitation-review")); }));
  click(memberPage_.get(), QStringLiteral("accept-household-invitation"));
  ASSERT_TRUE(processUntil([&] { return memberSharing_->state().phase == HouseholdSharingPhase::ready; }));

  const QString memberId = memberEnrollment_->accountId();
  EXPECT_TRUE(processUntil([&] { return shown(ownerPage_.get(), QStringLiteral("real-member-") + memberId); },
                           std::chrono::seconds(20)));
  EXPECT_TRUE(processUntil([&] { return !ownerPage_->pendingInvitationPollRunning(); }));
}

TEST_F(MembersScreenTest, CopiedCodeLeavesTheClipboardWithThePageUnlessOtherTextWasCopied) {
  const QString code = inviteThroughDialog();
  ASSERT_FALSE(code.isEmpty());
  click(ownerPage_.get(), QStringLiteral("copy-household-invitation"));
  QGuiApplication::clipboard()->setText(QStringLiteral("a shopping list"));
  click(ownerPage_.get(), QStringLiteral("confirm-household-invitation-saved"));
  ASSERT_TRUE(processUntil([&] { return !ownerSharing_->state().transfer; }));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("a shopping list"));

  // A restored code copied, then the page hidden (another destination) or closed.
  waitForTask(ownerSharing_->createInvitation(yardScope(), inDays(1)));
  click(ownerPage_.get(), QStringLiteral("copy-household-invitation"));
  EXPECT_FALSE(QGuiApplication::clipboard()->text().isEmpty());
  ownerPage_->hide();
  EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
  ownerPage_->show();
  click(ownerPage_.get(), QStringLiteral("copy-household-invitation"));
  ownerPage_.reset();
  EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
}

TEST_F(MembersScreenTest, AScannedInvitationQrFillsTheJoinDialogForReview) {
  const QString code = inviteThroughDialog();
  ASSERT_FALSE(code.isEmpty());
  // The second installation's camera sees the code as a QR code.
  auto log = std::make_shared<testing::PictureCamera::Log>();
  memberPage_->setScanQrCode(testing::pictureQrScanLauncher(code, log));
  testing::OpenAppLockScope scope(memberPage_.get());
  QGuiApplication::clipboard()->clear();
  click(memberPage_.get(), QStringLiteral("join-shared-space"));
  auto *join = find<JoinInvitationDialog>(memberPage_.get(), QStringLiteral("household-join-dialog"));
  ASSERT_NE(join, nullptr);
  auto *entry = find<QPlainTextEdit>(join, QStringLiteral("household-invitation-code-entry"));
  click(join, QStringLiteral("scan-household-invitation"));
  ASSERT_TRUE(processUntil([&] { return entry->toPlainText() == code; }));
  ASSERT_TRUE(processUntil([&] { return log->releases == 1; })) << "the scanner closed and gave the camera back";
  EXPECT_TRUE(find<QPushButton>(join, QStringLiteral("scan-household-invitation"))->isEnabled());
  click(join, QStringLiteral("review-household-invitation"));
  ASSERT_TRUE(processUntil([&] { return shown(memberPage_.get(), QStringLiteral("household-invitation-review")); }));
  EXPECT_TRUE(memberSharing_->state().review.has_value());
}

TEST_F(MembersScreenTest, JoinDialogRefusesAnEmptyCodeAndClearsARefusedOneWhileThePageSaysWhy) {
  click(memberPage_.get(), QStringLiteral("join-shared-space"));
  auto *join = find<JoinInvitationDialog>(memberPage_.get(), QStringLiteral("household-join-dialog"));
  ASSERT_NE(join, nullptr);
  EXPECT_EQ(join->windowTitle(), QStringLiteral("Join a shared Space"));
  EXPECT_EQ(find(join, QStringLiteral("scan-household-invitation")), nullptr) << "no scanner, no scan action";
  QGuiApplication::clipboard()->clear();
  click(join, QStringLiteral("paste-household-invitation"));
  auto *entry = find<QPlainTextEdit>(join, QStringLiteral("household-invitation-code-entry"));
  EXPECT_TRUE(entry->toPlainText().isEmpty());
  // The code is a bearer secret: the input method is told to suggest, correct, capitalise and learn
  // nothing of it.
  const Qt::InputMethodHints bearer = Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase;
  EXPECT_EQ(Qt::InputMethodHints(entry->inputMethodQuery(Qt::ImHints).toInt()) & bearer, bearer);
  // Nothing entered: the dialog says what is missing, and a screen reader hears it at once.
  testing::AnnouncementRecorder announcements;
  click(join, QStringLiteral("review-household-invitation"));
  auto *error = find<QLabel>(join, QStringLiteral("household-invitation-code-error"));
  EXPECT_EQ(error->text(), QStringLiteral("Paste or scan an invitation code."));
  EXPECT_TRUE(error->isVisible());
  if (announcements.listening()) {
    EXPECT_EQ(announcements.alerts, QStringList{QStringLiteral("Paste or scan an invitation code.")});
  }

  // A code with one character mistyped: refused, and, being a bearer secret, not left on screen; the
  // page behind says what went wrong.
  const QString code = inviteThroughDialog();
  ASSERT_FALSE(code.isEmpty());
  QString mistyped = code;
  mistyped[mistyped.size() / 2] =
      mistyped.at(mistyped.size() / 2) == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
  entry->setPlainText(mistyped);
  click(join, QStringLiteral("review-household-invitation"));
  ASSERT_TRUE(processUntil([&] { return error->text() == QStringLiteral("The invitation could not be reviewed."); }));
  EXPECT_TRUE(entry->toPlainText().isEmpty());
  EXPECT_TRUE(join->isVisible());
  const QString why = QStringLiteral("This invitation code is invalid, expired, revoked, or unavailable.");
  EXPECT_TRUE(shown(memberPage_.get(), QStringLiteral("household-sharing-error")));
  EXPECT_TRUE(testing::visibleTexts(memberPage_.get()).contains(why));
  // The page's reason is covered by the dialog: the dialog gives it too, and both are read out.
  auto *reason = find<QLabel>(join, QStringLiteral("household-invitation-review-reason"));
  ASSERT_NE(reason, nullptr);
  EXPECT_TRUE(reason->isVisible());
  EXPECT_EQ(reason->text(), why);
  EXPECT_EQ(error->accessibleName(), QStringLiteral("The invitation could not be reviewed. ") + why);
  if (announcements.listening()) {
    EXPECT_TRUE(announcements.alerts.contains(QStringLiteral("The invitation could not be reviewed. ") + why))
        << announcements.alerts.join(QStringLiteral(" | ")).toStdString();
  }
  // Asked again with nothing entered, the dialog says what is missing, and no stale reason.
  click(join, QStringLiteral("review-household-invitation"));
  EXPECT_EQ(error->text(), QStringLiteral("Paste or scan an invitation code."));
  EXPECT_FALSE(reason->isVisible());

  // Entered again, the right code is reviewed.
  entry->setPlainText(code);
  click(join, QStringLiteral("review-household-invitation"));
  ASSERT_TRUE(processUntil([&] { return shown(memberPage_.get(), QStringLiteral("household-invitation-review")); }));

  // A paste longer than any code is cut to the entry's limit.
  click(memberPage_.get(), QStringLiteral("join-shared-space"));
  join = find<JoinInvitationDialog>(memberPage_.get(), QStringLiteral("household-join-dialog"));
  ASSERT_NE(join, nullptr);
  find<QPlainTextEdit>(join, QStringLiteral("household-invitation-code-entry"))->setPlainText(QString(600, 'x'));
  EXPECT_EQ(find<QPlainTextEdit>(join, QStringLiteral("household-invitation-code-entry"))->toPlainText().size(), 512);
}

// Where a label's text misses glyphs: characters drawn as the missing-glyph box, or drawn in a family
// that is neither the text family nor one of its packaged fallbacks. Empty when every character is
// drawn by the packaged fonts.
QStringList glyphFaults(const QLabel *label) {
  const QStringList packaged = QStringList(QString::fromLatin1(QuillfenceTheme::kFontFamily)) + textFallbackFamilies();
  QTextLayout layout(label->text(), label->font());
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  QStringList faults;
  for (const QGlyphRun &run : layout.glyphRuns()) {
    const QString family = run.rawFont().familyName();
    if (!packaged.contains(family, Qt::CaseInsensitive)) faults << QStringLiteral("drawn in %1").arg(family);
    for (const quint32 glyph : run.glyphIndexes()) {
      if (glyph == 0) faults << QStringLiteral("a missing glyph in %1").arg(family);
    }
  }
  return faults;
}

// A member's display name is drawn as it was accepted, in whatever script and with emoji: each one
// shows on the owner's page without a missing-glyph box, in the packaged fonts, and the page shows
// every text whole at the three window sizes and both text scales.
TEST_F(MembersScreenTest, MemberNamesInOtherScriptsAndWithEmojiAreDrawnAsTyped) {
  testing::AppliedTheme theme;
  waitForTask(ownerSharing_->createInvitation(porchScope(), inDays(1)));
  ASSERT_TRUE(ownerSharing_->state().transfer);
  waitForTask(memberSharing_->previewTransferCode(ownerSharing_->state().transfer->transferCode()));
  waitForTask(memberSharing_->acceptReviewedInvitation());
  const QString memberId = memberEnrollment_->accountId();
  const QString names[] = {QStringLiteral("Grace \U0001F33B"),
                           QStringLiteral("Ирина"),
                           QStringLiteral("Ελένη"),
                           QStringLiteral("王芳"),
                           QStringLiteral("نور"),
                           QStringLiteral("प्रिया"),
                           QStringLiteral("สมชาย"),
                           QStringLiteral("ቤት"),
                           QStringLiteral("ཁྱིམ")};
  const auto nameLabel = [&](const QString &name) -> QLabel * {
    QWidget *card = find(ownerPage_.get(), QStringLiteral("real-member-") + memberId);
    if (!card) return nullptr;
    for (QLabel *label : card->findChildren<QLabel *>()) {
      if (label->text() == name && label->isVisibleTo(ownerPage_.get())) return label;
    }
    return nullptr;
  };
  for (const QString &name : names) {
    SCOPED_TRACE(name.toStdString());
    EXPECT_TRUE(packagedFontsDraw(name));
    server_.sharing().setDisplayName(memberId, name);
    ownerSharing_->requestRefresh();
    ASSERT_TRUE(processUntil([&] { return nameLabel(name) != nullptr; }));
    const QStringList faults = glyphFaults(nameLabel(name));
    EXPECT_TRUE(faults.isEmpty()) << faults.join(QStringLiteral(", ")).toStdString();
  }

  server_.sharing().setDisplayName(memberId, names[0]);
  ownerSharing_->requestRefresh();
  ASSERT_TRUE(processUntil([&] { return nameLabel(names[0]) != nullptr; }));
  const QSize sizes[] = {QSize(360, 720), QSize(1100, 760), QSize(1920, 1080)};
  for (const double scale : {1.0, 1.25}) {
    testing::ScaledText text(scale);
    const QStringList cut = testing::cutTextsAtSizes(
        ownerPage_.get(), sizes, QStringLiteral("Members at %1x").arg(scale), std::chrono::milliseconds(50));
    EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
  }
}

AccountSpaceView viewWithCameras(int count) {
  AccountSpaceViewFields fields;
  fields.accountId = QString(21, QLatin1Char('B')) + QLatin1Char('A');
  fields.deviceKeyId = QString(21, QLatin1Char('C')) + QLatin1Char('A');
  fields.spaceId = QString(21, QLatin1Char('D')) + QLatin1Char('A');
  fields.homeSpaceId = fields.spaceId;
  fields.spaceName = QStringLiteral("Home");
  fields.timeZone = QStringLiteral("UTC");
  fields.membershipRole = QStringLiteral("owner");
  fields.cameraSnapshotAtUtcMs = 1'700'000'000'000;
  for (int i = 0; i < count; ++i) {
    AccountSpaceCameraView camera;
    camera.id = QStringLiteral("cam%1").arg(i, 2, 10, QLatin1Char('0')) + QString(17, QLatin1Char('x'));
    camera.name = QStringLiteral("Camera %1").arg(i);
    camera.cameraSnapshotAtUtcMs = fields.cameraSnapshotAtUtcMs;
    fields.cameras.push_back(camera);
  }
  return AccountSpaceView(std::move(fields));
}

TEST(MembersInviteDialogTest, SixteenCamerasAreTheCapAndBackIsOfferedBeforeTheFirstAttemptOnly) {
  const AccountSpaceView view = viewWithCameras(17);
  CreateInvitationDialog dialog(nullptr, view);
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Invite a household viewer"));
  dialog.resize(560, 600);
  dialog.show();
  QCoreApplication::processEvents();
  for (QLabel *label : dialog.findChildren<QLabel *>()) {
    if (!label->isVisibleTo(&dialog) || label->text().isEmpty()) continue;
    EXPECT_GE(label->mapTo(&dialog, QPoint()).x(), 24) << "flush with the edge: " << label->text().toStdString();
  }
  const auto box = [&](int i) {
    return dialog.findChild<QCheckBox *>(QStringLiteral("invite-camera-") + view.cameras()[i].id);
  };
  for (int i = 0; i < 16; ++i) box(i)->click();
  EXPECT_FALSE(box(16)->isEnabled());
  EXPECT_TRUE(box(0)->isEnabled());
  box(0)->click();
  EXPECT_TRUE(box(16)->isEnabled());
  click(&dialog, QStringLiteral("review-invitation-scope"));
  EXPECT_TRUE(dialog.isReviewing());
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Review invitation scope"));
  auto *secondary = dialog.findChild<QPushButton *>(QStringLiteral("invitation-dialog-secondary"));
  EXPECT_EQ(secondary->text(), QStringLiteral("Back"));
  secondary->click();
  EXPECT_FALSE(dialog.isReviewing());
}

// An owner whose Space has no cameras sees "Invite" disabled, and its "+" still drawn at 3:1 on the
// disabled button's fill, as every text, icon and box of the page is at its contrast.
TEST_F(MembersScreenTest, ADisabledInviteStillShowsItsIcon) {
  testing::AppliedTheme theme;
  ownerPage_.reset();
  waitForTask(ownerSharing_->configure(viewWithCameras(0)));
  MembersScreen page(ownerSharing_.get());
  page.resize(360, 720);
  page.show();
  QPushButton *invite = nullptr;
  ASSERT_TRUE(processUntil([&] {
    invite = find<QPushButton>(&page, QStringLiteral("invite-household-member"));
    return invite && invite->isVisible();
  }));
  ASSERT_FALSE(invite->isEnabled());
  const QStringList faint = testing::lowContrastTexts(&page);
  EXPECT_TRUE(faint.isEmpty()) << faint.join(QLatin1Char('\n')).toStdString();
}

TEST(MembersLabelsTest, ExpiryDurationStatusAndPermissionWords) {
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000, Qt::UTC);
  const struct {
    qint64 seconds;
    const char *label;
  } expiries[] = {{20, "in 1 min"},
                  {30, "in 1 min"},
                  {59 * 60, "in 59 min"},
                  {60 * 60, "in 1 hr"},
                  {47 * 3600 + 59 * 60, "in 47 hr"},
                  {48 * 3600, "in 2 days"},
                  {0, "expired"},
                  {-5, "expired"}};
  for (const auto &entry : expiries) {
    EXPECT_EQ(membersExpiryLabel(now.addSecs(entry.seconds), now), QString::fromUtf8(entry.label)) << entry.seconds;
  }
  EXPECT_EQ(invitationDurationLabel(3'600), QStringLiteral("1 hour"));
  EXPECT_EQ(invitationDurationLabel(86'400), QStringLiteral("24 hours"));
  EXPECT_EQ(invitationDurationLabel(604'800), QStringLiteral("7 days"));
  EXPECT_EQ(invitationDurationLabel(7'200), QStringLiteral("2 hours"));
  EXPECT_EQ(membersTitleStatus(QStringLiteral("pending")), QStringLiteral("Pending"));
  EXPECT_EQ(membersTitleStatus(QStringLiteral("not_pending")), QStringLiteral("Not Pending"));
  EXPECT_EQ(membersTitleRole(QString()), QString());
  EXPECT_EQ(membersAuthorizedCameras(1), QStringLiteral("1 authorized camera"));
  EXPECT_EQ(membersAuthorizedCameras(0), QStringLiteral("0 authorized cameras"));
  EXPECT_EQ(
      membersPermissionLabel({ControlPlaneCameraPermission::cameraControl, ControlPlaneCameraPermission::liveView}),
      QStringLiteral("Live view · Camera control"));
}

}  // namespace
}  // namespace qf
