/*
 * Checks X25519 public key derivation, key agreement and private key clamping against RFC 7748
 * values, then the inputs that must be refused. Keys and points are 32 bytes, little-endian.
 * Refusals come in two kinds: CryptoError for a point of the right size that cannot be used, and
 * std::invalid_argument for a wrong size.
 */
#include "security/crypto/x25519.h"

#include "security/crypto/crypto_error.h"

#include "crypto_test_util.h"

#include <gtest/gtest.h>

namespace {

using qf::byteView;
using qf::testing::hex;
using qf::testing::toHexString;

TEST(X25519Test, MatchesRfc7748DiffieHellmanExample) {
  const QByteArray alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const QByteArray bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const QByteArray alicePublic = qf::x25519PublicKey(byteView(alice));
  const QByteArray bobPublic = qf::x25519PublicKey(byteView(bob));
  EXPECT_EQ(toHexString(alicePublic), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(toHexString(bobPublic), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char *shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  EXPECT_EQ(toHexString(byteView(qf::x25519(byteView(alice), byteView(bobPublic)))), shared);
  EXPECT_EQ(toHexString(byteView(qf::x25519(byteView(bob), byteView(alicePublic)))), shared);
}

TEST(X25519Test, ClampsTheScalarAndMasksTheTopBitOfU) {
  // RFC 7748 section 5.2, second vector: unclamped scalar, u with its top bit set.
  const QByteArray scalar = hex("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d");
  // The last byte, 0x93, has its top bit set; masking leaves 0x13 before the point is used.
  const QByteArray u = hex("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493");
  const char *expected = "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957";
  EXPECT_EQ(toHexString(byteView(qf::x25519(byteView(scalar), byteView(u)))), expected);
  // Clamping a second time changes nothing, so a key clamped beforehand gives the same result as
  // the raw one.
  EXPECT_EQ(qf::x25519(byteView(qf::clampX25519PrivateKey(byteView(scalar))), byteView(u)),
            qf::x25519(byteView(scalar), byteView(u)));
  const qf::SecretBytes clamped = qf::clampX25519PrivateKey(byteView(scalar));
  // The three low bits are cleared, which makes the scalar a multiple of 8: the first byte goes
  // from 0x4b to 0x48.
  EXPECT_EQ(clamped[0] & 7, 0);
  // Bit 255 is cleared and bit 254 set, so the last byte goes from 0x0d to 0x4d.
  EXPECT_EQ(clamped[31] & 0xC0, 0x40);
}

TEST(X25519Test, RefusesLowOrderPointsAndWrongSizes) {
  const QByteArray key = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // A clamped scalar is a multiple of 8, so it sends points of these small orders to an all-zero
  // result whatever the key is. The secret would then not depend on the private key, hence the
  // refusal.
  const QByteArray lowOrder[] = {
      QByteArray(32, '\0'),
      hex("0100000000000000000000000000000000000000000000000000000000000000"),
      hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
      hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
  };
  for (const QByteArray &point : lowOrder) {
    try {
      (void)qf::x25519(byteView(key), byteView(point));
      ADD_FAILURE() << point.toHex().toStdString();
    } catch (const qf::CryptoError &error) {
      EXPECT_EQ(error.failure(), qf::CryptoFailure::invalidPublicKey);
    }
  }
  EXPECT_THROW((void)qf::x25519(byteView(key), byteView(QByteArray(31, '\x09'))), std::invalid_argument);
  EXPECT_THROW((void)qf::x25519PublicKey(byteView(QByteArray(33, '\x01'))), std::invalid_argument);
}

}  // namespace
