/*
 * Carries out camera revocations so that an interruption leaves a stored attempt to resume from. A
 * call enters startRevocation, which joins a running revocation of the same scope or queues a new
 * one on the process-wide gate; runRevocation then checks for conflicts, stores or reloads the
 * attempt, sends the request and deletes the attempt after confirmation. The service's state is
 * shared with its running operations.
 */
#include "network/durable_camera/camera_revocation_service.h"

#include "core/async/shared_operation.h"
#include "network/controlplane/control_plane_api_exception.h"
#include "network/controlplane/space_camera_endpoints.h"
#include "network/spaces/camera_enrollment_wire.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/camera/camera_enrollment.h"
#include "security/camera/local_camera_decommission_attempt.h"

namespace qf {

// Coroutines and callbacks hold this through a shared_ptr, so it can outlive the service; the
// vaults it refers to must therefore outlive running operations as well.
struct ControlPlaneCameraRevocationService::State {
  CameraRevocationAttemptVault &attempts;
  LocalCameraDecommissionAttemptVault &localDecommissions;
  CameraEnrollmentVault &cameraEnrollments;
  ClientFactory createClient;
  // The revocation that runs, and its scope.
  std::optional<SharedOperation<ControlPlaneCameraRevocation>> running;
  // Set and cleared together with running; startRevocation dereferences it whenever running is
  // set.
  std::optional<CameraRevocationAttempt> runningScope;
};

namespace {

using RevocationState = ControlPlaneCameraRevocationService::State;
using RevocationServiceFailure = ControlPlaneCameraRevocationServiceException;

// Runs inside the gate, so the conflict checks and the storing of the attempt are not interleaved
// with another gated operation. Until the server confirms, a failure leaves a stored attempt in
// place for retryPending.
QCoro::Task<ControlPlaneCameraRevocation> runRevocation(std::shared_ptr<RevocationState> state, AccountSession session,
                                                        CameraRevocationAttempt attempt, bool retry) {
  auto decommissionLoad = state->localDecommissions.load();
  if (co_await std::move(decommissionLoad)) throw RevocationServiceFailure("camera_revocation_scope_conflict");
  auto enrollmentLoad = state->cameraEnrollments.load();
  const auto own = co_await std::move(enrollmentLoad);
  // Both ids must match: another camera in the same Space may be revoked here.
  if (own && own->spaceId() == attempt.spaceId() && own->cameraId() == attempt.cameraId()) {
    throw RevocationServiceFailure("local_camera_requires_decommission_flow");
  }
  std::optional<CameraRevocationAttempt> stored;
  if (retry) {
    try {
      // The attempt was read before waiting for the gate, so it is looked up again: an operation
      // ahead in the queue may have removed or replaced it.
      auto loading = state->attempts.loadExact(attempt);
      stored = co_await std::move(loading);
    } catch (const CameraRevocationAttemptException &error) {
      throw RevocationServiceFailure(error.code());
    }
  } else {
    // Must finish before the request is sent; otherwise an interruption after sending would leave
    // no record to resend.
    auto creating = state->attempts.loadOrCreate(attempt);
    stored = co_await std::move(creating);
  }
  std::optional<ControlPlaneCameraRevocation> revocation;
  // Created outside the try block: if the factory throws, there is no client to close and its
  // exception reaches the caller unchanged.
  auto client = state->createClient();
  try {
    auto revoking =
        revokeCamera(*client, session, stored->cameraId(), stored->expectedCameraRevision(), stored->spaceId());
    revocation = co_await std::move(revoking);
    client->close();
  } catch (const ControlPlaneApiException &error) {
    client->close();
    // Passed on unchanged so that a caller such as withSessionRetriedOnce can recognise the
    // refused session and repeat the call. The attempt is still stored, and the repeat finds it
    // through loadOrCreate.
    if (error.statusCode() == 401) throw;
    throw RevocationServiceFailure("camera_revocation_unconfirmed");
  } catch (...) {
    // A lost or unreadable answer does not show whether the server acted, so the attempt is kept
    // and the result is reported as unconfirmed.
    client->close();
    throw RevocationServiceFailure("camera_revocation_unconfirmed");
  }
  try {
    auto completing = state->attempts.complete(*stored);
    co_await std::move(completing);
  } catch (...) {
    // The server has revoked: a retry is answered as a replay and completes the attempt then.
    throw RevocationServiceFailure("camera_revocation_local_cleanup_unconfirmed");
  }
  co_return *revocation;
}

// A joining caller receives the outcome of the first call, made with the first caller's session;
// its own session and retry flag go unused.
QCoro::Task<ControlPlaneCameraRevocation> startRevocation(std::shared_ptr<RevocationState> state,
                                                          AccountSession session, CameraRevocationAttempt attempt,
                                                          bool retry) {
  if (state->running) {
    if (!state->runningScope->hasSameScope(attempt)) throw RevocationServiceFailure("camera_revocation_in_progress");
    auto joining = state->running->result();
    co_return co_await std::move(joining);
  }
  auto operation = SharedOperation<ControlPlaneCameraRevocation>::start(
      [state, session, attempt, retry] {
        // Both lambdas pass copies of their captures into runRevocation, whose frame then owns
        // them while the operation waits or runs.
        return ControlPlaneCameraRevocationGate::serialize(
            [state, session, attempt, retry] { return runRevocation(state, session, attempt, retry); });
      },
      [state, attempt](bool) {
        // Clears the record if it still belongs to this scope; when the operation ends during
        // start(), nothing has been recorded yet.
        if (state->runningScope && state->runningScope->hasSameScope(attempt)) {
          state->running.reset();
          state->runningScope.reset();
        }
      });
  // An operation that settled during start() has no later completion to clear the record, so
  // recording it would make other scopes fail as in progress indefinitely.
  if (!operation.isSettled()) {
    state->running = operation;
    state->runningScope = attempt;
  }
  auto result = operation.result();
  co_return co_await std::move(result);
}

// Reads the stored attempt outside the gate to learn its scope; runRevocation confirms it with
// loadExact once its turn comes.
QCoro::Task<ControlPlaneCameraRevocation> retryStoredRevocation(std::shared_ptr<RevocationState> state,
                                                                AccountSession session) {
  std::optional<CameraRevocationAttempt> stored;
  try {
    auto loading = state->attempts.load();
    stored = co_await std::move(loading);
  } catch (const CameraRevocationAttemptException &error) {
    throw RevocationServiceFailure(error.code());
  }
  if (!stored) throw RevocationServiceFailure("camera_revocation_attempt_missing");
  auto starting = startRevocation(state, session, *stored, true);
  co_return co_await std::move(starting);
}

QCoro::Task<> abandonStoredRevocation(std::shared_ptr<RevocationState> state) {
  // Checked when the gate reaches this operation. A revocation still queued behind it already
  // counts as running, so its attempt is not deleted from under it.
  if (state->running) throw RevocationServiceFailure("camera_revocation_in_progress");
  auto loading = state->attempts.load();
  const auto stored = co_await std::move(loading);
  // With nothing stored, giving up succeeds without doing anything.
  if (!stored) co_return;
  auto completing = state->attempts.complete(*stored);
  co_await std::move(completing);
}

}  // namespace

// One queue for the whole process, created on first use. Two service instances do not join each
// other's revocations, but they still take turns here.
SerialOperationQueue &ControlPlaneCameraRevocationGate::operations() {
  static SerialOperationQueue queue;
  return queue;
}

ControlPlaneCameraRevocationService::ControlPlaneCameraRevocationService(
    CameraRevocationAttemptVault &attempts, LocalCameraDecommissionAttemptVault &localDecommissions,
    CameraEnrollmentVault &cameraEnrollments, ClientFactory createClient)
    : state_(std::make_shared<State>(State{attempts, localDecommissions, cameraEnrollments, std::move(createClient),
                                           std::nullopt, std::nullopt})) {}

ControlPlaneCameraRevocationService::~ControlPlaneCameraRevocationService() = default;

// Not a coroutine itself, so a failed check throws at the call, before a task exists.
QCoro::Task<ControlPlaneCameraRevocation> ControlPlaneCameraRevocationService::revokeCamera(
    AccountSession session, QString spaceId, QString cameraId, qint64 expectedCameraRevision, QString cameraName) {
  validateControlPlaneIdentifier(spaceId, "invalid_space_id");
  validateControlPlaneIdentifier(cameraId, "invalid_camera_id");
  // A revision the client could never send must not become a stored attempt that blocks every later
  // revocation.
  validateExpectedCameraRevision(expectedCameraRevision);
  CameraRevocationAttempt attempt(std::move(spaceId), std::move(cameraId), expectedCameraRevision,
                                  std::move(cameraName));
  return startRevocation(state_, std::move(session), std::move(attempt), false);
}

QCoro::Task<ControlPlaneCameraRevocation> ControlPlaneCameraRevocationService::retryPending(AccountSession session) {
  return retryStoredRevocation(state_, std::move(session));
}

// Does not wait for the gate, so the answer can be out of date as soon as a running revocation
// completes.
QCoro::Task<std::optional<CameraRevocationAttempt>> ControlPlaneCameraRevocationService::loadPendingAttempt() {
  return state_->attempts.load();
}

QCoro::Task<> ControlPlaneCameraRevocationService::abandonUnconfirmed() {
  // Captures the state and not this, so the queued operation does not depend on the service object
  // staying alive.
  return ControlPlaneCameraRevocationGate::serialize([state = state_] { return abandonStoredRevocation(state); });
}

}  // namespace qf
