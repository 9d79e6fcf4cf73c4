// The container's bytes rebuilt by hand: the prefix, the binding, the key schedule (HKDF done here
// with plain HMAC-SHA-256), the exact header JSON, every chunk's nonce and authenticated data, the
// zero padding of the last chunk, the sizes at the limits, and the records' own checks.
#include "security/crypto/aes_gcm.h"
#include "security/crypto/hmac_sha256.h"
#include "storage/cloud_media/cloud_media_read_session.h"
#include "cloud_media_test_support.h"

#include <stdexcept>

namespace qf {
namespace {

using namespace qf::testing;
using Failure = CloudEventMediaContainerFailure;

// Writes the highest byte first, so bigEndian(1040, 4) gives 00 00 04 10. A value too large for
// the width loses its high bytes without notice.
QByteArray bigEndian(std::uint64_t value, int bytes) {
  QByteArray out;
  for (int i = bytes - 1; i >= 0; --i) out.append(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

// Accepts text without padding: a 22-character id gives 16 bytes. Qt skips characters outside the
// alphabet by default, so this helper does not check its input.
QByteArray decoded(const QString &text) {
  return QByteArray::fromBase64(text.toLatin1(), QByteArray::Base64UrlEncoding);
}

// RFC 5869 for outputs of at most 32 bytes: T(1) = HMAC(PRK, info || 0x01).
QByteArray hkdf(const QByteArray &salt, const QByteArray &ikm, const QByteArray &info, int length) {
  // Extract: the salt is the HMAC key and the input key is the message. Swapping them would still
  // give 32 bytes, but the wrong ones.
  const QByteArray prk = hmacSha256(byteView(salt), byteView(ikm));
  return hmacSha256(byteView(prk), byteView(info + QByteArray(1, '\x01'))).left(length);
}

// The binding is kept beside the keys because the test needs it twice more: whole in the header's
// authenticated data, and hashed in that of each chunk.
struct HandKeys {
  QByteArray binding;
  QByteArray headerKey, headerNonce, chunkKey, chunkNoncePrefix;
};

HandKeys handKeys(const QByteArray &eventKey) {
  HandKeys k;
  const QByteArray contentFormat("quillfence-cloud-media-aes256gcm-chunked-v1");
  // A label and a zero byte, then fixed-width fields, then two strings with 4-byte lengths before
  // them, so no two scopes share one encoding. The total is 36 + 16 + 16 + 8 + 16 + 16 + 8 + 47 +
  // 13 = 176 bytes; the 9 is the length of "video/mp4".
  k.binding = QByteArray("quillfence-cloud-media-container-v1") + QByteArray(1, '\0') + decoded(kSpaceId) +
              decoded(kCameraId) + bigEndian(7, 8) + decoded(kAlertId) + decoded(kAssetNonce) +
              bigEndian(kOccurredAtMs, 8) + bigEndian(contentFormat.size(), 4) + contentFormat + bigEndian(9, 4) +
              QByteArray("video/mp4");
  // The digest goes into each derivation, so a change in any bound field changes all keys and
  // nonces.
  const QByteArray digest = sha256(k.binding);
  const QByteArray salt = decoded(kAssetNonce);
  // Distinct labels keep the four outputs apart although the event key and salt are the same. The
  // chunk nonce prefix is 8 bytes because the 4-byte chunk index completes the 12-byte GCM nonce.
  k.headerKey = hkdf(salt, eventKey, "quillfence-cloud-media-header-key-v1" + digest, 32);
  k.headerNonce = hkdf(salt, eventKey, "quillfence-cloud-media-header-nonce-v1" + digest, 12);
  k.chunkKey = hkdf(salt, eventKey, "quillfence-cloud-media-chunk-key-v1" + digest, 32);
  k.chunkNoncePrefix = hkdf(salt, eventKey, "quillfence-cloud-media-chunk-nonce-v1" + digest, 8);
  return k;
}

TEST(CloudEventMediaFormatTest, ContainerBytesFollowTheLayoutAndKeySchedule) {
  CloudMediaFiles files;
  // 1,048,876 bytes: one full chunk and 300 bytes in a second, so both a full and a padded chunk
  // are examined.
  const QByteArray plaintext = mp4Clip(1'048'576 + 300);
  CloudMediaContainerEncryptionResult result(0, 0, {}, {});
  const QByteArray container = files.encryptToBytes(plaintext, testEventKey(), &result);
  // 1,056 is the 16-byte prefix plus the 1,040-byte sealed header; 1,048,592 is 1 MiB plus a
  // 16-byte tag. It is an ASSERT because the slices below rely on these offsets.
  ASSERT_EQ(container.size(), 1056 + 2 * 1'048'592);
  EXPECT_EQ(result.ciphertextByteLength(), container.size());
  EXPECT_EQ(result.chunkCount(), 2);
  EXPECT_EQ(result.ciphertextSha256(), sha256(container));
  EXPECT_EQ(result.eventKeyDigestSha256(), sha256(testEventKey()));
  // The clear prefix holds the magic, the version 1 and the sealed header's length, 1,040.
  EXPECT_EQ(container.left(16), QByteArray("QFCLOUD1") + bigEndian(1, 4) + bigEndian(1040, 4));

  const HandKeys keys = handKeys(testEventKey());
  AesGcm header(byteView(keys.headerKey));
  // The clear prefix is authenticated along with the binding, so a changed version or length makes
  // the header fail to open.
  const QByteArray opened = header.open(byteView(keys.headerNonce), byteView(container.left(16) + keys.binding),
                                        byteView(container.mid(16, 1040)));
  // Written out as text rather than built by a JSON library, because field order and spacing are
  // part of the format.
  const QByteArray json =
      QByteArray(
          R"({"version":1,"contentFormat":"quillfence-cloud-media-aes256gcm-chunked-v1","mediaType":"video/mp4",)") +
      R"("spaceId":"AAECAwQFBgcICQoLDA0ODw","cameraId":"EBESExQVFhcYGRobHB0eHw","cameraRevision":7,)" +
      R"("alertId":"ICEiIyQlJicoKSorLC0uLw","assetNonce":"MDEyMzQ1Njc4OTo7PD0-Pw","occurredAtEpochMs":1700000000123,)" +
      R"("plaintextByteLength":1048876,"plaintextSha256":")" +
      sha256(plaintext).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) +
      R"(","chunkSize":1048576,"chunkCount":2})";
  // A 4-byte length, the JSON, then zeros up to 1,024 bytes; the 16-byte tag makes that 1,040. The
  // sealed header thus has one size whatever its JSON length.
  EXPECT_EQ(opened, bigEndian(json.size(), 4) + json + QByteArray(1020 - json.size(), '\0'));

  // Covers the prefix and the sealed header. It enters each chunk's authenticated data, so chunks
  // cannot be moved under another header.
  const QByteArray headerDigest = sha256(container.left(1056));
  AesGcm chunks(byteView(keys.chunkKey));
  QByteArray clip;
  for (int i = 0; i < 2; ++i) {
    const QByteArray aad = QByteArray("quillfence-cloud-media-chunk-aad-v1") + QByteArray(1, '\0') +
                           sha256(keys.binding) + headerDigest + bigEndian(i, 4);
    // 35 label bytes, a zero, two 32-byte digests and a 4-byte index.
    ASSERT_EQ(aad.size(), 104);
    // Chunk 0 starts at 1,056 and chunk 1 at 1,049,648. The index is in both the nonce and the
    // authenticated data, so swapped chunks do not open.
    clip += chunks.open(byteView(keys.chunkNoncePrefix + bigEndian(i, 4)), byteView(aad),
                        byteView(container.mid(1056 + i * 1'048'592, 1'048'592)));
  }
  EXPECT_EQ(clip.left(plaintext.size()), plaintext);
  // The remaining 1,048,276 bytes must be zero; the true length is known just from the header.
  EXPECT_EQ(clip.mid(plaintext.size()), QByteArray(2 * 1'048'576 - plaintext.size(), '\0'));

  // Keys and nonces are derived, not drawn: the same inputs give the same bytes.
  EXPECT_EQ(files.encryptToBytes(plaintext), container);
  // Same clip and scope, but another event key.
  EXPECT_NE(files.encryptToBytes(plaintext, testEventKey(0x43)), container);
}

TEST(CloudEventMediaFormatTest, ChunkCountsAndSizesAtTheLimits) {
  EXPECT_EQ(cloud_media::chunkCountFor(1), 1);
  // containerLengthFor takes a chunk count, not a byte count: 1,056 + 1 × 1,048,592.
  EXPECT_EQ(cloud_media::containerLengthFor(1), 1'049'648);
  EXPECT_EQ(cloud_media::chunkCountFor(1'048'576), 1);
  // One byte past a full chunk opens a second one.
  EXPECT_EQ(cloud_media::chunkCountFor(1'048'577), 2);
  // 127 MiB, the longest clip a descriptor accepts, fills 127 chunks exactly.
  EXPECT_EQ(cloud_media::chunkCountFor(133'169'152), 127);
  EXPECT_EQ(cloud_media::containerLengthFor(127), 133'172'240);
  // 128 chunks would take 134,220,832 bytes, which is why the clip limit is 127 MiB and not 128.
  EXPECT_GT(cloud_media::containerLengthFor(128), cloud_media::kMaxContainerBytes);

  CloudMediaFiles files;
  // One byte and a full MiB give files of equal size: the size tells the number of chunks, not the
  // clip's length.
  EXPECT_EQ(files.encryptToBytes(QByteArray(1, 'x')).size(), 1'049'648);
  EXPECT_EQ(files.encryptToBytes(QByteArray(1'048'576, 'x')).size(), 1'049'648);
}

TEST(CloudEventMediaFormatTest, RecordsRefuseValuesOutOfForm) {
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(kOccurredAtMs, Qt::UTC);
  // 43 base64url characters, the unpadded length of a 32-byte digest.
  const QString digest = QString(43, QLatin1Char('A'));
  // Each constructor call waits in a lambda so that its exception is thrown inside failureOf. The
  // non-canonical nonce ends in x instead of w: it sets one of the four unused low bits and so
  // decodes to the same 16 bytes. Accepting it would give one nonce two spellings.
  const std::vector<std::pair<const char *, std::function<void()>>> refused = {
      {"revision 0", [&] { CloudEventMediaScope(kSpaceId, kCameraId, 0, kAlertId, kAssetNonce, at); }},
      {"a padded id", [&] { CloudEventMediaScope(kSpaceId + "==", kCameraId, 1, kAlertId, kAssetNonce, at); }},
      {"a long id", [&] { CloudEventMediaScope(kSpaceId + "AA", kCameraId, 1, kAlertId, kAssetNonce, at); }},
      {"a non-canonical nonce",
       [&] { CloudEventMediaScope(kSpaceId, kCameraId, 1, kAlertId, "MDEyMzQ1Njc4OTo7PD0-Px", at); }},
      {"a time before 1970",
       [&] { CloudEventMediaScope(kSpaceId, kCameraId, 1, kAlertId, kAssetNonce, at.addYears(-60)); }},
      {"an invalid time", [&] { CloudEventMediaScope(kSpaceId, kCameraId, 1, kAlertId, kAssetNonce, QDateTime()); }},
      {"a 127 MiB + 1 clip", [&] { CloudEventPlaintextDescriptor(kCameraId, 1, at, 133'169'153, digest); }},
      {"an empty clip", [&] { CloudEventPlaintextDescriptor(kCameraId, 1, at, 0, digest); }},
      {"a short digest", [&] { CloudEventPlaintextDescriptor(kCameraId, 1, at, 5, digest.left(42)); }},
      {"a descriptor revision 0", [&] { CloudEventPlaintextDescriptor(kCameraId, 0, at, 5, digest); }},
      {"a short manifest",
       [&] { CloudMediaPlaybackManifest(testScope(), 1055, QByteArray(32, 1), QByteArray(32, 2)); }},
      {"a long manifest",
       [&] { CloudMediaPlaybackManifest(testScope(), 134'217'729, QByteArray(32, 1), QByteArray(32, 2)); }},
      {"a 31-byte digest",
       [&] { CloudMediaPlaybackManifest(testScope(), 1056, QByteArray(31, 1), QByteArray(32, 2)); }},
  };
  for (const auto &[name, run] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failureOf(run), Failure::invalidInput);
  }
  // The accepted ends of the range, one byte inside the refusals above. A length of 1,056 has room
  // for no chunk, so the manifest checks bounds here, not whether the length is a whole number of
  // chunks.
  CloudMediaPlaybackManifest(testScope(), 1056, QByteArray(32, 1), QByteArray(32, 2));
  CloudMediaPlaybackManifest(testScope(), 134'217'728, QByteArray(32, 1), QByteArray(32, 2));
  // A local time is taken as the instant it names.
  const CloudEventMediaScope local(kSpaceId, kCameraId, 1, kAlertId, kAssetNonce, at.toLocalTime());
  // Local and UTC forms must give the same milliseconds, since this number goes into the binding
  // and would otherwise change the keys.
  EXPECT_EQ(local.occurredAtEpochMs(), kOccurredAtMs);
  EXPECT_EQ(local.occurredAtUtc().timeSpec(), Qt::UTC);
}

TEST(CloudEventMediaFormatTest, PrintedFormsRedactIdentifiersAndDigests) {
  // Revision and time stay readable for diagnosis while the ids and the nonce are hidden.
  // 1700000000123 ms prints as 22:13:20.123Z.
  EXPECT_EQ(testScope().toString(),
            "CloudEventMediaScope(spaceId: [REDACTED], cameraId: [REDACTED], cameraRevision: 7, alertId: [REDACTED], "
            "assetNonce: [REDACTED], occurredAtUtc: 2023-11-14T22:13:20.123Z)");
  EXPECT_EQ(CloudMediaContainerEncryptionResult(1049648, 1, QByteArray(32, 1), QByteArray(32, 2)).toString(),
            "CloudMediaContainerEncryptionResult(ciphertextByteLength: 1049648, chunkCount: 1, ciphertextSha256: "
            "[REDACTED], eventKeyDigestSha256: [REDACTED])");
  // The failure's name is shown, but its details are held back even from code that logs what().
  EXPECT_STREQ(CloudEventMediaContainerException(Failure::containerCorrupt).what(),
               "CloudEventMediaContainerException(containerCorrupt; details: [REDACTED])");
}

TEST(CloudEventMediaFormatTest, CacheNamesTakeOneHandleValue) {
  // 42 letters and an underscore make 43 characters, and the underscore shows that the URL
  // alphabet is taken.
  const QString handle = QString(42, QLatin1Char('a')) + QLatin1Char('_');
  EXPECT_EQ(CloudEventCiphertextCacheName::fromHandleValue(handle), "e_" + handle + ".qfc");
  // 2 for "e_", 43 for the handle, 4 for ".qfc".
  EXPECT_EQ(CloudEventCiphertextCacheName::fromHandleValue(handle).size(), 49);
  EXPECT_EQ(CloudEventCiphertextCacheName::handleValueOf("e_" + handle + ".qfc"), handle);
  // One character short, one too many, then a padding sign and a newline in the last place. The
  // last two have the right length, so a length check alone would let them through.
  for (const QString &bad : {handle.left(42), handle + "a", handle.left(42) + "=", handle.left(42) + "\n"}) {
    EXPECT_THROW(CloudEventCiphertextCacheName::fromHandleValue(bad), std::invalid_argument);
  }
  try {
    CloudEventCiphertextCacheName::fromHandleValue(QStringLiteral("x"));
  } catch (const std::invalid_argument &error) {
    // The text names the parameter and the rule but does not repeat the value it was given.
    EXPECT_STREQ(error.what(), "handleValue: must be one canonical 32-byte base64url value");
  }
  // A name that does not fit gives an empty string instead of an exception. The trailing newline
  // matters because a regex ending in $ would still match it.
  for (const QString &name :
       {"e_" + handle + ".qfc\n", "e_" + handle + ".qfcx", handle + ".qfc", QStringLiteral("x.qfc")}) {
    EXPECT_TRUE(CloudEventCiphertextCacheName::handleValueOf(name).isEmpty());
  }
}

}  // namespace
}  // namespace qf
