/*
 * Declares the values passed along one registration exchange and one lookup. A caller builds an
 * attempt through upsert or revoke, sends its challengeRequest, parses the answer as a challenge
 * and has that create the signed completion. It then parses the receipt and calls validateFor with
 * the attempt's revision and operation, and optionally the challenge's creation time. The same
 * attempt must serve the whole exchange, since its key and revision are bound at each step.
 * Parsing and binding are separate: fromJson proves an answer well formed, and the validate
 * methods prove it belongs to the request.
 */
#pragma once
// The control plane's motion-push registration messages: the attempt a mutation asks for, the
// server's challenge, the signed completion a device key proves it with, the receipt, the status
// and the endpoint reconciliation. Every answer is read with its exact key set and bounds and then
// checked against what was asked; a failure throws ControlPlaneProtocolException (or
// PushModelException from the attempt's own checks). Only the signed upsert completion carries the
// endpoint token; everything else carries its digest. Immutable values; any thread.
#include "core/coded_exception.h"
#include "core/strict_json.h"
#include "push/port/push_models.h"
#include "security/account/account_session.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>
#include <string>

namespace qf {

// A forward declaration is enough because the header takes the identity by reference only.
class AccountDeviceIdentity;

// Each operation has one valid outcome: upsert leads to active, revoke to revoked.
enum class ControlPlaneMotionPushOperation { upsert, revoke };
// All three occur in a status, but a parsed receipt is never absent.
enum class ControlPlaneMotionPushRegistrationState { absent, active, revoked };

QString wireText(ControlPlaneMotionPushOperation operation);
QString actionText(ControlPlaneMotionPushOperation operation);
QString wireText(ControlPlaneMotionPushRegistrationState state);

// The audience a challenge must carry for validateForRequest to accept it. The comparison is
// exact.
inline constexpr char kMotionPushAudience[] = "quillfence-motion-push";
// Opens the signature transcript, followed by a zero byte, and so keeps these signatures distinct
// from ones made over other messages. Changing it changes all signed bytes.
inline constexpr char kMotionPushTranscriptLabel[] = "quillfence-motion-push-registration-v1";
// Ninety seconds, inclusive, measured between the challenge's own creation and expiry times.
inline constexpr qint64 kMaxMotionPushChallengeLifetimeMs = 90'000;

// One requested mutation. The constructor enforces its rules, so an existing attempt has a 32-byte
// key, a revision in range, and an endpoint exactly when it is an upsert.
class ControlPlaneMotionPushRegistrationAttempt {
 public:
  // Key of 32 bytes ("invalid_motion_push_idempotency_key"); revision 0 .. 2^63-2
  // ("invalid_motion_push_expected_revision").
  static ControlPlaneMotionPushRegistrationAttempt upsert(PlatformPushToken token, qint64 expectedRevision,
                                                          QByteArray idempotencyKey);
  // Takes no token: a revocation is identified by the revision it expects, not by an endpoint.
  static ControlPlaneMotionPushRegistrationAttempt revoke(qint64 expectedRevision, QByteArray idempotencyKey);

  ControlPlaneMotionPushOperation operation() const { return operation_; }
  const QByteArray &idempotencyKey() const { return idempotencyKey_; }
  QString idempotencyKeyWire() const;
  qint64 expectedRevision() const { return expectedRevision_; }
  // Empty for a revoke, so test it or the operation before dereferencing.
  const std::optional<PlatformPushToken> &endpoint() const { return endpoint_; }
  Json challengeRequest() const;
  std::string printed() const;

 private:
  // Private so that attempts come from the two factories, which pair the operation and endpoint
  // correctly.
  ControlPlaneMotionPushRegistrationAttempt(ControlPlaneMotionPushOperation operation, QByteArray idempotencyKey,
                                            qint64 expectedRevision, std::optional<PlatformPushToken> endpoint);
  ControlPlaneMotionPushOperation operation_;
  QByteArray idempotencyKey_;
  // The revision the caller believes is current. Success yields this value plus one.
  qint64 expectedRevision_;
  std::optional<PlatformPushToken> endpoint_;
};

// The server's challenge, already checked for form and internal consistency. It is not yet tied to
// a request: the binding happens in validateForRequest, which createSignedCompletionJson runs
// itself.
class ControlPlaneMotionPushRegistrationChallenge {
 public:
  static ControlPlaneMotionPushRegistrationChallenge fromJson(const Json &answer);

  // The binding to the attempt, the session and this deployment.
  void validateForRequest(const ControlPlaneMotionPushRegistrationAttempt &attempt, const QString &authenticationOrigin,
                          const AccountSession &session) const;
  // Checks the attempt binding but not the session, origin or audience; createSignedCompletionJson
  // covers those before it signs.
  QByteArray signatureTranscriptFor(const ControlPlaneMotionPushRegistrationAttempt &attempt) const;
  // Performs all the checks before signing, so callers need not call validateForRequest first. A
  // mismatch throws and yields no body.
  Json createSignedCompletionJson(const ControlPlaneMotionPushRegistrationAttempt &attempt,
                                  const QString &authenticationOrigin, const AccountDeviceIdentity &identity,
                                  const AccountSession &session) const;

  const QString &challengeId() const { return challengeId_; }
  ControlPlaneMotionPushOperation operation() const { return operation_; }
  qint64 expectedRevision() const { return expectedRevision_; }
  qint64 createdAtEpochMs() const { return createdAtMs_; }
  qint64 expiresAtEpochMs() const { return expiresAtMs_; }
  // When true, the challenge fails the attempt binding, so no completion can be created from it.
  bool requiresUnusedEndpoint() const { return requireUnusedEndpoint_; }
  std::string printed() const;

 private:
  // Only fromJson can start from an empty challenge. The defaults below are placeholders that it
  // overwrites before returning.
  ControlPlaneMotionPushRegistrationChallenge() = default;
  void validateAttemptBinding(const ControlPlaneMotionPushRegistrationAttempt &attempt) const;

  QString challengeId_;
  // Decoded form of challengeId_, kept so the transcript does not have to decode it again.
  QByteArray challengeIdBytes_;
  ControlPlaneMotionPushOperation operation_ = ControlPlaneMotionPushOperation::upsert;
  QString accountId_;
  QString deviceKeyId_;
  QByteArray deviceFingerprint_;
  qint64 accountAuthRevision_ = 0;
  PlatformPushProvider provider_ = PlatformPushProvider::apns;
  PlatformPushEnvironment environment_ = PlatformPushEnvironment::sandbox;
  QString appId_;
  QByteArray endpointDigest_;
  qint64 expectedRevision_ = 0;
  QString action_;
  QString origin_;
  QString audience_;
  QByteArray nonce_;
  qint64 createdAtMs_ = 0;
  qint64 expiresAtMs_ = 0;
  // The one field that may keep its default after parsing, since the policy key is optional.
  bool requireUnusedEndpoint_ = false;
};

// The server's answer to a completion. fromJson ensures that the state fits the operation;
// validateFor must still be called to learn whether it fits this request.
class ControlPlaneMotionPushRegistrationReceipt {
 public:
  static ControlPlaneMotionPushRegistrationReceipt fromJson(const Json &answer);
  // "motion_push_receipt_binding_mismatch" unless it answers exactly this mutation.
  void validateFor(qint64 expectedRevision, ControlPlaneMotionPushOperation operation,
                   std::optional<qint64> challengeCreatedAtMs = std::nullopt) const;

  const QString &registrationId() const { return registrationId_; }
  ControlPlaneMotionPushOperation operation() const { return operation_; }
  qint64 revision() const { return revision_; }
  ControlPlaneMotionPushRegistrationState state() const { return state_; }
  qint64 completedAtEpochMs() const { return completedAtMs_; }
  // True when the server repeats an earlier completion, in which case validateFor does not compare
  // its time with the challenge.
  bool replayed() const { return replayed_; }
  std::string printed() const;

 private:
  ControlPlaneMotionPushRegistrationReceipt() = default;
  QString registrationId_;
  ControlPlaneMotionPushOperation operation_ = ControlPlaneMotionPushOperation::upsert;
  qint64 revision_ = 0;
  ControlPlaneMotionPushRegistrationState state_ = ControlPlaneMotionPushRegistrationState::absent;
  qint64 completedAtMs_ = 0;
  bool replayed_ = false;
};

// The current registration as the server reports it, in one of three forms: active with endpoint
// details and a time, revoked with only a revision and a time, or absent with revision 0 and no
// time.
class ControlPlaneMotionPushRegistrationStatus {
 public:
  // Throws PushModelException for a malformed status (the client maps it per endpoint).
  static ControlPlaneMotionPushRegistrationStatus fromJson(const Json &answer);

  bool registered() const { return registered_; }
  // Provider and environment are set together, and only when registered() is true. appId() is an
  // empty string otherwise.
  std::optional<PlatformPushProvider> provider() const { return provider_; }
  std::optional<PlatformPushEnvironment> environment() const { return environment_; }
  const QString &appId() const { return appId_; }
  qint64 revision() const { return revision_; }
  ControlPlaneMotionPushRegistrationState state() const { return state_; }
  // Empty only for the absent state.
  std::optional<qint64> updatedAtEpochMs() const { return updatedAtMs_; }
  std::string printed() const;

 private:
  ControlPlaneMotionPushRegistrationStatus() = default;
  bool registered_ = false;
  std::optional<PlatformPushProvider> provider_;
  std::optional<PlatformPushEnvironment> environment_;
  QString appId_;
  qint64 revision_ = 0;
  ControlPlaneMotionPushRegistrationState state_ = ControlPlaneMotionPushRegistrationState::absent;
  std::optional<qint64> updatedAtMs_;
};

// A status combined with the server's verdict on whether the registered endpoint is the one asked
// about. A positive verdict implies a registered status, which lets validateFor compare its
// endpoint fields.
class ControlPlaneMotionPushEndpointReconciliation {
 public:
  static ControlPlaneMotionPushEndpointReconciliation fromJson(const Json &answer);
  // "motion_push_endpoint_reconciliation_mismatch" when a match names another endpoint.
  void validateFor(const PlatformPushToken &token) const;

  bool matchesCurrentEndpoint() const { return matchesCurrentEndpoint_; }
  const ControlPlaneMotionPushRegistrationStatus &status() const { return status_; }
  std::string printed() const;

 private:
  // Reached through fromJson, which refuses a match without a registration before constructing.
  ControlPlaneMotionPushEndpointReconciliation(bool matches, ControlPlaneMotionPushRegistrationStatus status)
      : matchesCurrentEndpoint_(matches), status_(std::move(status)) {}
  bool matchesCurrentEndpoint_;
  ControlPlaneMotionPushRegistrationStatus status_;
};

// what() is the fixed message of the code.
class ControlPlaneMotionPushApiException : public CodedException<std::string> {
 public:
  // Accepts any code, and one without a text of its own gets the general server message. The
  // status is optional, which allows for failures that have no HTTP answer.
  ControlPlaneMotionPushApiException(std::string code, std::optional<int> statusCode, bool retryable,
                                     std::optional<std::chrono::seconds> retryAfter = std::nullopt);
  std::optional<int> statusCode() const noexcept { return statusCode_; }
  bool retryable() const noexcept { return retryable_; }
  // From forStatus this is set only for 429, and only if the caller supplied a delay.
  std::optional<std::chrono::seconds> retryAfter() const noexcept { return retryAfter_; }
  const char *message() const noexcept { return what(); }
  std::string printed() const;

  // The refusal of an unexpected status with its error body (only two server codes count).
  static ControlPlaneMotionPushApiException forStatus(int status, const Json &errorBody,
                                                      std::optional<std::chrono::seconds> retryAfter);

 private:
  std::optional<int> statusCode_;
  bool retryable_;
  std::optional<std::chrono::seconds> retryAfter_;
};

}  // namespace qf
