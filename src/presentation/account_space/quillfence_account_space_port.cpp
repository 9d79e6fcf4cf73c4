/*
 * Runs account operations under a session that belongs to the stored enrollment and turns the
 * results into views. The usual path goes from the enrollment through withAccountSession, which
 * gets a session and may repeat the operation once, to loadView, which reads the Space directory,
 * then the camera snapshot, then the local camera record. Failures are sorted on the way: a
 * refused account device, a session that cannot be had and broken server data each leave as their
 * own exception type. Selecting a Space also changes stored state, so that path remembers the
 * earlier selection and puts it back on failure.
 */
#include "presentation/account_space/quillfence_account_space_port.h"

#include "network/controlplane/bootstrap_wire.h"
#include "network/controlplane/control_plane_account_service.h"
#include "network/controlplane/control_plane_api_exception.h"
#include "network/durable_camera/camera_revocation_service.h"
#include "network/durable_camera/control_plane_durable_camera_service.h"
#include "network/durable_camera/local_camera_decommission_service.h"
#include "network/household/control_plane_household_sharing_service.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "security/account/account_session.h"
#include "security/account/account_space_selection.h"
#include "security/camera/camera_enrollment.h"
#include "security/camera/camera_revocation_attempt.h"
#include "security/camera/camera_trust_errors.h"
#include "security/camera/local_camera_decommission_attempt.h"
#include "security/identity/account_device_identity_repository.h"

namespace qf {
namespace {

constexpr const char *kEnrollmentRequired = "A durable account enrollment is required.";

// The reverse of the mapping used when a view checks its cameras. Anything other than ready or
// stale, including a value outside the enumeration, becomes unavailable.
AccountSpaceCameraReadiness readinessOf(ControlPlaneCameraReadiness readiness) {
  switch (readiness) {
    case ControlPlaneCameraReadiness::ready: return AccountSpaceCameraReadiness::ready;
    case ControlPlaneCameraReadiness::stale: return AccountSpaceCameraReadiness::stale;
    case ControlPlaneCameraReadiness::unavailable: break;
  }
  return AccountSpaceCameraReadiness::unavailable;
}

AccountSpaceCameraView cameraViewOf(const ControlPlaneAuthorizedCamera &camera, qint64 snapshotAtUtcMs,
                                    const std::optional<QString> &thisInstallationCameraId) {
  AccountSpaceCameraView view;
  view.id = camera.id();
  view.name = camera.name();
  view.revision = camera.revision();
  for (ControlPlaneCameraPermission permission : camera.permissions()) view.permissions.append(wireWord(permission));
  // Without an id the comparison is skipped and the mark stays false, which is what an unreadable
  // or absent local record needs.
  view.isThisInstallation = thisInstallationCameraId && *thisInstallationCameraId == camera.id();
  view.readiness = readinessOf(camera.readiness());
  view.lastReadyAtUtcMs = camera.lastReadyAtEpochMs();
  view.readyUntilUtcMs = camera.readyUntilEpochMs();
  // The time belongs to the whole snapshot, so the caller passes it in and every camera of one
  // view carries the same value.
  view.cameraSnapshotAtUtcMs = snapshotAtUtcMs;
  view.viewerCapacity = camera.viewerCapacity();
  view.activeViewerCount = camera.activeViewerCount();
  view.availableViewerSlots = camera.availableViewerSlots();
  view.priorityCeiling = camera.priorityCeiling();
  view.priorityPreemptionAvailable = camera.priorityPreemptionAvailable();
  view.readyLeaseDuration = camera.readyLease();
  view.readyLeaseObservedAt = camera.readyLeaseObservedAt();
  view.health = camera.health();
  return view;
}

// True for a 401 with any code, including the one refusesAccountDevice claims, so callers must
// test for the refusal first or a refused device would be authenticated again.
bool isUnauthorized(const ControlPlaneApiException &error) { return error.statusCode() == 401; }

// The service refuses the account device itself (it forgot the account, or the device was removed
// from it), as opposed to a token it no longer accepts.
bool refusesAccountDevice(const ControlPlaneApiException &error) {
  // Status and code must both match. A 401 with another code counts as a stale token and leads to
  // a second run; a 403 with another code is neither and reaches the caller unchanged.
  return (error.statusCode() == 403 && error.code() == "device_not_authorized") ||
         (error.statusCode() == 401 && error.code() == "authentication_failed");
}

}  // namespace

QuillfenceAccountSpacePort::QuillfenceAccountSpacePort(Dependencies dependencies) : deps_(std::move(dependencies)) {}

// --- Sessions ---

template <typename T>
QCoro::Task<T> QuillfenceAccountSpacePort::withAccountSession(SessionOperation<T> operation,
                                                              std::optional<AccountEnrollment> enrollment,
                                                              SessionOptions options) {
  // A caller that already holds the enrollment passes it in, which saves a second load and keeps
  // the whole operation on the same enrollment.
  if (!enrollment) enrollment = co_await requireEnrollment();
  const AccountSession session = co_await sessionForEnrollment(*enrollment, options.forceAuthentication,
                                                               options.mapSessionFailureToPendingEnrollment);
  // C++ does not allow co_await inside a catch handler, so the handler only records what happened
  // and the new authentication runs after it.
  bool unauthorized = false;
  bool refused = false;
  try {
    // Awaiting inside the try block is what brings a failure of the operation to the handler
    // below. The operation may run twice, so it must tolerate being repeated after a 401.
    co_return co_await operation(*enrollment, session);
  } catch (const ControlPlaneApiException &error) {
    refused = refusesAccountDevice(error);
    if (!refused && !isUnauthorized(error)) throw;
    unauthorized = !refused;
  }
  if (refused) throw AccountSpaceAccountUnknownException();
  // A token the server no longer accepts: one more run with a fresh signed authentication, never more.
  Q_ASSERT(unauthorized);
  // The forced flag skips the saved session, which would otherwise hand back the token that was
  // just turned down.
  const AccountSession fresh =
      co_await sessionForEnrollment(*enrollment, true, options.mapSessionFailureToPendingEnrollment);
  try {
    co_return co_await operation(*enrollment, fresh);
  } catch (const ControlPlaneApiException &error) {
    // A second 401 that is not a device refusal goes to the caller as it is, which ends the
    // retrying.
    if (!refusesAccountDevice(error)) throw;
  }
  throw AccountSpaceAccountUnknownException();
}

// The camera operations (quillfence_account_space_port_cameras.cpp) use both forms.
template QCoro::Task<AccountSpaceView> QuillfenceAccountSpacePort::withAccountSession<AccountSpaceView>(
    SessionOperation<AccountSpaceView>, std::optional<AccountEnrollment>, SessionOptions);
template QCoro::Task<> QuillfenceAccountSpacePort::withAccountSession<void>(SessionOperation<void>,
                                                                            std::optional<AccountEnrollment>,
                                                                            SessionOptions);

QCoro::Task<AccountEnrollment> QuillfenceAccountSpacePort::requireEnrollment() {
  std::optional<AccountEnrollment> enrollment = co_await deps_.accounts.loadEnrollment();
  if (!enrollment) throw std::logic_error(kEnrollmentRequired);
  co_return *enrollment;
}

// Parameters are taken by value because a coroutine keeps them in its own frame, where they stay
// valid across each co_await. The mapping flag decides whether an ordinary failure keeps its type
// or becomes the pending-enrollment exception.
QCoro::Task<AccountSession> QuillfenceAccountSpacePort::sessionForEnrollment(
    AccountEnrollment enrollment, bool forceAuthentication, bool mapSessionFailureToPendingEnrollment) {
  bool mapToPending = false;
  bool refused = false;
  try {
    std::optional<AccountSession> session;
    if (!forceAuthentication) session = co_await deps_.sessions.load();
    // The empty test comes first, so isExpired() is not called without a session. A forced call
    // arrives here with none and therefore always authenticates.
    if (!session || session->isExpired()) session = co_await deps_.accounts.authenticateEnrollment();
    // Account, device key and Space must all agree with the enrollment, for a saved session as
    // well as a new one. Otherwise the operation would run as a different principal than the
    // enrollment names.
    if (session->accountId() != enrollment.accountId() || session->deviceKeyId() != enrollment.deviceKeyId() ||
        session->spaceId() != enrollment.spaceId()) {
      throw ControlPlaneProtocolException("account_session_scope_mismatch");
    }
    // The two handlers that follow rethrow protocol and argument failures before the general ones
    // can map them, so a scope mismatch is never reported as a pending enrollment.
    co_return *session;
  } catch (const ControlPlaneProtocolException &) {
    throw;
  } catch (const std::invalid_argument &) {
    throw;
  } catch (const ControlPlaneApiException &error) {
    // A refusal is reported as an unknown account whatever the mapping flag says; the flag matters
    // only for the other service errors.
    refused = refusesAccountDevice(error);
    if (!refused && !mapSessionFailureToPendingEnrollment) throw;
    mapToPending = !refused;
  } catch (...) {
    if (!mapSessionFailureToPendingEnrollment) throw;
    mapToPending = true;
  }
  if (refused) throw AccountSpaceAccountUnknownException();
  Q_ASSERT(mapToPending);
  throw AccountSpaceEnrollmentPendingException();
}

// --- Views ---

QCoro::Task<AccountSpaceView> QuillfenceAccountSpacePort::loadView(AccountEnrollment enrollment,
                                                                   AccountSession session) {
  // The directory is read outside the translation in loadViewWithDirectory, so a protocol failure
  // of this call keeps its own type.
  HouseholdSpaceDirectory directory = co_await deps_.household.loadSpaceDirectory();
  co_return co_await loadViewWithDirectory(std::move(enrollment), std::move(session), std::move(directory));
}

QCoro::Task<AccountSpaceView> QuillfenceAccountSpacePort::loadViewWithDirectory(AccountEnrollment enrollment,
                                                                                AccountSession session,
                                                                                HouseholdSpaceDirectory directory) {
  bool invariantBroken = false;
  try {
    // The rule failures of the AccountSpaceView constructor are caught here as well, since
    // AccountSpaceArgumentError is a std::invalid_argument. Service errors must pass through
    // untouched, because withAccountSession decides on a retry from their status and code.
    co_return co_await loadViewWithDirectoryUnchecked(std::move(enrollment), std::move(session), std::move(directory));
  } catch (const ControlPlaneProtocolException &) {
    invariantBroken = true;
  } catch (const std::invalid_argument &) {
    invariantBroken = true;
  }
  Q_ASSERT(invariantBroken);
  throw AccountSpaceServerInvariantException();
}

QCoro::Task<AccountSpaceView> QuillfenceAccountSpacePort::loadViewWithDirectoryUnchecked(
    AccountEnrollment enrollment, AccountSession session, HouseholdSpaceDirectory directory) {
  if (directory.homeSpaceId() != enrollment.spaceId()) throw ControlPlaneProtocolException("space_scope_mismatch");
  // The reference stays usable across the later co_await because directory is a by-value parameter
  // held in the coroutine frame.
  const ControlPlaneAccessibleSpace &selected = directory.selectedSpace();
  const QString selectedId = directory.selectedSpaceId();
  const ControlPlaneAuthorizedCameraSnapshot snapshot =
      co_await deps_.household.authorizedCameraSnapshot(selectedId, selected.role());
  // The answer is compared with the Space that was asked for, so cameras of one Space cannot be
  // shown under the id of another.
  if (snapshot.space().id() != selectedId) throw ControlPlaneProtocolException("space_scope_mismatch");

  // An unreadable local camera record classifies no camera; anything else that fails passes on.
  bool localRecordReadable = true;
  std::optional<CameraEnrollment> localCamera;
  // Handler order matters: std::invalid_argument derives from std::logic_error, so it has to be
  // rethrown before the wider handler would take it for an unreadable record. On either unreadable
  // path localCamera stays empty.
  try {
    localCamera = co_await deps_.durableCamera.loadCameraEnrollment();
  } catch (const CameraEnrollmentException &) {
    localRecordReadable = false;
  } catch (const std::invalid_argument &) {
    throw;
  } catch (const std::logic_error &) {
    localRecordReadable = false;
  }
  // The local camera is marked only when it belongs to this account and the home Space, that Space
  // is the one shown, and the snapshot lists it. With home Space A and selected Space B no camera
  // is marked, even if the local record is intact.
  std::optional<QString> thisInstallationCameraId;
  if (localCamera && localCamera->accountId() == session.accountId() &&
      localCamera->spaceId() == enrollment.spaceId() && selectedId == enrollment.spaceId() &&
      snapshot.findCamera(localCamera->cameraId()) != nullptr) {
    thisInstallationCameraId = localCamera->cameraId();
  }

  AccountSpaceViewFields fields;
  fields.accountId = session.accountId();
  fields.deviceKeyId = session.deviceKeyId();
  fields.spaceId = selectedId;
  fields.homeSpaceId = enrollment.spaceId();
  fields.spaceName = snapshot.space().name();
  fields.timeZone = snapshot.space().timeZone();
  fields.spaceAuthRevision = snapshot.space().authRevision();
  // The role comes from the directory entry, the same one used to request the snapshot, while the
  // membership revision comes from the snapshot.
  fields.membershipRole = wireWord(selected.role());
  fields.membershipRevision = snapshot.membership().revision();
  fields.expiresAtUtcMs = session.expiresAtEpochMs();
  fields.cameraSnapshotAtUtcMs = snapshot.snapshotAtEpochMs();
  fields.thisInstallationCamera = thisInstallationCameraId.has_value();
  fields.localCameraRecordReadable = localRecordReadable;
  fields.selectionFallback = directory.didFallBackFromUnavailableSelection();
  for (const ControlPlaneAuthorizedCamera &camera : snapshot.cameras()) {
    fields.cameras.push_back(cameraViewOf(camera, snapshot.snapshotAtEpochMs(), thisInstallationCameraId));
  }
  for (const ControlPlaneAccessibleSpace &space : directory.spaces()) {
    fields.accessibleSpaces.push_back(AccountAccessibleSpaceView{space.id(), space.name(), wireWord(space.role()),
                                                                 space.id() == enrollment.spaceId(),
                                                                 space.id() == selectedId});
  }
  // Construction runs the view's checks, so a view is returned only if the collected server data
  // satisfies them.
  co_return AccountSpaceView(std::move(fields));
}

QCoro::Task<std::optional<AccountSpaceView>> QuillfenceAccountSpacePort::load() {
  std::optional<AccountEnrollment> enrollment;
  try {
    enrollment = co_await deps_.accounts.loadEnrollment();
  } catch (const AccountEnrollmentException &error) {
    // Only this code means that the stored record is invalid; other enrollment failures keep their
    // type. A missing enrollment is no failure and gives an empty result.
    if (error.code() != "invalid_stored_enrollment") throw;
    throw AccountSpaceEnrollmentPendingException();
  }
  if (!enrollment) co_return std::nullopt;
  co_return co_await withAccountSession<AccountSpaceView>(
      [this](const AccountEnrollment &scope, const AccountSession &session) { return loadView(scope, session); },
      enrollment, SessionOptions{false, true});
}

QCoro::Task<AccountSpaceView> QuillfenceAccountSpacePort::refresh() {
  // Unlike load(), a missing enrollment is an error here: requireEnrollment throws
  // std::logic_error.
  const AccountEnrollment enrollment = co_await requireEnrollment();
  co_return co_await withAccountSession<AccountSpaceView>(
      [this](const AccountEnrollment &scope, const AccountSession &session) { return loadView(scope, session); },
      enrollment, SessionOptions{});
}

QCoro::Task<AccountSpaceView> QuillfenceAccountSpacePort::createOwner(QString deviceLabel, QString displayName,
                                                                      QString spaceName, QString timeZone) {
  // The identity has to exist before the request is built, since its public key goes into the
  // request together with the device label.
  const AccountDeviceIdentity identity = co_await deps_.identities.loadOrCreate();
  ControlPlaneOwnerBootstrapRequest request(displayName, spaceName, timeZone,
                                            controlPlanePublicKeyInputFromIdentity(identity, deviceLabel));
  const AccountEnrollment enrollment = co_await deps_.accounts.bootstrapOwnerOrResume(std::move(request));
  // A fresh authentication is forced, so a session saved before this bootstrap is not reused for
  // the first view.
  co_return co_await withAccountSession<AccountSpaceView>(
      [this](const AccountEnrollment &scope, const AccountSession &session) { return loadView(scope, session); },
      enrollment, SessionOptions{true, true});
}

QCoro::Task<bool> QuillfenceAccountSpacePort::hasAbandonableOwnerBootstrapAttempt() {
  return deps_.accounts.hasAbandonableBootstrapAttempt();
}

QCoro::Task<bool> QuillfenceAccountSpacePort::abandonUnverifiedOwnerBootstrapAttempt() {
  return deps_.accounts.abandonUnverifiedBootstrapAttempt();
}

// --- Space selection and review sign-in ---

QCoro::Task<AccountSpaceView> QuillfenceAccountSpacePort::selectSpace(QString spaceId) {
  const AccountEnrollment enrollment = co_await requireEnrollment();
  // Read before anything changes, because the household call inside the operation overwrites the
  // stored selection.
  const std::optional<AccountSpaceSelection> previous = co_await deps_.selections.load();
  std::exception_ptr failure;
  try {
    // The lambda is a coroutine that uses its captures after a suspension. They live in the
    // closure, not in its frame, and stay valid because withAccountSession holds the operation by
    // value until it finishes.
    co_return co_await withAccountSession<AccountSpaceView>(
        [this, spaceId](const AccountEnrollment &scope,
                        const AccountSession &session) -> QCoro::Task<AccountSpaceView> {
          HouseholdSpaceDirectory directory = co_await deps_.household.selectSpace(spaceId);
          co_return co_await loadViewWithDirectory(scope, session, std::move(directory));
        },
        enrollment, SessionOptions{});
  } catch (...) {
    // Every failure is kept, even one from getting the session before the selection changed;
    // restoring then simply writes back the earlier state. The exception is stored because the
    // restore needs co_await, which a handler cannot contain.
    failure = std::current_exception();
  }
  // The household service stored the new selection before the view was read: put the old one back,
  // so the next load opens the Space that was open before. A failed restore is the failure.
  co_await restoreSpaceSelection(enrollment, previous);
  std::rethrow_exception(failure);
}

QCoro::Task<> QuillfenceAccountSpacePort::restoreSpaceSelection(AccountEnrollment enrollment,
                                                                std::optional<AccountSpaceSelection> previous) {
  // No earlier selection means the new one is removed rather than replaced, and the deletion names
  // the account and device key it applies to.
  if (!previous) {
    co_await deps_.selections.deleteExact(enrollment.accountId(), enrollment.deviceKeyId());
    co_return;
  }
  // A selection of another account or device key is not written back; the exception then takes the
  // place of the original failure in selectSpace.
  if (previous->accountId() != enrollment.accountId() || previous->deviceKeyId() != enrollment.deviceKeyId()) {
    throw AccountSpaceSelectionException("selection_principal_conflict");
  }
  co_await deps_.selections.save(*previous);
}

QCoro::Task<bool> QuillfenceAccountSpacePort::canSignInForReview() {
  // Without a configured deployment the answer is false and the account service is not asked.
  if (!deps_.configured) co_return false;
  co_return co_await deps_.accounts.canBootstrapForReview();
}

QCoro::Task<AccountSpaceView> QuillfenceAccountSpacePort::signInForReview(QString username, SecretBytes password) {
  // Both credentials are moved on to the account service. What follows works only with the
  // returned enrollment and, as in createOwner, a forced authentication.
  const AccountEnrollment enrollment =
      co_await deps_.accounts.bootstrapReviewOrResume(std::move(username), std::move(password));
  co_return co_await withAccountSession<AccountSpaceView>(
      [this](const AccountEnrollment &scope, const AccountSession &session) { return loadView(scope, session); },
      enrollment, SessionOptions{true, true});
}

}  // namespace qf
