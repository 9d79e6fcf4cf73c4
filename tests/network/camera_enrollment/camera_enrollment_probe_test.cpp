// The probe's enrollment.transcript operation through the real binary: each kind answers exactly the
// bytes the library builds from the same fields, and a bad field answers its code.
#include "network/camera_enrollment/camera_enrollment_transcripts.h"
#include "network/wire/canonical_base64url.h"
#include "support/probe_session.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

// The first byte is the same for all keys and the other 31 come from the fill, so each key is
// reproducible and different fills give different identities.
AccountDeviceIdentity probeTranscriptKey(char fill) {
  QByteArray scalar(32, fill);
  scalar[0] = 0x15;
  return AccountDeviceIdentity::fromPrivateScalar(byteView(scalar));
}

std::string probeB64(const QByteArray &bytes) { return canonicalBase64Url(bytes).toStdString(); }

TEST(CameraEnrollmentProbeTest, EveryKindAnswersTheLibrarysBytes) {
  const CameraDeviceIdentity camera(probeTranscriptKey(0x41));
  const AccountDeviceIdentity owner = probeTranscriptKey(0x42);
  const QString pair = QStringLiteral("pair_probe_0123456789");
  // These ids end in A or Q for a reason: 22 base64url characters carry 132 bits but 16 bytes fill
  // only 128, so the last 4 bits must be zero in canonical form. A is 000000 and Q is 010000; a B,
  // 000001, would not do.
  const QString relay = QString(21, 'r') + "A";
  const QString requestId = canonicalBase64Url(QByteArray(32, '\x07'));
  const QString account = QString(21, 'A') + "Q";
  const QString space = QString(21, 'S') + "A";
  const QString cameraId = QString(21, 'C') + "A";
  const QString keyId = QString(21, 'K') + "A";

  const CameraEnrollmentRequestTranscript request(pair, relay, requestId, "camera-7", "Porch", "Porch key",
                                                  camera.publicKeySpki(), camera.fingerprintSha256());
  const CameraEnrollmentReceiptTranscript receipt(pair, relay, requestId, "viewer-7", account, space, cameraId, 12,
                                                  keyId, camera.fingerprintSha256(), QByteArray(32, '\x0a'),
                                                  owner.publicKeySpki(), owner.fingerprintSha256());
  // The order is fixed by what each step consumes: the owner signs the receipt, the digest covers
  // that signature, the camera signs an acknowledgement of the digest, and the commit carries
  // both. The digest is computed once, so the transcripts and the fields sent below refer to the
  // same signature.
  const QByteArray digest = receipt.receiptDigestSha256(receipt.sign(owner));
  const CameraEnrollmentAcknowledgementTranscript ack(receipt, digest, camera.publicKeySpki());
  const QByteArray cameraProof = ack.sign(camera);
  const CameraEnrollmentCommitTranscript commit(receipt, digest, cameraProof);

  // Must repeat the values given to the receipt above one by one, since the probe rebuilds the
  // transcript from these fields alone.
  Json receiptFields{{"pairId", pair.toStdString()},
                     {"relaySessionId", relay.toStdString()},
                     {"requestId", requestId.toStdString()},
                     {"viewerDeviceId", "viewer-7"},
                     {"accountId", account.toStdString()},
                     {"spaceId", space.toStdString()},
                     {"cameraId", cameraId.toStdString()},
                     {"cameraRevision", 12},
                     {"deviceKeyId", keyId.toStdString()},
                     {"cameraFingerprintSha256", probeB64(camera.fingerprintSha256())},
                     {"enrollmentIntentDigestSha256", probeB64(QByteArray(32, '\x0a'))},
                     {"ownerPublicKeySpki", probeB64(owner.publicKeySpki())},
                     {"ownerFingerprintSha256", probeB64(owner.fingerprintSha256())}};
  // The acknowledgement and the commit extend the receipt: each sends all its fields plus the
  // digest, then adds the camera key or the camera's proof.
  Json ackFields = receiptFields;
  ackFields["receiptDigestSha256"] = probeB64(digest);
  ackFields["cameraPublicKeySpki"] = probeB64(camera.publicKeySpki());
  Json commitFields = receiptFields;
  commitFields["receiptDigestSha256"] = probeB64(digest);
  commitFields["cameraProof"] = probeB64(cameraProof);
  const Json requestFields{{"pairId", pair.toStdString()},
                           {"relaySessionId", relay.toStdString()},
                           {"requestId", requestId.toStdString()},
                           {"cameraDeviceId", "camera-7"},
                           {"cameraName", "Porch"},
                           {"keyLabel", "Porch key"},
                           {"publicKeySpki", probeB64(camera.publicKeySpki())},
                           {"fingerprintSha256", probeB64(camera.fingerprintSha256())}};

  // The expected bytes are built by the library in this process and the answer comes from the
  // probe binary, so a difference means the two assemble the fields differently.
  struct Case {
    const char *kind;
    Json fields;
    QByteArray expected;
  } cases[] = {
      {"CameraEnrollmentRequestTranscript", requestFields, request.transcriptBytes()},
      {"CameraEnrollmentReceiptTranscript", receiptFields, receipt.transcriptBytes()},
      {"CameraEnrollmentAcknowledgementTranscript", ackFields, ack.transcriptBytes()},
      {"CameraEnrollmentCommitTranscript", commitFields, commit.transcriptBytes()},
  };
  testing::ProbeSession probe;
  for (const auto &c : cases) {
    const Json line{{"op", "enrollment.transcript"}, {"kind", c.kind}, {"fields", c.fields}};
    EXPECT_EQ(probe.ask(line.dump()), (Json{{"ok", true}, {"transcript", probeB64(c.expected)}})) << c.kind;
  }

  // Only the revision changes from the accepted 12 to 0, so no other field can be behind the
  // refusal.
  Json badRevision = receiptFields;
  badRevision["cameraRevision"] = 0;
  const Json refused{
      {"op", "enrollment.transcript"}, {"kind", "CameraEnrollmentReceiptTranscript"}, {"fields", badRevision}};
  EXPECT_EQ(probe.ask(refused.dump()), (Json{{"ok", false}, {"code", "invalid_camera_revision"}}));
  // The fields are valid and only the kind is unknown; kinds go by their full name. This is
  // answered as a bad request under `error`, whereas a refused field value reports its own `code`.
  const Json unknown{{"op", "enrollment.transcript"}, {"kind", "Receipt"}, {"fields", receiptFields}};
  EXPECT_EQ(probe.ask(unknown.dump()), (Json{{"ok", false}, {"error", "bad_request"}}));
}

}  // namespace
}  // namespace qf
