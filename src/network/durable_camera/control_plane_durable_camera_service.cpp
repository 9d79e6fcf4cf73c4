/*
 * Carries out a viewer's live-session operations by tying each server request to a stored attempt.
 * The public methods only queue work on the camera's lane; the matching run function then does it,
 * holding the shared State that gives access to the vaults, the client factory and the clock.
 * Creation loads the enrollment and account session, hashes them with the intent into a digest,
 * fetches the attempt for that digest and returns the credential with the attempt's key in a
 * handoff. Completing and cancelling rebuild the digest from the handoff and need that attempt
 * still stored, while ending only revokes. Abandoning and the recovery query start from the intent
 * instead.
 */
#include "network/durable_camera/control_plane_durable_camera_service.h"
#include "network/controlplane/camera_live_endpoints.h"
#include "network/controlplane/control_plane_api_client.h"
#include "network/durable_camera/durable_camera_state.h"

#include "core/constant_time_bytes.h"
#include "core/serial_operation_queue.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/account/account_enrollment.h"
#include "security/account/account_session.h"
#include "security/camera/viewer_live_session_attempt.h"
#include "security/crypto/sha256.h"

#include <QDateTime>

namespace qf {

namespace {

using DurableState = ControlPlaneDurableCameraService::State;

constexpr const char *kEnrollmentRequired = "An account enrollment is required.";
constexpr const char *kSessionRequired = "An active account session is required.";
constexpr const char *kSessionUnbound = "The account session does not match its enrollment.";
// Reported by complete and abandon when either the enrollment or the account session is missing,
// and by cancel and end when the enrollment is missing.
constexpr const char *kRecoveryScopeUnavailable = "The viewer account recovery scope is unavailable.";

// Milliseconds since the epoch; without an injected clock the system clock is used. Account
// session expiry is judged against this value.
qint64 durableNow(const DurableState &state) {
  return state.deps.wallClock ? state.deps.wallClock() : QDateTime::currentMSecsSinceEpoch();
}

// Throws on the first bad value. Besides the ids, it rejects combinations of mode, priority and
// pre-emption that do not belong together.
void checkViewerIntent(const ViewerLiveSessionIntent &intent) {
  validateControlPlaneIdentifier(intent.spaceId, "invalid_space_id");
  validateControlPlaneIdentifier(intent.cameraId, "invalid_camera_id");
  validateViewerLiveSessionIntent(intent.sessionMode, intent.requestedPriority, intent.allowPriorityPreemption);
}

// All three ids must agree. A session for the same account but another device key or Space counts
// as foreign to the enrollment.
bool sessionMatchesEnrollment(const AccountSession &session, const AccountEnrollment &enrollment) {
  return session.accountId() == enrollment.accountId() && session.deviceKeyId() == enrollment.deviceKeyId() &&
         session.spaceId() == enrollment.spaceId();
}

// The lane of one Space camera is keyed by the compact JSON of [Space id, camera id].
QString viewerLaneKey(const QString &spaceId, const QString &cameraId) {
  // The JSON quoting keeps the two ids apart: "a" with "bc" and "ab" with "c" would both join to
  // "abc", but as arrays they give different keys and so different lanes.
  return QString::fromStdString(writeCanonicalJson(Json::array({spaceId.toStdString(), cameraId.toStdString()})));
}

// Drops the Space camera's lane once nothing more is queued on it.
template <typename T>
QCoro::Task<T> releaseViewerLaneAfter(QString key, QCoro::Task<T> task) {
  // The lane is looked up again by key because the map may have changed while the task was
  // suspended; another operation may already have erased the entry.
  auto release = [](const QString &laneKey) {
    auto &lanes = durableCameraLanes().viewer;
    const auto found = lanes.find(laneKey);
    // An entry that still has work must stay. If it were erased, the next call would make a new
    // lane for the same camera and run beside the queued operations instead of after them.
    if (found != lanes.end() && found->second.isIdle()) lanes.erase(found);
  };
  try {
    // A void task has no result to hold while the lane is released, so it needs a branch of its
    // own.
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      release(key);
    } else {
      T value = co_await std::move(task);
      release(key);
      co_return value;
    }
  } catch (...) {
    // A failed operation releases its lane too; otherwise each camera whose last operation failed
    // would leave an entry in the process-wide map.
    release(key);
    throw;
  }
}

// Puts an operation on the camera's lane and returns a task of the same type as the one make
// returns. Here make is only handed on, not called, so the operation's work is left to the queue
// to start.
template <typename Make>
auto serializeViewerSession(std::shared_ptr<DurableState> state, const QString &spaceId, const QString &cameraId,
                            Make make) -> decltype(make()) {
  const QString key = viewerLaneKey(spaceId, cameraId);
  // The index operator creates the lane on first use. The queue is taken by value so that the
  // operation holds no reference to a map entry that a release may erase.
  SerialOperationQueue lane = durableCameraLanes().viewer[key];
  auto queued = serializeDurableOperation(std::move(state), std::move(lane), std::move(make));
  return releaseViewerLaneAfter(key, std::move(queued));
}

// The message is kept as a bare pointer while the load is suspended, so callers must pass text
// that outlives the task, such as the constants above.
QCoro::Task<AccountEnrollment> requireAccountEnrollment(std::shared_ptr<DurableState> state, const char *missing) {
  auto loading = state->deps.accountEnrollments.load();
  auto enrollment = co_await std::move(loading);
  if (!enrollment) throw CameraTrustStateError(missing);
  co_return *enrollment;
}

// Present, unexpired and bound to the enrollment.
QCoro::Task<AccountSession> requireCurrentAccountSession(std::shared_ptr<DurableState> state,
                                                         AccountEnrollment enrollment) {
  auto loading = state->deps.accountSessions.load();
  auto session = co_await std::move(loading);
  // The clock is read after the load has finished, so a session that expires during the wait is
  // refused as well. Missing and expired sessions give the same error.
  if (!session || session->isExpiredAt(durableNow(*state))) throw CameraTrustStateError(kSessionRequired);
  if (!sessionMatchesEnrollment(*session, enrollment)) throw CameraTrustStateError(kSessionUnbound);
  co_return *session;
}

// The enrollment and any stored session, expired or not, bound to each other.
QCoro::Task<std::optional<AccountSession>> recoveryScopeSession(std::shared_ptr<DurableState> state) {
  auto loadingEnrollment = state->deps.accountEnrollments.load();
  const auto enrollment = co_await std::move(loadingEnrollment);
  auto loadingSession = state->deps.accountSessions.load();
  auto session = co_await std::move(loadingSession);
  // A missing record is returned as an empty result rather than thrown, which leaves the choice of
  // error to the caller. Only two records that contradict each other throw here.
  if (!enrollment || !session) co_return std::nullopt;
  if (!sessionMatchesEnrollment(*session, *enrollment)) {
    throw ViewerLiveSessionAttemptException("live_session_scope_conflict");
  }
  co_return session;
}

// Status and code must both match. A 409 with any other code, or "camera_not_ready" under status
// 503, gives false, so the attempt and its key remain for a retry.
bool refusalEndsAttempt(const ControlPlaneApiException &error) {
  return error.statusCode() == 409 &&
         (error.code() == "camera_not_ready" || error.code() == "priority_preemption_confirmation_required" ||
          error.code() == "idempotency_conflict");
}

// The session and request are taken by value, so they live in this coroutine's frame for as long
// as the exchange is suspended. The client is closed before either the credential or the failure
// reaches the caller.
QCoro::Task<ControlPlaneViewerLiveSessionCredential> requestViewerCredential(std::shared_ptr<DurableState> state,
                                                                             AccountSession session,
                                                                             ViewerLiveSessionRequest request) {
  auto client = state->deps.createClient();
  try {
    auto creating = createViewerLiveSession(*client, session, request);
    auto credential = co_await std::move(creating);
    client->close();
    co_return credential;
  } catch (...) {
    client->close();
    throw;
  }
}

// The ids to revoke come from the credential the server issued, not from the intent. Like the
// request above, it closes its client before passing on a failure.
QCoro::Task<> revokeViewerSession(std::shared_ptr<DurableState> state, AccountSession session,
                                  ControlPlaneViewerLiveSessionCredential credential) {
  auto client = state->deps.createClient();
  try {
    auto revoking =
        revokeViewerLiveSession(*client, session, credential.spaceId(), credential.cameraId(), credential.sessionId());
    co_await std::move(revoking);
    client->close();
  } catch (...) {
    client->close();
    throw;
  }
}

// Gets a credential under a stored attempt. Success leaves the attempt open, because the caller
// has yet to complete or cancel the handoff; of the failures, only a refusal that settles the
// request completes it.
QCoro::Task<ControlPlaneViewerLiveSessionHandoff> runCreate(std::shared_ptr<DurableState> state,
                                                            ViewerLiveSessionIntent intent, bool requireRecovery) {
  checkViewerIntent(intent);
  auto enrollmentLoad = requireAccountEnrollment(state, kEnrollmentRequired);
  const AccountEnrollment enrollment = co_await std::move(enrollmentLoad);
  auto sessionLoad = requireCurrentAccountSession(state, enrollment);
  const AccountSession session = co_await std::move(sessionLoad);
  // The digest covers the principal as well as the intent, so the same intent under another
  // account or device key does not match this attempt.
  const QByteArray digest =
      ControlPlaneDurableCameraService::viewerIntentDigest(session.accountId(), session.deviceKeyId(), intent);
  std::optional<ViewerLiveSessionAttempt> attempt;
  // With requireRecovery the attempt is only loaded, never created. A caller that wants to resume
  // thus gets an error when nothing is pending, instead of opening a new session under a new key.
  if (requireRecovery) {
    auto loading = state->deps.viewerAttempts.load(intent.cameraId, digest, intent.spaceId);
    attempt = co_await std::move(loading);
    if (!attempt) throw ViewerLiveSessionAttemptException("live_session_recovery_missing");
  } else {
    auto loading = state->deps.viewerAttempts.loadOrCreate(intent.cameraId, digest, intent.spaceId);
    attempt = co_await std::move(loading);
  }
  // The key comes from the attempt obtained before anything is sent. If the answer is lost, the
  // next call with the same intent can load that attempt and repeat the same key.
  const ViewerLiveSessionRequest request{intent.spaceId,           intent.cameraId,    attempt->idempotencyKey(),
                                         intent.requestedPriority, intent.sessionMode, intent.allowPriorityPreemption};
  // C++ does not allow co_await inside a catch handler, so the refusal is copied out here, the
  // attempt is completed after the handler and the refusal is thrown last.
  std::optional<ControlPlaneApiException> refusal;
  try {
    auto requesting = requestViewerCredential(state, session, request);
    auto credential = co_await std::move(requesting);
    co_return ControlPlaneViewerLiveSessionHandoff(std::move(credential), attempt->isRecovery(), intent,
                                                   attempt->idempotencyKey());
  } catch (const ControlPlaneApiException &error) {
    // These refusals answer the request itself: the next request must carry a new key.
    if (!refusalEndsAttempt(error)) throw;
    refusal = error;
  }
  // This must finish before the refusal is thrown, so that a caller who retries at once does not
  // find the settled attempt still pending. If completing fails, that failure is thrown instead of
  // the refusal.
  auto completing =
      state->deps.viewerAttempts.complete(intent.cameraId, attempt->idempotencyKey(), digest, intent.spaceId);
  co_await std::move(completing);
  throw *refusal;
}

// The stored attempt must be the handoff's: same key and same intent digest.
QCoro::Task<ViewerLiveSessionAttempt> matchingAttempt(std::shared_ptr<DurableState> state, AccountSession session,
                                                      ControlPlaneViewerLiveSessionHandoff handoff, QByteArray digest) {
  const auto &credential = handoff.credential();
  auto loading = state->deps.viewerAttempts.load(credential.cameraId(), digest, credential.spaceId());
  const auto attempt = co_await std::move(loading);
  // A missing attempt and a different key give the same error. The key comparison catches a
  // handoff from an earlier attempt when a newer one with the same intent, and so the same digest,
  // has taken its place.
  if (!attempt ||
      !constantTimeBytesEqual(attempt->idempotencyKey().toUtf8(), handoff.attemptIdempotencyKey().toUtf8())) {
    throw ViewerLiveSessionAttemptException("live_session_request_mismatch");
  }
  co_return *attempt;
}

// Replaces the intent's ids with those of the credential. A credential issued for a different
// Space or camera than requested therefore produces a digest other than the one its attempt was
// opened with.
ViewerLiveSessionIntent handoffIntent(const ControlPlaneViewerLiveSessionHandoff &handoff) {
  ViewerLiveSessionIntent intent = handoff.intent();
  intent.spaceId = handoff.credential().spaceId();
  intent.cameraId = handoff.credential().cameraId();
  return intent;
}

// Complete, cancel and end all pass through this check, so a credential meant for another audience
// is turned away before any vault is read or request sent.
void requireLiveAudience(const ControlPlaneViewerLiveSessionCredential &credential) {
  if (credential.audience() != liveSignalingAudience()) {
    throw ViewerLiveSessionAttemptException("live_session_scope_conflict");
  }
}

// Completes the attempt behind a handoff without contacting the server. Every check comes before
// the vault is changed, so a rejected handoff leaves its attempt pending.
QCoro::Task<> runComplete(std::shared_ptr<DurableState> state, ControlPlaneViewerLiveSessionHandoff handoff) {
  const auto &credential = handoff.credential();
  // Usability is measured against quillfenceMonotonicNow(), not the wall clock used for account
  // session expiry; the two readings must not be mixed.
  if (!credential.isUsableAt(quillfenceMonotonicNow())) {
    throw ViewerLiveSessionAttemptException("live_session_scope_conflict");
  }
  requireLiveAudience(credential);
  // An expired account session is enough here because only the stored attempt changes. Cancel and
  // end send a revocation and therefore ask for a current session.
  auto scope = recoveryScopeSession(state);
  const auto session = co_await std::move(scope);
  if (!session) throw CameraTrustStateError(kRecoveryScopeUnavailable);
  if (credential.deviceKeyId() != session->deviceKeyId()) {
    throw ViewerLiveSessionAttemptException("live_session_scope_conflict");
  }
  // The account and device key come from the stored session, not from the handoff. After a change
  // of account, an old handoff no longer leads to a matching digest.
  const QByteArray digest = ControlPlaneDurableCameraService::viewerIntentDigest(
      session->accountId(), session->deviceKeyId(), handoffIntent(handoff));
  auto matching = matchingAttempt(state, *session, handoff, digest);
  const auto attempt = co_await std::move(matching);
  auto completing = state->deps.viewerAttempts.complete(credential.cameraId(), attempt.idempotencyKey(), digest,
                                                        credential.spaceId());
  co_await std::move(completing);
}

// The current account session a live credential was issued to: the live audience, this device's key.
QCoro::Task<AccountSession> handoffAccountSession(std::shared_ptr<DurableState> state,
                                                  ControlPlaneViewerLiveSessionCredential credential) {
  requireLiveAudience(credential);
  // A missing enrollment is reported as an unavailable recovery scope, whereas a missing or
  // expired session keeps the error of requireCurrentAccountSession.
  auto enrollmentLoad = requireAccountEnrollment(state, kRecoveryScopeUnavailable);
  const AccountEnrollment enrollment = co_await std::move(enrollmentLoad);
  auto sessionLoad = requireCurrentAccountSession(state, enrollment);
  AccountSession session = co_await std::move(sessionLoad);
  if (credential.deviceKeyId() != session.deviceKeyId()) {
    throw ViewerLiveSessionAttemptException("live_session_scope_conflict");
  }
  co_return session;
}

// Unlike runComplete, this does not ask whether the credential is still usable, so a session can
// be cancelled after its credential has run out.
QCoro::Task<> runCancel(std::shared_ptr<DurableState> state, ControlPlaneViewerLiveSessionHandoff handoff) {
  const auto &credential = handoff.credential();
  auto sessionLoad = handoffAccountSession(state, credential);
  const AccountSession session = co_await std::move(sessionLoad);
  const QByteArray digest = ControlPlaneDurableCameraService::viewerIntentDigest(
      session.accountId(), session.deviceKeyId(), handoffIntent(handoff));
  // The match is made before the revocation. A handoff whose attempt is no longer stored fails
  // with "live_session_request_mismatch" and nothing is sent; runEnd is the path for such a
  // session.
  auto matching = matchingAttempt(state, session, handoff, digest);
  const auto attempt = co_await std::move(matching);
  auto revoking = revokeViewerSession(state, session, credential);
  co_await std::move(revoking);
  // Only a confirmed revocation ends the attempt; a failed one leaves it for a retry.
  auto completing = state->deps.viewerAttempts.complete(credential.cameraId(), attempt.idempotencyKey(), digest,
                                                        credential.spaceId());
  co_await std::move(completing);
}

// Neither computes a digest nor reads the attempt vault, since a completed handoff has no pending
// attempt left to find. A failed revocation is passed to the caller, and nothing is recorded here
// for a retry.
QCoro::Task<> runEnd(std::shared_ptr<DurableState> state, ControlPlaneViewerLiveSessionHandoff handoff) {
  const auto &credential = handoff.credential();
  auto sessionLoad = handoffAccountSession(state, credential);
  const AccountSession session = co_await std::move(sessionLoad);
  auto revoking = revokeViewerSession(state, session, credential);
  co_await std::move(revoking);
}

// Clears the pending attempt locally, even with an expired account session. A session the server
// may already have opened for it is not revoked.
QCoro::Task<> runAbandon(std::shared_ptr<DurableState> state, ViewerLiveSessionIntent intent) {
  auto scope = recoveryScopeSession(state);
  const auto session = co_await std::move(scope);
  if (!session) throw CameraTrustStateError(kRecoveryScopeUnavailable);
  const QByteArray digest =
      ControlPlaneDurableCameraService::viewerIntentDigest(session->accountId(), session->deviceKeyId(), intent);
  std::optional<ViewerLiveSessionAttempt> attempt;
  // The flag carries the unreadable case out of the handler, where co_await is not allowed. Other
  // load failures are not caught and end the operation.
  bool unreadable = false;
  try {
    auto loading = state->deps.viewerAttempts.load(intent.cameraId, digest, intent.spaceId);
    attempt = co_await std::move(loading);
  } catch (const ViewerLiveSessionAttemptUnreadableError &) {
    unreadable = true;
  }
  if (unreadable) {
    // An unreadable attempt yields neither key nor digest to compare, so it is discarded by camera
    // and Space alone.
    auto discarding = state->deps.viewerAttempts.discardUnreadable(intent.cameraId, intent.spaceId);
    co_await std::move(discarding);
    co_return;
  }
  // Nothing pending counts as success, so abandoning twice does no harm.
  if (!attempt) co_return;
  auto completing =
      state->deps.viewerAttempts.complete(intent.cameraId, attempt->idempotencyKey(), digest, intent.spaceId);
  co_await std::move(completing);
}

// Answers whether a create with requireRecovery would find an attempt for this intent. It only
// loads, so asking never opens one; an unreadable attempt is thrown to the caller rather than
// reported as false.
QCoro::Task<bool> runHasRecovery(std::shared_ptr<DurableState> state, ViewerLiveSessionIntent intent) {
  auto loadingEnrollment = state->deps.accountEnrollments.load();
  const auto enrollment = co_await std::move(loadingEnrollment);
  auto loadingSession = state->deps.accountSessions.load();
  const auto session = co_await std::move(loadingSession);
  // Without an enrollment or a session no attempt can belong to this principal, so the answer is
  // false, where runAbandon would throw. Records that contradict each other are still an error.
  if (!enrollment || !session) co_return false;
  if (!sessionMatchesEnrollment(*session, *enrollment)) {
    throw ViewerLiveSessionAttemptException("live_session_scope_conflict");
  }
  const QByteArray digest =
      ControlPlaneDurableCameraService::viewerIntentDigest(session->accountId(), session->deviceKeyId(), intent);
  auto loading = state->deps.viewerAttempts.load(intent.cameraId, digest, intent.spaceId);
  const auto attempt = co_await std::move(loading);
  co_return attempt.has_value();
}

}  // namespace

// The idempotency key is replaced by a fixed marker so that printing a handoff does not disclose
// it. The credential contributes its own printed form.
std::string ControlPlaneViewerLiveSessionHandoff::printed() const {
  return "ControlPlaneViewerLiveSessionHandoff(credential: " + credential_.printed() +
         ", isRecovery: " + (isRecovery_ ? "true" : "false") +
         ", requestedPriority: " + wireWord(intent_.requestedPriority).toStdString() +
         ", sessionMode: " + wireWord(intent_.sessionMode).toStdString() +
         ", allowPriorityPreemption: " + (intent_.allowPriorityPreemption ? "true" : "false") +
         ", attemptIdempotencyKey: [REDACTED])";
}

// Queued operations capture their own share of the state, so it can outlive the service object. It
// holds the vaults by reference, however, so they must remain until that work has finished.
ControlPlaneDurableCameraService::ControlPlaneDurableCameraService(Dependencies dependencies)
    : state_(std::make_shared<State>(std::move(dependencies))) {}

ControlPlaneDurableCameraService::~ControlPlaneDurableCameraService() = default;

// Stored attempts are found again by this hash, so a change to a field name, a word or the
// encoding would leave attempts already pending without a match. The same intent with
// allowPriorityPreemption true instead of false is a different text and thus a different attempt.
QByteArray ControlPlaneDurableCameraService::viewerIntentDigest(const QString &accountId, const QString &deviceKeyId,
                                                                const ViewerLiveSessionIntent &intent) {
  Json text = Json::object();
  // The fixed domain text keeps these hashes apart from hashes of similar fields made for another
  // purpose.
  text["domain"] = "quillfence-viewer-live-session-client-v2";
  text["accountId"] = accountId.toStdString();
  text["deviceKeyId"] = deviceKeyId.toStdString();
  text["spaceId"] = intent.spaceId.toStdString();
  text["cameraId"] = intent.cameraId.toStdString();
  text["audience"] = liveSignalingAudience().toStdString();
  text["requestedPriority"] = wireWord(intent.requestedPriority).toStdString();
  text["sessionMode"] = wireWord(intent.sessionMode).toStdString();
  text["allowPriorityPreemption"] = intent.allowPriorityPreemption;
  return sha256(writeCanonicalJsonBytes(text));
}

QCoro::Task<ControlPlaneViewerLiveSessionHandoff> ControlPlaneDurableCameraService::createViewerLiveSession(
    ViewerLiveSessionIntent intent, bool requireRecovery) {
  // Checked before the lane key is built, so a bad intent adds no lane to the map; runCreate
  // checks again when its turn comes.
  checkViewerIntent(intent);
  // The lambda is not a coroutine itself. It passes its captures by value to runCreate, whose
  // frame then owns them, so the suspended work does not depend on the lambda staying alive. The
  // other operations follow the same pattern.
  auto queued = serializeViewerSession(
      state_, intent.spaceId, intent.cameraId,
      [state = state_, intent, requireRecovery] { return runCreate(state, intent, requireRecovery); });
  co_return co_await std::move(queued);
}

QCoro::Task<> ControlPlaneDurableCameraService::completeViewerLiveSessionHandoff(
    ControlPlaneViewerLiveSessionHandoff handoff) {
  // The reference points into the handoff parameter, which this coroutine's frame keeps until the
  // queued work is done.
  const auto &credential = handoff.credential();
  auto queued = serializeViewerSession(state_, credential.spaceId(), credential.cameraId(),
                                       [state = state_, handoff] { return runComplete(state, handoff); });
  co_await std::move(queued);
}

// Shares the lane with creation, so a new request for the same camera cannot touch the attempt
// between the revocation and its completion.
QCoro::Task<> ControlPlaneDurableCameraService::cancelViewerLiveSession(ControlPlaneViewerLiveSessionHandoff handoff) {
  const auto &credential = handoff.credential();
  auto queued = serializeViewerSession(state_, credential.spaceId(), credential.cameraId(),
                                       [state = state_, handoff] { return runCancel(state, handoff); });
  co_await std::move(queued);
}

QCoro::Task<> ControlPlaneDurableCameraService::endViewerLiveSession(ControlPlaneViewerLiveSessionHandoff handoff) {
  const auto &credential = handoff.credential();
  auto queued = serializeViewerSession(state_, credential.spaceId(), credential.cameraId(),
                                       [state = state_, handoff] { return runEnd(state, handoff); });
  co_await std::move(queued);
}

// The intent must equal the one used for creation, including priority, mode and pre-emption;
// otherwise the digest differs and the pending attempt is not matched.
QCoro::Task<> ControlPlaneDurableCameraService::abandonViewerLiveSessionRecovery(ViewerLiveSessionIntent intent) {
  checkViewerIntent(intent);
  auto queued = serializeViewerSession(state_, intent.spaceId, intent.cameraId,
                                       [state = state_, intent] { return runAbandon(state, intent); });
  co_await std::move(queued);
}

// Queued although it only reads, so the answer takes account of a create, complete or cancel
// called earlier for the same camera.
QCoro::Task<bool> ControlPlaneDurableCameraService::hasViewerLiveSessionRecovery(ViewerLiveSessionIntent intent) {
  checkViewerIntent(intent);
  auto queued = serializeViewerSession(state_, intent.spaceId, intent.cameraId,
                                       [state = state_, intent] { return runHasRecovery(state, intent); });
  co_return co_await std::move(queued);
}

}  // namespace qf
