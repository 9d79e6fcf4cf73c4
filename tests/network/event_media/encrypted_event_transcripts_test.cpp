// The nine transcripts byte for byte, rebuilt here by hand from their layouts, and the builder's own
// refusals.
#include "network/event_media/encrypted_event_media_exceptions.h"
#include "network/event_media/encrypted_event_transcripts.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <functional>

namespace qf::event_media_transcripts_test {
namespace {

namespace t = encrypted_event_transcripts;

// The four identifiers cover separate byte ranges, so two swapped fields always change the
// expected bytes.
const QString kA = QStringLiteral("AAECAwQFBgcICQoLDA0ODw");  // 00 01 .. 0f
const QString kB = QStringLiteral("EBESExQVFhcYGRobHB0eHw");  // 10 11 .. 1f
const QString kC = QStringLiteral("ICEiIyQlJicoKSorLC0uLw");  // 20 .. 2f
// The "-" here is the URL alphabet's character for 62; standard base64 would write "+". A decoder
// for the wrong alphabet fails on this identifier.
const QString kD = QStringLiteral("MDEyMzQ1Njc4OTo7PD0-Pw");  // 30 .. 3f
// Valid as an idempotency key, and refused as an identifier because it decodes to 32 bytes instead
// of 16.
const QString kKey32 = QString(43, QLatin1Char('A'));         // 32 zero bytes
const QString kOrigin = QStringLiteral("https://cp.example");

// Sixteen consecutive byte values, so ids(16) is 10 to 1f, the decoded form of kB. The expected
// bytes thus need no base64 decoder that could share an error with the builder.
QByteArray ids(int from) {
  QByteArray out;
  for (int i = 0; i < 16; ++i) out.append(static_cast<char>(from + i));
  return out;
}
// Four bytes, most significant first, used for text lengths and for list counts: u32(3) is 00 00
// 00 03.
QByteArray u32(quint32 v) {
  QByteArray out(4, '\0');
  qToBigEndian(v, out.data());
  return out;
}
// Eight bytes, most significant first, used for revisions and byte lengths.
QByteArray i64(qint64 v) {
  QByteArray out(8, '\0');
  qToBigEndian(v, out.data());
  return out;
}
// Text is laid out behind its length in bytes, not in characters, so two neighbouring texts cannot
// trade characters without changing the transcript.
QByteArray txt(const QByteArray &s) { return u32(static_cast<quint32>(s.size())) + s; }
// Building from the pointer stops at the terminator, so the zero byte has to be appended. It
// closes the label, and no label can then be a prefix of another.
QByteArray label(const char *l) { return QByteArray(l) + QByteArray(1, '\0'); }

const QByteArray kSuite = "quillfence-hpke-x25519-hkdfsha256-aes128gcm-v1";
const QByteArray kAudience = "quillfence-encrypted-event-media";

// Catches the one exception type the builder is expected to throw. Anything else escapes and fails
// the test.
std::string codeOf(const std::function<void()> &build) {
  try {
    build();
  } catch (const ControlPlaneEncryptedEventProtocolException &failure) {
    return failure.code();
  }
  return "built";
}

// The byte fields get different letters, so a swap between them shows. The fingerprints are not
// real digests and the device key is not a real key: the builder looks at lengths, and checking
// contents is left to the records.
t::Recipient recipient(qint64 revision) {
  t::Recipient r;
  r.recipientAccountId = kA;
  r.recipientMediaKeyId = kB;
  r.recipientDeviceKeyId = kC;
  r.mediaKeyRevision = revision;
  r.algorithm = QString::fromLatin1(kSuite);
  r.publicKey = QByteArray(32, 'p');
  r.publicKeyFingerprintSha256 = QByteArray(32, 'f');
  // Ninety-one bytes is the DER length of an uncompressed P-256 public key with its algorithm
  // header.
  r.recipientDevicePublicKeySpki = QByteArray(91, 's');
  r.recipientDeviceFingerprintSha256 = QByteArray(32, 'd');
  r.bindingOrigin = kOrigin;
  r.bindingAudience = QString::fromLatin1(kAudience);
  r.mediaKeyBindingSignature = QByteArray(64, 'g');
  return r;
}

TEST(EncryptedEventTranscriptsTest, LayoutsAreByteExact) {
  // The origin "abc" is no URL and is still encoded, so the builder does not judge origins. Its
  // length and text are spelled out in hex here, which checks the txt helper's layout as well.
  EXPECT_EQ(t::recipientReadiness({kA, kB, 1, kC, QStringLiteral("abc")}),
            label("quillfence-encrypted-event-recipient-readiness-v1") + ids(0) + ids(16) + i64(1) + ids(32) +
                QByteArray::fromHex("00000003616263") + txt(kAudience));
  // The asset id is passed beside the request, yet it lands between the camera id and the
  // revision, not at the end.
  EXPECT_EQ(t::recipientSetRequest({kA, kB, 2, kC, kOrigin}, kD), label("quillfence-encrypted-event-recipient-set-v1") +
                                                                      ids(0) + ids(16) + ids(48) + i64(2) + ids(32) +
                                                                      txt(kOrigin.toUtf8()) + txt(kAudience));
  // The idempotency key goes in as its 32 decoded bytes without a length. The media type and the
  // content format are not given by the caller here; the builder supplies both texts.
  EXPECT_EQ(t::upload({kA, kB, kC, 3, kD, kKey32, QByteArray(32, 'e'), kA, 1056, QByteArray(32, 'c'), kOrigin}),
            label("quillfence-encrypted-event-upload-v1") + ids(0) + ids(16) + ids(32) + i64(3) + ids(48) +
                QByteArray(32, '\0') + QByteArray(32, 'e') + txt("video/mp4") +
                txt("quillfence-cloud-media-aes256gcm-chunked-v1") + ids(0) + i64(1056) + QByteArray(32, 'c') +
                txt(kOrigin.toUtf8()) + txt(kAudience));
  const t::AssetScope scope{kA, kB, kC, kD, 4};
  // The scope in its usual order, with the asset id fourth and the revision last. The recipient
  // set digest and the HPKE info use it as one block.
  const QByteArray scopeBytes = ids(0) + ids(16) + ids(32) + ids(48) + i64(4);
  // The device key is the one byte field here that carries a length, 0000005B for 91, although no
  // other length is accepted. The signature closes the recipient without one.
  const QByteArray recipientBytes = ids(0) + ids(16) + ids(32) + i64(1) + txt(kSuite) + QByteArray(32, 'p') +
                                    QByteArray(32, 'f') + QByteArray::fromHex("0000005B") + QByteArray(91, 's') +
                                    QByteArray(32, 'd') + txt(kOrigin.toUtf8()) + txt(kAudience) + QByteArray(64, 'g');
  // The number of recipients stands before the first one, so a set cannot be read as a shorter set
  // with extra bytes.
  EXPECT_EQ(t::recipientSetDigest(scope, QByteArray(32, 'e'), QByteArray(32, 'c'), {recipient(1)}),
            label("quillfence-encrypted-event-recipient-set-digest-v1") + scopeBytes + QByteArray(32, 'e') +
                QByteArray(32, 'c') + u32(1) + recipientBytes);
  const QByteArray manifest =
      t::manifest({scope, "video/mp4", "fmt", kD, 2000, QByteArray(32, 'c'), QByteArray(32, 'e'), QByteArray(32, 'r')});
  // The manifest puts the asset id ahead of the space, camera and alert ids, so the shared scope
  // block does not fit here. The second ids(48) is the nonce, which was given the same value as
  // the asset id.
  EXPECT_EQ(manifest, label("quillfence-encrypted-event-manifest-v1") + ids(48) + ids(0) + ids(16) + ids(32) + i64(4) +
                          txt("video/mp4") + txt("fmt") + ids(48) + i64(2000) + QByteArray(32, 'c') +
                          QByteArray(32, 'e') + QByteArray(32, 'r'));
  // The manifest digest comes first, so a signature over the envelopes also ties them to one
  // manifest.
  EXPECT_EQ(t::envelopeSet(QByteArray(32, 'm'),
                           {{kB, 1, QString::fromLatin1(kSuite), QByteArray(32, 'k'), QByteArray(48, 'x')}}),
            label("quillfence-encrypted-event-envelope-set-v1") + QByteArray(32, 'm') + u32(1) + ids(16) + i64(1) +
                txt(kSuite) + QByteArray(32, 'k') + QByteArray(48, 'x'));
  // The info names the asset, its ciphertext and one recipient key with its revision, so a key
  // sealed for one recipient or clip does not open under another's info.
  EXPECT_EQ(
      t::hpkeInfo({scope, QByteArray(32, 'c'), kB, kC, 1}),
      label("quillfence-encrypted-event-key-hpke-v1") + scopeBytes + QByteArray(32, 'c') + ids(16) + ids(32) + i64(1));
  // Both digests have a fixed length, so they are joined without lengths and nothing else follows.
  EXPECT_EQ(t::hpkeAad(QByteArray(32, 'e'), QByteArray(32, 'r')),
            label("quillfence-encrypted-event-key-aad-v1") + QByteArray(32, 'e') + QByteArray(32, 'r'));
}

TEST(EncryptedEventTranscriptsTest, ARecipientIsBoundOverTheRevisionItReplaced) {
  // No revision is given here, and the transcript holds 0, the value before a first registration.
  const QByteArray registered = t::deviceMediaKeyBinding({kA, kC, QByteArray(32, 'p'), QByteArray(32, 'f'), kOrigin});
  EXPECT_EQ(registered, label("quillfence-device-media-key-binding-v1") + ids(0) + ids(32) + i64(0) + txt(kSuite) +
                            QByteArray(32, 'p') + QByteArray(32, 'f') + txt(kOrigin.toUtf8()) + txt(kAudience));
  // A recipient's own revision is lowered by one before it is laid out: 1 gives 0 and matches the
  // registration, 2 gives 1 and does not. Equality also shows that the media key id, the device's
  // public key and the signature stay out of this transcript.
  EXPECT_EQ(t::recipientMediaKeyBinding(recipient(1)), registered);
  EXPECT_NE(t::recipientMediaKeyBinding(recipient(2)), registered);
  // Revision 0 would give -1, and the builder refuses negative integers.
  EXPECT_EQ(codeOf([] { t::recipientMediaKeyBinding(recipient(0)); }), "invalid_transcript_integer");
}

TEST(EncryptedEventTranscriptsTest, TheBuilderRefusesWhatItCannotEncode) {
  const t::AssetScope scope{kA, kB, kC, kD, 4};
  EXPECT_EQ(codeOf([] { t::recipientReadiness({kA, kB, -1, kC, kOrigin}); }), "invalid_transcript_integer");
  // Padding is refused although many decoders accept it, so an identifier has a single spelling.
  EXPECT_EQ(codeOf([] { t::recipientReadiness({kA + "=", kB, 1, kC, kOrigin}); }), "invalid_space_id");
  EXPECT_EQ(codeOf([] { t::recipientReadiness({kA, kB.left(21), 1, kC, kOrigin}); }), "invalid_camera_id");
  // A trailing line break is refused as well; the text is not trimmed first.
  EXPECT_EQ(codeOf([] { t::recipientReadiness({kA, kB, 1, kC + "\n", kOrigin}); }), "invalid_device_key_id");
  EXPECT_EQ(codeOf([] { t::recipientSetRequest({kA, kB, 1, kC, kOrigin}, kKey32); }), "invalid_asset_id");
  // The ciphertext digest is empty too, but the idempotency key stands earlier in the layout and
  // its code is the one reported.
  EXPECT_EQ(codeOf([] {
              t::upload({kA, kB, kC, 1, kD, kKey32.left(42), QByteArray(32, 'e'), kA, 1, QByteArray(), kOrigin});
            }),
            "invalid_idempotency_key");
  EXPECT_EQ(codeOf([] {
              t::upload({kA, kB, kC, 1, kD, kKey32, QByteArray(32, 'e'), kKey32, 1, QByteArray(32, 'c'), kOrigin});
            }),
            "invalid_asset_nonce");
  EXPECT_EQ(codeOf([&] { t::recipientSetDigest(scope, QByteArray(31, 'e'), QByteArray(32, 'c'), {}); }),
            "invalid_event_key_digest");
  EXPECT_EQ(codeOf([&] { t::recipientSetDigest(scope, QByteArray(32, 'e'), QByteArray(33, 'c'), {}); }),
            "invalid_ciphertext_digest");
  // Three faults: an asset id of 32 bytes, a short event key digest and an empty ciphertext
  // digest. The first in layout order decides the code.
  EXPECT_EQ(codeOf([&] {
              t::recipientSetDigest({kA, kB, kC, kKey32, 4}, QByteArray(31, 'e'), QByteArray(), {});
            }),
            "invalid_asset_id");
  EXPECT_EQ(codeOf([] {
              t::envelopeSet(QByteArray(32, 'm'),
                             {{kKey32, 1, QString::fromLatin1(kSuite), QByteArray(32, 'k'), QByteArray(48, 'x')}});
            }),
            "invalid_recipient_media_key_id");
  EXPECT_EQ(codeOf([&] {
              t::hpkeInfo({scope, QByteArray(32, 'c'), kB, kKey32, 1});
            }),
            "invalid_recipient_device_key_id");
}

// A build of one transcript from `base` with one byte field replaced.
template <typename Record>
std::function<void(const QByteArray &)> changing(Record base, QByteArray Record::*field,
                                                 std::function<void(const Record &)> build) {
  // Captures by value, because the returned function outlives this call. Each run changes its own
  // copy of the base, so a wrong length from one run never reaches the next.
  return [base, field, build](const QByteArray &value) {
    Record changed = base;
    changed.*field = value;
    build(changed);
  };
}

// Every fixed-length value is laid out without a length, so a signature over a short digest next to
// a long one would cover the same bytes as over two right ones: each field refuses any other length
// itself, one byte short or long, and empty.
TEST(EncryptedEventTranscriptsTest, EveryFixedLengthFieldRefusesAnyOtherLength) {
  // The bases below are valid as they stand, so whatever a case reports comes from the one field
  // it replaces.
  const t::AssetScope scope{kA, kB, kC, kD, 4};
  const t::Manifest manifest{
      scope, "video/mp4", "fmt", kD, 2000, QByteArray(32, 'c'), QByteArray(32, 'e'), QByteArray(32, 'r')};
  const t::Upload upload{kA, kB, kC, 3, kD, kKey32, QByteArray(32, 'e'), kA, 1056, QByteArray(32, 'c'), kOrigin};
  const t::DeviceMediaKeyBinding binding{kA, kC, QByteArray(32, 'p'), QByteArray(32, 'f'), kOrigin};
  const t::Envelope envelope{kB, 1, QString::fromLatin1(kSuite), QByteArray(32, 'k'), QByteArray(48, 'x')};
  // These are named std::function objects because the record type is also deduced from this
  // argument, and a bare lambda would make that deduction fail.
  const std::function<void(const t::Manifest &)> inManifest = [](const t::Manifest &m) { t::manifest(m); };
  const std::function<void(const t::Upload &)> inUpload = [](const t::Upload &u) { t::upload(u); };
  const std::function<void(const t::DeviceMediaKeyBinding &)> inBinding = [](const t::DeviceMediaKeyBinding &b) {
    t::deviceMediaKeyBinding(b);
  };
  const std::function<void(const t::Recipient &)> inRecipientBinding = [](const t::Recipient &r) {
    t::recipientMediaKeyBinding(r);
  };
  // The set digest lays out the whole recipient, including the device key, its fingerprint and the
  // signature. The binding transcript omits those three, so their cases have to run through this
  // build.
  const std::function<void(const t::Recipient &)> inDigest = [scope](const t::Recipient &r) {
    t::recipientSetDigest(scope, QByteArray(32, 'e'), QByteArray(32, 'c'), {r});
  };
  const std::function<void(const t::Envelope &)> inEnvelopes = [](const t::Envelope &e) {
    t::envelopeSet(QByteArray(32, 'm'), {e});
  };
  struct Case {
    const char *field;
    // The only length the field accepts; the loop derives the wrong ones from it.
    qsizetype length;
    std::function<void(const QByteArray &)> build;
    const char *code;
  };
  // A new fixed-length field needs a row here, with the code that names it. The manifest digest of
  // an envelope set is the exception and reports the general transcript value code.
  const Case cases[] = {
      {"manifest ciphertext", 32, changing(manifest, &t::Manifest::ciphertextSha256, inManifest),
       "invalid_ciphertext_digest"},
      {"manifest event key", 32, changing(manifest, &t::Manifest::eventKeyDigestSha256, inManifest),
       "invalid_event_key_digest"},
      {"manifest recipient set", 32, changing(manifest, &t::Manifest::recipientSetDigestSha256, inManifest),
       "invalid_recipient_set_digest"},
      {"upload event key", 32, changing(upload, &t::Upload::eventKeyDigestSha256, inUpload),
       "invalid_event_key_digest"},
      {"upload ciphertext", 32, changing(upload, &t::Upload::ciphertextSha256, inUpload), "invalid_ciphertext_digest"},
      {"hpke info ciphertext", 32,
       [&](const QByteArray &v) {
         t::hpkeInfo({scope, v, kB, kC, 1});
       },
       "invalid_ciphertext_digest"},
      {"hpke aad event key", 32, [](const QByteArray &v) { t::hpkeAad(v, QByteArray(32, 'r')); },
       "invalid_event_key_digest"},
      {"hpke aad recipient set", 32, [](const QByteArray &v) { t::hpkeAad(QByteArray(32, 'e'), v); },
       "invalid_recipient_set_digest"},
      {"binding public key", 32, changing(binding, &t::DeviceMediaKeyBinding::publicKey, inBinding),
       "invalid_media_public_key"},
      {"binding fingerprint", 32, changing(binding, &t::DeviceMediaKeyBinding::publicKeyFingerprintSha256, inBinding),
       "invalid_media_public_key_fingerprint"},
      {"recipient binding public key", 32, changing(recipient(1), &t::Recipient::publicKey, inRecipientBinding),
       "invalid_media_public_key"},
      {"recipient fingerprint", 32, changing(recipient(1), &t::Recipient::publicKeyFingerprintSha256, inDigest),
       "invalid_media_public_key_fingerprint"},
      {"recipient device key", 91, changing(recipient(1), &t::Recipient::recipientDevicePublicKeySpki, inDigest),
       "invalid_recipient_device_public_key"},
      {"recipient device fingerprint", 32,
       changing(recipient(1), &t::Recipient::recipientDeviceFingerprintSha256, inDigest),
       "invalid_recipient_device_fingerprint"},
      {"recipient binding signature", 64, changing(recipient(1), &t::Recipient::mediaKeyBindingSignature, inDigest),
       "invalid_media_key_binding_signature"},
      {"envelope set manifest digest", 32, [&](const QByteArray &v) { t::envelopeSet(v, {envelope}); },
       "invalid_transcript_value"},
      {"encapsulated key", 32, changing(envelope, &t::Envelope::encapsulatedKey, inEnvelopes),
       "invalid_encapsulated_key"},
      {"encrypted event key", 48, changing(envelope, &t::Envelope::encryptedEventKey, inEnvelopes),
       "invalid_encrypted_event_key"},
  };
  for (const Case &c : cases) {
    // The right length builds although the content is just a repeated letter, so the refusals that
    // follow can only be about length.
    EXPECT_EQ(codeOf([&] { c.build(QByteArray(c.length, 'v')); }), "built") << c.field;
    // For a length of 32 this tries 0, 31 and 33. The zero is typed because the elements of a
    // braced list must agree in type for the loop to deduce it.
    for (const qsizetype wrong : {qsizetype(0), c.length - 1, c.length + 1}) {
      EXPECT_EQ(codeOf([&] { c.build(QByteArray(wrong, 'v')); }), c.code) << c.field << " of " << wrong << " bytes";
    }
  }
}

}  // namespace
}  // namespace qf::event_media_transcripts_test
