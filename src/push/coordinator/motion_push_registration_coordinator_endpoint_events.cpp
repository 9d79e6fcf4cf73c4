/*
 * Subscribes the coordinator to the platform port's token signals and turns those signals, and an
 * expired retry, into background passes of loadAndDrive. A token event starts such a pass
 * directly, while a token error schedules an ephemeral retry that leads to one later. Subscribing
 * and detaching both advance tokenGeneration_, and the handlers compare it with the value they
 * captured, so events from an earlier subscription are dropped.
 */
#include "push/coordinator/motion_push_registration_coordinator.h"

#include "push/coordinator/motion_push_coordinator_rules.h"

#include "core/async/shared_operation.h"
#include "core/constant_time_bytes.h"
#include "core/secure_random_bytes.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "security/account/account_session.h"
#include "security/identity/account_device_identity_repository.h"
#include "security/crypto/sha256.h"

#include <QDateTime>

#include <cmath>
#include <limits>
#include <utility>

namespace qf {

using namespace detail;

// --- Endpoint events and retry expiry ---

void MotionPushRegistrationCoordinator::ensureTokenObservation() {
  if (subscribed_) return;
  const quint64 generation = ++tokenGeneration_;
  subscribed_ = true;
  // Disconnecting alone does not stop a handler call that is already queued, so the captured
  // generation is checked too. Example: subscribing gives 1, detaching 2, subscribing again 3; a
  // late call holding 1 no longer matches.
  const auto current = [this, generation] {
    return !session_.closed && !session_.quiesced && generation == tokenGeneration_;
  };
  tokenConnection_ = connect(&session_.port, &PlatformPushPort::tokenChanged, this,
                             [this, current](const std::optional<PlatformPushToken> &) {
                               if (!current()) return;
                               // The token carried by the signal is not used; the event is just
                               // the trigger for a new pass.
                               startInBackground([this] { return runGuarded([this] { return loadAndDrive(false); }); });
                             });
  tokenErrorConnection_ =
      connect(&session_.port, &PlatformPushPort::tokenEventFailed, this, [this, current](const QString &) {
        if (!current()) return;
        startInBackground([this]() -> QCoro::Task<> {
          try {
            // If arming the retry throws, no timer would bring the coordinator back, so the
            // failure is turned into a recovery state.
            retries_.scheduleEphemeral(Issue::endpointUnavailable, Phase::retryScheduled);
          } catch (...) {
            enterRecovery(Issue::durableStateInvalid);
          }
          co_return;
        });
      });
}

void MotionPushRegistrationCoordinator::detachTokenObservation() {
  subscribed_ = false;
  ++tokenGeneration_;
  QObject::disconnect(tokenConnection_);
  QObject::disconnect(tokenErrorConnection_);
}

void MotionPushRegistrationCoordinator::cancelTokenObservation() {
  // Disconnecting a signal cannot fail, so there is no clean-up failure to report here.
  detachTokenObservation();
}

void MotionPushRegistrationCoordinator::retryExpired() {
  if (session_.closed || session_.quiesced) return;
  startInBackground([this] { return runGuarded([this] { return loadAndDrive(true); }); });
}

}  // namespace qf
