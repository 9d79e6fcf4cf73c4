#pragma once
// The transfer code of a household invitation: the Space id, the 32-byte invite secret and the
// expiry, as one compact JSON text of fixed key order that the owner's device shows (QR code and
// text) and the invited device decodes. The decoder accepts exactly the text the encoder writes:
// nothing is trimmed, reordered or repaired. decode() does not compare the expiry with the clock.
// Failures are AccountInvitationTransferException with a snake_case code. Immutable; any thread.
#include "core/secret_bytes.h"
#include "security/account/account_trust_errors.h"

#include <QDateTime>
#include <QString>

#include <string>

namespace qf {

class AccountInvitationTransferException : public AccountTrustCodeException {
 public:
  explicit AccountInvitationTransferException(std::string code)
      : AccountTrustCodeException("AccountInvitationTransferException", std::move(code)) {}
};

inline constexpr qsizetype kMaxInvitationTransferCodeLength = 512;

// The invite secret is held as secret bytes: its own text, canonical unpadded base64url of 32 bytes.
bool isCanonicalInviteSecret(const SecretBytes &secret);
// The bytes of a secret's text, unchecked.
SecretBytes inviteSecretOf(const QString &text);
// The text for the one JSON value that carries it (a request body, the stored attempt, the code).
std::string inviteSecretText(const SecretBytes &secret);

class AccountInvitationTransferPayload {
 public:
  static constexpr int kVersion = 1;

  // Checks, in order: "invalid_space_id", "invalid_invite_secret", "invalid_expiry" (not UTC or
  // before 1 ms after the epoch), "clock_unavailable" (`now` invalid or not after the epoch),
  // "invitation_expired" (not after `now`).
  static AccountInvitationTransferPayload create(const QDateTime &expiresAt, const SecretBytes &inviteSecret,
                                                 const QString &spaceId,
                                                 const QDateTime &now = QDateTime::currentDateTimeUtc());
  // "invalid_invitation", "invitation_too_large", "invalid_space_id", "invalid_invite_secret",
  // "invalid_expiry".
  static AccountInvitationTransferPayload decode(const QString &text);

  const QString &spaceId() const { return spaceId_; }
  const SecretBytes &inviteSecret() const { return inviteSecret_; }
  qint64 expiresAtEpochMs() const { return expiresAtMs_; }
  QDateTime expiresAt() const { return QDateTime::fromMSecsSinceEpoch(expiresAtMs_, Qt::UTC); }
  // The transfer code: 148 ASCII characters for a four-digit year.
  QString encoded() const;
  std::string printed() const;

 private:
  AccountInvitationTransferPayload(QString spaceId, SecretBytes inviteSecret, qint64 expiresAtMs);

  QString spaceId_;
  SecretBytes inviteSecret_;
  qint64 expiresAtMs_;
};

// "2026-12-14T21:30:00.000Z": extended ISO 8601 UTC with three fraction digits (a year outside
// 0000..9999 is written with its sign and six digits).
QString invitationExpiryText(qint64 epochMs);

}  // namespace qf
