/*
 * Sends one JSON request within a time budget and returns the decoded object, or throws what the
 * caller's failure factories produce. The request is built and started first, then a
 * BoundedJsonExchange takes over the reply while the coroutine waits for it to settle. The outcome
 * is then mapped to a failure or to strict parsing of the body. The URI helpers are separate
 * steps: boundedJsonUriFor() does not check the base it is given, so validation has to come before
 * it.
 */
#include "network/transport/bounded_json_http.h"

#include "core/constant_time_bytes.h"
#include "network/transport/bounded_json_exchange.h"
#include "network/wire/control_plane_protocol_exception.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrlQuery>

#include <QCoroSignal>

#include <limits>
#include <memory>
#include <stdexcept>

namespace qf {
namespace {

const char kInvalidBaseUri[] =
    "Invalid base URI: must be HTTPS or an explicitly allowed loopback HTTP origin without user info, query, or "
    "fragment.";

bool isLoopbackHost(const QString &host) {
  const QString lower = host.toLower();
  return lower == QStringLiteral("127.0.0.1") || lower == QStringLiteral("::1") ||
         lower == QStringLiteral("0:0:0:0:0:0:0:1");
}

// Exchanges are deleted from the event loop: the coroutine may resume inside their settled() signal.
struct DeleteLater {
  void operator()(QObject *object) const { object->deleteLater(); }
};

// Marked noreturn so that the switch cases below need no break. The factories must return a
// non-null exception_ptr, since rethrowing a null one is undefined.
[[noreturn]] void throwFrom(const std::exception_ptr &failure) { std::rethrow_exception(failure); }

}  // namespace

bool isSafeBoundedJsonAudience(const QString &audience) {
  // Anchored with \A and \z because $ would also match before a trailing newline. The empty string
  // is refused.
  static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9._:-]{1,128}\\z"));
  return pattern.match(audience).hasMatch();
}

QUrl validateBoundedJsonBaseUri(const QUrl &baseUri, bool allowInsecureLoopback) {
  const bool acceptable = [&] {
    if (!baseUri.isValid() || baseUri.host().isEmpty()) return false;
    if (!baseUri.userInfo().isEmpty() || baseUri.hasQuery() || baseUri.hasFragment()) return false;
    const QString scheme = baseUri.scheme();
    // HTTPS is accepted for any host, whatever the flag says; the flag only opens plain HTTP to
    // loopback.
    if (scheme == QStringLiteral("https")) return true;
    return allowInsecureLoopback && scheme == QStringLiteral("http") && isLoopbackHost(baseUri.host());
  }();
  if (!acceptable) throw std::invalid_argument(kInvalidBaseUri);
  return baseUri;
}

QUrl boundedJsonUriFor(const QUrl &baseUri, const QString &path,
                       const std::optional<std::vector<std::pair<QString, QString>>> &queryParameters) {
  QString basePath = baseUri.path();
  if (basePath == QStringLiteral("/")) basePath.clear();
  // One trailing slash is dropped so that "/api/" and "/v1/x" join as "/api/v1/x". The path must
  // bring its own leading slash, or "/api" and "v1" would become "/apiv1".
  if (basePath.endsWith(QLatin1Char('/'))) basePath.chop(1);
  QUrl uri = baseUri;
  uri.setPath(basePath + path);
  if (queryParameters) {
    QUrlQuery query;
    for (const auto &[name, value] : *queryParameters) query.addQueryItem(name, value);
    uri.setQuery(query);
  }
  return uri;
}

QCoro::Task<BoundedJsonHttpResponse> sendBoundedJsonHttpRequest(BoundedJsonHttpClient &client,
                                                                BoundedJsonHttpRequest request,
                                                                BoundedJsonFailureFactories failures) {
  // Started before serialization, so that preparing the request also counts against the budget:
  // with 10000 ms allowed and 40 ms used, the exchange gets 9960 ms.
  QElapsedTimer stopwatch;
  stopwatch.start();

  QNetworkRequest networkRequest(request.uri);
  // Redirects are not followed, so a 3xx comes back as an ordinary status to be judged below and
  // the bearer token is not carried on to another location.
  networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  networkRequest.setMaximumRedirectsAllowed(0);
  networkRequest.setRawHeader("accept", "application/json");
  networkRequest.setRawHeader("cache-control", "no-store");
  QByteArray payload;
  if (request.body) {
    payload = writeCanonicalJsonBytes(*request.body);
    if (request.maxRequestBytes && payload.size() > *request.maxRequestBytes) {
      // Fixed type whatever the caller: nothing has been sent.
      throw ControlPlaneProtocolException("request_too_large");
    }
    networkRequest.setRawHeader("content-type", "application/json; charset=utf-8");
  }
  if (request.bearerToken) {
    QByteArray header("Bearer ");
    header.append(reinterpret_cast<const char *>(request.bearerToken->data()),
                  static_cast<qsizetype>(request.bearerToken->size()));
    networkRequest.setRawHeader("authorization", header);
    eraseBytes(header);
  }

  QNetworkReply *reply = client.start(networkRequest, request.method, payload, request.body.has_value());
  if (!reply) throwFrom(failures.networkFailure());
  const auto remaining = request.budget - std::chrono::milliseconds(stopwatch.elapsed());
  // From here the exchange disposes of the reply in its destructor. It must stay alive until the
  // end of the coroutine, because result refers to its storage.
  std::unique_ptr<BoundedJsonExchange, DeleteLater> exchange(
      new BoundedJsonExchange(reply, request.expectedStatuses, request.responseCapBytes, remaining));
  // Nothing returns to the event loop between construction and this wait, so settled() cannot be
  // emitted unobserved in between.
  if (!exchange->isSettled()) co_await qCoro(exchange.get(), &BoundedJsonExchange::settled);

  const BoundedJsonExchange::Result &result = exchange->result();
  using Outcome = BoundedJsonExchange::Outcome;
  // An unexpected status outranks problems with the body: a 503 carrying an HTML page is reported
  // as a status failure with an empty object, not as invalid_content_type.
  const auto emptyStatusFailure = [&] { return failures.statusFailure(result.status, Json::object(), result.headers); };
  const auto refuse = [&](const std::string &code) {
    return result.statusExpected ? failures.protocolFailure(code) : emptyStatusFailure();
  };
  // Before a head there is no status to weigh, so network failures and request timeouts go
  // straight to their factories; the later outcomes first ask whether the status was expected.
  switch (result.outcome) {
    case Outcome::pending:
    case Outcome::networkFailure: throwFrom(failures.networkFailure());
    case Outcome::requestTimeout: throwFrom(failures.requestTimeout());
    case Outcome::refused: throwFrom(refuse(result.refusalCode));
    case Outcome::responseTimeout: throwFrom(result.statusExpected ? failures.responseTimeout() : emptyStatusFailure());
    case Outcome::responseFailure: throwFrom(result.statusExpected ? failures.responseFailure() : emptyStatusFailure());
    case Outcome::completed: break;
  }

  // The strict reader refuses malformed UTF-8 (never replaced), duplicate keys and trailing data.
  const std::optional<Json> decoded = parseStrictJson(result.body);
  if (!decoded) throwFrom(refuse("invalid_json"));
  if (!decoded->is_object()) throwFrom(refuse("invalid_json_object"));
  // Checked only after parsing, so that the factory receives the server's own error object, for
  // example the JSON body of an unexpected 409.
  if (!result.statusExpected) throwFrom(failures.statusFailure(result.status, *decoded, result.headers));
  co_return BoundedJsonHttpResponse{result.status, *decoded};
}

}  // namespace qf
