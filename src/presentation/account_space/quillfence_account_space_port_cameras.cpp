// The account Space port's camera operations: this installation as a camera (enrollment and
// decommission), revocation of another camera, the saved camera-removal recovery and the narrow
// repairs of unreadable protected records.
#include "network/durable_camera/camera_revocation_service.h"
#include "network/durable_camera/control_plane_durable_camera_service.h"
#include "network/durable_camera/local_camera_decommission_service.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "presentation/account_space/quillfence_account_space_port.h"
#include "security/account/account_session.h"
#include "security/camera/camera_enrollment.h"
#include "security/camera/camera_revocation_attempt.h"
#include "security/camera/local_camera_decommission_attempt.h"

namespace qf {
namespace {

// These two codes decide what counts as an unreadable record. They must match what the attempt
// exceptions report through code(): with a mismatch, the read helpers and the repair checks would
// pass corruption on as an ordinary failure.
constexpr const char *kRemoteAttemptCorrupt = "camera_revocation_attempt_corrupt";
constexpr const char *kLocalAttemptCorrupt = "local_camera_decommission_attempt_corrupt";

// The saved remote revocation, none when there is none or it cannot be read.
QCoro::Task<std::optional<CameraRevocationAttempt>> readableRemoteAttempt(
    ControlPlaneCameraRevocationService &revocations) {
  try {
    // The load is awaited inside the try because the task's exception is rethrown at the co_await.
    co_return co_await revocations.loadPendingAttempt();
  } catch (const CameraRevocationAttemptException &error) {
    // Only the corrupt code falls through to the empty result; any other failure is rethrown
    // unchanged, so a read that merely failed is not taken for "nothing saved".
    if (error.code() != kRemoteAttemptCorrupt) throw;
  }
  co_return std::nullopt;
}

// The refreshed view after the server confirmed a change; `pending`, thrown, when it cannot be read,
// so the change is never reported as failed.
template <typename Pending>
QCoro::Task<AccountSpaceView> refreshedOr(QCoro::Task<AccountSpaceView> refreshing, Pending pending) {
  try {
    // The caller passes refresh() as an argument, and a QCoro task starts when it is called, so
    // the refresh may already be running here. Its exception stays in the task until this
    // co_await, which is why the catch still sees it. The task is move-only, hence the move.
    co_return co_await std::move(refreshing);
  } catch (...) {
    // Reported as pending below.
  }
  throw pending;
}

// The local counterpart of readableRemoteAttempt, with the same rule: an empty result means either
// no record or a corrupt one. A caller that must tell them apart uses journalUnreadable or the
// service's own load.
QCoro::Task<std::optional<LocalCameraDecommissionAttempt>> readableLocalAttempt(
    ControlPlaneLocalCameraDecommissionService &decommissions) {
  try {
    co_return co_await decommissions.loadPendingAttempt();
  } catch (const LocalCameraDecommissionAttemptException &error) {
    if (error.code() != kLocalAttemptCorrupt) throw;
  }
  co_return std::nullopt;
}

// True when the journal exists and cannot be read; other failures pass on.
template <typename Exception, typename Load>
QCoro::Task<bool> journalUnreadable(Load load, const char *corruptCode) {
  try {
    // The loaded value is dropped, since only the outcome matters: a missing record and a readable
    // one both give false.
    co_await load();
  } catch (const Exception &error) {
    if (error.code() != corruptCode) throw;
    co_return true;
  }
  co_return false;
}

}  // namespace

// --- Camera-removal recovery and repairs ---

QCoro::Task<std::optional<AccountCameraRevocationRecovery>> QuillfenceAccountSpacePort::loadCameraRevocationRecovery() {
  // Each journal is read through its tolerant helper, so a corrupt one does not hide the other.
  // With a corrupt remote record and a readable local one, the local recovery is still returned,
  // with its last flag false.
  const std::optional<CameraRevocationAttempt> remote = co_await readableRemoteAttempt(deps_.revocations);
  const std::optional<LocalCameraDecommissionAttempt> local = co_await readableLocalAttempt(deps_.decommissions);
  // The local attempt wins when both exist, the same precedence as in retryCameraRevocation, so
  // the recovery shown is the one the next retry works on. The last argument tells that a remote
  // attempt is waiting too.
  if (local) {
    const CameraEnrollment &enrollment = local->enrollment();
    co_return AccountCameraRevocationRecovery(
        enrollment.spaceId(), enrollment.cameraId(), enrollment.cameraRevision(), local->cameraName(), true,
        local->stage() == LocalCameraDecommissionStage::serverConfirmed, remote.has_value());
  }
  if (remote) {
    co_return AccountCameraRevocationRecovery(remote->spaceId(), remote->cameraId(), remote->expectedCameraRevision(),
                                              remote->cameraName());
  }
  co_return std::nullopt;
}

// Reports the corruption that loadCameraRevocationRecovery leaves out. The three checks run in
// turn and are independent when they answer, but a failure other than corruption in one of them
// ends the whole call.
QCoro::Task<std::optional<AccountProtectedStorageRepair>> QuillfenceAccountSpacePort::loadProtectedStorageRepair() {
  AccountProtectedStorageRepair repair;
  repair.remoteRevocationJournal = co_await journalUnreadable<CameraRevocationAttemptException>(
      [this] { return deps_.revocations.loadPendingAttempt(); }, kRemoteAttemptCorrupt);
  repair.localDecommissionJournal = co_await journalUnreadable<LocalCameraDecommissionAttemptException>(
      [this] { return deps_.decommissions.loadPendingAttempt(); }, kLocalAttemptCorrupt);
  // An empty std::function throws when called, so the flag keeps its initial value on an
  // installation without this record.
  if (deps_.cloudMediaIdentity.isUnreadable)
    repair.cloudMediaIdentity = co_await deps_.cloudMediaIdentity.isUnreadable();
  if (repair.isEmpty()) co_return std::nullopt;
  co_return repair;
}

QCoro::Task<AccountSpaceView> QuillfenceAccountSpacePort::retryLocalDecommission(bool serverConfirmed) {
  // A confirmed stage needs no session: the server is never asked again.
  if (serverConfirmed) {
    // The empty session is accepted only on this branch; the unconfirmed one below has to obtain a
    // session first.
    co_await deps_.decommissions.retryPending(std::nullopt, true);
  } else {
    co_await withAccountSession<void>(
        [this](const AccountEnrollment &, const AccountSession &session) {
          return deps_.decommissions.retryPending(session, true);
        },
        std::nullopt, SessionOptions{});
  }
  co_return co_await refresh();
}

// Both records are loaded directly here, not through the tolerant helpers, so a corrupt journal
// stops the retry with its own exception before anything is sent. The saved attempts then select
// one of three paths: both, remote only or local only.
QCoro::Task<AccountSpaceView> QuillfenceAccountSpacePort::retryCameraRevocation() {
  const std::optional<LocalCameraDecommissionAttempt> local = co_await deps_.decommissions.loadPendingAttempt();
  const std::optional<CameraRevocationAttempt> remote = co_await deps_.revocations.loadPendingAttempt();
  if (local && remote) {
    // The local attempt is repaired first; the remote one stays for the next explicit retry.
    co_return co_await retryLocalDecommission(local->stage() == LocalCameraDecommissionStage::serverConfirmed);
  }
  if (!local && !remote) throw std::logic_error("A saved camera revocation is required.");
  if (remote) {
    // The check is repeated on the saved ids before a session is obtained, because this
    // installation may be enrolled as that very camera by the time of the retry.
    co_await requireRemoteCamera(remote->cameraId(), remote->spaceId());
    co_await withAccountSession<void>(
        [this](const AccountEnrollment &, const AccountSession &session) -> QCoro::Task<> {
          co_await deps_.revocations.retryPending(session);
        },
        std::nullopt, SessionOptions{});
    // Only the refresh is covered by the pending exception. A failure of retryPending above leaves
    // the method as it is, since the removal is then not known to be confirmed.
    co_return co_await refreshedOr(
        refresh(), AccountCameraRevocationConfirmedRefreshPendingException(remote->spaceId(), remote->cameraId(),
                                                                           remote->expectedCameraRevision(), false));
  }
  // The earlier branches have returned or thrown, so local holds a value here.
  const bool confirmed = local->stage() == LocalCameraDecommissionStage::serverConfirmed;
  if (confirmed) {
    co_await deps_.decommissions.retryPending(std::nullopt);
  } else {
    co_await withAccountSession<void>(
        [this](const AccountEnrollment &, const AccountSession &session) {
          return deps_.decommissions.retryPending(session);
        },
        std::nullopt, SessionOptions{});
  }
  // The reference points into local, which lives in the coroutine frame across the awaits. The ids
  // come from this loaded copy, so the exception can be built without reading the journal again.
  const CameraEnrollment &enrollment = local->enrollment();
  co_return co_await refreshedOr(
      refresh(), AccountCameraRevocationConfirmedRefreshPendingException(enrollment.spaceId(), enrollment.cameraId(),
                                                                         enrollment.cameraRevision(), true));
}

QCoro::Task<AccountSpaceView> QuillfenceAccountSpacePort::abandonUnconfirmedLocalCameraDecommission() {
  // If the abandon throws, no refresh is made. A refresh failure after it passes on unchanged, as
  // no server confirmation has to be reported.
  co_await deps_.decommissions.abandonUnconfirmed();
  co_return co_await refresh();
}

QCoro::Task<AccountSpaceView> QuillfenceAccountSpacePort::abandonUnconfirmedCameraRevocation() {
  co_await deps_.revocations.abandonUnconfirmed();
  co_return co_await refresh();
}

QCoro::Task<> QuillfenceAccountSpacePort::discardCorruptCloudMediaIdentity() {
  // Tested first so that an installation without the record gets a clear refusal instead of
  // std::bad_function_call.
  if (!deps_.cloudMediaIdentity.discardCorrupt) {
    throw std::logic_error("The cloud media identity is not kept on this installation.");
  }
  co_await deps_.cloudMediaIdentity.discardCorrupt();
}

QCoro::Task<> QuillfenceAccountSpacePort::discardCorruptCameraRevocationJournals() {
  // Only a journal that exists and cannot be read is erased; a readable one is never touched.
  if (co_await journalUnreadable<CameraRevocationAttemptException>([this] { return deps_.revocationAttempts.load(); },
                                                                   kRemoteAttemptCorrupt)) {
    // The journals are handled one after the other. If the remote one is readable or absent, this
    // erase is skipped and the local one is still checked; if its load fails for another reason,
    // the local one is not reached.
    co_await deps_.revocationAttempts.discardCorrupt();
  }
  if (co_await journalUnreadable<LocalCameraDecommissionAttemptException>(
          [this] { return deps_.decommissionAttempts.load(); }, kLocalAttemptCorrupt)) {
    co_await deps_.decommissionAttempts.discardCorrupt();
  }
}

// --- This installation as a camera ---

QCoro::Task<AccountSpaceView> QuillfenceAccountSpacePort::enrollThisInstallationAsCamera(QString keyLabel,
                                                                                         QString cameraName) {
  // The key label is the controller's; the durable camera service names its own key.
  Q_UNUSED(keyLabel);
  // An enrollment failure passes on as it is; only a failed refresh after this line becomes the
  // confirmed-but-pending exception.
  co_await deps_.durableCamera.enrollThisInstallationOrResume(std::move(cameraName));
  co_return co_await refreshedOr(refresh(), AccountCameraEnrollmentConfirmedRefreshPendingException());
}

QCoro::Task<CameraEnrollment> QuillfenceAccountSpacePort::requireThisInstallationCamera(QString cameraId,
                                                                                        qint64 cameraRevision,
                                                                                        QString spaceId) {
  const std::optional<CameraEnrollment> enrollment = co_await deps_.durableCamera.loadCameraEnrollment();
  // All three values must match the stored enrollment. With revision 4 stored, a request made from
  // a view showing revision 3 is refused, even for the right camera and Space. A missing
  // enrollment gives the same error, and testing it first protects the dereferences.
  if (!enrollment || enrollment->spaceId() != spaceId || enrollment->cameraId() != cameraId ||
      enrollment->cameraRevision() != cameraRevision) {
    throw ControlPlaneProtocolException("local_camera_decommission_scope_mismatch");
  }
  co_return *enrollment;
}

QCoro::Task<AccountSpaceView> QuillfenceAccountSpacePort::decommissionThisInstallationCamera(QString cameraId,
                                                                                             QString cameraName,
                                                                                             qint64 cameraRevision,
                                                                                             QString spaceId) {
  // The scope is checked before a session is requested, so a stale request ends without reaching
  // the server for the removal. The enrollment that passed the check is the one handed to the
  // service.
  const CameraEnrollment enrollment = co_await requireThisInstallationCamera(cameraId, cameraRevision, spaceId);
  co_await withAccountSession<void>(
      [this, cameraName, enrollment](const AccountEnrollment &, const AccountSession &session) {
        // The captures are passed without being moved from, because the operation can run a second
        // time after a 401 and needs them intact.
        return deps_.decommissions.decommissionThisInstallation(session, cameraName, enrollment);
      },
      std::nullopt, SessionOptions{});
  co_return co_await refreshedOr(
      refresh(), AccountCameraRevocationConfirmedRefreshPendingException(spaceId, cameraId, cameraRevision, true));
}

// --- Other cameras ---

QCoro::Task<> QuillfenceAccountSpacePort::requireRemoteCamera(QString cameraId, QString spaceId) {
  // This installation's own camera goes through the decommission, which also clears its local keys.
  const std::optional<CameraEnrollment> local = co_await deps_.durableCamera.loadCameraEnrollment();
  // The revision is left out on purpose of the match: an outdated revision still names this
  // installation's camera and must not slip through to the remote path.
  if (local && local->spaceId() == spaceId && local->cameraId() == cameraId) {
    throw ControlPlaneProtocolException("local_camera_requires_decommission_flow");
  }
}

QCoro::Task<AccountSpaceView> QuillfenceAccountSpacePort::revokeRemoteCamera(QString cameraId, QString cameraName,
                                                                             qint64 cameraRevision, QString spaceId) {
  co_await requireRemoteCamera(cameraId, spaceId);
  co_await withAccountSession<void>(
      [this, cameraId, cameraName, cameraRevision, spaceId](const AccountEnrollment &,
                                                            const AccountSession &session) -> QCoro::Task<> {
        // This lambda is itself a coroutine, and its captures live in the closure, not in the
        // coroutine frame. withAccountSession takes the operation by value, which keeps them alive
        // while it awaits; capturing by reference or awaiting a temporary closure's task later
        // would break that.
        co_await deps_.revocations.revokeCamera(session, spaceId, cameraId, cameraRevision, cameraName);
      },
      std::nullopt, SessionOptions{});
  // The final false marks a remote camera; the decommission paths pass true there.
  co_return co_await refreshedOr(
      refresh(), AccountCameraRevocationConfirmedRefreshPendingException(spaceId, cameraId, cameraRevision, false));
}

}  // namespace qf
