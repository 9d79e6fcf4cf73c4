/*
 * Checks the values that describe a clip and its container before other code relies on them. The
 * helpers in cloud_media_values turn a bad text, time or digest into invalidInput, and the
 * constructors of the scope, the manifest and the plaintext descriptor run their fields through
 * them, so an object that exists has passed its checks. The default readInto() builds on a
 * reader's own read(). The cache name functions are a pair, one making a file name from a handle
 * and the other getting the handle back.
 */
#include "storage/cloud_media/cloud_event_media_records.h"

#include "core/constant_time_bytes.h"
#include "core/encoding/canonical_base64url.h"
#include "core/encoding/encoding_exception.h"
#include "storage/cloud_media/cloud_event_media_exception.h"
#include "storage/cloud_media/cloud_event_media_format.h"
#include "storage/cloud_media/cloud_event_plaintext.h"

#include <QRegularExpression>

#include <cstring>
#include <stdexcept>

namespace qf {

using Failure = CloudEventMediaContainerFailure;

namespace cloud_media_values {

// Translates the decoder's own exception, so callers see a single failure type for malformed text,
// a non-canonical form or a wrong length.
QByteArray decodeCanonical(const QString &text, qsizetype length) {
  try {
    return decodeBase64UrlBytes(text, "invalid_input", length);
  } catch (const EncodingException &) {
    throwCloudMediaFailure(Failure::invalidInput);
  }
}

QDateTime canonicalTime(const QDateTime &time) {
  if (!time.isValid()) throwCloudMediaFailure(Failure::invalidInput);
  const QDateTime utc = time.toUTC();
  // The epoch itself, 0 ms, is accepted.
  if (utc.toMSecsSinceEpoch() < 0) throwCloudMediaFailure(Failure::invalidInput);
  return utc;
}

QByteArray copyFixed32(const QByteArray &bytes) {
  if (bytes.size() != 32) throwCloudMediaFailure(Failure::invalidInput);
  // The constructor taking a pointer and a size copies the bytes, where a plain QByteArray copy
  // would share the caller's buffer.
  return QByteArray(bytes.constData(), bytes.size());
}

}  // namespace cloud_media_values

namespace {

QString printedTime(const QDateTime &time) { return time.toString(Qt::ISODateWithMs); }

}  // namespace

CloudEventMediaScope::CloudEventMediaScope(QString spaceId, QString cameraId, std::int64_t cameraRevision,
                                           QString alertId, QString assetNonce, QDateTime occurredAtUtc)
    : spaceId_(std::move(spaceId)),
      cameraId_(std::move(cameraId)),
      cameraRevision_(cameraRevision),
      alertId_(std::move(alertId)),
      assetNonce_(std::move(assetNonce)) {
  // Decodes the members because the parameters have already been moved from. The bytes are kept
  // beside the texts: containerBinding() needs the bytes, the header JSON the texts. A throw here
  // ends construction, so no half-checked scope remains.
  spaceIdBytes_ = cloud_media_values::decodeCanonical(spaceId_, 16);
  cameraIdBytes_ = cloud_media_values::decodeCanonical(cameraId_, 16);
  alertIdBytes_ = cloud_media_values::decodeCanonical(alertId_, 16);
  assetNonceBytes_ = cloud_media_values::decodeCanonical(assetNonce_, 16);
  occurredAtUtc_ = cloud_media_values::canonicalTime(occurredAtUtc);
  if (cameraRevision_ < 1) throwCloudMediaFailure(Failure::invalidInput);
}

QString CloudEventMediaScope::toString() const {
  return QStringLiteral(
             "CloudEventMediaScope(spaceId: [REDACTED], cameraId: [REDACTED], cameraRevision: %1, alertId: "
             "[REDACTED], assetNonce: [REDACTED], occurredAtUtc: %2)")
      .arg(cameraRevision_)
      .arg(printedTime(occurredAtUtc_));
}

QString CloudMediaContainerEncryptionResult::toString() const {
  return QStringLiteral(
             "CloudMediaContainerEncryptionResult(ciphertextByteLength: %1, chunkCount: %2, ciphertextSha256: "
             "[REDACTED], eventKeyDigestSha256: [REDACTED])")
      .arg(ciphertextByteLength_)
      .arg(chunkCount_);
}

CloudMediaPlaybackManifest::CloudMediaPlaybackManifest(CloudEventMediaScope scope, std::int64_t ciphertextByteLength,
                                                       QByteArray ciphertextSha256, QByteArray eventKeyDigestSha256)
    : scope_(std::move(scope)), ciphertextByteLength_(ciphertextByteLength) {
  // A coarse range only: 1,056 bytes, a front without chunks, passes here. parseHeader() later
  // demands the exact length for the header's chunk count, which is at least 1,049,648 bytes.
  if (ciphertextByteLength_ < cloud_media::kFixedBytes || ciphertextByteLength_ > cloud_media::kMaxContainerBytes) {
    throwCloudMediaFailure(Failure::invalidInput);
  }
  ciphertextSha256_ = cloud_media_values::copyFixed32(ciphertextSha256);
  eventKeyDigestSha256_ = cloud_media_values::copyFixed32(eventKeyDigestSha256);
}

// The span does not own its memory, so the caller must keep the buffer alive until the task
// finishes. An exception from read() passes through with the buffer untouched.
QCoro::Task<std::int64_t> CloudEventPlaintextReader::readInto(std::span<std::uint8_t> out) {
  auto reading = read(static_cast<std::int64_t>(out.size()));
  QByteArray piece = co_await std::move(reading);
  const auto count = static_cast<std::size_t>(piece.size());
  // An oversized piece is not cut to fit; its true count is returned, so the caller can tell by
  // comparing it with out.size().
  if (count <= out.size()) std::memcpy(out.data(), piece.constData(), count);
  // Runs for an oversized piece as well, so no plaintext stays in this temporary array.
  eraseBytes(piece);
  co_return static_cast<std::int64_t>(count);
}

CloudEventPlaintextDescriptor::CloudEventPlaintextDescriptor(QString cameraId, std::int64_t cameraRevision,
                                                             QDateTime occurredAtUtc, std::int64_t byteLength,
                                                             QString plaintextSha256)
    : cameraId_(std::move(cameraId)),
      cameraRevision_(cameraRevision),
      byteLength_(byteLength),
      plaintextSha256_(std::move(plaintextSha256)) {
  plaintextSha256Bytes_ = cloud_media_values::decodeCanonical(plaintextSha256_, 32);
  occurredAtUtc_ = cloud_media_values::canonicalTime(occurredAtUtc);
  // The camera id is decoded only to check it, while the digest's bytes above are kept for
  // plaintextSha256Bytes().
  cloud_media_values::decodeCanonical(cameraId_, 16);
  // The maximum is this class's own constant, equal to the one parseHeader() uses; raising it here
  // alone would admit clips whose header is refused on reading. It is 127 full chunks, as a
  // container with 128 would exceed the manifest's limit.
  if (cameraRevision_ < 1 || byteLength_ < 1 || byteLength_ > kMaxPlaintextBytes) {
    throwCloudMediaFailure(Failure::invalidInput);
  }
}

namespace {

// 32 bytes are 256 bits, which take 43 characters of 6 bits without padding. The pattern is
// anchored, so the whole text must match, and its alphabet has no dot or slash that could alter
// the file name built from it.
bool isHandleValue(const QString &value) {
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{43}")));
  return pattern.match(value).hasMatch();
}

}  // namespace

QString CloudEventCiphertextCacheName::fromHandleValue(const QString &handleValue) {
  if (!isHandleValue(handleValue)) {
    throw std::invalid_argument("handleValue: must be one canonical 32-byte base64url value");
  }
  return QStringLiteral("e_") + handleValue + QStringLiteral(".qfc");
}

// The reverse of fromHandleValue(), but a foreign name gives an empty text instead of an
// exception. A handle is never empty, so the two results cannot be confused.
QString CloudEventCiphertextCacheName::handleValueOf(const QString &fileName) {
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern(QStringLiteral("e_([A-Za-z0-9_-]{43})\\.qfc")));
  const QRegularExpressionMatch match = pattern.match(fileName);
  return match.hasMatch() ? match.captured(1) : QString();
}

}  // namespace qf
