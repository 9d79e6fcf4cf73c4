// The wire models of device authentication and of owner and review bootstrap: transcript layout,
// bounds of a challenge, low-S proofs, canonical intents and digests, stored-payload reading and the
// review credential shape.
#include "network/controlplane/bootstrap_wire.h"
#include "network/controlplane/device_authentication.h"

#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "security/identity/account_device_identity.h"
#include "security/identity/control_plane_signature.h"
#include "support/test_bytes.h"
#include "support/test_helpers.h"

#include <botan/bigint.h>
#include <botan/ec_group.h>

#include <gtest/gtest.h>

#include <functional>

namespace qf {
namespace {

// Drives the wire models directly, with no service or network behind them: objects are built from
// fixed keys and fixed byte patterns, then compared byte for byte or provoked into throwing.
// Refusals are compared by protocol error code, with an empty optional standing for no exception,
// so a test pins why an input is refused and not only that it is. Key identities come from tiny
// private scalars, which makes fingerprints and signatures repeatable between runs. Stored
// payloads go out through a canonical writer and come back through a strict reader, and are then
// altered in ways that remain valid JSON.
constexpr auto codeOf = testing::codeOf<ControlPlaneProtocolException>;

const QString kOrigin = QStringLiteral("https://127.0.0.1:8443");

// Only the last of the 32 scalar bytes is set, so different arguments give different, repeatable
// keys. The argument must not be zero, since zero is no valid P-256 private key.
AccountDeviceIdentity identityOf(char last) {
  QByteArray scalar(32, '\0');
  scalar[31] = last;
  return AccountDeviceIdentity::fromPrivateScalar(byteView(scalar));
}

// The lifetime is added to a fixed start of 1000, so 120000 gives an expiry of 121000. Tests vary
// only this distance and the identity.
ControlPlaneDeviceAuthenticationChallenge challengeFor(const AccountDeviceIdentity &identity, qint64 lifetimeMs) {
  // 22 base64url characters carry 132 bits for 16 bytes, leaving four spare bits that a canonical
  // text keeps zero. 'B' and 'C' would set some of them, hence the closing "A".
  return ControlPlaneDeviceAuthenticationChallenge(QString(22, 'A'), QString(21, 'B') + "A", QString(21, 'C') + "A",
                                                   identity.fingerprintSha256(), 3, "access_token.issue", kOrigin,
                                                   "quillfence-control-plane",
                                                   canonicalBase64Url(QByteArray(32, '\x04')), 1000, 1000 + lifetimeMs);
}

TEST(DeviceAuthenticationModelTest, TranscriptHasItsFixedLayoutAndProofsAreLowS) {
  const auto identity = identityOf(5);
  const auto challenge = challengeFor(identity, 120000);
  const QByteArray transcript = challenge.transcriptBytes();
  // The origin is the only part counted separately here: its 22 bytes make this transcript 260
  // bytes long.
  EXPECT_EQ(transcript.size(), 238 + kOrigin.toUtf8().size());
  EXPECT_EQ(transcript, challenge.transcriptBytes());
  // The 26 counts the 25 visible characters and the NUL after them; without an explicit length,
  // QByteArray would stop before the NUL and the separator would go unchecked.
  EXPECT_TRUE(transcript.startsWith(QByteArray("quillfence-device-auth-v1\0", 26)));

  const auto proof = challenge.createProof(identity);
  EXPECT_TRUE(verifyControlPlaneRawLowSP256Signature(transcript, identity.publicKeySpki(), proof.signature()));
  EXPECT_EQ(writeCanonicalJson(proof.toJson()).find("accountAuthRevision"), std::string::npos);
  // The printed form must not carry the signature, so that printing a proof does not disclose it.
  EXPECT_EQ(proof.printed().find(canonicalBase64Url(proof.signature()).toStdString()), std::string::npos);

  // n - s of a valid signature is the high-S twin: refused by the proof and by the verifier.
  static const Botan::EC_Group group("secp256r1");
  // The signature is r followed by s, 32 bytes each. Only the second half is replaced below, so r
  // stays valid.
  QByteArray high = proof.signature();
  const Botan::BigInt s(reinterpret_cast<const std::uint8_t *>(high.constData()) + 32, 32);
  // The fixed width of 32 keeps leading zero bytes, so the copy fills the s half exactly.
  const auto twin = Botan::BigInt::encode_1363(group.get_order() - s, 32);
  std::copy(twin.begin(), twin.end(), high.begin() + 32);
  // The other arguments are taken from the valid challenge, leaving the high s as the only reason
  // to refuse.
  EXPECT_EQ(codeOf([&] { ControlPlaneDeviceAuthenticationProof(challenge.challengeId(), challenge.nonce(), high, 3); }),
            "invalid_signature");
  EXPECT_FALSE(verifyControlPlaneRawLowSP256Signature(transcript, identity.publicKeySpki(), high));

  // The challenge carries the fingerprint of key 5, so key 6 may not answer it.
  EXPECT_EQ(codeOf([&] { challenge.createProof(identityOf(6)); }), "challenge_identity_mismatch");
}

TEST(DeviceAuthenticationModelTest, ChallengeLifetimeIsBoundedToTwoMinutes) {
  const auto identity = identityOf(5);
  // The upper bound is inclusive: exactly 120000 ms passes, one more is refused, and so is an
  // expiry equal to the start.
  EXPECT_EQ(codeOf([&] { challengeFor(identity, 120000); }), std::nullopt);
  EXPECT_EQ(codeOf([&] { challengeFor(identity, 120001); }), "invalid_challenge_expiry");
  EXPECT_EQ(codeOf([&] { challengeFor(identity, 0); }), "invalid_challenge_expiry");
  const std::string token = canonicalBase64Url(QByteArray(32, '\x01')).toStdString();
  EXPECT_EQ(codeOf([&] { ControlPlaneDeviceAccessToken(testing::secretOf(token), "quillfence-control-plane", 0, 1); }),
            "invalid_token_expiry");
  // 32 bytes encode to 43 characters; the added "A" makes 44, which decodes to 33 bytes.
  EXPECT_EQ(
      codeOf([&] { ControlPlaneDeviceAccessToken(testing::secretOf(token + "A"), "quillfence-control-plane", 5, 1); }),
      "invalid_access_token");
}

TEST(OwnerBootstrapModelTest, IntentDigestFollowsTheTextsAndReplayScopeOnlyTheKey) {
  const auto key = controlPlanePublicKeyInputFromIdentity(identityOf(5), "Quillfence device");
  const ControlPlaneOwnerBootstrapRequest a("Ada", "Home", "Europe/Oslo", key);
  const ControlPlaneOwnerBootstrapRequest b("Ada", "Home", "Europe/Oslo", key);
  const ControlPlaneOwnerBootstrapRequest renamed("Bea", "Home", "Europe/Oslo", key);
  EXPECT_EQ(a.canonicalIntentPayload(), b.canonicalIntentPayload());
  EXPECT_EQ(a.intentDigestSha256(), b.intentDigestSha256());
  EXPECT_NE(a.intentDigestSha256(), renamed.intentDigestSha256());
  // Renaming changes the intent digest but not the replay scope, so two different intents from one
  // key still meet in the same scope.
  EXPECT_EQ(a.replayScopeDigestSha256(), renamed.replayScopeDigestSha256());
  // A request can exist and be digested without an idempotency key, but cannot be serialised until
  // withIdempotencyKey supplies one.
  EXPECT_EQ(codeOf([&] { a.toJson(); }), "missing_idempotency_key");
  const Json body = a.withIdempotencyKey(canonicalBase64Url(QByteArray(32, '\x02'))).toJson();
  EXPECT_EQ(body.begin().key(), "idempotencyKey");
  EXPECT_EQ(body.size(), 5u);

  const std::string payload = a.canonicalIntentPayload();
  EXPECT_EQ(ControlPlaneOwnerBootstrapRequest::fromCanonicalIntentPayload(payload).canonicalIntentPayload(), payload);
  Json reordered = *parseStrictJson(payload);
  // The value is copied before the erase. Inserting it again puts the member last, because this
  // Json type keeps insertion order; the content is the same and only the order differs.
  const Json name = reordered["displayName"];
  reordered.erase("displayName");
  reordered["displayName"] = name;
  Json extra = *parseStrictJson(payload);
  extra["x"] = 1;
  // Each variant is still valid JSON, so the refusal comes from the exact form required: member
  // order, member set and no surrounding whitespace.
  for (const std::string &bad : {writeCanonicalJson(reordered), writeCanonicalJson(extra), payload + " ",
                                 std::string(" ") + payload, std::string("{}")}) {
    EXPECT_EQ(codeOf([&] { ControlPlaneOwnerBootstrapRequest::fromCanonicalIntentPayload(bad); }),
              "invalid_intent_payload");
  }
  EXPECT_EQ(codeOf([&] { ControlPlaneOwnerBootstrapRequest("A\nB", "Home", "UTC", key); }), "invalid_display_name");
  EXPECT_EQ(codeOf([&] { ControlPlaneOwnerBootstrapRequest("Ada", "", "UTC", key); }), "invalid_space_name");
}

TEST(ReviewAccessModelTest, IntentCredentialsAndTranscript) {
  const auto identity = identityOf(9);
  const ControlPlaneReviewAccessIntent intent(kOrigin, "quillfence-control-plane",
                                              controlPlanePublicKeyInputFromIdentity(identity, "Review device"));
  const std::string payload = intent.canonicalPayload();
  EXPECT_EQ(ControlPlaneReviewAccessIntent::fromCanonicalPayload(payload).digestSha256(), intent.digestSha256());
  Json reordered = *parseStrictJson(payload);
  const Json origin = reordered["origin"];
  reordered.erase("origin");
  reordered["origin"] = origin;
  EXPECT_EQ(codeOf([&] { ControlPlaneReviewAccessIntent::fromCanonicalPayload(writeCanonicalJson(reordered)); }),
            "invalid_review_access_intent");
  // A single trailing slash is enough for the origin to be refused.
  EXPECT_EQ(
      codeOf([&] { ControlPlaneReviewAccessIntent(kOrigin + "/", "quillfence-control-plane", intent.deviceKey()); }),
      "invalid_authentication_origin");

  // 43 characters, the unpadded encoding of 32 bytes; the refused passwords below are variations
  // of that length or form.
  const std::string password = canonicalBase64Url(QByteArray(32, '\x07')).toStdString();
  // Usernames pass at 128 characters and fail at 129. The 31-byte password is itself canonical but
  // encodes to 42 characters, so it fails on length alone.
  const struct {
    QString username;
    std::string password;
    bool accepted;
  } cases[] = {
      {"reviewer", password, true},
      {QString(128, 'a'), password, true},
      {QString(129, 'a'), password, false},
      {"ab", password, false},
      {".reviewer", password, false},
      {"reviewer", password + "=", false},
      {"reviewer", password.substr(0, 42), false},
      {"reviewer", password + "A", false},
      {"reviewer", canonicalBase64Url(QByteArray(31, '\x07')).toStdString(), false},
  };
  for (const auto &c : cases) {
    // Bad usernames and bad passwords share one code, so the answer does not tell which of the two
    // was wrong.
    EXPECT_EQ(codeOf([&] { validateControlPlaneReviewAccessCredentials(c.username, testing::secretOf(c.password)); }),
              c.accepted ? std::nullopt : std::optional<std::string>("invalid_review_credentials"))
        << c.username.toStdString() << " " << c.password;
  }

  const QString key = canonicalBase64Url(QByteArray(32, '\x03'));
  // Both requests share key, identity, intent and username, so the password is the only difference
  // that could alter the signature.
  const auto signedA = ControlPlaneReviewAccessBootstrapRequest::createSigned(key, identity, intent,
                                                                              testing::secretOf(password), "reviewer");
  const std::string otherPassword = canonicalBase64Url(QByteArray(32, '\x08')).toStdString();
  const auto signedB = ControlPlaneReviewAccessBootstrapRequest::createSigned(
      key, identity, intent, testing::secretOf(otherPassword), "reviewer");
  // The password is not part of the transcript: the deterministic signatures agree.
  EXPECT_EQ(signedA.signature(), signedB.signature());
  EXPECT_TRUE(verifyControlPlaneRawLowSP256Signature(
      ControlPlaneReviewAccessBootstrapRequest::transcriptBytes(intent, "reviewer", key), identity.publicKeySpki(),
      signedA.signature()));
  // The intent holds the public key of identity 9; signing it with identity 10 is refused instead
  // of yielding a request whose signature does not match its key.
  EXPECT_EQ(codeOf([&] {
              ControlPlaneReviewAccessBootstrapRequest::createSigned(key, identityOf(10), intent,
                                                                     testing::secretOf(password), "reviewer");
            }),
            "review_identity_mismatch");
}

}  // namespace
}  // namespace qf
