/*
 * Publishes signed camera motion alerts and reads a Space's alert feed, turning raw JSON answers
 * into checked records or coded exceptions. Publishing and feed reading both check their own input
 * first, go through requestJson for the exchange, and hand the answer to a decoder together with
 * the request values it must match. The decoders take the clock as a parameter and keep no state,
 * so they also work without a client. The feed service sits on top of the client and adds the
 * account session and one renewal after a 401. The client's closed flag is tested at the start of
 * each exchange.
 */
#include "network/motion_alerts/motion_alert_client.h"

#include "core/json_fields.h"
#include "network/controlplane/control_plane_api_client.h"
#include "network/controlplane/control_plane_api_exception.h"
#include "network/transport/bounded_json_http.h"
#include "network/transport/bounded_json_http_client.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"

#include <QDateTime>

#include <map>
#include <stdexcept>

namespace qf {
namespace {

constexpr qint64 kMaxFutureSkewMs = 60'000;
constexpr qint64 kMaxIdBytes = 64;
constexpr qint64 kMaxCursorBytes = 32;

// Also used for bad local input, such as a limit out of range, so a ControlPlaneProtocolException
// does not prove that a server answered. Being noreturn, it lets callers continue on the next line
// as if the check had passed.
[[noreturn]] void refuseAnswer(const std::string &code) { throw ControlPlaneProtocolException(code); }

// Returns a reference to a static string, so the result outlives the call. A code missing from the
// map gets the general server text; "server_error" itself relies on that, and so would a new code
// added without an entry here.
const std::string &messageOf(const std::string &code) {
  static const std::map<std::string, std::string> messages = {
      {"client_closed", "The motion-alert client is closed."},
      {"request_timeout", "The motion-alert service did not respond in time."},
      {"response_timeout", "The motion-alert service did not respond in time."},
      {"network_error", "The motion-alert service could not be reached."},
      {"response_error", "The motion-alert service could not be reached."},
      {"invalid_request", "The motion-alert request was rejected."},
      {"authentication_failed", "Motion-alert authentication was rejected."},
      {"access_denied", "The motion-alert feed is not available."},
      {"motion_alert_conflict", "The motion-alert retry identity conflicts."},
      {"rate_limited", "Motion-alert requests are temporarily limited."},
      {"service_unavailable", "The motion-alert service is unavailable."},
  };
  static const std::string serverError = "The motion-alert service returned an error.";
  const auto found = messages.find(code);
  return found == messages.end() ? serverError : found->second;
}

QString requiredString(const Json &object, const char *key, qint64 maxBytes) {
  return requireText(object, key, maxBytes, ControlPlaneProtocolException("invalid_response_value"));
}

qint64 requiredInt(const Json &object, const char *key) {
  return requireField<qint64>(object, key, ControlPlaneProtocolException("invalid_response_value"));
}

// Reads a time and holds it against fixed bounds and the local clock. If the clock itself stands
// before the earliest accepted time, every value is refused, because the upper bound would mean
// nothing. With a clock of T, a value of T + 60000 still passes the upper bound and T + 60001 is
// refused.
qint64 requiredEpochMilliseconds(const Json &object, const char *key, qint64 nowEpochMs) {
  const qint64 value = requiredInt(object, key);
  if (value <= 0 || value > kMotionAlertLatestEpochMs * 2) refuseAnswer("invalid_response_timestamp");
  if (nowEpochMs < kMotionAlertEarliestEpochMs || value < kMotionAlertEarliestEpochMs ||
      value > nowEpochMs + kMaxFutureSkewMs) {
    refuseAnswer("invalid_response_timestamp");
  }
  return value;
}

// An extra key is refused just like a missing one, so a field newly added by the server breaks
// this client until the list is extended. The decoders rely on this check before they call at() on
// a key.
void expectExactKeys(const Json &object, std::initializer_list<std::string_view> keys) {
  if (!hasExactKeys(object, keys)) refuseAnswer("unexpected_response_shape");
}

// Reads one feed entry. An entry names its camera but no Space; the Space is checked once for the
// whole feed by the caller.
ControlPlaneMotionAlert parseAlert(const Json &element, qint64 nowEpochMs) {
  if (!element.is_object()) refuseAnswer("invalid_motion_alert");
  expectExactKeys(element, {"alertId", "cameraId", "cameraRevision", "occurredAtEpochMs", "recordedAtEpochMs", "cursor",
                            "encryptedMedia"});
  std::optional<ControlPlaneEncryptedMotionMedia> media;
  // The key must be present even for an alert without a clip, which carries null here and leaves
  // media empty.
  const Json &mediaValue = element.at("encryptedMedia");
  if (!mediaValue.is_null()) {
    if (!mediaValue.is_object()) refuseAnswer("invalid_encrypted_media");
    expectExactKeys(mediaValue, {"assetId", "availableAtEpochMs"});
    const QString assetId = requiredString(mediaValue, "assetId", kMaxIdBytes);
    media.emplace(assetId, requiredEpochMilliseconds(mediaValue, "availableAtEpochMs", nowEpochMs));
  }
  // Each field is read into its own local, so the first bad field in this order decides the error
  // code. Read directly as constructor arguments, they would be evaluated in an unspecified order.
  const QString alertId = requiredString(element, "alertId", kMaxIdBytes);
  const QString cameraId = requiredString(element, "cameraId", kMaxIdBytes);
  const qint64 revision = requiredInt(element, "cameraRevision");
  const qint64 occurredAt = requiredEpochMilliseconds(element, "occurredAtEpochMs", nowEpochMs);
  const qint64 recordedAt = requiredEpochMilliseconds(element, "recordedAtEpochMs", nowEpochMs);
  auto cursor = ControlPlaneMotionAlertCursor::fromWire(requiredString(element, "cursor", kMaxCursorBytes));
  return ControlPlaneMotionAlert(alertId, cameraId, revision, occurredAt, recordedAt, std::move(cursor),
                                 std::move(media));
}

qint64 wallClockMs() { return QDateTime::currentMSecsSinceEpoch(); }

}  // namespace

// The code is passed on without being moved because messageOf reads it within the same call, and
// the order of the two arguments is unspecified.
ControlPlaneMotionAlertApiException::ControlPlaneMotionAlertApiException(std::string code,
                                                                         std::optional<int> statusCode, bool retryable,
                                                                         std::optional<std::chrono::seconds> retryAfter)
    : CodedException(code, ExceptionText{messageOf(code)}),
      statusCode_(statusCode),
      retryable_(retryable),
      retryAfter_(retryAfter) {}

// Absent values are printed as null. A 429 with a 30 second wait gives "code: rate_limited,
// statusCode: 429, retryable: true, retryAfter: 30s", followed by the message.
std::string ControlPlaneMotionAlertApiException::printed() const {
  return "ControlPlaneMotionAlertApiException(code: " + code() +
         ", statusCode: " + (statusCode_ ? std::to_string(*statusCode_) : "null") +
         ", retryable: " + (retryable_ ? "true" : "false") +
         ", retryAfter: " + (retryAfter_ ? std::to_string(retryAfter_->count()) + "s" : "null") +
         ", message: " + what() + ")";
}

ControlPlaneMotionAlertApiException ControlPlaneMotionAlertApiException::forStatus(
    int status, std::optional<std::chrono::seconds> retryAfter) {
  switch (status) {
    case 400: return {"invalid_request", status, false};
    case 401: return {"authentication_failed", status, false};
    case 403: return {"access_denied", status, false};
    case 409: return {"motion_alert_conflict", status, false};
    case 429: return {"rate_limited", status, true, retryAfter};
    case 503: return {"service_unavailable", status, true};
    // Of the statuses without a case of their own, 408 and everything from 500 up may be retried:
    // 502 gives a retryable server_error, 404 one that is not.
    default: return {"server_error", status, status == 408 || status >= 500};
  }
}

// Checks the shape first, then each field, and compares with the attempt last, so a scope mismatch
// is reported only for an answer that is otherwise well formed.
ControlPlaneMotionAlertPublication decodeMotionAlertPublication(const Json &answer,
                                                                const ControlPlaneMotionAlertPublishAttempt &attempt,
                                                                qint64 nowEpochMs) {
  expectExactKeys(answer, {"alertId", "spaceId", "cameraId", "cameraRevision", "occurredAtEpochMs", "recordedAtEpochMs",
                           "cursor", "replayed"});
  // Tested before get<bool>(), which would otherwise fail with the JSON library's own error
  // instead of a protocol code.
  if (!answer.at("replayed").is_boolean()) refuseAnswer("invalid_motion_alert_publication");
  const bool replayed = answer.at("replayed").get<bool>();
  const QString alertId = requiredString(answer, "alertId", kMaxIdBytes);
  const QString spaceId = requiredString(answer, "spaceId", kMaxIdBytes);
  const QString cameraId = requiredString(answer, "cameraId", kMaxIdBytes);
  const qint64 revision = requiredInt(answer, "cameraRevision");
  const qint64 occurredAt = requiredEpochMilliseconds(answer, "occurredAtEpochMs", nowEpochMs);
  const qint64 recordedAt = requiredEpochMilliseconds(answer, "recordedAtEpochMs", nowEpochMs);
  // Checked, then not kept: the viewer's feed is where cursors matter.
  (void)ControlPlaneMotionAlertCursor::fromWire(requiredString(answer, "cursor", kMaxCursorBytes));
  ControlPlaneMotionAlertPublication publication(alertId, spaceId, cameraId, revision, occurredAt, recordedAt,
                                                 replayed);
  // The Space, camera, revision and occurrence time must come back exactly as sent. The recording
  // time is the server's own, so it only has to be no earlier than the occurrence: equal passes,
  // one millisecond less is refused. Neither alertId nor replayed is compared with the attempt.
  if (publication.spaceId() != attempt.spaceId() || publication.cameraId() != attempt.cameraId() ||
      publication.cameraRevision() != attempt.cameraRevision() ||
      publication.occurredAtEpochMs() != attempt.occurredAtEpochMs() ||
      publication.recordedAtEpochMs() < attempt.occurredAtEpochMs()) {
    refuseAnswer("motion_alert_publication_scope_mismatch");
  }
  return publication;
}

ControlPlaneMotionAlertFeed decodeMotionAlertFeed(const Json &answer, const QString &spaceId,
                                                  const std::optional<ControlPlaneMotionAlertCursor> &after, int limit,
                                                  qint64 nowEpochMs) {
  expectExactKeys(answer, {"spaceId", "alerts", "nextCursor"});
  if (requiredString(answer, "spaceId", kMaxIdBytes) != spaceId) refuseAnswer("motion_alert_feed_scope_mismatch");
  const Json &list = answer.at("alerts");
  // A negative limit is raised to 0 before the cast, since -1 as size_t would become a huge number
  // and let a list of any length through. With limit -1 only an empty list passes.
  if (!list.is_array() || list.size() > static_cast<std::size_t>(std::max(limit, 0))) {
    refuseAnswer("invalid_motion_alert_feed");
  }
  std::vector<ControlPlaneMotionAlert> alerts;
  alerts.reserve(list.size());
  // One bad entry refuses the whole feed; no partial list is returned.
  for (const Json &element : list) alerts.push_back(parseAlert(element, nowEpochMs));
  std::optional<ControlPlaneMotionAlertCursor> next;
  const Json &nextValue = answer.at("nextCursor");
  // A string is the next position and null leaves next empty. Any other type is refused, so a
  // broken cursor cannot pass for a missing one.
  if (nextValue.is_string()) {
    next = ControlPlaneMotionAlertCursor::fromWire(requiredString(answer, "nextCursor", kMaxCursorBytes));
  } else if (!nextValue.is_null()) {
    refuseAnswer("invalid_motion_alert_feed_cursor");
  }
  return ControlPlaneMotionAlertFeed(std::move(alerts), std::move(next), after, limit, spaceId);
}

// --- Client ---

ControlPlaneMotionAlertClient::ControlPlaneMotionAlertClient(bool allowInsecureLoopback, const QUrl &serverOrigin,
                                                             QString authenticationOrigin,
                                                             ControlPlaneMotionAlertClientOptions options)
    : authenticationOrigin_(std::move(authenticationOrigin)),
      now_(options.nowEpochMs ? std::move(options.nowEpochMs) : wallClockMs),
      requestTimeout_(options.requestTimeout) {
  // The checks run before the HTTP client is taken over or created. If one throws, the destructor
  // does not run, so close() never meets the still empty http_.
  baseUri_ = validateBoundedJsonBaseUri(serverOrigin, allowInsecureLoopback);
  validateControlPlaneAuthenticationOrigin(authenticationOrigin_);
  if (!isSafeBoundedJsonAudience(motionAlertsAudience())) refuseAnswer("invalid_motion_alert_audience");
  http_ = options.httpClient ? std::move(options.httpClient) : BoundedJsonHttpClient::withSystemTrust();
}

ControlPlaneMotionAlertClient::~ControlPlaneMotionAlertClient() { close(); }

void ControlPlaneMotionAlertClient::close() {
  // Makes close() repeatable, which the destructor needs after an explicit close. The flag is set
  // before the HTTP client is closed, so code running during that close already sees a closed
  // client.
  if (*closed_) return;
  *closed_ = true;
  http_->close();
}

// Sets neither audience nor event-key digest, leaving both to create(). The origin comes from this
// client because publish() refuses an attempt with another one.
ControlPlaneMotionAlertPublishAttempt ControlPlaneMotionAlertClient::createPublishAttempt(
    QString cameraId, qint64 cameraRevision, QByteArray deviceFingerprintSha256, QString deviceKeyId,
    QDateTime occurredAtUtc, QString spaceId) const {
  ControlPlaneMotionAlertPublishAttempt::Fields fields;
  fields.cameraId = std::move(cameraId);
  fields.cameraRevision = cameraRevision;
  fields.deviceFingerprintSha256 = std::move(deviceFingerprintSha256);
  fields.deviceKeyId = std::move(deviceKeyId);
  fields.occurredAtUtc = std::move(occurredAtUtc);
  fields.origin = authenticationOrigin_;
  fields.spaceId = std::move(spaceId);
  return ControlPlaneMotionAlertPublishAttempt::create(std::move(fields));
}

// Unlike createPublishAttempt, this one states the audience and takes the digest from the caller,
// so it goes through restore() instead of create().
ControlPlaneMotionAlertPublishAttempt ControlPlaneMotionAlertClient::createBoundPublishAttempt(
    QString cameraId, qint64 cameraRevision, QByteArray deviceFingerprintSha256, QString deviceKeyId,
    QByteArray eventKeyDigestSha256, QDateTime occurredAtUtc, QString spaceId) const {
  ControlPlaneMotionAlertPublishAttempt::Fields fields;
  fields.audience = motionAlertsAudience();
  fields.cameraId = std::move(cameraId);
  fields.cameraRevision = cameraRevision;
  fields.deviceFingerprintSha256 = std::move(deviceFingerprintSha256);
  fields.deviceKeyId = std::move(deviceKeyId);
  fields.eventKeyDigestSha256 = std::move(eventKeyDigestSha256);
  fields.occurredAtUtc = std::move(occurredAtUtc);
  fields.origin = authenticationOrigin_;
  fields.spaceId = std::move(spaceId);
  return ControlPlaneMotionAlertPublishAttempt::restore(fields);
}

// Runs one exchange and returns only the parsed JSON. As this is a coroutine, whatever it throws,
// including client_closed, reaches the caller at its co_await and not at the call.
QCoro::Task<Json> ControlPlaneMotionAlertClient::requestJson(int expectedStatus, QByteArray method, QUrl uri,
                                                             std::optional<SecretBytes> bearer,
                                                             std::optional<Json> body) {
  if (*closed_) throw ControlPlaneMotionAlertApiException("client_closed", std::nullopt, false);
  // The token is checked while bearer still holds it; it is moved into the request right after.
  if (bearer) validateControlPlaneAccessToken(controlplane::secretAsciiText(*bearer));
  BoundedJsonHttpRequest request;
  request.bearerToken = std::move(bearer);
  request.body = std::move(body);
  request.expectedStatuses = {expectedStatus};
  request.responseCapBytes = kMotionAlertResponseCapBytes;
  request.method = std::move(method);
  request.uri = std::move(uri);
  request.maxRequestBytes = kMotionAlertRequestCapBytes;
  request.budget = requestTimeout_;

  using Api = ControlPlaneMotionAlertApiException;
  // These factories turn transport failures into this feature's own errors. The four network and
  // time-out failures carry no status and are retryable, while protocol failures become
  // ControlPlaneProtocolException, which has no retry flag.
  BoundedJsonFailureFactories failures;
  failures.networkFailure = [] { return std::make_exception_ptr(Api("network_error", std::nullopt, true)); };
  failures.protocolFailure = [](const std::string &code) {
    return std::make_exception_ptr(ControlPlaneProtocolException(code));
  };
  failures.requestTimeout = [] { return std::make_exception_ptr(Api("request_timeout", std::nullopt, true)); };
  failures.responseFailure = [] { return std::make_exception_ptr(Api("response_error", std::nullopt, true)); };
  failures.responseTimeout = [] { return std::make_exception_ptr(Api("response_timeout", std::nullopt, true)); };
  failures.statusFailure = [](int status, const Json &, const BoundedJsonHeaders &headers) {
    std::optional<std::chrono::seconds> retryAfter;
    // The header is looked up in lower case and only for 429. A missing one is passed to the
    // parser as nullopt.
    if (status == 429) {
      const auto found = headers.find("retry-after");
      retryAfter = parseControlPlaneRetryAfter(found == headers.end() ? std::nullopt
                                                                      : std::optional<std::string>(found->second));
    }
    return std::make_exception_ptr(Api::forStatus(status, retryAfter));
  };
  BoundedJsonHttpResponse response = co_await sendBoundedJsonHttpRequest(*http_, std::move(request), failures);
  co_return std::move(response.json);
}

QCoro::Task<ControlPlaneMotionAlertPublication> ControlPlaneMotionAlertClient::publish(
    ControlPlaneMotionAlertPublishAttempt attempt, const CameraDeviceIdentity &identity) {
  // An attempt made for another origin or audience is refused before anything is signed or sent.
  if (attempt.origin() != authenticationOrigin_ || attempt.audience() != motionAlertsAudience()) {
    refuseAnswer("motion_alert_binding_mismatch");
  }
  // The identity is a reference and is used only here, before the first co_await. Using it after
  // the wait would require the caller to keep it alive until the task ends.
  Json body = attempt.createSignedBody(identity);
  // Both ids go into one arg() call, which replaces the markers in a single pass; chained calls
  // could take a "%2" inside the first id for a marker.
  const QString path =
      QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/motion-alerts").arg(attempt.spaceId(), attempt.cameraId());
  auto sending = requestJson(201, "POST", boundedJsonUriFor(baseUri_, path), std::nullopt, std::move(body));
  const Json answer = co_await std::move(sending);
  // The clock is read after the answer has arrived, so the waiting time does not use up the
  // allowed skew. The attempt is a by-value parameter and so is still there for the comparison.
  co_return decodeMotionAlertPublication(answer, attempt, now_());
}

QCoro::Task<ControlPlaneMotionAlertFeed> ControlPlaneMotionAlertClient::fetchFeed(
    SecretBytes accessToken, std::optional<ControlPlaneMotionAlertCursor> after, bool encryptedMediaOnly, int limit,
    QString spaceId) {
  // Checked before the id becomes part of the path below.
  validateControlPlaneIdentifier(spaceId, "invalid_space_id");
  validateControlPlaneAccessToken(controlplane::secretAsciiText(accessToken));
  if (limit < 1 || limit > kMotionAlertFeedMaxLimit) refuseAnswer("invalid_motion_alert_limit");
  // The optional entries are left out rather than sent empty or false: without a cursor, limit 1
  // and media only give limit=1 and encryptedMediaOnly=true.
  std::vector<std::pair<QString, QString>> query;
  if (after) query.emplace_back(QStringLiteral("after"), after->wireValue());
  query.emplace_back(QStringLiteral("limit"), QString::number(limit));
  if (encryptedMediaOnly) query.emplace_back(QStringLiteral("encryptedMediaOnly"), QStringLiteral("true"));
  const QString path = QStringLiteral("/v1/control-plane/spaces/%1/motion-alerts").arg(spaceId);
  auto sending =
      requestJson(200, "GET", boundedJsonUriFor(baseUri_, path, query), std::move(accessToken), std::nullopt);
  const Json answer = co_await std::move(sending);
  // The cursor and limit that were sent go to the decoder too, so the feed is built against this
  // very request.
  co_return decodeMotionAlertFeed(answer, spaceId, after, limit, now_());
}

// --- Feed service ---

ControlPlaneMotionAlertFeedService::ControlPlaneMotionAlertFeedService(ControlPlaneMotionAlertClient &client,
                                                                       SessionLoader loadSession,
                                                                       SessionRefresher refreshSession)
    : client_(client), loadSession_(std::move(loadSession)), refreshSession_(std::move(refreshSession)) {}

QCoro::Task<ControlPlaneMotionAlertFeed> ControlPlaneMotionAlertFeedService::fetchFeed(
    std::optional<ControlPlaneMotionAlertCursor> after, int limit, QString spaceId, bool encryptedMediaOnly) {
  validateControlPlaneIdentifier(spaceId, "invalid_space_id");
  auto loading = loadSession_();
  const std::optional<AccountSession> session = co_await std::move(loading);
  if (!session) throw std::logic_error("An active account session is required.");
  // co_await is not allowed inside a catch handler, so the handler only records the refusal and
  // the renewal happens after it.
  bool refused = false;
  try {
    auto reading = client_.fetchFeed(session->accessToken(), after, encryptedMediaOnly, limit, spaceId);
    co_return co_await std::move(reading);
  } catch (const ControlPlaneMotionAlertApiException &error) {
    // An error without a status, such as a time-out, also differs from 401 and is passed on
    // unchanged.
    if (error.statusCode() != 401) throw;
    refused = true;
  }
  if (!refused) throw std::logic_error("unreachable");
  auto renewing = refreshSession_();
  const AccountSession fresh = co_await std::move(renewing);
  // Compared before the fresh token is used, so a renewal that lands on another account, device
  // key or Space never reads the feed.
  if (fresh.accountId() != session->accountId() || fresh.deviceKeyId() != session->deviceKeyId() ||
      fresh.spaceId() != session->spaceId()) {
    refuseAnswer("motion_alert_session_scope_mismatch");
  }
  // Repeats the read with the same cursor, limit and filter, which is why they were not moved into
  // the first call. It stands outside the try block, so a second 401 goes to the caller instead of
  // starting another renewal.
  auto again = client_.fetchFeed(fresh.accessToken(), after, encryptedMediaOnly, limit, spaceId);
  co_return co_await std::move(again);
}

}  // namespace qf
