// Probe operations of trusted device transfer: the byte-exact transcripts of the intent, request,
// activation, receipt and status, built by the same models the transfer uses.
#include "core/async/wait_for_task.h"
#include "network/transfer/account_device_transfer_activation.h"
#include "network/transfer/account_device_transfer_authorization.h"
#include "network/transfer/account_device_transfer_source_attempt.h"
#include "network/transfer/account_transfer_service.h"
#include "probe/control_plane_probe_support.h"
#include "security/account/account_space_selection.h"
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

// Checks the transcripts of a device transfer and drives a whole transfer between two
// installations, one JSON request per step. The destination prepares a request, the source
// approves it into a receipt, and the destination stores that receipt and activates. Activation
// answers a terminal scope, which the source takes to acknowledge and the destination to complete.
// The JSON of one step is written so that the next can read it back unchanged. Each step builds
// its installation anew, so progress is carried by the store and by the JSON passed along.
struct TransferProbeFields {
  // A reference, not a copy: the JSON object must outlive this reader, so it is used only within
  // the call that received the request.
  const Json &fields;
  QString text(const char *key) const { return requireQString(fields, key); }
  QByteArray bytes(const char *key) const { return requireHex(fields, key); }
  // Takes epoch milliseconds and fixes the time to UTC, so the result doesn't depend on the
  // machine's time zone: 1000 gives 00:00:01 on 1 January 1970.
  QDateTime time(const char *key) const { return QDateTime::fromMSecsSinceEpoch(requireInteger(fields, key), Qt::UTC); }
  AccountDeviceTransferIntent intent() const {
    return AccountDeviceTransferIntent(text("requestId"), text("deviceLabel"), bytes("publicKeySpki"),
                                       bytes("fingerprintSha256"));
  }
};

// The digest is taken over the raw transcript bytes, not over their hex text, so a test that
// recomputes it has to decode "transcript" first.
Json transferTranscriptAnswer(const QByteArray &transcript) {
  return Json{{"ok", true}, {"transcript", toHex(transcript)}, {"digestSha256", toHex(sha256(transcript))}};
}

// Only the fields of the chosen kind are read, so a request need not carry those of the others. An
// unknown kind ends in ProbeBadRequest.
Json buildTransferTranscript(const std::string &kind, const TransferProbeFields &f) {
  if (kind == "intent") return transferTranscriptAnswer(f.intent().transcriptBytes());
  if (kind == "request") {
    // The arguments follow the alphabetical order of their names. Neighbours often share a type,
    // so swapping the first two, both strings, would still compile and give a different
    // transcript.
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
    // The fields are moved into the model, so `fields` must not be read after this line.
    return transferTranscriptAnswer(ControlPlaneAccountDeviceTransferActivation(std::move(fields)).transcriptBytes());
  }
  if (kind == "receipt") {
    const AccountDeviceTransferReceiptTranscript receipt(
        f.bytes("activationTranscriptDigestSha256"), f.text("pairId"), f.text("relaySessionId"), f.text("requestId"),
        f.bytes("requestTranscriptDigestSha256"), f.bytes("sourceFingerprintSha256"), f.text("sourcePairDeviceId"),
        f.bytes("sourcePublicKeySpki"));
    Json answer = transferTranscriptAnswer(receipt.transcriptBytes());
    // Either proof is enough to ask for the receipt digest, and then both are read, so a request
    // has to send both or neither. With neither, the answer holds only the transcript and its own
    // digest.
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
    // Fields are read and models built inside the try, so a value that a model refuses with one of
    // the two protocol exceptions is answered with its code.
    return buildTransferTranscript(kind, TransferProbeFields{*found});
  } catch (const AccountDeviceTransferProtocolException &failure) {
    return Json{{"ok", false}, {"code", failure.code()}};
  } catch (const ControlPlaneProtocolException &failure) {
    return Json{{"ok", false}, {"code", failure.code()}};
  }
});

// The transfer service of the installation kept in `stateFile`, over the client stack of `origin`.
struct ProbeTransferInstallation {
  // The service gets a pointer to `selections` and a client factory that captures `this`, so the
  // object must stay where it was built. Each operation therefore creates it as a local and uses
  // it there.
  explicit ProbeTransferInstallation(const Json &request)
      : origin(requireQString(request, "origin")),
        stack(controlPlaneStackFor(request)),
        selections(stack->store),
        attempts(stack->store),
        authorizations(stack->store, origin),
        service(ControlPlaneAccountTransferServiceParts{stack->enrollments,
                                                        stack->sessions,
                                                        stack->identities,
                                                        stack->ownerAttempts,
                                                        stack->service,
                                                        attempts,
                                                        authorizations,
                                                        [this] { return stack->makeClient(); },
                                                        origin,
                                                        {},
                                                        &selections,
                                                        {}}) {}
  // Members are built in the order declared here, whatever the order of the initializer list.
  // `origin` and `stack` must come before the vaults that use them, and `service` must stay last
  // because it takes them all; it is then also destroyed first.
  QString origin;
  std::unique_ptr<testing::ControlPlaneClientStack> stack;
  AccountSpaceSelectionVault selections;
  AccountDeviceTransferSourceAttemptVault attempts;
  AccountDeviceTransferAuthorizationVault authorizations;
  ControlPlaneAccountTransferService service;
};

QString probeTransferText(const Json &request, const char *key) { return requireQString(request, key); }

// This device's view of the pairing: "pairId", "relaySessionId", "localPairDeviceId", "peerPairDeviceId".
AccountDeviceTransferPairScope probePairScope(const Json &request) {
  // Local and peer depend on who is asking. For a pairing of A and B, the request for A sends A as
  // local and B as peer, and the request for B sends them the other way round.
  return AccountDeviceTransferPairScope(
      probeTransferText(request, "pairId"), probeTransferText(request, "relaySessionId"),
      probeTransferText(request, "localPairDeviceId"), probeTransferText(request, "peerPairDeviceId"));
}

// Writes just the eight keys that requestFromJson reads, so the "request" of
// prepareTransferRequest can be passed as it is to approveTransferRequest. A key renamed here has
// to be renamed there too.
Json requestJson(const AccountDeviceTransferRequestTranscript &t) {
  return Json{{"pairId", t.pairId().toStdString()},
              {"relaySessionId", t.relaySessionId().toStdString()},
              {"requestId", t.requestId().toStdString()},
              {"destinationPairDeviceId", t.destinationPairDeviceId().toStdString()},
              {"deviceLabel", t.deviceLabel().toStdString()},
              {"publicKeySpki", toHex(t.publicKeySpki())},
              {"fingerprintSha256", toHex(t.fingerprintSha256())},
              {"intentDigestSha256", toHex(t.intentDigestSha256())}};
}

AccountDeviceTransferRequestTranscript requestFromJson(const Json &r) {
  const TransferProbeFields f{r};
  return AccountDeviceTransferRequestTranscript(f.text("destinationPairDeviceId"), f.text("deviceLabel"),
                                                f.bytes("fingerprintSha256"), f.bytes("intentDigestSha256"),
                                                f.text("pairId"), f.bytes("publicKeySpki"), f.text("relaySessionId"),
                                                f.text("requestId"));
}

// Leaves out the digest of the activation transcript, because receiptFromJson computes it again
// from the stored activation.
Json receiptJson(const AuthorizedAccountDeviceTransferReceipt &r) {
  return Json{{"activation", r.activation.toStoredJson()},
              {"pairId", r.transcript.pairId().toStdString()},
              {"relaySessionId", r.transcript.relaySessionId().toStdString()},
              {"requestId", r.transcript.requestId().toStdString()},
              {"sourcePairDeviceId", r.transcript.sourcePairDeviceId().toStdString()},
              {"requestTranscriptDigestSha256", toHex(r.transcript.requestTranscriptDigestSha256())},
              {"sourcePublicKeySpki", toHex(r.sourcePublicKeySpki)},
              {"sourceFingerprintSha256", toHex(r.sourceFingerprintSha256)},
              {"sourceProof", toHex(r.sourceProof)},
              {"isRecovery", r.isRecovery}};
}

AuthorizedAccountDeviceTransferReceipt receiptFromJson(const Json &r) {
  const TransferProbeFields f{r};
  const auto found = r.find("activation");
  if (found == r.end()) throw ProbeBadRequest();
  // Restored first because the transcript below needs its digest. The digest thus always belongs
  // to the activation that came with the receipt, not to a separate field that could differ.
  auto activation = ControlPlaneAccountDeviceTransferActivation::fromStoredJson(*found);
  AccountDeviceTransferReceiptTranscript transcript(
      activation.digestSha256(), f.text("pairId"), f.text("relaySessionId"), f.text("requestId"),
      f.bytes("requestTranscriptDigestSha256"), f.bytes("sourceFingerprintSha256"), f.text("sourcePairDeviceId"),
      f.bytes("sourcePublicKeySpki"));
  // `activation` is moved from here on, so its digest had to be taken before. The source key and
  // fingerprint are read from the same JSON fields as for the transcript, so both parts hold equal
  // values.
  return AuthorizedAccountDeviceTransferReceipt{std::move(activation),          std::move(transcript),
                                                f.bytes("sourcePublicKeySpki"), f.bytes("sourceFingerprintSha256"),
                                                f.bytes("sourceProof"),         requireBool(r, "isRecovery")};
}

// The keys match terminalFromJson, so a test can send the "terminalScope" of activateTransfer to
// acknowledgeTransfer and completeTransfer without changes.
Json terminalJson(const AccountDeviceTransferTerminalScope &s) {
  return Json{{"requestId", s.requestId().toStdString()},
              {"transferId", s.transferId().toStdString()},
              {"destinationDeviceKeyId", s.destinationDeviceKeyId().toStdString()},
              {"receiptDigestSha256", toHex(s.receiptDigestSha256())}};
}

AccountDeviceTransferTerminalScope terminalFromJson(const Json &request) {
  const auto found = request.find("terminalScope");
  if (found == request.end() || !found->is_object()) throw ProbeBadRequest();
  const TransferProbeFields f{*found};
  return AccountDeviceTransferTerminalScope(f.text("requestId"), f.text("transferId"), f.text("destinationDeviceKeyId"),
                                            f.bytes("receiptDigestSha256"));
}

// The result refers into `request` and is valid only as long as that lives. A missing key and a
// value that is not an object are both bad requests.
const Json &probeObject(const Json &request, const char *key) {
  const auto found = request.find(key);
  if (found == request.end() || !found->is_object()) throw ProbeBadRequest();
  return *found;
}

// Handles transfer protocol failures itself, inside answeringControlPlane, and gives them the same
// failure form with their own code. Other exceptions pass through to the outer wrapper. All
// operations on an installation below go through here.
Json probeTransferFailure(const std::function<Json()> &operation) {
  return answeringControlPlane([&]() -> Json {
    try {
      return operation();
    } catch (const AccountDeviceTransferProtocolException &failure) {
      return controlPlaneFailure(failure.code());
    }
  });
}

QF_PROBE_OPERATION("controlplane.prepareTransferRequest", [](const Json &request) -> Json {
  return probeTransferFailure([&] {
    ProbeTransferInstallation device(request);
    // Runs on the destination. Its proof is answered beside the request, not inside it, and
    // approveTransferRequest expects it in that same place.
    const auto prepared = waitForTask(device.service.prepareDestinationRequest(probePairScope(request)));
    return Json{{"ok", true},
                {"request", requestJson(prepared.transcript)},
                {"destinationProof", toHex(prepared.destinationProof)},
                {"isRecovery", prepared.isRecovery}};
  });
});

QF_PROBE_OPERATION("controlplane.approveTransferRequest", [](const Json &request) -> Json {
  return probeTransferFailure([&] {
    ProbeTransferInstallation device(request);
    // Runs on the source, with the pair scope as the source sees it, so local and peer are swapped
    // compared with the request that prepared the transfer.
    const auto receipt = waitForTask(
        device.service.authorizeSourceRequest(requireHex(request, "destinationProof"), probePairScope(request),
                                              requestFromJson(probeObject(request, "request"))));
    return Json{{"ok", true}, {"receipt", receiptJson(receipt)}};
  });
});

QF_PROBE_OPERATION("controlplane.storeTransferReceipt", [](const Json &request) -> Json {
  return probeTransferFailure([&] {
    ProbeTransferInstallation device(request);
    const auto stored = waitForTask(device.service.storeDestinationAuthorization(
        probePairScope(request), receiptFromJson(probeObject(request, "receipt"))));
    // Reports whether the stored authorization is in the activated phase; false covers every other
    // phase.
    return Json{{"ok", true}, {"activated", stored.phase() == AccountDeviceTransferAuthorizationPhase::activated}};
  });
});

QF_PROBE_OPERATION("controlplane.activateTransfer", [](const Json &request) -> Json {
  return probeTransferFailure([&] {
    ProbeTransferInstallation device(request);
    // Takes no receipt or scope from the request, so storeTransferReceipt has to have run before
    // with the same `stateFile`.
    const auto activated = waitForTask(device.service.activateDestination());
    return Json{{"ok", true},
                {"terminalScope", terminalJson(activated.terminalScope)},
                {"serverReplayed", activated.serverReplayed},
                {"isRecovery", activated.isRecovery}};
  });
});

QF_PROBE_OPERATION("controlplane.acknowledgeTransfer", [](const Json &request) -> Json {
  return probeTransferFailure([&] {
    ProbeTransferInstallation device(request);
    // The commit follows the acknowledgement with the same scope. If the acknowledgement throws,
    // the commit is not reached.
    waitForTask(device.service.acknowledgeSource(terminalFromJson(request)));
    waitForTask(device.service.completeSourceCommit(terminalFromJson(request)));
    return Json{{"ok", true}};
  });
});

QF_PROBE_OPERATION("controlplane.completeTransfer", [](const Json &request) -> Json {
  return probeTransferFailure([&] {
    ProbeTransferInstallation device(request);
    // The destination's counterpart of acknowledgeTransfer, run with the destination's own state
    // and the scope that activation answered.
    waitForTask(device.service.completeDestination(terminalFromJson(request)));
    return Json{{"ok", true}};
  });
});

QF_PROBE_OPERATION("controlplane.cancelTransfer", [](const Json &request) -> Json {
  return probeTransferFailure([&] {
    ProbeTransferInstallation device(request);
    // The request doesn't say which role the device has, so both are cancelled, the source side
    // first. If the first call throws, the second is not reached.
    waitForTask(device.service.cancelSourceTransfer());
    waitForTask(device.service.cancelDestinationTransfer());
    return Json{{"ok", true}};
  });
});

QF_PROBE_OPERATION("controlplane.transferRecoveryState", [](const Json &request) -> Json {
  return probeTransferFailure([&] {
    ProbeTransferInstallation device(request);
    // Indexed by the numeric value of the recovery state, so the order must follow the enum: a
    // state with value 2 answers "restartAvailable". A new state needs its name here, or the index
    // runs past the end.
    static const char *const kNames[] = {"none", "resume", "restartAvailable", "activatedRecovery"};
    const auto state = waitForTask(device.service.loadDestinationRecoveryState());
    return Json{{"ok", true}, {"state", kNames[static_cast<int>(state)]}};
  });
});

QF_PROBE_OPERATION("controlplane.accountDevices", [](const Json &request) -> Json {
  return probeTransferFailure([&] {
    ProbeTransferInstallation device(request);
    Json devices = Json::array();
    for (const auto &d : waitForTask(device.service.loadDeviceInventory())) {
      // "revokedAt" is null for a device that has not been revoked, so a test need not compare
      // times to tell the two apart.
      devices.push_back(Json{{"deviceKeyId", d.deviceKeyId().toStdString()},
                             {"label", d.label().toStdString()},
                             {"kind", controlPlaneAccountDeviceKindWire(d.kind()).toStdString()},
                             {"assurance", controlPlaneAccountDeviceAssuranceWire(d.assurance()).toStdString()},
                             {"fingerprintSha256", toHex(d.fingerprintSha256())},
                             {"createdAt", d.createdAt().toMSecsSinceEpoch()},
                             {"revokedAt", d.revokedAt() ? Json(d.revokedAt()->toMSecsSinceEpoch()) : Json(nullptr)},
                             {"isCurrent", d.isCurrent()},
                             {"canRevoke", d.canRevoke()}});
    }
    return Json{{"ok", true}, {"devices", devices}};
  });
});

QF_PROBE_OPERATION("controlplane.revokeAccountDevice", [](const Json &request) -> Json {
  return probeTransferFailure([&] {
    ProbeTransferInstallation device(request);
    const auto revoked = waitForTask(device.service.revokeDevice(probeTransferText(request, "deviceKeyId")));
    // Answers with the id from the service's result, not with the one sent, so a test can check
    // which device was really revoked.
    return Json{{"ok", true}, {"deviceKeyId", revoked.deviceKeyId.toStdString()}};
  });
});

}  // namespace
}  // namespace qf::probe
