/*
 * Seals a 32-byte event key to an X25519 recipient, both repeatably and with fresh entropy, and
 * opens the resulting envelopes again. Failures are compared by kind, so bad input, a bad public
 * key, missing entropy and failed authentication stay distinct. The keys, info and additional data
 * at the top are shared constants, and altered variants are made as copies. The last test covers
 * the key pair type, whose use must end once it is destroyed.
 */
#include "security/crypto/cloud_media_hpke.h"

#include "security/crypto/erasable_x25519_key_pair.h"
#include "security/crypto/x25519.h"

#include "crypto_test_util.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

namespace {

using qf::byteView;
using qf::CloudMediaHpke;
using qf::CloudMediaHpkeEnvelope;
using qf::CloudMediaHpkeException;
using qf::CloudMediaHpkeFailure;
using qf::testing::hex;
using qf::testing::toHexString;

// Used below with a throwing callable; its result is compared with a CloudMediaHpkeFailure value.
constexpr auto failureOf = qf::testing::failureOf<CloudMediaHpkeException>;

// Returns count consecutive byte values starting at first: sequenceBytes(0x20, 32) runs from 0x20
// to 0x3f.
QByteArray sequenceBytes(int first, int count) {
  QByteArray bytes(count, '\0');
  for (int i = 0; i < count; ++i) bytes[i] = static_cast<char>(first + i);
  return bytes;
}

// Kept unclamped: clamping turns the first byte from 0x46 into 0x40 and the last from 0xc8 into
// 0x48, so opening with both forms is a real check.
const QByteArray kRecipientPrivate = hex("4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8");
// Derived during static initialisation, so it must stay below the private key in this file.
const QByteArray kRecipientPublic = qf::x25519PublicKey(byteView(kRecipientPrivate));
const QByteArray kEventKey = sequenceBytes(0x20, 32);
const QByteArray kEventInfo("recipient-info");
const QByteArray kEventAad("event-additional-data");

TEST(CloudMediaHpkeTest, ExactRetryIsDeterministicAndMatchesAnIndependentComputation) {
  const CloudMediaHpke hpke;
  const CloudMediaHpkeEnvelope first = hpke.sealForExactRetry(byteView(kEventAad), byteView(kEventKey),
                                                              byteView(kEventInfo), byteView(kRecipientPublic));
  const CloudMediaHpkeEnvelope second = hpke.sealForExactRetry(byteView(kEventAad), byteView(kEventKey),
                                                               byteView(kEventInfo), byteView(kRecipientPublic));
  // Computed by a separate RFC 9180 implementation with the clamped retry seed as ephemeral key.
  EXPECT_EQ(toHexString(first.encapsulatedKey()), "e654cfd98f9dcddc10aacb3385b5efbace4b4cd5732f7d8ef2c4b28a74be7b56");
  // 96 hex digits are 48 bytes: the 32-byte event key encrypted, followed by a 16-byte tag.
  EXPECT_EQ(toHexString(first.encryptedEventKey()),
            "89e213db8c6b5f5651dd217bfd8e8c5dcc81256052e95fa5133396ca85ea9c780259603b78647425bf1aac962abcec96");
  EXPECT_EQ(second.encapsulatedKey(), first.encapsulatedKey());
  EXPECT_EQ(second.encryptedEventKey(), first.encryptedEventKey());

  // seal draws new randomness on each call, so equal inputs must still give different encapsulated
  // keys, unlike the retry form above.
  const CloudMediaHpkeEnvelope randomA =
      hpke.seal(byteView(kEventAad), byteView(kEventKey), byteView(kEventInfo), byteView(kRecipientPublic));
  const CloudMediaHpkeEnvelope randomB =
      hpke.seal(byteView(kEventAad), byteView(kEventKey), byteView(kEventInfo), byteView(kRecipientPublic));
  EXPECT_NE(randomA.encapsulatedKey(), randomB.encapsulatedKey());
  // Repeatable and random envelopes go through the same open call, so the receiver needs no hint
  // about how one was sealed.
  for (const CloudMediaHpkeEnvelope *envelope : {&first, &randomA, &randomB}) {
    EXPECT_EQ(hpke.open(byteView(kEventAad), *envelope, byteView(kEventInfo), byteView(kRecipientPrivate)),
              qf::toSecretBytes(byteView(kEventKey)));
  }
  // The same key stored clamped opens too.
  EXPECT_EQ(hpke.open(byteView(kEventAad), first, byteView(kEventInfo),
                      byteView(qf::clampX25519PrivateKey(byteView(kRecipientPrivate)))),
            qf::toSecretBytes(byteView(kEventKey)));
}

TEST(CloudMediaHpkeTest, AnyAlteredByteFailsAuthentication) {
  const CloudMediaHpke hpke;
  const CloudMediaHpkeEnvelope envelope = hpke.sealForExactRetry(byteView(kEventAad), byteView(kEventKey),
                                                                 byteView(kEventInfo), byteView(kRecipientPublic));
  // Takes the array by value, so flipping the lowest bit of one byte leaves the shared constants
  // and the envelope as they were.
  const auto flip = [](QByteArray bytes, int index) {
    bytes[index] = static_cast<char>(bytes[index] ^ 0x01);
    return bytes;
  };
  struct Case {
    const char *name;
    QByteArray aad, info, enc, encrypted, privateKey;
  };
  // Each case changes one input to open. Index 20 is the last byte of the 21-byte additional data.
  // In the 48-byte encrypted key, index 0 lies in the ciphertext and index 47 is the last tag
  // byte. Private key byte 9 is used because clamping touches just bytes 0 and 31, where a flipped
  // bit could be masked away.
  const Case cases[] = {
      {"info", kEventAad, flip(kEventInfo, 0), envelope.encapsulatedKey(), envelope.encryptedEventKey(),
       kRecipientPrivate},
      {"aad", flip(kEventAad, 20), kEventInfo, envelope.encapsulatedKey(), envelope.encryptedEventKey(),
       kRecipientPrivate},
      {"enc", kEventAad, kEventInfo, flip(envelope.encapsulatedKey(), 7), envelope.encryptedEventKey(),
       kRecipientPrivate},
      {"ciphertext", kEventAad, kEventInfo, envelope.encapsulatedKey(), flip(envelope.encryptedEventKey(), 0),
       kRecipientPrivate},
      {"tag", kEventAad, kEventInfo, envelope.encapsulatedKey(), flip(envelope.encryptedEventKey(), 47),
       kRecipientPrivate},
      {"other recipient", kEventAad, kEventInfo, envelope.encapsulatedKey(), envelope.encryptedEventKey(),
       flip(kRecipientPrivate, 9)},
  };
  // The alterations keep all lengths intact, so the length checks pass and the mismatch is left
  // for authentication to find.
  for (const Case &c : cases) {
    EXPECT_EQ(failureOf([&] {
                (void)hpke.open(byteView(c.aad), CloudMediaHpkeEnvelope(byteView(c.enc), byteView(c.encrypted)),
                                byteView(c.info), byteView(c.privateKey));
              }),
              CloudMediaHpkeFailure::authenticationFailed)
        << c.name;
  }
}

TEST(CloudMediaHpkeTest, RefusesBadInputsLowOrderKeysAndFailingEntropy) {
  const CloudMediaHpke hpke;
  // 65536 bytes is the longest accepted info or additional data; one more byte gives the 65537
  // that the first two cases expect to be refused.
  const QByteArray limit(65536, 'i');
  // Uses the repeatable form, so these cases do not depend on an entropy source.
  const auto sealWith = [&](const QByteArray &aad, const QByteArray &eventKey, const QByteArray &info,
                            const QByteArray &recipient) {
    return hpke.sealForExactRetry(byteView(aad), byteView(eventKey), byteView(info), byteView(recipient));
  };
  // Both fields are at the limit together, which shows that it applies to each field and not to
  // their sum.
  EXPECT_NO_THROW(sealWith(limit, kEventKey, limit, kRecipientPublic));
  struct Case {
    const char *name;
    QByteArray aad, eventKey, info, recipient;
    CloudMediaHpkeFailure failure;
  };
  // Each case spoils one input and keeps the others valid, so the failure kind has one cause. The
  // last two recipients have the right length but are low-order points: X25519 with a clamped
  // scalar maps them to an all-zero secret, hence invalidPublicKey rather than invalidInput.
  const Case cases[] = {
      {"long info", kEventAad, kEventKey, limit + "i", kRecipientPublic, CloudMediaHpkeFailure::invalidInput},
      {"long aad", limit + "a", kEventKey, kEventInfo, kRecipientPublic, CloudMediaHpkeFailure::invalidInput},
      {"empty info", kEventAad, kEventKey, QByteArray(), kRecipientPublic, CloudMediaHpkeFailure::invalidInput},
      {"empty aad", QByteArray(), kEventKey, kEventInfo, kRecipientPublic, CloudMediaHpkeFailure::invalidInput},
      {"short event key", kEventAad, kEventKey.left(31), kEventInfo, kRecipientPublic,
       CloudMediaHpkeFailure::invalidInput},
      {"long recipient", kEventAad, kEventKey, kEventInfo, kRecipientPublic + "x", CloudMediaHpkeFailure::invalidInput},
      {"zero recipient", kEventAad, kEventKey, kEventInfo, QByteArray(32, '\0'),
       CloudMediaHpkeFailure::invalidPublicKey},
      {"order-8 recipient", kEventAad, kEventKey, kEventInfo,
       hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
       CloudMediaHpkeFailure::invalidPublicKey},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(failureOf([&] { sealWith(c.aad, c.eventKey, c.info, c.recipient); }), c.failure) << c.name;
  }
  // 47 bytes is one short of key plus tag, and the envelope constructor itself refuses it before
  // any open call.
  EXPECT_EQ(failureOf([] { CloudMediaHpkeEnvelope(byteView(QByteArray(32, 'e')), byteView(QByteArray(47, 'c'))); }),
            CloudMediaHpkeFailure::invalidInput);

  // Custom entropy sources: this one returns 31 bytes whatever size is asked for, the next throws.
  // Both must surface as entropyUnavailable, so the std::runtime_error does not reach the caller
  // as such.
  const CloudMediaHpke shortSource([](std::size_t) { return qf::SecretBytes(31, 7); });
  const CloudMediaHpke failingSource([](std::size_t) -> qf::SecretBytes { throw std::runtime_error("no entropy"); });
  for (const CloudMediaHpke *broken : {&shortSource, &failingSource}) {
    EXPECT_EQ(failureOf([&] {
                broken->seal(byteView(kEventAad), byteView(kEventKey), byteView(kEventInfo),
                             byteView(kRecipientPublic));
              }),
              CloudMediaHpkeFailure::entropyUnavailable);
  }
  try {
    sealWith(QByteArray(), kEventKey, kEventInfo, kRecipientPublic);
  } catch (const CloudMediaHpkeException &error) {
    // The text gives the failure kind and a fixed marker in place of details, so input bytes do
    // not end up in logs through it.
    EXPECT_STREQ(error.what(), "CloudMediaHpkeException(invalidInput; details: [REDACTED])");
  }
  EXPECT_EQ(CloudMediaHpkeEnvelope(byteView(QByteArray(32, 'e')), byteView(QByteArray(48, 'c'))).toString(),
            "CloudMediaHpkeEnvelope(encapsulatedKey: [REDACTED], encryptedEventKey: [REDACTED])");
}

TEST(ErasableX25519KeyPairTest, ClampsErasesAndRefusesUseAfterDestroy) {
  // All bits are set so that clamping shows: byte 0 becomes 0xf8 and byte 31 becomes 0x7f.
  const QByteArray seed(32, '\xff');
  qf::ErasableX25519KeyPair pair = qf::ErasableX25519KeyPair::fromSeed(byteView(seed));
  const qf::SecretBytes clamped = qf::clampX25519PrivateKey(byteView(seed));
  // The pair holds the clamped form, so the raw seed no longer matches. The public key is the same
  // for both, because X25519 clamps its scalar anyway.
  EXPECT_TRUE(pair.privateKeyEquals(byteView(clamped)));
  EXPECT_FALSE(pair.privateKeyEquals(byteView(seed)));
  EXPECT_EQ(pair.publicKey(), qf::x25519PublicKey(byteView(seed)));
  // The callback's result is handed back to the caller. An exception from the callback also passes
  // through, and the pair stays usable, as the sharedSecret call below shows.
  EXPECT_EQ(pair.usePrivateKey([](qf::ByteView key) { return qf::toSecretBytes(key); }), clamped);
  EXPECT_THROW(pair.usePrivateKey([](qf::ByteView) -> int { throw std::runtime_error("callback"); }),
               std::runtime_error);
  EXPECT_EQ(pair.sharedSecret(byteView(kRecipientPublic)), qf::x25519(byteView(seed), byteView(kRecipientPublic)));
  try {
    (void)pair.sharedSecret(byteView(kRecipientPublic.left(31)));
    // Reached only if nothing was thrown; without it a missing length check would go unnoticed.
    ADD_FAILURE();
  } catch (const std::invalid_argument &error) {
    EXPECT_STREQ(error.what(), "remotePublicKey: Must contain 32 bytes");
  }
  try {
    (void)qf::ErasableX25519KeyPair::fromSeed(byteView(seed + "x"));
    ADD_FAILURE();
  } catch (const std::invalid_argument &error) {
    EXPECT_STREQ(error.what(), "seed: Must contain 32 bytes");
  }

  // Destroying twice is allowed. Afterwards even publicKey throws, although it reveals no secret,
  // so callers must fetch what they need first.
  pair.destroy();
  pair.destroy();
  EXPECT_TRUE(pair.isDestroyed());
  EXPECT_THROW((void)pair.publicKey(), qf::X25519KeyPairDestroyed);
  EXPECT_THROW((void)pair.sharedSecret(byteView(kRecipientPublic)), qf::X25519KeyPairDestroyed);
  EXPECT_THROW((void)pair.privateKeyEquals(byteView(clamped)), qf::X25519KeyPairDestroyed);
  try {
    pair.usePrivateKey([](qf::ByteView) { return 0; });
    ADD_FAILURE();
  } catch (const std::logic_error &error) {
    // Caught through std::logic_error, so the exception for a destroyed pair has to derive from
    // that type.
    EXPECT_STREQ(error.what(), "X25519 key pair has been destroyed");
  }
}

}  // namespace
