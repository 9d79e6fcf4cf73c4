// The push value types: endpoint and app id rules, token equality through the digest, the strict
// notification id and the activation payload, and printed forms that never show the secrets.
#include "push/port/push_models.h"

#include "security/crypto/sha256.h"

#include <gtest/gtest.h>

#include <functional>

namespace qf {
namespace {

// Feeds accepted and refused input to the push value types and compares the answers, or the codes
// of the failures they throw. The helper turns a PushModelException into its code and a normal
// return into "none", so one table can hold both outcomes; it does not catch other exception
// types, which then fail the test. Endpoint tokens and activation payloads go through such tables,
// while tokens are also compared through their digest and the printed text is pinned word for
// word.
std::string modelFailure(const std::function<void()> &run) {
  try {
    run();
  } catch (const PushModelException &failure) {
    return failure.code();
  }
  return "none";
}

using P = PlatformPushProvider;
using E = PlatformPushEnvironment;

TEST(PushModelsTest, EndpointTokensFollowTheirProvidersRule) {
  struct Case {
    P provider;
    E environment;
    QString token;
    bool valid;
  };
  // Each refused row breaks one rule. The apns lengths 4096 and 4098 are both even, so the second
  // fails for its size and not for half a byte, as "0a1" does. The accepted fcm token has 22
  // characters; the refused ones use the sandbox, another first letter, or 21 characters.
  const Case cases[] = {
      {P::apns, E::sandbox, QStringLiteral("0a1b"), true},
      {P::apns, E::production, QString(4096, QLatin1Char('f')), true},
      {P::apns, E::production, QString(4098, QLatin1Char('f')), false},
      {P::apns, E::production, QStringLiteral("0A1B"), false},
      {P::apns, E::production, QStringLiteral("0a1"), false},
      {P::apns, E::production, QString(), false},
      {P::fcm, E::production, QStringLiteral("cAbcdefghij_klmnopq-rs"), true},
      {P::fcm, E::sandbox, QStringLiteral("cAbcdefghij_klmnopq-rs"), false},
      {P::fcm, E::production, QStringLiteral("aAbcdefghij_klmnopq-rs"), false},
      {P::fcm, E::production, QStringLiteral("cAbcdefghij_klmnopq-r"), false},
  };
  for (const Case &k : cases) {
    EXPECT_EQ(isValidPushEndpointToken(k.provider, k.environment, k.token), k.valid) << k.token.size();
    // The constructor must agree with the predicate above. The app id "app" is valid, so only the
    // token can cause a failure here.
    EXPECT_EQ(modelFailure([&] { PlatformPushToken(k.provider, k.environment, QStringLiteral("app"), k.token); }),
              k.valid ? "none" : "invalid_push_endpoint_token");
  }
  // The token is checked before the app id.
  EXPECT_EQ(modelFailure([] { PlatformPushToken(P::apns, E::sandbox, QString(), QStringLiteral("X")); }),
            "invalid_push_endpoint_token");
  // Here the token "ab" is valid, so the check reaches the empty app id. In the case before, both
  // values are wrong and the token's code wins.
  EXPECT_EQ(modelFailure([] { PlatformPushToken(P::apns, E::sandbox, QString(), QStringLiteral("ab")); }),
            "invalid_push_app_id");
}

TEST(PushModelsTest, AppIdsAreOneTo255SafeCharacters) {
  EXPECT_TRUE(isValidPushAppId(QStringLiteral("a")));
  EXPECT_TRUE(isValidPushAppId(QStringLiteral("org.quill-fence_app9")));
  EXPECT_TRUE(isValidPushAppId(QString(255, QLatin1Char('a'))));
  // Punctuation that is accepted inside an id, as in org.quill-fence_app9, is refused at either
  // end. The last entry is a letter, but not an ASCII one.
  for (const char *bad : {"", ".org", "org.", "-a", "a_", "a b", "a/b", "é"}) {
    EXPECT_FALSE(isValidPushAppId(QString::fromUtf8(bad))) << bad;
  }
  EXPECT_FALSE(isValidPushAppId(QString(256, QLatin1Char('a'))));
}

TEST(PushModelsTest, TokensCompareByDigestAndPrintNoSecret) {
  const PlatformPushToken a(P::apns, E::production, QStringLiteral("org.app"), QStringLiteral("abcd"));
  const PlatformPushToken same(P::apns, E::production, QStringLiteral("org.app"), QStringLiteral("abcd"));
  // Differs from the first token in the last hex digit alone, so equality has to cover the whole
  // token.
  const PlatformPushToken other(P::apns, E::production, QStringLiteral("org.app"), QStringLiteral("abce"));
  EXPECT_TRUE(a == same);
  EXPECT_EQ(std::hash<PlatformPushToken>{}(a), std::hash<PlatformPushToken>{}(same));
  EXPECT_FALSE(a == other);
  EXPECT_EQ(a.endpointTokenDigestSha256(), sha256(QByteArray("abcd")));
  // 32 digest bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(a.endpointTokenDigestSha256Wire().size(), 43);
  EXPECT_TRUE(a.hasExactEndpointTokenDigest(sha256(QByteArray("abcd"))));
  EXPECT_FALSE(a.hasExactEndpointTokenDigest(sha256(QByteArray("abce"))));
  EXPECT_EQ(a.printed(),
            "PlatformPushToken(provider: apns, environment: production, appId: [REDACTED], "
            "endpointToken/routingMaterial: [REDACTED], endpointTokenDigestSha256: [REDACTED])");
}

TEST(PushModelsTest, ActivationPayloadsAreExact) {
  const QByteArray id(16, '\x07');
  const std::string text = PushNotificationId(id).text().toStdString();
  // 16 bytes are 128 bits: 21 characters hold 126 of them and the 22nd holds the last two.
  ASSERT_EQ(text.size(), 22u);
  const Json good{{"v", 1}, {"kind", "motion_alert_available"}, {"notificationId", text}};
  EXPECT_EQ(PlatformPushActivation::fromPayload(good).notificationId().bytes(), id);
  std::string nonCanonical = text;
  // The last character carries 2 bits of the 16th byte; the low 4 bits must be zero.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // For the byte 0x07 the last two bits are 11, padded to 110000 = 48, which is 'w'. The next
  // character, 'x', differs only in the padding bits, so a lenient decoder would return the same
  // 16 bytes for two different texts.
  nonCanonical.back() = alphabet[alphabet.find(nonCanonical.back()) + 1];
  struct Case {
    const char *name;
    Json payload;
    std::string code;
  };
  // Faults in the map's shape, version or kind give the activation code, and faults in the id text
  // give the id's own code. The number 1.0 is refused although it equals 1, so the type counts
  // too. Cutting an id to 20 characters leaves 120 bits, a well-formed encoding of exactly 15
  // bytes, so that row tests the length.
  const Case cases[] = {
      {"fourth key", Json{{"v", 1}, {"kind", "motion_alert_available"}, {"notificationId", text}, {"x", 1}},
       "invalid_push_activation"},
      {"version 2", Json{{"v", 2}, {"kind", "motion_alert_available"}, {"notificationId", text}},
       "invalid_push_activation"},
      {"real version", Json{{"v", 1.0}, {"kind", "motion_alert_available"}, {"notificationId", text}},
       "invalid_push_activation"},
      {"other kind", Json{{"v", 1}, {"kind", "other"}, {"notificationId", text}}, "invalid_push_activation"},
      {"padded id", Json{{"v", 1}, {"kind", "motion_alert_available"}, {"notificationId", text + "=="}},
       "invalid_push_notification_id"},
      {"15 bytes",
       Json{{"v", 1},
            {"kind", "motion_alert_available"},
            {"notificationId", PushNotificationId(QByteArray(16, 'a')).text().left(20).toStdString()}},
       "invalid_push_notification_id"},
      {"non-canonical", Json{{"v", 1}, {"kind", "motion_alert_available"}, {"notificationId", nonCanonical}},
       "invalid_push_notification_id"},
      {"not a map", Json::array({1, 2, 3}), "invalid_push_activation"},
  };
  for (const Case &k : cases) {
    EXPECT_EQ(modelFailure([&] { PlatformPushActivation::fromPayload(k.payload); }), k.code) << k.name;
  }
  EXPECT_EQ(PushNotificationId(id).printed(), "PushNotificationId([REDACTED])");
  EXPECT_EQ(PlatformPushActivation(PushNotificationId(id)).printed(),
            "PlatformPushActivation(kind: motion_alert_available, notificationId: [REDACTED])");
}

}  // namespace
}  // namespace qf
