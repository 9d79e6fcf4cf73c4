// The wire records check themselves on construction in the protocol's order, sign and digest the
// right transcripts, and order recipients and envelopes by identifier text.
#include "network/event_media/encrypted_event_media_answers.h"
#include "network/event_media/encrypted_event_media_exceptions.h"
#include "network/event_media/encrypted_event_media_requests.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "security/crypto/sha256.h"
#include "security/identity/account_device_identity.h"
#include "security/identity/camera_device_identity.h"

#include <gtest/gtest.h>

#include <functional>

namespace qf::event_media_records_test {
namespace {

namespace t = encrypted_event_transcripts;

// Each of these is 22 characters of unpadded base64url, the text form of a 16-byte identifier. As
// text kA sorts before kB and kB before kC, which the envelope order check at the end relies on.
const QString kA = QStringLiteral("AAECAwQFBgcICQoLDA0ODw");
const QString kB = QStringLiteral("EBESExQVFhcYGRobHB0eHw");
const QString kC = QStringLiteral("ICEiIyQlJicoKSorLC0uLw");
// Forty-three characters carry 32 bytes, so this text has the right length for an idempotency key
// and the wrong one for a 16-byte identifier. The tests use it both ways.
const QString kKey = QString(43, QLatin1Char('A'));
const QString kOrigin = QStringLiteral("https://cp.example");
const QString kSuite = QStringLiteral("quillfence-hpke-x25519-hkdfsha256-aes128gcm-v1");
const QString kAudience = QStringLiteral("quillfence-encrypted-event-media");

// Runs one construction and turns its outcome into a string. Refusals from the shared wire layer
// get the "shared:" prefix, so an expectation also pins which layer refused. Any exception of
// another type leaves this function and fails the test.
std::string codeOf(const std::function<void()> &build) {
  try {
    build();
  } catch (const ControlPlaneEncryptedEventProtocolException &failure) {
    return failure.code();
  } catch (const ControlPlaneProtocolException &failure) {
    return "shared:" + failure.code();
  }
  return "built";
}

// The same fill gives the same key on each run and different fills give different keys. With the
// ASCII letters used here the 32 bytes are nonzero and below the order of P-256, so they form a
// usable private scalar.
AccountDeviceIdentity device(char fill) {
  QByteArray scalar(32, fill);
  scalar[0] = 0x11;
  return AccountDeviceIdentity::fromPrivateScalar(byteView(scalar));
}

// A recipient whose binding the device `d` signed, under the media key id `mediaKeyId`.
t::Recipient signedRecipient(const QString &mediaKeyId, const AccountDeviceIdentity &d, qint64 revision = 1) {
  // The fields are positional and the signature starts empty, because it can only be computed once
  // the values it covers are in place.
  t::Recipient r{kA,
                 mediaKeyId,
                 kB,
                 revision,
                 kSuite,
                 QByteArray(32, 'p'),
                 sha256(QByteArray(32, 'p')),
                 d.publicKeySpki(),
                 d.fingerprintSha256(),
                 kOrigin,
                 kAudience,
                 QByteArray()};
  // The binding transcript covers the account, the device key id, the revision, the suite, the
  // media key with its fingerprint, the origin and the audience. It leaves out the media key id,
  // so one device can sign many recipients that differ only in that id.
  r.mediaKeyBindingSignature = d.sign(t::recipientMediaKeyBinding(r));
  return r;
}

// A valid upload unless the caller changes the length or the origin, so a refusal can be traced to
// the argument under test.
ControlPlaneEncryptedEventUploadAttempt upload(qint64 length = 5000, const QString &origin = kOrigin) {
  return ControlPlaneEncryptedEventUploadAttempt(kA, kB, kC, 1, kA, kKey, kB, length, origin, QByteArray(32, 'e'),
                                                 QByteArray(32, 'c'));
}

TEST(EncryptedEventMediaRecordsTest, RequestRecordsCheckTheirFieldsInOrder) {
  // The ciphertext length is accepted from 1056 to 134217728 bytes (128 MiB), both ends included;
  // one byte outside either end is refused.
  EXPECT_EQ(codeOf([] { upload(1055); }), "invalid_encrypted_event_upload");
  EXPECT_EQ(codeOf([] { upload(1056); }), "built");
  EXPECT_EQ(codeOf([] { upload(134'217'728); }), "built");
  EXPECT_EQ(codeOf([] { upload(134'217'729); }), "invalid_encrypted_event_upload");
  // An origin is a scheme and a host without a path. The shared layer makes this check, hence the
  // prefix.
  EXPECT_EQ(codeOf([] { upload(5000, kOrigin + "/path"); }), "shared:invalid_authentication_origin");
  // Fixed byte lengths come before identifiers.
  EXPECT_EQ(codeOf([] {
              ControlPlaneEncryptedEventUploadAttempt(QStringLiteral("x"), kB, kC, 1, kA, kKey, kB, 5000, kOrigin,
                                                      QByteArray(31, 'e'), QByteArray(32, 'c'));
            }),
            "invalid_event_key_digest");
  // Two faults at once, revision 0 and a malformed nonce. The nonce code comes out, so identifiers
  // are checked before the revision.
  EXPECT_EQ(codeOf([] {
              ControlPlaneEncryptedEventUploadAttempt(kA, kB, kC, 0, kA, kKey, QStringLiteral("n"), 5000, kOrigin,
                                                      QByteArray(32, 'e'), QByteArray(32, 'c'));
            }),
            "invalid_asset_nonce");
  EXPECT_EQ(codeOf([] { ControlPlaneRecipientReadinessAttempt(kA, kB, 0, kC, kOrigin); }), "invalid_camera_revision");
  // The key text is well-formed base64url but decodes to 32 bytes, so it cannot stand as an asset
  // id.
  EXPECT_EQ(codeOf([] { ControlPlaneRecipientSetAttempt(kA, kB, kKey, 1, kC, kOrigin); }), "invalid_asset_id");
  const QByteArray key(32, 'p');
  // The fingerprint has the right length but is not the SHA-256 of the key, so the record must
  // recompute the digest rather than only measure it.
  EXPECT_EQ(
      codeOf([&] { ControlPlaneDeviceMediaKeyRegistrationAttempt(kA, kB, kKey, kOrigin, key, QByteArray(32, 'f')); }),
      "media_key_fingerprint_mismatch");
  // The fingerprint is right this time, which leaves the one-character idempotency key as the only
  // fault.
  EXPECT_EQ(codeOf([&] { ControlPlaneDeviceMediaKeyRegistrationAttempt(kA, kB, "k", kOrigin, key, sha256(key)); }),
            "invalid_idempotency_key");
  // A sealed 32-byte event key takes 48 bytes, the key plus the 16-byte GCM tag; 47 is one short.
  EXPECT_EQ(
      codeOf([&] { ControlPlaneEncryptedEventEnvelope(kA, 1, kSuite, QByteArray(32, 'k'), QByteArray(47, 'x')); }),
      "invalid_encrypted_event_key");
  // A media key revision starts at 1. Zero is reported under the envelope's general code, not a
  // code of its own.
  EXPECT_EQ(
      codeOf([&] { ControlPlaneEncryptedEventEnvelope(kA, 0, kSuite, QByteArray(32, 'k'), QByteArray(48, 'x')); }),
      "invalid_encrypted_event_envelope");
  // The text form shows the ciphertext length and nothing else, so a logged attempt gives away no
  // identifiers, keys or digests.
  EXPECT_EQ(
      upload().toString(),
      "ControlPlaneEncryptedEventUploadAttempt(scope: [REDACTED], ciphertextByteLength: 5000, fields: [REDACTED])");
  EXPECT_STREQ(ControlPlaneEncryptedEventProtocolException("x_y").what(),
               "ControlPlaneEncryptedEventProtocolException(x_y)");
  EXPECT_STREQ(ControlPlaneEncryptedEventApiException("conflict", 409, false).what(),
               "ControlPlaneEncryptedEventApiException(code: conflict, statusCode: 409, retryable: false; details: "
               "[REDACTED])");
}

TEST(EncryptedEventMediaRecordsTest, RecipientsAreOrderedByTheirIdentifierText) {
  const AccountDeviceIdentity d = device('d');
  // "-" sorts before "0" as text although its six bits (62) are above those of "0" (52).
  const QString dash = QStringLiteral("-") + QString(21, QLatin1Char('A'));
  // Sorting by decoded bytes would give the opposite order, since "-A" starts with byte F8 and
  // "0A" with D0. The two expectations on order below would then swap.
  const QString zero = QStringLiteral("0") + QString(21, QLatin1Char('A'));
  const t::AssetScope scope{kA, kB, kC, kA, 1};
  // Computes the digest over the very list it then passes on, so a refused set fails for its order
  // or its size and not for a wrong digest. Each recipient is also checked by its own constructor
  // on the way in.
  const auto set = [&](std::vector<t::Recipient> fields) {
    std::vector<ControlPlaneEncryptedEventRecipient> list;
    for (auto &f : fields) list.emplace_back(f);
    const QByteArray digest =
        ControlPlaneEncryptedEventRecipientSet::calculateDigest(scope, QByteArray(32, 'e'), QByteArray(32, 'c'), list);
    return ControlPlaneEncryptedEventRecipientSet(scope, QByteArray(32, 'e'), QByteArray(32, 'c'), digest, list);
  };
  EXPECT_EQ(codeOf([&] { set({signedRecipient(dash, d), signedRecipient(zero, d)}); }), "built");
  EXPECT_EQ(codeOf([&] { set({signedRecipient(zero, d), signedRecipient(dash, d)}); }), "invalid_recipient_order");
  // The order is strict: an equal neighbour is refused with the same code as a descending one,
  // which also rules out duplicate media key ids.
  EXPECT_EQ(codeOf([&] { set({signedRecipient(zero, d), signedRecipient(zero, d)}); }), "invalid_recipient_order");
  EXPECT_EQ(codeOf([&] { set({}); }), "invalid_recipient_set");
  std::vector<t::Recipient> many;
  // Each id is "A", the index padded to 20 digits, and "A", 22 characters in all. The padding
  // makes text order follow the index, and the final "A" leaves the unused low bits of the last
  // character zero.
  for (int i = 0; i < 33; ++i)
    many.push_back(signedRecipient(QStringLiteral("A%1A").arg(i, 20, 10, QLatin1Char('0')), d));
  EXPECT_EQ(codeOf([&] { set(many); }), "invalid_recipient_set");
  // Dropping the last of 33 recipients leaves 32, the largest set that builds.
  many.pop_back();
  EXPECT_EQ(codeOf([&] { set(many); }), "built");

  t::Recipient forged = signedRecipient(dash, d);
  // The signature was made for revision 1, whose transcript holds 0. Revision 2 puts 1 there, so
  // the signature no longer verifies.
  forged.mediaKeyRevision = 2;
  EXPECT_EQ(codeOf([&] { ControlPlaneEncryptedEventRecipient{forged}; }), "invalid_media_key_binding");
  forged = signedRecipient(dash, d);
  // The binding transcript does not contain this fingerprint, so the signature still holds. Only
  // the comparison with the device's public key can catch the change.
  forged.recipientDeviceFingerprintSha256 = QByteArray(32, 'x');
  EXPECT_EQ(codeOf([&] { ControlPlaneEncryptedEventRecipient{forged}; }), "public_key_fingerprint_mismatch");
  forged = signedRecipient(dash, d);
  // The origin is part of the signed transcript, so the signature would fail too. The code shows
  // that the origin is checked before the signature.
  forged.bindingOrigin = QStringLiteral("http://cp.example");
  EXPECT_EQ(codeOf([&] { ControlPlaneEncryptedEventRecipient{forged}; }), "media_key_binding_mismatch");
  EXPECT_EQ(codeOf([&] {
              std::vector<ControlPlaneEncryptedEventRecipient> one{
                  ControlPlaneEncryptedEventRecipient(signedRecipient(dash, d))};
              // The digest has the right length but does not belong to this list, so the set must
              // recompute it.
              ControlPlaneEncryptedEventRecipientSet(scope, QByteArray(32, 'e'), QByteArray(32, 'c'),
                                                     QByteArray(32, 'z'), one);
            }),
            "recipient_set_digest_mismatch");
}

TEST(EncryptedEventMediaRecordsTest, AnswersVerifyWhatTheyClaim) {
  const AccountDeviceIdentity account = device('a');
  const ControlPlaneDeviceMediaKeyRegistrationAttempt attempt(kA, kB, kKey, kOrigin, QByteArray(32, 'p'),
                                                              sha256(QByteArray(32, 'p')));
  // Repeats the attempt's values and adds what the attempt lacks, such as the media key id, the
  // revision and a time. The signature is made by the attempt itself.
  ControlPlaneDeviceMediaKeyRegistrationFields f{kA,
                                                 kB,
                                                 kC,
                                                 1,
                                                 kSuite,
                                                 kOrigin,
                                                 kAudience,
                                                 QDateTime::fromMSecsSinceEpoch(1000, Qt::UTC),
                                                 QByteArray(32, 'p'),
                                                 sha256(QByteArray(32, 'p')),
                                                 account.publicKeySpki(),
                                                 account.fingerprintSha256(),
                                                 attempt.bindingSignature(account)};
  EXPECT_TRUE(ControlPlaneDeviceMediaKeyRegistration(f).verifiesAttempt(attempt));
  // Signing is deterministic, so a repeated attempt carries the same signature. ECDSA with a
  // random nonce would differ between the two calls.
  EXPECT_EQ(attempt.bindingSignature(account), attempt.bindingSignature(account));
  // The record still builds with revision 2. The mismatch shows only when it is held against the
  // attempt, so callers need verifiesAttempt as well as construction.
  f.mediaKeyRevision = 2;
  EXPECT_FALSE(ControlPlaneDeviceMediaKeyRegistration(f).verifiesAttempt(attempt));
  f.bindingOrigin = QStringLiteral("https://cp.example/x");
  EXPECT_EQ(codeOf([&] { ControlPlaneDeviceMediaKeyRegistration{f}; }), "media_key_registration_scope_mismatch");

  const ControlPlanePlaybackPolicyResult policy({kA, kB, kC, kA, 5, 1, true});
  // The result holds 5. It matches an update that names 5, where nothing moved, or 4, where the
  // change added one; 6 and 3 are refused, and so is a different flag.
  EXPECT_TRUE(policy.matchesUpdate(kB, kC, 5, true, kA));
  EXPECT_TRUE(policy.matchesUpdate(kB, kC, 4, true, kA));
  EXPECT_FALSE(policy.matchesUpdate(kB, kC, 6, true, kA));
  EXPECT_FALSE(policy.matchesUpdate(kB, kC, 3, true, kA));
  EXPECT_FALSE(policy.matchesUpdate(kB, kC, 5, false, kA));
  EXPECT_FALSE(ControlPlanePlaybackPolicyResult({kA, kB, kC, kA, 5, 1, true}).matchesUpdate(kB, kC, 0, true, kA));
  // The count runs from 1 to 32, the same upper limit as a recipient set.
  EXPECT_EQ(codeOf([] { ControlPlaneRecipientReadiness(0, true); }), "invalid_recipient_readiness");
  EXPECT_EQ(codeOf([] { ControlPlaneRecipientReadiness(33, true); }), "invalid_recipient_readiness");
}

TEST(EncryptedEventMediaRecordsTest, TheViewersManifestIsTheCamerasOwn) {
  const CameraDeviceIdentity camera(device('c'));
  // The camera's side of the clip. The grant below is filled with the same values, so both must
  // arrive at one manifest transcript.
  const ControlPlaneEncryptedEventCommitAttempt commit(
      upload(), kB, QByteArray(32, 'r'),
      {ControlPlaneEncryptedEventEnvelope(kC, 1, kSuite, QByteArray(32, 'k'), QByteArray(48, 'x'))});
  const auto body = commit.signedBody(camera);
  ControlPlaneEncryptedEventPlaybackGrantFields g;
  g.assetId = kB;
  g.alertId = kC;
  g.cameraId = kB;
  g.cameraRevision = 1;
  g.mediaType = QStringLiteral("video/mp4");
  g.contentFormat = QStringLiteral("quillfence-cloud-media-aes256gcm-chunked-v1");
  g.assetNonce = kB;
  g.ciphertextByteLength = 5000;
  const QByteArray credential = kKey.toLatin1();
  g.playbackCredential = SecretBytes(credential.begin(), credential.end());
  g.expiresAtUtc = QDateTime::currentDateTimeUtc();
  g.ciphertextSha256 = QByteArray(32, 'c');
  g.eventKeyDigestSha256 = QByteArray(32, 'e');
  g.recipientSetDigestSha256 = QByteArray(32, 'r');
  // Signed over the commit's bytes, not the grant's, so the verification below succeeds only if
  // the grant rebuilds them exactly.
  g.manifestSignature = camera.sign(commit.manifestTranscriptBytes());
  g.cameraPublicKeySpki = camera.publicKeySpki();
  g.cameraPublicKeyFingerprintSha256 = camera.fingerprintSha256();
  const ControlPlaneEncryptedEventEnvelope envelope(kC, 1, kSuite, QByteArray(32, 'k'), QByteArray(48, 'x'));
  const ControlPlaneEncryptedEventPlaybackGrant grant(g, envelope);
  // The grant has no space id of its own, so the caller supplies it. The space is part of the
  // transcript, and a different one makes the signature fail.
  EXPECT_EQ(grant.manifestTranscriptBytes(kA), commit.manifestTranscriptBytes());
  EXPECT_TRUE(grant.verifyManifestSignature(kA));
  EXPECT_FALSE(grant.verifyManifestSignature(kC));
  EXPECT_EQ(body["envelopes"].size(), 1u);

  // Each variant starts again from the valid fields, so it carries one fault only.
  auto bad = g;
  bad.mediaType = QStringLiteral("video/quicktime");
  EXPECT_EQ(codeOf([&] { ControlPlaneEncryptedEventPlaybackGrant(bad, envelope); }), "invalid_playback_grant");
  bad = g;
  bad.ciphertextByteLength = 1055;
  EXPECT_EQ(codeOf([&] { ControlPlaneEncryptedEventPlaybackGrant(bad, envelope); }), "invalid_playback_grant");
  bad = g;
  bad.cameraPublicKeyFingerprintSha256 = QByteArray(32, 'x');
  EXPECT_EQ(codeOf([&] { ControlPlaneEncryptedEventPlaybackGrant(bad, envelope); }), "public_key_fingerprint_mismatch");
  bad = g;
  // The expected code follows the value's time spec: an expiry not marked as UTC is refused,
  // although it names a moment just as valid.
  bad.expiresAtUtc = QDateTime::currentDateTime().toLocalTime();
  EXPECT_EQ(codeOf([&] { ControlPlaneEncryptedEventPlaybackGrant(bad, envelope); }),
            bad.expiresAtUtc.timeSpec() == Qt::UTC ? "built" : "invalid_playback_credential_expiry");
  // Envelopes follow the same text order as recipients. kC begins with "I" and kA with "A", so
  // this pair descends.
  EXPECT_EQ(codeOf([&] {
              ControlPlaneEncryptedEventCommitAttempt(
                  upload(), kB, QByteArray(32, 'r'),
                  {ControlPlaneEncryptedEventEnvelope(kC, 1, kSuite, QByteArray(32, 'k'), QByteArray(48, 'x')),
                   ControlPlaneEncryptedEventEnvelope(kA, 1, kSuite, QByteArray(32, 'k'), QByteArray(48, 'x'))});
            }),
            "invalid_envelope_order");
}

}  // namespace
}  // namespace qf::event_media_records_test
