// Camera enrollment with a replay intent: the request is first written into the durable attempt, a
// retry resends exactly the stored request with the stored idempotency key, and a verified result is
// bound into the attempt before anything else is saved. Both roads (this installation, and an owner
// enrolling a remote camera) run on the one enrollment lane of the process.
#include "core/constant_time_bytes.h"
#include "core/json_fields.h"
#include "network/controlplane/space_camera_endpoints.h"
#include "network/durable_camera/durable_camera_state.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "security/account/account_enrollment.h"
#include "security/account/account_session.h"
#include "security/camera/camera_enrollment_attempt.h"
#include "security/crypto/sha256.h"
#include "security/identity/account_device_identity_repository.h"
#include "security/identity/camera_device_identity_repository.h"

#include <QDateTime>

namespace qf {
namespace {

using EnrollmentState = ControlPlaneDurableCameraService::State;

// These two strings are written into stored attempts and hashed into their digests. Changing one
// would make parseReplayIntentOrThrow refuse the attempts already stored under it.
constexpr const char *kThisInstallationDomain = "quillfence-camera-enrollment-client-v1";
constexpr const char *kRemoteCameraDomain = "quillfence-remote-camera-enrollment-client-v1";
constexpr const char *kOwnerEnrollmentRequired = "An owner account enrollment is required.";
// Used by runCompleteRemoteHandoff in place of the message above, so that a missing account
// enrollment at the end of a handoff can be told from one at the start of an enrollment.
constexpr const char *kOwnerRecoveryScopeUnavailable = "The owner account recovery scope is unavailable.";
constexpr const char *kAccountIdentityUnavailable = "The enrolled account device identity is unavailable.";
constexpr const char *kStoredRequestInvalid = "Stored camera-enrollment request is invalid.";
constexpr const char *kStoredResultInvalid = "Stored camera-enrollment result is invalid.";
constexpr const char *kStoredBindingInvalid = "Stored camera-enrollment request binding is invalid.";
constexpr const char *kEnrollmentSessionRequired = "An active account session is required.";
constexpr const char *kEnrollmentSessionUnbound = "The account session does not match its enrollment.";

// The request an attempt stores, read back from its payload text and never changed.
struct CameraEnrollmentReplayIntent {
  std::string payload;
  bool isRemote = false;
  QString accountId;
  QString spaceId;
  QString accountDeviceKeyId;  // remote intents only
  // Optional because it is filled in during parsing. parseReplayIntentOrThrow sets it before it
  // returns, and the functions below dereference it without a check.
  std::optional<ControlPlaneCameraEnrollmentRequest> request;
  // SHA-256 of the exact payload text, so a request with another camera name has another digest.
  QByteArray requestDigest;
  // SHA-256 of the smaller record that replayScopeDigest builds; a new camera name leaves it
  // unchanged.
  QByteArray scopeDigest;
};

// Builds the text that is stored and hashed. Its keys must stay equal to the lists
// parseReplayIntentOrThrow demands, where the remote form has one key more: the account device key
// of the enrolling owner. Canonical writing gives the same bytes, and so the same digest, for the
// same request.
std::string replayPayloadText(bool remote, const AccountEnrollment &account,
                              const ControlPlaneCameraEnrollmentRequest &request) {
  Json payload = Json::object();
  payload["domain"] = remote ? kRemoteCameraDomain : kThisInstallationDomain;
  payload["accountId"] = account.accountId().toStdString();
  if (remote) payload["accountDeviceKeyId"] = account.deviceKeyId().toStdString();
  payload["spaceId"] = account.spaceId().toStdString();
  payload["request"] = request.intentJson();
  return writeCanonicalJson(payload);
}

// Neither the name nor the key label is part of the scope: a retry for the same key in the same
// Space resumes the stored request whatever name it brings.
QByteArray replayScopeDigest(const CameraEnrollmentReplayIntent &intent) {
  const std::string domain = intent.isRemote ? kRemoteCameraDomain : kThisInstallationDomain;
  Json scope = Json::object();
  // For this installation the value becomes
  // quillfence-camera-enrollment-client-v1-replay-scope-v1, which keeps a scope text different
  // from a payload text.
  scope["domain"] = domain + "-replay-scope-v1";
  scope["accountId"] = intent.accountId.toStdString();
  if (intent.isRemote) scope["accountDeviceKeyId"] = intent.accountDeviceKeyId.toStdString();
  scope["spaceId"] = intent.spaceId.toStdString();
  // The request must be set by now, which is why the parser computes this digest as its last step.
  scope["deviceKey"] =
      Json{{"publicKeySpki", canonicalBase64Url(intent.request->deviceKey().publicKeySpki()).toStdString()},
           {"fingerprintSha256", canonicalBase64Url(intent.request->deviceKey().fingerprintSha256()).toStdString()}};
  return sha256(writeCanonicalJsonBytes(scope));
}

// Reads a payload and derives both digests from it. The words in the exceptions name the failing
// part, but they stay inside: readReplayIntent turns them all into one error.
CameraEnrollmentReplayIntent parseReplayIntentOrThrow(const std::string &text) {
  const auto parsed = parseStrictJson(text);
  // The text must be exactly what canonical writing of its content gives. The digest covers bytes,
  // so a text with the same meaning but other bytes would pass as the same request under a
  // different digest.
  if (!parsed || !parsed->is_object() || writeCanonicalJson(*parsed) != text) throw std::invalid_argument("payload");
  const Json &payload = *parsed;
  const auto domain = exactField<QString>(payload, "domain");
  if (!domain) throw std::invalid_argument("domain");
  CameraEnrollmentReplayIntent intent;
  if (*domain == QLatin1String(kRemoteCameraDomain)) {
    intent.isRemote = true;
    // The domain decides which keys are allowed, and the set must match exactly: a remote payload
    // without the owner's device key is refused, and so is a local payload that has one.
    if (!hasExactKeys(payload, {"domain", "accountId", "accountDeviceKeyId", "spaceId", "request"})) {
      throw std::invalid_argument("keys");
    }
    const auto ownerKey = exactField<QString>(payload, "accountDeviceKeyId");
    if (!ownerKey) throw std::invalid_argument("accountDeviceKeyId");
    intent.accountDeviceKeyId = *ownerKey;
  } else if (*domain == QLatin1String(kThisInstallationDomain)) {
    if (!hasExactKeys(payload, {"domain", "accountId", "spaceId", "request"})) throw std::invalid_argument("keys");
  } else {
    throw std::invalid_argument("domain");
  }
  const auto accountId = exactField<QString>(payload, "accountId");
  const auto spaceId = exactField<QString>(payload, "spaceId");
  const Json *request = exactField<JsonObject>(payload, "request");
  if (!accountId || !spaceId || request == nullptr) throw std::invalid_argument("ids");
  intent.accountId = *accountId;
  intent.spaceId = *spaceId;
  // The request part is written out canonically again, because its parser takes the canonical text
  // of the request alone and not the JSON object.
  intent.request = ControlPlaneCameraEnrollmentRequest::fromCanonicalIntentPayload(
      QString::fromStdString(writeCanonicalJson(*request)));
  intent.payload = text;
  intent.requestDigest = sha256(QByteArray::fromStdString(text));
  // This comes last because it reads the ids, the remote flag and the request set above.
  intent.scopeDigest = replayScopeDigest(intent);
  return intent;
}

// Fresh payloads are read through the same parser as stored ones, so both are checked alike.
CameraEnrollmentReplayIntent readReplayIntent(const std::string &text) {
  try {
    return parseReplayIntentOrThrow(text);
  } catch (const std::exception &) {
    throw CameraTrustStateError(kStoredRequestInvalid);
  }
}

// The text bound into the attempt as its verified result. readResultPayload accepts exactly these
// keys, so a field added here has to be added there as well, and results stored earlier would then
// no longer be read.
std::string resultPayloadText(const CameraEnrollment &enrollment) {
  Json result = Json::object();
  result["accountId"] = enrollment.accountId().toStdString();
  result["spaceId"] = enrollment.spaceId().toStdString();
  result["cameraId"] = enrollment.cameraId().toStdString();
  result["cameraRevision"] = enrollment.cameraRevision();
  result["deviceKeyId"] = enrollment.deviceKeyId().toStdString();
  result["deviceFingerprintSha256"] = canonicalBase64Url(enrollment.deviceFingerprintSha256()).toStdString();
  result["enrollmentIntentDigestSha256"] = canonicalBase64Url(enrollment.enrollmentIntentDigestSha256()).toStdString();
  return writeCanonicalJson(result);
}

CameraEnrollment readResultPayload(const std::string &text) {
  try {
    const auto parsed = parseStrictJson(text);
    // As with the request, a stored result must be byte for byte its own canonical form and have
    // exactly these keys.
    if (!parsed || writeCanonicalJson(*parsed) != text ||
        !hasExactKeys(*parsed, {"accountId", "spaceId", "cameraId", "cameraRevision", "deviceKeyId",
                                "deviceFingerprintSha256", "enrollmentIntentDigestSha256"})) {
      throw std::invalid_argument("shape");
    }
    const auto accountId = exactField<QString>(*parsed, "accountId");
    const auto spaceId = exactField<QString>(*parsed, "spaceId");
    const auto cameraId = exactField<QString>(*parsed, "cameraId");
    const auto revision = exactField<qint64>(*parsed, "cameraRevision");
    const auto deviceKeyId = exactField<QString>(*parsed, "deviceKeyId");
    const auto fingerprint = exactField<QString>(*parsed, "deviceFingerprintSha256");
    const auto digest = exactField<QString>(*parsed, "enrollmentIntentDigestSha256");
    if (!accountId || !spaceId || !cameraId || !revision || !deviceKeyId || !fingerprint || !digest) {
      throw std::invalid_argument("fields");
    }
    return CameraEnrollment(*accountId, *spaceId, *cameraId, *revision, *deviceKeyId,
                            decodeCanonicalBase64Url(*fingerprint, "invalid", 32),
                            decodeCanonicalBase64Url(*digest, "invalid", 32));
  } catch (const std::exception &) {
    throw CameraTrustStateError(kStoredResultInvalid);
  }
}

// Compares the digests recorded in the attempt with those just computed from its payload, so a
// payload and digests that do not belong together are refused before the request is sent or its
// result used. Both comparisons run before the verdict, and the error does not tell which one
// failed.
void requireReplayBinding(const CameraEnrollmentAttempt &attempt, const CameraEnrollmentReplayIntent &intent) {
  const bool request = constantTimeBytesEqual(attempt.requestDigestSha256(), intent.requestDigest);
  const bool scope = constantTimeBytesEqual(attempt.scopeDigestSha256(), intent.scopeDigest);
  if (!request || !scope) throw CameraTrustStateError(kStoredBindingInvalid);
}

// Checks a result read back from the attempt against the stored request and the present account.
// If the installation has since been enrolled under another account or Space, the old result is
// refused instead of being returned as a camera of the new one.
void requireEnrollmentMatchesAttempt(const CameraEnrollment &result, const CameraEnrollmentReplayIntent &intent,
                                     const AccountEnrollment &account, const CameraEnrollmentAttempt &attempt) {
  const bool fingerprint =
      constantTimeBytesEqual(result.deviceFingerprintSha256(), intent.request->deviceKey().fingerprintSha256());
  const bool digest = constantTimeBytesEqual(result.enrollmentIntentDigestSha256(), attempt.requestDigestSha256());
  // A local intent stores no owner key, so there is nothing to compare and the condition counts as
  // met.
  const bool owner = !intent.isRemote || intent.accountDeviceKeyId == account.deviceKeyId();
  if (result.accountId() != account.accountId() || result.spaceId() != account.spaceId() ||
      intent.accountId != account.accountId() || intent.spaceId != account.spaceId() || !owner || !fingerprint ||
      !digest) {
    throw CameraEnrollmentException("enrollment_scope_conflict");
  }
}

// The account device and the camera must not use the same key. A match of either the fingerprint
// or the public key is enough to refuse. Both enrollment roads call this before they create an
// attempt, so a refused pair leaves no attempt behind.
void requireDistinctRoleKeys(const AccountDeviceIdentity &account, const QByteArray &cameraFingerprint,
                             const QByteArray &cameraSpki) {
  const bool sameFingerprint = constantTimeBytesEqual(account.fingerprintSha256(), cameraFingerprint);
  const bool sameKey = constantTimeBytesEqual(account.publicKeySpki(), cameraSpki);
  if (sameFingerprint || sameKey) throw ControlPlaneProtocolException("camera_key_role_conflict");
}

// Milliseconds since the epoch, from the injected clock when there is one; used to judge whether
// the account session has expired.
qint64 enrollmentNow(const EnrollmentState &state) {
  return state.deps.wallClock ? state.deps.wallClock() : QDateTime::currentMSecsSinceEpoch();
}

QCoro::Task<AccountEnrollment> loadAccountEnrollment(std::shared_ptr<EnrollmentState> state, const char *missing) {
  auto loading = state->deps.accountEnrollments.load();
  const auto enrollment = co_await std::move(loading);
  if (!enrollment) throw CameraTrustStateError(missing);
  co_return *enrollment;
}

// A missing identity is an error and is not answered by creating a key, since a new key would not
// be the one the account enrollment names.
QCoro::Task<AccountDeviceIdentity> loadAccountIdentity(std::shared_ptr<EnrollmentState> state) {
  auto loading = state->deps.accountIdentities.loadExisting();
  const auto identity = co_await std::move(loading);
  if (!identity) throw CameraTrustStateError(kAccountIdentityUnavailable);
  co_return *identity;
}

// Returns a session that may act for this enrollment. An expired session is reported like a
// missing one, and a live session must agree with the enrollment in account, device key and Space.
QCoro::Task<AccountSession> currentEnrollmentSession(std::shared_ptr<EnrollmentState> state,
                                                     AccountEnrollment enrollment) {
  auto loading = state->deps.accountSessions.load();
  const auto session = co_await std::move(loading);
  if (!session || session->isExpiredAt(enrollmentNow(*state))) throw CameraTrustStateError(kEnrollmentSessionRequired);
  if (session->accountId() != enrollment.accountId() || session->deviceKeyId() != enrollment.deviceKeyId() ||
      session->spaceId() != enrollment.spaceId()) {
    throw CameraTrustStateError(kEnrollmentSessionUnbound);
  }
  co_return *session;
}

// Sends the stored request with the attempt's key and binds the verified result into the attempt.
QCoro::Task<CameraEnrollment> enrollAndBind(std::shared_ptr<EnrollmentState> state, AccountEnrollment account,
                                            CameraEnrollmentReplayIntent intent, CameraEnrollmentAttempt attempt) {
  // The session is checked before the client is created, so a failure here leaves nothing to
  // close.
  auto sessionLoad = currentEnrollmentSession(state, account);
  const AccountSession session = co_await std::move(sessionLoad);
  auto client = state->deps.createClient();
  std::optional<ControlPlaneCameraEnrollmentResult> result;
  try {
    // The key comes from the attempt and not from this call. If the first answer was lost, the
    // retry sends the same request with the same key, which lets the server recognise it as a
    // repeat.
    auto enrolling = enrollCamera(*client, session.accessToken(),
                                  intent.request->withIdempotencyKey(attempt.idempotencyKey()), session.spaceId());
    result = co_await std::move(enrolling);
    client->close();
  } catch (...) {
    client->close();
    throw;
  }
  // Space, camera id, revision and key id come from the server's answer, the fingerprint from the
  // request that was sent. The attempt's digest is included so that a saved enrollment can later
  // be matched with the attempt that produced it.
  const CameraEnrollment enrollment(session.accountId(), result->spaceId(), result->cameraId(), result->revision(),
                                    result->deviceKeyId(), intent.request->deviceKey().fingerprintSha256(),
                                    attempt.requestDigestSha256());
  // Once this is done, a retry reads the result from the attempt and sends nothing. If the process
  // stops before it, the attempt has no result and the retry resends the request.
  auto binding = state->deps.cameraEnrollmentAttempts.bindVerifiedResult(
      attempt.idempotencyKey(), attempt.requestDigestSha256(), resultPayloadText(enrollment));
  co_await std::move(binding);
  co_return enrollment;
}

// The intent is the one parsed from the attempt's own payload, which may differ from what the
// caller asked for this time.
struct ResumedAttempt {
  CameraEnrollmentAttempt attempt;
  CameraEnrollmentReplayIntent intent;
};

// Returns the attempt in the store, or a new one made from the fresh request. If the first call
// named the camera Porch and the retry names it Garden, the scope digest is the same, and the
// request with Porch is what goes on.
QCoro::Task<ResumedAttempt> loadOrCreateReplayAttempt(std::shared_ptr<EnrollmentState> state,
                                                      CameraEnrollmentReplayIntent fresh) {
  auto creating =
      state->deps.cameraEnrollmentAttempts.loadOrCreate(fresh.requestDigest, fresh.payload, fresh.scopeDigest);
  const CameraEnrollmentAttempt attempt = co_await std::move(creating);
  // From here on the stored request is the one that is sent.
  CameraEnrollmentReplayIntent stored = readReplayIntent(attempt.requestPayload());
  // The check is against the stored intent and not the fresh one, so a retry that brings another
  // camera name is not an error here.
  requireReplayBinding(attempt, stored);
  co_return ResumedAttempt{attempt, std::move(stored)};
}

// The enrollment the attempt produced: its verified result when the server answered it before,
// otherwise the one enrolled and bound now.
QCoro::Task<CameraEnrollment> enrollmentOfAttempt(std::shared_ptr<EnrollmentState> state, AccountEnrollment account,
                                                  ResumedAttempt resumed) {
  // On this branch neither the server nor an account session is needed, so an answered attempt can
  // be resumed even after the session has expired.
  if (resumed.attempt.verifiedResultPayload()) {
    CameraEnrollment enrollment = readResultPayload(*resumed.attempt.verifiedResultPayload());
    requireEnrollmentMatchesAttempt(enrollment, resumed.intent, account, resumed.attempt);
    co_return enrollment;
  }
  auto enrolling = enrollAndBind(state, account, resumed.intent, resumed.attempt);
  co_return co_await std::move(enrolling);
}

struct EnrollingOwner {
  AccountEnrollment account;
  AccountDeviceIdentity identity;
};

// What every enrollment starts from: no local decommission pending, then the owner's enrollment and
// device identity.
QCoro::Task<EnrollingOwner> loadEnrollingOwner(std::shared_ptr<EnrollmentState> state) {
  auto undecommissioned = requireNoLocalCameraDecommission(state);
  co_await std::move(undecommissioned);
  auto accountLoad = loadAccountEnrollment(state, kOwnerEnrollmentRequired);
  AccountEnrollment account = co_await std::move(accountLoad);
  auto identityLoad = loadAccountIdentity(state);
  AccountDeviceIdentity identity = co_await std::move(identityLoad);
  co_return EnrollingOwner{std::move(account), std::move(identity)};
}

// Enrolls the camera of this installation. The order is attempt, server, result bound to the
// attempt, enrollment saved, attempt closed; a stop between two steps leaves records from which
// the next call continues.
QCoro::Task<CameraEnrollment> runEnrollThisInstallation(std::shared_ptr<EnrollmentState> state, QString cameraName) {
  auto ownerLoad = loadEnrollingOwner(state);
  const EnrollingOwner owner = co_await std::move(ownerLoad);
  const AccountEnrollment &account = owner.account;
  const AccountDeviceIdentity &accountIdentity = owner.identity;
  // Unlike the camera side, this may create the key. A retry then loads the same key, which keeps
  // the scope digest equal and lets the stored attempt be found.
  auto cameraLoad = state->deps.cameraIdentities.loadOrCreate();
  const CameraDeviceIdentity camera = co_await std::move(cameraLoad);
  requireDistinctRoleKeys(accountIdentity, camera.fingerprintSha256(), camera.publicKeySpki());
  const auto request = ControlPlaneCameraEnrollmentRequest::fromIdentity(camera, cameraName);
  // Request and intent are built before the stored enrollment is looked at, so a request that
  // cannot be built fails on an already enrolled installation too.
  const CameraEnrollmentReplayIntent fresh = readReplayIntent(replayPayloadText(false, account, request));

  auto storedLoad = state->deps.cameraEnrollments.load();
  const auto stored = co_await std::move(storedLoad);
  // An installation that is already enrolled gets its stored enrollment back without a call to the
  // server, and the camera name passed in has no effect.
  if (stored) {
    if (stored->accountId() != account.accountId() || stored->spaceId() != account.spaceId() ||
        !constantTimeBytesEqual(stored->deviceFingerprintSha256(), camera.fingerprintSha256())) {
      throw CameraEnrollmentException("enrollment_scope_conflict");
    }
    // A crash after the save left the attempt behind: close it when it produced this enrollment.
    auto attemptLoad = state->deps.cameraEnrollmentAttempts.load();
    const auto leftover = co_await std::move(attemptLoad);
    // The attempt may belong to something else, such as a remote camera. Its digest then differs
    // from the one in the stored enrollment, and it is left open.
    if (leftover && constantTimeBytesEqual(leftover->requestDigestSha256(), stored->enrollmentIntentDigestSha256())) {
      // A leftover may have no bound result. If it has one, it must describe the same enrollment,
      // otherwise the two records contradict each other and the attempt is not closed.
      if (leftover->verifiedResultPayload() &&
          !readResultPayload(*leftover->verifiedResultPayload()).hasSameScope(*stored)) {
        throw CameraEnrollmentException("enrollment_scope_conflict");
      }
      auto completing = state->deps.cameraEnrollmentAttempts.complete(leftover->idempotencyKey());
      co_await std::move(completing);
    }
    co_return *stored;
  }

  auto resuming = loadOrCreateReplayAttempt(state, fresh);
  const ResumedAttempt resumed = co_await std::move(resuming);
  auto enrolling = enrollmentOfAttempt(state, account, resumed);
  const CameraEnrollment enrollment = co_await std::move(enrolling);
  // Saving comes before closing the attempt. The other way round, a stop in between would leave
  // neither an enrollment nor an attempt to resume.
  auto saving = state->deps.cameraEnrollments.save(enrollment);
  co_await std::move(saving);
  auto completing = state->deps.cameraEnrollmentAttempts.complete(resumed.attempt.idempotencyKey());
  co_await std::move(completing);
  co_return enrollment;
}

// Enrolls a camera whose key lives elsewhere. The result is not saved as this installation's
// enrollment, and the attempt stays open: the handoff carries its key, and
// runCompleteRemoteHandoff closes it once the caller is done.
QCoro::Task<ControlPlaneRemoteCameraEnrollmentHandoff> runEnrollRemoteCamera(std::shared_ptr<EnrollmentState> state,
                                                                             QByteArray fingerprint, QString keyLabel,
                                                                             QString cameraName, QByteArray spki) {
  auto ownerLoad = loadEnrollingOwner(state);
  const EnrollingOwner owner = co_await std::move(ownerLoad);
  const AccountEnrollment &account = owner.account;
  const auto request = ControlPlaneCameraEnrollmentRequest::fromPublicIdentity(fingerprint, keyLabel, cameraName, spki);
  requireDistinctRoleKeys(owner.identity, request.deviceKey().fingerprintSha256(), request.deviceKey().publicKeySpki());
  const CameraEnrollmentReplayIntent fresh = readReplayIntent(replayPayloadText(true, account, request));

  // This load has to come before loadOrCreateReplayAttempt, after which an attempt is there in
  // either case and a new one could not be told from an old one.
  auto existing = state->deps.cameraEnrollmentAttempts.load();
  const bool attemptExisted = (co_await std::move(existing)).has_value();
  auto resuming = loadOrCreateReplayAttempt(state, fresh);
  const ResumedAttempt resumed = co_await std::move(resuming);
  // An attempt the server already answered is a resumed one whatever the load above found.
  const bool answered = resumed.attempt.verifiedResultPayload().has_value();
  auto enrolling = enrollmentOfAttempt(state, account, resumed);
  const CameraEnrollment enrollment = co_await std::move(enrolling);
  // The second argument is false for a first run that found no attempt, and true when the first
  // run stopped before an answer and this one found its attempt.
  co_return ControlPlaneRemoteCameraEnrollmentHandoff(enrollment, answered || attemptExisted,
                                                      resumed.attempt.idempotencyKey());
}

// Closes the attempt behind a handoff, after checking that the handoff belongs to the present
// account and to the attempt now stored.
QCoro::Task<> runCompleteRemoteHandoff(std::shared_ptr<EnrollmentState> state,
                                       ControlPlaneRemoteCameraEnrollmentHandoff handoff) {
  auto accountLoad = loadAccountEnrollment(state, kOwnerRecoveryScopeUnavailable);
  const AccountEnrollment account = co_await std::move(accountLoad);
  const CameraEnrollment &enrollment = handoff.enrollment();
  if (enrollment.accountId() != account.accountId() || enrollment.spaceId() != account.spaceId()) {
    throw CameraEnrollmentAttemptException("enrollment_scope_conflict");
  }
  auto attemptLoad = state->deps.cameraEnrollmentAttempts.load();
  const auto attempt = co_await std::move(attemptLoad);
  if (!attempt) throw CameraEnrollmentAttemptException("enrollment_request_mismatch");
  // Both the idempotency key and the request digest must match, so a handoff kept from an earlier
  // attempt cannot close a later one.
  const bool key = constantTimeBytesEqual(attempt->idempotencyKey().toUtf8(), handoff.attemptIdempotencyKey().toUtf8());
  const bool digest = constantTimeBytesEqual(attempt->requestDigestSha256(), enrollment.enrollmentIntentDigestSha256());
  if (!key || !digest) throw CameraEnrollmentAttemptException("enrollment_request_mismatch");
  auto completing = state->deps.cameraEnrollmentAttempts.complete(attempt->idempotencyKey());
  co_await std::move(completing);
}

// Looks for the camera id in the Space's current camera list, whatever its revision. A list that
// cannot be read throws, so a failed read is not mistaken for an absent camera.
QCoro::Task<bool> cameraStillListed(std::shared_ptr<EnrollmentState> state, AccountSession session, QString cameraId) {
  auto client = state->deps.createClient();
  try {
    auto reading = authorizedCameraSnapshot(*client, session.accessToken(), session.spaceId());
    const auto snapshot = co_await std::move(reading);
    client->close();
    for (const auto &camera : snapshot.cameras()) {
      if (camera.id() == cameraId) co_return true;
    }
    co_return false;
  } catch (...) {
    client->close();
    throw;
  }
}

// Undoes a remote enrollment that was left open: it resolves which camera the attempt made,
// revokes it on the server and then closes the attempt. False means that no attempt was stored.
QCoro::Task<bool> runAbandonRemoteRecovery(std::shared_ptr<EnrollmentState> state) {
  auto attemptLoad = state->deps.cameraEnrollmentAttempts.load();
  const auto attempt = co_await std::move(attemptLoad);
  if (!attempt) co_return false;
  const CameraEnrollmentReplayIntent intent = readReplayIntent(attempt->requestPayload());
  requireReplayBinding(*attempt, intent);
  // An attempt of this installation is refused here, because runEnrollThisInstallation resumes and
  // closes it.
  if (!intent.isRemote) throw CameraEnrollmentAttemptException("enrollment_abandon_not_remote");
  // Reads the bound result or finishes the server enrollment with the stored key, so the camera the
  // attempt created is known by id and revision.
  const auto &key = intent.request->deviceKey();
  // The run function is called directly because this code already holds the enrollment lane;
  // queueing the public method here would wait for itself. All arguments come from the stored
  // request, so the scope is the same and the attempt is resumed.
  auto resolving =
      runEnrollRemoteCamera(state, key.fingerprintSha256(), key.label(), intent.request->name(), key.publicKeySpki());
  const ControlPlaneRemoteCameraEnrollmentHandoff handoff = co_await std::move(resolving);
  auto accountLoad = loadAccountEnrollment(state, kOwnerEnrollmentRequired);
  const AccountEnrollment account = co_await std::move(accountLoad);
  const CameraEnrollment &camera = handoff.enrollment();
  if (camera.accountId() != account.accountId() || camera.spaceId() != account.spaceId()) {
    throw CameraEnrollmentAttemptException("enrollment_scope_conflict");
  }
  auto sessionLoad = currentEnrollmentSession(state, account);
  const AccountSession session = co_await std::move(sessionLoad);
  // The refusal is copied out of the handler because the list has to be read next, and co_await is
  // not allowed inside a catch.
  std::optional<ControlPlaneApiException> refusal;
  auto client = state->deps.createClient();
  try {
    auto revoking = revokeCamera(*client, session, camera.cameraId(), camera.cameraRevision(), camera.spaceId());
    co_await std::move(revoking);
    client->close();
  } catch (const ControlPlaneApiException &error) {
    client->close();
    // A 404 or 409 may mean that the camera is already gone, so it is held back until the list was
    // read. Other errors are rethrown at once and leave the attempt stored.
    if (error.statusCode() != 404 && error.statusCode() != 409) throw;
    refusal = error;
  } catch (...) {
    client->close();
    throw;
  }
  if (refusal) {
    // Only a camera the server no longer lists lets the abandonment go on.
    auto listing = cameraStillListed(state, session, camera.cameraId());
    // With a 409 and the camera still in the list, the server's own refusal is thrown and the
    // attempt stays. With a 404 and no such camera listed, control goes on to close the attempt.
    if (co_await std::move(listing)) throw *refusal;
  }
  // Closed last, so that after a failure in an earlier step the abandonment can be called again
  // with the same attempt.
  auto completing = state->deps.cameraEnrollmentAttempts.complete(handoff.attemptIdempotencyKey());
  co_await std::move(completing);
  co_return true;
}

// Answers true for a stored remote attempt and false for none or for one of this installation. An
// attempt that cannot be read or whose digests do not match throws instead of counting as none.
QCoro::Task<bool> runHasPendingRemoteRecovery(std::shared_ptr<EnrollmentState> state) {
  auto attemptLoad = state->deps.cameraEnrollmentAttempts.load();
  const auto attempt = co_await std::move(attemptLoad);
  if (!attempt) co_return false;
  const CameraEnrollmentReplayIntent intent = readReplayIntent(attempt->requestPayload());
  requireReplayBinding(*attempt, intent);
  co_return intent.isRemote;
}

}  // namespace

// The idempotency key is replaced by a fixed marker, since it is what runCompleteRemoteHandoff
// compares to accept a handoff.
std::string ControlPlaneRemoteCameraEnrollmentHandoff::printed() const {
  return "ControlPlaneRemoteCameraEnrollmentHandoff(enrollment: " + enrollment_.printed() +
         ", isRecovery: " + (isRecovery_ ? "true" : "false") + ", attemptIdempotencyKey: [REDACTED])";
}

QCoro::Task<CameraEnrollment> ControlPlaneDurableCameraService::enrollThisInstallationOrResume(QString cameraName) {
  return serializeDurableOperation(state_, durableCameraLanes().enrollment, [state = state_, cameraName] {
    return runEnrollThisInstallation(state, cameraName);
  });
}

QCoro::Task<ControlPlaneRemoteCameraEnrollmentHandoff> ControlPlaneDurableCameraService::enrollRemoteCameraOrResume(
    QByteArray fingerprintSha256, QString keyLabel, QString cameraName, QByteArray publicKeySpki) {
  // Copies, so later changes to the caller's buffers never reach the queued request.
  const QByteArray fingerprint(fingerprintSha256.constData(), fingerprintSha256.size());
  const QByteArray spki(publicKeySpki.constData(), publicKeySpki.size());
  return serializeDurableOperation(state_, durableCameraLanes().enrollment,
                                   [state = state_, fingerprint, keyLabel, cameraName, spki] {
                                     return runEnrollRemoteCamera(state, fingerprint, keyLabel, cameraName, spki);
                                   });
}

// Uses the same lane as the enrollments, so the attempt cannot be replaced by one of them between
// the comparison and the closing.
QCoro::Task<> ControlPlaneDurableCameraService::completeRemoteCameraEnrollmentHandoff(
    ControlPlaneRemoteCameraEnrollmentHandoff handoff) {
  return serializeDurableOperation(state_, durableCameraLanes().enrollment,
                                   [state = state_, handoff] { return runCompleteRemoteHandoff(state, handoff); });
}

QCoro::Task<bool> ControlPlaneDurableCameraService::abandonRemoteCameraEnrollmentRecovery() {
  return serializeDurableOperation(state_, durableCameraLanes().enrollment,
                                   [state = state_] { return runAbandonRemoteRecovery(state); });
}

// Even this read is queued, so it waits for a running enrollment and does not report the attempt
// that enrollment is about to close.
QCoro::Task<bool> ControlPlaneDurableCameraService::hasPendingRemoteCameraEnrollmentRecovery() {
  return serializeDurableOperation(state_, durableCameraLanes().enrollment,
                                   [state = state_] { return runHasPendingRemoteRecovery(state); });
}

}  // namespace qf
