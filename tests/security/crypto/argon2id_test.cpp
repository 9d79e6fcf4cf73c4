/*
 * Checks Argon2id against a published vector, then checks that tags repeat for equal input, change
 * with the password, salt, memory or iterations, and have the requested length. The braces hold
 * memory in KiB, iterations and parallelism, in that order. Refused parameters surface as
 * std::invalid_argument.
 */
#include "security/crypto/argon2id.h"

#include "crypto_test_util.h"

#include <gtest/gtest.h>

namespace {

using qf::byteView;
using qf::testing::toHexString;

TEST(Argon2idTest, MatchesRfc9106Vector) {
  // RFC 9106 section 5.3: m = 32 KiB, t = 3, p = 4, with secret and associated data.
  const qf::SecretBytes tag =
      qf::argon2id(byteView(QByteArray(32, '\x01')), byteView(QByteArray(16, '\x02')), {32, 3, 4}, 32,
                   byteView(QByteArray(8, '\x03')), byteView(QByteArray(12, '\x04')));
  EXPECT_EQ(toHexString(byteView(tag)), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Argon2idTest, EveryInputChangesTheTagAndBadParametersAreRefused) {
  const QByteArray password("correct horse"), salt("0123456789abcdef");
  const qf::SecretBytes base = qf::argon2id(byteView(password), byteView(salt), {64, 1, 1}, 32);
  EXPECT_EQ(qf::argon2id(byteView(password), byteView(salt), {64, 1, 1}, 32), base);
  EXPECT_NE(qf::argon2id(byteView(QByteArray("correct horsf")), byteView(salt), {64, 1, 1}, 32), base);
  EXPECT_NE(qf::argon2id(byteView(password), byteView(QByteArray("0123456789abcdeF")), {64, 1, 1}, 32), base);
  // With one lane Argon2 uses memory in multiples of 4 KiB, so 72 is used in full and changes the
  // work done.
  EXPECT_NE(qf::argon2id(byteView(password), byteView(salt), {72, 1, 1}, 32), base);
  EXPECT_NE(qf::argon2id(byteView(password), byteView(salt), {64, 2, 1}, 32), base);
  EXPECT_EQ(qf::argon2id(byteView(password), byteView(salt), {64, 1, 1}, 64).size(), 64u);

  EXPECT_THROW(qf::argon2id(byteView(password), byteView(salt), {64, 1, 0}, 32), std::invalid_argument);
  EXPECT_THROW(qf::argon2id(byteView(password), byteView(salt), {64, 0, 1}, 32), std::invalid_argument);
  // Argon2 needs 8 KiB per lane: two lanes need 16, so 15 falls one short.
  EXPECT_THROW(qf::argon2id(byteView(password), byteView(salt), {15, 1, 2}, 32), std::invalid_argument);
  // Argon2 defines no tag shorter than 4 bytes.
  EXPECT_THROW(qf::argon2id(byteView(password), byteView(salt), {64, 1, 1}, 3), std::invalid_argument);
}

}  // namespace
