/*
 * Follows one published HPKE vector through key derivation, encapsulation, key schedule and two
 * messages, then checks the single-shot calls. The encapsulated secret feeds two separate
 * contexts, a sender and a receiver, each with its own message count. That count enters the nonce,
 * so messages must be opened in the order they were sealed.
 */
#include "security/crypto/hpke.h"

#include "security/crypto/crypto_error.h"

#include "crypto_test_util.h"

#include <gtest/gtest.h>

namespace {

using qf::byteView;
using qf::testing::hex;
using qf::testing::toHexString;

// RFC 9180 appendix A.1.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM, base mode.
const QByteArray kHpkeInfo = hex("4f6465206f6e2061204772656369616e2055726e");
// hpkeDeriveKeyPair must turn this input into kSkEm and kPkEm, and the next one into kSkRm and
// kPkRm.
const QByteArray kIkmE = hex("7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234");
const QByteArray kIkmR = hex("6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037");
const char *kSkEm = "52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736";
const char *kPkEm = "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431";
const char *kSkRm = "4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8";
const char *kPkRm = "3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d";
const char *kSharedSecret = "fe03340bc6000a724932d44832fc8a166231d80bebd7d1fd33b4ef0edd3985f2";
const char *kKey = "4531685d41d65f03dc48f6b8302c05b0";
const char *kBaseNonce = "56d890e5accaaf011cff4b7d";
const QByteArray kHpkePlaintext = hex("4265617574792069732074727574682c20747275746820626561757479");
// Both ciphertexts hold the same 29-byte plaintext plus a 16-byte tag, 45 bytes each; they differ
// because sequence number and additional data differ.
const char *kCiphertext0 = "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a";
const char *kCiphertext1 = "af2d7e9ac9ae7e270f46ba1f975be53c09f8d875bdc8535458c2494e8a6eab251c03d0c22a56b8ca42c2063b84";

TEST(HpkeTest, Rfc9180A11KeyScheduleAndFirstSequenceNumbers) {
  const qf::HpkeKeyPair ephemeral = qf::hpkeDeriveKeyPair(byteView(kIkmE));
  const qf::HpkeKeyPair recipient = qf::hpkeDeriveKeyPair(byteView(kIkmR));
  EXPECT_EQ(toHexString(byteView(ephemeral.privateKey)), kSkEm);
  EXPECT_EQ(toHexString(ephemeral.publicKey), kPkEm);
  EXPECT_EQ(toHexString(byteView(recipient.privateKey)), kSkRm);
  EXPECT_EQ(toHexString(recipient.publicKey), kPkRm);

  const qf::HpkeEncapsulation encapsulation =
      qf::hpkeEncap(byteView(recipient.publicKey), byteView(ephemeral.privateKey));
  // With X25519 the encapsulated key is simply the ephemeral public key, hence the comparison with
  // kPkEm.
  EXPECT_EQ(toHexString(encapsulation.enc), kPkEm);
  EXPECT_EQ(toHexString(byteView(encapsulation.sharedSecret)), kSharedSecret);
  EXPECT_EQ(qf::hpkeDecap(byteView(encapsulation.enc), byteView(recipient.privateKey)), encapsulation.sharedSecret);

  qf::HpkeContext sender = qf::hpkeKeyScheduleBase(byteView(encapsulation.sharedSecret), byteView(kHpkeInfo));
  EXPECT_EQ(toHexString(byteView(sender.key())), kKey);
  EXPECT_EQ(toHexString(byteView(sender.baseNonce())), kBaseNonce);
  // The nonce is the base nonce XORed with the sequence number: message 0 uses it unchanged,
  // ending in 7d, and message 1 ends in 7c. Swapping these two calls would break both
  // expectations.
  EXPECT_EQ(toHexString(sender.seal(byteView(QByteArray("Count-0")), byteView(kHpkePlaintext))), kCiphertext0);
  EXPECT_EQ(toHexString(sender.seal(byteView(QByteArray("Count-1")), byteView(kHpkePlaintext))), kCiphertext1);
  EXPECT_EQ(sender.sequence(), 2u);

  // A fresh context is needed because the sender's count already stands at 2, while opening has to
  // start from 0.
  qf::HpkeContext receiver = qf::hpkeKeyScheduleBase(byteView(encapsulation.sharedSecret), byteView(kHpkeInfo));
  // A failed open does not move the sequence on.
  EXPECT_THROW(receiver.open(byteView(QByteArray("Count-1")), byteView(hex(kCiphertext0))), qf::CryptoError);
  EXPECT_EQ(receiver.open(byteView(QByteArray("Count-0")), byteView(hex(kCiphertext0))),
            qf::toSecretBytes(byteView(kHpkePlaintext)));
  EXPECT_EQ(receiver.open(byteView(QByteArray("Count-1")), byteView(hex(kCiphertext1))),
            qf::toSecretBytes(byteView(kHpkePlaintext)));
}

TEST(HpkeTest, SingleShotMatchesTheVectorAndOpensAnotherImplementationsOutput) {
  // Passing the ephemeral private key in makes the output repeatable, so it can equal the first
  // message of the vector.
  const qf::HpkeSealed sealed = qf::hpkeSealBase(byteView(hex(kPkRm)), byteView(hex(kSkEm)), byteView(kHpkeInfo),
                                                 byteView(QByteArray("Count-0")), byteView(kHpkePlaintext));
  EXPECT_EQ(toHexString(sealed.enc), kPkEm);
  EXPECT_EQ(toHexString(sealed.ciphertext), kCiphertext0);
  EXPECT_EQ(qf::hpkeOpenBase(byteView(hex(kSkRm)), byteView(sealed.enc), byteView(kHpkeInfo),
                             byteView(QByteArray("Count-0")), byteView(sealed.ciphertext)),
            qf::toSecretBytes(byteView(kHpkePlaintext)));

  // Sealed by python's cryptography HPKE (random ephemeral key, empty AAD).
  QByteArray recipientPrivate(32, '\0');
  // Fills the key with the values 100 to 131; the cast is there because those above 127 do not fit
  // a signed char.
  for (int i = 0; i < 32; ++i) recipientPrivate[i] = static_cast<char>(100 + i);
  const qf::SecretBytes opened = qf::hpkeOpenBase(
      byteView(recipientPrivate), byteView(hex("9d4d6fac5b9f771890179e6bc32e9ca46e55993a7530f63a0a98137605990b6d")),
      byteView(QByteArray("outside info")), {},
      byteView(
          hex("d40a1649a492d23713b0107870ec58fc4cbebb7f7b139360b946204bb3262c4ea990d9812fd6c0cfcc18db43b5bf2358")));
  // The 48 bytes of ciphertext are this 32-character text plus the 16-byte tag.
  EXPECT_EQ(qf::toByteArray(byteView(opened)), QByteArray("sealed by another implementation"));
}

}  // namespace
