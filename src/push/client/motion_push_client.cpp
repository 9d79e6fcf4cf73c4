/*
 * Talks to the motion-push endpoints and runs each operation under an account session. In the
 * client, the endpoint methods go through requestJson(), parse the answer with readAnswer() and,
 * except for the status, check it against what was asked. The service wraps these calls in
 * withSession(), which loads the session, renews it when needed and repeats the operation at most
 * once. Registering and revoking share one path, execute() and runOnce(): a challenge is fetched,
 * signed with the device identity and completed. The service holds the client by reference, so the
 * client must outlive it.
 */
#include "push/client/motion_push_client.h"

#include "network/controlplane/control_plane_api_client.h"
#include "network/controlplane/control_plane_api_exception.h"
#include "network/transport/bounded_json_http.h"
#include "network/transport/bounded_json_http_client.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"

#include <stdexcept>

namespace qf {
namespace {

using Api = ControlPlaneMotionPushApiException;

constexpr char kPathPrefix[] = "/v1/control-plane/accounts/self/motion-push";

// Turns a model's parse failure into a protocol exception carrying the endpoint's own code, so
// callers need not know PushModelException. Other exceptions pass through unchanged.
template <typename T>
T readAnswer(const char *malformedCode, const std::function<T()> &read) {
  try {
    return read();
  } catch (const PushModelException &) {
    throw ControlPlaneProtocolException(malformedCode);
  }
}

}  // namespace

ControlPlaneMotionPushClient::ControlPlaneMotionPushClient(bool allowInsecureLoopback, const QUrl &serverOrigin,
                                                           QString authenticationOrigin,
                                                           ControlPlaneMotionPushClientOptions options)
    : authenticationOrigin_(std::move(authenticationOrigin)), requestTimeout_(options.requestTimeout) {
  // Both origins are checked before the HTTP client is set up, so a bad configuration fails at
  // construction and not at the first request.
  baseUri_ = validateBoundedJsonBaseUri(serverOrigin, allowInsecureLoopback);
  validateControlPlaneAuthenticationOrigin(authenticationOrigin_);
  if (!isSafeBoundedJsonAudience(QLatin1String(kMotionPushAudience))) {
    throw ControlPlaneProtocolException("invalid_motion_push_audience");
  }
  http_ = options.httpClient ? std::move(options.httpClient) : BoundedJsonHttpClient::withSystemTrust();
}

ControlPlaneMotionPushClient::~ControlPlaneMotionPushClient() { close(); }

// May be called repeatedly, and the destructor calls it too; only the first call closes the HTTP
// client.
void ControlPlaneMotionPushClient::close() {
  if (*closed_) return;
  *closed_ = true;
  http_->close();
}

// Shared path of the four endpoint methods. Being a coroutine, it reports a closed client or a
// malformed token when the task is awaited, not at the call. The session is read only before the
// first suspension, while the caller's object is still there.
QCoro::Task<Json> ControlPlaneMotionPushClient::requestJson(int expectedStatus, QByteArray method, QString path,
                                                            const AccountSession &session, std::optional<Json> body) {
  if (*closed_) throw Api("client_closed", std::nullopt, false);
  validateControlPlaneAccessToken(controlplane::secretAsciiText(session.accessToken()));
  BoundedJsonHttpRequest request;
  request.bearerToken = session.accessToken();
  request.body = std::move(body);
  request.expectedStatuses = {expectedStatus};
  request.responseCapBytes = kMotionPushResponseCapBytes;
  request.method = std::move(method);
  // The path carries its own leading slash: "/registration" gives
  // "/v1/control-plane/accounts/self/motion-push/registration".
  request.uri = boundedJsonUriFor(baseUri_, QLatin1String(kPathPrefix) + path);
  request.maxRequestBytes = kMotionPushRequestCapBytes;
  request.budget = requestTimeout_;

  // Maps each kind of transport failure to an exception. Network, time-out and response failures
  // carry no status and are marked retryable; protocol failures become a different type, so a
  // caller's retry rule for Api errors does not catch them.
  BoundedJsonFailureFactories failures;
  failures.networkFailure = [] { return std::make_exception_ptr(Api("network_error", std::nullopt, true)); };
  failures.protocolFailure = [](const std::string &code) {
    return std::make_exception_ptr(ControlPlaneProtocolException(code));
  };
  failures.requestTimeout = [] { return std::make_exception_ptr(Api("request_timeout", std::nullopt, true)); };
  failures.responseFailure = [] { return std::make_exception_ptr(Api("response_error", std::nullopt, true)); };
  failures.responseTimeout = [] { return std::make_exception_ptr(Api("response_timeout", std::nullopt, true)); };
  failures.statusFailure = [](int status, const Json &errorBody, const BoundedJsonHeaders &headers) {
    std::optional<std::chrono::seconds> retryAfter;
    // Only a 429 has its retry-after header read; for other statuses retryAfter stays empty. A
    // missing header is handed to the parser as nullopt.
    if (status == 429) {
      const auto found = headers.find("retry-after");
      retryAfter = parseControlPlaneRetryAfter(found == headers.end() ? std::nullopt
                                                                      : std::optional<std::string>(found->second));
    }
    return std::make_exception_ptr(Api::forStatus(status, errorBody, retryAfter));
  };
  BoundedJsonHttpResponse response = co_await sendBoundedJsonHttpRequest(*http_, std::move(request), failures);
  co_return std::move(response.json);
}

QCoro::Task<ControlPlaneMotionPushRegistrationStatus> ControlPlaneMotionPushClient::fetchStatus(
    AccountSession session) {
  auto sending = requestJson(200, "GET", QStringLiteral("/registration"), session, std::nullopt);
  const Json answer = co_await std::move(sending);
  co_return readAnswer<ControlPlaneMotionPushRegistrationStatus>("invalid_motion_push_registration_status", [&] {
    return ControlPlaneMotionPushRegistrationStatus::fromJson(answer);
  });
}

QCoro::Task<ControlPlaneMotionPushRegistrationChallenge> ControlPlaneMotionPushClient::createChallenge(
    ControlPlaneMotionPushRegistrationAttempt attempt, AccountSession session) {
  auto sending = requestJson(201, "POST", QStringLiteral("/challenges"), session, attempt.challengeRequest());
  const Json answer = co_await std::move(sending);
  auto challenge = readAnswer<ControlPlaneMotionPushRegistrationChallenge>(
      "invalid_motion_push_challenge", [&] { return ControlPlaneMotionPushRegistrationChallenge::fromJson(answer); });
  // Parsing proves only the shape. This ties the challenge to the attempt, the authentication
  // origin and the session before complete() gets to sign it.
  challenge.validateForRequest(attempt, authenticationOrigin_, session);
  co_return challenge;
}

QCoro::Task<ControlPlaneMotionPushRegistrationReceipt> ControlPlaneMotionPushClient::complete(
    ControlPlaneMotionPushRegistrationAttempt attempt, ControlPlaneMotionPushRegistrationChallenge challenge,
    AccountDeviceIdentity identity, AccountSession session) {
  // The signed body is built before the request starts, so if signing throws, nothing has been
  // sent.
  Json body = challenge.createSignedCompletionJson(attempt, authenticationOrigin_, identity, session);
  auto sending = requestJson(200, "POST", QStringLiteral("/complete"), session, std::move(body));
  const Json answer = co_await std::move(sending);
  auto receipt = readAnswer<ControlPlaneMotionPushRegistrationReceipt>(
      "invalid_motion_push_receipt", [&] { return ControlPlaneMotionPushRegistrationReceipt::fromJson(answer); });
  // The receipt must fit the revision and operation of this attempt and the creation time of the
  // challenge it answers; otherwise a well-formed receipt for something else would be accepted.
  receipt.validateFor(attempt.expectedRevision(), attempt.operation(), challenge.createdAtEpochMs());
  co_return receipt;
}

QCoro::Task<ControlPlaneMotionPushEndpointReconciliation> ControlPlaneMotionPushClient::reconcileEndpoint(
    PlatformPushToken token, AccountSession session) {
  // Identifies the endpoint by provider, environment, app id and the SHA-256 digest of its token;
  // the token itself is not put in the body.
  Json body = Json::object();
  body["provider"] = wireText(token.provider()).toStdString();
  body["environment"] = wireText(token.environment()).toStdString();
  body["appId"] = token.appId().toStdString();
  body["endpointTokenDigestSha256"] = token.endpointTokenDigestSha256Wire().toStdString();
  auto sending = requestJson(200, "POST", QStringLiteral("/reconcile"), session, std::move(body));
  const Json answer = co_await std::move(sending);
  auto reconciliation = readAnswer<ControlPlaneMotionPushEndpointReconciliation>(
      "invalid_motion_push_endpoint_reconciliation",
      [&] { return ControlPlaneMotionPushEndpointReconciliation::fromJson(answer); });
  // Checks the answer against the token that was asked about, not just its shape.
  reconciliation.validateFor(token);
  co_return reconciliation;
}

// --- Registration service ---

namespace {

// One full registration round: identity if not yet loaded, new challenge, signed completion. The
// identity slot is shared between rounds, so a second round finds it filled and skips the loader.
// An absent identity stops the round before any request is made.
QCoro::Task<ControlPlaneMotionPushRegistrationReceipt> runOnce(
    ControlPlaneMotionPushClient &client, ControlPlaneMotionPushRegistrationService::IdentityLoader loadIdentity,
    ControlPlaneMotionPushRegistrationAttempt attempt, std::shared_ptr<std::optional<AccountDeviceIdentity>> identity,
    AccountSession session) {
  if (!*identity) {
    auto loading = loadIdentity();
    *identity = co_await std::move(loading);
    if (!*identity) throw std::logic_error("The enrolled account-device identity is required.");
  }
  auto challenging = client.createChallenge(attempt, session);
  auto challenge = co_await std::move(challenging);
  // The first dereference goes through the shared pointer, the second through the optional, which
  // the check above has shown to be filled.
  auto completing = client.complete(attempt, std::move(challenge), **identity, session);
  co_return co_await std::move(completing);
}

}  // namespace

ControlPlaneMotionPushRegistrationService::ControlPlaneMotionPushRegistrationService(
    ControlPlaneMotionPushClient &client, SessionLoader loadSession, SessionAuthenticator authenticate,
    IdentityLoader loadIdentity)
    : client_(client),
      loadSession_(std::move(loadSession)),
      authenticate_(std::move(authenticate)),
      loadIdentity_(std::move(loadIdentity)) {}

// Signs in again and accepts the result only if it belongs to the same account and device key and
// has the same authentication revision. Otherwise an operation begun for one account could be
// finished under another.
QCoro::Task<AccountSession> ControlPlaneMotionPushRegistrationService::refreshedBoundTo(AccountSession session) {
  auto authenticating = authenticate_();
  AccountSession fresh = co_await std::move(authenticating);
  if (fresh.accountId() != session.accountId() || fresh.deviceKeyId() != session.deviceKeyId()) {
    throw ControlPlaneProtocolException("motion_push_session_scope_mismatch");
  }
  if (fresh.accountAuthRevision() != session.accountAuthRevision()) {
    throw ControlPlaneProtocolException("motion_push_auth_epoch_changed");
  }
  co_return fresh;
}

// Runs the operation with the stored session and signs in again at most once per call. A valid
// session answered with 401 gives two runs with a sign-in between them; an expired one gives the
// sign-in first and then a single run. Since the operation may run twice, it must not use up what
// it captured.
template <typename T>
QCoro::Task<T> ControlPlaneMotionPushRegistrationService::withSession(
    std::function<QCoro::Task<T>(AccountSession)> operation) {
  auto loading = loadSession_();
  std::optional<AccountSession> session = co_await std::move(loading);
  if (!session) throw std::logic_error("An active account session is required.");
  bool refreshed = false;
  if (session->isExpired()) {
    auto refreshing = refreshedBoundTo(*session);
    session = co_await std::move(refreshing);
    // Records that the one sign-in is spent, so a 401 that follows goes straight to the caller.
    refreshed = true;
  }
  bool refused = false;
  try {
    auto running = operation(*session);
    co_return co_await std::move(running);
  } catch (const ControlPlaneMotionPushApiException &error) {
    // Every other status, and a failure without a status, is rethrown unchanged; waiting and
    // retrying are left to the caller.
    if (error.statusCode() != 401 || refreshed) throw;
    // C++ does not allow co_await inside a catch handler, so the flag carries the refusal out and
    // the renewal happens below.
    refused = true;
  }
  if (!refused) throw std::logic_error("unreachable");
  auto refreshing = refreshedBoundTo(*session);
  const AccountSession fresh = co_await std::move(refreshing);
  // This run is outside the try block, so a second 401 reaches the caller instead of causing
  // another sign-in.
  auto again = operation(fresh);
  co_return co_await std::move(again);
}

QCoro::Task<ControlPlaneMotionPushRegistrationReceipt> ControlPlaneMotionPushRegistrationService::execute(
    ControlPlaneMotionPushRegistrationAttempt attempt) {
  // The identity is loaded once per call; a repeat after 401 asks for a new challenge with it.
  auto identity = std::make_shared<std::optional<AccountDeviceIdentity>>();
  // The attempt is captured by value and copied into each round, so a repeat after 401 sends the
  // same operation, expected revision and idempotency key. The identity is captured as a shared
  // pointer, so copies of this callable still use one slot.
  auto operation = [this, attempt, identity](
                       AccountSession session) mutable -> QCoro::Task<ControlPlaneMotionPushRegistrationReceipt> {
    return runOnce(client_, loadIdentity_, attempt, identity, std::move(session));
  };
  auto running = withSession<ControlPlaneMotionPushRegistrationReceipt>(std::move(operation));
  co_return co_await std::move(running);
}

// Not a coroutine itself: the attempt is built at once, so anything its factory throws reaches the
// caller at the call and not at the await. The same holds for revoke().
QCoro::Task<ControlPlaneMotionPushRegistrationReceipt> ControlPlaneMotionPushRegistrationService::upsert(
    PlatformPushToken token, qint64 expectedRevision, QByteArray idempotencyKey) {
  return execute(
      ControlPlaneMotionPushRegistrationAttempt::upsert(std::move(token), expectedRevision, std::move(idempotencyKey)));
}

QCoro::Task<ControlPlaneMotionPushRegistrationReceipt> ControlPlaneMotionPushRegistrationService::revoke(
    qint64 expectedRevision, QByteArray idempotencyKey) {
  return execute(ControlPlaneMotionPushRegistrationAttempt::revoke(expectedRevision, std::move(idempotencyKey)));
}

QCoro::Task<ControlPlaneMotionPushRegistrationStatus> ControlPlaneMotionPushRegistrationService::status() {
  return withSession<ControlPlaneMotionPushRegistrationStatus>(
      [this](AccountSession session) { return client_.fetchStatus(std::move(session)); });
}

QCoro::Task<ControlPlaneMotionPushEndpointReconciliation> ControlPlaneMotionPushRegistrationService::reconcile(
    PlatformPushToken token) {
  // The token is captured by value and copied for each run, because the call may be repeated after
  // a renewed sign-in.
  return withSession<ControlPlaneMotionPushEndpointReconciliation>(
      [this, token](AccountSession session) { return client_.reconcileEndpoint(token, std::move(session)); });
}

}  // namespace qf
