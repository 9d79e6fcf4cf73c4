/*
 * Checks the two written forms of a pairing offer, a JSON text for the QR code and a dotted manual
 * key, and the one decode() that reads both. Offers built by offer() become payloads through
 * fromOffer(), are written out, decoded again and compared with expectSame(). Refused texts go
 * through decodeFailure(), which turns the thrown exception into its code so that a table row can
 * state it. The constants describe one valid offer, and many bad inputs are that offer's texts
 * with a single piece replaced.
 */
#include "pairing/payload/pairing_transfer_payload.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

// Occurs once in each written form, so the refusal table can replace it and be sure that only the
// pair id field changes.
const QString kPairId = QStringLiteral("abcdefgh12345678ABCDEFGH");
// The canonical text of the bytes 00..0f; the "x" variant decodes to the same length but sets one
// of the two spare low bits, so it passes the pairing-secret rule without being canonical.
const QString kSecret = QStringLiteral("AARBQzMONluMUJxQMD0THd");
// 22 Base64 characters carry 132 bits, four more than 16 bytes need. The last character "w" is 48
// (110000) and "x" is 49 (110001), so the two texts differ only in a bit that decoding drops.
const QString kLooseSecret = QStringLiteral("AAZAYvRHJuqIBWzVIB8NFc");
// 2026-12-13T12:00:00Z.
constexpr qint64 kExpiryMicros = 1797163200000000LL;

// The defaults give a fully valid offer, so a test names only the value it wants to vary or break.
// Nothing is checked here; the rules apply later, in fromOffer().
PairingOffer offer(PairingPurpose purpose, qint64 expiryMicros = kExpiryMicros, QString secret = kSecret,
                   QString pairId = kPairId) {
  return PairingOffer{std::move(pairId), std::move(secret), utcFromEpochMicros(expiryMicros), purpose};
}

// Returns the refusal code, or "decoded" when the text is accepted, so a row that expects a
// refusal fails visibly instead of passing unnoticed. An exception of another type is not caught
// and fails the test.
std::string decodeFailure(const QString &text) {
  try {
    PairingTransferPayload::decode(text);
  } catch (const PairingPayloadException &failure) {
    return failure.code();
  }
  return "decoded";
}

// Compares expiries as epoch microseconds, so a loss below the millisecond shows. The version is
// left out; the tests that care about it check it themselves.
void expectSame(const PairingTransferPayload &a, const PairingTransferPayload &b) {
  EXPECT_EQ(a.pairId(), b.pairId());
  EXPECT_EQ(a.pairingSecret(), b.pairingSecret());
  EXPECT_EQ(a.purpose(), b.purpose());
  EXPECT_EQ(epochMicros(a.expiresAt()), epochMicros(b.expiresAt()));
}

// Runs 3 purposes with 6 expiries, 18 payloads in all, each through both written forms.
TEST(PairingTransferPayloadTest, QrTextAndManualKeyRoundTripEveryPurposeToTheMicrosecond) {
  // The second value needs six fraction digits in the QR text, 0 and -1 sit on either side of the
  // epoch, so the key's number also turns negative, and the last two are the limits of the
  // accepted range.
  const qint64 expiries[] = {kExpiryMicros, kExpiryMicros + 123456, 0, -1, kMaxUtcMicros, kMinUtcMicros};
  for (const auto purpose :
       {PairingPurpose::legacyLive, PairingPurpose::cameraEnrollment, PairingPurpose::accountDeviceTransfer}) {
    for (const qint64 expiry : expiries) {
      SCOPED_TRACE(pairingPurposeWire(purpose).toStdString() + " " + std::to_string(expiry));
      // Built straight from the offer, not from a text, so each decoded form is measured against
      // the source and an error shared by both forms cannot hide.
      const auto original = PairingTransferPayload::fromOffer(offer(purpose, expiry));
      expectSame(PairingTransferPayload::decode(original.encoded()), original);
      expectSame(PairingTransferPayload::decode(original.manualKey()), original);
      // Writing a decoded payload must give back the identical text, which is stricter than equal
      // fields: a second spelling of the same value would fail here.
      EXPECT_EQ(PairingTransferPayload::decode(original.manualKey()).manualKey(), original.manualKey());
      EXPECT_EQ(PairingTransferPayload::decode(original.encoded()).encoded(), original.encoded());
    }
  }
}

// Compares whole strings, so key order, spacing and the number of fraction digits are pinned too.
// A round trip alone would not notice if writer and reader changed together.
TEST(PairingTransferPayloadTest, WrittenFormsAreExact) {
  const auto live = PairingTransferPayload::fromOffer(offer(PairingPurpose::legacyLive));
  EXPECT_EQ(live.version(), 1);
  // The live purpose is written as version 1 with no purpose member. Whole milliseconds print
  // three fraction digits, while the enrollment case below needs six.
  EXPECT_EQ(live.encoded(), QStringLiteral("{\"version\":1,\"pairId\":\"abcdefgh12345678ABCDEFGH\",\"pairingSecret\":"
                                           "\"AARBQzMONluMUJxQMD0THd\",\"expiresAt\":\"2026-12-13T12:00:00.000Z\"}"));
  // Five fields joined by dots: prefix, purpose letter (L live, C enrollment, A account transfer),
  // pair id, secret and expiry in base 36.
  EXPECT_EQ(live.manualKey(), QStringLiteral("QFK1.L.abcdefgh12345678ABCDEFGH.AARBQzMONluMUJxQMD0THd.hp1hdjwg00"));

  const auto enrollment =
      PairingTransferPayload::fromOffer(offer(PairingPurpose::cameraEnrollment, kExpiryMicros + 123456));
  EXPECT_EQ(enrollment.version(), 2);
  EXPECT_EQ(enrollment.encoded(),
            QStringLiteral("{\"version\":2,\"pairId\":\"abcdefgh12345678ABCDEFGH\",\"pairingSecret\":"
                           "\"AARBQzMONluMUJxQMD0THd\",\"expiresAt\":\"2026-12-13T12:00:00.123456Z\",\"purpose\":"
                           "\"camera_enrollment\"}"));
  // The added 123456 microseconds are "2n9c" in base 36. Added to the live key's ending "wg00",
  // g+n is 39, which writes 3 and carries 1, and w+2+1 is 35, or "z", giving "z39c".
  EXPECT_EQ(enrollment.manualKey(),
            QStringLiteral("QFK1.C.abcdefgh12345678ABCDEFGH.AARBQzMONluMUJxQMD0THd.hp1hdjz39c"));

  // Base-36 microseconds: "1" one microsecond after the epoch, "z" 35, "10" 36, "-1" one before.
  const struct {
    qint64 micros;
    const char *field;
  } expiryFields[] = {{0, "0"}, {1, "1"}, {35, "z"}, {36, "10"}, {-1, "-1"}};
  for (const auto &c : expiryFields) {
    const QString key =
        PairingTransferPayload::fromOffer(offer(PairingPurpose::accountDeviceTransfer, c.micros)).manualKey();
    // section() with start 4 returns everything from the fifth field on, so an unexpected sixth
    // field would also make the comparison fail.
    EXPECT_EQ(key.section(QLatin1Char('.'), 4), QString::fromLatin1(c.field));
    EXPECT_TRUE(key.startsWith(QStringLiteral("QFK1.A.")));
  }
}

// Covers spellings that decode() accepts although encoded() does not write them.
TEST(PairingTransferPayloadTest, DecodingReadsOffsetsAndOldPurposeSpellings) {
  const auto offsetText = PairingTransferPayload::decode(QStringLiteral(
      "{\"version\":1,\"pairId\":\"abcdefgh12345678ABCDEFGH\",\"pairingSecret\":\"AARBQzMONluMUJxQMD0THd\","
      "\"expiresAt\":\"2026-12-13T13:00:00+01:00\"}"));
  // 13:00 at +01:00 is 12:00 UTC, so the offset must be subtracted for this to match.
  EXPECT_EQ(epochMicros(offsetText.expiresAt()), kExpiryMicros);

  // Version 2 naming the live purpose decodes, and encodes back as version 1.
  const auto v2Live = PairingTransferPayload::decode(QStringLiteral(
      "{\"version\":2,\"pairId\":\"abcdefgh12345678ABCDEFGH\",\"pairingSecret\":\"AARBQzMONluMUJxQMD0THd\","
      "\"expiresAt\":\"2026-12-13T12:00:00Z\",\"purpose\":\"legacy_live\"}"));
  EXPECT_EQ(v2Live.purpose(), PairingPurpose::legacyLive);
  // The version follows from the purpose and is not remembered from the text that was read, so a
  // decoded payload need not encode to the text it came from.
  EXPECT_EQ(v2Live.version(), 1);
  EXPECT_FALSE(v2Live.encoded().contains(QStringLiteral("purpose")));
}

// Callers can tell refusals apart only by code, so each row fixes the code as well as the refusal.
// Where a text breaks several limits, the code also shows which check comes first.
TEST(PairingTransferPayloadTest, EveryRefusalHasItsCode) {
  const QString valid = PairingTransferPayload::fromOffer(offer(PairingPurpose::legacyLive)).encoded();
  // The key of the same offer as the JSON text above, spelled out so that rows can replace its
  // fields by their literal text.
  const QString key = QStringLiteral("QFK1.L.abcdefgh12345678ABCDEFGH.AARBQzMONluMUJxQMD0THd.hp1hdjwg00");
  // Gives the valid opening members and leaves the object open: the argument must supply expiresAt
  // and the closing brace. It is copied into the result, so a temporary string's c_str() may be
  // passed.
  const auto document = [](const char *rest) {
    return QStringLiteral(
               "{\"version\":1,\"pairId\":\"abcdefgh12345678ABCDEFGH\",\"pairingSecret\":"
               "\"AARBQzMONluMUJxQMD0THd\",") +
           QString::fromUtf8(rest);
  };
  const struct {
    const char *name;
    // Rows wrap the valid text in QString(...) because replace() edits in place; the copy leaves
    // the shared text intact for the other rows.
    QString text;
    // Size checks run in order: characters, then UTF-8 bytes, then the key limit. "QFK" plus 600
    // two-byte letters is 603 characters but 1203 bytes, so it reports payload_too_large, while a
    // 197-character ASCII key reaches manual_key_too_large. Key expiries allow one spelling per
    // value, hence no leading zero, capitals or "-0". Thirteen "z" digits are about 1.7e20, above
    // the signed 64-bit limit of about 9.2e18.
    const char *code;
  } cases[] = {
      {"empty", QString(), "invalid_payload"},
      {"1025 characters", QString(1025, QLatin1Char('a')), "invalid_payload"},
      {"1025 characters of a key", QStringLiteral("QFK1.") + QString(1020, QLatin1Char('a')), "invalid_payload"},
      {"1024 characters, 2048 UTF-8 bytes", QString(1024, QChar(0x00e9)), "payload_too_large"},
      {"key-looking text over 1024 bytes", QStringLiteral("QFK") + QString(600, QChar(0x00e9)), "payload_too_large"},
      {"trailing newline", valid + QLatin1Char('\n'), "invalid_payload"},
      {"NUL and more after the document", valid + QChar(0) + QStringLiteral("x"), "invalid_payload"},
      {"leading blank", QLatin1Char(' ') + valid, "invalid_payload"},
      {"leading byte-order mark", QChar(0xfeff) + valid, "invalid_payload"},
      {"trailing no-break space", valid + QChar(0x00a0), "invalid_payload"},
      {"not JSON", QStringLiteral("hello"), "invalid_payload"},
      {"JSON array", QStringLiteral("[1]"), "invalid_payload"},
      {"duplicate key", document("\"expiresAt\":\"2026-12-13T12:00:00Z\",\"expiresAt\":\"2026-12-13T12:00:00Z\"}"),
       "invalid_payload"},
      {"version 3", QString(valid).replace(QStringLiteral("\"version\":1"), QStringLiteral("\"version\":3")),
       "invalid_payload"},
      {"version as text", QString(valid).replace(QStringLiteral("\"version\":1"), QStringLiteral("\"version\":\"1\"")),
       "invalid_payload"},
      {"version 1.0", QString(valid).replace(QStringLiteral("\"version\":1"), QStringLiteral("\"version\":1.0")),
       "invalid_payload"},
      {"version 1 with purpose", document("\"expiresAt\":\"2026-12-13T12:00:00Z\",\"purpose\":\"legacy_live\"}"),
       "invalid_payload"},
      {"version 2 without purpose",
       QString(valid).replace(QStringLiteral("\"version\":1"), QStringLiteral("\"version\":2")), "invalid_payload"},
      {"extra key", document("\"expiresAt\":\"2026-12-13T12:00:00Z\",\"note\":1}"), "invalid_payload"},
      {"unknown purpose",
       QStringLiteral("{\"version\":2,\"pairId\":\"abcdefgh12345678ABCDEFGH\",\"pairingSecret\":"
                      "\"AARBQzMONluMUJxQMD0THd\",\"expiresAt\":\"2026-12-13T12:00:00Z\",\"purpose\":\"live\"}"),
       "invalid_pairing_purpose"},
      {"purpose not text",
       QStringLiteral("{\"version\":2,\"pairId\":\"abcdefgh12345678ABCDEFGH\",\"pairingSecret\":"
                      "\"AARBQzMONluMUJxQMD0THd\",\"expiresAt\":\"2026-12-13T12:00:00Z\",\"purpose\":2}"),
       "invalid_pairing_purpose"},
      {"no zone", document("\"expiresAt\":\"2026-12-13T12:00:00\"}"), "invalid_payload"},
      {"expiry not text", document("\"expiresAt\":1797163200000}"), "invalid_payload"},
      {"expiry of 65 characters", document(("\"expiresAt\":\"" + std::string(64, '1') + "Z\"}").c_str()),
       "invalid_payload"},
      {"expiry that does not parse", document("\"expiresAt\":\"2026-13-13T12:00:00Z\"}"), "invalid_expiry"},
      {"expiry on 30 February", document("\"expiresAt\":\"2026-02-30T12:00:00Z\"}"), "invalid_expiry"},
      {"expiry with a space", document("\"expiresAt\":\"2026-12-13 12:00:00Z\"}"), "invalid_expiry"},
      {"short pair id", QString(valid).replace(kPairId, QStringLiteral("abc")), "invalid_pair_id"},
      {"pair id of 129 characters", QString(valid).replace(kPairId, QString(129, QLatin1Char('a'))), "invalid_payload"},
      {"secret of 15 bytes", QString(valid).replace(kSecret, QStringLiteral("AAXJHhBBTgyDSWcUGS6I")),
       "invalid_pairing_secret"},
      {"padded secret", QString(valid).replace(kSecret, kSecret + QStringLiteral("==")), "invalid_pairing_secret"},
      {"QFK2 is a key, never JSON", QStringLiteral("QFK2.L.abcdefgh12345678ABCDEFGH.AARBQzMONluMUJxQMD0THd.hp1hdjwg00"),
       "invalid_manual_key"},
      {"key over 192 characters", QStringLiteral("QFK1.L.") + QString(190, QLatin1Char('a')), "manual_key_too_large"},
      {"key with a space", QString(key).replace(QStringLiteral(".L."), QStringLiteral(". L.")), "invalid_manual_key"},
      {"key with a non-ASCII letter", key + QChar(0x00e9), "invalid_manual_key"},
      {"key with four fields", key.section(QLatin1Char('.'), 0, 3), "invalid_manual_key"},
      {"key with six fields", key + QStringLiteral(".x"), "invalid_manual_key"},
      {"lower-case purpose letter", QString(key).replace(QStringLiteral(".L."), QStringLiteral(".l.")),
       "invalid_manual_key_purpose"},
      {"unknown purpose letter", QString(key).replace(QStringLiteral(".L."), QStringLiteral(".X.")),
       "invalid_manual_key_purpose"},
      {"bad pair id", QString(key).replace(kPairId, QStringLiteral("short")), "invalid_manual_key_pair_id"},
      {"23-character secret", QString(key).replace(kSecret, kSecret + QLatin1Char('A')), "invalid_manual_key_secret"},
      {"non-canonical secret", QString(key).replace(kSecret, kLooseSecret), "invalid_manual_key_secret"},
      {"zero-padded expiry", QString(key).replace(QStringLiteral("hp1hdjwg00"), QStringLiteral("0hp1hdjwg00")),
       "invalid_manual_key_expiry"},
      {"upper-case expiry", QString(key).replace(QStringLiteral("hp1hdjwg00"), QStringLiteral("HP1HDJWG00")),
       "invalid_manual_key_expiry"},
      {"negative zero", QString(key).replace(QStringLiteral("hp1hdjwg00"), QStringLiteral("-0")),
       "invalid_manual_key_expiry"},
      {"beyond year 9999", QString(key).replace(QStringLiteral("hp1hdjwg00"), QStringLiteral("1xb3m9wqsqo0")),
       "invalid_manual_key_expiry"},
      {"beyond 64 bits", QString(key).replace(QStringLiteral("hp1hdjwg00"), QStringLiteral("zzzzzzzzzzzzz")),
       "invalid_manual_key_expiry"},
      {"empty expiry", QString(key).replace(QStringLiteral("hp1hdjwg00"), QString()), "invalid_manual_key_expiry"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the name identifies the row.
  for (const auto &c : cases) EXPECT_EQ(decodeFailure(c.text), c.code) << c.name;
}

// fromOffer() applies its rules before any text exists, and manualKey() adds a stricter one of its
// own.
TEST(PairingTransferPayloadTest, OfferRulesAndManualKeyLimits) {
  const struct {
    const char *name;
    // The member hides the helper of the same name only inside this struct; the rows below still
    // call the function.
    PairingOffer offer;
    const char *code;
  } refused[] = {
      {"pair id", offer(PairingPurpose::legacyLive, kExpiryMicros, kSecret, QStringLiteral("bad id!")),
       "invalid_pair_id"},
      {"secret", offer(PairingPurpose::legacyLive, kExpiryMicros, QStringLiteral("AAEC")), "invalid_pairing_secret"},
      {"expiry beyond year 9999", offer(PairingPurpose::legacyLive, kMaxUtcMicros + 1), "invalid_expiry"},
  };
  for (const auto &c : refused) {
    try {
      PairingTransferPayload::fromOffer(c.offer);
      // Reached only if fromOffer() accepted the bad offer; without it a missing exception would
      // pass silently.
      ADD_FAILURE() << c.name;
    } catch (const PairingPayloadException &failure) {
      EXPECT_EQ(failure.code(), c.code) << c.name;
    }
  }

  // A loose secret still has a QR text, but never a manual key.
  const auto loose = PairingTransferPayload::fromOffer(offer(PairingPurpose::legacyLive, kExpiryMicros, kLooseSecret));
  expectSame(PairingTransferPayload::decode(loose.encoded()), loose);
  try {
    // A valid payload can still throw here, so code that offers the manual key must handle this
    // even after fromOffer() succeeded.
    loose.manualKey();
    ADD_FAILURE();
  } catch (const PairingPayloadException &failure) {
    EXPECT_EQ(failure.code(), "invalid_manual_key_secret");
  }

  // The longest legal key: a 128-character pair id and the widest expiry field stay within 192.
  const auto longest = PairingTransferPayload::fromOffer(
      offer(PairingPurpose::accountDeviceTransfer, kMinUtcMicros, kSecret, QString(128, QLatin1Char('x'))));
  // Everything before the expiry takes 4+1+1+1+128+1+22+1 = 159 characters. A signed 64-bit number
  // needs at most 13 base-36 digits and a minus sign, so the total cannot pass 173.
  EXPECT_LE(longest.manualKey().size(), PairingTransferPayload::kMaxManualKeyCharacters);
  expectSame(PairingTransferPayload::decode(longest.manualKey()), longest);
}

// The printed payload keeps the pair id, purpose and expiry readable but puts a fixed marker in
// place of the secret. Comparing the full string means that a newly printed field has to be added
// here as well.
TEST(PairingTransferPayloadTest, PrintedFormsNeverShowTheSecret) {
  const auto payload = PairingTransferPayload::fromOffer(offer(PairingPurpose::cameraEnrollment));
  EXPECT_EQ(payload.toString(),
            QStringLiteral("PairingTransferPayload(version: 2, pairId: abcdefgh12345678ABCDEFGH, purpose: "
                           "camera_enrollment, expiresAt: 2026-12-13T12:00:00.000Z, pairingSecret: [REDACTED])"));
  // The exception prints its code alone, with none of the refused input, which could itself
  // contain a secret.
  EXPECT_EQ(PairingPayloadException("invalid_payload").printed(), "PairingPayloadException(invalid_payload)");
}

}  // namespace
}  // namespace qf
