/*
 * Checks how a P-256 public key is admitted to the wire: its SPKI bytes must be exactly one fixed
 * prefix followed by an uncompressed point that lies on the curve. It then checks the input object
 * built from a fingerprint, a label and such a key, which validates them in a fixed order and
 * writes them as JSON. Both tests build their good key from the same prefix and the curve's
 * generator.
 */
#include "network/wire/canonical_p256_public_key.h"

#include "network/wire/control_plane_protocol_exception.h"
#include "security/crypto/sha256.h"
#include "support/test_helpers.h"
#include "wire_refusal.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

// The refusal's code, or "accepted" when the action raised nothing.

const QByteArray kPrefix = QByteArray::fromHex("3059301306072a8648ce3d020106082a8648ce3d030107034200");
// The generator of P-256 (SEC 2, 2.4.2).
const QByteArray kGenerator = QByteArray::fromHex(
    "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
// The field prime of P-256.
const QByteArray kPrime = QByteArray::fromHex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");

// Each refused key departs from the good one in a single respect where possible, so that a failure
// points at the check that is lacking.
TEST(CanonicalP256Spki, AcceptsOnlyTheCanonicalEncodingOfACurvePoint) {
  const QByteArray good = kPrefix + kGenerator;
  // The prefix has 26 bytes and the point 65 (the marker 04, then 32 bytes each of x and y). The
  // indexes used below rely on this layout.
  ASSERT_EQ(good.size(), 91);
  EXPECT_EQ(testing::wireRefusalOf([&] { detail::validateCanonicalP256Spki(good); }), "accepted");

  QByteArray offCurve = good;
  // Flips the lowest bit of y. The only other y valid for this x is p - y, so the point leaves the
  // curve while its length and marker stay right.
  offCurve[90] = static_cast<char>(offCurve[90] ^ 1);
  QByteArray wrongPrefix = good;
  // Byte 5 is the length of the first object identifier, changed from 7 to 8.
  wrongPrefix[5] = 0x08;
  QByteArray compressedMarker = good;
  // Byte 26 is the first byte of the point. Marker 02 announces a compressed point, yet 64
  // coordinate bytes still follow.
  compressedMarker[26] = 0x02;
  // x = p is x = 0 after reduction; 0 is not on the curve with this y, and p itself is never canonical.
  const QByteArray unreducedX = kPrefix + QByteArray(1, 0x04) + kPrime + kGenerator.mid(33);
  // The remaining entries are a bare point without prefix, a good key with one byte appended, a
  // prefix followed by 65 zero bytes, and no bytes at all.
  const std::vector<QByteArray> refused = {kGenerator,
                                           offCurve,
                                           wrongPrefix,
                                           compressedMarker,
                                           unreducedX,
                                           good + QByteArray(1, 0),
                                           kPrefix + QByteArray(65, 0x00),
                                           QByteArray()};
  for (const QByteArray &key : refused) {
    EXPECT_EQ(testing::wireRefusalOf([&] { detail::validateCanonicalP256Spki(key); }), "invalid_public_key")
        << key.toHex().toStdString();
  }
}

TEST(ControlPlanePublicKeyInput, ChecksLabelThenKeyThenFingerprint) {
  const QByteArray key = kPrefix + kGenerator;
  const QByteArray fingerprint = sha256(key);
  const ControlPlanePublicKeyInput input(fingerprint, QStringLiteral("Hall viewer"), key);
  const Json json = input.toJson();
  // These 17 characters show that the key comes first in the written text, although
  // "fingerprintSha256" would sort before it.
  EXPECT_EQ(writeCanonicalJson(json).substr(0, 17), "{\"publicKeySpki\":");
  EXPECT_TRUE(hasExactKeys(json, {"publicKeySpki", "fingerprintSha256", "label"}));
  EXPECT_EQ(json["label"], "Hall viewer");
  EXPECT_EQ(ControlPlanePublicKeyInput::keyAssurance(), QStringLiteral("software_protected"));

  // The label and the key are both bad here. Getting the label's code proves that the label is
  // checked first.
  EXPECT_EQ(testing::wireRefusalOf(
                [&] { ControlPlanePublicKeyInput(fingerprint, QStringLiteral("a\u0007b"), QByteArray(3, 'x')); }),
            "invalid_device_label");
  // The bare point is refused as a key, and the fingerprint does not match it either, so the key
  // check must come before the fingerprint check.
  EXPECT_EQ(testing::wireRefusalOf([&] { ControlPlanePublicKeyInput(fingerprint, QStringLiteral("ok"), kGenerator); }),
            "invalid_public_key");
  EXPECT_EQ(testing::wireRefusalOf(
                [&] { ControlPlanePublicKeyInput(sha256(QByteArray("other")), QStringLiteral("ok"), key); }),
            "public_key_fingerprint_mismatch");
  // A fingerprint cut to 31 bytes counts as a mismatch, not as a match on the bytes present.
  EXPECT_EQ(
      testing::wireRefusalOf([&] { ControlPlanePublicKeyInput(fingerprint.left(31), QStringLiteral("ok"), key); }),
      "public_key_fingerprint_mismatch");
}

}  // namespace
}  // namespace qf
