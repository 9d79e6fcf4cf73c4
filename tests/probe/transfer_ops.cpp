// Probe operations of trusted device transfer: the byte-exact transcripts of the intent, request,
// activation, receipt and status, built by the same models the transfer uses.
#include "network/transfer/account_device_transfer_activation.h"
#include "network/transfer/account_device_transfer_status.h"
#include "network/transfer/account_device_transfer_transcripts.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "probe/probe_registry.h"
#include "security/crypto/sha256.h"

#include <QDateTime>

#include <functional>
#include <map>

namespace qf::probe {
namespace {

struct TransferProbeFields {
  const Json &fields;
  QString text(const char *key) const { return QString::fromStdString(requireString(fields, key)); }
  QByteArray bytes(const char *key) const { return requireHex(fields, key); }
  QDateTime time(const char *key) const { return QDateTime::fromMSecsSinceEpoch(requireInteger(fields, key), Qt::UTC); }
  AccountDeviceTransferIntent intent() const {
    return AccountDeviceTransferIntent(text("requestId"), text("deviceLabel"), bytes("publicKeySpki"),
                                       bytes("fingerprintSha256"));
  }
};

Json transferTranscriptAnswer(const QByteArray &transcript) {
  return Json{{"ok", true}, {"transcript", toHex(transcript)}, {"digestSha256", toHex(sha256(transcript))}};
}

Json buildTransferTranscript(const std::string &kind, const TransferProbeFields &f) {
  if (kind == "intent") return transferTranscriptAnswer(f.intent().transcriptBytes());
  if (kind == "request") {
    const AccountDeviceTransferRequestTranscript request(f.text("destinationPairDeviceId"), f.text("deviceLabel"),
                                                         f.bytes("fingerprintSha256"), f.bytes("intentDigestSha256"),
                                                         f.text("pairId"), f.bytes("publicKeySpki"),
                                                         f.text("relaySessionId"), f.text("requestId"));
    return transferTranscriptAnswer(request.transcriptBytes());
  }
  if (kind == "activation") {
    ControlPlaneAccountDeviceTransferActivationFields fields;
    fields.transferId = f.text("transferId");
    fields.accountId = f.text("accountId");
    fields.homeSpaceId = f.text("homeSpaceId");
    fields.sourceDeviceKeyId = f.text("sourceDeviceKeyId");
    fields.sourceFingerprintSha256 = f.bytes("sourceFingerprintSha256");
    fields.destinationDeviceKeyId = f.text("destinationDeviceKeyId");
    fields.destinationPublicKeySpki = f.bytes("destinationPublicKeySpki");
    fields.destinationFingerprintSha256 = f.bytes("destinationFingerprintSha256");
    fields.destinationLabel = f.text("destinationLabel");
    fields.destinationKind = f.text("destinationKind");
    fields.destinationAssurance = f.text("destinationAssurance");
    fields.intentDigestSha256 = f.bytes("intentDigestSha256");
    fields.action = f.text("action");
    fields.origin = f.text("origin");
    fields.audience = f.text("audience");
    fields.activationNonce = f.text("activationNonce");
    fields.createdAt = f.time("createdAt");
    fields.expiresAt = f.time("expiresAt");
    return transferTranscriptAnswer(ControlPlaneAccountDeviceTransferActivation(std::move(fields)).transcriptBytes());
  }
  if (kind == "receipt") {
    const AccountDeviceTransferReceiptTranscript receipt(
        f.bytes("activationTranscriptDigestSha256"), f.text("pairId"), f.text("relaySessionId"), f.text("requestId"),
        f.bytes("requestTranscriptDigestSha256"), f.bytes("sourceFingerprintSha256"), f.text("sourcePairDeviceId"),
        f.bytes("sourcePublicKeySpki"));
    Json answer = transferTranscriptAnswer(receipt.transcriptBytes());
    if (f.fields.contains("sourceProof") || f.fields.contains("destinationActivationProof")) {
      answer["receiptDigestSha256"] =
          toHex(receipt.receiptDigestSha256(f.bytes("destinationActivationProof"), f.bytes("sourceProof")));
    }
    return answer;
  }
  if (kind == "status") {
    return transferTranscriptAnswer(
        AccountDeviceTransferStatusTranscript(f.intent(), f.text("origin")).transcriptBytes());
  }
  throw ProbeBadRequest();
}

QF_PROBE_OPERATION("transfer.transcript", [](const Json &request) -> Json {
  const std::string kind = requireString(request, "kind");
  const auto found = request.find("fields");
  if (found == request.end() || !found->is_object()) throw ProbeBadRequest();
  try {
    return buildTransferTranscript(kind, TransferProbeFields{*found});
  } catch (const AccountDeviceTransferProtocolException &failure) {
    return Json{{"ok", false}, {"code", failure.code()}};
  } catch (const ControlPlaneProtocolException &failure) {
    return Json{{"ok", false}, {"code", failure.code()}};
  }
});

}  // namespace
}  // namespace qf::probe
