/*
 * Checks SHA-256 against published digests, both in one call and fed in pieces to a reusable hash
 * object.
 */
#include "security/crypto/sha256.h"

#include "crypto_test_util.h"

#include <gtest/gtest.h>

namespace {

using qf::testing::hex;
using qf::testing::toHexString;

TEST(Sha256Test, MatchesFipsVectorsOneShot) {
  EXPECT_EQ(toHexString(qf::sha256(QByteArray())), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(toHexString(qf::sha256(QByteArray("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes leave no room in a 64-byte block for the padding byte and 8-byte length, so a
  // second block is needed.
  EXPECT_EQ(toHexString(qf::sha256(QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256Test, IncrementalEqualsOneShotAndResetsAfterFinish) {
  const QByteArray million(1000000, 'a');
  qf::Sha256 hash;
  // 4093 is no multiple of the 64-byte block, so updates end inside blocks; the last piece has
  // 1308 bytes.
  for (qsizetype offset = 0; offset < million.size(); offset += 4093) hash.update(million.mid(offset, 4093));
  EXPECT_EQ(toHexString(hash.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  hash.update(QByteArray("ab"));
  hash.update(QByteArray("c"));
  EXPECT_EQ(hash.finish(), qf::sha256(QByteArray("abc")));
  EXPECT_EQ(hash.finish(), qf::sha256(QByteArray()));
}

}  // namespace
