/*
 * Builds, writes and reads the invitation transfer code, a JSON text with a version, a space
 * identifier, an invite secret and an expiry. Both ways in, create() from typed values and
 * decode() from text, run the same identifier and secret checks before they reach the private
 * constructor. The expiry is held as epoch milliseconds and becomes text only in encoded() and
 * printed(). decode() ends by encoding what it parsed and comparing that with its input, so the
 * writer and the expiry parser have to change together.
 */
#include "network/household/account_invitation_transfer_payload.h"

#include "core/constant_time_bytes.h"
#include "core/encoding/canonical_base64url.h"
#include "core/encoding/encoding_exception.h"
#include "core/epoch_milliseconds.h"
#include "core/json_fields.h"
#include "core/strict_json.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"

#include <QRegularExpression>

#include <optional>
#include <span>

namespace qf {
namespace {

AccountInvitationTransferException transferCodeFailure(const char *code) {
  return AccountInvitationTransferException(code);
}

// Turns the validator's exception into a bool, so that create() and decode() can each throw their
// own exception type instead.
bool isCanonicalInvitationSpaceId(const QString &text) {
  try {
    validateControlPlaneIdentifier(text, "invalid_space_id");
    return true;
  } catch (const ControlPlaneProtocolException &) {
    return false;
  }
}

// Spaces, line breaks and control characters are refused, not trimmed.
bool hasWhitespaceOrControl(const QString &text) {
  // Code units above 0x7F pass this test and are left to the JSON parser and the field checks.
  for (const QChar unit : text) {
    if (unit.unicode() <= 0x20 || unit.unicode() == 0x7F) return true;
  }
  return false;
}

// A date-time ending in "Z" with up to six fraction digits; a sub-millisecond remainder, an invalid
// date or an instant outside the representable range is nothing.
std::optional<qint64> parseInvitationExpiry(const QString &text) {
  // The \A and \z anchors tie the match to the whole text, so not even a trailing line break is
  // accepted.
  static const QRegularExpression pattern(
      QStringLiteral("\\A(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})(?:\\.(\\d{1,6}))?Z\\z"));
  const auto match = pattern.match(text);
  if (!match.hasMatch()) return std::nullopt;
  const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
  const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt());
  if (!date.isValid() || !time.isValid()) return std::nullopt;
  // Padding on the right turns the fraction into microseconds: "5" becomes 500000, which is 500
  // ms, and a missing fraction becomes 0. "1234" becomes 123400, whose remainder of 400 is refused
  // by the next test.
  const qint64 micros = match.captured(7).leftJustified(6, QLatin1Char('0')).toLongLong();
  if (micros % 1000 != 0) return std::nullopt;
  const qint64 ms = QDateTime(date, time, Qt::UTC).toMSecsSinceEpoch() + micros / 1000;
  if (!isRepresentableEpochMs(ms)) return std::nullopt;
  return ms;
}

}  // namespace

bool isCanonicalInviteSecret(const SecretBytes &secret) {
  try {
    // The decoded bytes are dropped, because only success matters here; the secret stays in its
    // text form.
    decodeBase64UrlSecret(std::span<const std::uint8_t>(secret), "invalid_invite_secret", 32);
    return true;
  } catch (const EncodingException &) {
    return false;
  }
}

SecretBytes inviteSecretOf(const QString &text) {
  QByteArray utf8 = text.toUtf8();
  SecretBytes secret(utf8.begin(), utf8.end());
  // The temporary holds a second copy of the secret, so it is erased before its memory is
  // released. The caller's QString is left as it was.
  eraseBytes(utf8);
  return secret;
}

std::string inviteSecretText(const SecretBytes &secret) { return std::string(secret.begin(), secret.end()); }

QString invitationExpiryText(qint64 epochMs) {
  const QDateTime time = QDateTime::fromMSecsSinceEpoch(epochMs, Qt::UTC);
  const int year = time.date().year();
  // The year is written separately because its width varies: 2026 gives "2026" before this part,
  // while 12345 gives "+012345".
  const QString rest = time.toString(QStringLiteral("-MM-ddTHH:mm:ss.zzzZ"));
  if (year >= 0 && year <= 9999) return QStringLiteral("%1").arg(year, 4, 10, QLatin1Char('0')) + rest;
  return (year < 0 ? QStringLiteral("-") : QStringLiteral("+")) +
         QStringLiteral("%1").arg(std::abs(year), 6, 10, QLatin1Char('0')) + rest;
}

AccountInvitationTransferPayload::AccountInvitationTransferPayload(QString spaceId, SecretBytes inviteSecret,
                                                                   qint64 expiresAtMs)
    : spaceId_(std::move(spaceId)), inviteSecret_(std::move(inviteSecret)), expiresAtMs_(expiresAtMs) {}

AccountInvitationTransferPayload AccountInvitationTransferPayload::create(const QDateTime &expiresAt,
                                                                          const SecretBytes &inviteSecret,
                                                                          const QString &spaceId,
                                                                          const QDateTime &now) {
  if (!isCanonicalInvitationSpaceId(spaceId)) throw transferCodeFailure("invalid_space_id");
  if (!isCanonicalInviteSecret(inviteSecret)) throw transferCodeFailure("invalid_invite_secret");
  // The time must already be in UTC; a valid local time for the same instant is refused, not
  // converted.
  if (!expiresAt.isValid() || expiresAt.timeSpec() != Qt::UTC ||
      !isRepresentableEpochMs(expiresAt.toMSecsSinceEpoch())) {
    throw transferCodeFailure("invalid_expiry");
  }
  if (!now.isValid() || now.toMSecsSinceEpoch() < 1) throw transferCodeFailure("clock_unavailable");
  // An expiry equal to the current millisecond counts as expired.
  if (expiresAt.toMSecsSinceEpoch() <= now.toMSecsSinceEpoch()) throw transferCodeFailure("invitation_expired");
  return AccountInvitationTransferPayload(spaceId, inviteSecret, expiresAt.toMSecsSinceEpoch());
}

AccountInvitationTransferPayload AccountInvitationTransferPayload::decode(const QString &text) {
  const auto invalid = transferCodeFailure("invalid_invitation");
  // This limit counts UTF-16 units and the one below counts UTF-8 bytes. A text of 300 two-byte
  // characters passes here, then fails there at 600 bytes with "invitation_too_large".
  if (text.isEmpty() || text.size() > kMaxInvitationTransferCodeLength || hasWhitespaceOrControl(text)) throw invalid;
  const QByteArray utf8 = text.toUtf8();
  if (utf8.size() > kMaxInvitationTransferCodeLength) throw transferCodeFailure("invitation_too_large");
  const std::optional<Json> parsed = parseStrictJson(utf8);
  if (!parsed || !hasExactKeys(*parsed, {"version", "spaceId", "inviteSecret", "expiresAt"})) throw invalid;
  const auto version = exactField<qint64>(*parsed, "version");
  const auto spaceId = exactField<QString>(*parsed, "spaceId");
  const auto secret = exactField<QString>(*parsed, "inviteSecret");
  const auto expiry = exactField<QString>(*parsed, "expiresAt");
  if (!version || *version != kVersion || !spaceId || !secret || !expiry) throw invalid;
  // Oversized fields count as a malformed code, so a 65-character secret gives
  // "invalid_invitation", while a shorter wrong one reaches its own check and gives
  // "invalid_invite_secret".
  if (spaceId->size() > 64 || secret->size() > 64 || expiry->isEmpty() || expiry->size() > 64 ||
      !expiry->endsWith(QLatin1Char('Z'))) {
    throw invalid;
  }
  if (!isCanonicalInvitationSpaceId(*spaceId)) throw transferCodeFailure("invalid_space_id");
  SecretBytes inviteSecret = inviteSecretOf(*secret);
  if (!isCanonicalInviteSecret(inviteSecret)) throw transferCodeFailure("invalid_invite_secret");
  const std::optional<qint64> expiresAtMs = parseInvitationExpiry(*expiry);
  if (!expiresAtMs) throw transferCodeFailure("invalid_expiry");
  AccountInvitationTransferPayload payload(*spaceId, std::move(inviteSecret), *expiresAtMs);
  // Only the encoder's own text is accepted: any other spelling of the same values is refused.
  if (payload.encoded() != text) throw invalid;
  return payload;
}

// decode() compares its input with this text, so a change to a key, the version or the expiry
// format makes codes already handed out undecodable.
QString AccountInvitationTransferPayload::encoded() const {
  Json json = Json::object();
  json["version"] = kVersion;
  json["spaceId"] = spaceId_.toStdString();
  json["inviteSecret"] = inviteSecretText(inviteSecret_);
  json["expiresAt"] = invitationExpiryText(expiresAtMs_).toStdString();
  return QString::fromStdString(writeCanonicalJson(json));
}

// The identifier and the secret are replaced by a fixed marker; a newly added field needs the same
// decision.
std::string AccountInvitationTransferPayload::printed() const {
  return "AccountInvitationTransferPayload(version: " + std::to_string(kVersion) +
         ", spaceId: [REDACTED], expiresAt: " + invitationExpiryText(expiresAtMs_).toStdString() +
         ", inviteSecret: [REDACTED])";
}

}  // namespace qf
