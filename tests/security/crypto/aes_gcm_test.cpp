/*
 * Checks AES-GCM sealing and opening against published vectors, then against altered input and
 * wrong sizes. A sealed message is the ciphertext followed by a 16-byte tag, and the same cipher
 * object is used for many calls, both returning new buffers and writing into the caller's. Input
 * that fails authentication raises a CryptoError and leaves zeros in the output buffer. Bad key,
 * nonce or buffer sizes raise std::invalid_argument instead, so a caller's mistake can be told
 * apart from a forged message.
 */
#include "security/crypto/aes_gcm.h"

#include "security/crypto/crypto_error.h"

#include "crypto_test_util.h"

#include <gtest/gtest.h>

namespace {

using qf::byteView;
using qf::testing::hex;
using qf::testing::toHexString;

// McGrew and Viega, "The Galois/Counter Mode of Operation", test cases 4 (AES-128) and 16 (AES-256).
const QByteArray kGcmPlaintext =
    hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
        "b16aedf5aa0de657ba637b39");
const QByteArray kGcmAad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
// Twelve bytes, the usual GCM nonce length. Reusing it with one key is tolerable for fixed vectors
// but breaks GCM's guarantees for real messages.
const QByteArray kNonce = hex("cafebabefacedbaddecaf888");

// Both fields are hex text; sealed holds the ciphertext and then the tag, in the order seal
// returns them.
struct GcmVector {
  const char *key;
  const char *sealed;
};

class AesGcmVectorTest : public ::testing::TestWithParam<GcmVector> {};

TEST_P(AesGcmVectorTest, SealsAndOpensTheKnownAnswer) {
  // The view points into a temporary that ends with this statement, so the key has to be taken in
  // during construction.
  qf::AesGcm cipher(byteView(hex(GetParam().key)));
  const QByteArray sealed = cipher.seal(byteView(kNonce), byteView(kGcmAad), byteView(kGcmPlaintext));
  EXPECT_EQ(toHexString(sealed), GetParam().sealed);
  EXPECT_EQ(cipher.open(byteView(kNonce), byteView(kGcmAad), byteView(sealed)), kGcmPlaintext);
  // The same context serves again, in place: sealed into the plaintext's own buffer, then opened there.
  QByteArray buffer = kGcmPlaintext + QByteArray(16, '\0');
  // The buffer is 76 bytes: 60 of plaintext and 16 spare for the tag. Input and output start at
  // the same address, so this also requires the cipher to work in place.
  cipher.seal(byteView(kNonce), byteView(kGcmAad), byteView(buffer).first(kGcmPlaintext.size()),
              qf::mutableByteView(buffer));
  EXPECT_EQ(toHexString(buffer), GetParam().sealed);
  cipher.open(byteView(kNonce), byteView(kGcmAad), byteView(buffer),
              qf::mutableByteView(buffer).first(kGcmPlaintext.size()));
  EXPECT_EQ(buffer.left(kGcmPlaintext.size()), kGcmPlaintext);
}

// The key length selects the variant: 16 bytes for the first vector, 32 for the second.
INSTANTIATE_TEST_SUITE_P(
    McGrewViega, AesGcmVectorTest,
    ::testing::Values(
        GcmVector{"feffe9928665731c6d6a8f9467308308",
                  "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa"
                  "051ba30b396a0aac973d58e091"
                  "5bc94fbc3221a5db94fae95ae7121a47"},
        GcmVector{"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
                  "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
                  "c5f61e6393ba7a0abcc9f662"
                  "76fc6ece0f4e1768cddf8853bb2d551b"}));

TEST(AesGcmTest, RefusesEveryTamperingAndWipesThePartialPlaintext) {
  const QByteArray key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  qf::AesGcm cipher(byteView(key));
  const QByteArray sealed = cipher.seal(byteView(kNonce), byteView(kGcmAad), byteView(kGcmPlaintext));

  struct Case {
    const char *name;
    QByteArray nonce, aad, sealed;
  };
  QByteArray flippedText = sealed;
  flippedText[3] = static_cast<char>(flippedText[3] ^ 0x01);
  QByteArray flippedTag = sealed;
  flippedTag[sealed.size() - 1] = static_cast<char>(flippedTag[sealed.size() - 1] ^ 0x80);
  QByteArray otherNonce = kNonce;
  otherNonce[0] = static_cast<char>(otherNonce[0] ^ 0x01);
  const Case cases[] = {
      {"ciphertext bit", kNonce, kGcmAad, flippedText},
      {"tag bit", kNonce, kGcmAad, flippedTag},
      {"other nonce", otherNonce, kGcmAad, sealed},
      {"other aad", kNonce, kGcmAad + "x", sealed},
      {"empty aad", kNonce, QByteArray(), sealed},
      {"truncated", kNonce, kGcmAad, sealed.left(sealed.size() - 1)},
      {"shorter than a tag", kNonce, kGcmAad, sealed.left(15)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The output is 16 bytes shorter than the sealed input, so the truncated case with 75 bytes
    // gets 59. The 0x5a filling makes a wipe visible, since untouched bytes would not read as
    // zero. For 15 bytes the size would be -1 and is raised to 0.
    QByteArray out(qMax<qsizetype>(0, c.sealed.size() - 16), '\x5a');
    try {
      // Input shorter than a tag leaves no valid output size, so that case uses the overload that
      // returns its own buffer.
      if (c.sealed.size() >= 16) {
        cipher.open(byteView(c.nonce), byteView(c.aad), byteView(c.sealed), qf::mutableByteView(out));
      } else {
        (void)cipher.open(byteView(c.nonce), byteView(c.aad), byteView(c.sealed));
      }
      ADD_FAILURE() << "opened";
    } catch (const qf::CryptoError &error) {
      EXPECT_EQ(error.failure(), qf::CryptoFailure::authenticationFailed);
    }
    // Decrypted bytes exist before the tag is verified, so a failed open must not leave any of
    // them with the caller.
    EXPECT_EQ(out, QByteArray(out.size(), '\0'));
  }
  // A wrong key fails the same way; the right one still opens afterwards.
  qf::AesGcm wrong(byteView(hex("00000000000000000000000000000000")));
  EXPECT_THROW((void)wrong.open(byteView(kNonce), byteView(kGcmAad), byteView(sealed)), qf::CryptoError);
  EXPECT_EQ(cipher.openSecret(byteView(kNonce), byteView(kGcmAad), byteView(sealed)),
            qf::toSecretBytes(byteView(kGcmPlaintext)));
}

TEST(AesGcmTest, RefusesBadSizesAsArgumentErrors) {
  // AES itself allows 24-byte keys, but this class takes 16 or 32 and refuses the rest.
  EXPECT_THROW(qf::AesGcm{byteView(QByteArray(24, 'k'))}, std::invalid_argument);
  EXPECT_THROW(qf::AesGcm{byteView(QByteArray())}, std::invalid_argument);
  qf::AesGcm cipher(byteView(QByteArray(16, 'k')));
  EXPECT_THROW((void)cipher.seal(byteView(QByteArray(8, 'n')), {}, {}), std::invalid_argument);
  // Sealing needs 76 bytes of output here, so a 4-byte buffer must be refused before anything is
  // written.
  QByteArray small(4, '\0');
  EXPECT_THROW(cipher.seal(byteView(kNonce), {}, byteView(kGcmPlaintext), qf::mutableByteView(small)),
               std::invalid_argument);
  // Empty plaintext and empty AAD still give an authenticating tag.
  const QByteArray tagOnly = cipher.seal(byteView(kNonce), {}, {});
  EXPECT_EQ(tagOnly.size(), 16);
  // An empty result here means success, because a failed check would have thrown.
  EXPECT_TRUE(cipher.open(byteView(kNonce), {}, byteView(tagOnly)).isEmpty());
}

}  // namespace
