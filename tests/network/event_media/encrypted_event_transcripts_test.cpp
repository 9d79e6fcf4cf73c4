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

const QString kA = QStringLiteral("AAECAwQFBgcICQoLDA0ODw");  // 00 01 .. 0f
const QString kB = QStringLiteral("EBESExQVFhcYGRobHB0eHw");  // 10 11 .. 1f
const QString kC = QStringLiteral("ICEiIyQlJicoKSorLC0uLw");  // 20 .. 2f
const QString kD = QStringLiteral("MDEyMzQ1Njc4OTo7PD0-Pw");  // 30 .. 3f
const QString kKey32 = QString(43, QLatin1Char('A'));         // 32 zero bytes
const QString kOrigin = QStringLiteral("https://cp.example");

QByteArray ids(int from) {
  QByteArray out;
  for (int i = 0; i < 16; ++i) out.append(static_cast<char>(from + i));
  return out;
}
QByteArray u32(quint32 v) {
  QByteArray out(4, '\0');
  qToBigEndian(v, out.data());
  return out;
}
QByteArray i64(qint64 v) {
  QByteArray out(8, '\0');
  qToBigEndian(v, out.data());
  return out;
}
QByteArray txt(const QByteArray &s) { return u32(static_cast<quint32>(s.size())) + s; }
QByteArray label(const char *l) { return QByteArray(l) + QByteArray(1, '\0'); }

const QByteArray kSuite = "quillfence-hpke-x25519-hkdfsha256-aes128gcm-v1";
const QByteArray kAudience = "quillfence-encrypted-event-media";

std::string codeOf(const std::function<void()> &build) {
  try {
    build();
  } catch (const ControlPlaneEncryptedEventProtocolException &failure) {
    return failure.code();
  }
  return "built";
}

t::Recipient recipient(qint64 revision) {
  t::Recipient r;
  r.recipientAccountId = kA;
  r.recipientMediaKeyId = kB;
  r.recipientDeviceKeyId = kC;
  r.mediaKeyRevision = revision;
  r.algorithm = QString::fromLatin1(kSuite);
  r.publicKey = QByteArray(32, 'p');
  r.publicKeyFingerprintSha256 = QByteArray(32, 'f');
  r.recipientDevicePublicKeySpki = QByteArray(91, 's');
  r.recipientDeviceFingerprintSha256 = QByteArray(32, 'd');
  r.bindingOrigin = kOrigin;
  r.bindingAudience = QString::fromLatin1(kAudience);
  r.mediaKeyBindingSignature = QByteArray(64, 'g');
  return r;
}

TEST(EncryptedEventTranscriptsTest, LayoutsAreByteExact) {
  EXPECT_EQ(t::recipientReadiness({kA, kB, 1, kC, QStringLiteral("abc")}),
            label("quillfence-encrypted-event-recipient-readiness-v1") + ids(0) + ids(16) + i64(1) + ids(32) +
                QByteArray::fromHex("00000003616263") + txt(kAudience));
  EXPECT_EQ(t::recipientSetRequest({kA, kB, 2, kC, kOrigin}, kD), label("quillfence-encrypted-event-recipient-set-v1") +
                                                                      ids(0) + ids(16) + ids(48) + i64(2) + ids(32) +
                                                                      txt(kOrigin.toUtf8()) + txt(kAudience));
  EXPECT_EQ(t::upload({kA, kB, kC, 3, kD, kKey32, QByteArray(32, 'e'), kA, 1056, QByteArray(32, 'c'), kOrigin}),
            label("quillfence-encrypted-event-upload-v1") + ids(0) + ids(16) + ids(32) + i64(3) + ids(48) +
                QByteArray(32, '\0') + QByteArray(32, 'e') + txt("video/mp4") +
                txt("quillfence-cloud-media-aes256gcm-chunked-v1") + ids(0) + i64(1056) + QByteArray(32, 'c') +
                txt(kOrigin.toUtf8()) + txt(kAudience));
  const t::AssetScope scope{kA, kB, kC, kD, 4};
  const QByteArray scopeBytes = ids(0) + ids(16) + ids(32) + ids(48) + i64(4);
  const QByteArray recipientBytes = ids(0) + ids(16) + ids(32) + i64(1) + txt(kSuite) + QByteArray(32, 'p') +
                                    QByteArray(32, 'f') + QByteArray::fromHex("0000005B") + QByteArray(91, 's') +
                                    QByteArray(32, 'd') + txt(kOrigin.toUtf8()) + txt(kAudience) + QByteArray(64, 'g');
  EXPECT_EQ(t::recipientSetDigest(scope, QByteArray(32, 'e'), QByteArray(32, 'c'), {recipient(1)}),
            label("quillfence-encrypted-event-recipient-set-digest-v1") + scopeBytes + QByteArray(32, 'e') +
                QByteArray(32, 'c') + u32(1) + recipientBytes);
  const QByteArray manifest =
      t::manifest({scope, "video/mp4", "fmt", kD, 2000, QByteArray(32, 'c'), QByteArray(32, 'e'), QByteArray(32, 'r')});
  EXPECT_EQ(manifest, label("quillfence-encrypted-event-manifest-v1") + ids(48) + ids(0) + ids(16) + ids(32) + i64(4) +
                          txt("video/mp4") + txt("fmt") + ids(48) + i64(2000) + QByteArray(32, 'c') +
                          QByteArray(32, 'e') + QByteArray(32, 'r'));
  EXPECT_EQ(t::envelopeSet(QByteArray(32, 'm'),
                           {{kB, 1, QString::fromLatin1(kSuite), QByteArray(32, 'k'), QByteArray(48, 'x')}}),
            label("quillfence-encrypted-event-envelope-set-v1") + QByteArray(32, 'm') + u32(1) + ids(16) + i64(1) +
                txt(kSuite) + QByteArray(32, 'k') + QByteArray(48, 'x'));
  EXPECT_EQ(
      t::hpkeInfo({scope, QByteArray(32, 'c'), kB, kC, 1}),
      label("quillfence-encrypted-event-key-hpke-v1") + scopeBytes + QByteArray(32, 'c') + ids(16) + ids(32) + i64(1));
  EXPECT_EQ(t::hpkeAad(QByteArray(32, 'e'), QByteArray(32, 'r')),
            label("quillfence-encrypted-event-key-aad-v1") + QByteArray(32, 'e') + QByteArray(32, 'r'));
}

TEST(EncryptedEventTranscriptsTest, ARecipientIsBoundOverTheRevisionItReplaced) {
  const QByteArray registered = t::deviceMediaKeyBinding({kA, kC, QByteArray(32, 'p'), QByteArray(32, 'f'), kOrigin});
  EXPECT_EQ(registered, label("quillfence-device-media-key-binding-v1") + ids(0) + ids(32) + i64(0) + txt(kSuite) +
                            QByteArray(32, 'p') + QByteArray(32, 'f') + txt(kOrigin.toUtf8()) + txt(kAudience));
  EXPECT_EQ(t::recipientMediaKeyBinding(recipient(1)), registered);
  EXPECT_NE(t::recipientMediaKeyBinding(recipient(2)), registered);
  EXPECT_EQ(codeOf([] { t::recipientMediaKeyBinding(recipient(0)); }), "invalid_transcript_integer");
}

TEST(EncryptedEventTranscriptsTest, TheBuilderRefusesWhatItCannotEncode) {
  const t::AssetScope scope{kA, kB, kC, kD, 4};
  EXPECT_EQ(codeOf([] { t::recipientReadiness({kA, kB, -1, kC, kOrigin}); }), "invalid_transcript_integer");
  EXPECT_EQ(codeOf([] { t::recipientReadiness({kA + "=", kB, 1, kC, kOrigin}); }), "invalid_space_id");
  EXPECT_EQ(codeOf([] { t::recipientReadiness({kA, kB.left(21), 1, kC, kOrigin}); }), "invalid_camera_id");
  EXPECT_EQ(codeOf([] { t::recipientReadiness({kA, kB, 1, kC + "\n", kOrigin}); }), "invalid_device_key_id");
  EXPECT_EQ(codeOf([] { t::recipientSetRequest({kA, kB, 1, kC, kOrigin}, kKey32); }), "invalid_asset_id");
  EXPECT_EQ(codeOf([] {
              t::upload({kA, kB, kC, 1, kD, kKey32.left(42), QByteArray(32, 'e'), kA, 1, QByteArray(), kOrigin});
            }),
            "invalid_idempotency_key");
  EXPECT_EQ(codeOf([] {
              t::upload({kA, kB, kC, 1, kD, kKey32, QByteArray(), kKey32, 1, QByteArray(), kOrigin});
            }),
            "invalid_asset_nonce");
  EXPECT_EQ(codeOf([&] { t::recipientSetDigest(scope, QByteArray(31, 'e'), QByteArray(32, 'c'), {}); }),
            "invalid_event_key_digest");
  EXPECT_EQ(codeOf([&] { t::recipientSetDigest(scope, QByteArray(32, 'e'), QByteArray(33, 'c'), {}); }),
            "invalid_ciphertext_digest");
  EXPECT_EQ(codeOf([&] {
              t::recipientSetDigest({kA, kB, kC, kKey32, 4}, QByteArray(31, 'e'), QByteArray(), {});
            }),
            "invalid_asset_id");
  EXPECT_EQ(
      codeOf([] {
        t::envelopeSet(QByteArray(32, 'm'), {{kKey32, 1, QString::fromLatin1(kSuite), QByteArray(), QByteArray()}});
      }),
      "invalid_recipient_media_key_id");
  EXPECT_EQ(codeOf([&] {
              t::hpkeInfo({scope, QByteArray(32, 'c'), kB, kKey32, 1});
            }),
            "invalid_recipient_device_key_id");
}

}  // namespace
}  // namespace qf::event_media_transcripts_test
