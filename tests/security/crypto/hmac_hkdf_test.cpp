/*
 * Checks HMAC-SHA-256 and HKDF-SHA-256 against published vectors. Each HMAC case runs through the
 * plain, secret-returning and verifying functions, and an incremental object must reach the same
 * MAC from split input. HKDF is checked as extract, expand and the combined call, so a mismatch
 * points to the step that caused it.
 */
#include "security/crypto/hkdf_sha256.h"
#include "security/crypto/hmac_sha256.h"

#include "crypto_test_util.h"

#include <gtest/gtest.h>

namespace {

using qf::byteView;
using qf::testing::hex;
using qf::testing::toHexString;

TEST(HmacSha256Test, MatchesRfc4231) {
  struct Case {
    QByteArray key, data;
    const char *mac;
  };
  const Case cases[] = {
      {QByteArray(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // Test case 6: a key longer than the block is hashed first.
      {QByteArray(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(toHexString(qf::hmacSha256(byteView(c.key), byteView(c.data))), c.mac);
    EXPECT_EQ(toHexString(byteView(qf::hmacSha256Secret(byteView(c.key), byteView(c.data)))), c.mac);
    EXPECT_TRUE(qf::verifyHmacSha256(byteView(c.key), byteView(c.data), byteView(hex(c.mac))));
    QByteArray wrong = hex(c.mac);
    // Just the last byte differs, so a comparison that stopped early would be caught.
    wrong[31] = static_cast<char>(wrong[31] ^ 1);
    EXPECT_FALSE(qf::verifyHmacSha256(byteView(c.key), byteView(c.data), byteView(wrong)));
    // A correct but truncated MAC is refused as well: all 32 bytes are required.
    EXPECT_FALSE(qf::verifyHmacSha256(byteView(c.key), byteView(c.data), byteView(hex(c.mac).left(16))));
  }
  // Splits the second case's data after 11 bytes, showing that chunk boundaries do not affect the
  // MAC.
  qf::HmacSha256 incremental(byteView(QByteArray("Jefe")));
  incremental.update(byteView(QByteArray("what do ya ")));
  incremental.update(byteView(QByteArray("want for nothing?")));
  EXPECT_EQ(toHexString(incremental.finish()), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(HkdfSha256Test, MatchesRfc5869CaseOneThroughEachStep) {
  const QByteArray ikm(22, '\x0b');
  const QByteArray salt = hex("000102030405060708090a0b0c");
  const QByteArray info = hex("f0f1f2f3f4f5f6f7f8f9");
  const qf::SecretBytes prk = qf::hkdfSha256Extract(byteView(salt), byteView(ikm));
  EXPECT_EQ(toHexString(byteView(prk)), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // 42 bytes take one full 32-byte block and 10 bytes of a second, so block chaining and
  // truncation are both exercised.
  const char *okm = "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865";
  EXPECT_EQ(toHexString(byteView(qf::hkdfSha256Expand(byteView(prk), byteView(info), 42))), okm);
  EXPECT_EQ(toHexString(byteView(qf::hkdfSha256(byteView(ikm), byteView(salt), byteView(info), 42))), okm);
}

TEST(HkdfSha256Test, EmptySaltIsZeroSaltAndLengthsAreBounded) {
  const QByteArray ikm(22, '\x0b');
  // HMAC pads a short key with zeros to its 64-byte block, so no salt and 32 zero bytes act as the
  // same key.
  EXPECT_EQ(qf::hkdfSha256Extract({}, byteView(ikm)),
            qf::hkdfSha256Extract(byteView(QByteArray(32, '\0')), byteView(ikm)));
  // RFC 5869 test case 3: empty salt and info.
  EXPECT_EQ(toHexString(byteView(qf::hkdfSha256(byteView(ikm), {}, {}, 42))),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  const qf::SecretBytes prk = qf::hkdfSha256Extract({}, byteView(ikm));
  // The block counter is a single byte, so output ends at 255 * 32 = 8160 bytes. Zero is a valid
  // length.
  EXPECT_EQ(qf::hkdfSha256Expand(byteView(prk), {}, 8160).size(), 8160u);
  EXPECT_TRUE(qf::hkdfSha256Expand(byteView(prk), {}, 0).empty());
  EXPECT_THROW(qf::hkdfSha256Expand(byteView(prk), {}, 8161), std::invalid_argument);
}

}  // namespace
