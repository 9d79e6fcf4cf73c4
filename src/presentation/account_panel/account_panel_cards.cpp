/*
 * Builds the account panel's widgets from the values passed in and returns them without a parent,
 * so the caller has to place them in a layout or delete them. The action cards share one path:
 * cardColumn lays out a content widget, titledRow and plain labels fill it, keyedButton adds the
 * actions, and a card widget wraps the result. Texts, enabled states and busy looks are worked out
 * once, while building, and nothing here updates a widget later. A change of state is therefore
 * shown by building the card again. Object names are set throughout and identify the parts from
 * outside.
 */
#include "presentation/account_panel/account_panel_cards.h"

#include "presentation/account_panel/account_panel_format.h"
#include "presentation/common/breakpoint_row.h"
#include "presentation/common/line_limited_text.h"
#include "presentation/common/live_region.h"
#include "presentation/common/progress_ring.h"
#include "presentation/common/status_pill.h"
#include "presentation/common/surface_card.h"
#include "presentation/common/wrapping_button.h"
#include "presentation/parts/screen_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace qf {
namespace {

using namespace account_tones;

// A trusted device's status pill stands beside its texts from this row width, under them below it.
constexpr int kDeviceRowWidth = 420;

// Zero margins replace the style's default ones, so the column adds no padding of its own inside
// the card that wraps `content`. The layout belongs to `content` and goes away with it.
QVBoxLayout *cardColumn(QWidget *content) {
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  return column;
}

// The returned layout has no parent yet. The caller must add it to a column, which takes ownership
// of it and gives the icon and label their parent widget. The icon is held at the top so that it
// does not drift to the middle of a taller title, and the title takes the remaining width.
QHBoxLayout *titledRow(IconName icon, QRgb tone, const QString &title) {
  auto *row = new QHBoxLayout;
  row->setSpacing(10);
  row->addWidget(new IconView(icon, QColor::fromRgb(tone), 22), 0, Qt::AlignTop);
  row->addWidget(plainTextLabel(title, QuillfenceTextStyle::titleMedium), 1);
  return row;
}

// Makes a themed button whose object name is `key`. It is enabled only when `enabled` holds and a
// callback was given, so an empty `onClick` gives a disabled button and not one that ignores
// clicks. Callers rely on this to show an action that cannot be used at the moment.
QPushButton *keyedButton(const QString &text, ButtonKind kind, std::optional<IconName> icon, const QString &key,
                         bool enabled, std::function<void()> onClick) {
  // Its label wraps where a narrow panel is narrower than its one line.
  QPushButton *button = new WrappingButton(text);
  themeButton(button, kind, icon);
  button->setObjectName(key);
  button->setEnabled(enabled && static_cast<bool>(onClick));
  // The lambda keeps its own copy of the callback, which therefore lives as long as the connection
  // and does not depend on the caller's object.
  if (onClick) QObject::connect(button, &QPushButton::clicked, button, [onClick] { onClick(); });
  return button;
}

// The order of the tests decides the title. A conflict on this installation comes before server
// confirmation, so a recovery with both reads "Resolve two saved camera removals" and not "Finish
// … local cleanup". The last line serves each recovery that does not concern this installation,
// whatever its other flags say.
QString recoveryTitle(const AccountCameraRevocationRecovery &recovery) {
  if (recovery.isThisInstallation() && recovery.hasConflict())
    return QStringLiteral("Resolve two saved camera removals");
  if (recovery.isThisInstallation() && recovery.serverConfirmed()) {
    return QStringLiteral("Finish ") + recovery.cameraName() + QStringLiteral(" local cleanup");
  }
  if (recovery.isThisInstallation())
    return QStringLiteral("Confirm ") + recovery.cameraName() + QStringLiteral(" removal");
  return QStringLiteral("Confirm ") + recovery.cameraName() + QStringLiteral(" revocation");
}

// Tests the same conditions in the same order as recoveryTitle, so that title and body describe
// the same case. A new case or a changed order has to go into both.
QString recoveryBody(const AccountCameraRevocationRecovery &recovery) {
  if (recovery.isThisInstallation() && recovery.hasConflict()) {
    return QStringLiteral(
        "Two exact recovery journals coexist. Retry processes this installation\u2019s saved removal "
        "first under the global gate and preserves the remote-camera journal for the next explicit "
        "retry.");
  }
  if (recovery.isThisInstallation() && recovery.serverConfirmed()) {
    return QStringLiteral(
        "Server revocation is confirmed. Retry sends no second revocation request; it removes only "
        "the exact saved local enrollment, connection bearer, and camera key, then refreshes "
        "Authorized cameras.");
  }
  if (recovery.isThisInstallation()) {
    return QStringLiteral(
        "The server result is still ambiguous. Retry reuses only the exact saved camera and "
        "revision; no local camera key is deleted before confirmation.");
  }
  return QStringLiteral(
      "The prior result was ambiguous or local secure cleanup was not confirmed. Retry reuses only "
      "the exact saved camera and revision. The camera may already be absent from this refreshed "
      "list.");
}

// Labels the retry button in its running and idle forms. Here hasConflict() is tested without
// isThisInstallation(), unlike in the title and body. The idle "Retry" covers two cases: a removal
// on this installation that the server has not confirmed, and the revocation of another camera.
QString recoveryRetryLabel(const AccountCameraRevocationRecovery &recovery, bool busy) {
  if (busy) {
    if (recovery.hasConflict()) return QStringLiteral("Resolving first saved removal…");
    if (recovery.isThisInstallation()) return QStringLiteral("Finishing saved removal…");
    return QStringLiteral("Confirming saved revocation…");
  }
  if (recovery.hasConflict()) return QStringLiteral("Resolve saved removals");
  if (recovery.isThisInstallation() && recovery.serverConfirmed()) return QStringLiteral("Finish local cleanup");
  return QStringLiteral("Retry");
}

}  // namespace

QWidget *accountProgressIndicator() {
  auto *ring = new ProgressRing(24, 3, QColor::fromRgb(kSuccess));
  // The ring shows no text, so this name is what assistive technology can read out.
  ring->setAccessibleName(QStringLiteral("In progress"));
  return ring;
}

// `connected` selects both the icon and the title. The title has the only stretch in the row,
// which pushes the close button to the right edge.
QWidget *accountPanelHeader(bool connected, std::function<void()> onClose) {
  auto *header = new QWidget;
  header->setObjectName(QStringLiteral("account-space-header"));
  auto *row = new QHBoxLayout(header);
  row->setContentsMargins(20, 14, 12, 14);
  row->setSpacing(10);
  auto *icon = new IconView(connected ? "home-and-work"_icon : "person"_icon, QColor::fromRgb(kSuccess), 24);
  icon->setObjectName(QStringLiteral("account-space-header-icon"));
  row->addWidget(icon);
  // Wrapped where larger text in a narrow panel needs more than one line.
  row->addWidget(plainTextLabel(connected ? QStringLiteral("Private Space") : QStringLiteral("Account and Space"),
                                QuillfenceTextStyle::titleLarge, true),
                 1);
  auto *close = new QToolButton;
  close->setObjectName(QStringLiteral("close-account-space-panel"));
  close->setToolTip(QStringLiteral("Close account and Space"));
  // The button shows only an icon, so its purpose has to be named for assistive technology; the
  // tooltip says the same to pointer users.
  close->setAccessibleName(QStringLiteral("Close account and Space"));
  setButtonIcon(close, "close"_icon, QColor::fromRgb(theme_colors::kStrongText), 22);
  close->setAutoRaise(true);
  // The callback is tested at the click, so with an empty `onClose` the button stays enabled and
  // does nothing. This differs from keyedButton, which disables the button in that case.
  QObject::connect(close, &QToolButton::clicked, header, [onClose] {
    if (onClose) onClose();
  });
  row->addWidget(close);
  return header;
}

QWidget *accountLoadingState() {
  auto *loading = new QWidget;
  loading->setObjectName(QStringLiteral("account-space-loading"));
  auto *column = new QVBoxLayout(loading);
  column->setContentsMargins(0, 72, 0, 72);
  column->setSpacing(14);
  column->addWidget(accountProgressIndicator(), 0, Qt::AlignHCenter);
  QLabel *text = plainTextLabel(QStringLiteral("Checking secure account state…"), QuillfenceTextStyle::bodyMedium);
  // The ring is centred by the layout, but the label is added without an alignment and fills the
  // column's width, so its text has to be centred inside the label itself.
  text->setAlignment(Qt::AlignHCenter);
  column->addWidget(text);
  return loading;
}

QWidget *accountMetadataCard(const std::vector<std::pair<QString, QString>> &rows) {
  auto *content = new QWidget;
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  bool first = true;
  for (const auto &[label, value] : rows) {
    // A divider goes in front of every row but the first, so three rows get two dividers and a
    // single row gets none. With no rows the card is still built, just empty.
    if (!first) column->addWidget(dividerBlock());
    first = false;
    auto *row = new QHBoxLayout;
    // Wrapped within its column where larger text needs more than the column's width ("Device key").
    QLabel *name = plainTextLabel(label, QuillfenceTextStyle::bodyMedium, true);
    // Each row is a layout of its own, so nothing else lines the rows up. The fixed width makes
    // all values start at the same place.
    name->setFixedWidth(92);
    // Wrapped at its spaces where the row is narrow ("Expires 2026-03-07 09:05:00 UTC" over two lines).
    QLabel *shown = plainTextLabel(value, QuillfenceTextStyle::bodyLarge, true);
    shown->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The value is announced together with its label, because a date or key read out alone would
    // not say what it is. A label "Role" with the value "Owner" becomes "Role: Owner".
    shown->setAccessibleName(label + QStringLiteral(": ") + value);
    row->addWidget(name);
    row->addWidget(shown, 1);
    column->addLayout(row);
  }
  auto *card = new SurfaceCard(content, QMargins(18, 14, 18, 14));
  card->setObjectName(QStringLiteral("account-space-details"));
  return card;
}

// Shows one Space as a tile with its name, kind and role. Selection changes the tone, the trailing
// icon and the spoken label, and it also decides whether the tile can be tapped.
QWidget *spaceSelectionTile(const AccountAccessibleSpaceView &space, bool busy, std::function<void()> onSelect) {
  const QString kind = space.isHome ? QStringLiteral("Home") : QStringLiteral("Shared");
  auto *content = new QWidget;
  auto *row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  const QColor tone = QColor::fromRgb(space.isSelected ? kSuccess : kMuted);
  auto *leading = new IconView(space.isHome ? "house"_icon : "group"_icon, tone, 22);
  leading->setObjectName(QStringLiteral("account-space-option-icon"));
  row->addWidget(leading);
  auto *texts = new QVBoxLayout;
  // One line, ending in "…" when the row is narrower than the name; the whole name stays its accessible name.
  QLabel *name = plainTextLabel(QString(), QuillfenceTextStyle::titleMedium);
  // The label starts empty and gets its text here, so that the limit of one line is applied to the
  // name.
  setLineLimitedText(name, space.name, 1);
  texts->addWidget(name);
  texts->addWidget(plainTextLabel(kind + QStringLiteral(" · ") + space.role, QuillfenceTextStyle::bodyMedium, false));
  row->addLayout(texts, 1);
  auto *trailing = new IconView(space.isSelected ? "check"_icon : "chevron"_icon,
                                QColor::fromRgb(space.isSelected ? kSuccess : kMuted), 22);
  trailing->setObjectName(QStringLiteral("account-space-option-trailing"));
  row->addWidget(trailing);
  auto *tile = new SurfaceCard(content, QMargins(14, 10, 14, 10));
  tile->setObjectName(QStringLiteral("account-space-option-") + space.id);
  // One sentence stands for the whole tile. A selected home Space "Lake" with the role "owner"
  // reads "Lake, Home Space, owner role, selected"; the last part is what tells a listener about
  // the selection, which is otherwise shown by colour and icon.
  tile->setSemanticLabel(space.name + QStringLiteral(", ") + kind + QStringLiteral(" Space, ") + space.role +
                         QStringLiteral(" role") + (space.isSelected ? QStringLiteral(", selected") : QString()));
  // The tile gets a tap handler only when nothing is running, the Space is not the selected one
  // and a callback exists. The selected Space therefore cannot be selected again, and no second
  // selection can start from a tile built while busy.
  if (!busy && !space.isSelected && onSelect) tile->setOnTap(std::move(onSelect));
  return tile;
}

// Explains a camera removal whose outcome is still open and offers to retry it. Title, body and
// retry label come from the three helpers above, which read the same `recovery`, so the card holds
// no case logic beyond the key of its cancel button.
QWidget *cameraRevocationRecoveryCard(const AccountCameraRevocationRecovery &recovery, bool busy,
                                      std::function<void()> onRetry, std::function<void()> onCancel) {
  auto *content = new QWidget;
  QVBoxLayout *column = cardColumn(content);
  column->addLayout(titledRow("warning"_icon, kWarning, recoveryTitle(recovery)));
  column->addWidget(plainTextLabel(recoveryBody(recovery), QuillfenceTextStyle::bodyMedium));
  auto *buttons = new QHBoxLayout;
  QPushButton *retry = keyedButton(recoveryRetryLabel(recovery, busy), ButtonKind::filled, "refresh"_icon,
                                   QStringLiteral("retry-camera-revocation"), !busy, std::move(onRetry));
  // Being busy shows in three places: the label from recoveryRetryLabel, the disabled state from
  // keyedButton and this indicator. The foreground must be that of the button's own kind, filled
  // here, to match its label.
  setButtonBusy(retry, busy, buttonForeground(ButtonKind::filled));
  buttons->addWidget(retry);
  // Whether cancelling is offered is the caller's choice, made by passing a callback; the
  // recovery's state is not consulted. While busy the button stays visible but disabled.
  if (onCancel) {
    buttons->addWidget(keyedButton(QStringLiteral("Cancel removal"), ButtonKind::text, "close"_icon,
                                   recovery.isThisInstallation() ? QStringLiteral("cancel-local-camera-decommission")
                                                                 : QStringLiteral("cancel-camera-revocation"),
                                   !busy, std::move(onCancel)));
  }
  // The stretch takes up the spare width, which keeps the buttons together at the left.
  buttons->addStretch(1);
  column->addLayout(buttons);
  return tintedAccountCard(kWarning, content, QStringLiteral("camera-revocation-recovery-card"));
}

// Each repair button appears only for its own kind of damaged record, so the card can show one,
// both or neither under the same text. The callbacks are separate, and choosing one repair does
// not run the other.
QWidget *protectedStorageRepairCard(const AccountProtectedStorageRepair &repair, bool busy,
                                    std::function<void()> onRepairJournals, std::function<void()> onResetCloudKey) {
  auto *content = new QWidget;
  QVBoxLayout *column = cardColumn(content);
  column->addLayout(titledRow("warning"_icon, kWarning, QStringLiteral("Protected local data needs repair")));
  column->addWidget(plainTextLabel(QStringLiteral("Quillfence found a protected record it cannot decode. It will not "
                                                  "replace or erase that record automatically. Review the consequence "
                                                  "before choosing a narrow repair."),
                                   QuillfenceTextStyle::bodyMedium));
  if (repair.cameraRevocationJournal()) {
    // The left alignment keeps the button at its own width; without it the column could stretch
    // the button across the card.
    column->addWidget(
        keyedButton(QStringLiteral("Repair camera-removal recovery"), ButtonKind::outlined, std::nullopt,
                    QStringLiteral("repair-corrupt-camera-revocation-journals"), !busy, std::move(onRepairJournals)),
        0, Qt::AlignLeft);
  }
  // Tested independently of the journal above, because both records can be damaged at once.
  if (repair.cloudMediaIdentity) {
    column->addWidget(
        keyedButton(QStringLiteral("Reset unreadable cloud-media key"), ButtonKind::outlined, std::nullopt,
                    QStringLiteral("repair-corrupt-cloud-media-key"), !busy, std::move(onResetCloudKey)),
        0, Qt::AlignLeft);
  }
  return tintedAccountCard(kWarning, content, QStringLiteral("protected-storage-repair-card"));
}

// Picks the view in a fixed order. An idle load gives null. Without `offerWhenNone`, loading,
// failure and State::none give null too. Then a failure gives an error banner, loading gives an
// entry that cannot be pressed, and otherwise `state` selects the card. For example, a loaded
// State::none gives null when `offerWhenNone` is false and the plain transfer offer when it is
// true.
QWidget *pendingTrustedTransferCard(AccountPanelLoad load, AccountDeviceTransferDestinationRecoveryState state,
                                    bool offerWhenNone, bool disabled, std::function<void()> onBegin,
                                    std::function<void()> onFinish) {
  using State = AccountDeviceTransferDestinationRecoveryState;
  if (load == AccountPanelLoad::idle) return nullptr;
  const bool running = load == AccountPanelLoad::loading;
  if (!offerWhenNone && (running || load == AccountPanelLoad::failed || state == State::none)) return nullptr;
  // `state` is not used after a failed load, since it may not reflect what is stored. The banner
  // has no buttons and points to retrying the whole panel.
  if (load == AccountPanelLoad::failed) {
    return accountBanner(
        AccountBanner::error,
        QStringLiteral("Protected transfer state could not be verified. Retry the account panel before "
                       "starting or resuming a transfer."));
  }
  // The content widget is created only after the returns above, so those paths have nothing to
  // free.
  auto *content = new QWidget;
  QVBoxLayout *column = cardColumn(content);
  if (running) {
    column->addLayout(titledRow("search"_icon, kInformation, QStringLiteral("Transfer existing account")));
    column->addWidget(plainTextLabel(QStringLiteral("A surviving signed-in owner device is required. This is not "
                                                    "lost-all-devices recovery. Checking for a protected resume now…"),
                                     QuillfenceTextStyle::bodyMedium));
    // The empty callback and `false` both keep this button disabled. It has the same object name
    // as the button that offers a fresh transfer below, while the card around it has a different
    // one.
    column->addWidget(keyedButton(QStringLiteral("Checking transfer state…"), ButtonKind::outlined, std::nullopt,
                                  QStringLiteral("transfer-existing-account"), false, {}),
                      0, Qt::AlignLeft);
    return tintedAccountCard(kInformation, content, QStringLiteral("trusted-transfer-entry-loading"));
  }
  // An activated recovery shares the icon, texts and main button of a resume and differs only in
  // the extra button further down. A state that is neither resume-like nor a restart, State::none
  // included, falls through to the offer of a new transfer.
  const bool resumeLike = state == State::resume || state == State::activatedRecovery;
  const bool restart = state == State::restartAvailable;
  column->addLayout(titledRow(resumeLike ? "restore"_icon
                              : restart  ? "restart"_icon
                                         : "locked-phone-link"_icon,
                              kInformation,
                              resumeLike ? QStringLiteral("Resume trusted device transfer")
                              : restart  ? QStringLiteral("Restart trusted device transfer")
                                         : QStringLiteral("Transfer existing account")));
  column->addWidget(plainTextLabel(
      resumeLike
          ? QStringLiteral("Resume the exact durable authorization by pairing the same devices again. Quillfence "
                           "will not guess or duplicate activation.")
      : restart
          ? QStringLiteral("The configured server verified the previous request is terminal. A deliberate restart "
                           "creates a fresh request ID and reuses this installation's same local viewer-only key.")
          : QStringLiteral("Use one surviving signed-in owner device to add this installation with a fresh viewer-only "
                           "key. This is not lost-all-devices recovery."),
      QuillfenceTextStyle::bodyMedium));
  auto *buttons = new QHBoxLayout;
  // Label, icon and object name follow the same three-way choice as the title and body, so a new
  // state has to be handled in all of them. `onBegin` serves all three variants; the callback is
  // not told which one was shown.
  buttons->addWidget(keyedButton(resumeLike ? QStringLiteral("Resume with trusted device")
                                 : restart  ? QStringLiteral("Restart with trusted device")
                                            : QStringLiteral("Transfer from trusted device"),
                                 ButtonKind::outlined,
                                 resumeLike ? "restore"_icon
                                 : restart  ? "restart"_icon
                                            : "qr-code"_icon,
                                 resumeLike ? QStringLiteral("resume-trusted-device-transfer")
                                 : restart  ? QStringLiteral("restart-trusted-device-transfer")
                                            : QStringLiteral("transfer-existing-account"),
                                 !disabled, std::move(onBegin)));
  // Finishing without the source device is offered only in this state. In a plain resume the
  // paired device is still required, as the body text says.
  if (state == State::activatedRecovery) {
    buttons->addWidget(keyedButton(QStringLiteral("Finish without source device"), ButtonKind::text, "task-done"_icon,
                                   QStringLiteral("finish-activated-trusted-transfer"), !disabled,
                                   std::move(onFinish)));
  }
  buttons->addStretch(1);
  column->addLayout(buttons);
  return tintedAccountCard(kInformation, content, QStringLiteral("trusted-transfer-entry"));
}

// Each entry point other than connectedHomeOwner gets the wording for someone who has lost their
// devices. The card has the same object name in both variants; only the button's name tells them
// apart.
QWidget *recoveryKitEntryCard(AccountRecoveryEntryPoint entryPoint, bool busy, std::function<void()> onOpen) {
  const bool connected = entryPoint == AccountRecoveryEntryPoint::connectedHomeOwner;
  auto *content = new QWidget;
  QVBoxLayout *column = cardColumn(content);
  column->addLayout(titledRow("shield"_icon, kInformation,
                              connected ? QStringLiteral("Recovery Kit") : QStringLiteral("Lost all viewer devices?")));
  column->addWidget(plainTextLabel(connected
                                       ? QStringLiteral("Check, configure, or rotate the home owner Recovery Kit.")
                                       : QStringLiteral("Redeem a previously saved Recovery Kit without a "
                                                        "surviving signed-in viewer device."),
                                   QuillfenceTextStyle::bodyMedium));
  column->addWidget(
      keyedButton(connected ? QStringLiteral("Manage Recovery Kit") : QStringLiteral("Recover with saved kit"),
                  ButtonKind::outlined, connected ? "administrator-shield"_icon : "restore"_icon,
                  connected ? QStringLiteral("open-connected-account-recovery")
                            : QStringLiteral("open-disconnected-account-recovery"),
                  !busy, std::move(onOpen)),
      0, Qt::AlignLeft);
  return tintedAccountCard(kInformation, content, QStringLiteral("recovery-kit-entry"));
}

// Shows a failed check, a pending enrollment or nothing. The failure is tested first and
// regardless of `pending`, because without a finished check that flag says nothing reliable.
QWidget *pendingRemoteEnrollmentCard(AccountPanelLoad load, bool pending, bool busy, bool abandoning,
                                     std::function<void()> onRecheck, std::function<void()> onAbandon) {
  auto *content = new QWidget;
  QVBoxLayout *column = cardColumn(content);
  if (load == AccountPanelLoad::failed) {
    column->addWidget(plainTextLabel(QStringLiteral("Pending camera enrollment recovery could not be checked. The "
                                                    "secure retry remains preserved."),
                                     QuillfenceTextStyle::bodyMedium));
    column->addWidget(
        keyedButton(QStringLiteral("Check again"), ButtonKind::outlined, "refresh"_icon,
                    QStringLiteral("retry-pending-remote-camera-enrollment-check"), !busy, std::move(onRecheck)),
        0, Qt::AlignLeft);
    // A failed check gets a plain surface card without the warning tint, which is kept for an
    // enrollment known to be pending.
    auto *card = new SurfaceCard(content, QMargins(18, 16, 18, 16));
    card->setObjectName(QStringLiteral("pending-remote-camera-enrollment-check"));
    return card;
  }
  // Covers idle and loading as well as a finished check that found nothing, so `pending` is
  // ignored until the load has completed.
  if (load != AccountPanelLoad::loaded || !pending) {
    // `content` was created before this test and has no parent, so it must be deleted here or it
    // would leak. Its layout is destroyed with it.
    delete content;
    return nullptr;
  }
  column->addLayout(titledRow("camera"_icon, kWarning, QStringLiteral("Pending camera enrollment")));
  column->addWidget(plainTextLabel(QStringLiteral("Another camera did not confirm its saved enrollment. Settle and "
                                                  "revoke that abandoned camera before enrolling a different device."),
                                   QuillfenceTextStyle::bodyMedium));
  // `busy` only disables the button, for work going on elsewhere. `abandoning` also changes the
  // label and shows the indicator, so only the running revocation itself looks like progress.
  QPushButton *abandon = keyedButton(
      abandoning ? QStringLiteral("Revoking abandoned camera…") : QStringLiteral("Revoke abandoned enrollment"),
      ButtonKind::outlined, "no-camera"_icon, QStringLiteral("abandon-pending-remote-camera-enrollment"),
      !busy && !abandoning, std::move(onAbandon));
  setButtonBusy(abandon, abandoning, buttonForeground(ButtonKind::outlined));
  column->addWidget(abandon, 0, Qt::AlignLeft);
  return tintedAccountCard(kWarning, content, QStringLiteral("pending-remote-camera-enrollment"));
}

// Lays out one device: its icon, texts and status pill on top, then the reason why it cannot be
// revoked, if there is one, and the revoke button last. The button is always present and is
// disabled when revoking is not possible, so rows keep the same shape.
QWidget *trustedDeviceRow(const ControlPlaneAccountDeviceRecord &record, bool lastActiveInteractive,
                          bool revocationUnavailable, std::function<void()> onRevoke) {
  auto *row = new QWidget;
  // The device key id is part of the names of the row and its button, so that each device's
  // widgets can be found on their own.
  row->setObjectName(QStringLiteral("trusted-device-") + record.deviceKeyId());
  auto *column = new QVBoxLayout(row);
  column->setContentsMargins(0, 6, 0, 6);
  column->setSpacing(6);
  auto *line = new QHBoxLayout;
  const bool active = !record.isRevoked();
  line->addWidget(
      new IconView(record.kind() == ControlPlaneAccountDeviceKind::camera ? "video-camera"_icon : "device"_icon,
                   QColor::fromRgb(active ? kSuccess : kMuted), 22),
      0, Qt::AlignTop);
  auto *texts = new QVBoxLayout;
  texts->addWidget(plainTextLabel(record.label(), QuillfenceTextStyle::labelLarge));
  texts->addWidget(plainTextLabel(deviceKindText(record.kind()) + QStringLiteral(" · ") +
                                      deviceAssuranceText(record.assurance()) + QStringLiteral(" · added ") +
                                      deviceDateLabel(record.createdAt()),
                                  QuillfenceTextStyle::bodyMedium));
  texts->addWidget(plainTextLabel(QStringLiteral("Key ") + fingerprintPreview(record.fingerprintSha256()),
                                  QuillfenceTextStyle::labelSmall));
  // BreakpointRow is given widgets to arrange, so the text layout needs a host widget of its own.
  auto *textsHost = new QWidget;
  texts->setContentsMargins(0, 0, 0, 0);
  textsHost->setLayout(texts);
  // Being the current device comes before active or revoked, both here and in the tone and icon
  // below. The three choices must keep the same order or the pill would contradict itself. A
  // revoked device that is not current gets "Revoked", the muted tone and the block icon.
  const QString pill = record.isCurrent() ? QStringLiteral("Current device")
                       : active           ? QStringLiteral("Active")
                                          : QStringLiteral("Revoked");
  const QRgb pillTone = record.isCurrent() ? kInformation : active ? kSuccess : kMuted;
  const IconName pillIcon = record.isCurrent() ? "phone"_icon : active ? "check"_icon : "block"_icon;
  auto *status = new StatusPill(pill, QColor::fromRgb(pillTone), pillIcon, true);
  // The minimum width is the pill's own preferred width, so a narrow row cannot squeeze it and cut
  // its text.
  status->setMinimumWidth(status->sizeHint().width());
  // The status pill beside the texts on a wide panel; under them on a narrow one, whole either way.
  BreakpointPlacement placement;
  placement.secondInRow = Qt::AlignTop;
  placement.secondStacked = Qt::AlignLeft;
  placement.stackSpacing = 6;
  line->addWidget(new BreakpointRow(textsHost, status, {kDeviceRowWidth}, placement), 1);
  column->addLayout(line);
  // The reason is a separate line of text because a disabled button alone would not explain
  // itself. It comes from the record and `lastActiveInteractive`; `revocationUnavailable` has no
  // part in it.
  if (const std::optional<QString> reason = revokeDisabledReason(record, lastActiveInteractive)) {
    column->addWidget(plainTextLabel(*reason, QuillfenceTextStyle::bodyMedium));
  }
  // All three conditions must hold, and keyedButton also requires a callback. The last active
  // interactive device stays unrevocable here even when its record would allow it.
  const bool enabled = !revocationUnavailable && record.canRevoke() && !lastActiveInteractive;
  QPushButton *revoke =
      keyedButton(QStringLiteral("Revoke"), ButtonKind::outlined, "person-remove"_icon,
                  QStringLiteral("revoke-trusted-device-") + record.deviceKeyId(), enabled, std::move(onRevoke));
  // `revocationUnavailable` both disables the button and shows it as busy. A button disabled for
  // one of the other reasons does not look busy, so it does not suggest that waiting will help.
  setButtonBusy(revoke, revocationUnavailable, buttonForeground(ButtonKind::outlined));
  column->addWidget(revoke, 0, Qt::AlignRight);
  return row;
}

}  // namespace qf
