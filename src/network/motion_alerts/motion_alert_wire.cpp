/*
 * Checks motion-alert values that cross the control-plane boundary and builds the signed body of a
 * publish request. Feed entries, feed pages and publications validate themselves in their
 * constructors and refuse bad input with a coded protocol exception, so an object that exists has
 * passed its checks. On the sending side, create draws a fresh event key and passes its digest
 * through restore, which validates and normalises the fields. createSignedBody then signs the
 * bytes from transcriptBytes and puts the signature beside the fields in JSON.
 */
#include "network/motion_alerts/motion_alert_wire.h"

#include "core/constant_time_bytes.h"
#include "core/encoding/canonical_base64url.h"
#include "core/encoding/encoding_exception.h"
#include "core/secure_random_bytes.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/crypto/sha256.h"
#include "security/identity/camera_device_identity.h"

#include <QRegularExpression>
#include <QtEndian>

#include <set>

namespace qf {
namespace {

constexpr qsizetype kDigestBytes = 32;
constexpr qsizetype kCursorBytes = 8;
constexpr qsizetype kMaxOriginBytes = 512;
constexpr char kPublishLabel[] = "quillfence-motion-alert-publish-v1";

// Marked noreturn, so the compiler knows that code after a refusal does not run.
[[noreturn]] void refuseWire(const std::string &code) { throw ControlPlaneProtocolException(code); }

// Writes eight bytes, highest first, whatever the host's byte order: 258 ends in 01 02 after six
// zero bytes.
void appendInt64(QByteArray &out, qint64 value) {
  char bytes[8];
  qToBigEndian<qint64>(value, bytes);
  out.append(bytes, 8);
}

// Puts a four-byte big-endian length before the value, so "ab" becomes 00 00 00 02 61 62. Without
// it, bytes could move between two neighbouring variable-length fields and leave the joined result
// the same. The cast loses nothing here, as origins are capped at 512 bytes and audiences at 128.
void appendLengthPrefixed(QByteArray &out, const QByteArray &value) {
  char length[4];
  qToBigEndian<quint32>(static_cast<quint32>(value.size()), length);
  out.append(length, 4);
  out.append(value);
}

// A local time is refused even if the machine's zone happens to be UTC, so callers must convert
// first.
bool isUtc(const QDateTime &time) { return time.isValid() && time.timeSpec() == Qt::UTC; }

// Used for the device fingerprint as well as the event digest, so both report the same code.
void validateDigest(const QByteArray &digest) {
  if (digest.size() != kDigestBytes) refuseWire("invalid_motion_alert_identity");
}

void validateAudience(const QString &audience) {
  static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9._:-]{1,128}\\z"));
  if (!pattern.match(audience).hasMatch()) refuseWire("invalid_motion_alert_audience");
}

}  // namespace

// Both bounds are allowed values. The input is returned unchanged so that the check can sit inside
// an initializer, and the caller's code tells which field failed.
qint64 validatedMotionAlertTime(qint64 epochMs, const std::string &failureCode) {
  if (epochMs < kMotionAlertEarliestEpochMs || epochMs > kMotionAlertLatestEpochMs) refuseWire(failureCode);
  return epochMs;
}

qint64 validatedMotionAlertTime(const QDateTime &time, const std::string &failureCode) {
  if (!isUtc(time)) refuseWire(failureCode);
  return validatedMotionAlertTime(time.toMSecsSinceEpoch(), failureCode);
}

QDateTime motionAlertUtc(qint64 epochMs) { return QDateTime::fromMSecsSinceEpoch(epochMs, Qt::UTC); }

// --- Cursor ---

ControlPlaneMotionAlertCursor ControlPlaneMotionAlertCursor::fromWire(const QString &text) {
  // Undecodable text gets the same code as bytes that fromBytes refuses, so a caller handles one
  // error for a bad cursor.
  QByteArray bytes;
  try {
    bytes = decodeBase64UrlBytes(text, "invalid_motion_alert_cursor", kCursorBytes);
  } catch (const EncodingException &) {
    refuseWire("invalid_motion_alert_cursor");
  }
  return fromBytes(bytes);
}

ControlPlaneMotionAlertCursor ControlPlaneMotionAlertCursor::fromBytes(const QByteArray &bytes) {
  // The size test must come first, since an empty array has no first byte to read. The other two
  // keep the cursor, as a big-endian number, between 1 and 2^63 - 1.
  if (bytes.size() != kCursorBytes || static_cast<quint8>(bytes[0]) >= 0x80 ||
      bytes == QByteArray(kCursorBytes, '\0')) {
    refuseWire("invalid_motion_alert_cursor");
  }
  return ControlPlaneMotionAlertCursor(bytes);
}

QString ControlPlaneMotionAlertCursor::wireValue() const { return canonicalBase64Url(bytes_); }

// Orders cursors as big-endian numbers by their first differing byte. The casts matter where char
// is signed: 0x80 would become -128 and sort below 0x7F.
int ControlPlaneMotionAlertCursor::compareTo(const ControlPlaneMotionAlertCursor &other) const {
  for (qsizetype i = 0; i < kCursorBytes; ++i) {
    const auto a = static_cast<quint8>(bytes_[i]);
    const auto b = static_cast<quint8>(other.bytes_[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

// --- Feed entries ---

ControlPlaneEncryptedMotionMedia::ControlPlaneEncryptedMotionMedia(QString assetId, qint64 availableAtEpochMs)
    : assetId_(std::move(assetId)),
      availableAtEpochMs_(validatedMotionAlertTime(availableAtEpochMs, "invalid_encrypted_media_available_at")) {
  // The time was already checked in the initializer list, so if both values are bad, the time's
  // code is the one reported.
  validateControlPlaneIdentifier(assetId_, "invalid_media_asset_id");
}

ControlPlaneMotionAlert::ControlPlaneMotionAlert(QString alertId, QString cameraId, qint64 cameraRevision,
                                                 qint64 occurredAtEpochMs, qint64 recordedAtEpochMs,
                                                 ControlPlaneMotionAlertCursor cursor,
                                                 std::optional<ControlPlaneEncryptedMotionMedia> encryptedMedia)
    : alertId_(std::move(alertId)),
      cameraId_(std::move(cameraId)),
      cameraRevision_(cameraRevision),
      occurredAtEpochMs_(occurredAtEpochMs),
      recordedAtEpochMs_(recordedAtEpochMs),
      cursor_(std::move(cursor)),
      encryptedMedia_(std::move(encryptedMedia)) {
  validateControlPlaneIdentifier(alertId_, "invalid_motion_alert_id");
  validateControlPlaneIdentifier(cameraId_, "invalid_camera_id");
  detail::validateRevision(cameraRevision_, "invalid_camera_revision");
  validatedMotionAlertTime(occurredAtEpochMs_, "invalid_motion_alert_occurrence");
  validatedMotionAlertTime(recordedAtEpochMs_, "invalid_motion_alert_recorded_at");
  // Times must run from occurrence to recording to media availability, and equal neighbours pass.
  // An alert that occurred at 1000 and was recorded at 1200 may have media from 1200 on, but not
  // from 1199.
  if (recordedAtEpochMs_ < occurredAtEpochMs_) refuseWire("invalid_response_timestamp");
  if (encryptedMedia_ && encryptedMedia_->availableAtEpochMs() < recordedAtEpochMs_)
    refuseWire("invalid_response_timestamp");
}

// Shows the camera revision and whether media exists; ids, times and the cursor stay out of logs.
std::string ControlPlaneMotionAlert::toString() const {
  return "ControlPlaneMotionAlert(alertId: [REDACTED], cameraId: [REDACTED], cameraRevision: " +
         std::to_string(cameraRevision_) +
         ", occurredAtUtc: [REDACTED], recordedAtUtc: [REDACTED], cursor: [REDACTED], encryptedMedia: " +
         (encryptedMedia_ ? "[REDACTED]" : "none") + ")";
}

// Checks a page against the request that asked for it, not just on its own. An accepted page has
// at most the requested number of alerts, no repeated alert id and strictly rising cursors, and
// its next cursor is the point from which to continue.
ControlPlaneMotionAlertFeed::ControlPlaneMotionAlertFeed(
    std::vector<ControlPlaneMotionAlert> alerts, std::optional<ControlPlaneMotionAlertCursor> nextCursor,
    const std::optional<ControlPlaneMotionAlertCursor> &requestAfter, int requestLimit, QString spaceId)
    : spaceId_(std::move(spaceId)), alerts_(std::move(alerts)), nextCursor_(std::move(nextCursor)) {
  validateControlPlaneIdentifier(spaceId_, "invalid_space_id");
  if (requestLimit < 1 || requestLimit > kMotionAlertFeedMaxLimit ||
      alerts_.size() > static_cast<std::size_t>(requestLimit)) {
    refuseWire("invalid_motion_alert_feed");
  }
  std::set<QString> ids;
  // Starts at the request's cursor, so the first alert must also lie strictly after it. The
  // pointer refers to requestAfter or to an element of alerts_, and neither changes during the
  // loop.
  const ControlPlaneMotionAlertCursor *previous = requestAfter ? &*requestAfter : nullptr;
  for (const ControlPlaneMotionAlert &alert : alerts_) {
    // A repeated id is refused even if its cursor is higher.
    if (!ids.insert(alert.alertId()).second) refuseWire("invalid_motion_alert_feed");
    if (previous && !(alert.cursor() > *previous)) refuseWire("invalid_motion_alert_feed");
    previous = &alert.cursor();
  }
  // After a request from cursor 5, alerts at 7 and 9 require a next cursor of 9, while an empty
  // page must hand back 5. An empty page for a request without a cursor must have none.
  const std::optional<ControlPlaneMotionAlertCursor> expected =
      alerts_.empty() ? requestAfter : std::optional(alerts_.back().cursor());
  // Comparing presence first means that both values exist when they are dereferenced.
  if (expected.has_value() != nextCursor_.has_value() || (expected && !(*expected == *nextCursor_))) {
    refuseWire("invalid_motion_alert_feed_cursor");
  }
}

std::string ControlPlaneMotionAlertFeed::toString() const {
  return "ControlPlaneMotionAlertFeed(spaceId: [REDACTED], alertCount: " + std::to_string(alerts_.size()) +
         ", nextCursor: [REDACTED])";
}

ControlPlaneMotionAlertPublication::ControlPlaneMotionAlertPublication(QString alertId, QString spaceId,
                                                                       QString cameraId, qint64 cameraRevision,
                                                                       qint64 occurredAtEpochMs,
                                                                       qint64 recordedAtEpochMs, bool replayed)
    : alertId_(std::move(alertId)),
      spaceId_(std::move(spaceId)),
      cameraId_(std::move(cameraId)),
      cameraRevision_(cameraRevision),
      occurredAtEpochMs_(occurredAtEpochMs),
      recordedAtEpochMs_(recordedAtEpochMs),
      replayed_(replayed) {
  validateControlPlaneIdentifier(alertId_, "invalid_motion_alert_id");
  validateControlPlaneIdentifier(spaceId_, "invalid_space_id");
  validateControlPlaneIdentifier(cameraId_, "invalid_camera_id");
  detail::validateRevision(cameraRevision_, "invalid_camera_revision");
  validatedMotionAlertTime(occurredAtEpochMs_, "invalid_motion_alert_occurrence");
  validatedMotionAlertTime(recordedAtEpochMs_, "invalid_motion_alert_recorded_at");
  // A recording time equal to the occurrence passes; an earlier one is refused.
  if (recordedAtEpochMs_ < occurredAtEpochMs_) refuseWire("invalid_response_timestamp");
}

std::string ControlPlaneMotionAlertPublication::toString() const {
  return "ControlPlaneMotionAlertPublication(alertId: [REDACTED], spaceId: [REDACTED], cameraId: [REDACTED], "
         "cameraRevision: " +
         std::to_string(cameraRevision_) +
         ", occurredAtUtc: [REDACTED], recordedAtUtc: [REDACTED], cursor: [REDACTED], replayed: " +
         (replayed_ ? "true" : "false") + ")";
}

// --- Publish attempt ---

ControlPlaneMotionAlertPublishAttempt ControlPlaneMotionAlertPublishAttempt::restore(const Fields &given) {
  // The checks run on this copy and the attempt is built from it, so the values kept are the
  // values checked.
  Fields fields = given;
  // Private copies: the caller's buffers are never shared.
  fields.deviceFingerprintSha256 =
      QByteArray(given.deviceFingerprintSha256.constData(), given.deviceFingerprintSha256.size());
  fields.eventKeyDigestSha256 = QByteArray(given.eventKeyDigestSha256.constData(), given.eventKeyDigestSha256.size());
  validateDigest(fields.deviceFingerprintSha256);
  validateDigest(fields.eventKeyDigestSha256);
  // QDateTime keeps milliseconds only, so the cut to whole milliseconds is the conversion itself.
  const qint64 occurredAt = validatedMotionAlertTime(fields.occurredAtUtc, "invalid_motion_alert_occurrence");
  // The time is rebuilt from the validated milliseconds, so the date field and the integer that
  // gets signed cannot disagree.
  fields.occurredAtUtc = motionAlertUtc(occurredAt);
  validateControlPlaneIdentifier(fields.spaceId, "invalid_space_id");
  validateControlPlaneIdentifier(fields.cameraId, "invalid_camera_id");
  detail::validateRevision(fields.cameraRevision, "invalid_camera_revision");
  validateControlPlaneIdentifier(fields.deviceKeyId, "invalid_device_key_id");
  // The limit counts UTF-8 bytes, the form that goes into the transcript, so a non-ASCII character
  // counts more than once.
  if (fields.origin.toUtf8().size() > kMaxOriginBytes) refuseWire("invalid_authentication_origin");
  validateControlPlaneAuthenticationOrigin(fields.origin);
  validateAudience(fields.audience);
  return ControlPlaneMotionAlertPublishAttempt(std::move(fields), occurredAt);
}

// Turns a list of integers into a digest; a list that is not exactly 32 long is refused before any
// copying.
QByteArray ControlPlaneMotionAlertPublishAttempt::digestFromValues(const std::vector<int> &values) {
  if (values.size() != static_cast<std::size_t>(kDigestBytes)) refuseWire("invalid_motion_alert_identity");
  return detail::copyValidatedBytes(values, "invalid_motion_alert_identity");
}

// Fills in the event digest and audience itself, overwriting whatever the caller set there. Each
// call draws a new key and so makes a new event; a retry must reuse the existing attempt instead
// of calling this again.
ControlPlaneMotionAlertPublishAttempt ControlPlaneMotionAlertPublishAttempt::create(
    Fields fields, const std::function<void(QByteArray &)> &random) {
  QByteArray eventKey(kDigestBytes, '\0');
  // Wipes the event key on every way out, including the refusals below. It holds a reference, so
  // it erases the array as the generator left it.
  struct Eraser {
    QByteArray &bytes;
    ~Eraser() { eraseBytes(bytes); }
  } eraser{eventKey};
  try {
    if (random) {
      random(eventKey);
    } else {
      fillSecureRandom(std::span(reinterpret_cast<std::uint8_t *>(eventKey.data()), kDigestBytes));
    }
  } catch (const std::exception &) {
    refuseWire("invalid_motion_alert_event_key");
  }
  // The callback receives the array itself and could resize it, so the length is checked again.
  if (eventKey.size() != kDigestBytes) refuseWire("invalid_motion_alert_event_key");
  // Only the digest goes on into the attempt; the key itself ends with this call.
  fields.eventKeyDigestSha256 = sha256(eventKey);
  fields.audience = QStringLiteral("quillfence-motion-alerts");
  return restore(fields);
}

QString ControlPlaneMotionAlertPublishAttempt::eventKeyDigestWireValue() const {
  return canonicalBase64Url(f_.eventKeyDigestSha256);
}

// Produces the exact bytes that are signed, so changing a field, its order or its width
// invalidates the signature for a verifier using the old layout. The label and a zero byte come
// first, the numbers take eight bytes each, and only the origin and audience carry a length. The
// device fingerprint is not included; createSignedBody checks it separately.
QByteArray ControlPlaneMotionAlertPublishAttempt::transcriptBytes() const {
  QByteArray out(kPublishLabel);
  out.append('\0');
  out.append(validateControlPlaneIdentifier(f_.spaceId, "invalid_space_id"));
  out.append(validateControlPlaneIdentifier(f_.cameraId, "invalid_camera_id"));
  appendInt64(out, f_.cameraRevision);
  out.append(validateControlPlaneIdentifier(f_.deviceKeyId, "invalid_device_key_id"));
  out.append(f_.eventKeyDigestSha256);
  appendInt64(out, occurredAtEpochMs_);
  appendLengthPrefixed(out, f_.origin.toUtf8());
  appendLengthPrefixed(out, f_.audience.toUtf8());
  return out;
}

// The space and camera ids are covered by the signature but not written into the body, so a
// verifier needs them from elsewhere. The time is the same integer that the transcript uses.
Json ControlPlaneMotionAlertPublishAttempt::signedBodyWith(const QByteArray &signature) const {
  if (signature.size() != 64) refuseWire("invalid_motion_alert_signature");
  Json body = Json::object();
  body["cameraRevision"] = f_.cameraRevision;
  body["deviceKeyId"] = f_.deviceKeyId.toStdString();
  body["eventKeyDigestSha256"] = eventKeyDigestWireValue().toStdString();
  body["occurredAtEpochMs"] = occurredAtEpochMs_;
  body["origin"] = f_.origin.toStdString();
  body["audience"] = f_.audience.toStdString();
  body["signature"] = canonicalBase64Url(signature).toStdString();
  return body;
}

Json ControlPlaneMotionAlertPublishAttempt::createSignedBody(const CameraDeviceIdentity &identity) const {
  // Signing with another device's identity would pair its signature with this attempt's
  // deviceKeyId, so a fingerprint mismatch is refused before the key is used.
  if (!constantTimeBytesEqual(identity.fingerprintSha256(), f_.deviceFingerprintSha256)) {
    refuseWire("motion_alert_identity_mismatch");
  }
  return signedBodyWith(identity.sign(transcriptBytes()));
}

bool ControlPlaneMotionAlertPublishAttempt::hasSameRetryIdentity(
    const ControlPlaneMotionAlertPublishAttempt &other) const {
  // Both comparisons are made before the chain below, because && would skip them once an earlier
  // field differed.
  const bool fingerprints = constantTimeBytesEqual(f_.deviceFingerprintSha256, other.f_.deviceFingerprintSha256);
  const bool digests = constantTimeBytesEqual(f_.eventKeyDigestSha256, other.f_.eventKeyDigestSha256);
  return f_.spaceId == other.f_.spaceId && f_.cameraId == other.f_.cameraId &&
         f_.cameraRevision == other.f_.cameraRevision && f_.deviceKeyId == other.f_.deviceKeyId &&
         occurredAtEpochMs_ == other.occurredAtEpochMs_ && f_.origin == other.f_.origin &&
         f_.audience == other.f_.audience && fingerprints && digests;
}

// Prints the camera revision and nothing else of the attempt's values, so the text can go into a
// log without the ids, digests or origin.
std::string ControlPlaneMotionAlertPublishAttempt::toString() const {
  return "ControlPlaneMotionAlertPublishAttempt(spaceId: [REDACTED], cameraId: [REDACTED], cameraRevision: " +
         std::to_string(f_.cameraRevision) +
         ", deviceKeyId: [REDACTED], deviceFingerprintSha256: [REDACTED], eventKeyDigestSha256: [REDACTED], "
         "occurredAtUtc: [REDACTED], origin: [REDACTED], audience: [REDACTED])";
}

}  // namespace qf
