// The camera side of the durable camera service: camera preconditions, presence with a cached token,
// and the live-session claims over the stored camera connection session.
#include "core/constant_time_bytes.h"
#include "domain/camera/camera_health.h"
#include "network/controlplane/camera_live_endpoints.h"
#include "network/controlplane/control_plane_api_exception.h"
#include "network/durable_camera/durable_camera_state.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "security/camera/camera_connection_session.h"
#include "security/camera/camera_enrollment.h"
#include "security/identity/camera_device_identity_repository.h"

#include <QDateTime>

namespace qf {
namespace {

using CameraSideState = ControlPlaneDurableCameraService::State;

constexpr const char *kCameraEnrollmentRequired = "A camera enrollment is required.";
// This message also covers an installation that has no camera key at all, so a missing key and a
// different key are reported alike.
constexpr const char *kCameraKeyMismatch = "The camera enrollment does not match this installation key.";
constexpr const char *kCameraIdentityUnavailable = "The enrolled camera identity is unavailable.";
// Used when a handoff is to be completed but no connection session is stored to complete it
// against.
constexpr const char *kConnectionRecoveryRequired = "A camera connection recovery session is required.";

// Milliseconds since the epoch. An injected clock wins over the system clock; the result decides
// whether a cached presence token or a stored connection session has run out.
qint64 cameraSideNow(const CameraSideState &state) {
  return state.deps.wallClock ? state.deps.wallClock() : QDateTime::currentMSecsSinceEpoch();
}

// The two are put together after the key's fingerprint was found equal to the enrolled one, so
// code holding this pair may prove itself with the identity in the enrollment's name without
// comparing again.
struct EnrolledCamera {
  CameraEnrollment enrollment;
  CameraDeviceIdentity identity;
};

// The enrollment and this installation's existing camera key, which must be the enrolled one.
QCoro::Task<EnrolledCamera> requireCameraEnrollmentAndIdentity(std::shared_ptr<CameraSideState> state) {
  // This check finishes before a record is read; if it throws, neither the enrollment nor the key
  // is looked at.
  auto undecommissioned = requireNoLocalCameraDecommission(state);
  co_await std::move(undecommissioned);
  auto loadingEnrollment = state->deps.cameraEnrollments.load();
  const auto enrollment = co_await std::move(loadingEnrollment);
  if (!enrollment) throw CameraTrustStateError(kCameraEnrollmentRequired);
  // The key is loaded and not created here: a newly made key could not have the fingerprint the
  // enrollment was made for.
  auto loadingIdentity = state->deps.cameraIdentities.loadExisting();
  const auto identity = co_await std::move(loadingIdentity);
  // The test for a missing identity has to come first, because the comparison dereferences it.
  if (!identity || !constantTimeBytesEqual(identity->fingerprintSha256(), enrollment->deviceFingerprintSha256())) {
    throw CameraTrustStateError(kCameraKeyMismatch);
  }
  co_return EnrolledCamera{*enrollment, *identity};
}

// The action is what tells the two kinds of challenge apart: issuePresenceToken and
// issueConnectionToken pass the same enrollment fields but different actions.
CameraChallengeScope challengeScopeOf(const CameraEnrollment &enrollment, const char *action) {
  return CameraChallengeScope{enrollment.accountId(),      enrollment.spaceId(),     enrollment.cameraId(),
                              enrollment.cameraRevision(), enrollment.deviceKeyId(), QString::fromLatin1(action)};
}

// A presence token serves only this enrolled camera's key, for live signalling.
bool presenceTokenScopedTo(const ControlPlaneCameraPresenceToken &token, const CameraEnrollment &enrollment) {
  return token.cameraId() == enrollment.cameraId() && token.deviceKeyId() == enrollment.deviceKeyId() &&
         token.audience() == liveSignalingAudience();
}

// Gets a token in two round trips: the server gives a challenge for the presence action, then the
// proof made with the camera identity is redeemed for the token. The cache is not touched here;
// callers store the result. The camera is taken by value so that it lives in the coroutine frame
// across the awaits.
QCoro::Task<ControlPlaneCameraPresenceToken> issuePresenceToken(std::shared_ptr<CameraSideState> state,
                                                                EnrolledCamera camera) {
  auto client = state->deps.createClient();
  try {
    auto asking =
        createCameraAuthenticationChallenge(*client, challengeScopeOf(camera.enrollment, kCameraPresenceAction));
    const auto challenge = co_await std::move(asking);
    auto redeeming = redeemCameraPresenceAuthenticationChallenge(*client, challenge.createProof(camera.identity));
    auto token = co_await std::move(redeeming);
    client->close();
    // The answer is checked before it can reach the cache. This throw still passes through the
    // catch below, so on this path the client receives close() a second time.
    if (!presenceTokenScopedTo(token, camera.enrollment)) {
      throw ControlPlaneProtocolException("camera_presence_scope_mismatch");
    }
    co_return token;
  } catch (...) {
    client->close();
    throw;
  }
}

// Returns the cached token while it is usable, otherwise issues one and caches it. It relies on
// the presence lane: the cache is read before an await and written after it, so two runs at once
// could both issue a token.
QCoro::Task<ControlPlaneCameraPresenceToken> loadOrIssuePresenceToken(std::shared_ptr<CameraSideState> state,
                                                                      EnrolledCamera camera) {
  if (state->presenceToken) {
    // This is a reference into the cache, so it must not be used after a reset. The return below
    // copies the token out.
    const auto &cached = *state->presenceToken;
    if (!presenceTokenScopedTo(cached, camera.enrollment)) {
      // The cache is emptied before the throw, so the mismatch is reported once and the next call
      // issues a token for the present enrollment instead of failing on the same entry again.
      state->presenceToken.reset();
      throw ControlPlaneProtocolException("camera_presence_scope_mismatch");
    }
    if (cached.isUsableAt(WallInstant{cameraSideNow(*state), true})) co_return cached;
    state->presenceToken.reset();
  }
  auto issuing = issuePresenceToken(state, camera);
  auto token = co_await std::move(issuing);
  // Stored after the issue succeeded; if issuing throws, the cache stays empty and the next call
  // starts over.
  state->presenceToken = token;
  co_return token;
}

// Makes a single attempt with its own client and lets failures through after closing it. Whether
// to try again is decided in runPublishPresence.
QCoro::Task<ControlPlaneCameraPresencePublication> publishOnce(std::shared_ptr<CameraSideState> state,
                                                               EnrolledCamera camera,
                                                               ControlPlaneCameraPresenceToken token,
                                                               ControlPlaneCameraPresenceStatus status,
                                                               std::optional<CameraHealthSnapshot> health) {
  auto client = state->deps.createClient();
  try {
    const auto &enrollment = camera.enrollment;
    auto publishing = publishCameraPresence(*client, enrollment.spaceId(), enrollment.cameraId(),
                                            enrollment.cameraRevision(), token.cameraPresenceToken(), status, health);
    auto published = co_await std::move(publishing);
    client->close();
    co_return published;
  } catch (...) {
    client->close();
    throw;
  }
}

// Publishes with the cached or a new token and repeats once after a 401. With a cached token the
// server has dropped, the steps are: publish, 401, empty the cache, challenge and redeem, publish
// again. A second 401 goes to the caller.
QCoro::Task<ControlPlaneCameraPresencePublication> runPublishPresence(std::shared_ptr<CameraSideState> state,
                                                                      ControlPlaneCameraPresenceStatus status,
                                                                      std::optional<CameraHealthSnapshot> health) {
  // Health describes a camera that serves: refused before any record is read or token asked for.
  if (health && status != ControlPlaneCameraPresenceStatus::ready) {
    throw ControlPlaneProtocolException("invalid_camera_health_status");
  }
  auto preconditions = requireCameraEnrollmentAndIdentity(state);
  const EnrolledCamera camera = co_await std::move(preconditions);
  // C++ does not allow co_await inside a catch handler, so the handler just sets this flag and the
  // second attempt runs after the try block.
  bool retry = false;
  try {
    auto loading = loadOrIssuePresenceToken(state, camera);
    const auto token = co_await std::move(loading);
    auto publishing = publishOnce(state, camera, token, status, health);
    co_return co_await std::move(publishing);
  } catch (const ControlPlaneApiException &error) {
    // The server no longer honours the token: drop it and try once with a fresh one.
    if (error.statusCode() != 401) throw;
    state->presenceToken.reset();
    retry = true;
  }
  // The try block either returns or throws, and the handler either rethrows or sets the flag, so
  // the flag is true whenever control arrives here.
  if (!retry) throw std::logic_error("unreachable");
  // The cache was emptied above, so this issues a new token and also stores it for later
  // publications.
  auto issuing = loadOrIssuePresenceToken(state, camera);
  const auto fresh = co_await std::move(issuing);
  auto publishing = publishOnce(state, camera, fresh, status, health);
  co_return co_await std::move(publishing);
}

// Goes past the cache on purpose of the check: a token that is still usable locally says nothing
// about what the server thinks now, while issuing one needs its answer. Success replaces the
// cached token, and a failure leaves the earlier one in place.
QCoro::Task<> runConfirmAuthority(std::shared_ptr<CameraSideState> state) {
  auto preconditions = requireCameraEnrollmentAndIdentity(state);
  const EnrolledCamera camera = co_await std::move(preconditions);
  auto issuing = issuePresenceToken(state, camera);
  state->presenceToken = co_await std::move(issuing);
}

// Follows the same challenge and proof steps as issuePresenceToken, with the connection action and
// its own redeeming call. Nothing is saved here; authenticateAndStoreConnection does that.
QCoro::Task<ControlPlaneCameraConnectionToken> issueConnectionToken(std::shared_ptr<CameraSideState> state,
                                                                    EnrolledCamera camera) {
  auto client = state->deps.createClient();
  try {
    auto asking =
        createCameraAuthenticationChallenge(*client, challengeScopeOf(camera.enrollment, kCameraConnectionAction));
    const auto challenge = co_await std::move(asking);
    auto redeeming = redeemCameraAuthenticationChallenge(*client, challenge.createProof(camera.identity));
    auto token = co_await std::move(redeeming);
    client->close();
    // A token for another camera or key is refused before it can be written into the stored
    // session.
    if (token.cameraId() != camera.enrollment.cameraId() || token.deviceKeyId() != camera.enrollment.deviceKeyId()) {
      throw ControlPlaneProtocolException("camera_connection_scope_mismatch");
    }
    co_return token;
  } catch (...) {
    client->close();
    throw;
  }
}

QCoro::Task<ControlPlaneCameraConnectionToken> authenticateAndStoreConnection(std::shared_ptr<CameraSideState> state,
                                                                              EnrolledCamera camera) {
  const auto &enrollment = camera.enrollment;
  auto issuing = issueConnectionToken(state, camera);
  const auto token = co_await std::move(issuing);
  // The session is saved before the token is handed on. If the process stops after this, the next
  // claim or runAbandonConnection still finds the token; if the save throws, no claim is made with
  // a token that was never recorded. Account and space come from the enrollment.
  auto saving = state->deps.cameraConnections.save(CameraConnectionSession(
      enrollment.accountId(), enrollment.spaceId(), enrollment.cameraId(), enrollment.deviceKeyId(),
      token.cameraConnectionToken(), token.audience(), token.expiresAtEpochMs()));
  co_await std::move(saving);
  co_return token;
}

// The stored connection token, or a new one saved as the camera connection session before it is used.
// An expired session is renewed: the server honours its token for nothing any more, so no claim can
// still be completed with it, and a camera that waits for viewers for days must not stop at its end.
QCoro::Task<ControlPlaneCameraConnectionToken> loadOrAuthenticateConnection(std::shared_ptr<CameraSideState> state,
                                                                            EnrolledCamera camera) {
  const auto &enrollment = camera.enrollment;
  auto loading = state->deps.cameraConnections.load();
  const auto stored = co_await std::move(loading);
  if (!stored) {
    auto authenticating = authenticateAndStoreConnection(state, camera);
    co_return co_await std::move(authenticating);
  }
  // A session of another enrollment is refused and left stored. This and the audience check come
  // before the expiry check, so such a session is not silently replaced even when it has expired.
  if (stored->accountId() != enrollment.accountId() || stored->spaceId() != enrollment.spaceId() ||
      stored->cameraId() != enrollment.cameraId() || stored->deviceKeyId() != enrollment.deviceKeyId()) {
    throw CameraConnectionSessionException("connection_session_scope_conflict");
  }
  if (stored->audience() != liveSignalingAudience()) {
    throw CameraConnectionSessionException("connection_session_audience_changed");
  }
  if (stored->isExpiredAt(cameraSideNow(*state))) {
    // The old record goes first. If authenticating then fails, no session is stored and the next
    // call takes the branch for a missing one.
    auto deleting = state->deps.cameraConnections.deleteExact(stored->cameraConnectionToken());
    co_await std::move(deleting);
    auto authenticating = authenticateAndStoreConnection(state, camera);
    co_return co_await std::move(authenticating);
  }
  // Rebuilt from the record without asking the server. Whether the server still accepts the token
  // shows in runClaim, which handles the 401.
  co_return ControlPlaneCameraConnectionToken(stored->cameraConnectionToken(), stored->cameraId(),
                                              stored->deviceKeyId(), stored->audience(), stored->expiresAtEpochMs());
}

// The enrollment is taken by reference, unlike in the other coroutines here, so the caller must
// keep it alive until the task is done. runClaim passes the one in its own frame.
QCoro::Task<ControlPlaneCameraLiveSessionCredential> retrieveWith(std::shared_ptr<CameraSideState> state,
                                                                  const CameraEnrollment &enrollment,
                                                                  ControlPlaneCameraConnectionToken token) {
  auto client = state->deps.createClient();
  try {
    auto retrieving = retrieveCameraLiveSessionCredential(*client, token.cameraConnectionToken(), enrollment.cameraId(),
                                                          enrollment.deviceKeyId(), enrollment.spaceId());
    auto credential = co_await std::move(retrieving);
    client->close();
    co_return credential;
  } catch (...) {
    client->close();
    throw;
  }
}

// Claims a live session with the stored connection, or a new one. Success leaves the connection
// session stored: the handoff carries its token, and runCompleteClaim deletes the record later.
QCoro::Task<ControlPlaneCameraLiveSessionHandoff> runClaim(std::shared_ptr<CameraSideState> state) {
  auto preconditions = requireCameraEnrollmentAndIdentity(state);
  const EnrolledCamera camera = co_await std::move(preconditions);
  // This stands outside the try, so a 401 met while authenticating goes to the caller; the renewal
  // below answers a 401 from the retrieval.
  auto connecting = loadOrAuthenticateConnection(state, camera);
  const auto token = co_await std::move(connecting);
  bool renew = false;
  try {
    auto retrieving = retrieveWith(state, camera.enrollment, token);
    auto credential = co_await std::move(retrieving);
    co_return ControlPlaneCameraLiveSessionHandoff(std::move(credential), token.cameraConnectionToken());
  } catch (const ControlPlaneApiException &error) {
    // The server no longer honours the connection (its own clock ran past it, or it forgot it): renew
    // it once, as an expired one is.
    if (error.statusCode() != 401) throw;
    renew = true;
  }
  if (!renew) throw std::logic_error("unreachable");
  auto deleting = state->deps.cameraConnections.deleteExact(token.cameraConnectionToken());
  co_await std::move(deleting);
  auto authenticating = authenticateAndStoreConnection(state, camera);
  const auto fresh = co_await std::move(authenticating);
  // The second retrieval has no handler. If it fails, the error goes to the caller and the renewed
  // session stays stored, so the next claim can begin with it.
  auto retrieving = retrieveWith(state, camera.enrollment, fresh);
  auto credential = co_await std::move(retrieving);
  co_return ControlPlaneCameraLiveSessionHandoff(std::move(credential), fresh.cameraConnectionToken());
}

// Ends a claim locally by deleting the connection session it was made with. The server is not
// contacted, and the checks rest on the handoff and the stored record alone.
QCoro::Task<> runCompleteClaim(std::shared_ptr<CameraSideState> state, ControlPlaneCameraLiveSessionHandoff handoff) {
  const auto &credential = handoff.credential();
  // The credential is judged by the monotonic time, not by the wall clock that cameraSideNow
  // returns for token and session expiry.
  if (!credential.isUsableAt(quillfenceMonotonicNow()) || credential.audience() != liveSignalingAudience()) {
    throw CameraConnectionSessionException("connection_session_scope_conflict");
  }
  auto loading = state->deps.cameraConnections.load();
  const auto stored = co_await std::move(loading);
  if (!stored) throw CameraTrustStateError(kConnectionRecoveryRequired);
  if (stored->spaceId() != credential.spaceId() || stored->cameraId() != credential.cameraId() ||
      stored->deviceKeyId() != credential.deviceKeyId()) {
    throw CameraConnectionSessionException("connection_session_scope_conflict");
  }
  // Equal ids are not enough, since a renewed session has the same ones. If a later claim has
  // replaced the session, a handoff from the earlier claim fails here and the newer session stays
  // stored.
  if (!constantTimeBytesEqual(stored->cameraConnectionToken(), handoff.cameraConnectionToken())) {
    throw CameraConnectionSessionException("connection_session_conflict");
  }
  auto deleting = state->deps.cameraConnections.deleteExact(handoff.cameraConnectionToken());
  co_await std::move(deleting);
}

QCoro::Task<> runAbandonConnection(std::shared_ptr<CameraSideState> state) {
  auto preconditions = requireCameraEnrollmentAndIdentity(state);
  const EnrolledCamera camera = co_await std::move(preconditions);
  auto loading = state->deps.cameraConnections.load();
  const auto stored = co_await std::move(loading);
  // With no session stored there is nothing to cancel, so abandoning succeeds without a call to
  // the server.
  if (!stored) co_return;
  const auto &enrollment = camera.enrollment;
  if (stored->accountId() != enrollment.accountId() || stored->spaceId() != enrollment.spaceId() ||
      stored->cameraId() != enrollment.cameraId() || stored->deviceKeyId() != enrollment.deviceKeyId() ||
      stored->audience() != liveSignalingAudience()) {
    throw CameraConnectionSessionException("connection_session_scope_conflict");
  }
  // An expired session is cancelled with its own token all the same.
  auto client = state->deps.createClient();
  try {
    auto cancelling = cancelCameraConnection(*client, stored->cameraConnectionToken(), enrollment.cameraId());
    co_await std::move(cancelling);
    client->close();
  } catch (const ControlPlaneApiException &error) {
    // An exception rethrown from this handler does not reach the catch (...) beside it, so each
    // handler closes the client itself.
    client->close();
    // A token the server no longer honours authorises nothing there: there is nothing left to cancel.
    if (error.statusCode() != 401) throw;
  } catch (...) {
    client->close();
    throw;
  }
  // The record is deleted last. A cancellation that failed for another reason than 401 has thrown
  // by now, and the token is still stored for another try.
  auto deleting = state->deps.cameraConnections.deleteExact(stored->cameraConnectionToken());
  co_await std::move(deleting);
}

}  // namespace

std::string ControlPlaneCameraLiveSessionHandoff::printed() const {
  return "ControlPlaneCameraLiveSessionHandoff(credential: " + credential_.printed() +
         ", cameraConnectionToken: [REDACTED])";
}

// This read is not queued on a lane, so it does not wait for an enrollment that is still running.
QCoro::Task<std::optional<CameraEnrollment>> ControlPlaneDurableCameraService::loadCameraEnrollment() {
  return state_->deps.cameraEnrollments.load();
}

// Tells whether a failure is one of two server answers, by status and code together. A 403 with
// code device_not_authorized gives true; a 403 with another code, a 401 or an exception of another
// type gives false.
bool isEndedCameraAuthority(std::exception_ptr failure) {
  // Rethrowing a null exception pointer is undefined behaviour, so null is answered before the
  // try.
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const ControlPlaneApiException &error) {
    const std::optional<int> status = error.statusCode();
    return (status == 403 && error.code() == "device_not_authorized") ||
           (status == 404 && error.code() == "space_not_found");
  } catch (...) {
    return false;
  }
}

// Shares its lane with confirmCameraAuthority, because both replace the one cached presence token.
// The queued function holds its own copies of the shared state and the arguments, so it does not
// depend on this service object.
QCoro::Task<ControlPlaneCameraPresencePublication> ControlPlaneDurableCameraService::publishCameraPresence(
    ControlPlaneCameraPresenceStatus status, std::optional<CameraHealthSnapshot> health) {
  auto queued =
      serializeDurableOperation(state_, durableCameraLanes().cameraPresence,
                                [state = state_, status, health] { return runPublishPresence(state, status, health); });
  co_return co_await std::move(queued);
}

QCoro::Task<> ControlPlaneDurableCameraService::confirmCameraAuthority() {
  auto queued = serializeDurableOperation(state_, durableCameraLanes().cameraPresence,
                                          [state = state_] { return runConfirmAuthority(state); });
  co_await std::move(queued);
}

// Claiming, completing and abandoning share one lane: each loads the stored connection session and
// may delete it several awaits later, and another of them in between would change the record under
// it.
QCoro::Task<ControlPlaneCameraLiveSessionHandoff> ControlPlaneDurableCameraService::claimNextCameraLiveSession() {
  auto queued = serializeDurableOperation(state_, durableCameraLanes().cameraAuthentication,
                                          [state = state_] { return runClaim(state); });
  co_return co_await std::move(queued);
}

QCoro::Task<> ControlPlaneDurableCameraService::completeCameraLiveSessionHandoff(
    ControlPlaneCameraLiveSessionHandoff handoff) {
  auto queued = serializeDurableOperation(state_, durableCameraLanes().cameraAuthentication,
                                          [state = state_, handoff] { return runCompleteClaim(state, handoff); });
  co_await std::move(queued);
}

QCoro::Task<> ControlPlaneDurableCameraService::abandonCameraConnectionRecovery() {
  auto queued = serializeDurableOperation(state_, durableCameraLanes().cameraAuthentication,
                                          [state = state_] { return runAbandonConnection(state); });
  co_await std::move(queued);
}

// Drops the token held in memory. Stored enrollments and connection sessions are not touched.
void ControlPlaneDurableCameraService::close() { state_->presenceToken.reset(); }

}  // namespace qf
