/*
 * Checks the identity built from one private scalar: its public key, fingerprint, signatures and
 * the inputs it refuses. Everything is derived from the fixed scalar, so the results can be
 * compared with known bytes.
 */
#include "security/identity/account_device_identity.h"

#include "security/crypto/sha256.h"
#include "support/test_bytes.h"

#include <gtest/gtest.h>

namespace {

using qf::AccountDeviceIdentity;

// The P-256 key of RFC 6979 appendix A.2.5.
const QByteArray kScalar = qf::testing::hexBytes("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");

TEST(AccountDeviceIdentityTest, DerivesTheCanonicalKeyAndSignsDeterministicallyWithLowS) {
  const AccountDeviceIdentity identity = AccountDeviceIdentity::fromPrivateScalar(qf::byteView(kScalar));
  EXPECT_EQ(identity.publicKeySpki().toHex(),
            "3059301306072a8648ce3d020106082a8648ce3d03010703420004"
            "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
            "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
  // The hash covers the whole 91-byte encoded key, prefix included, not just the point.
  EXPECT_EQ(identity.fingerprintSha256(), qf::sha256(identity.publicKeySpki()));
  EXPECT_EQ(AccountDeviceIdentity::keyAssurance(), "software_protected");
  // RFC 6979's "sample" signature has a high s; the identity returns n - s.
  const QByteArray signature = identity.sign(QByteArray("sample"));
  EXPECT_EQ(signature.toHex(),
            "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
            "0834e36ad29a83bf2bc9385e491d6099c8fdf9d1ed67aa7ea5f51f93782857a9");
  EXPECT_EQ(identity.sign(QByteArray("sample")), signature);
  // Readers get copies.
  QByteArray spki = identity.publicKeySpki();
  // Byte 40 lies in x and was 0x35, so writing 'x' (0x78) is a real change; the identity must
  // still return the old value.
  spki[40] = 'x';
  EXPECT_NE(identity.publicKeySpki(), spki);
}

TEST(AccountDeviceIdentityTest, RefusesEmptyAndOversizedMessagesAndBadScalars) {
  const AccountDeviceIdentity identity = AccountDeviceIdentity::fromPrivateScalar(qf::byteView(kScalar));
  // The upper limit is inclusive: 1048576 bytes are signed, one more is refused below. The result
  // is r and s at 32 bytes each.
  EXPECT_EQ(identity.sign(QByteArray(1048576, 'm')).size(), 64);
  for (const QByteArray &message : {QByteArray(), QByteArray(1048577, 'm')}) {
    try {
      (void)identity.sign(message);
      ADD_FAILURE();
    } catch (const std::invalid_argument &error) {
      EXPECT_STREQ(error.what(), "The signed message must contain 1 to 1048576 bytes.");
    }
  }
  const QByteArray n = qf::testing::hexBytes("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  // Zero and n lie just outside the valid range. The 31-byte scalar gives the same state error
  // here, whereas P256PrivateKey reports a wrong length as std::invalid_argument.
  for (const QByteArray &scalar : {QByteArray(32, '\0'), n, kScalar.left(31)}) {
    EXPECT_THROW(AccountDeviceIdentity::fromPrivateScalar(qf::byteView(scalar)), qf::AccountDeviceIdentityStateError);
  }
}

}  // namespace
