/*
 * Sends the signed or token-bearing JSON requests of encrypted event media and returns an answer
 * only after testing it. A public method runs its checks and builds the body, all before anything
 * is sent, then starts a file-local coroutine that posts through requestEncryptedEventJson, reads
 * the record and usually compares it with what was asked. These coroutines hold the shared client
 * state and take their arguments by value, so they depend neither on the client object nor on the
 * caller's references. Range sources hold that state only weakly, and close() marks it closed
 * before it ends any transport.
 */
#include "network/event_media/control_plane_encrypted_event_media_client.h"

#include "core/constant_time_bytes.h"
#include "core/encoding/canonical_identifiers.h"
#include "core/encoding/encoding_exception.h"
#include "network/event_media/encrypted_event_client_state.h"
#include "network/event_media/encrypted_event_http.h"
#include "network/event_media/encrypted_event_media_answer_readers.h"
#include "network/event_media/encrypted_event_media_exceptions.h"
#include "network/event_media/encrypted_event_media_values.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/identity/account_device_identity.h"
#include "security/identity/camera_device_identity.h"

#include <QHostAddress>
#include <QNetworkRequest>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <stdexcept>

namespace qf {
namespace detail {

namespace http = encrypted_event_http;

// The clock is read anew at each call. An injected clock wins over the wall clock, and range
// sources borrow this same function, so expiry is judged by one time source throughout.
qint64 EncryptedEventClientState::now() const {
  return options.nowEpochMs ? options.nowEpochMs() : QDateTime::currentMSecsSinceEpoch();
}

// Works on a copy, so the shared base address stays without a path. setPath takes decoded text by
// default, so a "?" or "#" in the path is encoded and cannot start a query or fragment.
QUrl EncryptedEventClientState::uriFor(const QString &path) const {
  QUrl uri = baseUri;
  uri.setPath(path);
  return uri;
}

std::unique_ptr<BoundedJsonHttpClient> EncryptedEventClientState::newHttpClient() const {
  return options.httpClientFactory ? options.httpClientFactory() : BoundedJsonHttpClient::withSystemTrust();
}

// The public request methods call this before their other checks, so after close() a caller gets
// "client_closed" even when an argument is wrong as well.
void requireOpenClient(const EncryptedEventClientState &state) {
  if (state.closed) throw ControlPlaneEncryptedEventApiException("client_closed", std::nullopt, false);
}

// Only the form of the token is tested: the decoded value is dropped and an encoding failure
// becomes a protocol exception. Upload credentials pass through here too, so a malformed one is
// also reported as "invalid_bearer_token".
void requireBearerToken(const SecretBytes &token) {
  try {
    decodeAccessTokenSecret(std::span<const std::uint8_t>(token.data(), token.size()), "invalid_bearer_token");
  } catch (const EncodingException &) {
    throwEncryptedEventProtocol("invalid_bearer_token");
  }
}

// Accepts an expiry after now and no later than now plus lifetime plus clock skew. With now =
// 1,000,000, an expiry of 1,000,000 is refused as already over and 1,000,001 is accepted; the
// upper limit itself still passes. A time not marked as UTC is refused even if it names the same
// instant.
void validateCapabilityExpiry(const QDateTime &expiresAt, qint64 nowEpochMs) {
  const qint64 latest =
      nowEpochMs + encrypted_event_media::kCapabilityLifetimeMs + encrypted_event_media::kCapabilityClockSkewMs;
  if (!expiresAt.isValid() || expiresAt.timeSpec() != Qt::UTC || expiresAt.toMSecsSinceEpoch() <= nowEpochMs ||
      expiresAt.toMSecsSinceEpoch() > latest) {
    throwEncryptedEventProtocol("invalid_credential_expiry");
  }
}

// Posts one JSON body and returns the answer as an object, or throws. The state is held by shared
// pointer and the other arguments by value because the coroutine suspends twice, for the head and
// for the body, and the caller's variables may be gone by then.
QCoro::Task<Json> requestEncryptedEventJson(std::shared_ptr<EncryptedEventClientState> state, Json body,
                                            int expectedStatus, QString path, std::optional<SecretBytes> bearer) {
  requireOpenClient(*state);
  QNetworkRequest request(state->uriFor(path));
  // Redirects are left unfollowed, so the bearer token and the signed body go to the configured
  // origin only. A 3xx answer then fails the status check below like any other unexpected status.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setRawHeader("accept", "application/json");
  if (bearer) {
    // The token's form is checked before its bytes are put into a header, so arbitrary text never
    // gets there.
    requireBearerToken(*bearer);
    QByteArray header("Bearer ");
    header.append(reinterpret_cast<const char *>(bearer->data()), static_cast<qsizetype>(bearer->size()));
    request.setRawHeader("authorization", header);
    eraseBytes(header);
  }
  request.setRawHeader("content-type", "application/json; charset=utf-8");
  http::Reply reply(state->jsonTransport->start(request, "POST", writeCanonicalJsonBytes(body), true));
  auto head = reply.awaitHead(state->options.jsonTimeout);
  co_await std::move(head);
  // The body is read before the status is judged, because a refusal carries its error code in the
  // body. The timeout is given again here, so a slow head does not shorten the time for the body.
  auto reading = reply.readBody(http::kJsonCapBytes, state->options.jsonTimeout, false);
  const QByteArray answer = co_await std::move(reading);
  const QByteArray mediaType = http::mediaTypeOf(reply.header("content-type").value_or(QByteArray()));
  // Status comes before content type: an error page in HTML is thus reported as the HTTP failure
  // it is, not as a wrong content type. A missing content type counts as empty and fails the next
  // check when the status was the expected one.
  if (reply.status() != expectedStatus) throw http::httpFailure(reply.status(), http::apiErrorCode(mediaType, answer));
  if (mediaType != "application/json") throwEncryptedEventProtocol("invalid_response_content_type");
  std::optional<Json> parsed = parseStrictJson(answer);
  // Valid JSON is not enough: a top-level array, string or number is refused, since the answer
  // readers are handed an object.
  if (!parsed || !parsed->is_object()) throwEncryptedEventProtocol("invalid_json_response");
  co_return std::move(*parsed);
}

}  // namespace detail

namespace {

namespace values = encrypted_event_media;
namespace answers = encrypted_event_answers;
using State = detail::EncryptedEventClientState;
using StatePtr = std::shared_ptr<State>;

QUrl validatedBaseUri(const QUrl &uri, bool allowInsecureLoopback) {
  const bool acceptable = [&] {
    if (!uri.isValid() || uri.host().isEmpty() || !uri.userInfo().isEmpty() || uri.hasQuery() || uri.hasFragment()) {
      return false;
    }
    if (!uri.path().isEmpty() && uri.path() != QLatin1String("/")) return false;
    if (uri.scheme() == QLatin1String("https")) return true;
    const QString host = uri.host();
    return allowInsecureLoopback && uri.scheme() == QLatin1String("http") &&
           (host == QLatin1String("127.0.0.1") || host == QLatin1String("::1"));
  }();
  if (!acceptable) throw std::invalid_argument("baseUri: Invalid control-plane origin.");
  QUrl stored = uri;
  stored.setPath(QString());
  return stored;
}

// An attempt names the origin it was made for. One made for a different origin is refused here,
// before it is signed and sent.
void requireBinding(const State &state, const QString &origin) {
  if (origin != state.authenticationOrigin) throwEncryptedEventProtocol("encrypted_media_binding_mismatch");
}

// The three-argument arg() fills all places in one pass, so a "%2" inside an identifier is not
// mistaken for a place to fill. The last part may hold slashes, as in "uploads/<asset>/commit".
QString cameraMediaPath(const QString &spaceId, const QString &cameraId, const QString &rest) {
  return QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/encrypted-event-media/%3").arg(spaceId, cameraId, rest);
}

// The recipients of a set, parsed (each binding signature checked) off the UI thread; a refusal
// comes back as its code.
struct ParsedRecipients {
  std::vector<ControlPlaneEncryptedEventRecipient> recipients;
  // Empty means success; the recipients may be used only then.
  std::string failure;
};

// Failures are turned into a value because QtConcurrent passes on only QException types as
// themselves; a protocol exception thrown on the worker would reach the caller in another type.
// Anything without a protocol code gets the general recipient code.
ParsedRecipients parseRecipientsOffMainThread(const Json &list) {
  ParsedRecipients parsed;
  try {
    parsed.recipients = answers::recipients(list);
  } catch (const ControlPlaneEncryptedEventProtocolException &failure) {
    parsed.failure = failure.code();
  } catch (...) {
    parsed.failure = "invalid_encrypted_event_recipient";
  }
  return parsed;
}

// Key, fingerprint and signature come as copies, since the identity is only a reference in the
// caller and may not outlive the wait for the answer.
QCoro::Task<ControlPlaneDeviceMediaKeyRegistration> registerKey(StatePtr state, SecretBytes accessToken,
                                                                ControlPlaneDeviceMediaKeyRegistrationAttempt attempt,
                                                                Json body, QByteArray devicePublicKeySpki,
                                                                QByteArray deviceFingerprint, QByteArray signature) {
  auto sending = detail::requestEncryptedEventJson(state, std::move(body), 201,
                                                   QStringLiteral("/v1/control-plane/accounts/self/device-media-keys"),
                                                   std::move(accessToken));
  const Json answer = co_await std::move(sending);
  ControlPlaneDeviceMediaKeyRegistration registration = answers::registration(answer);
  // The server must return the same attempt, device key, fingerprint and signature that were sent.
  // A difference in any one of them rejects the registration, so a record for another device is
  // never returned.
  if (!registration.verifiesAttempt(attempt) ||
      !constantTimeBytesEqual(registration.devicePublicKeySpki(), devicePublicKeySpki) ||
      !constantTimeBytesEqual(registration.fields().deviceFingerprintSha256, deviceFingerprint) ||
      !constantTimeBytesEqual(registration.fields().bindingSignature, signature)) {
    throwEncryptedEventProtocol("media_key_registration_scope_mismatch");
  }
  co_return registration;
}

// No bearer token is sent: the request is authenticated by the body, which the caller signed with
// the camera identity.
QCoro::Task<ControlPlaneRecipientReadiness> askReadiness(StatePtr state, Json body, QString path) {
  auto sending = detail::requestEncryptedEventJson(state, std::move(body), 200, std::move(path), std::nullopt);
  const Json answer = co_await std::move(sending);
  co_return answers::readiness(answer);
}

QCoro::Task<ControlPlaneEncryptedEventUploadCredential> askUpload(StatePtr state, Json body, QString path) {
  auto sending = detail::requestEncryptedEventJson(state, std::move(body), 201, std::move(path), std::nullopt);
  const Json answer = co_await std::move(sending);
  ControlPlaneEncryptedEventUploadCredential credential = answers::uploadCredential(answer);
  // The expiry is measured against the time at which the answer is processed, not the time of
  // sending, so a credential that ran out on the way is refused.
  detail::validateCapabilityExpiry(credential.expiresAtUtc(), state->now());
  co_return credential;
}

// Fetches the recipients for one upload in stages: read the list, parse it on a worker, check each
// binding, build the set, then compare its scope with the upload. The order matters because the
// parsed recipients are moved into the set and cannot be looked at in the list afterwards.
QCoro::Task<ControlPlaneEncryptedEventRecipientSet> askRecipientSet(StatePtr state, Json body, QString path,
                                                                    ControlPlaneEncryptedEventUploadAttempt upload,
                                                                    QString assetId) {
  auto sending = detail::requestEncryptedEventJson(state, std::move(body), 200, std::move(path), std::nullopt);
  const Json answer = co_await std::move(sending);
  const Json list = answers::recipientList(answer);
  // The worker gets its own copy of the list, so it does not depend on this coroutine's frame
  // while it runs.
  auto parsing = QtConcurrent::run([list] { return parseRecipientsOffMainThread(list); });
  ParsedRecipients parsed = co_await std::move(parsing);
  if (!parsed.failure.empty()) throw ControlPlaneEncryptedEventProtocolException(parsed.failure);
  // A valid signature does not show what a key was registered for, so each recipient must also
  // name this client's origin and the expected audience. One that does not rejects the whole set;
  // it is not just left out.
  for (const auto &recipient : parsed.recipients) {
    if (recipient.fields().bindingOrigin != state->authenticationOrigin ||
        recipient.fields().bindingAudience != QLatin1String(values::kAudience)) {
      throwEncryptedEventProtocol("media_key_binding_mismatch");
    }
  }
  ControlPlaneEncryptedEventRecipientSet set = answers::recipientSet(answer, std::move(parsed.recipients));
  const auto &u = upload.fields();
  const auto &s = set.scope();
  // The set must belong to this very upload: the same space, camera, revision, alert and asset,
  // and also the same event key and ciphertext digests. A set for the same alert but different
  // ciphertext is therefore refused.
  if (s.spaceId != u.spaceId || s.cameraId != u.cameraId || s.cameraRevision != u.cameraRevision ||
      s.alertId != u.alertId || s.assetId != assetId ||
      !constantTimeBytesEqual(set.eventKeyDigestSha256(), u.eventKeyDigestSha256) ||
      !constantTimeBytesEqual(set.ciphertextSha256(), u.ciphertextSha256)) {
    throwEncryptedEventProtocol("recipient_set_scope_mismatch");
  }
  co_return set;
}

// The upload credential, not an account token, goes out as the bearer here, next to the body
// signed by the camera.
QCoro::Task<ControlPlaneEncryptedEventCommitResult> askCommit(StatePtr state, Json body, QString path,
                                                              SecretBytes credential, QString assetId) {
  auto sending = detail::requestEncryptedEventJson(state, std::move(body), 200, std::move(path), std::move(credential));
  const Json answer = co_await std::move(sending);
  ControlPlaneEncryptedEventCommitResult result = answers::commitResult(answer);
  if (result.assetId() != assetId) throwEncryptedEventProtocol("invalid_commit_response");
  co_return result;
}

QCoro::Task<ControlPlaneEncryptedEventPlaybackGrant> askGrant(StatePtr state, Json body, QString path,
                                                              SecretBytes accessToken, QString assetId,
                                                              qint64 mediaKeyRevision, QString spaceId) {
  auto sending =
      detail::requestEncryptedEventJson(state, std::move(body), 201, std::move(path), std::move(accessToken));
  const Json answer = co_await std::move(sending);
  ControlPlaneEncryptedEventPlaybackGrant grant = answers::playbackGrant(answer);
  if (grant.fields().assetId != assetId) throwEncryptedEventProtocol("invalid_playback_grant");
  // The envelope must be for the key revision that was asked for, and the signature is checked
  // with the space from the request, not with one taken from the answer.
  if (grant.envelope().fields().mediaKeyRevision != mediaKeyRevision || !grant.verifyManifestSignature(spaceId)) {
    throwEncryptedEventProtocol("invalid_playback_manifest_signature");
  }
  detail::validateCapabilityExpiry(grant.fields().expiresAtUtc, state->now());
  co_return grant;
}

QCoro::Task<ControlPlanePlaybackPolicyResult> askPolicy(StatePtr state, Json body, QString path,
                                                        SecretBytes accessToken, QString accountId, QString cameraId,
                                                        qint64 expectedGrantRevision, bool playbackAllowed,
                                                        QString spaceId) {
  auto sending =
      detail::requestEncryptedEventJson(state, std::move(body), 200, std::move(path), std::move(accessToken));
  const Json answer = co_await std::move(sending);
  ControlPlanePlaybackPolicyResult result = answers::playbackPolicy(answer);
  // The answer is compared with every value of the requested change, so a result for another
  // member, camera or space, or with the opposite permission, is not taken as success.
  if (!result.matchesUpdate(accountId, cameraId, expectedGrantRevision, playbackAllowed, spaceId)) {
    throwEncryptedEventProtocol("playback_policy_scope_mismatch");
  }
  co_return result;
}

// The co_return makes this a coroutine, so the rethrown exception is stored in the task and
// appears when the caller awaits it, not at the call. The optional lets T be a type without a
// default constructor.
template <typename T>
QCoro::Task<T> refused(std::exception_ptr failure) {
  if (failure) std::rethrow_exception(failure);
  std::optional<T> unreachable;  // a refusal always carries its failure
  co_return std::move(*unreachable);
}

// Checks that must refuse before anything is sent give a task that fails at once.
template <typename T, typename Start>
QCoro::Task<T> checkedStart(Start start) {
  try {
    // The callable is a plain lambda, not a coroutine, and has finished before this function
    // returns. That is why the callers may capture by reference; making such a lambda a coroutine
    // would leave it with dangling captures after its first suspension.
    return start();
  } catch (...) {
    return refused<T>(std::current_exception());
  }
}

}  // namespace

// Both origins are checked before anything is stored for use, and a bad one throws straight from
// the constructor. The options must be in place before the transport is made, because
// newHttpClient reads its factory from them.
ControlPlaneEncryptedEventMediaClient::ControlPlaneEncryptedEventMediaClient(
    bool allowInsecureLoopback, const QUrl &serverOrigin, QString authenticationOrigin,
    ControlPlaneEncryptedEventMediaClientOptions options)
    : state_(std::make_shared<State>()) {
  state_->baseUri = validatedBaseUri(serverOrigin, allowInsecureLoopback);
  validateControlPlaneAuthenticationOrigin(authenticationOrigin);
  state_->authenticationOrigin = std::move(authenticationOrigin);
  state_->options = std::move(options);
  state_->jsonTransport = state_->newHttpClient();
}

ControlPlaneEncryptedEventMediaClient::~ControlPlaneEncryptedEventMediaClient() = default;

// Turns true as soon as close() begins, so it does not show that closing has finished.
bool ControlPlaneEncryptedEventMediaClient::isClosed() const { return state_->closed; }

QCoro::Task<ControlPlaneDeviceMediaKeyRegistration> ControlPlaneEncryptedEventMediaClient::registerDeviceMediaKey(
    SecretBytes accessToken, ControlPlaneDeviceMediaKeyRegistrationAttempt attempt,
    const AccountDeviceIdentity &identity) {
  return checkedStart<ControlPlaneDeviceMediaKeyRegistration>([&] {
    detail::requireOpenClient(*state_);
    detail::requireBearerToken(accessToken);
    if (attempt.origin() != state_->authenticationOrigin) throwEncryptedEventProtocol("media_key_binding_mismatch");
    Json body = attempt.signedBody(identity);
    // Taken while the attempt is still whole, as the next statement moves it away. registerKey
    // expects these exact bytes back in the answer.
    QByteArray signature = attempt.bindingSignature(identity);
    return registerKey(state_, std::move(accessToken), std::move(attempt), std::move(body), identity.publicKeySpki(),
                       identity.fingerprintSha256(), std::move(signature));
  });
}

QCoro::Task<ControlPlaneRecipientReadiness> ControlPlaneEncryptedEventMediaClient::recipientReadiness(
    ControlPlaneRecipientReadinessAttempt attempt, const CameraDeviceIdentity &identity) {
  return checkedStart<ControlPlaneRecipientReadiness>([&] {
    detail::requireOpenClient(*state_);
    requireBinding(*state_, attempt.fields().origin);
    return askReadiness(
        state_, attempt.signedBody(identity),
        cameraMediaPath(attempt.fields().spaceId, attempt.fields().cameraId, QStringLiteral("recipient-readiness")));
  });
}

QCoro::Task<ControlPlaneEncryptedEventUploadCredential> ControlPlaneEncryptedEventMediaClient::createUpload(
    ControlPlaneEncryptedEventUploadAttempt attempt, const CameraDeviceIdentity &identity) {
  return checkedStart<ControlPlaneEncryptedEventUploadCredential>([&] {
    detail::requireOpenClient(*state_);
    requireBinding(*state_, attempt.fields().origin);
    return askUpload(state_, attempt.signedBody(identity),
                     cameraMediaPath(attempt.fields().spaceId, attempt.fields().cameraId, QStringLiteral("uploads")));
  });
}

QCoro::Task<ControlPlaneEncryptedEventRecipientSet> ControlPlaneEncryptedEventMediaClient::recipientSet(
    ControlPlaneRecipientSetAttempt attempt, const CameraDeviceIdentity &identity,
    ControlPlaneEncryptedEventUploadAttempt upload) {
  return checkedStart<ControlPlaneEncryptedEventRecipientSet>([&] {
    detail::requireOpenClient(*state_);
    const auto &f = attempt.fields();
    requireBinding(*state_, f.origin);
    // Two attempts that disagree on space, camera or revision are refused before sending. The
    // upload then travels along, because the answer is compared with its alert and digests as
    // well.
    if (f.spaceId != upload.fields().spaceId || f.cameraId != upload.fields().cameraId ||
        f.cameraRevision != upload.fields().cameraRevision) {
      throwEncryptedEventProtocol("recipient_set_scope_mismatch");
    }
    return askRecipientSet(
        state_, attempt.signedBody(identity),
        cameraMediaPath(f.spaceId, f.cameraId, QStringLiteral("uploads/%1/recipient-set").arg(attempt.assetId())),
        std::move(upload), attempt.assetId());
  });
}

QCoro::Task<ControlPlaneEncryptedEventCommitResult> ControlPlaneEncryptedEventMediaClient::commit(
    ControlPlaneEncryptedEventCommitAttempt attempt, const CameraDeviceIdentity &identity,
    SecretBytes uploadCredential) {
  return checkedStart<ControlPlaneEncryptedEventCommitResult>([&] {
    detail::requireOpenClient(*state_);
    detail::requireBearerToken(uploadCredential);
    // The space and camera in the path come from the upload attempt inside the commit attempt, so
    // the commit addresses the camera the upload was made for.
    const auto &u = attempt.uploadAttempt().fields();
    return askCommit(state_, attempt.signedBody(identity),
                     cameraMediaPath(u.spaceId, u.cameraId, QStringLiteral("uploads/%1/commit").arg(attempt.assetId())),
                     std::move(uploadCredential), attempt.assetId());
  });
}

QCoro::Task<ControlPlaneEncryptedEventPlaybackGrant> ControlPlaneEncryptedEventMediaClient::playbackGrant(
    SecretBytes accessToken, QString assetId, QString idempotencyKey, qint64 mediaKeyRevision, QString spaceId) {
  return checkedStart<ControlPlaneEncryptedEventPlaybackGrant>([&] {
    detail::requireOpenClient(*state_);
    // The identifiers are checked before they become parts of the path, and the token before it is
    // moved on. Revisions start at 1, so 0 is refused without a request.
    values::identifier(spaceId, "invalid_space_id");
    values::identifier(assetId, "invalid_asset_id");
    values::keyText(idempotencyKey, "invalid_idempotency_key");
    detail::requireBearerToken(accessToken);
    if (mediaKeyRevision < 1) throwEncryptedEventProtocol("invalid_media_key_revision");
    Json body = Json::object();
    body["idempotencyKey"] = idempotencyKey.toStdString();
    body["mediaKeyRevision"] = mediaKeyRevision;
    const QString path =
        QStringLiteral("/v1/control-plane/spaces/%1/encrypted-event-media/%2/playback-grants").arg(spaceId, assetId);
    return askGrant(state_, std::move(body), path, std::move(accessToken), assetId, mediaKeyRevision, spaceId);
  });
}

QCoro::Task<ControlPlanePlaybackPolicyResult> ControlPlaneEncryptedEventMediaClient::updatePlaybackPolicy(
    SecretBytes accessToken, QString accountId, QString cameraId, qint64 expectedGrantRevision, bool playbackAllowed,
    QString spaceId) {
  return checkedStart<ControlPlanePlaybackPolicyResult>([&] {
    detail::requireOpenClient(*state_);
    values::identifier(spaceId, "invalid_space_id");
    values::identifier(accountId, "invalid_account_id");
    values::identifier(cameraId, "invalid_camera_id");
    detail::requireBearerToken(accessToken);
    // Accepts 1 to 2'147'483'646 inclusive, which ends one below the largest signed 32-bit value:
    // 0 and 2'147'483'647 are both refused before sending.
    if (expectedGrantRevision < 1 || expectedGrantRevision > 2'147'483'646) {
      throwEncryptedEventProtocol("invalid_grant_revision");
    }
    Json body = Json::object();
    body["expectedGrantRevision"] = expectedGrantRevision;
    body["playbackAllowed"] = playbackAllowed;
    const QString path = QStringLiteral("/v1/control-plane/spaces/%1/members/%2/cameras/%3/playback-policy")
                             .arg(spaceId, accountId, cameraId);
    return askPolicy(state_, std::move(body), path, std::move(accessToken), accountId, cameraId, expectedGrantRevision,
                     playbackAllowed, spaceId);
  });
}

namespace {

// Hands the source over only after its HEAD check succeeded. C++ forbids co_await inside a catch
// block, so the failure is kept, the source is closed outside the handler, and the failure is
// thrown again afterwards.
QCoro::Task<std::unique_ptr<ControlPlaneEncryptedEventRangeSource>> proveRangeSource(
    std::unique_ptr<ControlPlaneEncryptedEventRangeSource> source) {
  std::exception_ptr failure;
  try {
    auto proving = source->validateHead();
    co_await std::move(proving);
    co_return std::move(source);
  } catch (...) {
    failure = std::current_exception();
  }
  auto closing = source->close();
  co_await std::move(closing);
  std::rethrow_exception(failure);
}

}  // namespace

QCoro::Task<std::unique_ptr<ControlPlaneEncryptedEventRangeSource>>
ControlPlaneEncryptedEventMediaClient::openRangeSource(ControlPlaneEncryptedEventPlaybackGrant grant) {
  return checkedStart<std::unique_ptr<ControlPlaneEncryptedEventRangeSource>>([&] {
    detail::requireOpenClient(*state_);
    // A source may outlive the client, so its callbacks hold the state weakly. The state itself
    // holds the registered sources, and strong captures here could keep both alive in a circle.
    std::weak_ptr<State> weak = state_;
    ControlPlaneEncryptedEventRangeSourceSetup setup;
    setup.baseUri = state_->baseUri;
    setup.httpClient = state_->newHttpClient();
    setup.nowEpochMs = [weak]() {
      const StatePtr state = weak.lock();
      // Once the client state is gone, the source falls back to the wall clock, even if a clock
      // had been injected.
      return state ? state->now() : QDateTime::currentMSecsSinceEpoch();
    };
    setup.requestTimeout = state_->options.jsonTimeout;
    setup.transferTimeout = state_->options.transferTimeout;
    setup.registerWithClient = [weak](std::shared_ptr<detail::RangeSourceState> source) {
      if (const StatePtr state = weak.lock()) state->rangeSources.insert(std::move(source));
    };
    setup.unregisterFromClient = [weak](std::shared_ptr<detail::RangeSourceState> source) {
      if (const StatePtr state = weak.lock()) state->rangeSources.erase(source);
    };
    return proveRangeSource(std::make_unique<ControlPlaneEncryptedEventRangeSource>(std::move(setup), grant));
  });
}

QCoro::Task<> ControlPlaneEncryptedEventMediaClient::close() {
  // The local pointer keeps the state alive while this coroutine waits, even if the client object
  // is destroyed meanwhile. The flag is set first so that calls made during the waits below are
  // already refused.
  StatePtr state = state_;
  state->closed = true;
  std::exception_ptr first;
  // Makes a repeated close() skip the JSON transport, which is closed once.
  if (!state->transportClosed) {
    state->jsonTransport->close();
    state->transportClosed = true;
  }
  // The set is emptied into a local one before any transfer is closed, so a transfer that removes
  // itself while closing does not disturb the loop. The clear() gives the moved-from set a known,
  // empty state.
  const auto transfers = std::move(state->transfers);
  state->transfers.clear();
  for (const auto &transfer : transfers) transfer->close();
  // This is a copy because a source can unregister itself while the loop is suspended, which would
  // invalidate iterators of the live set. The copied pointers also keep each source's state alive
  // until its turn has passed.
  const auto sources = state->rangeSources;
  for (const auto &source : sources) {
    try {
      auto closing = detail::closeRangeSourceTransport(source);
      co_await std::move(closing);
    } catch (...) {
      // A failing source does not stop the others from being closed. With failures in the second
      // and third source, the second one's is thrown at the end.
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace qf
