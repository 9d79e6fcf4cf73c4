/*
 * Builds a credential by moving its parts in, compares credentials in full or by scope, and prints
 * them without the token. PairCredentialIdentity copies pair, device, role and purpose out of a
 * credential, so its holder can later test another credential against that scope without keeping a
 * token.
 */
#include "domain/pairing/pair_credential.h"

#include "core/constant_time_bytes.h"

namespace qf {

PairCredential::PairCredential(SecretBytes accessToken, QString pairId, QString deviceId, PairingRole role,
                               PairingPurpose purpose, UtcMicros expiresAt)
    : accessToken_(std::move(accessToken)),
      pairId_(std::move(pairId)),
      deviceId_(std::move(deviceId)),
      role_(role),
      purpose_(purpose),
      expiresAt_(expiresAt) {}

bool PairCredential::sameAs(const PairCredential &other) const {
  // Evaluated ahead of the && chain, so a difference in another field cannot skip the token
  // comparison and show up in the timing.
  const bool tokenEqual = constantTimeBytesEqual(accessToken_, other.accessToken_);
  return tokenEqual && pairId_ == other.pairId_ && deviceId_ == other.deviceId_ && role_ == other.role_ &&
         purpose_ == other.purpose_ && expiresAt_ == other.expiresAt_;
}

QString PairCredential::toString() const {
  // The multi-argument arg() fills all places in one pass, so a "%2" inside an id is printed as it
  // stands.
  return QStringLiteral(
             "PairCredential(pairId: %1, deviceId: %2, role: %3, purpose: %4, expiresAt: %5, "
             "accessToken: [REDACTED])")
      .arg(pairId_, deviceId_, pairingRoleName(role_), pairingPurposeWire(purpose_), formatIso8601Utc(expiresAt_));
}

PairCredentialIdentity::PairCredentialIdentity(const PairCredential &credential)
    : PairCredentialIdentity(credential.pairId(), credential.deviceId(), credential.role(), credential.purpose()) {}

PairCredentialIdentity::PairCredentialIdentity(QString pairId, QString deviceId, PairingRole role,
                                               PairingPurpose purpose)
    : pairId_(std::move(pairId)), deviceId_(std::move(deviceId)), role_(role), purpose_(purpose) {}

// Expiry and token are left out: a renewed credential with the same four fields matches here,
// while sameAs tells the two apart.
bool PairCredentialIdentity::matches(const PairCredential &credential) const {
  return pairId_ == credential.pairId() && deviceId_ == credential.deviceId() && role_ == credential.role() &&
         purpose_ == credential.purpose();
}

QString PairCredentialIdentity::toString() const { return QStringLiteral("PairCredentialIdentity(scope: [REDACTED])"); }

}  // namespace qf
