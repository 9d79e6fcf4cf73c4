/*
 * Runs the pairing exchanges with the service: offer, join, confirm, poll, revoke and relay lease.
 * Each call checks its arguments first, sends through post, and then checks the answer against
 * what was asked before returning a result. Confirming and polling share one reader, since both
 * may answer pending or confirmed. The client and its running exchanges share one State, whose
 * closed flag decides how an interrupted exchange ends. After a co_await the methods use only
 * their own locals and parameters, not the client object, and new code must keep to that.
 */
#include "network/pairing/pairing_api_client.h"

#include "core/json_fields.h"
#include "network/pairing/pair_ice_lease.h"

#include <set>
#include <string>

namespace qf {

// Held by shared_ptr: post keeps its own reference while it is suspended, so the HTTP client and
// the flag outlive a PairingApiClient destroyed in the middle of an exchange.
struct PairingApiClient::State {
  QUrl baseUri;
  std::unique_ptr<BoundedJsonHttpClient> http;
  std::chrono::milliseconds requestTimeout{};
  UtcClock utcClock;
  // Not owned. A clock passed in the options must outlive every exchange still holding this state,
  // because fetchIceServers reads it again after the answer.
  const MonotonicClock *monotonicClock = nullptr;
  bool closed = false;
};

namespace {

using State = PairingApiClient::State;

// Also passed to the sender as a factory, so a protocol fault found in the transport has the same
// exception type as one found in this code.
std::exception_ptr protocolFailure(const std::string &code) {
  return std::make_exception_ptr(PairingProtocolException(code));
}

std::string std8(const QString &text) { return text.toStdString(); }

// POSTs `body` to `path` and returns the decoded answer with its status. A client closed before or
// during the exchange fails with "client_closed", whatever the exchange itself did.
QCoro::Task<BoundedJsonHttpResponse> post(std::shared_ptr<State> state, QString path, Json body, std::set<int> accepted,
                                          std::optional<SecretBytes> bearer = std::nullopt) {
  // Being in a coroutine, this reaches the caller when the task is awaited, not at the call
  // itself.
  if (state->closed) throw PairingApiException::clientClosed();
  BoundedJsonHttpRequest request;
  request.bearerToken = std::move(bearer);
  request.body = std::move(body);
  request.expectedStatuses = std::move(accepted);
  request.responseCapBytes = kPairingResponseCapBytes;
  request.method = "POST";
  request.uri = boundedJsonUriFor(state->baseUri, path);
  request.budget = state->requestTimeout;

  // The sender is shared and knows nothing of pairing; these factories make it fail with this
  // client's exceptions. Answers with an error status go through parsePairingApiError, which gets
  // the body and headers to build the error from.
  BoundedJsonFailureFactories failures;
  failures.networkFailure = [] { return std::make_exception_ptr(PairingApiException::networkError()); };
  failures.protocolFailure = protocolFailure;
  failures.requestTimeout = [] { return std::make_exception_ptr(PairingApiException::requestTimeout()); };
  failures.responseFailure = [] { return std::make_exception_ptr(PairingApiException::responseError()); };
  failures.responseTimeout = [] { return std::make_exception_ptr(PairingApiException::responseTimeout()); };
  failures.statusFailure = [](int status, const Json &errorBody, const BoundedJsonHeaders &headers) {
    return std::make_exception_ptr(parsePairingApiError(status, errorBody, headers));
  };
  std::optional<BoundedJsonHttpResponse> response;
  try {
    auto exchange = sendBoundedJsonHttpRequest(*state->http, std::move(request), failures);
    response.emplace(co_await std::move(exchange));
  } catch (...) {
    // Closing the HTTP client can itself make the exchange fail, so the flag is looked at first;
    // otherwise the caller would see a network error for its own close.
    if (state->closed) throw PairingApiException::clientClosed();
    throw;
  }
  // An answer that arrived although the client was closed meanwhile is discarded.
  if (state->closed) throw PairingApiException::clientClosed();
  co_return std::move(*response);
}

void addPurpose(Json &body, PairingPurpose purpose) {
  // A live pairing sends no purpose member at all, which matches readPurpose not looking for one
  // in the answer.
  if (purpose != PairingPurpose::legacyLive) body["purpose"] = std8(pairingPurposeWire(purpose));
}

// Every key present, whatever its value; other keys may follow.
void requirePresentKeys(const Json &object, std::initializer_list<const char *> keys) {
  // Callers run this ahead of the value checks, so an absent member is reported as a wrong shape
  // and a present but bad one by its own "invalid_" code.
  const PairingProtocolException shape("unexpected_response_shape");
  for (const char *key : keys) requireField<JsonValue>(object, key, shape);
}

// A text field: present, a string, not empty and at most `cap` characters; else "invalid_<key>".
QString requiredText(const Json &object, const char *key, qsizetype cap) {
  // The key goes into the code unchanged: "pairId" gives "invalid_pairId". The cap counts UTF-16
  // units, as QString::size does.
  const PairingProtocolException invalid(std::string("invalid_") + key);
  const QString value = requireField<QString>(object, key, invalid);
  if (value.isEmpty() || value.size() > cap) throw invalid;
  return value;
}

// The answer's purpose for a request of `requested` (never read for a live pairing).
PairingPurpose readPurpose(const Json &object, PairingPurpose requested, bool checkMismatch = true) {
  // With checkMismatch false, an unknown purpose is still refused but a different one is returned,
  // so that the caller can compare it later, after its other scope checks.
  if (requested == PairingPurpose::legacyLive) return requested;
  const auto text = exactField<QString>(object, "purpose");
  const auto purpose = text ? pairingPurposeFromWire(*text) : std::nullopt;
  if (!purpose) throw PairingProtocolException("invalid_pairing_purpose");
  if (checkMismatch && *purpose != requested) throw PairingProtocolException("pairing_purpose_mismatch");
  return *purpose;
}

// RFC 3339 with "Z" or a numeric offset, converted to UTC; else "invalid_expiresAt".
UtcMicros readExpiresAt(const Json &object) {
  const QString text = requiredText(object, "expiresAt", 64);
  const auto instant = parseRfc3339Utc(text);
  if (!instant) throw PairingProtocolException("invalid_expiresAt");
  return *instant;
}

void requirePairId(const Json &object, const QString &requested) {
  const QString pairId = requiredText(object, "pairId", 128);
  // The form is checked before the comparison, so a malformed id and a well-formed id of another
  // pair fail with different codes.
  validatePairId(pairId);
  if (pairId != requested) throw PairingProtocolException("pair_id_mismatch");
}

// Reads the answer of both confirm and pollStatus. The status text is settled first because it
// decides which members must follow: a pending answer says whether the peer has joined, a
// confirmed one carries the credential.
PairingConfirmationResult readConfirmation(const BoundedJsonHttpResponse &response, const QString &pairId,
                                           const QString &deviceId, PairingRole role, PairingPurpose purpose) {
  const Json &body = response.json;
  const auto statusText = exactField<QString>(body, "status");
  std::optional<PairingStatus> status;
  // An absent or non-string status is an empty optional; it equals neither text and ends as
  // "invalid_status".
  if (statusText == QStringLiteral("pending")) status = PairingStatus::pending;
  if (statusText == QStringLiteral("confirmed")) status = PairingStatus::confirmed;
  if (!status) throw PairingProtocolException("invalid_status");
  // Both calls accept 200 and 202, so the pairing of code and text is enforced here: "pending"
  // under 200 is refused, as is "confirmed" under 202.
  const int expectedStatus = *status == PairingStatus::pending ? 202 : 200;
  if (response.statusCode != expectedStatus) throw PairingProtocolException("status_code_mismatch");

  PairingConfirmationResult result;
  result.status = *status;
  result.pairId = pairId;
  if (*status == PairingStatus::pending) {
    const auto peerJoined = exactField<bool>(body, "peerJoined");
    if (!peerJoined) throw PairingProtocolException("invalid_peer_joined");
    requirePresentKeys(body, {"status", "pairId", "peerJoined"});
    // The confirmation code is demanded only once the peer has joined. Before that, a code in the
    // answer is ignored and the result's confirmationCode is left unset.
    if (*peerJoined) requirePresentKeys(body, {"confirmationCode"});
    requirePairId(body, pairId);
    result.peerJoined = *peerJoined;
    if (*peerJoined) {
      const QString code = requiredText(body, "confirmationCode", 6);
      validateConfirmationCode(code);
      result.confirmationCode = code;
    }
    return result;
  }

  requirePresentKeys(body, {"status", "pairId", "credential"});
  requirePairId(body, pairId);
  const Json &credential = requireField<JsonObject>(body, "credential", PairingProtocolException("invalid_credential"));
  requirePresentKeys(credential, {"accessToken", "pairId", "deviceId", "role", "expiresAt"});
  if (purpose != PairingPurpose::legacyLive) requirePresentKeys(credential, {"purpose"});
  const auto roleText = exactField<QString>(credential, "role");
  const auto credentialRole = roleText ? pairingRoleFromName(*roleText) : std::nullopt;
  if (!credentialRole) throw PairingProtocolException("invalid_role");
  // The mismatch check is put off so that a credential for the wrong pair, device or role is
  // reported as a scope mismatch, even when its purpose differs too.
  const PairingPurpose credentialPurpose = readPurpose(credential, purpose, false);
  const QString token = requiredText(credential, "accessToken", 4096);
  validateAccessToken(token);
  const QString credentialPairId = requiredText(credential, "pairId", 128);
  validatePairId(credentialPairId);
  const QString credentialDeviceId = requiredText(credential, "deviceId", 128);
  validateDeviceId(credentialDeviceId);
  // The credential must name the very pair, device and role that were asked for; a well-formed one
  // issued for the other role is refused as well.
  if (credentialPairId != pairId || credentialDeviceId != deviceId || *credentialRole != role) {
    throw PairingProtocolException("credential_scope_mismatch");
  }
  if (credentialPurpose != purpose) throw PairingProtocolException("pairing_purpose_mismatch");
  const UtcMicros expiresAt = readExpiresAt(credential);
  const QByteArray tokenBytes = token.toUtf8();
  SecretBytes secret(tokenBytes.begin(), tokenBytes.end());
  // A confirmed answer need not carry peerJoined, so the value is set here rather than read.
  result.peerJoined = true;
  result.credential.emplace(std::move(secret), credentialPairId, credentialDeviceId, *credentialRole, credentialPurpose,
                            expiresAt);
  return result;
}

[[noreturn]] void throwIceLeaseClock() { throw PairingProtocolException("invalid_ice_lease_clock"); }
// Never returns. The failure is rethrown so that it can be matched by type: failures other than
// PairingApiException pass straight through, and a 404 that has its own code is passed on
// unchanged.
[[noreturn]] void rethrowRelayFailure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const PairingApiException &error) {
    // A service without the relay route answers 404 with no code of its own.
    if (error.statusCode() == 404 && error.code() == "server_error") {
      throw PairingApiException("relay_unavailable", 404, true, std::nullopt);
    }
    throw;
  }
}

QString pairPath(const QString &pairId, const char *action) {
  // The id goes into the path without escaping, so callers must validate it first. The action
  // "join" gives "/v1/pairs/", the id, then "/join".
  return QStringLiteral("/v1/pairs/") + pairId + QLatin1Char('/') + QLatin1String(action);
}

}  // namespace

PairingApiClient::PairingApiClient(bool allowInsecureLoopback, const QUrl &baseUri, PairingApiClientOptions options)
    : state_(std::make_shared<State>()) {
  state_->baseUri = validateBoundedJsonBaseUri(baseUri, allowInsecureLoopback);
  // An HTTP client given in the options is taken over and closed together with this one; the
  // clocks likewise fall back to the system's when none is given.
  state_->http = options.httpClient ? std::move(options.httpClient) : BoundedJsonHttpClient::withSystemTrust();
  state_->requestTimeout = options.requestTimeout;
  state_->utcClock = options.utcClock ? std::move(options.utcClock) : UtcClock(systemUtcNow);
  state_->monotonicClock = options.monotonicClock ? options.monotonicClock : &systemMonotonicClock();
}

// Exchanges still running keep State alive, so dropping the reference would not stop them; closing
// makes them end with "client_closed".
PairingApiClient::~PairingApiClient() { close(); }

void PairingApiClient::close() {
  if (state_->closed) return;
  // Set before the HTTP client is closed, so that an exchange failing because of that close
  // already finds the flag in post. A second call returns early.
  state_->closed = true;
  state_->http->close();
}

bool PairingApiClient::isClosed() const { return state_->closed; }

// The parameters are taken by value so that they live in the coroutine frame; references could
// dangle once the call is suspended.
QCoro::Task<PairingOffer> PairingApiClient::createOffer(QString deviceId, QString cameraProof, PairingPurpose purpose) {
  validateDeviceId(deviceId);
  validateProof(cameraProof);
  Json body{{"deviceId", std8(deviceId)}, {"cameraProof", std8(cameraProof)}};
  addPurpose(body, purpose);
  // Only 201 counts as success here, since the call creates a pair; the other calls expect 200, or
  // 202 for a pending confirmation.
  auto exchange = post(state_, QStringLiteral("/v1/pairs"), std::move(body), {201});
  const BoundedJsonHttpResponse response = co_await std::move(exchange);
  const Json &answer = response.json;
  requirePresentKeys(answer, {"pairId", "pairingSecret", "expiresAt"});
  if (purpose != PairingPurpose::legacyLive) requirePresentKeys(answer, {"purpose"});
  PairingOffer offer;
  offer.pairId = requiredText(answer, "pairId", 128);
  validatePairId(offer.pairId);
  offer.pairingSecret = requiredText(answer, "pairingSecret", 128);
  validatePairingSecret(offer.pairingSecret);
  offer.purpose = readPurpose(answer, purpose);
  offer.expiresAt = readExpiresAt(answer);
  co_return offer;
}

QCoro::Task<PairingJoinResult> PairingApiClient::joinOffer(QString pairId, QString deviceId, QString pairingSecret,
                                                           QString viewerProof, PairingPurpose purpose) {
  validatePairId(pairId);
  validateDeviceId(deviceId);
  validatePairingSecret(pairingSecret);
  validateProof(viewerProof);
  Json body{{"deviceId", std8(deviceId)}, {"pairingSecret", std8(pairingSecret)}, {"viewerProof", std8(viewerProof)}};
  addPurpose(body, purpose);
  auto exchange = post(state_, pairPath(pairId, "join"), std::move(body), {200});
  const BoundedJsonHttpResponse response = co_await std::move(exchange);
  const Json &answer = response.json;
  requirePresentKeys(answer, {"pairId", "confirmationCode", "expiresAt"});
  if (purpose != PairingPurpose::legacyLive) requirePresentKeys(answer, {"purpose"});
  PairingJoinResult result;
  // The answer must echo the requested id. The result can then take the caller's own copy, which
  // is equal to it.
  requirePairId(answer, pairId);
  result.pairId = pairId;
  result.confirmationCode = requiredText(answer, "confirmationCode", 6);
  validateConfirmationCode(result.confirmationCode);
  result.purpose = readPurpose(answer, purpose);
  result.expiresAt = readExpiresAt(answer);
  co_return result;
}

QCoro::Task<PairingConfirmationResult> PairingApiClient::confirm(QString pairId, QString deviceId, PairingRole role,
                                                                 QString proof, QString confirmationCode,
                                                                 PairingPurpose purpose) {
  validateConfirmationCode(confirmationCode);
  validatePairId(pairId);
  validateDeviceId(deviceId);
  validateProof(proof);
  Json body{{"deviceId", std8(deviceId)}, {"role", std8(pairingRoleName(role))}, {"proof", std8(proof)}};
  addPurpose(body, purpose);
  // The code is what sets this request apart from pollStatus, which sends the same members without
  // it.
  body["confirmationCode"] = std8(confirmationCode);
  auto exchange = post(state_, pairPath(pairId, "confirm"), std::move(body), {200, 202});
  const BoundedJsonHttpResponse response = co_await std::move(exchange);
  co_return readConfirmation(response, pairId, deviceId, role, purpose);
}

// May also return the credential: if the pair has been confirmed by the time of the poll, the
// answer is read just as confirm reads it.
QCoro::Task<PairingConfirmationResult> PairingApiClient::pollStatus(QString pairId, QString deviceId, PairingRole role,
                                                                    QString proof, PairingPurpose purpose) {
  validatePairId(pairId);
  validateDeviceId(deviceId);
  validateProof(proof);
  Json body{{"deviceId", std8(deviceId)}, {"role", std8(pairingRoleName(role))}, {"proof", std8(proof)}};
  addPurpose(body, purpose);
  auto exchange = post(state_, pairPath(pairId, "status"), std::move(body), {200, 202});
  const BoundedJsonHttpResponse response = co_await std::move(exchange);
  co_return readConfirmation(response, pairId, deviceId, role, purpose);
}

QCoro::Task<void> PairingApiClient::revokePair(PairCredential credential) {
  validateAccessToken(credential.accessToken());
  validatePairId(credential.pairId());
  validateDeviceId(credential.deviceId());
  const QString pairId = credential.pairId();
  // The credential's own token authorises the call as bearer, so the body stays an empty object.
  auto exchange = post(state_, pairPath(pairId, "revoke"), Json::object(), {200}, credential.accessToken());
  const BoundedJsonHttpResponse response = co_await std::move(exchange);
  const Json &answer = response.json;
  requirePresentKeys(answer, {"status", "pairId"});
  const auto status = exactField<QString>(answer, "status");
  const auto answeredPair = exactField<QString>(answer, "pairId");
  // Whatever is wrong with the values, the caller gets one code, and a normal return means that
  // the service named this pair as revoked.
  if (!status || status->size() > 16 || *status != QStringLiteral("revoked") || !answeredPair ||
      !isPairId(*answeredPair) || *answeredPair != pairId) {
    throw PairingProtocolException("revocation_response_mismatch");
  }
}

QCoro::Task<QuillfenceIceServerLease> PairingApiClient::fetchIceServers(PairCredential credential) {
  // A local copy, because the clocks are read again after the exchange, when the client may
  // already be gone.
  const std::shared_ptr<State> state = state_;
  const UtcMicros wallBefore = state->utcClock();
  // An expired or wrongly scoped credential is refused here, before anything is sent.
  validatePairIceCredential(credential, wallBefore);
  // Read just before sending, and again as soon as the answer is in, so that the difference covers
  // the whole exchange, which parsePairIceLease takes off both lifetimes.
  const Micros monotonicBefore = state->monotonicClock->now();
  if (monotonicBefore < Micros::zero()) throwIceLeaseClock();
  const QString pairId = credential.pairId();
  std::optional<BoundedJsonHttpResponse> response;
  std::exception_ptr failure;
  try {
    auto exchange = post(state, pairPath(pairId, "ice-servers"), Json::object(), {200}, credential.accessToken());
    response.emplace(co_await std::move(exchange));
  } catch (...) {
    failure = std::current_exception();
  }
  // rethrowRelayFailure does not return, so from here on the response is set.
  if (failure) rethrowRelayFailure(failure);
  const Micros monotonicAfter = state->monotonicClock->now();
  const UtcMicros wallAfter = state->utcClock();
  // Copied into the lambda so that the lease can go on reading the time after the client and its
  // state are gone.
  UtcClock clock = state->utcClock;
  co_return parsePairIceLease(response->json, credential, monotonicAfter, wallAfter, monotonicBefore, wallBefore,
                              [clock] {
                                return WallInstant{epochMicros(clock()) / 1000, true};
                              });
}

}  // namespace qf
