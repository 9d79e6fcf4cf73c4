// The stored form of one outbox attempt: its fields, invariants and derived id.
#include "core/encoding/canonical_base64url.h"
#include "core/json_fields.h"
#include "network/motion_alerts/motion_alert_outbox.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/crypto/sha256.h"
#include "security/store/exact_record_vault.h"

namespace qf {
namespace {

using Failure = QuillfenceMotionAlertOutboxFailure;

[[noreturn]] void corruptRecord() { throw QuillfenceMotionAlertOutboxException(Failure::recordCorrupt); }

// Part of every id's hash input. Changing it would make validate() reject all records already
// stored.
constexpr char kOutboxIdLabel[] = "quillfence-motion-alert-outbox-id-v1";

QString textField(const Json &record, const char *key) {
  return requireField<QString>(record, key, CorruptVaultField());
}
qint64 integerField(const Json &record, const char *key) {
  return requireField<qint64>(record, key, CorruptVaultField());
}
// Returns a digest of 32 bytes; when vaultBinaryField() yields nothing, the whole stored record is
// treated as corrupt.
QByteArray digestField(const Json &record, const char *key) {
  const auto bytes = vaultBinaryField(record, key, 32);
  if (!bytes) throw CorruptVaultField();
  return *bytes;
}

}  // namespace

std::string_view motionAlertOutboxFailureName(QuillfenceMotionAlertOutboxFailure failure) {
  switch (failure) {
    case Failure::invalidInput: return "invalidInput";
    case Failure::secureStorageUnavailable: return "secureStorageUnavailable";
    case Failure::recordCorrupt: return "recordCorrupt";
    case Failure::writeConflict: return "writeConflict";
    case Failure::outboxFull: return "outboxFull";
    case Failure::scopeUnavailable: return "scopeUnavailable";
    case Failure::retryableDelivery: return "retryableDelivery";
    case Failure::ambiguousDelivery: return "ambiguousDelivery";
    case Failure::definitiveRejection: return "definitiveRejection";
    case Failure::expired: return "expired";
  }
  // Reached only for a value outside the enumerators. Leaving out a default case lets compilers
  // warn when a new failure has no name.
  return "invalidInput";
}

QuillfenceMotionAlertOutboxException::QuillfenceMotionAlertOutboxException(QuillfenceMotionAlertOutboxFailure failure,
                                                                           std::optional<std::string> details)
    : CodedException("QuillfenceMotionAlertOutboxException", failure, motionAlertOutboxFailureName(failure),
                     PrintedDetails::redacted),
      details_(std::move(details)) {}

// Rebuilds the wire attempt from the stored fields, with the event time turned back into its UTC
// text. restore() can reject them with an exception, which validate() turns into recordCorrupt and
// publishAttempt() into invalidInput when deriving the id.
ControlPlaneMotionAlertPublishAttempt MotionAlertOutboxRecord::attempt() const {
  ControlPlaneMotionAlertPublishAttempt::Fields fields;
  fields.audience = audience;
  fields.cameraId = cameraId;
  fields.cameraRevision = cameraRevision;
  fields.deviceFingerprintSha256 = deviceFingerprintSha256;
  fields.deviceKeyId = deviceKeyId;
  fields.eventKeyDigestSha256 = eventKeyDigestSha256;
  fields.occurredAtUtc = motionAlertUtc(occurredAtEpochMs);
  fields.origin = origin;
  fields.spaceId = spaceId;
  return ControlPlaneMotionAlertPublishAttempt::restore(fields);
}

// Hashes the label, a zero byte, the account id, both 32-byte digests and the attempt's
// transcript, in that order. The account and the enrollment digest are added here because
// attempt() does not carry them. Any change of order or content gives new ids, and records stored
// under the old ones then fail validation.
QString MotionAlertOutboxRecord::derivedAttemptId() const {
  QByteArray input(kOutboxIdLabel);
  input.append('\0');
  input.append(validateControlPlaneIdentifier(accountId, "invalid_account_id"));
  input.append(deviceFingerprintSha256);
  input.append(enrollmentIntentDigestSha256);
  input.append(attempt().transcriptBytes());
  return canonicalBase64Url(sha256(input));
}

void MotionAlertOutboxRecord::validate() const {
  try {
    validateControlPlaneIdentifier(accountId, "invalid_account_id");
    validateControlPlaneIdentifier(spaceId, "invalid_space_id");
    validateControlPlaneIdentifier(cameraId, "invalid_camera_id");
    validateControlPlaneIdentifier(deviceKeyId, "invalid_device_key_id");
    // The cheap checks come first and short-circuit, so the id is derived only from digests of the
    // right size. Requiring an expiry after a positive event time also keeps the subtraction from
    // overflowing. Creation may precede the event, since publishAttempt() accepts events up to 30
    // s ahead: created at 1,000,000, occurred at 1,020,000 and expiring at 1,319,000 is valid.
    if (deviceFingerprintSha256.size() != 32 || enrollmentIntentDigestSha256.size() != 32 ||
        eventKeyDigestSha256.size() != 32 || cameraRevision < 1 || occurredAtEpochMs < 1 || createdAtEpochMs < 1 ||
        expiresAtEpochMs < 1 || expiresAtEpochMs <= occurredAtEpochMs ||
        expiresAtEpochMs - occurredAtEpochMs > 600'000 || createdAtEpochMs > expiresAtEpochMs ||
        attemptId != derivedAttemptId()) {
      corruptRecord();
    }
  } catch (const ControlPlaneProtocolException &) {
    corruptRecord();
  }
}

// The keys must stay in step with the list in fromJson(). Digests are written as base64url text
// because JSON has no byte type.
Json MotionAlertOutboxRecord::toJson() const {
  Json record = Json::object();
  record["attemptId"] = attemptId.toStdString();
  record["accountId"] = accountId.toStdString();
  record["spaceId"] = spaceId.toStdString();
  record["cameraId"] = cameraId.toStdString();
  record["cameraRevision"] = cameraRevision;
  record["deviceKeyId"] = deviceKeyId.toStdString();
  record["deviceFingerprintSha256"] = canonicalBase64Url(deviceFingerprintSha256).toStdString();
  record["enrollmentIntentDigestSha256"] = canonicalBase64Url(enrollmentIntentDigestSha256).toStdString();
  record["eventKeyDigestSha256"] = canonicalBase64Url(eventKeyDigestSha256).toStdString();
  record["occurredAtEpochMs"] = occurredAtEpochMs;
  record["origin"] = origin.toStdString();
  record["audience"] = audience.toStdString();
  record["createdAtEpochMs"] = createdAtEpochMs;
  record["expiresAtEpochMs"] = expiresAtEpochMs;
  return record;
}

MotionAlertOutboxRecord MotionAlertOutboxRecord::fromJson(const Json &json) {
  // Demands exactly these keys, so adding a field makes records stored without it unreadable
  // unless older forms are handled as well.
  if (!hasExactKeys(json, {"attemptId", "accountId", "spaceId", "cameraId", "cameraRevision", "deviceKeyId",
                           "deviceFingerprintSha256", "enrollmentIntentDigestSha256", "eventKeyDigestSha256",
                           "occurredAtEpochMs", "origin", "audience", "createdAtEpochMs", "expiresAtEpochMs"})) {
    throw CorruptVaultField();
  }
  MotionAlertOutboxRecord r;
  r.attemptId = textField(json, "attemptId");
  r.accountId = textField(json, "accountId");
  r.spaceId = textField(json, "spaceId");
  r.cameraId = textField(json, "cameraId");
  r.cameraRevision = integerField(json, "cameraRevision");
  r.deviceKeyId = textField(json, "deviceKeyId");
  r.deviceFingerprintSha256 = digestField(json, "deviceFingerprintSha256");
  r.enrollmentIntentDigestSha256 = digestField(json, "enrollmentIntentDigestSha256");
  r.eventKeyDigestSha256 = digestField(json, "eventKeyDigestSha256");
  r.occurredAtEpochMs = integerField(json, "occurredAtEpochMs");
  r.origin = textField(json, "origin");
  r.audience = textField(json, "audience");
  r.createdAtEpochMs = integerField(json, "createdAtEpochMs");
  r.expiresAtEpochMs = integerField(json, "expiresAtEpochMs");
  // Runs once all fields are set, because it recomputes the id from them. A stored camera, origin
  // or event time that no longer fits its id is caught here.
  r.validate();
  return r;
}

// Compares the canonical JSON text, so all 14 stored fields count, creation and expiry times
// included. A field added to toJson() joins the comparison by itself; one left out of it would go
// unnoticed when deleteExact() looks for a changed record.
bool MotionAlertOutboxRecord::identicalTo(const MotionAlertOutboxRecord &other) const {
  return writeCanonicalJson(toJson()) == writeCanonicalJson(other.toJson());
}

}  // namespace qf
