#include "network/pairing/pair_ice_lease.h"

#include "domain/pairing/pairing_values.h"
#include "security/crypto/sha256.h"

#include <QRegularExpression>

namespace qf {

QString pairIceSessionId(const QString &pairId) {
  static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{24}$"));
  if (!pattern.match(pairId).hasMatch()) throw PairingProtocolException("invalid_pair_id");
  QByteArray input("quillfence-legacy-pair-ice-v1");
  input.append('\0');
  input.append(pairId.toLatin1());
  const QByteArray digest = sha256(input);
  return QString::fromLatin1(digest.left(16).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

void validatePairIceCredential(const PairCredential &credential, UtcMicros wallNow) {
  validateAccessToken(credential.accessToken());
  validateDeviceId(credential.deviceId());
  pairIceSessionId(credential.pairId());
  if (credential.purpose() != PairingPurpose::legacyLive) throw PairingProtocolException("pairing_purpose_mismatch");
  if (epochMicros(wallNow) <= 0) throw PairingProtocolException("invalid_ice_lease_clock");
  if (credential.expiresAt() <= wallNow) throw PairingProtocolException("invalid_ice_credential_expiry");
}

}  // namespace qf
