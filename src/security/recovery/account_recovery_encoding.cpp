/*
 * Converts recovery bytes and big integers to and from their checked forms and decides whether a
 * P-256 public identity is acceptable. Text decoding ends by encoding the result again and
 * comparing it with the input, so a byte string has one accepted text. The identity check runs
 * from cheap to costly: lengths, fixed header, fingerprint, then the point itself through the
 * integer decoder and the curve equation.
 */
#include "security/recovery/account_recovery_encoding.h"

#include "core/constant_time_bytes.h"
#include "core/encoding/canonical_base64url.h"
#include "security/crypto/p256.h"
#include "security/crypto/sha256.h"

#include <QRegularExpression>

namespace qf {
namespace {

AccountRecoveryEncodingException invalidRecoveryEncoding() {
  return AccountRecoveryEncodingException("invalid_encoding");
}

// Built on the first call and shared afterwards; C++ makes the initialisation of a local static
// thread-safe, so callers need no lock.
const Botan::BigInt &p256FieldPrime() {
  static const Botan::BigInt prime("0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
  return prime;
}

const Botan::BigInt &p256CurveB() {
  static const Botan::BigInt b("0x5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B");
  return b;
}

}  // namespace

QString canonicalRecoveryBase64Url(const QByteArray &bytes) {
  if (bytes.size() > kMaxRecoveryEncodedBytes) throw AccountRecoveryKitException("invalid_bytes");
  return canonicalBase64Url(bytes);
}

QByteArray decodeCanonicalRecoveryBase64Url(const QString &text, std::optional<qsizetype> expectedBytes,
                                            qsizetype minimumBytes, qsizetype maximumBytes) {
  // The \A and \z anchors cover the whole text, whereas $ would also match just before a final
  // newline.
  static const QRegularExpression alphabet(QStringLiteral("\\A[A-Za-z0-9_-]+\\z"));
  if (text.isEmpty() || text.contains(QLatin1Char('=')) || !alphabet.match(text).hasMatch()) {
    throw invalidRecoveryEncoding();
  }
  if (expectedBytes) {
    if (*expectedBytes < 0) throw invalidRecoveryEncoding();
  } else if (minimumBytes < 0 || minimumBytes > maximumBytes) {
    throw invalidRecoveryEncoding();
  }
  // Four characters carry three bytes. A remainder of 2 or 3 characters gives 1 or 2 more bytes,
  // but a single left-over character holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) throw invalidRecoveryEncoding();
  // Qt's strict decoder is handed padded text: 22 characters leave a remainder of 2, so two "="
  // are added to reach 24, which decode to 16 bytes.
  QByteArray padded = text.toLatin1();
  while (padded.size() % 4 != 0) padded.append('=');
  const QByteArray::FromBase64Result decoded =
      QByteArray::fromBase64Encoding(padded, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) throw invalidRecoveryEncoding();
  const qsizetype length = decoded.decoded.size();
  // An exact length, when given, replaces both bounds.
  if (expectedBytes ? length != *expectedBytes : (length < minimumBytes || length > maximumBytes)) {
    throw invalidRecoveryEncoding();
  }
  // Rejects texts whose unused trailing bits are not zero, and impossible lengths.
  if (length > kMaxRecoveryEncodedBytes || canonicalBase64Url(decoded.decoded) != text) throw invalidRecoveryEncoding();
  return decoded.decoded;
}

QByteArray validatedRecoveryBytes(std::span<const int> values, const std::string &code, qsizetype maximum,
                                  qsizetype minimum) {
  const auto count = static_cast<qsizetype>(values.size());
  if (count < minimum || count > maximum) throw AccountRecoveryKitException(code);
  QByteArray copy(count, '\0');
  for (qsizetype i = 0; i < count; ++i) {
    const int value = values[static_cast<std::size_t>(i)];
    // Must come before the cast to char, which would quietly turn 256 into 0.
    if (value < 0 || value > 255) throw AccountRecoveryKitException(code);
    copy[i] = static_cast<char>(value);
  }
  return copy;
}

QByteArray validatedRecoveryBytes(const QByteArray &bytes, const std::string &code, qsizetype maximum,
                                  qsizetype minimum) {
  if (bytes.size() < minimum || bytes.size() > maximum) throw AccountRecoveryKitException(code);
  return QByteArray(bytes.constData(), bytes.size());
}

QByteArray encodeRecoveryUnsignedBigInt(const Botan::BigInt &value) {
  if (value.is_negative() || value.bytes() > 32) throw AccountRecoveryEncodingException("invalid_integer");
  QByteArray out(32, '\0');
  // Right-aligns the number so that leading zeros fill the front: 258 takes two bytes and is
  // written at offset 30. Zero takes no bytes, so the buffer stays all zero.
  value.binary_encode(reinterpret_cast<std::uint8_t *>(out.data()) + (32 - value.bytes()));
  return out;
}

Botan::BigInt decodeRecoveryUnsignedBigInt(const QByteArray &bytes) {
  if (bytes.isEmpty()) return Botan::BigInt(0);
  return Botan::BigInt(reinterpret_cast<const std::uint8_t *>(bytes.constData()),
                       static_cast<std::size_t>(bytes.size()));
}

bool isP256PointOnCurve(const QByteArray &point) {
  if (point.size() != 65 || static_cast<unsigned char>(point[0]) != 0x04) return false;
  const Botan::BigInt x = decodeRecoveryUnsignedBigInt(point.mid(1, 32));
  const Botan::BigInt y = decodeRecoveryUnsignedBigInt(point.mid(33, 32));
  const Botan::BigInt &p = p256FieldPrime();
  // Since x and x + p satisfy the same equation modulo p, this bound keeps a point from having a
  // second encoding.
  if (x >= p || y >= p) return false;
  // The curve's coefficient is -3; writing it as p - 3 keeps the sums below non-negative.
  const Botan::BigInt a = p - 3;
  const Botan::BigInt left = (y * y) % p;
  const Botan::BigInt right = (((x * x) % p) * x + a * x + p256CurveB()) % p;
  return left == right;
}

void validateRecoveryP256PublicIdentity(const QByteArray &fingerprintSha256, const QByteArray &publicKeySpki) {
  const AccountRecoveryKitException invalid("invalid_destination_identity");
  if (publicKeySpki.size() != static_cast<qsizetype>(kP256SpkiBytes) || fingerprintSha256.size() != 32) throw invalid;
  const ByteView header = p256SpkiPrefix();
  if (!constantTimeBytesEqual(byteView(publicKeySpki).first(kP256SpkiPrefixBytes), header)) throw invalid;
  if (!constantTimeBytesEqual(sha256(publicKeySpki), fingerprintSha256)) throw invalid;
  // The header already ends with the point's 0x04 byte, so the 65-byte point starts at 91 - 65 =
  // 26, one byte before the header ends.
  const QByteArray point = publicKeySpki.mid(26);
  const auto key = P256PublicKey::fromUncompressedPoint(byteView(point));
  if (!key || !isP256PointOnCurve(point)) throw invalid;
  if (!constantTimeBytesEqual(key->uncompressedPoint(), point)) throw invalid;
}

}  // namespace qf
