#pragma once
// What the local service's cloud media group rebuilds on its own to check the camera's and the
// devices' signatures and digests: the transcripts' encoding (label and 0x00, identifiers as their
// 16 bytes, big-endian integers, length-prefixed texts), exact body reading helpers and the
// download headers. Written apart from the client's builder on purpose, so a fault in one is not
// mirrored by the other. Test fixture.
#include "control_plane_service/service_endpoint_group.h"
#include "core/json_fields.h"
#include "core/strict_json.h"

#include <QByteArray>
#include <QString>
#include <QtEndian>

#include <optional>
#include <stdexcept>

namespace qf::testing::event_media_wire {

inline const char *kAudience = "quillfence-encrypted-event-media";
inline const char *kSuite = "quillfence-hpke-x25519-hkdfsha256-aes128gcm-v1";
inline const char *kMediaType = "video/mp4";
inline const char *kContentFormat = "quillfence-cloud-media-aes256gcm-chunked-v1";

inline std::optional<QByteArray> base64Url(const QString &text, qsizetype length) {
  const QByteArray decoded =
      QByteArray::fromBase64(text.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
  if (decoded.size() != length || text.contains(QLatin1Char('=')) ||
      decoded.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) != text.toLatin1()) {
    return std::nullopt;
  }
  return decoded;
}

inline QString encoded(const QByteArray &bytes) {
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The transcript encoding; an identifier that does not decode appends 16 zero bytes (the signature
// over it then fails).
class Transcript {
 public:
  explicit Transcript(const char *label) : bytes_(label) { bytes_.append('\0'); }
  Transcript &id(const QString &text) {
    bytes_.append(base64Url(text, 16).value_or(QByteArray(16, '\0')));
    return *this;
  }
  Transcript &key(const QString &text, qsizetype length) {
    bytes_.append(base64Url(text, length).value_or(QByteArray(length, '\0')));
    return *this;
  }
  Transcript &int64(qint64 value) {
    char out[8];
    qToBigEndian<qint64>(value, out);
    bytes_.append(out, 8);
    return *this;
  }
  Transcript &uint32(quint32 value) {
    char out[4];
    qToBigEndian<quint32>(value, out);
    bytes_.append(out, 4);
    return *this;
  }
  Transcript &text(const QString &value) { return lengthPrefixed(value.toUtf8()); }
  Transcript &lengthPrefixed(const QByteArray &value) {
    uint32(static_cast<quint32>(value.size()));
    bytes_.append(value);
    return *this;
  }
  Transcript &raw(const QByteArray &value) {
    bytes_.append(value);
    return *this;
  }
  const QByteArray &bytes() const { return bytes_; }

 private:
  QByteArray bytes_;
};

inline ServiceResponse refusal(int status, const char *code) {
  return ServiceResponse{status, serviceErrorBody(code, "The request was refused."), {}};
}
inline ServiceResponse badRequest() { return refusal(400, "invalid_request"); }

// A member of exactly its type, or none (absent or of another type).
template <typename T>
std::optional<T> member(const Json &body, const char *key) {
  try {
    return requireField<T>(body, key, std::invalid_argument("absent"));
  } catch (const std::invalid_argument &) {
    return std::nullopt;
  }
}
inline std::optional<QString> text(const Json &body, const char *key) { return member<QString>(body, key); }
inline std::optional<qint64> integer(const Json &body, const char *key) { return member<qint64>(body, key); }
inline std::optional<QByteArray> bytes(const Json &body, const char *key, qsizetype length) {
  const auto value = text(body, key);
  return value ? base64Url(*value, length) : std::nullopt;
}

}  // namespace qf::testing::event_media_wire
