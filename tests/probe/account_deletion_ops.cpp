// Probe operations of permanent account deletion through the real client stack, with the keychain in
// `stateFile` and the media base directory in `mediaDirectory`, so that a later probe process
// resumes what an earlier one left (a possibly dispatched attempt, a pending clean-up marker).
#include "core/async/wait_for_task.h"
#include "network/account_deletion/control_plane_account_deletion_service.h"
#include "probe/control_plane_probe_support.h"
#include "probe/probe_registry.h"

namespace qf::probe {
namespace {

// The deletion service over one probe's client stack; the keychain erase is the store's own.
struct ProbeDeletionStack {
  explicit ProbeDeletionStack(const Json &request)
      : stack(controlPlaneStackFor(request)),
        attempts(stack->store),
        cleanup([this]() { return stack->store.deleteAllVerified(); },
                [directory = requireQString(request, "mediaDirectory")] { return directory; }),
        service(
            attempts, stack->enrollments, stack->sessions, stack->service, [this] { return stack->makeClient(); },
            cleanup) {}

  std::unique_ptr<testing::ControlPlaneClientStack> stack;
  AccountDeletionAttemptVault attempts;
  AccountDeletionLocalCleanup cleanup;
  ControlPlaneAccountDeletionService service;
};

QF_PROBE_OPERATION("controlplane.deleteAccount", [](const Json &request) -> Json {
  requireString(request, "mediaDirectory");
  return answeringControlPlane([&] {
    ProbeDeletionStack deletion(request);
    const auto receipt = waitForTask(deletion.service.deleteAccount(AccountDeletionSteps{}));
    return Json{{"ok", true},
                {"receiptId", receipt.receiptId().toStdString()},
                {"deletedAtEpochMs", receipt.deletedAtUtc().toMSecsSinceEpoch()},
                {"replayed", receipt.replayed()}};
  });
});

QF_PROBE_OPERATION("controlplane.reconcileAccountDeletion", [](const Json &request) -> Json {
  requireString(request, "mediaDirectory");
  return answeringControlPlane([&] {
    ProbeDeletionStack deletion(request);
    const bool deleted = waitForTask(deletion.service.reconcilePendingDeletion(AccountDeletionSteps{}));
    return Json{{"ok", true}, {"deleted", deleted}};
  });
});

}  // namespace
}  // namespace qf::probe
