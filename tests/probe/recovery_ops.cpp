// Probe operations of the Recovery Kit: the manual-code parser, answering the kit's fields with
// bytes as canonical base64url, and setting up and redeeming a kit through the real client stack
// (keychain in `stateFile`), so one probe process can set up a kit and another, with an empty state
// file, redeem it.
#include "core/async/wait_for_task.h"
#include "core/encoding/canonical_base64url.h"
#include "network/account_recovery/control_plane_account_recovery_service.h"
#include "probe/control_plane_probe_support.h"
#include "probe/probe_registry.h"
#include "security/recovery/account_recovery_kit.h"

namespace qf::probe {
namespace {

// The recovery service over one probe's client stack.
struct ProbeRecoveryStack {
  // The client factory captures this, so the object must stay where it was built; each operation
  // makes it as a local and waits for its task before the local goes away.
  explicit ProbeRecoveryStack(const Json &request)
      : stack(controlPlaneStackFor(request)),
        selections(stack->store),
        setups(stack->store),
        redemptions(stack->store),
        transferAttempts(stack->store),
        transferAuthorizations(stack->store, stack->origin()),
        service(stack->identities, stack->ownerAttempts, stack->enrollments, stack->sessions, selections, setups,
                redemptions, transferAttempts, transferAuthorizations, stack->service,
                [this] { return stack->makeClient(); }) {}

  // Members are initialised in declaration order, whatever the constructor's list says. The stack
  // must come first, because the vaults are built from its store, and the service last, because it
  // takes the vaults; destruction runs the other way round.
  std::unique_ptr<testing::ControlPlaneClientStack> stack;
  AccountSpaceSelectionVault selections;
  AccountRecoverySetupAttemptVault setups;
  AccountRecoveryRedemptionAttemptVault redemptions;
  AccountDeviceTransferSourceAttemptVault transferAttempts;
  AccountDeviceTransferAuthorizationVault transferAuthorizations;
  ControlPlaneAccountRecoveryService service;
};

// Shared by redeeming and resuming, so both answer the same shapes. A pending local save is still
// ok, but it carries only the commit id; the replacement code appears only once the outcome is
// locally completed.
Json redemptionAnswer(const ControlPlaneAccountRecoveryRedemptionOutcome &outcome) {
  if (const auto *pending = std::get_if<ControlPlaneAccountRecoveryLocalSavePending>(&outcome)) {
    return Json{{"ok", true}, {"outcome", "localSavePending"}, {"commitId", pending->commitId.toStdString()}};
  }
  // Anything but the pending alternative is taken to be the completed one; std::get would throw
  // for another. The completionId answered here is the field that
  // controlplane.confirmRecoveredKitSaved asks for.
  const auto &completed = std::get<ControlPlaneAccountRecoveryLocallyCompleted>(outcome);
  return Json{{"ok", true},
              {"outcome", "locallyCompleted"},
              {"completionId", completed.completionId.toStdString()},
              {"invalidatedGeneration", completed.invalidatedGeneration},
              {"replacementManualCode", completed.replacementKit.manualCode().toStdString()}};
}

// Needs neither a state file nor a control plane: the answer is worked out from the text alone.
QF_PROBE_OPERATION("recovery.kit.parse", [](const Json &request) -> Json {
  const QString text = requireQString(request, "text");
  try {
    const AccountRecoveryKit kit = AccountRecoveryKit::parseManualCode(text);
    // The private key goes through the encoder that returns SecretBytes, not the QString one used
    // for the public fields, hence the copy by iterators into the JSON string below.
    const SecretBytes key =
        canonicalBase64UrlSecret(std::span<const std::uint8_t>(kit.privateKey().data(), kit.privateKey().size()));
    return Json{{"ok", true},
                {"version", AccountRecoveryKit::version()},
                {"methodId", canonicalBase64Url(kit.methodId()).toStdString()},
                {"privateKey", std::string(key.begin(), key.end())},
                {"accountId", kit.accountId().toStdString()},
                {"homeSpaceId", kit.homeSpaceId().toStdString()},
                {"generation", kit.generation()},
                {"publicKeySpki", canonicalBase64Url(kit.publicKeySpki()).toStdString()},
                {"fingerprintSha256", canonicalBase64Url(kit.fingerprintSha256()).toStdString()}};
  } catch (const AccountRecoveryKitException &error) {
    return controlPlaneFailure(error.code());
  }
});

QF_PROBE_OPERATION("controlplane.setupRecoveryKit", [](const Json &request) -> Json {
  // Read outside answeringControlPlane, so a bad field goes straight to the main loop as
  // ProbeBadRequest, before any client stack is built. The other operations here that need a field
  // do the same.
  const qint64 expectedGeneration = requireInteger(request, "expectedGeneration");
  return answeringControlPlane([&] {
    ProbeRecoveryStack recovery(request);
    // The result carries the manual code together with the confirmationId that
    // controlplane.confirmRecoveryKitSaved takes once the code has been stored.
    const auto result = waitForTask(recovery.service.configureOrRotate(expectedGeneration));
    return Json{{"ok", true},
                {"generation", result.kit.generation()},
                {"manualCode", result.kit.manualCode().toStdString()},
                {"confirmationId", result.confirmationId.toStdString()},
                {"configuredAtEpochMs", result.configuredAtEpochMs}};
  });
});

QF_PROBE_OPERATION("controlplane.confirmRecoveryKitSaved", [](const Json &request) -> Json {
  const QString confirmationId = requireQString(request, "confirmationId");
  return answeringControlPlane([&] {
    // A new stack is built for this request, so nothing is carried over in memory from the setup
    // operation; the link between the two is the state file and the confirmation id.
    ProbeRecoveryStack recovery(request);
    const auto confirmation = waitForTask(recovery.service.confirmSetupKitSaved(confirmationId));
    // Whether the kit is current is reported beside ok and not as a failure, so a caller must read
    // kitIsCurrent as well.
    return Json{
        {"ok", true}, {"kitIsCurrent", confirmation.kitIsCurrent}, {"generation", confirmation.status.generation()}};
  });
});

QF_PROBE_OPERATION("controlplane.redeemRecoveryKit", [](const Json &request) -> Json {
  const QString manualCode = requireQString(request, "manualCode");
  // Consent is optional and strict: a missing field, or a value such as the string "true" or the
  // number 1, counts as false and not as a bad request. The contains test must come first, because
  // indexing a const JSON object by a missing key is not allowed.
  const bool acceptedEffects = request.contains("acceptEffects") && request["acceptEffects"].is_boolean() &&
                               request["acceptEffects"].get<bool>();
  return answeringControlPlane([&] {
    ProbeRecoveryStack recovery(request);
    // A false consent is passed on and not refused here, so the answer shows how the service
    // itself treats it.
    return redemptionAnswer(waitForTask(recovery.service.recover(acceptedEffects, manualCode)));
  });
});

QF_PROBE_OPERATION("controlplane.resumeRecoveryRedemption", [](const Json &request) -> Json {
  return answeringControlPlane([&] {
    ProbeRecoveryStack recovery(request);
    const auto outcome = waitForTask(recovery.service.resumePendingRecovery());
    // No pending redemption is a normal answer with a null outcome. The check must also come
    // before the dereference below.
    if (!outcome) return Json{{"ok", true}, {"outcome", nullptr}};
    return redemptionAnswer(*outcome);
  });
});

QF_PROBE_OPERATION("controlplane.confirmRecoveredKitSaved", [](const Json &request) -> Json {
  const QString completionId = requireQString(request, "completionId");
  return answeringControlPlane([&] {
    ProbeRecoveryStack recovery(request);
    // The task's completion is the whole result, so the answer holds ok alone; a failure leaves as
    // an exception through answeringControlPlane.
    waitForTask(recovery.service.confirmRecoveredKitSaved(completionId));
    return Json{{"ok", true}};
  });
});

}  // namespace
}  // namespace qf::probe
