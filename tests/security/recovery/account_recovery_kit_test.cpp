// The Recovery Kit as a user meets it: its manual code written and read back exactly, every
// damaged or non-canonical code refused with its code, generation from a random source that breaks
// its promise, the one transcript a kit signs, and the public identity checks a redemption relies on.
#include "security/recovery/account_recovery_kit.h"

#include "core/constant_time_bytes.h"
#include "core/encoding/canonical_base64url.h"
#include "security/crypto/p256.h"
#include "security/crypto/sha256.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qf {
namespace {

// Kit and encoding failures are separate exception types, so choosing a helper also asserts which
// layer refused. An accepted call yields nullopt.
constexpr auto kitCodeOf = testing::codeOf<AccountRecoveryKitException>;
constexpr auto encodingCodeOf = testing::codeOf<AccountRecoveryEncodingException>;

const QString kAccount = QStringLiteral("AAECAwQFBgcICQoLDA0ODw");
const QString kSpace = QStringLiteral("EBESExQVFhcYGRobHB0eHw");
// n, the order of the P-256 group, big-endian.
const QByteArray kOrder = QByteArray::fromHex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");

// Makes a fresh SecretBytes for each kit, since the constructor takes the key in that type while
// the tests keep theirs as a QByteArray. The length is not checked, so wrong sizes reach the
// constructor.
SecretBytes scalarBytes(const QByteArray &bytes) { return SecretBytes(bytes.begin(), bytes.end()); }

QByteArray methodOf(char fill) { return QByteArray(16, fill); }

// The method id is fixed, so kits built from the same key and generation are identical and their
// codes can be compared or altered predictably.
AccountRecoveryKit kitWith(const QByteArray &key, qint64 generation = 1) {
  return AccountRecoveryKit(kAccount, generation, kSpace, methodOf('\x07'), scalarBytes(key));
}

QByteArray oneKey() { return QByteArray::fromHex("0101010101010101010101010101010101010101010101010101010101010101"); }

// A code over a payload of our choosing, with a correct checksum.
QString codeOverPayload(const QByteArray &payload) {
  // Because the checksum is computed over the given payload, a refusal of such a code must come
  // from the payload's own form.
  return QStringLiteral("QF-RK1.") + canonicalBase64Url(payload) + QLatin1Char('.') +
         canonicalBase64Url(recoveryKitChecksum(std::span<const std::uint8_t>(
             reinterpret_cast<const std::uint8_t *>(payload.constData()), static_cast<std::size_t>(payload.size()))));
}

QByteArray payloadOf(const QString &code) {
  // Neither the prefix QF-RK1 nor base64url text contains a dot, so the split gives prefix,
  // payload and checksum, and index 1 is the payload.
  return QByteArray::fromBase64(code.split(QLatin1Char('.'))[1].toLatin1(),
                                QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

TEST(AccountRecoveryKitTest, AGeneratedKitRoundTripsThroughItsManualCode) {
  const AccountRecoveryKit kit = AccountRecoveryKit::generate(kAccount, 1, kSpace);
  const QString code = kit.manualCode();
  // With a one-digit generation the payload is 150 bytes: 63 for the ids and names around the key
  // and method would not suffice, so count 109 characters of encoded values (22 + 43 + 22 + 22)
  // plus 41 of JSON framing and generation. That encodes to 200 characters; with the 7-character
  // prefix, a dot and a 7-character checksum the code has 215.
  EXPECT_EQ(code.size(), 215);
  EXPECT_TRUE(code.startsWith(QStringLiteral("QF-RK1.")));
  const QByteArray payload = payloadOf(code);
  // These checks pin the spelling and the order of the members. The checksum covers these bytes,
  // so a writer that reordered them would produce a different code for the same kit.
  EXPECT_TRUE(payload.startsWith(R"({"v":1,"m":")"));
  EXPECT_NE(payload.indexOf(R"(","k":")"), -1);
  EXPECT_TRUE(payload.endsWith(R"(","g":1})"));
  const AccountRecoveryKit parsed = AccountRecoveryKit::parseManualCode(code);
  EXPECT_TRUE(parsed.hasSameSecretMaterial(kit));
  EXPECT_TRUE(constantTimeBytesEqual(parsed.privateKey(), kit.privateKey()));
  EXPECT_EQ(parsed.manualCode(), code);
  // The 91 bytes are the fixed 27-byte prefix followed by two 32-byte coordinates.
  EXPECT_EQ(kit.publicKeySpki().size(), 91);
  EXPECT_EQ(kit.fingerprintSha256(), sha256(kit.publicKeySpki()));
  // The printed form shows only version and generation, so logging a kit reveals neither its
  // secret nor its identifiers.
  EXPECT_EQ(kit.printed(),
            "AccountRecoveryKit(version: 1, methodId: [REDACTED], privateKey: [REDACTED], accountId: [REDACTED], "
            "homeSpaceId: [REDACTED], generation: 1, publicKeySpki: [REDACTED], fingerprintSha256: [REDACTED])");
  // The highest generation has ten digits, nine more than 1. The payload grows from 150 to 159
  // bytes, its encoding from 200 to 212 characters, and the code from 215 to 227.
  EXPECT_EQ(AccountRecoveryKit::generate(kAccount, kMaxRecoveryKitGeneration, kSpace).manualCode().size(), 227);
}

TEST(AccountRecoveryKitTest, ThePublicIdentityIsTheKeysOwn) {
  const AccountRecoveryKit kit = kitWith(oneKey());
  const P256PrivateKey key = P256PrivateKey::fromScalar(byteView(oneKey()));
  EXPECT_EQ(kit.publicKeySpki(), key.publicKey().spki());
  EXPECT_EQ(kit.publicKeySpki().left(27), toByteArray(p256SpkiPrefix()));
  // Account and space are swapped on purpose. The public identity depends on the key alone and
  // stays the same, whereas hasSameSecretMaterial also compares the scope and so turns false.
  const AccountRecoveryKit moved = kit.withAuthoritativeScope(kSpace, kAccount);
  EXPECT_EQ(moved.fingerprintSha256(), kit.fingerprintSha256());
  EXPECT_TRUE(moved.hasSameRecoveryKey(kit));
  EXPECT_FALSE(moved.hasSameSecretMaterial(kit));
  // The new scope goes through the same checks as at construction, so a malformed account id
  // cannot enter by this way.
  EXPECT_EQ(kitCodeOf([&] { (void)kit.withAuthoritativeScope(QStringLiteral("short"), kSpace); }),
            "invalid_account_id");
}

TEST(AccountRecoveryKitTest, DamagedOrNonCanonicalCodesAreRefusedWithTheirCode) {
  const QString code = kitWith(oneKey()).manualCode();
  const QStringList parts = code.split(QLatin1Char('.'));
  QString flipped = code;
  // A character in the middle of the payload changed to another that still decodes canonically.
  const qsizetype at = 7 + 40;
  // Taking B when the character is already A guarantees a real change. The code keeps its shape,
  // so only the checksum can catch it.
  flipped[at] = flipped[at] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
  // Only the flipped character reaches the checksum error. The others fail on shape: the parser
  // does not trim white space, fold letter case, accept padding or skip text before the prefix,
  // and it wants exactly three parts, none of them empty.
  const struct {
    QString text;
    const char *code;
  } cases[] = {
      {flipped, "recovery_code_checksum_mismatch"},
      {code + QStringLiteral(" "), "invalid_recovery_code"},
      {code + QStringLiteral("\n"), "invalid_recovery_code"},
      {QStringLiteral("qf-rk1.") + parts[1] + "." + parts[2], "invalid_recovery_code"},
      {code + QStringLiteral(".AA"), "invalid_recovery_code"},
      {code + QStringLiteral("="), "invalid_recovery_code"},
      {QStringLiteral("QF-RK1.") + parts[1] + "." + parts[2] + "=", "invalid_recovery_code"},
      {QStringLiteral("https://QF-RK1.") + parts[1], "invalid_recovery_code"},
      {QStringLiteral("QF-RK1.") + parts[1], "invalid_recovery_code"},
      {QString(), "invalid_recovery_code"},
      {QString(1025, QLatin1Char('A')), "invalid_recovery_code"},
      {QStringLiteral("QF-RK1..AAAAAAA"), "invalid_recovery_code"},
  };
  for (const auto &entry : cases) {
    EXPECT_EQ(kitCodeOf([&] { (void)AccountRecoveryKit::parseManualCode(entry.text); }), entry.code)
        << entry.text.toStdString();
  }
}

TEST(AccountRecoveryKitTest, PayloadsWithACorrectChecksumButAnotherFormAreRefused) {
  const std::string m = canonicalBase64Url(methodOf('\x07')).toStdString();
  const std::string k = canonicalBase64Url(oneKey()).toStdString();
  const std::string a = kAccount.toStdString();
  const std::string h = kSpace.toStdString();
  const std::string good =
      R"({"v":1,"m":")" + m + R"(","k":")" + k + R"(","a":")" + a + R"(","h":")" + h + R"(","g":1})";
  // Shows that the hand-written form is accepted, so the variants below are refused for what they
  // change and not for a mistake in the template.
  EXPECT_NO_THROW(AccountRecoveryKit::parseManualCode(codeOverPayload(QByteArray::fromStdString(good))));
  const std::string zero16 = canonicalBase64Url(QByteArray(16, '\0')).toStdString();
  const std::string m15 = canonicalBase64Url(QByteArray(15, '\x07')).toStdString();
  const std::string payloads[] = {
      R"({"m":")" + m + R"(","v":1,"k":")" + k + R"(","a":")" + a + R"(","h":")" + h + R"(","g":1})",
      R"({"v": 1,"m":")" + m + R"(","k":")" + k + R"(","a":")" + a + R"(","h":")" + h + R"(","g":1})",
      R"({"v":1,"m":")" + m + R"(","k":")" + k + R"(","a":")" + a + R"(","h":")" + h + R"(","g":1.0})",
      R"({"v":2,"m":")" + m + R"(","k":")" + k + R"(","a":")" + a + R"(","h":")" + h + R"(","g":1})",
      R"({"v":1,"m":")" + m + R"(","k":")" + k + R"(","a":")" + a + R"(","h":")" + h + R"(","g":1,"x":0})",
      R"({"v":1,"m":")" + m15 + R"(","k":")" + k + R"(","a":")" + a + R"(","h":")" + h + R"(","g":1})",
      R"({"v":1,"m":")" + zero16 + R"(","k":")" + k + R"(","a":")" + a + R"(","h":")" + h + R"(","g":1})",
      R"({"v":1,"m":")" + m + R"(","k":")" + k + R"(","a":")" + a + R"(","h":")" + h + R"(","g":0})",
      R"({"v":1,"m":")" + m + R"(","k":")" + k + R"(","a":")" + a + R"(","h":")" + h + R"(","g":"1"})",
      R"({"v":1,"m":")" + m + R"(","k":")" + k + R"(","a":"\u0041)" + a.substr(1) + R"(","h":")" + h + R"(","g":1})",
      "not json at all",
      std::string("{\"v\":1,\"m\":\"\xff\"}"),
  };
  for (const std::string &payload : payloads) {
    // Field errors are folded into one code here. A zero method id or generation 0 has its own
    // code when passed to the constructor, but inside a manual code both read as
    // invalid_recovery_code.
    EXPECT_EQ(kitCodeOf([&] {
                (void)AccountRecoveryKit::parseManualCode(codeOverPayload(QByteArray::fromStdString(payload)));
              }),
              "invalid_recovery_code")
        << payload;
  }
}

TEST(AccountRecoveryKitTest, ConstructionChecksEachFieldInOrder) {
  // The order ends in 0x51, so lowering the last byte to 0x50 needs no borrow. The result is the
  // largest scalar that is still a valid private key.
  const QByteArray orderMinusOne = [] {
    QByteArray value = kOrder;
    value[31] = static_cast<char>(value[31] - 1);
    return value;
  }();
  // The early rows leave several fields wrong at once, and each row repairs one more, so the
  // expected code fixes the order of the checks: account, space, generation, method, key. An empty
  // code marks a row that must be accepted, as with the order minus one and the highest
  // generation.
  const struct {
    QString account;
    QString space;
    qint64 generation;
    QByteArray method;
    QByteArray key;
    const char *code;
  } cases[] = {
      {"short", "short", 0, QByteArray(), QByteArray(), "invalid_account_id"},
      {kAccount, "short", 0, QByteArray(), QByteArray(), "invalid_home_space_id"},
      {kAccount, kSpace, 0, QByteArray(), QByteArray(), "invalid_generation"},
      {kAccount, kSpace, kMaxRecoveryKitGeneration + 1, methodOf(7), oneKey(), "invalid_generation"},
      {kAccount, kSpace, 1, QByteArray(), QByteArray(), "invalid_method_id"},
      {kAccount, kSpace, 1, QByteArray(16, '\0'), oneKey(), "invalid_method_id"},
      {kAccount, kSpace, 1, methodOf(7), QByteArray(32, '\0'), "invalid_private_key"},
      {kAccount, kSpace, 1, methodOf(7), kOrder, "invalid_private_key"},
      {kAccount, kSpace, 1, methodOf(7), QByteArray(31, '\x01'), "invalid_private_key"},
      {kAccount, kSpace, 1, methodOf(7), orderMinusOne, ""},
      {kAccount, kSpace, kMaxRecoveryKitGeneration, methodOf(7), oneKey(), ""},
  };
  for (const auto &entry : cases) {
    const auto code = kitCodeOf([&] {
      (void)AccountRecoveryKit(entry.account, entry.generation, entry.space, entry.method, scalarBytes(entry.key));
    });
    EXPECT_EQ(code.value_or(""), entry.code) << entry.code;
  }
}

TEST(AccountRecoveryKitTest, GenerationRefusesARandomSourceThatBreaksItsPromise) {
  int draws = 0;
  // Requests for 16 bytes, the method id, get a valid answer, and other lengths get the value
  // under test, so the scalar is what fails. The inner lambda copies value because the parameter
  // is gone once the outer one returns; draws is shared by reference.
  const auto counting = [&](std::vector<int> value) {
    return [&, value](std::size_t length) {
      ++draws;
      return length == 16 ? std::vector<int>(16, 9) : value;
    };
  };
  EXPECT_EQ(kitCodeOf([&] {
              (void)AccountRecoveryKit::generate(kAccount, 1, kSpace,
                                                 [](std::size_t) { return std::vector<int>(16, 0); });
            }),
            "entropy_unavailable");
  // Asked for 16 values, the source returns 15. A short answer is refused, not padded.
  EXPECT_EQ(kitCodeOf([&] {
              (void)AccountRecoveryKit::generate(kAccount, 1, kSpace,
                                                 [](std::size_t) { return std::vector<int>(15, 1); });
            }),
            "entropy_unavailable");
  // The source returns ints, so a value such as 300 can be seen as outside a byte; narrowing it
  // without a check would turn it into 44.
  EXPECT_EQ(
      kitCodeOf([&] { (void)AccountRecoveryKit::generate(kAccount, 1, kSpace, counting(std::vector<int>(32, 300))); }),
      "entropy_unavailable");
  draws = 0;
  std::vector<int> orderValues;
  // The cast through unsigned char matters: where char is signed, 0xFF would otherwise become -1
  // and fail as a non-byte before the comparison with the order was reached.
  for (char byte : kOrder) orderValues.push_back(static_cast<unsigned char>(byte));
  EXPECT_EQ(kitCodeOf([&] { (void)AccountRecoveryKit::generate(kAccount, 1, kSpace, counting(orderValues)); }),
            "entropy_unavailable");
  // One draw for the method id and 128 for the scalar. A value equal to the order is drawn again,
  // but the limit keeps a stuck source from looping forever.
  EXPECT_EQ(draws, 1 + 128);
  // A scalar whose half repeats the method id is drawn again.
  std::vector<int> repeating(32, 9);
  // The first sixteen bytes still equal the method id of nines, while the last byte makes the
  // second half differ. One matching half is therefore enough to reject the scalar.
  repeating[31] = 1;
  draws = 0;
  EXPECT_EQ(kitCodeOf([&] { (void)AccountRecoveryKit::generate(kAccount, 1, kSpace, counting(repeating)); }),
            "entropy_unavailable");
  // A generation out of range is refused before anything is drawn.
  draws = 0;
  EXPECT_EQ(kitCodeOf([&] {
              (void)AccountRecoveryKit::generate(kAccount, kMaxRecoveryKitGeneration + 1, kSpace, counting(repeating));
            }),
            "invalid_generation");
  EXPECT_EQ(draws, 0);
}

TEST(AccountRecoveryKitTest, TheKitSignsOnlyRecoveryAuthorizations) {
  const AccountRecoveryKit kit = kitWith(oneKey());
  // A signable transcript is the label, a NUL and at least one byte of body. The refused inputs
  // below each break one of these parts.
  QByteArray transcript(kRecoveryAuthorizationLabel);
  transcript.append('\0');
  transcript.append(QByteArray(100, '\x42'));
  const QByteArray signature = kit.signAuthorizationTranscript(transcript);
  EXPECT_EQ(signature.size(), 64);
  // For a valid pair (r, s), the pair (r, n - s) verifies too. Keeping s in the lower half leaves
  // one accepted form of each signature.
  EXPECT_TRUE(isLowSP256Signature(byteView(signature)));
  EXPECT_EQ(kit.signAuthorizationTranscript(transcript), signature) << "deterministic nonces";
  EXPECT_TRUE(verifyP256Signature(byteView(kit.publicKeySpki()), byteView(transcript), byteView(signature)));

  QByteArray configure("quillfence-account-recovery-configure-v1");
  configure.append('\0').append(QByteArray(100, '\x42'));
  QByteArray destination("quillfence-account-recovery-destination-v1");
  destination.append('\0').append(QByteArray(100, '\x42'));
  QByteArray bare(kRecoveryAuthorizationLabel);
  bare.append('\0');
  // Two inputs carry the label of another message kind, one stops right after the NUL, and one has
  // an X where the NUL belongs. Checking only that the text starts with the label would let the
  // last two through.
  for (const QByteArray &other :
       {configure, destination, bare, QByteArray(kRecoveryAuthorizationLabel) + "X" + QByteArray(10, 'a')}) {
    EXPECT_EQ(kitCodeOf([&] { (void)kit.signAuthorizationTranscript(other); }), "invalid_recovery_transcript");
  }
}

TEST(AccountRecoveryKitTest, PrivateScalarConflicts) {
  const AccountRecoveryKit kit = kitWith(oneKey());
  // A scalar of 31 or 33 bytes cannot be compared with the 32-byte key and is reported as a
  // conflict, so a wrong length errs towards refusal. Of the 32-byte values, only the kit's own
  // key of ones conflicts here.
  EXPECT_TRUE(kit.conflictsWithPrivateScalar(std::vector<int>(31, 1)));
  EXPECT_TRUE(kit.conflictsWithPrivateScalar(std::vector<int>(33, 1)));
  EXPECT_TRUE(kit.conflictsWithPrivateScalar(std::vector<int>(32, 1)));
  EXPECT_FALSE(kit.conflictsWithPrivateScalar(std::vector<int>(32, 2)));
}

TEST(AccountRecoveryEncodingTest, CanonicalBase64UrlWithBounds) {
  // Two characters carry 12 bits: 8 for the byte and 4 spare bits that must be zero. AB would
  // decode to the same zero byte but leaves a spare bit set, so it is refused below.
  EXPECT_EQ(decodeCanonicalRecoveryBase64Url(QStringLiteral("AA")), QByteArray(1, '\0'));
  // The last rows test the bounds, not the text. AA is one byte, so an expected length of 2 or -1
  // fails, a minimum of 2 above a maximum of 1 is refused, and the three bytes of AAAA exceed a
  // maximum of 2. Empty text is refused even with a minimum of 0.
  const struct {
    QString text;
    std::optional<qsizetype> expected;
    qsizetype minimum;
    qsizetype maximum;
  } refused[] = {
      {QStringLiteral("AB"), std::nullopt, 0, 65536},
      {QStringLiteral(""), std::nullopt, 0, 65536},
      {QStringLiteral("AA=="), std::nullopt, 0, 65536},
      {QStringLiteral("A+"), std::nullopt, 0, 65536},
      {QStringLiteral("A"), std::nullopt, 0, 65536},
      {QStringLiteral("AA"), 2, 0, 65536},
      {QStringLiteral("AA"), -1, 0, 65536},
      {QStringLiteral("AA"), std::nullopt, 2, 1},
      {QStringLiteral("AAAA"), std::nullopt, 0, 2},
  };
  for (const auto &entry : refused) {
    EXPECT_EQ(encodingCodeOf([&] {
                (void)decodeCanonicalRecoveryBase64Url(entry.text, entry.expected, entry.minimum, entry.maximum);
              }),
              "invalid_encoding")
        << entry.text.toStdString();
  }
  // Encoding too many bytes raises the kit exception, unlike the decoding failures above, hence
  // the other helper.
  EXPECT_EQ(kitCodeOf([] { (void)canonicalRecoveryBase64Url(QByteArray(65537, 'a')); }), "invalid_bytes");
  // 258 is 1 * 256 + 2, so the big-endian bytes end in 01 02. The first value too large is 2 to
  // the power 256, which would need a 33rd byte.
  EXPECT_EQ(encodeRecoveryUnsignedBigInt(Botan::BigInt(258)).toHex().right(4), "0102");
  EXPECT_EQ(encodingCodeOf([] { (void)encodeRecoveryUnsignedBigInt(Botan::BigInt::power_of_2(256)); }),
            "invalid_integer");
  EXPECT_EQ(encodingCodeOf([] { (void)encodeRecoveryUnsignedBigInt(-Botan::BigInt(1)); }), "invalid_integer");
  // Empty input decodes to zero here, although the base64url decoder refuses empty text.
  EXPECT_EQ(decodeRecoveryUnsignedBigInt(QByteArray()), Botan::BigInt(0));
}

TEST(AccountRecoveryEncodingTest, PublicIdentitiesAreCheckedWhole) {
  const AccountRecoveryKit kit = kitWith(oneKey());
  const QByteArray spki = kit.publicKeySpki();
  const QByteArray fingerprint = kit.fingerprintSha256();
  EXPECT_NO_THROW(validateRecoveryP256PublicIdentity(fingerprint, spki));
  QByteArray badHeader = spki;
  badHeader[3] = 0x14;
  QByteArray offCurve = spki;
  // Byte 90 is the last of the Y coordinate. Flipping its lowest bit keeps the length and header
  // right, so only the curve equation can reveal the change.
  offCurve[90] = static_cast<char>(offCurve[90] ^ 1);
  QByteArray origin = spki.left(27) + QByteArray(64, '\0');
  // The altered keys come with a fingerprint computed over their altered bytes, so they are
  // refused for the key itself and not for a mismatch. The row with 32 bytes of 0x01 does the
  // reverse: a good key with a fingerprint of the right length but the wrong value.
  const struct {
    QByteArray fingerprint;
    QByteArray spki;
  } cases[] = {
      {fingerprint, spki.left(90)},   {fingerprint.left(31), spki}, {sha256(badHeader), badHeader},
      {QByteArray(32, '\x01'), spki}, {sha256(offCurve), offCurve}, {sha256(origin), origin},
  };
  for (const auto &entry : cases) {
    EXPECT_EQ(kitCodeOf([&] { validateRecoveryP256PublicIdentity(entry.fingerprint, entry.spki); }),
              "invalid_destination_identity");
  }
  // Starting at offset 26 keeps the last prefix byte, the marker of an uncompressed point, and so
  // passes 65 bytes: the marker and both coordinates.
  EXPECT_TRUE(isP256PointOnCurve(spki.mid(26)));
  EXPECT_FALSE(isP256PointOnCurve(offCurve.mid(26)));
}

}  // namespace
}  // namespace qf
