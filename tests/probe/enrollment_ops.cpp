// Probe operation of the camera enrollment transcripts: builds the named transcript from its fields
// and answers its bytes.
#include "network/camera_enrollment/camera_enrollment_transcripts.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "probe/probe_registry.h"

namespace qf::probe {
namespace {

// Binary fields are canonical base64url of any length (the transcript checks the length itself).
class EnrollmentFields {
 public:
  // Turns a flat JSON object of fields into the bytes of one camera enrollment transcript. The
  // operation wraps the fields in EnrollmentFields, the kind picks a transcript class, and the
  // values are read as its constructor arguments. A missing kind or field is a bad request,
  // whereas a refusal by the transcript itself becomes ok false with its code. The wrapper only
  // refers to the request's JSON, so it must not outlive the request.
  explicit EnrollmentFields(const Json &fields) : fields_(fields) {
    if (!fields_.is_object()) throw ProbeBadRequest();
  }
  QString text(const char *key) const { return requireQString(fields_, key); }
  qint64 integer(const char *key) const { return requireInteger(fields_, key); }
  QByteArray bytes(const char *key) const {
    const QString text = this->text(key);
    // The decoder is lenient, which is why the check below is needed. "AB" decodes to one zero
    // byte because its last four bits are dropped; that byte encodes back to "AA", so "AB" is
    // refused.
    const QByteArray decoded =
        QByteArray::fromBase64(text.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    // Only the canonical form is read: it must encode back to exactly the given text.
    if (canonicalBase64Url(decoded) != text) throw ProbeBadRequest();
    return decoded;
  }

 private:
  const Json &fields_;
};

// Shared by three kinds. The acknowledgement and commit transcripts are built around a receipt, so
// their requests carry these thirteen fields in the same flat object as their own. Many neighbours
// are texts matched by position, so a swap would compile and change the transcript.
CameraEnrollmentReceiptTranscript probeReceipt(const EnrollmentFields &f) {
  return CameraEnrollmentReceiptTranscript(f.text("pairId"), f.text("relaySessionId"), f.text("requestId"),
                                           f.text("viewerDeviceId"), f.text("accountId"), f.text("spaceId"),
                                           f.text("cameraId"), f.integer("cameraRevision"), f.text("deviceKeyId"),
                                           f.bytes("cameraFingerprintSha256"), f.bytes("enrollmentIntentDigestSha256"),
                                           f.bytes("ownerPublicKeySpki"), f.bytes("ownerFingerprintSha256"));
}

QByteArray probeTranscriptBytes(const std::string &kind, const EnrollmentFields &f) {
  if (kind == "CameraEnrollmentRequestTranscript") {
    return CameraEnrollmentRequestTranscript(f.text("pairId"), f.text("relaySessionId"), f.text("requestId"),
                                             f.text("cameraDeviceId"), f.text("cameraName"), f.text("keyLabel"),
                                             f.bytes("publicKeySpki"), f.bytes("fingerprintSha256"))
        .transcriptBytes();
  }
  if (kind == "CameraEnrollmentReceiptTranscript") return probeReceipt(f).transcriptBytes();
  if (kind == "CameraEnrollmentAcknowledgementTranscript") {
    return CameraEnrollmentAcknowledgementTranscript(probeReceipt(f), f.bytes("receiptDigestSha256"),
                                                     f.bytes("cameraPublicKeySpki"))
        .transcriptBytes();
  }
  if (kind == "CameraEnrollmentCommitTranscript") {
    return CameraEnrollmentCommitTranscript(probeReceipt(f), f.bytes("receiptDigestSha256"), f.bytes("cameraProof"))
        .transcriptBytes();
  }
  // An unknown kind is an unreadable request, not a transcript refusal, so it gets no code.
  throw ProbeBadRequest();
}

QF_PROBE_OPERATION("enrollment.transcript", [](const Json &request) -> Json {
  const std::string kind = requireString(request, "kind");
  // Presence is checked first because [] on a const object cannot add a missing key and needs one
  // that exists.
  if (!request.contains("fields")) throw ProbeBadRequest();
  const EnrollmentFields fields(request["fields"]);
  // Only transcript refusals are answered here. A bad field found while the arguments are being
  // read still leaves as ProbeBadRequest.
  try {
    return Json{{"ok", true}, {"transcript", canonicalBase64Url(probeTranscriptBytes(kind, fields)).toStdString()}};
  } catch (const CameraEnrollmentTranscriptException &failure) {
    return Json{{"ok", false}, {"code", failure.code()}};
  }
});

}  // namespace
}  // namespace qf::probe
