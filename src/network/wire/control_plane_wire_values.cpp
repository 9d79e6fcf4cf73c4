/*
 * Checks single values of control-plane messages and throws ControlPlaneProtocolException at the
 * first rule broken. Identifiers and tokens go through the shared decoders, whose
 * EncodingException is translated with its code kept. Times, texts and revisions are held to fixed
 * limits, and an origin must equal the text rebuilt from its parsed parts.
 */
#include "network/wire/control_plane_wire_values.h"

#include "core/encoding/canonical_identifiers.h"
#include "core/encoding/encoding_exception.h"
#include "core/safe_display_text.h"
#include "network/wire/control_plane_protocol_exception.h"

#include <QUrl>

namespace qf {
namespace {

constexpr int kMaxTextBytes = 256;
constexpr int kMaxTextRunes = 128;
constexpr int kHttpsDefaultPort = 443;

}  // namespace

QByteArray validateControlPlaneIdentifier(const QString &text, const std::string &failureCode) {
  try {
    return decodeIdentifier(text, failureCode);
  } catch (const EncodingException &error) {
    throw ControlPlaneProtocolException(error.code());
  }
}

QByteArray validateControlPlaneAccessToken(const QString &text) {
  try {
    return decodeAccessToken(text, "invalid_access_token");
  } catch (const EncodingException &error) {
    throw ControlPlaneProtocolException(error.code());
  }
}

void validateControlPlaneTimestamp(qint64 epochMs, const std::string &failureCode) {
  if (epochMs < 1) throw ControlPlaneProtocolException(failureCode);
}

void validateControlPlaneTimestamp(const QDateTime &time, const std::string &failureCode) {
  // A time in another time spec is refused even when it names the same instant. What passes is
  // then held to the epoch rule: 0 ms fails, 1 ms is accepted.
  if (!time.isValid() || time.timeSpec() != Qt::UTC) throw ControlPlaneProtocolException(failureCode);
  validateControlPlaneTimestamp(time.toMSecsSinceEpoch(), failureCode);
}

void validateControlPlaneAuthenticationOrigin(const QString &text) {
  const auto refuse = [] { throw ControlPlaneProtocolException("invalid_authentication_origin"); };
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https")) refuse();
  const QString host = url.host(QUrl::FullyEncoded);
  // Even a lone "/" after the host counts as a path and is refused.
  if (host.isEmpty() || !url.userInfo().isEmpty() || !url.path().isEmpty() || url.hasQuery() || url.hasFragment()) {
    refuse();
  }
  // The one written form: rebuilt from scheme, host and port, with the default port left out.
  QString rebuilt = QStringLiteral("https://") + (host.contains(u':') ? u'[' + host + u']' : host);
  // port() gives -1 when no port is written. A written 443 is left out of the rebuilt text, so the
  // comparison below refuses it, while 8443 is kept and matches. An upper-case host fails there
  // too, because QUrl lower-cases it.
  const int port = url.port();
  if (port != -1 && port != kHttpsDefaultPort) rebuilt += u':' + QString::number(port);
  if (rebuilt != text) refuse();
}

void validateControlPlaneDeviceLabel(const QString &text) { detail::validateText(text, "invalid_device_label"); }

namespace detail {

void validateRevision(qint64 revision, const std::string &failureCode) {
  if (revision < 1 || revision > kMaxControlPlaneRevision) throw ControlPlaneProtocolException(failureCode);
}

QByteArray copyValidatedBytes(std::span<const int> values, const std::string &failureCode) {
  QByteArray copy(static_cast<qsizetype>(values.size()), '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Must come before the cast, which would store 256 as 0.
    if (values[i] < 0 || values[i] > 255) throw ControlPlaneProtocolException(failureCode);
    copy[static_cast<qsizetype>(i)] = static_cast<char>(values[i]);
  }
  return copy;
}

Botan::BigInt decodeUnsignedBigInt(std::span<const std::uint8_t> bytes) {
  // An empty span may hold a null pointer, so 0 is returned without passing it on. Otherwise the
  // first byte weighs most: 0x01 0x00 gives 256.
  if (bytes.empty()) return Botan::BigInt(0);
  return Botan::BigInt(bytes.data(), bytes.size());
}

void validateText(const QString &text, const std::string &failureCode) {
  // Both limits bind: 128 two-byte characters fill them exactly, while 65 four-byte characters
  // make 260 bytes and fail.
  if (!isSafeDisplayText(text, kMaxTextBytes, kMaxTextRunes)) throw ControlPlaneProtocolException(failureCode);
}

void validateTokenExpiry(qint64 epochMs) { validateControlPlaneTimestamp(epochMs, "invalid_token_expiry"); }
void validateTokenExpiry(const QDateTime &time) { validateControlPlaneTimestamp(time, "invalid_token_expiry"); }

}  // namespace detail
}  // namespace qf
