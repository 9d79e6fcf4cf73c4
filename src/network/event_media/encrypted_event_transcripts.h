#pragma once
// The nine byte strings that every signature, digest and HPKE context of cloud encrypted event media
// covers, each built by one private builder: the label's UTF-8 bytes and 0x00, then identifiers as
// their 16 decoded bytes, integers big-endian (int64 refuses a negative value), texts and variable
// byte strings with a 4-byte length, fixed digests, keys and signatures as they are. The functions
// take the field values as the records hold them (identifiers and key texts as canonical base64url
// texts) and refuse what the builder itself refuses, with ControlPlaneEncryptedEventProtocolException
// and the field's code: a fixed-length value of any other length (digests and media keys 32 bytes,
// the device key 91, signatures 64, an encrypted event key 48) is refused, never laid out, so no
// two field sets give the same bytes. Any thread.
#include <QByteArray>
#include <QString>

#include <vector>

namespace qf::encrypted_event_transcripts {

struct DeviceMediaKeyBinding {
  QString accountId;
  QString deviceKeyId;
  QByteArray publicKey;
  QByteArray publicKeyFingerprintSha256;
  QString origin;
};
// A registration attempt's binding: expected previous revision 0, the suite and the audience
// (codes "invalid_account_id", "invalid_device_key_id").
QByteArray deviceMediaKeyBinding(const DeviceMediaKeyBinding &fields);

struct Recipient {
  QString recipientAccountId;
  QString recipientMediaKeyId;
  QString recipientDeviceKeyId;
  qint64 mediaKeyRevision = 0;
  QString algorithm;
  QByteArray publicKey;
  QByteArray publicKeyFingerprintSha256;
  QByteArray recipientDevicePublicKeySpki;
  QByteArray recipientDeviceFingerprintSha256;
  QString bindingOrigin;
  QString bindingAudience;
  QByteArray mediaKeyBindingSignature;
};
// A recipient's binding, over its revision - 1 (codes "invalid_recipient_account_id",
// "invalid_recipient_device_key_id").
QByteArray recipientMediaKeyBinding(const Recipient &recipient);

struct CameraRequest {
  QString spaceId;
  QString cameraId;
  qint64 cameraRevision = 0;
  QString deviceKeyId;
  QString origin;
};
QByteArray recipientReadiness(const CameraRequest &fields);
// The recipient-set request adds the asset id ("invalid_asset_id").
QByteArray recipientSetRequest(const CameraRequest &fields, const QString &assetId);

struct Upload {
  QString spaceId;
  QString cameraId;
  QString alertId;
  qint64 cameraRevision = 0;
  QString deviceKeyId;
  QString idempotencyKey;
  QByteArray eventKeyDigestSha256;
  QString assetNonce;
  qint64 ciphertextByteLength = 0;
  QByteArray ciphertextSha256;
  QString origin;
};
QByteArray upload(const Upload &fields);

struct AssetScope {
  QString spaceId;
  QString cameraId;
  QString alertId;
  QString assetId;
  qint64 cameraRevision = 0;
};
QByteArray recipientSetDigest(const AssetScope &scope, const QByteArray &eventKeyDigestSha256,
                              const QByteArray &ciphertextSha256, const std::vector<Recipient> &recipients);

struct Manifest {
  AssetScope scope;
  QString mediaType;
  QString contentFormat;
  QString assetNonce;
  qint64 ciphertextByteLength = 0;
  QByteArray ciphertextSha256;
  QByteArray eventKeyDigestSha256;
  QByteArray recipientSetDigestSha256;
};
QByteArray manifest(const Manifest &fields);

struct Envelope {
  QString recipientMediaKeyId;
  qint64 mediaKeyRevision = 0;
  QString algorithm;
  QByteArray encapsulatedKey;
  QByteArray encryptedEventKey;
};
QByteArray envelopeSet(const QByteArray &manifestTranscriptSha256, const std::vector<Envelope> &envelopes);

struct HpkeInfo {
  AssetScope scope;
  QByteArray ciphertextSha256;
  QString recipientMediaKeyId;
  QString recipientDeviceKeyId;
  qint64 mediaKeyRevision = 0;
};
QByteArray hpkeInfo(const HpkeInfo &fields);
QByteArray hpkeAad(const QByteArray &eventKeyDigestSha256, const QByteArray &recipientSetDigestSha256);

}  // namespace qf::encrypted_event_transcripts
