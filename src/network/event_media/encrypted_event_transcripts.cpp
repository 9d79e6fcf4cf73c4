/*
 * Encodes each request, manifest, envelope set and HPKE input as a byte string that can be read in
 * only one way: a label ended by a zero byte, then the fields in a fixed order. Integers are
 * big-endian, texts carry a four-byte length, and ids and digests are written bare at a known
 * size. A field that does not fit throws, so no partial transcript is returned. Signer and
 * verifier must produce identical bytes, so reordering, widening or relabelling anything here
 * breaks existing signatures.
 */
#include "network/event_media/encrypted_event_transcripts.h"

#include "core/encoding/canonical_base64url.h"
#include "core/encoding/encoding_exception.h"
#include "network/event_media/encrypted_event_media_exceptions.h"
#include "network/event_media/encrypted_event_media_values.h"

#include <QtEndian>

#include <limits>

namespace qf::encrypted_event_transcripts {
namespace {

namespace values = encrypted_event_media;

constexpr const char *kCameraAudience = values::kAudience;

// The one builder: each operation appends its encoding or refuses with its code, after which the
// builder is discarded.
class TranscriptBuilder {
 public:
  // The constructor of bytes_ stops at the label's terminator, so the zero byte is appended
  // explicitly. It marks where the label ends, and the differing labels keep one kind of
  // transcript from passing as another.
  explicit TranscriptBuilder(const char *label) : bytes_(label) { bytes_.append('\0'); }

  // Values outside the range are refused before the cast, which would otherwise silently drop the
  // high bits. For example, 258 is written as 00 00 01 02.
  TranscriptBuilder &uint32(qint64 value) {
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
      throwEncryptedEventProtocol("invalid_transcript_integer");
    }
    char out[4];
    qToBigEndian<std::uint32_t>(static_cast<std::uint32_t>(value), out);
    bytes_.append(out, 4);
    return *this;
  }
  // Zero is accepted, so a minimum of 1 has to be enforced by the records. A revision of 3 becomes
  // seven zero bytes and then 03.
  TranscriptBuilder &int64(qint64 value) {
    if (value < 0) throwEncryptedEventProtocol("invalid_transcript_integer");
    char out[8];
    qToBigEndian<qint64>(value, out);
    bytes_.append(out, 8);
    return *this;
  }
  // The length keeps neighbouring fields apart: without it "ab" and "c" would give the same bytes
  // as "a" and "bc". With it, "ab" is written as 00 00 00 02 61 62.
  TranscriptBuilder &lengthPrefixedBytes(const QByteArray &value) {
    uint32(value.size());
    return bytes(value);
  }
  // The length counts UTF-8 bytes, not characters, so one accented letter such as "é" has the
  // length 2.
  TranscriptBuilder &text(const QString &value) { return lengthPrefixedBytes(value.toUtf8()); }
  TranscriptBuilder &id(const QString &value, const char *code) { return rawBinary(value, 16, code); }
  // Decoding gives the value one fixed size, so no length is written. This repeats the check of
  // the records, which also covers structures filled in without them.
  TranscriptBuilder &rawBinary(const QString &value, qsizetype length, const char *code) {
    try {
      bytes_.append(decodeBase64UrlBytes(value, code, length));
    } catch (const EncodingException &) {
      throwEncryptedEventProtocol(code);
    }
    return *this;
  }
  // Bytes as they are; a byte array holds nothing outside 0..255, so "invalid_transcript_value"
  // cannot arise here.
  TranscriptBuilder &bytes(const QByteArray &value) {
    bytes_.append(value);
    return *this;
  }
  // A fixed-length value written without a length: any other length would make the layout
  // ambiguous (a short digest followed by a long one), so it is refused with the field's code.
  TranscriptBuilder &fixed(const QByteArray &value, qsizetype length, const char *code) {
    if (value.size() != length) throwEncryptedEventProtocol(code);
    return bytes(value);
  }
  // Despite the name, the builder keeps its content; the result is a copy.
  QByteArray takeBytes() const { return bytes_; }

 private:
  QByteArray bytes_;
};

// Shared by the recipient-set digest and the HPKE info. The manifest cannot use it, because it
// writes the asset id first.
void addScope(TranscriptBuilder &b, const AssetScope &scope) {
  b.id(scope.spaceId, "invalid_space_id")
      .id(scope.cameraId, "invalid_camera_id")
      .id(scope.alertId, "invalid_alert_id")
      .id(scope.assetId, "invalid_asset_id")
      .int64(scope.cameraRevision);
}

// Bare fields carry no length, so these sizes are part of the layout and changing one changes the
// format.
constexpr qsizetype kDigestBytes = 32;
constexpr qsizetype kPublicKeyBytes = 32;
constexpr qsizetype kDeviceSpkiBytes = 91;
constexpr qsizetype kSignatureBytes = 64;
constexpr qsizetype kEncryptedEventKeyBytes = 48;

TranscriptBuilder &addMediaKey(TranscriptBuilder &b, const QByteArray &publicKey, const QByteArray &fingerprint) {
  return b.fixed(publicKey, kPublicKeyBytes, "invalid_media_public_key")
      .fixed(fingerprint, kDigestBytes, "invalid_media_public_key_fingerprint");
}

void addToDigestTranscript(TranscriptBuilder &b, const Recipient &r) {
  b.id(r.recipientAccountId, "invalid_recipient_account_id")
      .id(r.recipientMediaKeyId, "invalid_recipient_media_key_id")
      .id(r.recipientDeviceKeyId, "invalid_recipient_device_key_id")
      .int64(r.mediaKeyRevision)
      .text(r.algorithm);
  addMediaKey(b, r.publicKey, r.publicKeyFingerprintSha256);
  // The SPKI is written with a length prefix, which would accept any size, so the exact size is
  // checked separately. The check stands between the media key and the device fingerprint to keep
  // the order in which failures are reported.
  if (r.recipientDevicePublicKeySpki.size() != kDeviceSpkiBytes) {
    throwEncryptedEventProtocol("invalid_recipient_device_public_key");
  }
  b.lengthPrefixedBytes(r.recipientDevicePublicKeySpki)
      .fixed(r.recipientDeviceFingerprintSha256, kDigestBytes, "invalid_recipient_device_fingerprint")
      .text(r.bindingOrigin)
      .text(r.bindingAudience)
      .fixed(r.mediaKeyBindingSignature, kSignatureBytes, "invalid_media_key_binding_signature");
}

}  // namespace

// The 0 is the revision expected before a first registration, the same value the registration body
// sends.
QByteArray deviceMediaKeyBinding(const DeviceMediaKeyBinding &fields) {
  TranscriptBuilder b("quillfence-device-media-key-binding-v1");
  b.id(fields.accountId, "invalid_account_id")
      .id(fields.deviceKeyId, "invalid_device_key_id")
      .int64(0)
      .text(QString::fromLatin1(values::kSuite));
  return addMediaKey(b, fields.publicKey, fields.publicKeyFingerprintSha256)
      .text(fields.origin)
      .text(QString::fromLatin1(kCameraAudience))
      .takeBytes();
}

// Uses the label and field order of deviceMediaKeyBinding, so a recipient at revision 1 yields the
// bytes its device signed at 0, provided algorithm, origin and audience also match. Revision 0
// becomes -1 and is refused as "invalid_transcript_integer". The lowest qint64 is mapped to -1 as
// well, because subtracting 1 from it would overflow.
QByteArray recipientMediaKeyBinding(const Recipient &r) {
  TranscriptBuilder b("quillfence-device-media-key-binding-v1");
  b.id(r.recipientAccountId, "invalid_recipient_account_id")
      .id(r.recipientDeviceKeyId, "invalid_recipient_device_key_id");
  // A recipient is bound over the revision it replaced, as the device signed it when it registered.
  b.int64(r.mediaKeyRevision < std::numeric_limits<qint64>::min() + 1 ? -1 : r.mediaKeyRevision - 1).text(r.algorithm);
  addMediaKey(b, r.publicKey, r.publicKeyFingerprintSha256).text(r.bindingOrigin).text(r.bindingAudience);
  return b.takeBytes();
}

QByteArray recipientReadiness(const CameraRequest &fields) {
  return TranscriptBuilder("quillfence-encrypted-event-recipient-readiness-v1")
      .id(fields.spaceId, "invalid_space_id")
      .id(fields.cameraId, "invalid_camera_id")
      .int64(fields.cameraRevision)
      .id(fields.deviceKeyId, "invalid_device_key_id")
      .text(fields.origin)
      .text(QString::fromLatin1(kCameraAudience))
      .takeBytes();
}

// The asset id sits between the camera id and the revision, so it is passed beside the shared
// fields and not appended after them.
QByteArray recipientSetRequest(const CameraRequest &fields, const QString &assetId) {
  return TranscriptBuilder("quillfence-encrypted-event-recipient-set-v1")
      .id(fields.spaceId, "invalid_space_id")
      .id(fields.cameraId, "invalid_camera_id")
      .id(assetId, "invalid_asset_id")
      .int64(fields.cameraRevision)
      .id(fields.deviceKeyId, "invalid_device_key_id")
      .text(fields.origin)
      .text(QString::fromLatin1(kCameraAudience))
      .takeBytes();
}

// Unlike the device key binding, this transcript includes the idempotency key, so an upload signed
// under one key does not verify under another.
QByteArray upload(const Upload &f) {
  return TranscriptBuilder("quillfence-encrypted-event-upload-v1")
      .id(f.spaceId, "invalid_space_id")
      .id(f.cameraId, "invalid_camera_id")
      .id(f.alertId, "invalid_alert_id")
      .int64(f.cameraRevision)
      .id(f.deviceKeyId, "invalid_device_key_id")
      .rawBinary(f.idempotencyKey, 32, "invalid_idempotency_key")
      .fixed(f.eventKeyDigestSha256, kDigestBytes, "invalid_event_key_digest")
      .text(QString::fromLatin1(values::kMediaType))
      .text(QString::fromLatin1(values::kContentFormat))
      .rawBinary(f.assetNonce, 16, "invalid_asset_nonce")
      .int64(f.ciphertextByteLength)
      .fixed(f.ciphertextSha256, kDigestBytes, "invalid_ciphertext_digest")
      .text(f.origin)
      .text(QString::fromLatin1(kCameraAudience))
      .takeBytes();
}

// Returns the full transcript, not a 32-byte digest. The recipients are written in the order
// given, without sorting or a duplicate check, so the same set in another order gives other bytes.
// The count comes first, and an empty list is encoded as a count of 0.
QByteArray recipientSetDigest(const AssetScope &scope, const QByteArray &eventKeyDigestSha256,
                              const QByteArray &ciphertextSha256, const std::vector<Recipient> &recipients) {
  TranscriptBuilder b("quillfence-encrypted-event-recipient-set-digest-v1");
  addScope(b, scope);
  b.fixed(eventKeyDigestSha256, kDigestBytes, "invalid_event_key_digest")
      .fixed(ciphertextSha256, kDigestBytes, "invalid_ciphertext_digest")
      .uint32(static_cast<qint64>(recipients.size()));
  for (const Recipient &recipient : recipients) addToDigestTranscript(b, recipient);
  return b.takeBytes();
}

QByteArray manifest(const Manifest &f) {
  return TranscriptBuilder("quillfence-encrypted-event-manifest-v1")
      .id(f.scope.assetId, "invalid_asset_id")
      .id(f.scope.spaceId, "invalid_space_id")
      .id(f.scope.cameraId, "invalid_camera_id")
      .id(f.scope.alertId, "invalid_alert_id")
      .int64(f.scope.cameraRevision)
      .text(f.mediaType)
      .text(f.contentFormat)
      .rawBinary(f.assetNonce, 16, "invalid_asset_nonce")
      .int64(f.ciphertextByteLength)
      .fixed(f.ciphertextSha256, kDigestBytes, "invalid_ciphertext_digest")
      .fixed(f.eventKeyDigestSha256, kDigestBytes, "invalid_event_key_digest")
      .fixed(f.recipientSetDigestSha256, kDigestBytes, "invalid_recipient_set_digest")
      .takeBytes();
}

QByteArray envelopeSet(const QByteArray &manifestTranscriptSha256, const std::vector<Envelope> &envelopes) {
  TranscriptBuilder b("quillfence-encrypted-event-envelope-set-v1");
  // The manifest digest is computed here, never read from the wire: a wrong length is a value the
  // builder cannot encode.
  b.fixed(manifestTranscriptSha256, kDigestBytes, "invalid_transcript_value")
      .uint32(static_cast<qint64>(envelopes.size()));
  // Each envelope adds 108 bytes plus its algorithm text: 16 for the id, 8 for the revision, 4 for
  // the text length, 32 and 48 for the keys. Order is not checked here; the commit attempt has
  // done that.
  for (const Envelope &e : envelopes) {
    b.id(e.recipientMediaKeyId, "invalid_recipient_media_key_id")
        .int64(e.mediaKeyRevision)
        .text(e.algorithm)
        .fixed(e.encapsulatedKey, kPublicKeyBytes, "invalid_encapsulated_key")
        .fixed(e.encryptedEventKey, kEncryptedEventKeyBytes, "invalid_encrypted_event_key");
  }
  return b.takeBytes();
}

// Naming the recipient's media key, device key and revision ties a sealed event key to that one
// recipient, since HPKE opens only with the info used for sealing.
QByteArray hpkeInfo(const HpkeInfo &f) {
  TranscriptBuilder b("quillfence-encrypted-event-key-hpke-v1");
  addScope(b, f.scope);
  return b.fixed(f.ciphertextSha256, kDigestBytes, "invalid_ciphertext_digest")
      .id(f.recipientMediaKeyId, "invalid_recipient_media_key_id")
      .id(f.recipientDeviceKeyId, "invalid_recipient_device_key_id")
      .int64(f.mediaKeyRevision)
      .takeBytes();
}

// As HPKE additional data, these digests must match on opening, so a sealed key cannot be moved to
// another event key digest or recipient set.
QByteArray hpkeAad(const QByteArray &eventKeyDigestSha256, const QByteArray &recipientSetDigestSha256) {
  return TranscriptBuilder("quillfence-encrypted-event-key-aad-v1")
      .fixed(eventKeyDigestSha256, kDigestBytes, "invalid_event_key_digest")
      .fixed(recipientSetDigestSha256, kDigestBytes, "invalid_recipient_set_digest")
      .takeBytes();
}

}  // namespace qf::encrypted_event_transcripts
