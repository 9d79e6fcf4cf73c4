/*
 * Holds P-256 signing, verification, key decoding and scalar checks to fixed vectors and to inputs
 * altered one at a time. A fixed scalar gives the key in the first two tests, and signatures pass
 * through the code as 64 raw bytes, r then s, each 32 bytes big-endian. The first test compares
 * output with known values, the second expects refusal of altered signatures, messages and keys,
 * and the third covers the limits of the private scalar. The tests share only the constants at the
 * top, so they can run in any order.
 */
#include "security/crypto/p256.h"

#include "security/crypto/crypto_error.h"

#include "crypto_test_util.h"

#include <gtest/gtest.h>

namespace {

using qf::byteView;
using qf::testing::hex;
using qf::testing::toHexString;

// RFC 6979 appendix A.2.5: P-256 with SHA-256.
const QByteArray kScalar = hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
// The 91 bytes are a 27-byte prefix that ends in the point marker 04, then x and y at 32 bytes
// each. The offsets used below follow from this: byte 26 is the marker and byte 90 is the last
// byte of y.
const char *kSpki =
    "3059301306072a8648ce3d020106082a8648ce3d03010703420004"
    "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
// The group order n. Private scalars, r and s must all lie between 1 and n - 1.
const char *kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

struct Rfc6979Case {
  const char *message;
  const char *r;
  const char *rfcS;  // as the RFC prints it
  const char *lowS;  // after normalisation
};

// The s of "sample" lies above n / 2, so its two forms differ and add up to n. The s of "test" is
// already low, so both columns hold the same value and normalising must leave it alone.
const Rfc6979Case kCases[] = {
    {"sample", "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
     "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8",
     "0834e36ad29a83bf2bc9385e491d6099c8fdf9d1ed67aa7ea5f51f93782857a9"},
    {"test", "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
     "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083",
     "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
};

TEST(P256Test, SignsRfc6979VectorsWithLowS) {
  const qf::P256PrivateKey key = qf::P256PrivateKey::fromScalar(byteView(kScalar));
  EXPECT_EQ(toHexString(key.publicKey().spki()), kSpki);
  EXPECT_EQ(key.scalar(), qf::toSecretBytes(byteView(kScalar)));
  for (const Rfc6979Case &c : kCases) {
    SCOPED_TRACE(c.message);
    const QByteArray message(c.message);
    const QByteArray rfcSignature = hex(c.r) + hex(c.rfcS);
    const QByteArray signature = key.sign(byteView(message));
    EXPECT_EQ(toHexString(signature), std::string(c.r) + c.lowS);
    // The nonce is derived from the key and the message, so signing again must give identical
    // bytes.
    EXPECT_EQ(key.sign(byteView(message)), signature);
    EXPECT_EQ(qf::toLowSP256Signature(byteView(rfcSignature)), signature);
    EXPECT_TRUE(qf::isLowSP256Signature(byteView(signature)));
    EXPECT_TRUE(qf::verifyP256Signature(byteView(hex(kSpki)), byteView(message), byteView(signature)));
    // The RFC's own high-S form of "sample" is mathematically valid but refused.
    const bool rfcIsHigh = std::string(c.rfcS) != c.lowS;
    // Expected false for "sample" and true for "test", so one loop covers both the refused and the
    // accepted form.
    EXPECT_EQ(qf::isLowSP256Signature(byteView(rfcSignature)), !rfcIsHigh);
    EXPECT_EQ(qf::verifyP256Signature(byteView(hex(kSpki)), byteView(message), byteView(rfcSignature)), !rfcIsHigh);
  }
}

TEST(P256Test, VerificationRefusesAlteredInputsAndNonCanonicalKeys) {
  const qf::P256PrivateKey key = qf::P256PrivateKey::fromScalar(byteView(kScalar));
  const QByteArray message("test");
  const QByteArray signature = key.sign(byteView(message));
  const QByteArray spki = hex(kSpki);
  const QByteArray n = hex(kOrder);

  QByteArray highS = signature.left(32);
  {
    // n - s of a valid low-S signature.
    QByteArray s = signature.mid(32);
    QByteArray complement(32, '\0');
    int borrow = 0;
    // Big-endian subtraction runs from the last byte so that borrows move towards the front. The
    // last bytes give 0x51 - 0x83 = -50, stored as 206 with a borrow of 1; the next pair then
    // gives 0x25 - 0x00 - 1 = 0x24.
    for (int i = 31; i >= 0; --i) {
      int value = static_cast<unsigned char>(n[i]) - static_cast<unsigned char>(s[i]) - borrow;
      borrow = value < 0 ? 1 : 0;
      complement[i] = static_cast<char>(value + (borrow ? 256 : 0));
    }
    highS += complement;
  }
  QByteArray flippedMessage = message;
  flippedMessage[0] = 'T';
  QByteArray flippedSignature = signature;
  // Byte 5 lies in r, so s stays low and the refusal has to come from the signature equation.
  flippedSignature[5] = static_cast<char>(flippedSignature[5] ^ 1);
  QByteArray offCurve = spki;
  // Changes the lowest bit of y while x stays, which gives a pair that no longer satisfies the
  // curve equation.
  offCurve[90] = static_cast<char>(offCurve[90] ^ 1);
  QByteArray otherPrefix = spki;
  // Byte 1 is the outer DER length, 0x59 = 89 for the 89 bytes that follow it; 0x5a claims one
  // more.
  otherPrefix[1] = '\x5a';
  QByteArray compressedMarker = spki;
  // Marker 02 announces a compressed point, which would carry x alone.
  compressedMarker[26] = '\x02';
  const QByteArray zeroR = QByteArray(32, '\0') + signature.mid(32);
  const QByteArray zeroS = signature.left(32) + QByteArray(32, '\0');
  const QByteArray rEqualsN = n + signature.mid(32);

  // Each row changes just one of the three inputs, so a wrong acceptance points at a single check.
  struct Case {
    const char *name;
    QByteArray spki, message, signature;
  };
  const Case cases[] = {
      {"high s", spki, message, highS},
      {"other message", spki, flippedMessage, signature},
      {"altered signature", spki, message, flippedSignature},
      {"r zero", spki, message, zeroR},
      {"s zero", spki, message, zeroS},
      {"r equals n", spki, message, rEqualsN},
      {"short signature", spki, message, signature.left(63)},
      {"point off the curve", offCurve, message, signature},
      {"other prefix", otherPrefix, message, signature},
      {"compressed marker", compressedMarker, message, signature},
      {"raw point instead of key", spki.mid(26), message, signature},
      {"truncated key", spki.left(90), message, signature},
  };
  for (const Case &c : cases) {
    EXPECT_FALSE(qf::verifyP256Signature(byteView(c.spki), byteView(c.message), byteView(c.signature))) << c.name;
  }
  EXPECT_FALSE(qf::isLowSP256Signature(byteView(highS)));
  // Normalising computes n - (n - s) = s, which brings back the original signature.
  EXPECT_EQ(qf::toLowSP256Signature(byteView(highS)), signature);
  EXPECT_FALSE(qf::P256PublicKey::fromSpki(byteView(offCurve)).has_value());
  ASSERT_TRUE(qf::P256PublicKey::fromSpki(byteView(spki)).has_value());
  EXPECT_EQ(qf::P256PublicKey::fromSpki(byteView(spki))->spki(), spki);
}

TEST(P256Test, PrivateScalarsMustBeInRange) {
  const QByteArray n = hex(kOrder);
  QByteArray nMinusOne = n;
  // The last byte goes from 0x51 to 0x50, so no borrow is needed and the result is the largest
  // valid scalar.
  nMinusOne[31] = static_cast<char>(nMinusOne[31] - 1);
  EXPECT_FALSE(qf::isValidP256Scalar(byteView(QByteArray(32, '\0'))));
  EXPECT_FALSE(qf::isValidP256Scalar(byteView(n)));
  EXPECT_FALSE(qf::isValidP256Scalar(byteView(QByteArray(32, '\xff'))));
  EXPECT_TRUE(qf::isValidP256Scalar(byteView(nMinusOne)));
  EXPECT_TRUE(qf::isValidP256Scalar(byteView(QByteArray(31, '\0') + '\x01')));
  // A scalar of the right length but out of range gives a CryptoError; a wrong length, tested
  // below, gives std::invalid_argument.
  try {
    (void)qf::P256PrivateKey::fromScalar(byteView(n));
    ADD_FAILURE();
  } catch (const qf::CryptoError &error) {
    EXPECT_EQ(error.failure(), qf::CryptoFailure::invalidPrivateKey);
  }
  EXPECT_THROW((void)qf::P256PrivateKey::fromScalar(byteView(kScalar.left(31))), std::invalid_argument);

  // A generated key has no known answer to compare with, so it is checked by verifying its own
  // signature.
  const qf::P256PrivateKey fresh = qf::P256PrivateKey::generate();
  const QByteArray signature = fresh.sign(byteView(QByteArray("fresh")));
  EXPECT_TRUE(fresh.publicKey().verify(byteView(QByteArray("fresh")), byteView(signature)));
  EXPECT_EQ(fresh.publicKey().spki().left(27), qf::toByteArray(qf::p256SpkiPrefix()));
}

}  // namespace
