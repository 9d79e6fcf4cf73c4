#pragma once
// The server's activation of a trusted device transfer: the destination key bound to the account,
// its home Space and the source key, with a one-use nonce and a lifetime of at most 600 s, its
// transcript, the stored form kept inside the durable records of both sides, and the destination's
// proof that activates it. Checked at construction (AccountDeviceTransferProtocolException); byte
// getters return copies. Immutable; any thread.
#include "core/strict_json.h"
#include "network/transfer/account_device_transfer_errors.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <array>
#include <string>
#include <string_view>

namespace qf {

class AccountDeviceIdentity;

inline constexpr const char *kTransferActivateAction = "account_device_transfer.activate";

// The keys of an activation in wire order, named once: its stored form has exactly these, the
// created-transfer answer adds "replayed" and the signalling channel's transfer receipt wraps them.
inline constexpr std::array<std::string_view, 18> kAccountDeviceTransferActivationKeys{"transferId",
                                                                                       "accountId",
                                                                                       "homeSpaceId",
                                                                                       "sourceDeviceKeyId",
                                                                                       "sourceFingerprintSha256",
                                                                                       "destinationDeviceKeyId",
                                                                                       "destinationPublicKeySpki",
                                                                                       "destinationFingerprintSha256",
                                                                                       "destinationLabel",
                                                                                       "destinationKind",
                                                                                       "destinationAssurance",
                                                                                       "intentDigestSha256",
                                                                                       "action",
                                                                                       "origin",
                                                                                       "audience",
                                                                                       "activationNonce",
                                                                                       "createdAtEpochMs",
                                                                                       "expiresAtEpochMs"};
inline constexpr qint64 kMaxTransferActivationLifetimeMs = 600000;

class ControlPlaneAccountDeviceTransferActivationProof {
 public:
  // Checks the signature ("invalid_signature"), the transfer id and the nonce.
  ControlPlaneAccountDeviceTransferActivationProof(QString transferId, QString nonce, QByteArray signature);
  const QString &transferId() const { return transferId_; }
  const QString &nonce() const { return nonce_; }
  QByteArray signature() const { return QByteArray(signature_.constData(), signature_.size()); }
  // {"nonce","signature"}.
  Json toJson() const;
  std::string printed() const;

 private:
  QString transferId_;
  QString nonce_;
  QByteArray signature_;
};

struct ControlPlaneAccountDeviceTransferActivationFields {
  QString transferId;
  QString accountId;
  QString homeSpaceId;
  QString sourceDeviceKeyId;
  QByteArray sourceFingerprintSha256;
  QString destinationDeviceKeyId;
  QByteArray destinationPublicKeySpki;
  QByteArray destinationFingerprintSha256;
  QString destinationLabel;
  QString destinationKind;
  QString destinationAssurance;
  QByteArray intentDigestSha256;
  QString action;
  QString origin;
  QString audience;
  QString activationNonce;
  QDateTime createdAt;
  QDateTime expiresAt;
};

class ControlPlaneAccountDeviceTransferActivation {
 public:
  explicit ControlPlaneAccountDeviceTransferActivation(ControlPlaneAccountDeviceTransferActivationFields fields);
  // The stored form: exactly its eighteen keys; "invalid_stored_activation" for anything else, except
  // the transfer protocol failures of the byte fields and the constructor, which keep their codes.
  static ControlPlaneAccountDeviceTransferActivation fromStoredJson(const Json &stored);

  const QString &transferId() const { return f_.transferId; }
  const QString &accountId() const { return f_.accountId; }
  const QString &homeSpaceId() const { return f_.homeSpaceId; }
  const QString &sourceDeviceKeyId() const { return f_.sourceDeviceKeyId; }
  QByteArray sourceFingerprintSha256() const { return copy(f_.sourceFingerprintSha256); }
  const QString &destinationDeviceKeyId() const { return f_.destinationDeviceKeyId; }
  QByteArray destinationPublicKeySpki() const { return copy(f_.destinationPublicKeySpki); }
  QByteArray destinationFingerprintSha256() const { return copy(f_.destinationFingerprintSha256); }
  const QString &destinationLabel() const { return f_.destinationLabel; }
  const QString &destinationKind() const { return f_.destinationKind; }
  const QString &destinationAssurance() const { return f_.destinationAssurance; }
  QByteArray intentDigestSha256() const { return copy(f_.intentDigestSha256); }
  const QString &action() const { return f_.action; }
  const QString &origin() const { return f_.origin; }
  const QString &audience() const { return f_.audience; }
  const QString &activationNonce() const { return f_.activationNonce; }
  const QDateTime &createdAt() const { return f_.createdAt; }
  const QDateTime &expiresAt() const { return f_.expiresAt; }

  QByteArray transcriptBytes() const;
  QByteArray digestSha256() const;
  Json toStoredJson() const;
  // "destination_identity_mismatch" unless `identity` holds the destination key.
  ControlPlaneAccountDeviceTransferActivationProof createProof(const AccountDeviceIdentity &identity) const;
  bool isExpiredAt(const QDateTime &now) const;
  bool hasSameStoredValue(const ControlPlaneAccountDeviceTransferActivation &other) const;
  std::string printed() const;

 private:
  static QByteArray copy(const QByteArray &bytes) { return QByteArray(bytes.constData(), bytes.size()); }
  ControlPlaneAccountDeviceTransferActivationFields f_;
};

}  // namespace qf
