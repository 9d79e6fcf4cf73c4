#pragma once
// One device's credential of a confirmed pair: the bearer token with which it opens the pair's
// signalling channel, fetches relay servers and revokes the pair. The token stays in SecretBytes
// (UTF-8) and is compared in constant time; the printed form never shows it. Immutable value.
#include "core/secret_bytes.h"
#include "domain/pairing/pairing_types.h"
#include "domain/pairing/utc_micros.h"

#include <QString>

namespace qf {

class PairCredential {
 public:
  // Checks nothing: the client, the vault and the controller apply their own rules.
  PairCredential(SecretBytes accessToken, QString pairId, QString deviceId, PairingRole role, PairingPurpose purpose,
                 UtcMicros expiresAt);

  const SecretBytes &accessToken() const { return accessToken_; }
  const QString &pairId() const { return pairId_; }
  const QString &deviceId() const { return deviceId_; }
  PairingRole role() const { return role_; }
  PairingPurpose purpose() const { return purpose_; }
  UtcMicros expiresAt() const { return expiresAt_; }

  // True once the expiry is not after `now`.
  bool isExpiredAt(UtcMicros now) const { return expiresAt_ <= now; }
  bool isExpired() const { return isExpiredAt(systemUtcNow()); }

  // Same token (constant time) and same scope and expiry.
  bool sameAs(const PairCredential &other) const;

  // "PairCredential(pairId: …, deviceId: …, role: …, purpose: …, expiresAt: …, accessToken: [REDACTED])".
  QString toString() const;

 private:
  SecretBytes accessToken_;
  QString pairId_;
  QString deviceId_;
  PairingRole role_;
  PairingPurpose purpose_;
  UtcMicros expiresAt_;
};

// The scope of a credential without its token.
class PairCredentialIdentity {
 public:
  explicit PairCredentialIdentity(const PairCredential &credential);
  PairCredentialIdentity(QString pairId, QString deviceId, PairingRole role, PairingPurpose purpose);

  const QString &pairId() const { return pairId_; }
  const QString &deviceId() const { return deviceId_; }
  PairingRole role() const { return role_; }
  PairingPurpose purpose() const { return purpose_; }

  bool matches(const PairCredential &credential) const;
  // "PairCredentialIdentity(scope: [REDACTED])".
  QString toString() const;

 private:
  QString pairId_;
  QString deviceId_;
  PairingRole role_;
  PairingPurpose purpose_;
};

}  // namespace qf
