/*
 * Wires push registration and tap activation to one application runtime and runs their work as
 * background operations. The registration part exists only if push is available; the activation
 * part is always built. Application events reach the registration only between start() and
 * close(), and each becomes an operation kept in background_. Those operations work through raw
 * pointers to the coordinators, so close() ends the coordinators and then awaits what is left, and
 * has to finish before this object is destroyed.
 */
#include "app/application/quillfence_push_runtime.h"

#include "app/services/quillfence_services.h"
#include "app/services/quillfence_services_accounts.h"
#include "network/controlplane/control_plane_account_service.h"
#include "app/services/quillfence_services_push.h"
#include "push/coordinator/motion_push_registration_coordinator.h"
#include "push/coordinator/motion_push_registration_notifications_controller.h"

namespace qf {

QuillfencePushRuntime::QuillfencePushRuntime(QuillfenceServices &services,
                                             std::function<QCoro::Task<>()> synchronizeGate)
    : bridge_([this] {
        // The bridge is constructed first and activation_ is null until the constructor's last
        // statement, hence the test. An error from the retry stops here and does not reach the
        // bridge.
        try {
          if (activation_) activation_->retryPending();
        } catch (...) {
        }
      }) {
  QuillfenceMotionPushServices &push = services.motionPush();
  if (push.available()) {
    registration_ = push.createMotionPushRegistrationCoordinator();
    notifications_ = std::make_unique<MotionPushRegistrationNotificationsController>(*registration_);
    // Sign-out and an authentication that replaces the session first revoke this account's registration.
    accountService_ = &services.accounts().controlPlaneAccountService();
    // Both hooks capture this object unguarded, so close() must detach them. The pointer is kept
    // because detaching takes the same preflight object that was attached.
    logoutPreflight_ = std::make_shared<ControlPlaneAccountSessionMutationPreflight>();
    logoutPreflight_->beforeSessionClear = [this] { return prepareForLogout(); };
    logoutPreflight_->beforeSessionReplace = [this] { return prepareForLogout(); };
    accountService_->attachSessionMutationPreflight(logoutPreflight_);
  }
  // Built even without a registration, so taps work on their own. Its callbacks use bridge_, which
  // is declared earlier and therefore destroyed later than activation_.
  activation_ = std::make_unique<PushActivationCoordinator>(
      push.platformPushPort(), [this](PushEventsNavigation) { return bridge_.openEvents(); },
      [this](AccountSession session) { return bridge_.refreshAuthorizedFeeds(std::move(session)); },
      std::move(synchronizeGate));
}

QuillfencePushRuntime::~QuillfencePushRuntime() = default;

// The two steps run strictly in turn: if initialize() throws, the connectivity step is skipped and
// the error stays with the background operation.
QCoro::Task<> QuillfencePushRuntime::initializeRegistration(MotionPushRegistrationCoordinator *registration,
                                                            bool online) {
  co_await registration->initialize();
  if (online) co_await registration->onConnectivityRestored();
}

// Settled operations are dropped at each call, so the list does not grow with every resume: with
// three settled and one running, two remain after the new one is added. The callables passed in
// are plain lambdas that only call a coroutine, so their captures are not needed once that call
// returns.
void QuillfencePushRuntime::inBackground(std::function<QCoro::Task<>()> work) {
  std::erase_if(background_, [](const SharedOperation<> &operation) { return operation.isSettled(); });
  background_.push_back(SharedOperation<>::start(std::move(work)));
}

void QuillfencePushRuntime::start(bool online) {
  // The flag is set before any work starts, so a second call cannot load the registration twice.
  // After close() nothing starts at all.
  if (started_ || closed_) return;
  started_ = true;
  if (registration_) {
    MotionPushRegistrationCoordinator *registration = registration_.get();
    inBackground([registration, online] { return initializeRegistration(registration, online); });
  }
  PushActivationCoordinator *activation = activation_.get();
  inBackground([activation] { return activation->start(); });
}

void QuillfencePushRuntime::onAppResumed() {
  // An event before start() is dropped, not queued: the initial load in start() comes later
  // anyway. The same test guards the two handlers below.
  if (!started_ || closed_ || !registration_) return;
  MotionPushRegistrationCoordinator *registration = registration_.get();
  inBackground([registration] { return registration->onAppResumed(); });
}

void QuillfencePushRuntime::onConnectivityRestored() {
  if (!started_ || closed_ || !registration_) return;
  MotionPushRegistrationCoordinator *registration = registration_.get();
  inBackground([registration] { return registration->onConnectivityRestored(); });
}

void QuillfencePushRuntime::onAccountContextChanged() {
  if (!started_ || closed_ || !registration_) return;
  MotionPushRegistrationCoordinator *registration = registration_.get();
  inBackground([registration] { return registration->onAccountContextChanged(); });
}

void QuillfencePushRuntime::updateGate(std::optional<AccountSession> session, bool unlocked) {
  // Unlike the event handlers this does not ask for started_, so the session and lock state can be
  // set before start().
  if (closed_) return;
  activation_->updateGate(std::move(session), unlocked);
}

QCoro::Task<> QuillfencePushRuntime::prepareForLogout() {
  // Once an account deletion has quiesced the registration, the session hooks pass at once instead
  // of asking for another revocation. Otherwise a failure goes on to the caller, which is how a
  // session change learns that the clean-up is still pending.
  if (!registration_ || registration_->snapshot().phase == MotionPushRegistrationPhase::accountDeletionQuiesced) {
    co_return;
  }
  co_await registration_->prepareForLogout();
}

QCoro::Task<> QuillfencePushRuntime::quiesceForAccountDeletion() {
  if (!registration_ || closed_) co_return;
  co_await registration_->quiesceForAccountDeletion();
}

QCoro::Task<> QuillfencePushRuntime::completeAccountDeletionCleanupAfterServerConfirmation() {
  if (!registration_ || closed_) co_return;
  co_await registration_->completeAccountDeletionCleanupAfterServerConfirmation();
}

QCoro::Task<> QuillfencePushRuntime::clearLatchAfterVerifiedAccountDeletionSecureErase(SecretStore &verifiedReads) {
  if (!registration_ || closed_) co_return;
  co_await registration_->clearLatchAfterVerifiedAccountDeletionSecureErase(&verifiedReads);
}

void QuillfencePushRuntime::resumeAfterCancelledAccountDeletion() {
  if (!registration_ || closed_) return;
  MotionPushRegistrationCoordinator *registration = registration_.get();
  inBackground([registration] { return resumeRegistration(registration); });
}

QCoro::Task<> QuillfencePushRuntime::resumeRegistration(MotionPushRegistrationCoordinator *registration) {
  try {
    co_await registration->resumeAfterCancelledAccountDeletion();
  } catch (...) {
  }
}

QCoro::Task<> QuillfencePushRuntime::close() {
  if (closed_) co_return;
  // Set before the first suspension, so a second call made meanwhile returns at once, without
  // waiting for the first to finish. Each wait below has its own try block, so a failure in one
  // does not keep the later ones from running.
  closed_ = true;
  // Detached before anything is awaited, so a session change during the close no longer calls into
  // this object.
  if (accountService_) accountService_->detachSessionMutationPreflight(logoutPreflight_);
  if (notifications_) {
    try {
      // The notifications controller works on the registration coordinator, so its work settles
      // before that coordinator closes.
      co_await notifications_->settled();
    } catch (...) {
    }
  }
  if (registration_) {
    try {
      co_await registration_->close();
    } catch (...) {
    }
  }
  try {
    co_await activation_->close();
  } catch (...) {
  }
  // The loop ends because every caller of inBackground tests closed_ first, so nothing is added
  // while it waits. Each operation is copied and taken off the list before the wait, and the
  // newest goes first.
  while (!background_.empty()) {
    const SharedOperation<> operation = background_.back();
    background_.pop_back();
    try {
      co_await operation.result();
    } catch (...) {
    }
  }
}

}  // namespace qf
