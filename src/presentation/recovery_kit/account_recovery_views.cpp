/*
 * Builds the pieces of the Recovery Kit flow as free functions: header, summary, status pill,
 * banner, progress and one card per situation. The builders pass no parent to what they create, so
 * the caller has to place the returned widget in a layout or own it. Nothing is remembered between
 * calls: a phase, status or flag goes in, a finished widget comes out, and a changed state needs a
 * newly built one. Control comes back only through the callbacks given for the buttons. The two
 * clipboard functions at the end form a pair, the second removing what the first put there.
 */
#include "presentation/recovery_kit/account_recovery_views.h"

#include "presentation/account_parts/account_cards.h"
#include "presentation/common/live_region.h"
#include "presentation/common/progress_ring.h"
#include "presentation/common/status_pill.h"
#include "presentation/common/surface_card.h"
#include "presentation/parts/screen_parts.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace qf {
namespace {

using Phase = AccountRecoveryPhase;
namespace tones = account_tones;

// Installs the layout on the widget at once, so the widget must not have a layout yet; Qt refuses
// a second one. The margins are zero because the padding comes from the surrounding card, and a
// margin here would add to it.
QVBoxLayout *recoveryColumn(QWidget *widget, int spacing = 12) {
  auto *column = new QVBoxLayout(widget);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(spacing);
  return column;
}

// The key becomes the object name under which the button can be found. An empty callback is
// allowed and gives a button that does nothing when clicked.
QPushButton *recoveryButton(const QString &text, ButtonKind kind, std::optional<IconName> icon, const QString &key,
                            std::function<void()> onClick) {
  QPushButton *button = themedButton(text, kind, icon);
  button->setObjectName(key);
  // The lambda holds its own copy of the callback, so the caller's may go out of scope. With the
  // button as context object the connection, and that copy, end with the button.
  QObject::connect(button, &QPushButton::clicked, button, [onClick] {
    if (onClick) onClick();
  });
  return button;
}

// Without a key the object name stays unset, which boundaryCard relies on for its cards.
QWidget *plainCard(QWidget *content, const QString &key = {}) {
  auto *card = new SurfaceCard(content, QMargins(18, 16, 18, 16));
  if (!key.isEmpty()) card->setObjectName(key);
  return card;
}

QWidget *boundaryCard(IconName icon, QRgb tone, const QString &title, const QString &text) {
  auto *content = new QWidget;
  auto *row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  // Aligned to the top so that the icon stays beside the title when the text below it wraps over
  // several lines.
  row->addWidget(new IconView(icon, QColor::fromRgb(tone), 22), 0, Qt::AlignTop);
  auto *texts = new QWidget;
  QVBoxLayout *column = recoveryColumn(texts, 4);
  column->addWidget(plainTextLabel(title, QuillfenceTextStyle::labelLarge));
  column->addWidget(plainTextLabel(text, QuillfenceTextStyle::bodyMedium));
  // The stretch gives the texts all the width the icon leaves, which is what the wrapped lines are
  // laid out in.
  row->addWidget(texts, 1);
  return plainCard(content);
}

// The tone stays a plain QRgb, as in the tone constants, and becomes a QColor only where the pill
// is built.
struct PillLook {
  QString label;
  QRgb tone;
  IconName icon;
};

// The one table from phase to pill, used for both the pill and its label text. Phases that share a
// look are grouped, so the pill reads the same before and during the local finish, and also while
// a kit is shown and while its saving is being confirmed. The switch has no default, which lets a
// compiler warn when a new phase is not listed.
PillLook pillLook(Phase phase) {
  switch (phase) {
    case Phase::loading: return {QStringLiteral("Checking status"), tones::kInformation, "search"_icon};
    case Phase::notConfigured: return {QStringLiteral("Not configured"), tones::kWarning, "shield"_icon};
    case Phase::configured: return {QStringLiteral("Configured"), tones::kSuccess, "verified-user"_icon};
    case Phase::committedLocalSavePending:
    case Phase::finishingLocalSave:
      return {QStringLiteral("Server committed · local save pending"), tones::kError, "sync-problem"_icon};
    case Phase::presentingKit:
    case Phase::confirmingSaved: return {QStringLiteral("Save confirmation required"), tones::kWarning, "save"_icon};
    case Phase::complete: return {QStringLiteral("Recovery complete"), tones::kSuccess, "task-done"_icon};
    case Phase::error: return {QStringLiteral("Needs attention"), tones::kError, "error"_icon};
    case Phase::setupReconciliationRequired:
      return {QStringLiteral("Recovery Kit validity unknown"), tones::kError, "sync-problem"_icon};
    case Phase::redemptionReconciliationRequired:
      return {QStringLiteral("Redemption outcome unknown"), tones::kError, "sync-problem"_icon};
    case Phase::disconnectedReady: return {QStringLiteral("Ready to redeem"), tones::kInformation, "key"_icon};
    case Phase::configuring:
    case Phase::rotating:
    case Phase::redeeming: return {QStringLiteral("Working"), tones::kInformation, "sync"_icon};
  }
  // Reached only by a value that no case lists; without it the function would run off its end.
  return {QStringLiteral("Working"), tones::kInformation, "sync"_icon};
}

}  // namespace

// Converts to UTC before taking the date, so the day can differ from the local one: 01:30 on 5
// March 2024 at UTC+2 gives "2024-03-04 UTC". Month and day are padded to two digits, and the
// digits do not depend on the user's locale.
QString formatRecoveryUtcDate(const QDateTime &time) {
  const QDate date = time.toUTC().date();
  return QString::number(date.year()) + QLatin1Char('-') +
         QStringLiteral("%1").arg(date.month(), 2, 10, QLatin1Char('0')) + QLatin1Char('-') +
         QStringLiteral("%1").arg(date.day(), 2, 10, QLatin1Char('0')) + QStringLiteral(" UTC");
}

// Goes through the same table as the pill, so the two texts cannot drift apart.
QString recoveryLiveStatusLabel(Phase phase) { return pillLook(phase).label; }

// Tells apart the operations that the pill merges into "Working". Phases without their own text,
// such as finishingLocalSave, take the default, so a newly added phase gets the generic text with
// no compiler hint from this switch.
QString recoveryProgressLabel(Phase phase) {
  switch (phase) {
    case Phase::loading: return QStringLiteral("Checking Recovery Kit status…");
    case Phase::configuring: return QStringLiteral("Creating Recovery Kit…");
    case Phase::rotating: return QStringLiteral("Rotating Recovery Kit…");
    case Phase::redeeming: return QStringLiteral("Validating and committing recovery…");
    default: return QStringLiteral("Working…");
  }
}

// The close button only runs the callback and closes nothing itself, which leaves the decision
// whether closing is allowed to the caller.
QWidget *recoveryHeader(AccountRecoveryEntryPoint entryPoint, std::function<void()> onClose) {
  auto *header = new QWidget;
  header->setObjectName(QStringLiteral("account-recovery-header"));
  auto *row = new QHBoxLayout(header);
  // Close to the sheet's edges, so that a compact window's title keeps two words a line at larger text.
  row->setContentsMargins(16, 14, 8, 14);
  row->setSpacing(10);
  row->addWidget(new IconTile("shield"_icon, QColor::fromRgb(tones::kSuccess), 40, false), 0, Qt::AlignTop);
  auto *titles = new QWidget;
  QVBoxLayout *column = recoveryColumn(titles, 2);
  column->addWidget(plainTextLabel(QStringLiteral("RECOVERY KIT"), QuillfenceTextStyle::labelSmall));
  column->addWidget(plainTextLabel(entryPoint == AccountRecoveryEntryPoint::connectedHomeOwner
                                       ? QStringLiteral("Protect owner account access")
                                       : QStringLiteral("Recover after all viewer devices are lost"),
                                   QuillfenceTextStyle::titleLarge));
  // Takes the spare width, which keeps the close button at the right edge.
  row->addWidget(titles, 1);
  auto *close = new QToolButton;
  close->setObjectName(QStringLiteral("account-recovery-close"));
  setButtonIcon(close, "close"_icon, QColor::fromRgb(theme_colors::kStrongText), 22);
  close->setToolTip(QStringLiteral("Close Recovery Kit"));
  // The button shows an icon and no text, so a screen reader needs this name to read out.
  close->setAccessibleName(QStringLiteral("Close Recovery Kit"));
  QObject::connect(close, &QToolButton::clicked, close, [onClose] {
    if (onClose) onClose();
  });
  row->addWidget(close, 0, Qt::AlignTop);
  return header;
}

// Only the heading and the first paragraph depend on the entry point; the three cards are the same
// for both texts. The test is for disconnectedRedemption, while recoveryHeader tests for
// connectedHomeOwner, so a further entry point would get the redemption title there and the
// general text here. Check both when adding one.
QWidget *recoveryBoundarySummary(AccountRecoveryEntryPoint entryPoint) {
  const bool redemption = entryPoint == AccountRecoveryEntryPoint::disconnectedRedemption;
  auto *summary = new QWidget;
  summary->setObjectName(QStringLiteral("account-recovery-boundaries"));
  QVBoxLayout *column = recoveryColumn(summary);
  column->addWidget(
      plainTextLabel(redemption ? QStringLiteral("Lost all viewer devices?") : QStringLiteral("Recovery boundaries"),
                     QuillfenceTextStyle::titleMedium));
  column->addWidget(plainTextLabel(
      redemption ? QStringLiteral("A saved Recovery Kit can authorize one replacement owner device without a surviving "
                                  "signed-in viewer.")
                 : QStringLiteral("Configure a separate offline Recovery Kit before every viewer-capable owner device "
                                  "is lost."),
      QuillfenceTextStyle::bodyMedium));
  column->addWidget(boundaryCard("home-and-work"_icon, tones::kSuccess, QStringLiteral("What recovery preserves"),
                                 QStringLiteral("Spaces, memberships, and camera-only device enrollments stay on the "
                                                "server.")));
  column->addWidget(boundaryCard(
      "erased-device"_icon, tones::kWarning, QStringLiteral("What recovery revokes"),
      QStringLiteral("Every prior viewer-only and combined viewer-and-camera device loses account access. A combined "
                     "device that still needs Camera Mode must be reenrolled with a camera-only identity.")));
  column->addWidget(boundaryCard("no-encryption"_icon, tones::kInformation,
                                 QStringLiteral("What recovery cannot restore"),
                                 QStringLiteral("Local recordings, device private keys, and historical media are not "
                                                "recovered.")));
  return summary;
}

// Looks the phase up once, so the announced text is exactly the one displayed. Every call
// announces, even if the phase is the same as in the previous call.
QWidget *recoveryLiveStatus(Phase phase) {
  const PillLook look = pillLook(phase);
  auto *pill = new StatusPill(look.label, QColor::fromRgb(look.tone), look.icon);
  pill->setObjectName(QStringLiteral("account-recovery-live-status"));
  announceLiveRegion(pill, look.label);
  return pill;
}

// The flag selects the style and the object name together, so code that looks up the banner by
// name must know which kind is showing.
QWidget *recoveryBanner(const QString &message, bool error) {
  return accountBanner(error ? AccountBanner::error : AccountBanner::success, message,
                       error ? QStringLiteral("account-recovery-error") : QStringLiteral("account-recovery-notice"));
}

QWidget *recoveryProgress(const QString &label) {
  auto *content = new QWidget;
  QVBoxLayout *column = recoveryColumn(content);
  auto *spinner = new ProgressRing(36, 3, QColor::fromRgb(tones::kInformation));
  spinner->setObjectName(QStringLiteral("account-recovery-progress-ring"));
  column->addWidget(spinner, 0, Qt::AlignHCenter);
  QLabel *text = plainTextLabel(label, QuillfenceTextStyle::bodyLarge);
  text->setAlignment(Qt::AlignHCenter);
  column->addWidget(text);
  QWidget *card = plainCard(content, QStringLiteral("account-recovery-progress"));
  // The same label is shown and announced, with the card as the live region, so progress is also
  // noticed by users who cannot see the ring.
  announceLiveRegion(card, label);
  return card;
}

// Clicking only runs the callback. The card neither asks for confirmation nor disables its button,
// so both are up to the code behind the callback.
QWidget *connectedSetupCard(std::function<void()> onConfigure) {
  auto *content = new QWidget;
  QVBoxLayout *column = recoveryColumn(content);
  column->addWidget(plainTextLabel(QStringLiteral("Create an offline Recovery Kit"), QuillfenceTextStyle::titleMedium));
  column->addWidget(
      plainTextLabel(QStringLiteral("The server will issue one recovery generation. It is not a backup of "
                                    "this device, its private keys, or its media."),
                     QuillfenceTextStyle::bodyMedium));
  column->addWidget(recoveryButton(QStringLiteral("Create Recovery Kit"), ButtonKind::filled, "add"_icon,
                                   QStringLiteral("account-recovery-configure"), std::move(onConfigure)),
                    0, Qt::AlignLeft);
  return plainCard(content, QStringLiteral("account-recovery-setup-card"));
}

// Shows what the status holds and tolerates gaps: generation 3 issued on 5 March 2024 reads
// "Generation 3" and "Issued 2024-03-05 UTC", a missing generation reads as 0, and a missing date
// leaves only the word "Issued".
QWidget *connectedStatusCard(const AccountRecoveryStatus &status, std::function<void()> onRotate) {
  auto *content = new QWidget;
  QVBoxLayout *column = recoveryColumn(content);
  column->addWidget(plainTextLabel(QStringLiteral("Recovery Kit status"), QuillfenceTextStyle::titleMedium));
  auto *facts = new QWidget;
  auto *row = new QHBoxLayout(facts);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(16);
  QLabel *generation = plainTextLabel(QStringLiteral("Generation ") + QString::number(status.generation.value_or(0)),
                                      QuillfenceTextStyle::labelLarge);
  generation->setObjectName(QStringLiteral("account-recovery-generation"));
  QLabel *issued = plainTextLabel(
      QStringLiteral("Issued ") + (status.configuredAtUtc ? formatRecoveryUtcDate(*status.configuredAtUtc) : QString()),
      QuillfenceTextStyle::labelLarge);
  issued->setObjectName(QStringLiteral("account-recovery-issued"));
  row->addWidget(generation);
  row->addWidget(issued, 1);
  column->addWidget(facts);
  column->addWidget(plainTextLabel(QStringLiteral("Rotating invalidates the current kit. It does not recover or export "
                                                  "local media or private keys."),
                                   QuillfenceTextStyle::bodyMedium));
  column->addWidget(recoveryButton(QStringLiteral("Rotate Recovery Kit"), ButtonKind::outlined, "autorenew"_icon,
                                   QStringLiteral("account-recovery-rotate"), std::move(onRotate)),
                    0, Qt::AlignLeft);
  return plainCard(content, QStringLiteral("account-recovery-status-card"));
}

// Serves both the waiting and the running state of the local finish; the flag changes only the
// button, while the explanation stays in view. The callback is connected in both cases.
QWidget *committedLocalSaveCard(bool finishing, std::function<void()> onFinish) {
  auto *content = new QWidget;
  QVBoxLayout *column = recoveryColumn(content);
  column->addWidget(
      plainTextLabel(QStringLiteral("Server committed · local save unfinished"), QuillfenceTextStyle::titleMedium));
  column->addWidget(plainTextLabel(
      QStringLiteral("The server committed recovery and revoked prior viewer access, but this installation did not "
                     "finish saving its new protected local enrollment. There is no rollback action. Do not redeem the "
                     "kit again; finish the existing commit locally."),
      QuillfenceTextStyle::bodyMedium));
  QPushButton *finish = recoveryButton(
      finishing ? QStringLiteral("Finishing locally…") : QStringLiteral("Finish locally"), ButtonKind::filled,
      "save"_icon, QStringLiteral("account-recovery-finish-local"), std::move(onFinish));
  // A disabled button emits no clicks, so a second finish cannot be started from here while the
  // first one runs.
  finish->setEnabled(!finishing);
  setButtonBusy(finish, finishing, buttonForeground(ButtonKind::filled));
  column->addWidget(finish, 0, Qt::AlignLeft);
  return tintedAccountCard(tones::kError, content, QStringLiteral("account-recovery-committed-card"));
}

// The text states that the local save is complete and that the replacement kit was confirmed
// saved, so show this card only in a state where both have happened.
QWidget *recoveryCompleteCard() {
  auto *content = new QWidget;
  auto *row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  row->addWidget(new IconView("verified"_icon, QColor::fromRgb(tones::kSuccess), 24), 0, Qt::AlignTop);
  row->addWidget(plainTextLabel(QStringLiteral("Recovery and protected local saving are complete. The replacement "
                                               "Recovery Kit was confirmed saved."),
                                QuillfenceTextStyle::bodyLarge),
                 1);
  return tintedAccountCard(tones::kSuccess, content, QStringLiteral("account-recovery-complete-card"));
}

// Offers the retry alone and says nothing about what failed; a message has to be shown separately,
// for example with recoveryBanner.
QWidget *recoveryRetryCard(std::function<void()> onRetry) {
  auto *content = new QWidget;
  QVBoxLayout *column = recoveryColumn(content);
  column->addWidget(recoveryButton(QStringLiteral("Check status again"), ButtonKind::outlined, "refresh"_icon,
                                   QStringLiteral("account-recovery-retry"), std::move(onRetry)),
                    0, Qt::AlignLeft);
  return plainCard(content, QStringLiteral("account-recovery-retry-card"));
}

namespace account_recovery_clipboard {

// Both checks come before the clipboard is touched, so a throw leaves its previous content in
// place. Nothing here removes the text later: the caller must keep the same text and pass it to
// clearSensitiveTextIfMatches.
void copySensitiveText(const QString &text) {
  if (text.isEmpty()) throw AccountRecoveryArgumentError("value", "must not be empty", false);
  QClipboard *clipboard = QGuiApplication::clipboard();
  if (!clipboard) throw AccountRecoveryStateError("No clipboard is available.");
  auto *data = new QMimeData;
  data->setText(text);
  // Clipboard managers that honour this hint keep no history of the copy.
  data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
  // The clipboard takes ownership of the data, so it must not be deleted or changed here
  // afterwards. Text and hint are set before this call so that they are published together.
  clipboard->setMimeData(data);
}

// Clears only while the clipboard still holds exactly this text: if the user has copied something
// else since, that copy stays. Unlike copying, it returns quietly when there is nothing to do.
void clearSensitiveTextIfMatches(const QString &text) {
  QClipboard *clipboard = QGuiApplication::clipboard();
  // The check for empty text matters because a clipboard holding, say, only an image also reports
  // empty text; the comparison below would then match and wipe the image.
  if (text.isEmpty() || !clipboard) return;
  if (clipboard->text() == text) clipboard->setText(QString());
}

}  // namespace account_recovery_clipboard

}  // namespace qf
