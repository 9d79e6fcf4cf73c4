/*
 * Checks byte and text comparison, erasing of byte arrays, and random byte generation, including
 * empty input and a negative length, which must throw std::invalid_argument.
 */
#include "core/constant_time_bytes.h"
#include "core/secure_random_bytes.h"

#include <gtest/gtest.h>

namespace {

TEST(ConstantTimeBytesTest, EqualOnlyForSameLengthAndValues) {
  EXPECT_TRUE(qf::constantTimeBytesEqual(QByteArray(), QByteArray()));
  EXPECT_TRUE(qf::constantTimeBytesEqual(QByteArray("\x01\x02", 2), QByteArray("\x01\x02", 2)));
  // The explicit length keeps the trailing NUL in the array, so a shared prefix followed by a zero
  // byte must still compare unequal.
  EXPECT_FALSE(qf::constantTimeBytesEqual(QByteArray("\x01\x02", 2), QByteArray("\x01\x02\x00", 3)));
  EXPECT_FALSE(qf::constantTimeBytesEqual(QByteArray("\x01\x02", 2), QByteArray("\x01\x03", 2)));
  EXPECT_TRUE(qf::constantTimeTextEqual(QStringLiteral("caf\u00e9"), QStringLiteral("caf\u00e9")));
  EXPECT_FALSE(qf::constantTimeTextEqual(QStringLiteral("cafe"), QStringLiteral("caf\u00e9")));
}

TEST(ConstantTimeBytesTest, EraseZeroesOnlyThisHoldersBytes) {
  QByteArray original("secret");
  // QByteArray copies share one buffer until a write, so erasing has to detach first or the
  // original would be zeroed too.
  QByteArray shared = original;
  qf::eraseBytes(shared);
  EXPECT_EQ(shared, QByteArray(6, '\0'));
  EXPECT_EQ(original, QByteArray("secret"));
  QByteArray empty;
  qf::eraseBytes(empty);
  EXPECT_TRUE(empty.isEmpty());
}

TEST(SecureRandomBytesTest, DeliversRequestedLengthAndDiffers) {
  EXPECT_TRUE(qf::secureRandomBytes(0).isEmpty());
  const QByteArray a = qf::secureRandomBytes(32);
  const QByteArray b = qf::secureRandomBytes(32);
  EXPECT_EQ(a.size(), 32);
  // Two independent 32-byte draws match by chance once in 2^256, so equality means a broken
  // source.
  EXPECT_NE(a, b);
  EXPECT_EQ(qf::secureRandomSecret(16).size(), 16u);
  EXPECT_THROW(qf::secureRandomBytes(-1), std::invalid_argument);
}

}  // namespace
