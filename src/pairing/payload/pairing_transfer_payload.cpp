/*
 * Carries a pairing offer between devices as text, in two forms: a canonical JSON document and a
 * shorter dot-separated manual key. An offer is checked and becomes a payload, which can then be
 * written in either form; decode takes either text back, bounding its size before it picks a
 * parser by prefix. Refusals are thrown with a short code, and the JSON path translates foreign
 * exceptions so that its caller sees one type.
 */
#include "pairing/payload/pairing_transfer_payload.h"

#include "core/json_fields.h"
#include "core/strict_json.h"
#include "domain/pairing/pairing_values.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QStringList>

#include <limits>

namespace qf {
namespace {

// Callers rely on this never returning: they dereference optionals right after a guard, and
// decodeManualKey leaves its purpose unset on the failing branch.
[[noreturn]] void fail(const char *code) { throw PairingPayloadException(code); }

// QChar::isSpace does not count U+FEFF, the byte order mark, so it is tested separately.
bool isTrimWhiteSpace(QChar character) { return character.isSpace() || character.unicode() == 0xFEFF; }

QString purposeLetter(PairingPurpose purpose) {
  switch (purpose) {
    case PairingPurpose::legacyLive: return QStringLiteral("L");
    case PairingPurpose::cameraEnrollment: return QStringLiteral("C");
    case PairingPurpose::accountDeviceTransfer: return QStringLiteral("A");
  }
  // Reached only by a value outside the three cases; decodeManualKey refuses a key with an empty
  // purpose field.
  return {};
}

// The manual key's secret check: exactly the canonical 22-character text of 16 bytes.
bool isCanonicalManualSecret(const QString &secret) {
  static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9_-]{22}\\z"));
  if (!pattern.match(secret).hasMatch()) return false;
  const auto decoded =
      QByteArray::fromBase64Encoding((secret + QStringLiteral("==")).toLatin1(),
                                     QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || decoded.decoded.size() != 16) return false;
  // 22 characters hold 132 bits but 16 bytes need 128, so the last character has four spare bits.
  // A secret ending in B can decode to the same bytes as one ending in A; encoding again and
  // comparing admits only the spelling with those bits zero.
  return QString::fromLatin1(
             decoded.decoded.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) == secret;
}

// Lowercase base 36 without leading zeros. Remainders come lowest digit first, hence the
// prepending: 1296 gives 0, 0, 1 and becomes "100", and -37 becomes "-11". Zero needs its own
// return because the loop would leave it empty.
QString base36(qint64 value) {
  if (value == 0) return QStringLiteral("0");
  const bool negative = value < 0;
  // The representable range keeps clear of the one value whose magnitude has no qint64.
  quint64 magnitude = negative ? static_cast<quint64>(-(value + 1)) + 1 : static_cast<quint64>(value);
  QString digits;
  while (magnitude > 0) {
    const int digit = static_cast<int>(magnitude % 36);
    digits.prepend(QLatin1Char(static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10)));
    magnitude /= 36;
  }
  return negative ? QLatin1Char('-') + digits : digits;
}

// The expiry field, or nothing when it is malformed, not canonical or out of range.
std::optional<qint64> parseBase36Micros(const QString &field) {
  // Thirteen digits are enough for any qint64, since 36^12 is below 2^63 and 36^13 is above it.
  static const QRegularExpression pattern(QStringLiteral("\\A-?(0|[1-9a-z][0-9a-z]{0,12})\\z"));
  if (!pattern.match(field).hasMatch()) return std::nullopt;
  const bool negative = field.startsWith(QLatin1Char('-'));
  quint64 magnitude = 0;
  for (const QChar character : QStringView(field).mid(negative ? 1 : 0)) {
    // The pattern has left only ASCII digits and lowercase letters, so the narrowing loses nothing
    // and one comparison with '9' tells them apart.
    const char c = static_cast<char>(character.unicode());
    const quint64 digit = c <= '9' ? static_cast<quint64>(c - '0') : static_cast<quint64>(c - 'a' + 10);
    // Thirteen digits can exceed 64 bits: stop before the multiplication wraps.
    if (magnitude > (std::numeric_limits<quint64>::max() - digit) / 36) return std::nullopt;
    magnitude = magnitude * 36 + digit;
  }
  // Also refuses a magnitude of exactly 2^63 with a minus sign, so the negation below cannot
  // overflow.
  if (magnitude > static_cast<quint64>(std::numeric_limits<qint64>::max())) return std::nullopt;
  const qint64 value = negative ? -static_cast<qint64>(magnitude) : static_cast<qint64>(magnitude);
  // Catches "-0", which passes the pattern but is written back as "0".
  if (base36(value) != field) return std::nullopt;
  if (!isRepresentableUtcMicros(value)) return std::nullopt;
  return value;
}

bool allPrintableAscii(const QString &text) {
  for (const QChar character : text) {
    if (character.unicode() < 33 || character.unicode() > 126) return false;
  }
  return true;
}

}  // namespace

// Checks nothing itself, so whoever calls it must have validated the fields first.
PairingTransferPayload::PairingTransferPayload(QString pairId, QString pairingSecret, UtcMicros expiresAt,
                                               PairingPurpose purpose)
    : pairId_(std::move(pairId)), pairingSecret_(std::move(pairingSecret)), expiresAt_(expiresAt), purpose_(purpose) {}

// The order of the checks decides which code an offer with several bad fields reports.
PairingTransferPayload PairingTransferPayload::fromOffer(const PairingOffer &offer) {
  if (!isPairId(offer.pairId)) fail("invalid_pair_id");
  if (!isUnpaddedBase64UrlOfLength(offer.pairingSecret, 16)) fail("invalid_pairing_secret");
  // Every instant the system holds is UTC; one outside the written years has no QR form.
  if (!isRepresentableUtcMicros(epochMicros(offer.expiresAt))) fail("invalid_expiry");
  return PairingTransferPayload(offer.pairId, offer.pairingSecret, offer.expiresAt, offer.purpose);
}

QString PairingTransferPayload::encoded() const {
  Json document{{"version", version()},
                {"pairId", pairId_.toStdString()},
                {"pairingSecret", pairingSecret_.toStdString()},
                {"expiresAt", formatIso8601Utc(expiresAt_).toStdString()}};
  // The purpose key must appear in version 2 only, because decodeDocument refuses a version 1
  // document that has it.
  if (version() == 2) document["purpose"] = pairingPurposeWire(purpose_).toStdString();
  return QString::fromStdString(writeCanonicalJson(document));
}

QString PairingTransferPayload::manualKey() const {
  if (!isCanonicalManualSecret(pairingSecret_)) fail("invalid_manual_key_secret");
  // The expiry is written as microseconds since the epoch in base 36, not as the ISO text of the
  // JSON form.
  const QString key = QStringList{QStringLiteral("QFK1"), purposeLetter(purpose_), pairId_, pairingSecret_,
                                  base36(epochMicros(expiresAt_))}
                          .join(QLatin1Char('.'));
  if (key.size() > kMaxManualKeyCharacters) fail("manual_key_too_large");
  if (!allPrintableAscii(key)) fail("invalid_manual_key");
  return key;
}

QString PairingTransferPayload::toString() const {
  // The three strings go into one arg call, which substitutes them in a single pass, so a "%3"
  // inside a pair id is not taken for a placeholder.
  return QStringLiteral(
             "PairingTransferPayload(version: %1, pairId: %2, purpose: %3, expiresAt: %4, "
             "pairingSecret: [REDACTED])")
      .arg(version())
      .arg(pairId_, pairingPurposeWire(purpose_), formatIso8601Utc(expiresAt_));
}

PairingTransferPayload PairingTransferPayload::decode(const QString &text) {
  // The empty check protects front and back below, and the length check bounds the text before it
  // is converted to UTF-8.
  if (text.isEmpty() || text.size() > kMaxInputCharacters) fail("invalid_payload");
  // Surrounding white space is refused, not trimmed.
  if (isTrimWhiteSpace(text.front()) || isTrimWhiteSpace(text.back())) fail("invalid_payload");
  // One UTF-16 unit can take three bytes in UTF-8, so the character limit alone does not bound the
  // bytes.
  if (text.toUtf8().size() > kMaxInputUtf8Bytes) fail("payload_too_large");
  // A JSON object cannot start with these letters. Another number, such as "QFK2", also goes this
  // way and ends as invalid_manual_key.
  if (text.startsWith(QStringLiteral("QFK"))) return decodeManualKey(text);
  try {
    return decodeDocument(text);
  } catch (const PairingPayloadException &) {
    // Must stay ahead of the broader handlers so that the specific code survives.
    throw;
  } catch (const PairingProtocolException &failure) {
    throw PairingPayloadException(failure.code());
  } catch (const std::exception &) {
    // Any other format error of the document.
    fail("invalid_payload");
  }
}

PairingTransferPayload PairingTransferPayload::decodeDocument(const QString &text) {
  const auto parsed = parseStrictJson(text.toUtf8());
  if (!parsed || !parsed->is_object()) fail("invalid_payload");
  const Json &document = *parsed;
  const auto version = exactField<qint64>(document, "version");
  // The version is settled first because it selects the exact key set required next.
  if (!version || (*version != 1 && *version != 2)) fail("invalid_payload");
  const bool keysOk = *version == 1
                          ? hasExactKeys(document, {"version", "pairId", "pairingSecret", "expiresAt"})
                          : hasExactKeys(document, {"version", "pairId", "pairingSecret", "expiresAt", "purpose"});
  if (!keysOk) fail("invalid_payload");

  // A version 1 document has no purpose field and stands for legacyLive.
  PairingPurpose purpose = PairingPurpose::legacyLive;
  if (*version == 2) {
    const auto wire = exactField<QString>(document, "purpose");
    const auto known = wire ? pairingPurposeFromWire(*wire) : std::nullopt;
    if (!known) fail("invalid_pairing_purpose");
    purpose = *known;
  }

  const auto pairId = exactField<QString>(document, "pairId");
  const auto secret = exactField<QString>(document, "pairingSecret");
  const auto expiresAt = exactField<QString>(document, "expiresAt");
  // The expiry must name its offset: "2030-01-01T00:00:00" is refused here, while the same text
  // with "Z" or "+02:00" goes on to the parser.
  static const QRegularExpression suffix(QStringLiteral("(?:Z|[+-]\\d\\d:\\d\\d)\\z"));
  if (!pairId || pairId->size() > 128 || !secret || secret->size() > 128 || !expiresAt || expiresAt->isEmpty() ||
      expiresAt->size() > 64 || !suffix.match(*expiresAt).hasMatch()) {
    fail("invalid_payload");
  }
  // These two validators refuse by throwing, and decode carries their code over.
  validatePairId(*pairId);
  validatePairingSecret(*secret);
  const auto instant = parseRfc3339Utc(*expiresAt);
  if (!instant) fail("invalid_expiry");
  return PairingTransferPayload(*pairId, *secret, *instant, purpose);
}

PairingTransferPayload PairingTransferPayload::decodeManualKey(const QString &text) {
  if (text.size() > kMaxManualKeyCharacters) fail("manual_key_too_large");
  if (!allPrintableAscii(text)) fail("invalid_manual_key");
  // Empty parts are kept, so a missing or extra dot changes the count and fails the check for five
  // fields.
  const QStringList fields = text.split(QLatin1Char('.'));
  if (fields.size() != 5 || fields[0] != QStringLiteral("QFK1")) fail("invalid_manual_key");

  PairingPurpose purpose;
  if (fields[1] == QStringLiteral("L")) {
    purpose = PairingPurpose::legacyLive;
  } else if (fields[1] == QStringLiteral("C")) {
    purpose = PairingPurpose::cameraEnrollment;
  } else if (fields[1] == QStringLiteral("A")) {
    purpose = PairingPurpose::accountDeviceTransfer;
  } else {
    fail("invalid_manual_key_purpose");
  }
  if (!isPairId(fields[2])) fail("invalid_manual_key_pair_id");
  if (!isCanonicalManualSecret(fields[3])) fail("invalid_manual_key_secret");
  const auto micros = parseBase36Micros(fields[4]);
  if (!micros) fail("invalid_manual_key_expiry");

  PairingTransferPayload payload(fields[2], fields[3], utcFromEpochMicros(*micros), purpose);
  // Writing the key again from the parsed values must give the same text, so each payload has
  // exactly one accepted manual key.
  if (payload.manualKey() != text) fail("invalid_manual_key");
  return payload;
}

}  // namespace qf
