/*
 * Checks the pairing value rules without a running service: which texts the validators accept, how
 * expiry times are read and written, how service refusals become exceptions, which credentials may
 * ask for a relay lease, and what printed forms reveal. Most tests walk a table of inputs and
 * expected results, naming the failing row by its label or input. Validator outcomes are compared
 * as codes through codeOf, so a refusal for the wrong reason fails as surely as a missing one.
 * Many rows sit on either side of a limit, so moving a limit by one breaks a test.
 */
#include "domain/pairing/pair_credential.h"
#include "domain/pairing/pairing_values.h"
#include "domain/pairing/utc_micros.h"
#include "control_plane_service/pairing_test_endpoints.h"
#include "network/pairing/pair_ice_lease.h"
#include "network/pairing/pairing_api_exception.h"
#include "network/pairing/pairing_models.h"

#include <gtest/gtest.h>

#include <functional>

namespace qf {
namespace {

// Turns a check into a comparable text: the code of the PairingProtocolException it throws, or
// "accepted" if it returns. An exception of another type is not caught here, so it fails the test
// instead of passing for a refusal.
std::string codeOf(const std::function<void()> &check) {
  try {
    check();
  } catch (const PairingProtocolException &failure) {
    return failure.code();
  }
  return "accepted";
}

// Length limits are tested in pairs, such as pair ids of 128 and 129 characters or tokens of 4096
// and 4097. Rows about a forbidden character mostly keep the length valid, so that only the
// character can cause the refusal: five ASCII digits plus one Arabic-Indic digit still make six
// characters.
TEST(PairingValuesTest, EveryValidatorAcceptsExactlyItsForm) {
  // 43 characters is the unpadded base64url length of 32 bytes. The last one carries only four
  // data bits, and 'Q' leaves its two spare bits zero. The '=' and '+' rows swap one character of
  // this text and so keep the length at 43.
  const QString proof43 = QString(42, QLatin1Char('A')) + QLatin1Char('Q');
  const struct {
    const char *name;
    std::function<void()> check;
    const char *expected;
  } cases[] = {
      {"pair id of 8", [] { validatePairId(QStringLiteral("abcd-_12")); }, "accepted"},
      {"pair id of 7", [] { validatePairId(QStringLiteral("abcd-_1")); }, "invalid_pair_id"},
      {"pair id of 128", [] { validatePairId(QString(128, QLatin1Char('a'))); }, "accepted"},
      {"pair id of 129", [] { validatePairId(QString(129, QLatin1Char('a'))); }, "invalid_pair_id"},
      {"pair id with a dot", [] { validatePairId(QStringLiteral("abcd.efgh")); }, "invalid_pair_id"},
      {"device id", [] { validateDeviceId(QStringLiteral("qf_device.1:a-b")); }, "accepted"},
      {"empty device id", [] { validateDeviceId(QString()); }, "invalid_device_id"},
      {"device id of 129", [] { validateDeviceId(QString(129, QLatin1Char('a'))); }, "invalid_device_id"},
      {"device id with a slash", [] { validateDeviceId(QStringLiteral("a/b")); }, "invalid_device_id"},
      {"token", [] { validateAccessToken(QStringLiteral("t0k3n~!")); }, "accepted"},
      {"token with non-ASCII", [] { validateAccessToken(QStringLiteral("t\u00e9")); }, "accepted"},
      {"empty token", [] { validateAccessToken(QString()); }, "invalid_access_token"},
      {"token with a space", [] { validateAccessToken(QStringLiteral("a b")); }, "invalid_access_token"},
      {"token with DEL", [] { validateAccessToken(QStringLiteral("a\x7f")); }, "invalid_access_token"},
      {"token of 4096", [] { validateAccessToken(QString(4096, QLatin1Char('a'))); }, "accepted"},
      {"token of 4097", [] { validateAccessToken(QString(4097, QLatin1Char('a'))); }, "invalid_access_token"},
      {"token bytes with a newline",
       [] {
         // The byte overload must apply the same character rules as the text overload, so a
         // control character is refused here too.
         const std::uint8_t bytes[] = {'a', '\n'};
         validateAccessToken(std::span<const std::uint8_t>(bytes));
       },
       "invalid_access_token"},
      {"token bytes not UTF-8",
       [] {
         // 0xC3 opens a two-byte UTF-8 sequence, but the input ends before the second byte.
         const std::uint8_t bytes[] = {'a', 0xC3};
         validateAccessToken(std::span<const std::uint8_t>(bytes));
       },
       "invalid_access_token"},
      {"overlong UTF-8 token bytes",
       [] {
         // These two bytes would decode to '/', which UTF-8 must write as the single byte 0x2F. A
         // lenient decoder would let the longer spelling through.
         const std::uint8_t bytes[] = {0xC0, 0xAF};
         validateAccessToken(std::span<const std::uint8_t>(bytes));
       },
       "invalid_access_token"},
      {"code", [] { validateConfirmationCode(QStringLiteral("012345")); }, "accepted"},
      {"code of 5", [] { validateConfirmationCode(QStringLiteral("01234")); }, "invalid_confirmation_code"},
      {"code with an Arabic-Indic digit", [] { validateConfirmationCode(QStringLiteral("01234\u0665")); },
       "invalid_confirmation_code"},
      {"proof of 43", [proof43] { validateProof(proof43); }, "accepted"},
      {"proof of 44", [] { validateProof(QString(44, QLatin1Char('A'))); }, "invalid_proof"},
      {"proof with =", [proof43] { validateProof(proof43.left(42) + QLatin1Char('=')); }, "invalid_proof"},
      {"proof with +", [proof43] { validateProof(QLatin1Char('+') + proof43.mid(1)); }, "invalid_proof"},
      {"secret of 22", [] { validatePairingSecret(QStringLiteral("AARBQzMONluMUJxQMD0THd")); }, "accepted"},
      {"secret of 21", [] { validatePairingSecret(QStringLiteral("AAECAwQFBgcICQoLDA0OD")); },
       "invalid_pairing_secret"},
      {"padded secret", [] { validatePairingSecret(QStringLiteral("AARBQzMONluMUJxQMD0THd==")); },
       "invalid_pairing_secret"},
  };
  for (const auto &c : cases) EXPECT_EQ(codeOf(c.check), c.expected) << c.name;
}

// Offsets are folded into UTC: 13:30 at +01:30 and 10:00 at -02:00 are both 12:00Z. Up to six
// fraction digits are read, and a seventh is refused rather than rounded. The last row has a valid
// local time, but its offset of minus one minute pushes it into the year 10000 in UTC, so the
// range has to be checked after the offset is applied.
TEST(PairingValuesTest, ExpiryTextsReadAsRfc3339AndWriteBackCanonically) {
  const struct {
    const char *text;
    std::optional<qint64> micros;
  } cases[] = {
      {"2026-12-13T12:00:00Z", 1797163200000000LL},
      {"2026-12-13T12:00:00.000Z", 1797163200000000LL},
      {"2026-12-13T12:00:00.5Z", 1797163200500000LL},
      {"2026-12-13T12:00:00.123456Z", 1797163200123456LL},
      {"2026-12-13T13:30:00+01:30", 1797163200000000LL},
      {"2026-12-13T10:00:00-02:00", 1797163200000000LL},
      {"1969-12-31T23:59:59.999999Z", -1},
      {"2026-12-13T12:00:00.1234567Z", std::nullopt},
      {"2026-12-13T12:00:00", std::nullopt},
      {"2026-12-13t12:00:00Z", std::nullopt},
      {"2026-12-13T12:00:00z", std::nullopt},
      {"2026-12-13T24:00:00Z", std::nullopt},
      {"2026-02-29T12:00:00Z", std::nullopt},
      {"2026-12-13T12:00:60Z", std::nullopt},
      {"2026-12-13T12:00:00+1:00", std::nullopt},
      {"+12026-12-13T12:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59.999999-00:01", std::nullopt},
  };
  for (const auto &c : cases) {
    const auto parsed = parseRfc3339Utc(QString::fromLatin1(c.text));
    // A mismatch stops the test here, so the dereference of the expected value below happens only
    // when both sides hold one.
    ASSERT_EQ(parsed.has_value(), c.micros.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(epochMicros(*parsed), *c.micros) << c.text;
    }
  }
  // A zero fraction is still written with three digits, while .123456 needs all six.
  EXPECT_EQ(formatIso8601Utc(utcFromEpochMicros(1797163200000000LL)), QStringLiteral("2026-12-13T12:00:00.000Z"));
  EXPECT_EQ(formatIso8601Utc(utcFromEpochMicros(1797163200123456LL)), QStringLiteral("2026-12-13T12:00:00.123456Z"));
  // Times before 1970 must round down to the second: -1 microsecond is second -1 plus 999999
  // microseconds. Division that truncates towards zero would give second 0 and a negative
  // fraction.
  EXPECT_EQ(formatIso8601Utc(utcFromEpochMicros(-1)), QStringLiteral("1969-12-31T23:59:59.999999Z"));
  EXPECT_EQ(formatIso8601Utc(utcFromEpochMicros(kMinUtcMicros)), QStringLiteral("0000-01-01T00:00:00.000Z"));
}

// A known code is kept only if the body has exactly the expected shape. An unknown code, different
// letter case, a missing or numeric message, or an extra top-level key all fall back to
// server_error with the general text. The message shown comes from a fixed set and not from the
// server.
TEST(PairingValuesTest, ServiceRefusalsKeepOnlyKnownCodesAndFixedTexts) {
  // The message is a Json value rather than a string so that a row can pass the number 3 and break
  // the expected type.
  const auto errorOf = [](const char *code, const Json &message = "server text") {
    return Json{{"error", {{"code", code}, {"message", message}}}};
  };
  // Retryable depends on status and code together: 429 is retryable with rate_limited but not with
  // pair_locked, and 408 makes even invalid_request retryable. A retry delay of 3600 seconds is
  // kept, while 3601, 0 and the zero-padded 07 are dropped without changing the rest of the error.
  // The pair_locked row drops a well-formed delay of 5 because that error is not retryable.
  const struct {
    int status;
    Json body;
    std::map<std::string, std::string> headers;
    std::string code;
    std::string message;
    bool retryable;
    std::optional<int> retryAfterSeconds;
  } cases[] = {
      {410, errorOf("pair_expired"), {}, "pair_expired", "This pairing offer has expired.", false, std::nullopt},
      {423,
       errorOf("pair_locked"),
       {},
       "pair_locked",
       "This pairing offer was locked after too many failed checks. Start again.",
       false,
       std::nullopt},
      {409, errorOf("no_such_code"), {}, "server_error", "The pairing request was rejected.", false, std::nullopt},
      {409, errorOf("PAIR_EXPIRED"), {}, "server_error", "The pairing request was rejected.", false, std::nullopt},
      {409,
       Json{{"error", {{"code", "pair_expired"}}}},
       {},
       "server_error",
       "The pairing request was rejected.",
       false,
       std::nullopt},
      {409, errorOf("pair_expired", 3), {}, "server_error", "The pairing request was rejected.", false, std::nullopt},
      {409,
       Json{{"error", {{"code", "pair_expired"}, {"message", "m"}}}, {"more", 1}},
       {},
       "server_error",
       "The pairing request was rejected.",
       false,
       std::nullopt},
      {404, Json::object(), {}, "server_error", "The pairing request was rejected.", false, std::nullopt},
      {429,
       errorOf("rate_limited"),
       {{"retry-after", "3600"}},
       "rate_limited",
       "Too many pairing attempts. Try again later.",
       true,
       3600},
      {429,
       errorOf("rate_limited"),
       {{"retry-after", "3601"}},
       "rate_limited",
       "Too many pairing attempts. Try again later.",
       true,
       std::nullopt},
      {429,
       errorOf("rate_limited"),
       {{"retry-after", "0"}},
       "rate_limited",
       "Too many pairing attempts. Try again later.",
       true,
       std::nullopt},
      {429,
       errorOf("rate_limited"),
       {{"retry-after", "07"}},
       "rate_limited",
       "Too many pairing attempts. Try again later.",
       true,
       std::nullopt},
      {429,
       errorOf("pair_locked"),
       {{"retry-after", "5"}},
       "pair_locked",
       "This pairing offer was locked after too many failed checks. Start again.",
       false,
       std::nullopt},
      {408, errorOf("invalid_request"), {}, "invalid_request", "The pairing request was invalid.", true, std::nullopt},
      {503,
       errorOf("relay_unavailable"),
       {},
       "relay_unavailable",
       "The secure video relay is unavailable. Try again later.",
       true,
       std::nullopt},
  };
  for (const auto &c : cases) {
    const PairingApiException error = parsePairingApiError(c.status, c.body, c.headers);
    EXPECT_EQ(error.code(), c.code) << c.body.dump();
    EXPECT_EQ(error.message(), c.message) << c.body.dump();
    EXPECT_EQ(error.retryable(), c.retryable) << c.body.dump();
    EXPECT_EQ(error.statusCode(), c.status);
    EXPECT_EQ(error.retryAfter().has_value(), c.retryAfterSeconds.has_value()) << c.body.dump();
    if (c.retryAfterSeconds) {
      EXPECT_EQ(*error.retryAfter(), std::chrono::seconds(*c.retryAfterSeconds));
    }
    // "server text" is the default message of errorOf, so this catches a printed form that quotes
    // the server.
    EXPECT_EQ(error.printed().find("server text"), std::string::npos);
  }
}

// A relay lease needs a pair id of exactly 24 characters, which is stricter than the 8 to 128 that
// validatePairId accepts. That is why the 23 and 25 character rows fail here with invalid_pair_id.
TEST(PairingValuesTest, RelaySessionIdsExistOnlyForLivePairIdsAndCredentialsAreCheckedFirst) {
  const QString pairId = QStringLiteral("abcdefgh12345678ABCDEFGH");
  const QString sessionId = pairIceSessionId(pairId);
  EXPECT_EQ(sessionId.size(), 22);
  // The service computes it on its own, with another hash implementation.
  EXPECT_EQ(sessionId, testing::PairingTestEndpoints::iceSessionIdFor(pairId));
  // The two ids differ only in their last character, so an id computed from a shortened pair id
  // would be caught.
  EXPECT_NE(sessionId, pairIceSessionId(QStringLiteral("abcdefgh12345678ABCDEFGI")));

  const std::string token = "token";
  // Each call builds its own secret from the shared token text. The credentials are constructed
  // outside codeOf, so the constructor has to accept even the rows that the lease check refuses.
  const auto credential = [&](QString pair, PairingPurpose purpose, qint64 expiryMicros) {
    return PairCredential(SecretBytes(token.begin(), token.end()), std::move(pair), QStringLiteral("qf_device"),
                          PairingRole::viewer, purpose, utcFromEpochMicros(expiryMicros));
  };
  const qint64 now = 1797163200000000LL;
  // The expiry must lie strictly after the clock: one microsecond ahead is accepted, equal is
  // refused. A clock at zero has its own code, although the credential in that row expires long
  // after it, so an unset clock does not make a credential look fresh.
  const struct {
    const char *name;
    PairCredential value;
    qint64 wallNow;
    const char *expected;
  } cases[] = {
      {"live credential", credential(pairId, PairingPurpose::legacyLive, now + 1), now, "accepted"},
      {"pair id of 23", credential(pairId.left(23), PairingPurpose::legacyLive, now + 1), now, "invalid_pair_id"},
      {"pair id of 25", credential(pairId + QLatin1Char('x'), PairingPurpose::legacyLive, now + 1), now,
       "invalid_pair_id"},
      {"enrollment credential", credential(pairId, PairingPurpose::cameraEnrollment, now + 1), now,
       "pairing_purpose_mismatch"},
      {"clock at the epoch", credential(pairId, PairingPurpose::legacyLive, now), 0, "invalid_ice_lease_clock"},
      {"credential expiring now", credential(pairId, PairingPurpose::legacyLive, now), now,
       "invalid_ice_credential_expiry"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(codeOf([&] { validatePairIceCredential(c.value, utcFromEpochMicros(c.wallNow)); }), c.expected) << c.name;
  }
}

// The expected texts are mostly compared whole, so a field added to a printed form fails here
// until someone decides whether it may be shown.
TEST(PairingValuesTest, PrintedFormsNeverShowSecrets) {
  const std::string token = "secret-token";
  const PairCredential credential(SecretBytes(token.begin(), token.end()), QStringLiteral("abcdefgh12345678ABCDEFGH"),
                                  QStringLiteral("qf_device"), PairingRole::viewer, PairingPurpose::legacyLive,
                                  utcFromEpochMicros(1797163200000000LL));
  EXPECT_EQ(credential.toString(),
            QStringLiteral("PairCredential(pairId: abcdefgh12345678ABCDEFGH, deviceId: qf_device, role: viewer, "
                           "purpose: legacy_live, expiresAt: 2026-12-13T12:00:00.000Z, accessToken: [REDACTED])"));
  EXPECT_EQ(PairCredentialIdentity(credential).toString(), QStringLiteral("PairCredentialIdentity(scope: [REDACTED])"));
  EXPECT_TRUE(PairCredentialIdentity(credential).matches(credential));
  // Only the role differs from the credential, which shows that matching compares more than the
  // pair and device ids.
  EXPECT_FALSE(PairCredentialIdentity(credential.pairId(), credential.deviceId(), PairingRole::camera,
                                      PairingPurpose::legacyLive)
                   .matches(credential));
  const PairingOffer offer{credential.pairId(), QStringLiteral("AARBQzMONluMUJxQMD0THd"), credential.expiresAt(),
                           PairingPurpose::cameraEnrollment};
  // Looks for just the start of the pairing secret, so a shortened secret in the output would fail
  // as well.
  EXPECT_FALSE(offer.toString().contains(QStringLiteral("AAECAw")));
  // The confirmation code is left unset and must print as "none". The credential is replaced as a
  // whole, so not even the fields its own toString shows appear in the result.
  PairingConfirmationResult confirmed;
  confirmed.status = PairingStatus::confirmed;
  confirmed.pairId = credential.pairId();
  confirmed.peerJoined = true;
  confirmed.credential = credential;
  EXPECT_EQ(confirmed.toString(),
            QStringLiteral("PairingConfirmationResult(status: confirmed, pairId: abcdefgh12345678ABCDEFGH, "
                           "peerJoined: true, confirmationCode: none, credential: [REDACTED])"));
  // The status code and retry delay are absent for an error raised by the client itself, and print
  // as "none" rather than as zero.
  EXPECT_EQ(PairingApiException::clientClosed().printed(),
            "PairingApiException(code: client_closed, statusCode: none, retryable: false, retryAfter: none, "
            "message: The pairing client is closed.)");
}

}  // namespace
}  // namespace qf
