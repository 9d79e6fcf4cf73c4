/*
 * Shows review sign-in through two kinds of controller: the entry's own one only reads
 * availability and so decides whether the button shows, while open() makes another for each
 * dialog. In the dialog, submit() checks the fields, reports the attempt and hands the credentials
 * over; the controller's stateChanged then drives render() and, once signed in, accept(). When the
 * dialog finishes, the entry reads availability again and runs onSignedIn if anything was
 * submitted, whatever came of it. Both destructors dispose their controller and leave it to delete
 * itself once its last operation has settled.
 */
#include "presentation/review_sign_in/review_account_sign_in.h"

#include "presentation/common/dialog_step.h"
#include "presentation/parts/screen_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qf {
namespace {

using ReviewPhase = ReviewAccountSignInPhase;

// Limits on what the fields take in; QLineEdit cuts longer typed or pasted text. They count UTF-16
// units, not bytes: 43 letters "é" fit the password field and become 86 bytes of UTF-8.
constexpr int kMaxReviewUsername = 128;
constexpr int kMaxReviewPassword = 43;

// The key becomes the object name, and the label is spoken by screen readers, because the visible
// caption is a separate QLabel.
QLineEdit *reviewField(const QString &key, const QString &label, int maxLength) {
  auto *field = new QLineEdit;
  field->setObjectName(key);
  field->setAccessibleName(label);
  field->setMaxLength(maxLength);
  // No suggestions, learning or credential autofill: nothing typed here is remembered.
  field->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase | Qt::ImhSensitiveData);
  return field;
}

// Starts empty and hidden; submit() sets the text and shows or hides it on each try.
QLabel *fieldError() {
  QLabel *error = plainTextLabel(QString(), QuillfenceTextStyle::bodyMedium);
  error->setStyleSheet(QStringLiteral("color: #FF6675;"));
  error->hide();
  return error;
}

// The password as typed, as secret bytes; the UTF-8 copy is wiped before it goes.
SecretBytes passwordBytes(const QString &password) {
  QByteArray utf8 = password.toUtf8();
  SecretBytes bytes(utf8.begin(), utf8.end());
  // Wiped only after the bytes were copied out. The array is not shared with another, so fill()
  // overwrites this very buffer.
  utf8.fill('\0');
  return bytes;
}

}  // namespace

ReviewAccountSignInDialog::ReviewAccountSignInDialog(std::unique_ptr<ReviewAccountSignInController> controller,
                                                     std::function<void()> onAttempted, QWidget *parent)
    : QDialog(parent),
      controller_(std::move(controller)),
      onAttempted_(std::move(onAttempted)),
      username_(reviewField(QStringLiteral("review-account-username"), QStringLiteral("Username"), kMaxReviewUsername)),
      password_(reviewField(QStringLiteral("review-account-password"), QStringLiteral("Password"), kMaxReviewPassword)),
      usernameError_(fieldError()),
      passwordError_(fieldError()),
      progress_(new QProgressBar),
      message_(plainTextLabel(QString(), QuillfenceTextStyle::bodyLarge)),
      signingIn_(
          plainTextLabel(QStringLiteral("Signing in. Please keep this dialog open."), QuillfenceTextStyle::bodyMedium)),
      close_(themedButton(QStringLiteral("Cancel"), ButtonKind::text)),
      submit_(themedButton(QStringLiteral("Sign in"), ButtonKind::filled)) {
  setObjectName(QStringLiteral("review-account-sign-in-dialog"));
  setWindowTitle(QStringLiteral("Review sign-in"));
  setModal(true);
  setMinimumWidth(420);
  password_->setEchoMode(QLineEdit::Password);
  message_->setObjectName(QStringLiteral("review-account-sign-in-message"));
  // An empty range makes the bar run without an end, as the check reports no progress.
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setFixedHeight(4);
  close_->setObjectName(QStringLiteral("close-review-account-sign-in"));
  submit_->setObjectName(QStringLiteral("submit-review-account-sign-in"));

  auto *content = new QWidget;
  auto *column = new QVBoxLayout(content);
  column->setContentsMargins(24, 20, 24, 12);
  column->setSpacing(10);
  column->addWidget(plainTextLabel(QStringLiteral("Review sign-in"), QuillfenceTextStyle::titleLarge));
  column->addWidget(plainTextLabel(
      QStringLiteral("Use the supplied review credentials to open a separate Review Space on this device."),
      QuillfenceTextStyle::bodyMedium));
  column->addWidget(plainTextLabel(QStringLiteral("Username"), QuillfenceTextStyle::labelLarge));
  column->addWidget(username_);
  column->addWidget(usernameError_);
  column->addWidget(plainTextLabel(QStringLiteral("Password"), QuillfenceTextStyle::labelLarge));
  column->addWidget(password_);
  column->addWidget(passwordError_);
  column->addWidget(progress_);
  column->addWidget(message_);
  column->addWidget(signingIn_);
  auto *scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(content);
  QWidget *buttons = dialogActionRow({close_, submit_});
  buttons->layout()->setContentsMargins(24, 0, 24, 16);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(scroll, 1);
  layout->addWidget(buttons);

  connect(username_, &QLineEdit::returnPressed, password_, qOverload<>(&QWidget::setFocus));
  connect(password_, &QLineEdit::returnPressed, this, &ReviewAccountSignInDialog::submit);
  connect(submit_, &QPushButton::clicked, this, &ReviewAccountSignInDialog::submit);
  connect(close_, &QPushButton::clicked, this, &ReviewAccountSignInDialog::reject);
  // The dialog is the connection's context, so the slot ends with it. The last state is drawn
  // before accept() closes the dialog.
  connect(controller_.get(), &ReviewAccountSignInController::stateChanged, this, [this] {
    render();
    if (controller_->state().phase == ReviewPhase::signedIn) accept();
  });
  // The controller may already have left its first state, as open() starts the availability read
  // before it builds the dialog; that change came before the connection above.
  render();
}

ReviewAccountSignInDialog::~ReviewAccountSignInDialog() {
  username_->clear();
  password_->clear();
  // Disposing first cuts the stateChanged connection, so no late result can call render() on a
  // dialog that is being destroyed.
  controller_->dispose();
  // Its last operation may still be awaiting the port: let it end on its own, then release it.
  auto *controller = controller_.release();
  // release() above keeps the unique_ptr from deleting the controller while a coroutine still
  // runs; from here the controller belongs to this callback.
  QCoro::connect(controller->settled(), controller, [controller] { controller->deleteLater(); });
}

// Cancel, Escape and the window's close button all come through here, so one test keeps the dialog
// open while a sign-in runs.
void ReviewAccountSignInDialog::reject() {
  if (controller_->state().phase == ReviewPhase::signingIn) return;
  QDialog::reject();
}

void ReviewAccountSignInDialog::render() {
  const ReviewAccountSignInState &state = controller_->state();
  // The same two phases in which submit() and the controller's signIn() accept a request; change
  // all three together.
  const bool editable = state.phase == ReviewPhase::ready || state.phase == ReviewPhase::error;
  username_->setEnabled(editable);
  password_->setEnabled(editable);
  progress_->setVisible(state.phase == ReviewPhase::checkingAvailability);
  message_->setVisible(state.message.has_value());
  message_->setText(state.message.value_or(QString()));
  signingIn_->setVisible(state.phase == ReviewPhase::signingIn);
  // Mid sign-in nothing takes the dialog away: not Escape, nor a notification tap.
  setDialogKeepsOpen(this, state.phase == ReviewPhase::signingIn);
  submit_->setEnabled(editable);
  // While signing in, a small circular spinner stands in the label's place.
  const bool signingIn = state.phase == ReviewPhase::signingIn;
  submit_->setText(signingIn ? QString() : QStringLiteral("Sign in"));
  // Set apart from the text, which is empty while the spinner shows, so screen readers still have
  // a name for the button.
  submit_->setAccessibleName(QStringLiteral("Sign in"));
  setButtonBusy(submit_, signingIn, buttonForeground(ButtonKind::filled));
  close_->setEnabled(state.phase != ReviewPhase::signingIn);
  // In these two phases the form can no longer be submitted, so there is nothing left to cancel.
  close_->setText(state.phase == ReviewPhase::enrollmentPending || state.phase == ReviewPhase::unavailable
                      ? QStringLiteral("Close")
                      : QStringLiteral("Cancel"));
  // A message that came in grows the open dialog, as far as the screen allows, so it shows in view.
  if (isVisible()) fitDialogToContent(this);
}

void ReviewAccountSignInDialog::submit() {
  const ReviewAccountSignInState &state = controller_->state();
  // The Return key in the password field reaches this method without the button, so the phase is
  // tested here and not left to the button's enabled state.
  if (state.phase != ReviewPhase::ready && state.phase != ReviewPhase::error) return;
  // Spaces around the user name are dropped, but the password is taken exactly as typed: " anna "
  // becomes "anna", while a password of one space counts as filled in.
  const QString username = username_->text().trimmed();
  const bool usernameValid = !username.isEmpty();
  const bool passwordValid = !password_->text().isEmpty();
  usernameError_->setText(QStringLiteral("Enter the review username."));
  usernameError_->setVisible(!usernameValid);
  passwordError_->setText(QStringLiteral("Enter the review password."));
  passwordError_->setVisible(!passwordValid);
  // Both errors are set before this return, so two empty fields show both messages at once.
  if (!usernameValid || !passwordValid) return;
  // Reported before the outcome is known, so a failed attempt also makes the entry run onSignedIn
  // after closing.
  if (onAttempted_) onAttempted_();
  // The password must be copied before the fields are emptied. After a failure the user types both
  // again.
  SecretBytes password = passwordBytes(password_->text());
  username_->clear();
  password_->clear();
  // The outcome arrives as the controller's state; a signed-in state closes the dialog.
  controller_->signIn(username, std::move(password));
}

ReviewAccountSignInEntry::ReviewAccountSignInEntry(ReviewAccountSignInEntryInputs inputs, QWidget *parent)
    : QWidget(parent),
      inputs_(std::move(inputs)),
      button_(themedButton(QStringLiteral("Review sign-in"), ButtonKind::outlined)) {
  setObjectName(QStringLiteral("review-account-sign-in-entry"));
  button_->setObjectName(QStringLiteral("open-review-account-sign-in"));
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 8, 0, 0);
  layout->addWidget(button_, 0, Qt::AlignLeft);
  connect(button_, &QPushButton::clicked, this, &ReviewAccountSignInEntry::open);
  // Without a port there is no controller, and render() keeps the entry hidden for good.
  if (inputs_.port) {
    availability_ = std::make_unique<ReviewAccountSignInController>(*inputs_.port);
    // Connected before the first read, so its state changes reach render().
    connect(availability_.get(), &ReviewAccountSignInController::stateChanged, this, &ReviewAccountSignInEntry::render);
    availability_->loadAvailability();
  }
  render();
}

ReviewAccountSignInEntry::~ReviewAccountSignInEntry() {
  // The dialog's parent is the window and not this entry, so it would outlive the entry unless
  // deleted here. It goes first because its controller uses the same port.
  if (dialog_) delete dialog_.data();
  if (availability_) {
    availability_->dispose();
    auto *controller = availability_.release();
    QCoro::connect(controller->settled(), controller, [controller] { controller->deleteLater(); });
  }
}

void ReviewAccountSignInEntry::changeEvent(QEvent *event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::EnabledChange) return;
  // The panel keeps one entry across its renders and says through this whether it may be used now;
  // turning usable reads the availability again.
  const bool turnedOn = isEnabled() && !inputs_.enabled;
  // Stored only after the comparison above. Going from false to true reads the availability once;
  // a further event with the same value does not.
  inputs_.enabled = isEnabled();
  // With a dialog open the read is skipped, since dialogClosed() does one anyway.
  if (turnedOn && availability_ && !dialog_) availability_->loadAvailability();
  render();
}

void ReviewAccountSignInEntry::render() {
  // Only the ready phase counts, so the entry is also hidden while a check is under way, including
  // each repeated one.
  const bool available = availability_ && availability_->state().phase == ReviewPhase::ready;
  setVisible(available);
  button_->setEnabled(inputs_.enabled && !dialog_);
}

void ReviewAccountSignInEntry::open() {
  // One dialog at a time: a second click while dialog_ is set does nothing.
  if (dialog_ || !inputs_.enabled || !inputs_.port) return;
  attempted_ = false;
  auto controller = std::make_unique<ReviewAccountSignInController>(*inputs_.port);
  controller->loadAvailability();
  // The dialog holds this callback but belongs to the window, so the callback checks that the
  // entry still exists.
  QPointer<ReviewAccountSignInEntry> self(this);
  dialog_ = new ReviewAccountSignInDialog(
      std::move(controller),
      [self] {
        if (self) self->attempted_ = true;
      },
      window());
  // The dialog deletes itself after closing, and its destructor then disposes the controller. The
  // QPointer turns null by itself if the window deletes the dialog first.
  dialog_->setAttribute(Qt::WA_DeleteOnClose);
  // finished is emitted for accept() and reject() alike, so success and cancel share one path.
  connect(dialog_, &QDialog::finished, this, &ReviewAccountSignInEntry::dialogClosed);
  render();
  fitDialogToContent(dialog_);
  // open() returns at once; the flow goes on in dialogClosed().
  dialog_->open();
}

void ReviewAccountSignInEntry::dialogClosed() {
  // Cleared before render(), which keeps the button disabled as long as dialog_ is set.
  dialog_ = nullptr;
  if (availability_) availability_->loadAvailability();
  render();
  if (attempted_ && inputs_.onSignedIn) {
    // Reset before the callback, so one attempt is reported once, and the entry is not touched
    // after the callback returns.
    attempted_ = false;
    inputs_.onSignedIn();
  }
}

}  // namespace qf
