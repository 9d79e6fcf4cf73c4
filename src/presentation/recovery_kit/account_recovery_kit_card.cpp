/*
 * Builds the card that shows one kit as selectable text and as a QR code, and asks the user to
 * confirm that it was saved. The constructor copies no text and starts no request: the Copy button
 * leads to copyKit, and Finish asks the controller to confirm once the box is ticked. The card
 * does not follow the controller's state itself; its owner reports it through setConfirming.
 * copied_ remembers a successful copy, and clearCopiedKit uses it up when a confirmation ends or
 * the card is destroyed. updateEnabled derives the state of the controls from confirming_ and the
 * box, so it has to run after either changes.
 */
#include "presentation/recovery_kit/account_recovery_kit_card.h"

#include "presentation/account_parts/account_cards.h"
#include "presentation/recovery_kit/account_recovery_views.h"
#include "presentation/common/break_anywhere_label.h"
#include "presentation/common/surface_card.h"
#include "presentation/pairing/qr_code_view.h"
#include "presentation/parts/screen_parts.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qf {
namespace {

using Purpose = AccountRecoveryKitPurpose;

QString kitHeading(Purpose purpose) {
  switch (purpose) {
    case Purpose::setup: return QStringLiteral("Save your Recovery Kit");
    case Purpose::rotation: return QStringLiteral("Save the replacement kit");
    case Purpose::recovered: return QStringLiteral("Save the recovered generation+1 kit");
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return {};
}

// The generation is used for a recovered kit only, and it is the new kit's number. With generation
// 4 the text names Generation 3 as invalid and Generation 4 as its replacement, because each arg
// call fills the lowest marker still open.
QString kitExplanation(Purpose purpose, qint64 generation) {
  switch (purpose) {
    case Purpose::setup: return QStringLiteral("This setup remains open until you confirm the kit is saved.");
    case Purpose::rotation:
      return QStringLiteral(
          "The previous kit is invalid. This rotation remains open until the new kit is confirmed "
          "saved.");
    case Purpose::recovered:
      return QStringLiteral(
                 "The redeemed Generation %1 kit is invalid. Recovery remains open until this Generation %2 "
                 "replacement is confirmed saved.")
          .arg(generation - 1)
          .arg(generation);
  }
  return {};
}

// The kit's text, whole over as many lines as the card's width needs (one long token, broken between
// any two characters), selectable and copyable, never editable: a selectable label's own menu offers
// copy and select-all only.
QLabel *kitText(const AccountRecoveryKitView &kit) {
  // Created without a parent; the layout that receives it in the constructor gives it one.
  auto *text = new BreakAnywhereLabel(kit.value());
  text->setObjectName(QStringLiteral("account-recovery-kit-text"));
  // Plain text is forced so that a kit containing markup characters is shown as it is and not read
  // as rich text.
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  text->setAccessibleName(QStringLiteral("Recovery Kit, Generation ") + QString::number(kit.generation()));
  return text;
}

}  // namespace

// The body reads kit_ and notify_, not the parameters, because those have been moved from by then.
// The three controls start without a parent and get one when they are added to the column.
RecoveryKitCard::RecoveryKitCard(AccountRecoveryController *controller, AccountRecoveryKitView kit, Purpose purpose,
                                 std::function<void(const QString &)> notify, QWidget *parent)
    : QWidget(parent),
      controller_(controller),
      kit_(std::move(kit)),
      purpose_(purpose),
      notify_(std::move(notify)),
      saved_(new QCheckBox(QStringLiteral("I saved this Recovery Kit somewhere safe."))),
      copy_(themedButton(QStringLiteral("Copy Recovery Kit"), ButtonKind::outlined)),
      finish_(themedButton(QStringLiteral("Finish"), ButtonKind::filled)) {
  setObjectName(QStringLiteral("account-recovery-kit-card"));
  auto *content = new QWidget;
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  column->addWidget(plainTextLabel(kitHeading(purpose_), QuillfenceTextStyle::titleMedium));
  column->addWidget(plainTextLabel(kitExplanation(purpose_, kit_.generation()), QuillfenceTextStyle::bodyMedium));
  column->addWidget(kitText(kit_));
  auto *qr = new QrCodeView(kit_.value());
  qr->setObjectName(QStringLiteral("account-recovery-kit-qr"));
  qr->setFixedWidth(220);
  qr->setAccessibleName(QStringLiteral("Recovery Kit QR code, Generation ") + QString::number(kit_.generation()));
  column->addWidget(qr, 0, Qt::AlignHCenter);
  copy_->setObjectName(QStringLiteral("account-recovery-copy"));
  connect(copy_, &QPushButton::clicked, this, &RecoveryKitCard::copyKit);
  column->addWidget(copy_, 0, Qt::AlignLeft);
  column->addWidget(plainTextLabel(
      // What this desktop's copy does (account_recovery_clipboard): the secret hint, and the clearing
      // when a save confirmation ends or the card goes, only while the clipboard still holds the kit.
      QStringLiteral("Quillfence marks its copy as secret, so clipboard managers that honour that mark keep no "
                     "history of it, and clears it from the clipboard when this card closes or a save confirmation "
                     "ends, unless something else was copied since. Other clipboard managers and sync services may "
                     "still keep it; an offline written or printed copy is safer."),
      QuillfenceTextStyle::bodyMedium));
  saved_->setObjectName(QStringLiteral("account-recovery-saved"));
  column->addWidget(saved_);
  column->addWidget(
      plainTextLabel(QStringLiteral("Only this explicit confirmation clears the retained setup or redemption attempt."),
                     QuillfenceTextStyle::bodyMedium));
  finish_->setObjectName(QStringLiteral("account-recovery-finish"));
  connect(saved_, &QCheckBox::toggled, this, &RecoveryKitCard::updateEnabled);
  // The conditions are tested again at the click, and controller_ is a QPointer that turns null
  // when the controller is destroyed. The card stays as it is here; it locks when its owner calls
  // setConfirming(true).
  connect(finish_, &QPushButton::clicked, this, [this] {
    if (controller_ && !confirming_ && saved_->isChecked()) controller_->confirmDisplayedKitSaved();
  });
  column->addWidget(finish_, 0, Qt::AlignLeft);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(tintedAccountCard(account_tones::kWarning, content));
  // Sets the first state: the box is unticked, so Finish starts disabled while Copy is enabled.
  updateEnabled();
}

// Covers the ways a card goes without a confirmation ending first, such as being replaced by the
// card of a newer kit.
RecoveryKitCard::~RecoveryKitCard() { clearCopiedKit(); }

// The screen calls this on each redraw of the kit, so an unchanged value must do nothing.
// Otherwise a redraw before any confirmation could not be told from the end of one.
void RecoveryKitCard::setConfirming(bool confirming) {
  if (confirming_ == confirming) return;
  // Worked out before confirming_ is overwritten. It holds for true to false only, which is also
  // what a failed confirmation looks like while its kit stays on display.
  const bool ended = confirming_ && !confirming;
  confirming_ = confirming;
  if (ended) clearCopiedKit();
  updateEnabled();
}

// While confirming, all three controls are locked and Finish shows the progress text. Otherwise
// Finish follows the box.
void RecoveryKitCard::updateEnabled() {
  copy_->setEnabled(!confirming_);
  saved_->setEnabled(!confirming_);
  finish_->setText(confirming_ ? QStringLiteral("Confirming safe save…") : QStringLiteral("Finish"));
  finish_->setEnabled(!confirming_ && saved_->isChecked());
}

void RecoveryKitCard::copyKit() {
  try {
    account_recovery_clipboard::copySensitiveText(kit_.value());
  } catch (...) {
    if (notify_) notify_(QStringLiteral("The Recovery Kit could not be copied safely. Write or print it instead."));
    return;
  }
  // Set only after the copy succeeded, so that a failed copy leaves nothing new to clear later.
  copied_ = kit_.value();
  if (notify_) notify_(QStringLiteral("Recovery Kit copied as sensitive data. Copying does not confirm safe storage."));
}

// Empties copied_ before it touches the clipboard, so a second call, for instance from the
// destructor after a confirmation ended, returns at once. Exceptions stop here because the
// destructor calls this, and one escaping from there would end the program.
void RecoveryKitCard::clearCopiedKit() {
  const std::optional<QString> copied = std::exchange(copied_, std::nullopt);
  if (!copied) return;
  try {
    account_recovery_clipboard::clearSensitiveTextIfMatches(*copied);
  } catch (...) {
  }
}

}  // namespace qf
