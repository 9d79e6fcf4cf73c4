// The four enrollment transcripts with real P-256 keys: the bytes laid out by hand from the layout
// (label, 0x00, length-prefixed texts, then length-prefixed bytes), the construction checks in order,
// signatures that verify only over the exact bytes with the key they name, the receipt digest, and
// the chain that binds acknowledgement and commit to the signed receipt.
#include "network/camera_enrollment/camera_enrollment_transcripts.h"

#include "network/wire/canonical_base64url.h"
#include "security/crypto/sha256.h"

#include <QtEndian>

#include <functional>

#include <gtest/gtest.h>

namespace qf {
namespace {

// The scalar is fixed, so a given fill makes the same key on every run and different fills make
// different keys. With 0x13 as its first byte the value is non-zero and below the P-256 order,
// which starts with 0xFF, as a private scalar must be.
AccountDeviceIdentity transcriptKey(char fill) {
  QByteArray scalar(32, fill);
  scalar[0] = 0x13;
  return AccountDeviceIdentity::fromPrivateScalar(byteView(scalar));
}

const QString kPair = QStringLiteral("pair_0123456789abcdefABCD");
// Identifiers built this way are canonical base64url for 16 bytes: 22 characters carry 132 bits,
// 128 of them data, so the last four bits must be zero. "A" is 000000 and "Q" is 010000, and both
// meet that; a last character such as "B" (000001) would not be canonical.
const QString kRelay = QString(21, 'R') + "A";
const QString kRequestId = canonicalBase64Url(QByteArray(32, '\x05'));
const QString kAccount = QString(21, 'A') + "Q";
const QString kSpace = QString(21, 'S') + "A";
const QString kCamera = QString(21, 'C') + "A";
const QString kDeviceKey = QString(21, 'K') + "A";

// Puts a four-byte big-endian length in front of the bytes, so "Porch" becomes 00 00 00 05 50 6F
// 72 63 68. The length counts bytes, not characters, so a text has to be turned into UTF-8 before
// it comes here.
QByteArray lengthPrefixed(const QByteArray &bytes) {
  QByteArray length(4, '\0');
  qToBigEndian<quint32>(static_cast<quint32>(bytes.size()), length.data());
  return length + bytes;
}

// The two parties need different scalars: the mismatch cases hand in one party's key or
// fingerprint where the other's belongs and rely on the two being unequal.
struct EnrollmentKeys {
  CameraDeviceIdentity camera{transcriptKey(0x31)};
  AccountDeviceIdentity owner{transcriptKey(0x32)};
};

// All values but the keys are fixed, so two calls with the same keys must give equal bytes. The
// signature test relies on that when it rebuilds the request to check a proof.
CameraEnrollmentRequestTranscript requestFor(const EnrollmentKeys &keys) {
  return CameraEnrollmentRequestTranscript(kPair, kRelay, kRequestId, QStringLiteral("camera-1"),
                                           QStringLiteral("Porch"), QStringLiteral("Porch key"),
                                           keys.camera.publicKeySpki(), keys.camera.fingerprintSha256());
}

// Only the revision varies besides the keys. Another revision gives a receipt that is valid in
// itself but has different bytes, which is how the tests show that an owner proof does not carry
// over from one revision to the next.
CameraEnrollmentReceiptTranscript receiptFor(const EnrollmentKeys &keys, qint64 revision = 1) {
  return CameraEnrollmentReceiptTranscript(kPair, kRelay, kRequestId, QStringLiteral("viewer-1"), kAccount, kSpace,
                                           kCamera, revision, kDeviceKey, keys.camera.fingerprintSha256(),
                                           QByteArray(32, '\x09'), keys.owner.publicKeySpki(),
                                           keys.owner.fingerprintSha256());
}

// "ok" means that nothing was thrown. An exception of another type is not caught here and fails
// the calling test instead of being turned into a code.
std::string transcriptCodeOf(const std::function<void()> &build) {
  try {
    build();
    return "ok";
  } catch (const CameraEnrollmentTranscriptException &error) {
    return error.code();
  }
}

TEST(CameraEnrollmentTranscriptTest, BytesFollowTheLayoutExactly) {
  const EnrollmentKeys keys;
  // Adding the char '\0' appends one real zero byte; the string literal "\0" would append nothing,
  // because it ends at its first NUL. The label's 46 bytes and this separator make the 47 checked
  // below.
  QByteArray expected = QByteArray(CameraEnrollmentRequestTranscript::kLabel) + '\0';
  ASSERT_EQ(expected.size(), 47);
  for (const QString &text :
       {kPair, kRelay, kRequestId, QStringLiteral("camera-1"), QStringLiteral("Porch"), QStringLiteral("Porch key")}) {
    expected += lengthPrefixed(text.toUtf8());
  }
  expected += lengthPrefixed(keys.camera.publicKeySpki()) + lengthPrefixed(keys.camera.fingerprintSha256());
  EXPECT_EQ(requestFor(keys).transcriptBytes(), expected);

  // Texts first, then bytes; the revision as decimal text: revision 1 is 00 00 00 01 31.
  const auto receipt = receiptFor(keys);
  QByteArray receiptBytes = QByteArray(CameraEnrollmentReceiptTranscript::kLabel) + '\0';
  for (const QString &text : {kPair, kRelay, kRequestId, QStringLiteral("viewer-1"), kAccount, kSpace, kCamera,
                              QStringLiteral("1"), kDeviceKey}) {
    receiptBytes += lengthPrefixed(text.toUtf8());
  }
  for (const QByteArray &bytes : {keys.camera.fingerprintSha256(), QByteArray(32, '\x09'), keys.owner.publicKeySpki(),
                                  keys.owner.fingerprintSha256()}) {
    receiptBytes += lengthPrefixed(bytes);
  }
  EXPECT_EQ(receipt.transcriptBytes(), receiptBytes);
  EXPECT_TRUE(receiptBytes.contains(QByteArray::fromHex("0000000131")));

  const QByteArray ownerProof = receipt.sign(keys.owner);
  const QByteArray digest = receipt.receiptDigestSha256(ownerProof);
  // The digest runs over the receipt's transcript bytes and the raw owner proof, joined without a
  // length prefix, so it changes when either of them does.
  EXPECT_EQ(digest, sha256(receiptBytes + ownerProof));
  // The pair, relay session, request and camera ids are taken from the receipt and not passed
  // again, so an acknowledgement cannot name other ids than the receipt it answers.
  const CameraEnrollmentAcknowledgementTranscript ack(receipt, digest, keys.camera.publicKeySpki());
  QByteArray ackBytes = QByteArray(CameraEnrollmentAcknowledgementTranscript::kLabel) + '\0';
  ASSERT_EQ(ackBytes.size(), 43);
  for (const QString &text : {kPair, kRelay, kRequestId, kCamera}) ackBytes += lengthPrefixed(text.toUtf8());
  ackBytes += lengthPrefixed(digest) + lengthPrefixed(keys.camera.fingerprintSha256());
  EXPECT_EQ(ack.transcriptBytes(), ackBytes);

  const QByteArray cameraProof = ack.sign(keys.camera);
  const CameraEnrollmentCommitTranscript commit(receipt, digest, cameraProof);
  QByteArray commitBytes = QByteArray(CameraEnrollmentCommitTranscript::kLabel) + '\0';
  for (const QString &text : {kPair, kRelay, kRequestId, kCamera}) commitBytes += lengthPrefixed(text.toUtf8());
  // The camera's proof goes into the commit bytes whole. The closing fingerprint is the owner's,
  // because the owner signs the commit, whereas the acknowledgement ends with the camera's.
  commitBytes += lengthPrefixed(digest) + lengthPrefixed(cameraProof) + lengthPrefixed(keys.owner.fingerprintSha256());
  EXPECT_EQ(commit.transcriptBytes(), commitBytes);
}

TEST(CameraEnrollmentTranscriptTest, ConstructionRefusesTheFirstBadPart) {
  const EnrollmentKeys keys;
  const QByteArray spki = keys.camera.publicKeySpki();
  const QByteArray print = keys.camera.fingerprintSha256();
  // Calling this only copies the arguments into a closure; the constructor runs later, when
  // transcriptCodeOf invokes it and can catch what it throws. The inner capture must be by value,
  // since the parameters are gone by the time the loop below runs the cases.
  auto request = [&](QString pair, QString relay, QString id, QString device, QString name, QString label,
                     QByteArray key, QByteArray fingerprint) {
    return [=] { CameraEnrollmentRequestTranscript(pair, relay, id, device, name, label, key, fingerprint); };
  };
  const QString name = QStringLiteral("Porch");
  const QString label = QStringLiteral("Porch key");
  const QString device = QStringLiteral("camera-1");
  // Each refused row but the last changes one argument of the valid row, so its code points at
  // that argument. Several are near misses: the relay id with a dot has the right 22 characters
  // but one outside the alphabet, the 16-byte request id is proper base64url of the wrong size,
  // and 91 bytes is the length of a P-256 SPKI. A 31-byte fingerprint is reported as a mismatch,
  // not as a length fault. The last row breaks both the pair id and the device id and expects the
  // code of the earlier one.
  struct Case {
    const char *what;
    std::function<void()> build;
    std::string code;
  } cases[] = {
      {"valid", request(kPair, kRelay, kRequestId, device, name, label, spki, print), "ok"},
      {"short pair id", request("pair", kRelay, kRequestId, device, name, label, spki, print), "invalid_pair_id"},
      {"relay id of 21", request(kPair, kRelay.left(21), kRequestId, device, name, label, spki, print),
       "invalid_relay_session_id"},
      {"relay id with a dot", request(kPair, kRelay.left(21) + ".", kRequestId, device, name, label, spki, print),
       "invalid_relay_session_id"},
      {"request id of 16 bytes",
       request(kPair, kRelay, canonicalBase64Url(QByteArray(16, 'x')), device, name, label, spki, print),
       "invalid_enrollment_request_id"},
      {"device id with a space", request(kPair, kRelay, kRequestId, "cam 1", name, label, spki, print),
       "invalid_device_id"},
      {"name with a control character",
       request(kPair, kRelay, kRequestId, device, QString("Po") + QChar(0x07), label, spki, print),
       "invalid_camera_name"},
      {"label of 129 characters", request(kPair, kRelay, kRequestId, device, name, QString(129, 'a'), spki, print),
       "invalid_device_label"},
      {"key not on the curve", request(kPair, kRelay, kRequestId, device, name, label, QByteArray(91, 'k'), print),
       "invalid_public_key"},
      {"fingerprint of another key",
       request(kPair, kRelay, kRequestId, device, name, label, spki, keys.owner.fingerprintSha256()),
       "public_key_fingerprint_mismatch"},
      {"fingerprint of 31 bytes", request(kPair, kRelay, kRequestId, device, name, label, spki, print.left(31)),
       "public_key_fingerprint_mismatch"},
      {"bad pair id wins", request("p", kRelay, kRequestId, "cam 1", name, label, spki, print), "invalid_pair_id"},
  };
  for (const auto &c : cases) EXPECT_EQ(transcriptCodeOf(c.build), c.code) << c.what;

  // The owner's fingerprint is fixed inside while the owner's key is a parameter, so passing the
  // camera's key is enough to make the two disagree.
  auto receipt = [&](qint64 revision, QString account, QByteArray cameraPrint, QByteArray digest, QByteArray owner) {
    return [=] {
      CameraEnrollmentReceiptTranscript(kPair, kRelay, kRequestId, "viewer-1", account, kSpace, kCamera, revision,
                                        kDeviceKey, cameraPrint, digest, owner, keys.owner.fingerprintSha256());
    };
  };
  const QByteArray owner = keys.owner.publicKeySpki();
  // The largest 64-bit value is refused as a revision although it fits qint64, and the one below
  // it is accepted. A camera fingerprint of the wrong length has its own code here, because the
  // receipt is given no camera key to compare it with.
  struct ReceiptCase {
    const char *what;
    std::function<void()> build;
    std::string code;
  } receipts[] = {
      {"highest revision", receipt(9223372036854775806LL, kAccount, print, QByteArray(32, 'd'), owner), "ok"},
      {"revision 2^63-1", receipt(9223372036854775807LL, kAccount, print, QByteArray(32, 'd'), owner),
       "invalid_camera_revision"},
      {"revision 0", receipt(0, kAccount, print, QByteArray(32, 'd'), owner), "invalid_camera_revision"},
      {"account id of 15 bytes", receipt(1, canonicalBase64Url(QByteArray(15, 'a')), print, QByteArray(32, 'd'), owner),
       "invalid_account_id"},
      {"camera fingerprint of 33 bytes", receipt(1, kAccount, print + 'x', QByteArray(32, 'd'), owner),
       "invalid_camera_fingerprint"},
      {"intent digest of 31 bytes", receipt(1, kAccount, print, QByteArray(31, 'd'), owner),
       "invalid_enrollment_intent_digest"},
      {"owner key with the camera's fingerprint", receipt(1, kAccount, print, QByteArray(32, 'd'), spki),
       "public_key_fingerprint_mismatch"},
  };
  for (const auto &c : receipts) EXPECT_EQ(transcriptCodeOf(c.build), c.code) << c.what;

  const auto signedReceipt = receiptFor(keys);
  const QByteArray digest = signedReceipt.receiptDigestSha256(signedReceipt.sign(keys.owner));
  EXPECT_EQ(transcriptCodeOf([&] { CameraEnrollmentAcknowledgementTranscript(signedReceipt, digest.left(31), spki); }),
            "invalid_receipt_digest");
  // The receipt already names the camera by fingerprint, so the owner's key, though valid in
  // itself, is refused because it does not hash to that value.
  EXPECT_EQ(transcriptCodeOf([&] { CameraEnrollmentAcknowledgementTranscript(signedReceipt, digest, owner); }),
            "public_key_fingerprint_mismatch");
  // Sixty-four zero bytes have the right length but mean r = 0 and s = 0, which ECDSA does not
  // allow, so this case reaches a check beyond the length.
  EXPECT_EQ(transcriptCodeOf([&] { CameraEnrollmentCommitTranscript(signedReceipt, digest, QByteArray(64, '\0')); }),
            "invalid_camera_acknowledgement_proof");
  EXPECT_EQ(transcriptCodeOf([&] { signedReceipt.receiptDigestSha256(QByteArray(63, 'x')); }), "invalid_owner_proof");
}

TEST(CameraEnrollmentTranscriptTest, SignaturesVerifyOnlyOverTheExactBytesWithTheNamedKey) {
  const EnrollmentKeys keys;
  const auto request = requestFor(keys);
  const QByteArray proof = request.sign(keys.camera);
  EXPECT_TRUE(request.verify(proof));
  // The same values rebuilt on the other device give the same bytes.
  EXPECT_TRUE(requestFor(keys).verify(proof));

  // s replaced by n - s is a valid but high-S signature: refused, as are wrong lengths.
  const QByteArray order = QByteArray::fromHex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  // A proof is r followed by s, 32 bytes each, and r is kept as it is. Because n is odd, just one
  // of s and n - s lies in the lower half, so refusing high S leaves one accepted form of a
  // signature.
  QByteArray highS = proof.left(32);
  {
    QByteArray s = proof.mid(32);
    QByteArray negated(32, '\0');
    // Long subtraction from the last byte upwards. If s ended in 0x60, the first step would be
    // 0x51 - 0x60 = -15, stored as 241 (0xF1) with a borrow of 1 for the next byte. As s is below
    // n, no borrow is left at the end.
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
      // The quint8 casts keep bytes from 0x80 upwards positive where char is signed; without them
      // both the difference and the borrow would come out wrong.
      int v = static_cast<quint8>(order[i]) - static_cast<quint8>(s[i]) - borrow;
      borrow = v < 0 ? 1 : 0;
      negated[i] = static_cast<char>(v + (borrow ? 256 : 0));
    }
    highS += negated;
  }
  QByteArray flipped = proof;
  // This changes r and leaves the length at 64, so the refusal has to come from the signature
  // check and not from the length check.
  flipped[5] = static_cast<char>(flipped[5] ^ 0x01);
  struct Case {
    const char *what;
    QByteArray signature;
  } refused[] = {{"high S", highS}, {"63 bytes", proof.left(63)}, {"65 bytes", proof + 'x'}, {"flipped bit", flipped}};
  for (const auto &c : refused) EXPECT_FALSE(request.verify(c.signature)) << c.what;

  const CameraEnrollmentRequestTranscript renamed(kPair, kRelay, kRequestId, "camera-1", "Porch 2", "Porch key",
                                                  keys.camera.publicKeySpki(), keys.camera.fingerprintSha256());
  EXPECT_FALSE(renamed.verify(proof));
  // The owner's key is wrapped as a camera identity to fit the parameter. sign() compares it with
  // the key the transcript names and throws, where it could otherwise return a proof that verify()
  // would refuse.
  EXPECT_EQ(transcriptCodeOf([&] { request.sign(CameraDeviceIdentity(keys.owner)); }), "camera_identity_mismatch");

  const auto receipt = receiptFor(keys);
  EXPECT_EQ(transcriptCodeOf([&] { receipt.sign(transcriptKey(0x33)); }), "owner_identity_mismatch");
  const QByteArray ownerProof = receipt.sign(keys.owner);
  EXPECT_TRUE(receipt.verify(ownerProof));
  EXPECT_FALSE(receiptFor(keys, 2).verify(ownerProof));
  // The digest is computed even for the proof of revision 2, which is well formed but does not
  // verify over this receipt. A digest therefore says nothing about whether the proof in it
  // verifies; that is what verify() is for.
  EXPECT_NE(receipt.receiptDigestSha256(ownerProof), receipt.receiptDigestSha256(receiptFor(keys, 2).sign(keys.owner)));

  // The acknowledgement binds the signed receipt; the commit binds the camera's acknowledgement.
  const QByteArray digest = receipt.receiptDigestSha256(ownerProof);
  const CameraEnrollmentAcknowledgementTranscript ack(receipt, digest, keys.camera.publicKeySpki());
  EXPECT_EQ(transcriptCodeOf([&] { ack.sign(CameraDeviceIdentity(transcriptKey(0x34))); }), "camera_identity_mismatch");
  const QByteArray cameraProof = ack.sign(keys.camera);
  EXPECT_TRUE(ack.verify(cameraProof));
  // The owner's proof was made with another key and over other bytes, so it cannot pass as the
  // camera's acknowledgement.
  EXPECT_FALSE(ack.verify(ownerProof));
  const CameraEnrollmentCommitTranscript commit(receipt, digest, cameraProof);
  const QByteArray commitProof = commit.sign(keys.owner);
  EXPECT_TRUE(commit.verify(commitProof));
  const CameraEnrollmentCommitTranscript otherAck(receipt, digest, ack.sign(keys.camera));
  EXPECT_EQ(otherAck.transcriptBytes(), commit.transcriptBytes());  // deterministic signatures
  // This is a genuine signature by the right camera, but over the request. The commit can still be
  // built from it; its bytes differ from the real commit's, and so the owner's commit proof fails
  // on it.
  const CameraEnrollmentCommitTranscript forged(receipt, digest, request.sign(keys.camera));
  EXPECT_FALSE(forged.verify(commitProof));

  EXPECT_EQ(receipt.printed().find(kCamera.toStdString()), std::string::npos);
  // The comma closes the number, so a revision such as 10 would not match by accident. The
  // revision stays readable in the printed text, while the camera id and the camera's name are
  // left out.
  EXPECT_NE(receipt.printed().find("cameraRevision: 1,"), std::string::npos);
  EXPECT_EQ(request.printed().find("Porch"), std::string::npos);
}

}  // namespace
}  // namespace qf
