// Feeds one inbound relay frame to what an enrolling device does with it: the codec's decoding, then
// the transcript the receiver rebuilds from the message (with its own pair id and the relay's sender)
// and the signature check. Only the codec's and the transcripts' own refusals may escape; a transcript
// that builds starts with its label and one zero byte, verification never throws, and a receipt digest
// is 32 bytes.
#include "fuzz_support.h"
#include "network/camera_enrollment/camera_enrollment_transcripts.h"
#include "network/signaling/signaling_message_codec.h"

#include <QString>

namespace {

const QString kFuzzPairId = QStringLiteral("pair_fuzz_0001");

template <typename Transcript>
void checkEnrollmentTranscript(const Transcript &transcript, const char *label, const QByteArray &signature) {
  const QByteArray bytes = transcript.transcriptBytes();
  QF_FUZZ_CHECK(bytes.startsWith(QByteArray(label) + '\0'));
  QF_FUZZ_CHECK(bytes == transcript.transcriptBytes());
  transcript.verify(signature);
}

void feedEnrollmentMessage(const qf::SignalingMessage &message) {
  const QString sender = message.origin() ? message.origin()->deviceId : QStringLiteral("fuzz-peer");
  switch (message.kind()) {
    case qf::SignalingMessageType::cameraEnrollmentRequest: {
      const auto &f = static_cast<const qf::CameraEnrollmentRequestMessage &>(message).fields();
      const qf::CameraEnrollmentRequestTranscript request(kFuzzPairId, f.sessionId, f.requestId, sender, f.cameraName,
                                                          f.keyLabel, f.publicKeySpki, f.fingerprintSha256);
      checkEnrollmentTranscript(request, qf::CameraEnrollmentRequestTranscript::kLabel, f.cameraProof);
      return;
    }
    case qf::SignalingMessageType::cameraEnrollmentReceipt: {
      const auto &f = static_cast<const qf::CameraEnrollmentReceiptMessage &>(message).fields();
      const qf::CameraEnrollmentReceiptTranscript receipt(kFuzzPairId, f.sessionId, f.requestId, sender, f.accountId,
                                                          f.spaceId, f.cameraId, f.cameraRevision, f.deviceKeyId,
                                                          f.fingerprintSha256, f.enrollmentIntentDigestSha256,
                                                          f.ownerPublicKeySpki, f.ownerFingerprintSha256);
      checkEnrollmentTranscript(receipt, qf::CameraEnrollmentReceiptTranscript::kLabel, f.ownerProof);
      const QByteArray digest = receipt.receiptDigestSha256(f.ownerProof);
      QF_FUZZ_CHECK(digest.size() == 32);
      // The acknowledgement and commit the two sides would build over this receipt.
      const qf::CameraEnrollmentAcknowledgementTranscript ack(receipt, digest, f.ownerPublicKeySpki);
      checkEnrollmentTranscript(ack, qf::CameraEnrollmentAcknowledgementTranscript::kLabel, f.ownerProof);
      const qf::CameraEnrollmentCommitTranscript commit(receipt, digest, f.ownerProof);
      checkEnrollmentTranscript(commit, qf::CameraEnrollmentCommitTranscript::kLabel, f.ownerProof);
      return;
    }
    default: return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qf::fuzz::initializeFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const QString frame = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
  std::unique_ptr<qf::SignalingMessage> message;
  try {
    message = qf::SignalingMessageCodec::shared().decode(frame);
  } catch (const qf::SignalingProtocolException &) {
    return 0;
  }
  try {
    feedEnrollmentMessage(*message);
  } catch (const qf::CameraEnrollmentTranscriptException &refusal) {
    QF_FUZZ_CHECK(!refusal.code().empty());
  }
  return 0;
}
