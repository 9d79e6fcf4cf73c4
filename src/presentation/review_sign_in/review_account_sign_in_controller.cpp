/*
 * Runs the availability check and the sign-in as shared operations over the port, each marked with
 * a generation number. Starting one raises the number and publishes a busy state; after each port
 * call the coroutine compares its number and drops the result if the controller is gone, disposed
 * or has moved on. The port call itself is not stopped by this, so an owner calls dispose(),
 * awaits settled() and only then deletes the controller.
 */
#include "presentation/review_sign_in/review_account_sign_in_controller.h"

#include "presentation/account_space/account_space_views.h"

#include <QPointer>

namespace qf {
namespace {

using ReviewPhase = ReviewAccountSignInPhase;

// These fixed texts are all that is shown for a failure; the catch blocks below discard the
// exception's own text.
const QString kReviewUnavailable = QStringLiteral(
    "Review sign-in is unavailable on this installation. Existing account and recovery records were preserved.");
const QString kReviewPending =
    QStringLiteral("Review account setup is saved on this device. Close this dialog and resume your private Space.");
const QString kReviewFailed = QStringLiteral(
    "Review sign-in could not be completed. Check the credentials and connection, then try again. If setup reached "
    "the server, its protected retry is kept for this device.");

// No default case, so compilers that check enum switches can point out a phase added later. The
// empty string is reached only by a value outside the enum.
const char *reviewPhaseName(ReviewPhase phase) {
  switch (phase) {
    case ReviewPhase::checkingAvailability: return "checkingAvailability";
    case ReviewPhase::unavailable: return "unavailable";
    case ReviewPhase::ready: return "ready";
    case ReviewPhase::signingIn: return "signingIn";
    case ReviewPhase::signedIn: return "signedIn";
    case ReviewPhase::enrollmentPending: return "enrollmentPending";
    case ReviewPhase::error: return "error";
  }
  return "";
}

}  // namespace

// Prints the phase alone and leaves the message out.
std::string ReviewAccountSignInState::printed() const {
  return std::string("ReviewAccountSignInState(phase: ReviewAccountSignInPhase.") + reviewPhaseName(phase) + ")";
}

ReviewAccountSignInController::ReviewAccountSignInController(AccountSpacePort &port, QObject *parent)
    : QObject(parent), port_(port) {}

ReviewAccountSignInController::~ReviewAccountSignInController() { dispose(); }

// The state is replaced as a whole, so leaving out the message also removes the one from an
// earlier error.
void ReviewAccountSignInController::setState(ReviewPhase phase, std::optional<QString> message) {
  if (disposed_) return;
  state_ = ReviewAccountSignInState{phase, std::move(message)};
  emit stateChanged();
}

void ReviewAccountSignInController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  // Coroutines still waiting hold an older number and end without touching the state.
  ++generation_;
  disconnect(this, &ReviewAccountSignInController::stateChanged, nullptr, nullptr);
}

SharedOperation<> ReviewAccountSignInController::loadAvailability() {
  // A check during a sign-in would raise the generation and void the sign-in's result, so the
  // caller gets an operation that is already done.
  if (disposed_ || state_.phase == ReviewPhase::signingIn) {
    SharedOperation<> done;
    done.succeed();
    return done;
  }
  const quint64 generation = ++generation_;
  setState(ReviewPhase::checkingAvailability);
  QPointer<ReviewAccountSignInController> self(this);
  SharedOperation<> operation =
      SharedOperation<>::start([self, generation] { return runAvailability(self, generation); });
  lastAvailability_ = operation;
  return operation;
}

// Static, with the pointer and number passed by value: after the await the controller may be gone,
// and the coroutine must not depend on this.
QCoro::Task<> ReviewAccountSignInController::runAvailability(QPointer<ReviewAccountSignInController> self,
                                                             quint64 generation) {
  bool available = false;
  try {
    available = co_await self->port_.canSignInForReview();
  } catch (...) {
    available = false;
  }
  // self is tested first, as the other two tests read through it.
  if (!self || self->disposed_ || self->generation_ != generation) co_return;
  if (available) {
    self->setState(ReviewPhase::ready);
  } else {
    self->setState(ReviewPhase::unavailable, kReviewUnavailable);
  }
}

SharedOperation<bool> ReviewAccountSignInController::signIn(QString username, SecretBytes password) {
  // A refusal answers false and leaves the state as it was.
  if (disposed_ || (state_.phase != ReviewPhase::ready && state_.phase != ReviewPhase::error)) {
    SharedOperation<bool> refused;
    refused.succeed(false);
    return refused;
  }
  const quint64 generation = ++generation_;
  // Published before the operation starts, so a second signIn() finds signingIn and is refused.
  setState(ReviewPhase::signingIn);
  QPointer<ReviewAccountSignInController> self(this);
  // The lambda is mutable so that it can move the password on into the coroutine; it is good for
  // one call only.
  SharedOperation<bool> operation = SharedOperation<bool>::start(
      [self, generation, username = std::move(username), password = std::move(password)]() mutable {
        return runSignIn(self, generation, std::move(username), std::move(password));
      });
  lastSignIn_ = operation;
  return operation;
}

QCoro::Task<bool> ReviewAccountSignInController::runSignIn(QPointer<ReviewAccountSignInController> self,
                                                           quint64 generation, QString username, SecretBytes password) {
  const auto current = [&] { return self && !self->disposed_ && self->generation_ == generation; };
  std::optional<ReviewPhase> failed;
  try {
    // Availability is asked again right before the credentials go out, as the earlier answer may
    // be out of date.
    const bool available = co_await self->port_.canSignInForReview();
    if (!current()) co_return false;
    if (!available) {
      self->setState(ReviewPhase::unavailable, kReviewUnavailable);
      co_return false;
    }
    co_await self->port_.signInForReview(std::move(username), std::move(password));
    if (!current()) co_return false;
    self->setState(ReviewPhase::signedIn);
    co_return true;
  } catch (const AccountSpaceEnrollmentPendingException &) {
    failed = ReviewPhase::enrollmentPending;
  } catch (...) {
    failed = ReviewPhase::error;
  }
  // The handlers only note the phase. An outdated failure is dropped here, just like an outdated
  // success.
  if (!current()) co_return false;
  self->setState(*failed, *failed == ReviewPhase::enrollmentPending ? kReviewPending : kReviewFailed);
  co_return false;
}

QCoro::Task<> ReviewAccountSignInController::settled() {
  if (lastAvailability_) {
    // A local copy keeps the awaited operation alive even if a newer one replaces the member
    // meanwhile. The sign-in is looked up only after this wait, so one started during it is
    // awaited too.
    const SharedOperation<> last = *lastAvailability_;
    co_await last.result();
  }
  if (lastSignIn_) {
    const SharedOperation<bool> last = *lastSignIn_;
    co_await last.result();
  }
}

}  // namespace qf
