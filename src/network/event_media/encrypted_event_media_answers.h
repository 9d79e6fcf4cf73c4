#pragma once
// The server's answers of cloud encrypted event media as records: the media-key registration, the
// recipient readiness, the upload credential, the recipient set with its recipients, the commit
// result, the viewer's playback grant with its envelope, and a member's playback policy. Each
// validates itself completely on construction in the protocol's order (lengths of fixed byte fields,
// identifiers and key texts, then the rest), so a record that exists is well formed; the first
// failing check decides the code of the ControlPlaneEncryptedEventProtocolException. Bearer
// credentials are kept as the secret bytes of their text. Byte getters give copies. Any thread.
#include "core/secret_bytes.h"
#include "network/event_media/encrypted_event_media_requests.h"
#include "network/event_media/encrypted_event_transcripts.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <vector>

namespace qf {

struct ControlPlaneDeviceMediaKeyRegistrationFields {
  QString accountId;
  QString deviceKeyId;
  QString recipientMediaKeyId;
  qint64 mediaKeyRevision = 0;
  QString algorithm;
  QString bindingOrigin;
  QString bindingAudience;
  QDateTime createdAtUtc;
  QByteArray publicKey;
  QByteArray publicKeyFingerprintSha256;
  QByteArray devicePublicKeySpki;
  QByteArray deviceFingerprintSha256;
  QByteArray bindingSignature;
};

class ControlPlaneDeviceMediaKeyRegistration {
 public:
  explicit ControlPlaneDeviceMediaKeyRegistration(ControlPlaneDeviceMediaKeyRegistrationFields fields);
  const ControlPlaneDeviceMediaKeyRegistrationFields &fields() const { return fields_; }
  QByteArray devicePublicKeySpki() const { return QByteArray(fields_.devicePublicKeySpki); }
  QByteArray publicKeyFingerprintSha256() const { return QByteArray(fields_.publicKeyFingerprintSha256); }
  // The registration answers exactly this attempt: a first registration (revision 1) of its key,
  // under its account, device, origin and the audience, signed by the device key over its binding.
  bool verifiesAttempt(const ControlPlaneDeviceMediaKeyRegistrationAttempt &attempt) const;

 private:
  ControlPlaneDeviceMediaKeyRegistrationFields fields_;
};

class ControlPlaneRecipientReadiness {
 public:
  // 0..32 recipients, available exactly when there is one ("invalid_recipient_readiness").
  ControlPlaneRecipientReadiness(qint64 registeredRecipientCount, bool recipientSetAvailable);
  qint64 registeredRecipientCount() const { return count_; }
  bool recipientSetAvailable() const { return available_; }

 private:
  qint64 count_;
  bool available_;
};

class ControlPlaneEncryptedEventUploadCredential {
 public:
  // uploadCredential: the text of a 32-byte key, as ASCII bytes.
  ControlPlaneEncryptedEventUploadCredential(QString assetId, SecretBytes uploadCredential, QDateTime expiresAtUtc,
                                             bool replayed);
  const QString &assetId() const { return assetId_; }
  const SecretBytes &uploadCredential() const { return uploadCredential_; }
  const QDateTime &expiresAtUtc() const { return expiresAtUtc_; }
  bool replayed() const { return replayed_; }
  QString toString() const;

 private:
  QString assetId_;
  SecretBytes uploadCredential_;
  QDateTime expiresAtUtc_;
  bool replayed_;
};

// One authorised recipient device, whose media key binding signature verifies on construction.
class ControlPlaneEncryptedEventRecipient {
 public:
  explicit ControlPlaneEncryptedEventRecipient(encrypted_event_transcripts::Recipient fields);
  const encrypted_event_transcripts::Recipient &fields() const { return fields_; }
  QByteArray bindingTranscriptBytes() const;
  bool verifyBinding() const;

 private:
  encrypted_event_transcripts::Recipient fields_;
};

class ControlPlaneEncryptedEventRecipientSet {
 public:
  ControlPlaneEncryptedEventRecipientSet(encrypted_event_transcripts::AssetScope scope, QByteArray eventKeyDigestSha256,
                                         QByteArray ciphertextSha256, QByteArray recipientSetDigestSha256,
                                         std::vector<ControlPlaneEncryptedEventRecipient> recipients);
  const encrypted_event_transcripts::AssetScope &scope() const { return scope_; }
  const QByteArray &eventKeyDigestSha256() const { return eventKeyDigestSha256_; }
  const QByteArray &ciphertextSha256() const { return ciphertextSha256_; }
  const QByteArray &recipientSetDigestSha256() const { return recipientSetDigestSha256_; }
  const std::vector<ControlPlaneEncryptedEventRecipient> &recipients() const { return recipients_; }

  static QByteArray calculateDigest(const encrypted_event_transcripts::AssetScope &scope,
                                    const QByteArray &eventKeyDigestSha256, const QByteArray &ciphertextSha256,
                                    const std::vector<ControlPlaneEncryptedEventRecipient> &recipients);
  QByteArray computeDigest() const;
  // The HPKE info of the event key sealed for one recipient.
  QByteArray hpkeInfo(const ControlPlaneEncryptedEventRecipient &recipient) const;
  QByteArray hpkeAad() const;

 private:
  encrypted_event_transcripts::AssetScope scope_;
  QByteArray eventKeyDigestSha256_;
  QByteArray ciphertextSha256_;
  QByteArray recipientSetDigestSha256_;
  std::vector<ControlPlaneEncryptedEventRecipient> recipients_;
};

class ControlPlaneEncryptedEventCommitResult {
 public:
  ControlPlaneEncryptedEventCommitResult(QString assetId, QDateTime availableAtUtc);
  const QString &assetId() const { return assetId_; }
  const QDateTime &availableAtUtc() const { return availableAtUtc_; }

 private:
  QString assetId_;
  QDateTime availableAtUtc_;
};

struct ControlPlaneEncryptedEventPlaybackGrantFields {
  QString assetId;
  QString alertId;
  QString cameraId;
  qint64 cameraRevision = 0;
  QString mediaType;
  QString contentFormat;
  QString assetNonce;
  qint64 ciphertextByteLength = 0;
  SecretBytes playbackCredential;
  QDateTime expiresAtUtc;
  QByteArray ciphertextSha256;
  QByteArray eventKeyDigestSha256;
  QByteArray recipientSetDigestSha256;
  QByteArray manifestSignature;
  QByteArray cameraPublicKeySpki;
  QByteArray cameraPublicKeyFingerprintSha256;
};

// A viewer's time-limited right to download one asset. It holds no Space id: every method that needs
// one takes it.
class ControlPlaneEncryptedEventPlaybackGrant {
 public:
  ControlPlaneEncryptedEventPlaybackGrant(ControlPlaneEncryptedEventPlaybackGrantFields fields,
                                          ControlPlaneEncryptedEventEnvelope envelope);
  const ControlPlaneEncryptedEventPlaybackGrantFields &fields() const { return fields_; }
  const ControlPlaneEncryptedEventEnvelope &envelope() const { return envelope_; }
  QByteArray ciphertextSha256() const { return QByteArray(fields_.ciphertextSha256); }
  QByteArray eventKeyDigestSha256() const { return QByteArray(fields_.eventKeyDigestSha256); }

  QByteArray manifestTranscriptBytes(const QString &spaceId) const;
  QByteArray hpkeInfo(const QString &recipientDeviceKeyId, const QString &spaceId) const;
  QByteArray hpkeAad() const;
  bool verifyManifestSignature(const QString &spaceId) const;
  QString toString() const { return QStringLiteral("ControlPlaneEncryptedEventPlaybackGrant(fields: [REDACTED])"); }

 private:
  ControlPlaneEncryptedEventPlaybackGrantFields fields_;
  ControlPlaneEncryptedEventEnvelope envelope_;
};

struct ControlPlanePlaybackPolicyFields {
  QString spaceId;
  QString accountId;
  QString cameraId;
  QString grantId;
  qint64 grantRevision = 0;
  qint64 mediaAuthorityRevision = 0;
  bool playbackAllowed = false;
};

class ControlPlanePlaybackPolicyResult {
 public:
  explicit ControlPlanePlaybackPolicyResult(ControlPlanePlaybackPolicyFields fields);
  const ControlPlanePlaybackPolicyFields &fields() const { return fields_; }
  // The answer to exactly this update: same Space, account and camera, the revision expected or the
  // next one, and the asked playback right.
  bool matchesUpdate(const QString &accountId, const QString &cameraId, qint64 expectedGrantRevision,
                     bool playbackAllowed, const QString &spaceId) const;

 private:
  ControlPlanePlaybackPolicyFields fields_;
};

}  // namespace qf
