/*
 * Stateless helpers that turn a captured exception into a decision and compare durable records
 * with a scope or a token. Failures arrive as exception_ptr; each classifier rethrows the pointer
 * locally, looks for one exception type and gives a neutral answer for the rest, so classifying
 * does not itself propagate the failure. Scope comparisons come in two strengths: matches also
 * takes the account auth revision, hasPrincipal leaves it out. That lets a caller tell an outdated
 * record of the same account and device from a record of another one.
 */
#pragma once
// What the push registration coordinator's parts share: its failure and retry classification, the
// checks of a status answer, and how stored records match the current account scope. Pure; any thread.
#include "network/wire/control_plane_protocol_exception.h"
#include "push/coordinator/motion_push_registration_session.h"
#include "core/secure_random_bytes.h"

#include <QDateTime>

#include <chrono>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace qf::detail {

using CoordinatorFailure = MotionPushRegistrationCoordinatorFailure;
using RemoteState = ControlPlaneMotionPushRegistrationState;
constexpr qint64 kMaxInt64 = std::numeric_limits<qint64>::max();

[[noreturn]] inline void failCoordinator(CoordinatorFailure failure) {
  throw MotionPushRegistrationCoordinatorException(failure);
}

// Tests the limit by subtraction before adding, so the sum cannot overflow. b must not be
// negative, or the subtraction itself would. With a = max - 5 and b = 10, a exceeds max - 10 and
// the result is max.
inline qint64 saturatingAdd(qint64 a, qint64 b) { return a > kMaxInt64 - b ? kMaxInt64 : a + b; }

inline bool isAuthorized(PlatformPushAuthorizationStatus status) {
  return status == PlatformPushAuthorizationStatus::authorized ||
         status == PlatformPushAuthorizationStatus::provisional;
}

// The retryable control-plane failure's Retry-After (itself optional), or nothing for any other failure.
inline std::optional<std::optional<std::chrono::seconds>> retryableApiFailure(
    const std::exception_ptr &failure, const std::function<bool(const std::exception_ptr &)> &retryable) {
  try {
    std::rethrow_exception(failure);
  } catch (const ControlPlaneMotionPushApiException &api) {
    // A retryable failure without Retry-After returns an engaged outer optional around an empty
    // inner one. Callers test the outer for "retry" and pass the inner on as the delay.
    if (retryable(failure)) return std::optional<std::chrono::seconds>(api.retryAfter());
  } catch (...) {
  }
  return std::nullopt;
}

inline bool isRevisionConflict(const std::exception_ptr &failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ControlPlaneMotionPushApiException &api) {
    // Both must agree: a 409 with another code, or this code with another status, is not a
    // revision conflict.
    return api.code() == "registration_conflict" && api.statusCode() == 409;
  } catch (...) {
  }
  return false;
}

inline std::string platformCode(const std::exception_ptr &failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const PlatformPushException &platform) {
    return platform.code();
  } catch (...) {
  }
  // Failures other than PlatformPushException have no code; reportEndpointFailure then takes its
  // final branch and schedules a retry.
  return {};
}

inline void validateStatus(const ControlPlaneMotionPushRegistrationStatus &status) {
  // The registered flag must say the same as the state: registered with revoked is rejected, and
  // so is unregistered with active. A negative revision is rejected too.
  if (status.revision() < 0 || status.registered() != (status.state() == RemoteState::active)) {
    throw ControlPlaneProtocolException("invalid_motion_push_registration_status");
  }
}

inline MotionPushRemoteRegistrationState remoteStateOf(RemoteState state) {
  switch (state) {
    case RemoteState::absent: return MotionPushRemoteRegistrationState::absent;
    case RemoteState::active: return MotionPushRemoteRegistrationState::active;
    case RemoteState::revoked: return MotionPushRemoteRegistrationState::revoked;
  }
  // Reached only by a value outside the three enumerators, which then counts as absent.
  return MotionPushRemoteRegistrationState::absent;
}

inline std::optional<MotionPushRegistrationStateRecord::Endpoint> stateEndpointOf(
    const std::optional<PlatformPushToken> &token) {
  if (!token) return std::nullopt;
  // Keeps the token's digest instead of the token itself, which is enough for stateMatchesEndpoint
  // to recognise it later.
  return MotionPushRegistrationStateRecord::Endpoint{token->provider(), token->environment(), token->appId(),
                                                     token->endpointTokenDigestSha256()};
}

inline bool scopeMatchesAttempt(const MotionPushRegistrationScope &scope,
                                const MotionPushRegistrationAttemptRecord &attempt) {
  const auto &intent = attempt.intent();
  return scope.matches(intent.accountId, intent.deviceKeyId, intent.deviceFingerprintSha256,
                       intent.accountAuthRevision);
}

inline bool scopeHasAttemptPrincipal(const MotionPushRegistrationScope &scope,
                                     const MotionPushRegistrationAttemptRecord &attempt) {
  // Ignores the auth revision, so an attempt from before a revision change still passes here
  // although scopeMatchesAttempt refuses it.
  const auto &intent = attempt.intent();
  return scope.hasPrincipal(intent.accountId, intent.deviceKeyId, intent.deviceFingerprintSha256);
}

inline bool scopeMatchesState(const MotionPushRegistrationScope &scope,
                              const MotionPushRegistrationStateRecord &record) {
  return scope.matches(record.accountId(), record.deviceKeyId(), record.deviceFingerprintSha256(),
                       record.accountAuthRevision());
}

inline bool scopeHasStatePrincipal(const MotionPushRegistrationScope &scope,
                                   const MotionPushRegistrationStateRecord &record) {
  return scope.hasPrincipal(record.accountId(), record.deviceKeyId(), record.deviceFingerprintSha256());
}

inline bool scopeHasPreferencePrincipal(const MotionPushRegistrationScope &scope,
                                        const MotionPushPreference &preference) {
  return scope.hasPrincipal(preference.accountId(), preference.deviceKeyId(), preference.deviceFingerprintSha256());
}

inline bool stateMatchesEndpoint(const MotionPushRegistrationStateRecord &record, const PlatformPushToken &token) {
  const auto &endpoint = record.endpoint();
  // A record without an endpoint matches no token, which forces a new reconciliation after a
  // status was stored without one.
  return endpoint && endpoint->provider == token.provider() && endpoint->environment == token.environment() &&
         endpoint->appId == token.appId() && token.hasExactEndpointTokenDigest(endpoint->endpointTokenDigestSha256);
}

inline qint64 wallClockEpochMs() { return QDateTime::currentDateTimeUtc().toMSecsSinceEpoch(); }

inline double secureUniformJitter() {
  const QByteArray bytes = secureRandomBytes(8);
  quint64 value = 0;
  // The cast to quint8 matters where char is signed: a byte of 0xFF would otherwise widen to all
  // ones and overwrite the bytes already shifted in.
  for (const char byte : bytes) value = (value << 8) | static_cast<quint8>(byte);
  // 53 random bits: a uniform double in [0, 1).
  return static_cast<double>(value >> 11) / static_cast<double>(quint64{1} << 53);
}

inline bool defaultRetryable(const std::exception_ptr &failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ControlPlaneMotionPushApiException &api) {
    return api.retryable();
  } catch (...) {
  }
  return false;
}

}  // namespace qf::detail
