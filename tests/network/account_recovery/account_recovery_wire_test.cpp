// The Recovery Kit wire records: status shapes, challenge envelopes at their time bounds, answers that
// do not repeat what was asked, and the two redemption transcripts that differ only in their label.
#include "network/recovery/account_recovery_wire.h"

#include "core/encoding/canonical_base64url.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "security/crypto/sha256.h"
#include "security/identity/account_device_identity.h"
#include "support/test_helpers.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace qf {
namespace {

// Runs a callable and yields the code of the protocol exception it throws, or an empty optional
// when it throws none, which the table test below turns into an empty string.
constexpr auto protocolCodeOf = testing::codeOf<ControlPlaneProtocolException>;

// The scalar is one byte repeated 32 times, so the same fill gives the same key in every test and
// different fills give distinct devices.
AccountDeviceIdentity identityOf(char fill) {
  QByteArray scalar(32, fill);
  return AccountDeviceIdentity::fromPrivateScalar(byteView(scalar));
}

// Each value is built from its own byte, so two fields that change places cannot compare equal.
// The raw bytes matter too: the challenges below are given the SHA-256 of the 16 bytes behind the
// two methods, not of their base64url text.
const QString kMethod = canonicalBase64Url(QByteArray(16, '\x05'));
const QString kReplacementMethod = canonicalBase64Url(QByteArray(16, '\x06'));
const QString kKey = canonicalBase64Url(QByteArray(32, '\x07'));
const QString kNonce = canonicalBase64Url(QByteArray(32, '\x08'));
const QString kId = canonicalBase64Url(QByteArray(16, '\x09'));
const QString kOtherId = canonicalBase64Url(QByteArray(16, '\x0a'));

// Generation 3 must agree with the generation handed to the challenges below; both fingerprints
// are taken from the same identities as the public keys.
ControlPlaneAccountRecoveryIntent intentWith(const AccountDeviceIdentity &destination,
                                             const AccountDeviceIdentity &replacement) {
  return ControlPlaneAccountRecoveryIntent(
      3, kKey, kMethod, kReplacementMethod, QStringLiteral("Recovered Quillfence viewer"), destination.publicKeySpki(),
      destination.fingerprintSha256(), replacement.publicKeySpki(), replacement.fingerprintSha256());
}

ControlPlaneRecoveryChallengeEnvelope envelopeAt(qint64 created, qint64 expires,
                                                 QString audience = QStringLiteral("quillfence-account-recovery")) {
  return ControlPlaneRecoveryChallengeEnvelope{QStringLiteral("account_recovery.complete"),
                                               QStringLiteral("https://example.test"),
                                               audience,
                                               kNonce,
                                               created,
                                               expires};
}

TEST(AccountRecoveryWireTest, StatusShapes) {
  const QByteArray fingerprint(32, '\x01');
  // The two legal shapes: unconfigured with generation 0 and neither fingerprint nor time, or
  // configured with a positive generation and both of them.
  EXPECT_NO_THROW(ControlPlaneAccountRecoveryStatus(false, 0, std::nullopt, std::nullopt));
  EXPECT_NO_THROW(ControlPlaneAccountRecoveryStatus(true, 1, fingerprint, 1000));
  EXPECT_EQ(protocolCodeOf([] { ControlPlaneAccountRecoveryStatus(false, 1, std::nullopt, std::nullopt); }),
            "invalid_account_recovery_status");
  EXPECT_EQ(protocolCodeOf([&] { ControlPlaneAccountRecoveryStatus(true, 1, fingerprint, std::nullopt); }),
            "invalid_account_recovery_status");
  // A configured status that is complete but carries generation 0 fails on the generation itself,
  // hence a code of its own.
  EXPECT_EQ(protocolCodeOf([&] { ControlPlaneAccountRecoveryStatus(true, 0, fingerprint, 1000); }),
            "invalid_account_recovery_generation");
}

TEST(AccountRecoveryWireTest, ChallengeEnvelopesAtTheirBounds) {
  const auto destination = identityOf('\x11');
  const auto replacement = identityOf('\x12');
  const auto intent = intentWith(destination, replacement);
  const qint64 created = 1'700'000'000'000;
  // Every argument fixed here agrees with the intent, so a case can fail only through the
  // envelope, the current time or the replacement fingerprint it supplies.
  const auto make = [&](ControlPlaneRecoveryChallengeEnvelope envelope, qint64 now, QByteArray replacementFingerprint) {
    return ControlPlaneAccountRecoveryChallenge(intent, kId, kOtherId, 3, sha256(QByteArray(16, '\x05')),
                                                destination.fingerprintSha256(), sha256(QByteArray(16, '\x06')),
                                                replacementFingerprint, envelope, now);
  };
  const QByteArray good = replacement.fingerprintSha256();
  // A lifetime of 120000 ms is accepted, while 120001 ms and 0 ms are not. Expiry has some
  // tolerance: with a 60000 ms lifetime, a clock 29000 ms past the end still passes and one 30000
  // ms past it does not. An empty code means the challenge must be accepted.
  const struct {
    ControlPlaneRecoveryChallengeEnvelope envelope;
    qint64 now;
    QByteArray replacementFingerprint;
    const char *code;
  } cases[] = {
      {envelopeAt(created, created + 120000), created, good, ""},
      {envelopeAt(created, created + 120001), created, good, "invalid_challenge_expiry"},
      {envelopeAt(created, created), created, good, "invalid_challenge_expiry"},
      {envelopeAt(created, created + 60000), created + 60000 + 29000, good, ""},
      {envelopeAt(created, created + 60000), created + 60000 + 30000, good, "challenge_expired"},
      {envelopeAt(created, created + 60000, QStringLiteral("quillfence-control-plane")), created, good,
       "invalid_audience"},
      {envelopeAt(created, created + 60000), created, sha256(QByteArray("other")),
       "account_recovery_challenge_scope_mismatch"},
  };
  for (const auto &entry : cases) {
    // No exception becomes the empty string, so accepted and refused cases share one comparison.
    EXPECT_EQ(protocolCodeOf([&] { (void)make(entry.envelope, entry.now, entry.replacementFingerprint); }).value_or(""),
              entry.code)
        << entry.code;
  }
}

TEST(AccountRecoveryWireTest, TheTwoRedemptionTranscriptsDifferOnlyInTheirLabel) {
  const auto destination = identityOf('\x11');
  const auto replacement = identityOf('\x12');
  // This challenge starts at the real clock instead of a fixed instant, since createProof below is
  // not handed a time.
  const qint64 created = QDateTime::currentMSecsSinceEpoch();
  const ControlPlaneAccountRecoveryChallenge challenge(intentWith(destination, replacement), kId, kOtherId, 3,
                                                       sha256(QByteArray(16, '\x05')), destination.fingerprintSha256(),
                                                       sha256(QByteArray(16, '\x06')), replacement.fingerprintSha256(),
                                                       envelopeAt(created, created + 60000), created);
  const QByteArray authorization = challenge.recoveryTranscriptBytes();
  const QByteArray destinationTranscript = challenge.destinationTranscriptBytes();
  // The prefix that holds the label is 41 bytes long in one transcript and 43 in the other; from
  // there on the bytes must be identical. The two ids follow as raw 16-byte values, at 41 to 56
  // and 57 to 72 in the first transcript.
  EXPECT_EQ(authorization.mid(41), destinationTranscript.mid(43));
  EXPECT_EQ(authorization.mid(41, 16), QByteArray(16, '\x09')) << "the challenge id right after the prefix";
  EXPECT_EQ(authorization.mid(57, 16), QByteArray(16, '\x0a')) << "then the destination device key id";

  // The proof refuses another device key before it signs anything, and a kit signature of anything else.
  const auto kit = identityOf('\x13');
  const QByteArray kitSignature = kit.sign(authorization);
  // The kit signature is valid here, so the refusal can come only from the device key, which is
  // not the one the intent names as destination.
  EXPECT_EQ(protocolCodeOf([&] { (void)challenge.createProof(identityOf('\x14'), kit.publicKeySpki(), kitSignature); }),
            "account_recovery_destination_identity_mismatch");
  // Now the device is right, but the kit signed the destination transcript. As the two differ only
  // in the label, this shows that a signature for one role cannot stand in for the other.
  EXPECT_EQ(protocolCodeOf([&] {
              (void)challenge.createProof(destination, kit.publicKeySpki(), kit.sign(destinationTranscript));
            }),
            "account_recovery_authorization_proof_mismatch");
  const auto proof = challenge.createProof(destination, kit.publicKeySpki(), kitSignature);
  const Json body = proof.toJson();
  // Pins the number of top-level members, so a field added to or dropped from the request body is
  // noticed here.
  EXPECT_EQ(body.size(), 11u);
  EXPECT_EQ(body["destinationDeviceKey"]["label"], "Recovered Quillfence viewer");
}

TEST(AccountRecoveryWireTest, IntentsRefuseWhatTheyCannotCarry) {
  const auto destination = identityOf('\x11');
  const auto replacement = identityOf('\x12');
  EXPECT_EQ(protocolCodeOf([&] {
              ControlPlaneAccountRecoveryIntent(0, kKey, kMethod, kReplacementMethod, QStringLiteral("Viewer"),
                                                destination.publicKeySpki(), destination.fingerprintSha256(),
                                                replacement.publicKeySpki(), replacement.fingerprintSha256());
            }),
            "invalid_account_recovery_generation");
  // Both fingerprints are well formed, but the destination key is paired with the replacement's,
  // so the mismatch is found by comparing key and fingerprint.
  EXPECT_EQ(protocolCodeOf([&] {
              ControlPlaneAccountRecoveryIntent(1, kKey, kMethod, kReplacementMethod, QStringLiteral("Viewer"),
                                                destination.publicKeySpki(), replacement.fingerprintSha256(),
                                                replacement.publicKeySpki(), replacement.fingerprintSha256());
            }),
            "public_key_fingerprint_mismatch");
  // Generation 0 is legal in a configuration intent, unlike in the redemption intent above: a
  // first setup starts from an account without a kit, whereas a redemption needs an existing one.
  EXPECT_NO_THROW(ControlPlaneAccountRecoveryConfigurationIntent(0, kKey, kMethod, replacement.publicKeySpki(),
                                                                 replacement.fingerprintSha256()));
}

}  // namespace
}  // namespace qf
