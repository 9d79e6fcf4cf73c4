/*
 * Takes a camera's authority away from this installation in two stages: the server side first,
 * then the local records. Public calls funnel into one shared run, which saves an attempt, pauses
 * the camera runtime, gets the end of authority from the server by revocation or by a fresh
 * refusal, marks the attempt confirmed and then deletes the local records. The saved attempt
 * outlives a failure, so a retry resumes at the stage it had reached, and it is completed only
 * after the clean-up has been verified. Runs and abandonment pass through the camera revocation
 * gate, and a second request for the same enrollment joins the run in progress.
 */
#include "network/durable_camera/local_camera_decommission_service.h"

#include "core/async/shared_operation.h"
#include "core/constant_time_bytes.h"
#include "network/controlplane/camera_live_endpoints.h"
#include "network/controlplane/control_plane_api_exception.h"
#include "network/controlplane/space_camera_endpoints.h"
#include "network/durable_camera/camera_revocation_service.h"
#include "network/durable_camera/control_plane_durable_camera_service.h"
#include "network/spaces/camera_enrollment_wire.h"
#include "security/camera/camera_connection_session.h"
#include "security/camera/camera_enrollment.h"
#include "security/camera/camera_enrollment_attempt.h"
#include "security/camera/camera_revocation_attempt.h"
#include "security/identity/camera_device_identity_repository.h"

namespace qf {

// Held by shared pointer and copied into every coroutine, so a run can finish after the service
// object is gone. `running` and `runningEnrollment` are set together and cleared together; code
// that sees the first dereferences the second without a check.
struct ControlPlaneLocalCameraDecommissionService::State {
  explicit State(Dependencies dependencies) : deps(std::move(dependencies)) {}
  Dependencies deps;
  std::optional<SharedOperation<>> running;
  std::optional<CameraEnrollment> runningEnrollment;
};

namespace {

using DecommissionState = ControlPlaneLocalCameraDecommissionService::State;
using DecommissionServiceFailure = ControlPlaneLocalCameraDecommissionServiceException;

// What one run may do and how it starts. With `retry` the saved attempt must match `cameraName`
// and the enrollment exactly; without it, an attempt is loaded or created.
// `allowRemoteConflictRepair` lets the run go on while a camera revocation is still saved.
struct DecommissionRun {
  std::optional<AccountSession> session;
  bool allowRemoteConflictRepair = false;
  QString cameraName;
  bool retry = false;
  // The server already ended the camera's authority: its refusal, asked afresh, stands in for the
  // revocation call, so no session is needed.
  bool authorityEnded = false;
};

// The name a removal is saved under when the camera learned of it from the server: a camera enrolled
// from another device does not keep the name its owner chose.
constexpr const char *kEndedCameraName = "Quillfence camera";

// Compares account and space only, because a session carries no camera; which camera is meant is
// settled by the enrollment alone.
void requireSessionScope(const AccountSession &session, const CameraEnrollment &enrollment) {
  if (session.accountId() != enrollment.accountId() || session.spaceId() != enrollment.spaceId()) {
    throw DecommissionServiceFailure("local_camera_decommission_scope_conflict");
  }
}

// Every record still stored must belong to the enrollment before anything is deleted.
QCoro::Task<std::optional<CameraEnrollmentAttempt>> requireRecordsOfEnrollment(std::shared_ptr<DecommissionState> state,
                                                                               CameraEnrollment enrollment) {
  // A missing record passes each check below, so a clean-up that stopped halfway can be run again
  // over what remains. Only a record that exists and belongs elsewhere is a conflict.
  const auto conflict = [] { return DecommissionServiceFailure("local_camera_cleanup_scope_conflict"); };
  auto enrollmentLoad = state->deps.cameraEnrollments.load();
  const auto stored = co_await std::move(enrollmentLoad);
  if (stored && !stored->hasSameScope(enrollment)) throw conflict();
  auto identityLoad = state->deps.cameraIdentities.loadExisting();
  const auto identity = co_await std::move(identityLoad);
  if (identity && !constantTimeBytesEqual(identity->fingerprintSha256(), enrollment.deviceFingerprintSha256())) {
    throw conflict();
  }
  auto connectionLoad = state->deps.cameraConnections.load();
  const auto connection = co_await std::move(connectionLoad);
  if (connection &&
      (connection->accountId() != enrollment.accountId() || connection->spaceId() != enrollment.spaceId() ||
       connection->cameraId() != enrollment.cameraId() || connection->deviceKeyId() != enrollment.deviceKeyId())) {
    throw conflict();
  }
  auto attemptLoad = state->deps.cameraEnrollmentAttempts.load();
  const auto attempt = co_await std::move(attemptLoad);
  if (attempt && !constantTimeBytesEqual(attempt->requestDigestSha256(), enrollment.enrollmentIntentDigestSha256())) {
    throw conflict();
  }
  // Handed back because its idempotency key is needed to complete it later; empty when no
  // enrollment attempt is stored.
  co_return attempt;
}

// Pauses, checks ownership, deletes, then reads everything back. The decommission attempt must
// still be stored here: a pause like the durable camera service's refuses unless it finds an
// attempt of the same scope.
QCoro::Task<> cleanupLocalCameraAuthority(std::shared_ptr<DecommissionState> state, CameraEnrollment enrollment) {
  auto pausing = state->deps.pauseCameraRuntime(enrollment);
  co_await std::move(pausing);
  auto checking = requireRecordsOfEnrollment(state, enrollment);
  const auto attempt = co_await std::move(checking);
  // The purge is an optional dependency. It comes before the record deletions, so if it fails the
  // enrollment and identity are still there for the next try.
  if (state->deps.purgeLocalMedia) {
    auto purging = state->deps.purgeLocalMedia(enrollment);
    co_await std::move(purging);
  }
  auto connectionDelete = state->deps.cameraConnections.deleteForCameraScope(
      enrollment.accountId(), enrollment.cameraId(), enrollment.deviceKeyId(), enrollment.spaceId());
  co_await std::move(connectionDelete);
  if (attempt) {
    auto completing = state->deps.cameraEnrollmentAttempts.complete(attempt->idempotencyKey());
    co_await std::move(completing);
  }
  auto enrollmentDelete = state->deps.cameraEnrollments.deleteExact(enrollment);
  co_await std::move(enrollmentDelete);
  auto identityDelete = state->deps.cameraIdentities.deleteExactFingerprint(enrollment.deviceFingerprintSha256());
  co_await std::move(identityDelete);

  // All four stores are read again, so a record that survived its deletion, or was written
  // meanwhile, stops the run before the decommission attempt is completed.
  const auto leftover = [] { return DecommissionServiceFailure("local_camera_cleanup_delete_conflict"); };
  auto connectionCheck = state->deps.cameraConnections.load();
  if (co_await std::move(connectionCheck)) throw leftover();
  auto attemptCheck = state->deps.cameraEnrollmentAttempts.load();
  if (co_await std::move(attemptCheck)) throw leftover();
  auto enrollmentCheck = state->deps.cameraEnrollments.load();
  if (co_await std::move(enrollmentCheck)) throw leftover();
  auto identityCheck = state->deps.cameraIdentities.loadExisting();
  if (co_await std::move(identityCheck)) throw leftover();
}

// Closes the client on every path. A failed call leaves open whether the server applied the
// revocation, so it is reported as unconfirmed and the saved attempt stays as it was.
QCoro::Task<ControlPlaneCameraRevocation> revokeOwnCamera(std::shared_ptr<DecommissionState> state,
                                                          AccountSession session, CameraEnrollment enrollment) {
  auto client = state->deps.createClient();
  try {
    auto revoking =
        revokeCamera(*client, session, enrollment.cameraId(), enrollment.cameraRevision(), enrollment.spaceId());
    auto revocation = co_await std::move(revoking);
    client->close();
    co_return revocation;
  } catch (const ControlPlaneApiException &error) {
    client->close();
    // 401 passes through unchanged, and the run does not wrap it either, so the waiting caller can
    // tell a refused session from an unconfirmed revocation.
    if (error.statusCode() == 401) throw;
    throw DecommissionServiceFailure("local_camera_decommission_unconfirmed");
  } catch (...) {
    client->close();
    throw DecommissionServiceFailure("local_camera_decommission_unconfirmed");
  }
}

// The server is asked for a camera challenge, which it answers for a camera it still serves and
// refuses once the camera's authority ended. No proof is made and nothing is stored.
QCoro::Task<> requireEndedAuthority(std::shared_ptr<DecommissionState> state, CameraEnrollment enrollment) {
  // The failure is kept rather than handled in the catch, so one close serves both outcomes. Three
  // results follow: an answered challenge means the authority has not ended, an unrelated failure
  // such as a lost connection proves nothing, and only a recognised refusal returns normally.
  auto client = state->deps.createClient();
  std::exception_ptr refusal;
  try {
    auto asking = createCameraAuthenticationChallenge(
        *client, CameraChallengeScope{enrollment.accountId(), enrollment.spaceId(), enrollment.cameraId(),
                                      enrollment.cameraRevision(), enrollment.deviceKeyId(),
                                      QString::fromLatin1(kCameraConnectionAction)});
    co_await std::move(asking);
  } catch (...) {
    refusal = std::current_exception();
  }
  client->close();
  if (!refusal) throw DecommissionServiceFailure("camera_authority_not_ended");
  if (!isEndedCameraAuthority(refusal)) throw DecommissionServiceFailure("camera_authority_unconfirmed");
}

// Replaces the caller's attempt with the confirmed one. The reference stays valid because the
// caller awaits this task while its own frame holds the attempt. For an enrollment at revision 4,
// the confirmed revision is 5.
QCoro::Task<> confirmEndedAuthority(std::shared_ptr<DecommissionState> state,
                                    std::optional<LocalCameraDecommissionAttempt> &attempt) {
  try {
    // A revocation moves the camera's revision on by exactly one; the value only binds the confirmed
    // stage to this attempt.
    auto confirming = state->deps.attempts.markServerConfirmed(*attempt, attempt->enrollment().cameraRevision() + 1);
    attempt = co_await std::move(confirming);
  } catch (...) {
    throw DecommissionServiceFailure("local_camera_decommission_confirmation_unwritten");
  }
}

// The order carries the recovery: save the attempt, pause, confirm with the server, clean up,
// complete. An attempt already confirmed skips both server branches below and goes straight to the
// clean-up, which is why it needs no session.
QCoro::Task<> runDecommission(std::shared_ptr<DecommissionState> state, DecommissionRun run,
                              CameraEnrollment enrollment) {
  // Nothing is saved before the server has refused the camera once more.
  if (run.authorityEnded && !run.retry) {
    auto asking = requireEndedAuthority(state, enrollment);
    co_await std::move(asking);
  }
  // Without conflict repair, any saved camera revocation stops the run, before an attempt is
  // created or the server is asked to revoke.
  if (!run.allowRemoteConflictRepair) {
    auto revocationLoad = state->deps.revocationAttempts.load();
    if (co_await std::move(revocationLoad)) throw DecommissionServiceFailure("camera_revocation_scope_conflict");
  }
  // Checked before the attempt is saved, so a session of another account or space leaves nothing
  // behind.
  if (run.session) requireSessionScope(*run.session, enrollment);
  std::optional<LocalCameraDecommissionAttempt> attempt;
  if (run.retry) {
    try {
      auto loading = state->deps.attempts.loadExact(run.cameraName, enrollment);
      attempt = co_await std::move(loading);
    } catch (const LocalCameraDecommissionAttemptException &error) {
      throw DecommissionServiceFailure(error.code());
    }
  } else {
    auto creating = state->deps.attempts.loadOrCreate(run.cameraName, enrollment);
    attempt = co_await std::move(creating);
  }
  // From here on the attempt's own enrollment is used, not the argument, so the revocation and the
  // deletions act on exactly what was saved.
  const CameraEnrollment stored = attempt->enrollment();
  auto pausing = state->deps.pauseCameraRuntime(stored);
  co_await std::move(pausing);

  if (attempt->stage() == LocalCameraDecommissionStage::awaitingServer && run.authorityEnded) {
    // A fresh run already asked the server before saving. A retry asks here instead, and only
    // while its attempt still awaits the server.
    if (run.retry) {
      auto asking = requireEndedAuthority(state, stored);
      co_await std::move(asking);
    }
    auto confirming = confirmEndedAuthority(state, attempt);
    co_await std::move(confirming);
  } else if (attempt->stage() == LocalCameraDecommissionStage::awaitingServer) {
    if (!run.session) throw DecommissionServiceFailure("account_session_required");
    requireSessionScope(*run.session, stored);
    auto revoking = revokeOwnCamera(state, *run.session, stored);
    const ControlPlaneCameraRevocation revocation = co_await std::move(revoking);
    // By now the server has revoked the camera. If this write fails, the stored attempt may still
    // await the server, and a retry then sends the revocation again.
    try {
      auto confirming = state->deps.attempts.markServerConfirmed(*attempt, revocation.cameraRevision());
      attempt = co_await std::move(confirming);
    } catch (...) {
      throw DecommissionServiceFailure("local_camera_decommission_confirmation_unwritten");
    }
  }
  // Every failure in here surfaces as one code, including the more specific scope and delete
  // conflicts thrown by the clean-up. The attempt is completed last, so after a failed clean-up it
  // is still there to resume from.
  try {
    auto cleaning = cleanupLocalCameraAuthority(state, stored);
    co_await std::move(cleaning);
    auto completing = state->deps.attempts.complete(*attempt);
    co_await std::move(completing);
  } catch (...) {
    throw DecommissionServiceFailure("local_camera_cleanup_unconfirmed");
  }
}

// Starts a run or joins the current one. A joining caller gets the outcome of the run already
// started: its own session, camera name and repair flag are ignored. A different enrollment is
// refused at once rather than queued.
QCoro::Task<> startDecommission(std::shared_ptr<DecommissionState> state, DecommissionRun run,
                                CameraEnrollment enrollment) {
  // Nothing is awaited between this check and storing the new handle below, so another call cannot
  // slip in at a suspension point and start a second run.
  if (state->running) {
    if (!state->runningEnrollment->hasSameScope(enrollment)) {
      throw DecommissionServiceFailure("local_camera_decommission_in_progress");
    }
    auto joining = state->running->result();
    co_await std::move(joining);
    co_return;
  }
  auto operation = SharedOperation<>::start(
      [state, run, enrollment] {
        return ControlPlaneCameraRevocationGate::serialize(
            [state, run, enrollment] { return runDecommission(state, run, enrollment); });
      },
      [state, enrollment](bool) {
        if (state->runningEnrollment && state->runningEnrollment->hasSameScope(enrollment)) {
          state->running.reset();
          state->runningEnrollment.reset();
        }
      });
  // An operation that settled during start has already had its chance to clear the fields. Storing
  // it now would leave a finished handle behind, which later calls would join instead of starting
  // anew.
  if (!operation.isSettled()) {
    state->running = operation;
    state->runningEnrollment = enrollment;
  }
  auto result = operation.result();
  co_await std::move(result);
}

// A session is demanded only while the server has yet to confirm. The run loads the attempt again
// inside the gate, so what is read here only selects the arguments.
QCoro::Task<> retryStoredDecommission(std::shared_ptr<DecommissionState> state, std::optional<AccountSession> session,
                                      bool allowRemoteConflictRepair) {
  auto loading = state->deps.attempts.load();
  const auto stored = co_await std::move(loading);
  if (!stored) throw DecommissionServiceFailure("local_camera_decommission_attempt_missing");
  if (stored->stage() == LocalCameraDecommissionStage::awaitingServer && !session) {
    throw DecommissionServiceFailure("account_session_required");
  }
  auto starting = startDecommission(
      state, DecommissionRun{session, allowRemoteConflictRepair, stored->cameraName(), true}, stored->enrollment());
  co_await std::move(starting);
}

QCoro::Task<> clearEndedAuthority(std::shared_ptr<DecommissionState> state) {
  // The attempt is looked up before the enrollment because the clean-up deletes the enrollment
  // ahead of the identity. After a stop between the two, only the attempt still tells which camera
  // the leftovers belong to.
  auto loading = state->deps.attempts.load();
  const auto stored = co_await std::move(loading);
  if (stored) {
    // A saved removal of this camera is resumed: a confirmed one goes straight to the clean-up.
    auto resuming = startDecommission(state, DecommissionRun{std::nullopt, true, stored->cameraName(), true, true},
                                      stored->enrollment());
    co_await std::move(resuming);
    co_return;
  }
  auto enrollmentLoad = state->deps.cameraEnrollments.load();
  const auto enrollment = co_await std::move(enrollmentLoad);
  // With neither an attempt nor an enrollment stored, there is nothing to clear and the call
  // succeeds.
  if (!enrollment) co_return;
  // A saved revocation of another camera is left in place, as by the conflict repair: this run sends
  // the server no revocation.
  auto clearing = startDecommission(
      state, DecommissionRun{std::nullopt, true, QString::fromLatin1(kEndedCameraName), false, true}, *enrollment);
  co_await std::move(clearing);
}

QCoro::Task<> abandonStoredDecommission(std::shared_ptr<DecommissionState> state) {
  // A run may have been registered while still waiting its turn at the gate, so being inside the
  // gate does not by itself show that none is pending.
  if (state->running) throw DecommissionServiceFailure("local_camera_decommission_in_progress");
  auto loading = state->deps.attempts.load();
  const auto stored = co_await std::move(loading);
  if (!stored) co_return;
  // A confirmed attempt cannot be dropped: it is the record that lets a retry finish the local
  // clean-up without a session.
  if (stored->stage() == LocalCameraDecommissionStage::serverConfirmed) {
    throw DecommissionServiceFailure("local_camera_decommission_scope_conflict");
  }
  try {
    auto abandoning = state->deps.attempts.abandonUnconfirmed(*stored);
    co_await std::move(abandoning);
  } catch (const LocalCameraDecommissionAttemptException &) {
    throw DecommissionServiceFailure("local_camera_decommission_abandon_unconfirmed");
  }
}

}  // namespace

ControlPlaneLocalCameraDecommissionService::ControlPlaneLocalCameraDecommissionService(Dependencies dependencies)
    : state_(std::make_shared<State>(std::move(dependencies))) {}

ControlPlaneLocalCameraDecommissionService::~ControlPlaneLocalCameraDecommissionService() = default;

// Passes false for conflict repair, so a saved camera revocation blocks this call, and false for
// retry, so an attempt is loaded or created.
QCoro::Task<> ControlPlaneLocalCameraDecommissionService::decommissionThisInstallation(AccountSession session,
                                                                                       QString cameraName,
                                                                                       CameraEnrollment enrollment) {
  return startDecommission(state_, DecommissionRun{std::move(session), false, std::move(cameraName), false},
                           std::move(enrollment));
}

QCoro::Task<> ControlPlaneLocalCameraDecommissionService::retryPending(std::optional<AccountSession> accountSession,
                                                                       bool allowRemoteConflictRepair) {
  return retryStoredDecommission(state_, std::move(accountSession), allowRemoteConflictRepair);
}

// Uses the same gate as the runs, so an attempt is not abandoned in the middle of one.
QCoro::Task<> ControlPlaneLocalCameraDecommissionService::abandonUnconfirmed() {
  return ControlPlaneCameraRevocationGate::serialize([state = state_] { return abandonStoredDecommission(state); });
}

QCoro::Task<> ControlPlaneLocalCameraDecommissionService::clearEndedCameraAuthority() {
  return clearEndedAuthority(state_);
}

// Reads outside the gate, so a run in progress may advance or complete the attempt right after it
// is returned.
QCoro::Task<std::optional<LocalCameraDecommissionAttempt>>
ControlPlaneLocalCameraDecommissionService::loadPendingAttempt() {
  return state_->deps.attempts.load();
}

}  // namespace qf
