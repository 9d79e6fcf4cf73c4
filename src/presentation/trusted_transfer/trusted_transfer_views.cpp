/*
 * Builds the transfer page's pieces from a state passed in, and keeps nothing between calls. One
 * switch turns the phase into texts, tones and icons; the top bar takes its pill from that result,
 * and the artwork builder is handed it by the caller. The widgets are snapshots that do not follow
 * later state changes, so a new state needs new widgets. They come back without a parent, so the
 * caller has to place them in a layout or delete them.
 */
#include "presentation/trusted_transfer/trusted_transfer_views.h"

#include "core/safe_display_text.h"
#include "presentation/account_parts/account_cards.h"
#include "presentation/common/progress_ring.h"
#include "presentation/common/status_pill.h"
#include "presentation/common/surface_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace qf {
namespace {

using TransferPhase = TrustedAccountDeviceTransferPhase;
namespace tones = account_tones;

// Shared by the early phases: idle, connecting, both waits for the peer, and sending a first
// request.
const QString kM1 =
    QStringLiteral("Keep both verified devices open. The purpose-isolated credential cannot carry media or controls.");
// Replaces the general text while a request is sent after a restart, to say that the request ID is
// new but the key is not.
const QString kM2 = QStringLiteral(
    "The fresh request ID is being sent over this protected pair. The same local key remains on this installation.");
// Used from the creation of the authorization until its receipt arrives, so both sides read the
// same sentence.
const QString kM3 =
    QStringLiteral("The source authorization is bound to this exact destination key and expires shortly.");
// Covers activation and the three confirming phases after it, so the message stays put while the
// title changes once.
const QString kM4 = QStringLiteral(
    "Quillfence is verifying server activation, Home ownership, local enrollment, and the final two-device "
    "acknowledgement.");

// Look for phases in which the devices work and the user waits. The empty artwork is what makes
// transferPhaseArtwork draw a spinner, so a phase that waits for the user should not use this
// helper.
TransferPhaseLook working(const QString &title, const QString &message, IconName pillIcon = "lock"_icon) {
  return {title,    message,      QStringLiteral("Protected"), tones::kInformation,
          pillIcon, std::nullopt, tones::kInformation};
}

// Look for phases that stand still until the user decides. The one icon serves both the pill and
// the artwork, and because the artwork is set no spinner suggests that work is going on.
TransferPhaseLook acting(const QString &title, const QString &message, IconName icon) {
  return {title, message, QStringLiteral("Action required"), tones::kWarning, icon, icon, tones::kWarning};
}

// Installs the layout on the given widget, which then owns it. The margins are zeroed because Qt
// would otherwise add the style's own, and nested columns would no longer line up with their
// neighbours.
QVBoxLayout *transferColumn(QWidget *widget, int spacing) {
  auto *column = new QVBoxLayout(widget);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(spacing);
  return column;
}

// One tone colours both the icon and the card. The key is optional and is handed on to the card.
QWidget *tintedBox(QRgb tone, IconName icon, const QString &text, const QString &key = {}) {
  auto *content = new QWidget;
  auto *row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  // Aligned to the top so the icon stays beside the first line when the text runs over several.
  row->addWidget(new IconView(icon, QColor::fromRgb(tone), 20), 0, Qt::AlignTop);
  row->addWidget(plainTextLabel(text, QuillfenceTextStyle::bodyLarge), 1);
  QWidget *box = tintedAccountCard(tone, content, key);
  // The box carries the whole text as its accessible name, so assistive tools can read it from the
  // box itself.
  box->setAccessibleName(text);
  return box;
}

// One row of the boundary summary: an icon tile, then a title over its explanation. The texts get
// the stretch, so spare width goes to them and the tile keeps its size.
QWidget *boundaryPoint(IconName icon, const QString &title, const QString &text) {
  auto *point = new QWidget;
  auto *row = new QHBoxLayout(point);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  auto *tile = new IconTile(icon, QColor::fromRgb(tones::kInformation), 38, false, nullptr, 22);
  row->addWidget(tile, 0, Qt::AlignTop);
  auto *texts = new QWidget;
  QVBoxLayout *column = transferColumn(texts, 2);
  column->addWidget(plainTextLabel(title, QuillfenceTextStyle::labelLarge));
  column->addWidget(plainTextLabel(text, QuillfenceTextStyle::bodyMedium));
  row->addWidget(texts, 1);
  return point;
}

}  // namespace

// Maps a phase to its look; role, restart flag and error message matter in just a few cases. The
// switch has no default on purpose of checking: compilers that warn about unhandled enum values
// will point here when a phase is added.
TransferPhaseLook transferPhaseLook(const TrustedAccountDeviceTransferState &state) {
  switch (state.phase) {
    case TransferPhase::idle:
    // Idle looks the same as connecting, so the page does not change its words when the transfer
    // starts.
    case TransferPhase::connecting: return working(QStringLiteral("Connecting protected devices"), kM1);
    case TransferPhase::checkingRecovery:
      return working(QStringLiteral("Checking protected recovery"),
                     QStringLiteral("Quillfence is checking proof-authenticated server state. This read cannot restart "
                                    "or delete the saved authorization."),
                     "manage-search"_icon);
    case TransferPhase::waitingForPeer:
    case TransferPhase::waitingForRequest: return working(QStringLiteral("Waiting for the verified peer"), kM1);
    case TransferPhase::sendingRequest:
      // After a restart the message changes but the title does not: with the flag set this phase
      // shows kM2, without it kM1.
      return working(QStringLiteral("Sending the new-device request"), state.didRestartAfterInvalidation ? kM2 : kM1);
    case TransferPhase::awaitingSourceApproval:
      return acting(QStringLiteral("Approve this new trusted device?"),
                    QStringLiteral("The signed-in owner device verified the request proof. Review the boundary below "
                                   "before explicitly approving it."),
                    "touch"_icon);
    case TransferPhase::authorizing:
    // Sending the receipt keeps the title of authorizing, so the source sees one continuous step.
    case TransferPhase::sendingReceipt: return working(QStringLiteral("Creating the signed authorization"), kM3);
    case TransferPhase::waitingForReceipt: return working(QStringLiteral("Waiting for source approval"), kM3);
    case TransferPhase::awaitingDestinationAcceptance:
      return acting(QStringLiteral("Accept trusted account access?"),
                    QStringLiteral("The source approved this exact key. Account access remains inactive until you "
                                   "explicitly accept it here."),
                    "touch"_icon);
    case TransferPhase::activating: return working(QStringLiteral("Activating this device safely"), kM4);
    case TransferPhase::waitingForAcknowledgement:
    case TransferPhase::waitingForCommit:
    // Three protocol steps share one look, so the page stays still while the two devices confirm
    // to each other.
    case TransferPhase::committing: return working(QStringLiteral("Confirming both durable records"), kM4);
    case TransferPhase::complete:
      return {QStringLiteral("Trusted device added"),
              state.role == PairingRole::camera
                  ? QStringLiteral("This installation now has its own viewer-only account key and starts in the Home "
                                   "Space. No camera or local data was copied.")
                  : QStringLiteral("The destination was added without revoking this source device or changing its "
                                   "selected Space."),
              QStringLiteral("Complete"),
              tones::kSuccess,
              "verified"_icon,
              "verified-user"_icon,
              tones::kSuccess};
    // Shown in the information tone rather than as an error. The artwork is set because nothing is
    // running any more, and a spinner would suggest that waiting helps.
    case TransferPhase::freshPairRequired:
      return {QStringLiteral("Start a fresh secure pairing"),
              QStringLiteral("The old protected pair is finished. Return to the account panel and start a fresh secure "
                             "pairing; no account access was guessed or copied."),
              QStringLiteral("Fresh pairing needed"),
              tones::kInformation,
              "qr-code"_icon,
              "qr-code"_icon,
              tones::kInformation};
    case TransferPhase::restartingDestination:
      return working(QStringLiteral("Creating a fresh transfer request"),
                     QStringLiteral("Quillfence is rotating only the request ID, reading it back, and retaining the "
                                    "same local viewer-only key."),
                     "autorenew"_icon);
    case TransferPhase::awaitingDestinationRestart:
      return acting(QStringLiteral("Restart this verified terminal transfer?"),
                    QStringLiteral("The configured server verified that the prior request is terminal. Restart is "
                                   "deliberate: a fresh request ID will reuse this installation's same local key."),
                    "restart"_icon);
    case TransferPhase::cancelled:
      // The one look whose two tones differ: the pill stays informational while the artwork is
      // muted.
      return {QStringLiteral("Transfer stopped"),
              QStringLiteral("No new approval will be sent from this route."),
              QStringLiteral("Stopped"),
              tones::kInformation,
              "lock"_icon,
              "cancel"_icon,
              tones::kMuted};
    case TransferPhase::error:
      return {QStringLiteral("Transfer needs attention"),
              state.errorMessage.value_or(
                  QStringLiteral("The transfer could not be completed safely. No result was guessed.")),
              QStringLiteral("Protected stop"),
              tones::kError,
              "bad-shield"_icon,
              "bad-shield"_icon,
              tones::kError};
  }
  // Reached only by a value outside the listed phases, and gives the function a result on that
  // path too.
  return working(QStringLiteral("Connecting protected devices"), kM1);
}

// Builds the bar with the close button, the title for this side and the status pill. Of the
// phase's look it uses just the pill's text, tone and icon; the title and message are left to the
// caller.
QWidget *transferTopBar(const TrustedAccountDeviceTransferState &state, std::function<void()> onClose) {
  auto *bar = new QWidget;
  bar->setObjectName(QStringLiteral("trusted-transfer-top-bar"));
  auto *row = new QHBoxLayout(bar);
  row->setContentsMargins(12, 10, 16, 10);
  row->setSpacing(12);
  auto *close = new QToolButton;
  close->setObjectName(QStringLiteral("trusted-transfer-close"));
  setButtonIcon(close, "close"_icon, QColor::fromRgb(theme_colors::kStrongText), 22);
  close->setToolTip(QStringLiteral("Close trusted device transfer"));
  close->setAccessibleName(QStringLiteral("Close trusted device transfer"));
  // Follows the same two conditions under which TrustedTransferScreenActions::requestCancel acts.
  // In a phase that is neither terminal nor cancellable a press would do nothing, so the button is
  // disabled.
  close->setEnabled(state.canCancel() || isTerminalTransferPhase(state.phase));
  // The lambda keeps its own copy of the callback, and the connection ends with the button. An
  // empty callback makes the press do nothing.
  QObject::connect(close, &QToolButton::clicked, close, [onClose] {
    if (onClose) onClose();
  });
  row->addWidget(close, 0, Qt::AlignTop);
  row->addWidget(new IconView("lock-on-device"_icon, QColor::fromRgb(tones::kSuccess), 24), 0, Qt::AlignTop);
  auto *titles = new QWidget;
  QVBoxLayout *column = transferColumn(titles, 2);
  column->addWidget(plainTextLabel(QStringLiteral("TRUSTED DEVICE TRANSFER"), QuillfenceTextStyle::labelSmall));
  column->addWidget(plainTextLabel(state.role == PairingRole::camera
                                       ? QStringLiteral("New destination device")
                                       : QStringLiteral("Signed-in trusted source device"),
                                   QuillfenceTextStyle::titleMedium));
  row->addWidget(titles, 1);
  const TransferPhaseLook look = transferPhaseLook(state);
  auto *pill = new StatusPill(look.pill, QColor::fromRgb(look.pillTone), look.pillIcon, true);
  pill->setObjectName(QStringLiteral("trusted-transfer-status"));
  pill->setAccessibleName(look.pill);
  row->addWidget(pill, 0, Qt::AlignTop);
  return bar;
}

// Only the heading depends on the role. The four points are the same on both devices, so the two
// users can compare what they are agreeing to.
QWidget *transferBoundarySummary(PairingRole role) {
  auto *summary = new QWidget;
  summary->setObjectName(QStringLiteral("trusted-transfer-boundaries"));
  QVBoxLayout *column = transferColumn(summary, 14);
  column->addWidget(plainTextLabel(role == PairingRole::viewer ? QStringLiteral("Approve one new account key")
                                                               : QStringLiteral("Add this device to your account"),
                                   QuillfenceTextStyle::headlineMedium));
  column->addWidget(plainTextLabel(QStringLiteral("A surviving signed-in owner device is required. This is not "
                                                  "lost-all-devices account recovery."),
                                   QuillfenceTextStyle::bodyMedium));
  column->addWidget(boundaryPoint("visibility"_icon, QStringLiteral("Viewer-only access"),
                                  QStringLiteral("Adds one fresh software-protected account key in the Home Space.")));
  column->addWidget(boundaryPoint("no-accounts"_icon, QStringLiteral("Private keys never move"),
                                  QStringLiteral("The destination generated its own key. No bearer or source private "
                                                 "key is copied.")));
  column->addWidget(boundaryPoint("video-camera-back"_icon, QStringLiteral("Camera data stays separate"),
                                  QStringLiteral("No camera identity, enrollment, recordings, settings, or selected "
                                                 "Space is transferred.")));
  column->addWidget(boundaryPoint("other-devices"_icon, QStringLiteral("Source stays trusted"),
                                  QStringLiteral("Completing this transfer never automatically revokes the source "
                                                 "device.")));
  return summary;
}

// Picks one of three texts but does not judge whether a banner is wanted: a state that matches
// neither condition gets the resuming text, so the caller must decide when to show it.
QWidget *transferRecoveryBanner(const TrustedAccountDeviceTransferState &state) {
  QString text;
  // Tested first, so a restart that already happened wins over the phase. With the flag set, even
  // awaitingDestinationRestart shows this text and not the one about a tap.
  if (state.didRestartAfterInvalidation) {
    text = QStringLiteral(
        "The previous terminal state was server-verified. This fresh request ID reuses the same local "
        "viewer-only key; no private key was replaced or copied.");
  } else if (state.role == PairingRole::camera && state.phase == TransferPhase::awaitingDestinationRestart &&
             state.destinationRecovery == AccountDeviceTransferDestinationRecoveryState::restartAvailable) {
    text = QStringLiteral(
        "The previous terminal state was server-verified. Nothing restarts automatically; a fresh "
        "request ID will reuse the same local viewer-only key only after your tap.");
  } else {
    text = QStringLiteral(
        "Resuming the exact protected authorization. Quillfence will not create a second key or "
        "guess whether activation succeeded.");
  }
  return tintedBox(tones::kInformation, "restore"_icon, text, QStringLiteral("trusted-transfer-recovery"));
}

// Draws a tinted circle holding either the look's icon or, when it has none, a spinner.
QWidget *transferPhaseArtwork(const TransferPhaseLook &look) {
  auto *circle = new QWidget;
  circle->setObjectName(QStringLiteral("trusted-transfer-artwork"));
  // The side of 72 and the border radius of 36 in the style sheet belong together: half the side
  // makes the square a circle.
  circle->setFixedSize(72, 72);
  const QColor tone = QColor::fromRgb(look.artworkTone);
  // Selecting by object name keeps the background off the child widgets, so the name set above
  // must match. An alpha of 40 out of 255 gives a tint of about 16 percent.
  circle->setStyleSheet(
      QStringLiteral("#trusted-transfer-artwork { background: rgba(%1,%2,%3,40); border-radius: 36px; }")
          .arg(tone.red())
          .arg(tone.green())
          .arg(tone.blue()));
  auto *layout = new QVBoxLayout(circle);
  layout->setContentsMargins(0, 0, 0, 0);
  if (look.artwork) {
    auto *icon = new IconView(*look.artwork, tone, 35);
    icon->setObjectName(QStringLiteral("trusted-transfer-artwork-icon"));
    layout->addWidget(icon, 0, Qt::AlignCenter);
  } else {
    // The ring uses the information tone and not the look's own. The looks without artwork all
    // come from working(), which uses that tone for the circle too, so the two match; a spinner
    // look in another tone would not.
    auto *spinner = new ProgressRing(40, 3, QColor::fromRgb(tones::kInformation));
    spinner->setObjectName(QStringLiteral("trusted-transfer-artwork-spinner"));
    layout->addWidget(spinner, 0, Qt::AlignCenter);
  }
  return circle;
}

// Card with the name the destination gave itself. The caption says who reported it, so the user
// does not take it for something this device has established.
QWidget *verifiedDeviceLabel(const QString &label) {
  auto *content = new QWidget;
  auto *row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  row->addWidget(new IconView("devices"_icon, QColor::fromRgb(tones::kInformation), 22), 0, Qt::AlignTop);
  auto *texts = new QWidget;
  QVBoxLayout *column = transferColumn(texts, 2);
  column->addWidget(
      plainTextLabel(QStringLiteral("Name reported by the destination"), QuillfenceTextStyle::bodyMedium));
  // The text comes from the other device, so it must pass the text check before it is shown. A
  // name that fails is replaced as a whole by a fixed phrase, not trimmed or repaired.
  const QString shown = isQuillfenceEnrollmentText(label) ? label : QStringLiteral("Destination name withheld");
  QLabel *name = plainTextLabel(shown, QuillfenceTextStyle::labelLarge);
  name->setObjectName(QStringLiteral("trusted-transfer-device-name"));
  // A QLabel left to its default guesses the format from the content. Plain text makes a name such
  // as one with bold tags show those tags as characters.
  name->setTextFormat(Qt::PlainText);
  column->addWidget(name);
  row->addWidget(texts, 1);
  auto *card = new SurfaceCard(content, QMargins(14, 12, 14, 12));
  card->setObjectName(QStringLiteral("trusted-transfer-device-label"));
  return card;
}

// Uses the success tone to set it apart from the information tone of the recovery banner, and
// passes no key.
QWidget *explicitActionNotice(const QString &text) { return tintedBox(tones::kSuccess, "touch"_icon, text); }

}  // namespace qf
