/*
 * Turns the coordinator's values into text, checks who registers, and supplies the default retry
 * timer. The snapshot's printed() builds on the name functions, with fixed placeholders where an
 * identity would stand. The scope checks its fields once, in its constructor, so later comparisons
 * can rely on them. The timer wraps a single-shot QTimer, so it needs a running event loop on the
 * thread that made it.
 */
#include "push/coordinator/motion_push_registration_models.h"

#include "core/constant_time_bytes.h"
#include "network/wire/control_plane_wire_values.h"

#include <QTimer>

#include <utility>

namespace qf {

// Has no default case, so a compiler that checks enum switches can point at a phase added without
// a name; at run time such a value falls through to "unknown".
const char *motionPushRegistrationPhaseName(MotionPushRegistrationPhase phase) noexcept {
  using P = MotionPushRegistrationPhase;
  switch (phase) {
    case P::uninitialized: return "uninitialized";
    case P::unsupported: return "unsupported";
    case P::disabled: return "disabled";
    case P::authorizing: return "authorizing";
    case P::authorizationRequired: return "authorizationRequired";
    case P::authorizationDenied: return "authorizationDenied";
    case P::waitingForEndpoint: return "waitingForEndpoint";
    case P::registering: return "registering";
    case P::enabled: return "enabled";
    case P::retryScheduled: return "retryScheduled";
    case P::disabling: return "disabling";
    case P::cleanupPending: return "cleanupPending";
    case P::recoveryRequired: return "recoveryRequired";
    case P::accountDeletionQuiesced: return "accountDeletionQuiesced";
    case P::closed: return "closed";
  }
  return "unknown";
}

// The text alone does not tell the enum: "cleanupPending" is also the name of a phase and of a
// coordinator failure.
const char *motionPushRegistrationIssueName(MotionPushRegistrationIssue issue) noexcept {
  using I = MotionPushRegistrationIssue;
  switch (issue) {
    case I::noActiveScope: return "noActiveScope";
    case I::preferenceRecoveryRequired: return "preferenceRecoveryRequired";
    case I::durableStateInvalid: return "durableStateInvalid";
    case I::durableStateCorrupt: return "durableStateCorrupt";
    case I::scopeMismatch: return "scopeMismatch";
    case I::authorizationUnavailable: return "authorizationUnavailable";
    case I::endpointUnavailable: return "endpointUnavailable";
    case I::secureStorageUnavailable: return "secureStorageUnavailable";
    case I::transientFailure: return "transientFailure";
    case I::serviceRejected: return "serviceRejected";
    case I::cleanupPending: return "cleanupPending";
    case I::authenticationEpochChanged: return "authenticationEpochChanged";
  }
  return "unknown";
}

const char *platformPushAuthorizationStatusName(PlatformPushAuthorizationStatus status) noexcept {
  using S = PlatformPushAuthorizationStatus;
  switch (status) {
    case S::unsupported: return "unsupported";
    case S::notDetermined: return "notDetermined";
    case S::denied: return "denied";
    case S::authorized: return "authorized";
    case S::provisional: return "provisional";
  }
  return "unknown";
}

const char *motionPushRegistrationCoordinatorFailureName(MotionPushRegistrationCoordinatorFailure failure) noexcept {
  using F = MotionPushRegistrationCoordinatorFailure;
  switch (failure) {
    case F::invalidScope: return "invalidScope";
    case F::recoveryRequired: return "recoveryRequired";
    case F::cleanupPending: return "cleanupPending";
    case F::accountDeletionNotQuiesced: return "accountDeletionNotQuiesced";
    case F::accountDeletionEraseUnconfirmed: return "accountDeletionEraseUnconfirmed";
    case F::closed: return "closed";
  }
  return "unknown";
}

// A default snapshot prints phase uninitialized, desiredEnabled null, authorizationStatus unknown,
// issue none, retryCount 0 and nextRetryAtEpochMs none.
std::string MotionPushRegistrationSnapshot::printed() const {
  std::string text = "MotionPushRegistrationSnapshot(phase: ";
  text += motionPushRegistrationPhaseName(phase);
  text += ", desiredEnabled: ";
  // The outer test asks whether a wish is present and the inner one reads it, so a stored false
  // prints "false" and not "null".
  text += desiredEnabled ? (*desiredEnabled ? "true" : "false") : "null";
  text += ", authorizationStatus: ";
  text += authorizationStatus ? platformPushAuthorizationStatusName(*authorizationStatus) : "unknown";
  text += ", issue: ";
  text += issue ? motionPushRegistrationIssueName(*issue) : "none";
  text += ", retryCount: " + std::to_string(retryCount);
  text += ", nextRetryAtEpochMs: " + (nextRetryAtEpochMs ? std::to_string(*nextRetryAtEpochMs) : std::string("none"));
  text += ", scope: [REDACTED], endpoint: [REDACTED])";
  return text;
}

// The fingerprint is copied from pointer and length, so the scope shares no buffer with the
// caller's array.
MotionPushRegistrationScope::MotionPushRegistrationScope(QString accountId, QString deviceKeyId,
                                                         qint64 accountAuthRevision, QByteArray fingerprint)
    : accountId_(std::move(accountId)),
      deviceKeyId_(std::move(deviceKeyId)),
      accountAuthRevision_(accountAuthRevision),
      fingerprint_(fingerprint.constData(), fingerprint.size()) {
  const auto invalid = [] {
    return MotionPushRegistrationCoordinatorException(MotionPushRegistrationCoordinatorFailure::invalidScope);
  };
  // The members are checked because the parameters have been moved from by now. A standard
  // exception from the identifier check becomes invalidScope, so callers have one failure to
  // handle.
  try {
    (void)validateControlPlaneIdentifier(accountId_, "invalid_scope");
    (void)validateControlPlaneIdentifier(deviceKeyId_, "invalid_scope");
  } catch (const std::exception &) {
    throw invalid();
  }
  // The lowest accepted revision is 1, and a fingerprint of 31 or 33 bytes is refused like an
  // empty one.
  if (accountAuthRevision_ <= 0 || fingerprint_.size() != 32) throw invalid();
}

bool MotionPushRegistrationScope::hasPrincipal(const QString &accountId, const QString &deviceKeyId,
                                               const QByteArray &fingerprint) const {
  // Computed before the && chain, so the comparison runs even when an identifier already differs.
  const bool fingerprintEqual = constantTimeBytesEqual(fingerprint_, fingerprint);
  return accountId_ == accountId && deviceKeyId_ == deviceKeyId && fingerprintEqual;
}

std::string MotionPushRegistrationScope::printed() const {
  return "MotionPushRegistrationScope(accountId: [REDACTED], deviceKeyId: [REDACTED], deviceFingerprintSha256: "
         "[REDACTED], accountAuthRevision: " +
         std::to_string(accountAuthRevision_) + ")";
}

namespace {

class PlatformMotionPushRetryTimer final : public MotionPushRetryTimer {
 public:
  // The connection ends with timer_, a member, so `fire` cannot start after this object is gone.
  // What `fire` captures must stay valid until then or until cancel().
  PlatformMotionPushRetryTimer(std::chrono::milliseconds delay, std::function<void()> fire) {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [fire = std::move(fire)] { fire(); });
    timer_.start(delay);
  }
  // Stopping an inactive QTimer does nothing, so this may be called after the timer has fired, as
  // the retry schedule does.
  void cancel() override { timer_.stop(); }

 private:
  QTimer timer_;
};

}  // namespace

// Has the signature of MotionPushRetryTimerFactory, so the session can take it as the default
// factory.
std::unique_ptr<MotionPushRetryTimer> makePlatformMotionPushRetryTimer(std::chrono::milliseconds delay,
                                                                       std::function<void()> fire) {
  return std::make_unique<PlatformMotionPushRetryTimer>(delay, std::move(fire));
}

}  // namespace qf
