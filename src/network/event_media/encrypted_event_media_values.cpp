/*
 * Checks single values and reports a failure under the code the caller passes, so a record can say
 * which field was wrong.
 */
#include "network/event_media/encrypted_event_media_values.h"

#include "core/encoding/canonical_base64url.h"
#include "core/encoding/encoding_exception.h"
#include "network/event_media/encrypted_event_media_exceptions.h"

namespace qf::encrypted_event_media {
namespace {

// The decoder's own exception is replaced here, so callers handle one exception type.
QByteArray decoded(const QString &text, const char *code, qsizetype length) {
  try {
    return decodeBase64UrlBytes(text, code, length);
  } catch (const EncodingException &) {
    throwEncryptedEventProtocol(code);
  }
}

}  // namespace

QByteArray identifier(const QString &text, const char *code) { return decoded(text, code, 16); }
QByteArray keyText(const QString &text, const char *code) { return decoded(text, code, 32); }
QByteArray nonceText(const QString &text, const char *code) { return decoded(text, code, 16); }

QByteArray fixedBytes(const QByteArray &bytes, qsizetype length, const char *code) {
  if (bytes.size() != length) throwEncryptedEventProtocol(code);
  // The pointer and size constructor copies the bytes; returning the argument would share the
  // caller's buffer.
  return QByteArray(bytes.constData(), bytes.size());
}

void revision(qint64 value, const char *code) {
  if (value < 1) throwEncryptedEventProtocol(code);
}

void utcTime(const QDateTime &time, const char *code) {
  if (!time.isValid() || time.timeSpec() != Qt::UTC) throwEncryptedEventProtocol(code);
}

bool isCiphertextLength(qint64 length) { return length >= kMinCiphertextBytes && length <= kMaxCiphertextBytes; }

// Text order differs from the order of the decoded bytes: "-" sorts before "A" as a character, yet
// stands for 62 against 0 in base64url. Equal ids give false.
bool idTextBefore(const QString &a, const QString &b) {
  identifier(a, "invalid_id");
  identifier(b, "invalid_id");
  return QString::compare(a, b, Qt::CaseSensitive) < 0;
}

QString lowerHex(const QByteArray &bytes) { return QString::fromLatin1(bytes.toHex()); }

}  // namespace qf::encrypted_event_media
