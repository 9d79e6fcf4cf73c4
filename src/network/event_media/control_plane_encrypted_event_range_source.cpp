/*
 * Reads a remote ciphertext over HTTP, first proving it with a HEAD and then fetching byte ranges.
 * The constructor copies the grant's fields into one shared state, and the request coroutines hold
 * that state by pointer, so they can outlast the source object. A request passes through
 * sendRangeRequest, awaitHead, noteAuthorization, the status check, validateHeaders and readBody,
 * in that order, so no range body is read before its headers match. Closing sets a flag in the
 * same state that sendRangeRequest checks, which refuses later requests.
 */
#include "network/event_media/control_plane_encrypted_event_range_source.h"

#include "core/constant_time_bytes.h"
#include "network/event_media/encrypted_event_client_state.h"
#include "network/event_media/encrypted_event_http.h"
#include "network/event_media/encrypted_event_media_exceptions.h"
#include "network/event_media/encrypted_event_media_values.h"
#include "network/transport/bounded_json_http_client.h"

#include <QNetworkRequest>

#include <optional>

namespace qf {
namespace detail {

struct RangeSourceState {
  QUrl uri;
  SecretBytes credential;
  QDateTime expiresAtUtc;
  qint64 ciphertextByteLength = 0;
  QByteArray entityTag;
  std::unique_ptr<BoundedJsonHttpClient> http;
  std::function<qint64()> now;
  std::chrono::milliseconds requestTimeout{20'000};
  std::chrono::milliseconds transferTimeout{300'000};
  std::function<void(std::shared_ptr<RangeSourceState>)> registerWithClient;
  std::function<void(std::shared_ptr<RangeSourceState>)> unregisterFromClient;
  // Set as soon as a close is attempted, so new requests are refused even if the transport then
  // fails to close.
  bool closed = false;
  // Set only after http->close() has returned; until then a further close tries again.
  bool transportClosed = false;
  bool authorizationFailed = false;
};

QCoro::Task<> closeRangeSourceTransport(std::shared_ptr<RangeSourceState> state) {
  if (state->transportClosed) co_return;
  try {
    // Comes before http->close(), which may throw: the source must refuse requests from here on
    // whatever the transport does.
    state->closed = true;
    state->http->close();
    state->transportClosed = true;
    if (state->unregisterFromClient) state->unregisterFromClient(state);
  } catch (...) {
    if (state->registerWithClient) state->registerWithClient(state);
    throw;
  }
}

}  // namespace detail

namespace {

namespace http = encrypted_event_http;
using SourceState = detail::RangeSourceState;
using SourcePtr = std::shared_ptr<SourceState>;

[[noreturn]] void badHeaders() { throwEncryptedEventProtocol("invalid_ciphertext_response_headers"); }

// Builds and starts the one kind of request both callers use. HEAD passes no range, so the header
// is left out.
std::unique_ptr<http::Reply> sendRangeRequest(const SourcePtr &state, const QByteArray &method,
                                              const std::optional<QByteArray> &range) {
  if (state->closed) throw ControlPlaneEncryptedEventApiException("source_closed", std::nullopt, false);
  // Checked for each request, not just at construction, because a grant can run out between two
  // ranges. The expiry instant itself is too late: with an expiry of 5,000 ms, a request at 4,999
  // goes out and one at 5,000 is refused.
  if (!state->expiresAtUtc.isValid() || state->expiresAtUtc.timeSpec() != Qt::UTC ||
      state->expiresAtUtc.toMSecsSinceEpoch() <= state->now()) {
    throwEncryptedEventProtocol("invalid_credential_expiry");
  }
  QNetworkRequest request(state->uri);
  // A redirect is not followed, so the bearer header goes to this address only; a 3xx surfaces as
  // an unexpected status.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QByteArray authorization("Bearer ");
  authorization.append(reinterpret_cast<const char *>(state->credential.data()),
                       static_cast<qsizetype>(state->credential.size()));
  request.setRawHeader("authorization", authorization);
  eraseBytes(authorization);
  request.setRawHeader("accept", "application/octet-stream");
  if (range) request.setRawHeader("range", *range);
  return std::make_unique<http::Reply>(state->http->start(request, method, QByteArray(), false));
}

// Runs before the status check throws, so the flag outlives the exception. Nothing here resets it.
void noteAuthorization(SourceState &state, int status) {
  if (status == 401 || status == 403) state.authorizationFailed = true;
}

// A missing header compares unequal to its expected value and so fails like a wrong one.
// content-encoding must be absent whatever it says, and the entity tag ties the answer to the
// grant's digest.
void validateHeaders(const SourceState &state, const http::Reply &reply, qint64 expectedLength,
                     const std::optional<QByteArray> &expectedContentRange) {
  if (http::mediaTypeOf(reply.header("content-type").value_or(QByteArray())) != "application/octet-stream" ||
      reply.header("accept-ranges") != QByteArray("bytes") || reply.header("cache-control") != QByteArray("no-store") ||
      reply.header("x-content-type-options") != QByteArray("nosniff") || reply.header("etag") != state.entityTag ||
      reply.header("content-encoding")) {
    badHeaders();
  }
  // Digits are checked by hand because toLongLong also takes a sign, as in "+5". At most 18 digits
  // stay below the qint64 limit of about 9.22e18, so the conversion cannot overflow.
  const QByteArray length = reply.header("content-length").value_or(QByteArray());
  bool decimal = !length.isEmpty();
  for (char c : length) decimal = decimal && c >= '0' && c <= '9';
  if (!decimal || length.size() > 18 || length.toLongLong() != expectedLength) badHeaders();
  // Both sides are optional: with nullopt, as for HEAD, the header has to be absent.
  if (reply.header("content-range") != expectedContentRange) badHeaders();
}

QCoro::Task<> headOnce(SourcePtr state) {
  std::unique_ptr<http::Reply> reply = sendRangeRequest(state, "HEAD", std::nullopt);
  auto head = reply->awaitHead(state->requestTimeout);
  co_await std::move(head);
  noteAuthorization(*state, reply->status());
  if (reply->status() == 200) {
    // A cap of 1 is enough to tell an empty body from a filled one: one byte comes back and fails
    // the check below, more ends as "response_too_large".
    auto reading = reply->readBody(1, state->requestTimeout, false);
    const QByteArray body = co_await std::move(reading);
    if (body.isEmpty()) {
      validateHeaders(*state, *reply, state->ciphertextByteLength, std::nullopt);
      co_return;
    }
  } else {
    reply->cancelBody();
  }
  // Reached by any status but 200, and by a 200 that carried a byte; the latter becomes a
  // non-retryable "http_error".
  throw http::httpFailure(reply->status(), std::nullopt);
}

// Turns the half-open [start, end) into HTTP's inclusive form. For start 0, end 1024 and a length
// of 5000 it asks for "bytes=0-1023" and expects a content-length of 1024 and "bytes 0-1023/5000".
QCoro::Task<QByteArray> rangeOnce(SourcePtr state, qint64 start, qint64 end) {
  const QByteArray last = QByteArray::number(end - 1);
  std::unique_ptr<http::Reply> reply =
      sendRangeRequest(state, "GET", "bytes=" + QByteArray::number(start) + "-" + last);
  auto head = reply->awaitHead(state->requestTimeout);
  co_await std::move(head);
  noteAuthorization(*state, reply->status());
  // A 200 is refused too, since it would carry the whole ciphertext instead of the range.
  if (reply->status() != 206) {
    reply->cancelBody();
    throw http::httpFailure(reply->status(), std::nullopt);
  }
  try {
    validateHeaders(
        *state, *reply, end - start,
        "bytes " + QByteArray::number(start) + "-" + last + "/" + QByteArray::number(state->ciphertextByteLength));
  } catch (...) {
    reply->cancelBody();
    throw;
  }
  // The exact read fails on a byte too few or too many, and its time-out starts afresh here.
  auto reading = reply->readBody(end - start, state->transferTimeout, true);
  co_return co_await std::move(reading);
}

// Hands a failure back inside a task, so callers meet it on awaiting, just like one thrown in
// headOnce or rangeOnce.
template <typename T>
QCoro::Task<T> refusedRange(std::exception_ptr failure) {
  std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) co_return T{};
}

}  // namespace

ControlPlaneEncryptedEventRangeSource::ControlPlaneEncryptedEventRangeSource(
    ControlPlaneEncryptedEventRangeSourceSetup setup, const ControlPlaneEncryptedEventPlaybackGrant &grant)
    : state_(std::make_shared<SourceState>()) {
  state_->now = setup.nowEpochMs ? std::move(setup.nowEpochMs) : [] { return QDateTime::currentMSecsSinceEpoch(); };
  // Needs the clock set above. A throw here leaves no source behind.
  detail::validateCapabilityExpiry(grant.fields().expiresAtUtc, state_->now());
  QUrl uri = setup.baseUri;
  uri.setPath(QStringLiteral("/v1/control-plane/encrypted-event-media/") + grant.fields().assetId);
  state_->uri = uri;
  state_->credential = grant.fields().playbackCredential;
  state_->expiresAtUtc = grant.fields().expiresAtUtc;
  state_->ciphertextByteLength = grant.fields().ciphertextByteLength;
  // The expected tag is the digest in lower-case hex within double quotes, compared byte for byte,
  // so a weak tag (W/ prefix) does not match.
  state_->entityTag = "\"" + grant.ciphertextSha256().toHex() + "\"";
  state_->requestTimeout = setup.requestTimeout;
  state_->transferTimeout = setup.transferTimeout;
  state_->registerWithClient = std::move(setup.registerWithClient);
  state_->unregisterFromClient = std::move(setup.unregisterFromClient);
  state_->http = std::move(setup.httpClient);
}

// Drops this object's share of the state without calling close(); a running request keeps its own
// share.
ControlPlaneEncryptedEventRangeSource::~ControlPlaneEncryptedEventRangeSource() = default;

qint64 ControlPlaneEncryptedEventRangeSource::ciphertextByteLength() const { return state_->ciphertextByteLength; }
bool ControlPlaneEncryptedEventRangeSource::authorizationFailed() const { return state_->authorizationFailed; }
bool ControlPlaneEncryptedEventRangeSource::isClosed() const { return state_->closed; }

QCoro::Task<> ControlPlaneEncryptedEventRangeSource::validateHead() {
  try {
    return headOnce(state_);
  } catch (...) {
    return refusedRange<void>(std::current_exception());
  }
}

QCoro::Task<QByteArray> ControlPlaneEncryptedEventRangeSource::readRange(qint64 start, qint64 end) {
  // A refused range sends nothing. With a length of 10, [0, 10) passes, while [10, 10) is empty
  // and [9, 11) runs past the end.
  if (start < 0 || end > state_->ciphertextByteLength || end - start < 1 || end - start > kMaxRangeBytes) {
    return refusedRange<QByteArray>(
        std::make_exception_ptr(ControlPlaneEncryptedEventProtocolException("invalid_ciphertext_range")));
  }
  try {
    return rangeOnce(state_, start, end);
  } catch (...) {
    return refusedRange<QByteArray>(std::current_exception());
  }
}

QCoro::Task<> ControlPlaneEncryptedEventRangeSource::close() { return detail::closeRangeSourceTransport(state_); }

QString ControlPlaneEncryptedEventRangeSource::toString() const {
  return QStringLiteral("ControlPlaneEncryptedEventRangeSource(fields: [REDACTED], closed: %1)")
      .arg(state_->closed ? QStringLiteral("true") : QStringLiteral("false"));
}

}  // namespace qf
