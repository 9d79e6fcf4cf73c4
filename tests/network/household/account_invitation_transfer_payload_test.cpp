// The invitation transfer code: what the encoder writes always decodes to the same values, and the
// decoder refuses every other spelling of them with the code the failure deserves.
#include "network/household/account_invitation_transfer_payload.h"

#include "network/household/invite_creation_attempt.h"

#include "network/wire/canonical_base64url.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

namespace qf {
namespace {

// Sixteen bytes encode to 22 base64url characters without padding, and the 32 bytes of the secret
// below to 43. The refusal cases rely on this: left(21) and left(42) each cut off exactly one
// character.
const QString kPayloadSpace = canonicalBase64Url(QByteArray(16, 's'));
const QString kPayloadSecret = canonicalBase64Url(QByteArray(32, 'k'));
// This instant is 2027-01-15T08:00:00Z. It is passed in as the current time, so no result depends
// on the machine's clock.
const QDateTime kPayloadNow = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000, Qt::UTC);
// Three days and 123 ms later is 2027-01-18T08:00:00.123Z. The milliseconds are non-zero so that a
// spelling without them names a different instant.
const QDateTime kPayloadExpiry = kPayloadNow.addMSecs(3 * 86'400'000 + 123);

// Reduces a decode to one comparable string: "ok" when it returns, otherwise the code of the
// exception. An exception of another type is not caught here and fails the calling test.
std::string decodeOutcome(const QString &text) {
  try {
    AccountInvitationTransferPayload::decode(text);
    return "ok";
  } catch (const AccountInvitationTransferException &error) {
    return error.code();
  }
}

QString codeText() {
  return AccountInvitationTransferPayload::create(kPayloadExpiry, inviteSecretOf(kPayloadSecret), kPayloadSpace,
                                                  kPayloadNow)
      .encoded();
}

TEST(AccountInvitationTransferPayload, EncodedCodeDecodesToTheSameValues) {
  const auto payload = AccountInvitationTransferPayload::create(kPayloadExpiry, inviteSecretOf(kPayloadSecret),
                                                                kPayloadSpace, kPayloadNow);
  const QString text = payload.encoded();
  // The version part takes 13 characters with its brace and comma, the spaceId part 35, the
  // inviteSecret part 61 and the expiresAt part 39 with the closing brace, which adds up to 148.
  EXPECT_EQ(text.size(), 148);
  // Comparing the whole string fixes the key order, the absence of spaces and the three-digit
  // fraction as parts of the format. A single arg call fills both placeholders in one pass.
  EXPECT_EQ(text,
            QStringLiteral(R"({"version":1,"spaceId":"%1","inviteSecret":"%2","expiresAt":"2027-01-18T08:00:00.123Z"})")
                .arg(kPayloadSpace, kPayloadSecret));
  const auto decoded = AccountInvitationTransferPayload::decode(text);
  EXPECT_EQ(decoded.spaceId(), kPayloadSpace);
  EXPECT_EQ(decoded.inviteSecret(), inviteSecretOf(kPayloadSecret));
  EXPECT_EQ(decoded.expiresAt(), kPayloadExpiry);
  const std::string printed = decoded.printed();
  EXPECT_EQ(printed,
            "AccountInvitationTransferPayload(version: 1, spaceId: [REDACTED], expiresAt: "
            "2027-01-18T08:00:00.123Z, inviteSecret: [REDACTED])");
  // Stated apart from the exact text above, so the rule still holds if the wording of the printed
  // form is changed.
  EXPECT_EQ(printed.find(kPayloadSpace.toStdString()), std::string::npos);
  EXPECT_EQ(printed.find(kPayloadSecret.toStdString()), std::string::npos);
}

// The secret lives in memory that is wiped on release, in the code and in the stored attempt alike.
static_assert(std::is_same_v<std::decay_t<decltype(std::declval<AccountInvitationTransferPayload>().inviteSecret())>,
                             SecretBytes>);
// decay_t strips const and reference, so the getter may return a value or a const reference, but
// another type stops the build.
static_assert(
    std::is_same_v<std::decay_t<decltype(std::declval<InviteCreationAttempt>().inviteSecret())>, SecretBytes>);

TEST(AccountInvitationTransferPayload, DecoderRefusesEveryOtherSpelling) {
  const QString code = codeText();
  // Replaces all matches in a copy of the valid code. If the text to replace is not found, the
  // code stays valid, decodes as "ok" and the row fails, so a stale pattern cannot pass unnoticed.
  const auto with = [&code](const char *from, const char *to) {
    QString changed = code;
    changed.replace(QString::fromLatin1(from), QString::fromLatin1(to));
    return changed;
  };
  struct Case {
    const char *name;
    QString text;
    const char *code;
  };
  // The code tells which rule is broken. A fraction of .123456 does not fit whole milliseconds and
  // gives invalid_expiry, while .123000 is the right instant in the wrong spelling and gives
  // invalid_invitation. Size is seen in two ways: 513 letters are refused as invalid_invitation,
  // but 300 two-byte letters make 600 UTF-8 bytes and give invitation_too_large. The delete
  // character lands inside the key spaceId, just before its last letter.
  const Case cases[] = {
      {"trailing newline", code + "\n", "invalid_invitation"},
      {"leading space", " " + code, "invalid_invitation"},
      {"space after colon", with("\"version\":1", "\"version\": 1"), "invalid_invitation"},
      {"no milliseconds", with("08:00:00.123Z", "08:00:00Z"), "invalid_invitation"},
      {"numeric offset", with("08:00:00.123Z", "08:00:00.123+00:00"), "invalid_invitation"},
      {"six non-zero fraction digits", with("08:00:00.123Z", "08:00:00.123456Z"), "invalid_expiry"},
      {"six fraction digits, zero remainder", with("08:00:00.123Z", "08:00:00.123000Z"), "invalid_invitation"},
      {"unparsable ending in Z", with("2027-01-18T08:00:00.123Z", "soon-Z"), "invalid_expiry"},
      {"month 13", with("2027-01-18", "2027-13-18"), "invalid_expiry"},
      {"fifth key", with("{\"version\":1", "{\"extra\":0,\"version\":1"), "invalid_invitation"},
      {"missing key", with("\"version\":1,", ""), "invalid_invitation"},
      {"version 2", with("\"version\":1", "\"version\":2"), "invalid_invitation"},
      {"version 1.0", with("\"version\":1", "\"version\":1.0"), "invalid_invitation"},
      {"keys reordered",
       QStringLiteral(R"({"spaceId":"%1","version":1,"inviteSecret":"%2","expiresAt":"2027-01-18T08:00:00.123Z"})")
           .arg(kPayloadSpace, kPayloadSecret),
       "invalid_invitation"},
      {"escaped letter", with("\"version\"", "\"\\u0076ersion\""), "invalid_invitation"},
      {"21-character Space id",
       with(kPayloadSpace.toLatin1().constData(), kPayloadSpace.left(21).toLatin1().constData()), "invalid_space_id"},
      {"padded secret", with(kPayloadSecret.toLatin1().constData(), (kPayloadSecret + "=").toLatin1().constData()),
       "invalid_invite_secret"},
      {"513 characters", QString(513, QLatin1Char('a')), "invalid_invitation"},
      {"600 bytes in 300 letters", QString(300, QChar(0x00E9)), "invitation_too_large"},
      {"empty", QString(), "invalid_invitation"},
      {"not JSON", QStringLiteral("hello"), "invalid_invitation"},
      {"delete character", code.left(20) + QChar(0x7F) + code.mid(20), "invalid_invitation"},
  };
  for (const auto &c : cases) EXPECT_EQ(decodeOutcome(c.text), c.code) << c.name;
}

TEST(AccountInvitationTransferPayload, ExpiredCodeDecodesButCannotBeCreated) {
  const QDateTime past = kPayloadNow.addMSecs(-1);
  // Written by hand because create refuses a past expiry, so encoded() cannot supply this text.
  const QString text = QStringLiteral(R"({"version":1,"spaceId":"%1","inviteSecret":"%2","expiresAt":"%3"})")
                           .arg(kPayloadSpace, kPayloadSecret, invitationExpiryText(past.toMSecsSinceEpoch()));
  // decode is given no current time, so it cannot judge expiry; a caller has to compare
  // expiresAt() with a clock itself.
  EXPECT_EQ(AccountInvitationTransferPayload::decode(text).expiresAt(), past);
  const auto createOutcome = [](const QDateTime &expiry, const QString &secret, const QString &space,
                                const QDateTime &now) -> std::string {
    // inviteSecretOf runs inside the try block too, so a refusal is recorded whether it comes from
    // building the secret or from create.
    try {
      AccountInvitationTransferPayload::create(expiry, inviteSecretOf(secret), space, now);
      return "ok";
    } catch (const AccountInvitationTransferException &error) {
      return error.code();
    }
  };
  EXPECT_EQ(createOutcome(past, kPayloadSecret, kPayloadSpace, kPayloadNow), "invitation_expired");
  // An expiry equal to the current time already counts as expired; it must lie later.
  EXPECT_EQ(createOutcome(kPayloadNow, kPayloadSecret, kPayloadSpace, kPayloadNow), "invitation_expired");
  // The same instant expressed in local time is refused, so the expiry must be given in UTC and is
  // not converted.
  EXPECT_EQ(createOutcome(kPayloadExpiry.toLocalTime(), kPayloadSecret, kPayloadSpace, kPayloadNow), "invalid_expiry");
  EXPECT_EQ(createOutcome(kPayloadExpiry, kPayloadSecret.left(42), kPayloadSpace, kPayloadNow),
            "invalid_invite_secret");
  EXPECT_EQ(createOutcome(kPayloadExpiry, kPayloadSecret, QStringLiteral("home"), kPayloadNow), "invalid_space_id");
  // A null QDateTime stands for a clock that gave no time, and it has its own code instead of
  // being compared with the expiry.
  EXPECT_EQ(createOutcome(kPayloadExpiry, kPayloadSecret, kPayloadSpace, QDateTime()), "clock_unavailable");
}

}  // namespace
}  // namespace qf
