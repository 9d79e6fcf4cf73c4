#pragma once
// One bounded JSON-over-HTTPS exchange: exactly one request, no retry, no redirect, a single budget
// for connection, head and body, a request cap checked before sending and a response cap checked on
// the bytes actually received (the reply is aborted as soon as the cap would be crossed). Only a JSON
// object with the JSON content type is accepted, through the strict JSON layer. Every failure becomes
// the exception the caller's factories build. UI thread only; any number of exchanges may run at once.
#include "core/secret_bytes.h"
#include "core/strict_json.h"
#include "network/transport/bounded_json_http_client.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qf {

// The one budget of an exchange, the same for every caller.
inline constexpr std::chrono::milliseconds kBoundedJsonExchangeBudget{12000};

// Audience texts of the clients' protocols.
bool isSafeBoundedJsonAudience(const QString &audience);

struct BoundedJsonHttpResponse {
  int statusCode = 0;
  Json json;
};

// Response headers with lower-case names.
using BoundedJsonHeaders = std::map<std::string, std::string>;

// Each factory only builds the exception; the transport throws it.
struct BoundedJsonFailureFactories {
  std::function<std::exception_ptr()> networkFailure;
  std::function<std::exception_ptr(const std::string &code)> protocolFailure;
  std::function<std::exception_ptr()> requestTimeout;
  std::function<std::exception_ptr()> responseFailure;
  std::function<std::exception_ptr()> responseTimeout;
  std::function<std::exception_ptr(int status, const Json &errorBody, const BoundedJsonHeaders &headers)> statusFailure;
};

struct BoundedJsonHttpRequest {
  // The bearer token's text, when the call carries one.
  std::optional<SecretBytes> bearerToken;
  std::optional<Json> body;
  std::set<int> expectedStatuses;
  qint64 responseCapBytes = 0;
  QByteArray method;  // "GET" or "POST"
  QUrl uri;
  std::optional<qint64> maxRequestBytes;
  // The exchange budget; only tests of the transport itself shorten it.
  std::chrono::milliseconds budget = kBoundedJsonExchangeBudget;
};

// Throws std::invalid_argument("Invalid base URI: ...") unless the URI is acceptable.
QUrl validateBoundedJsonBaseUri(const QUrl &baseUri, bool allowInsecureLoopback);

// The base URI with its path replaced by the base path (less one trailing "/") followed by `path`.
QUrl boundedJsonUriFor(const QUrl &baseUri, const QString &path,
                       const std::optional<std::vector<std::pair<QString, QString>>> &queryParameters = std::nullopt);

QCoro::Task<BoundedJsonHttpResponse> sendBoundedJsonHttpRequest(BoundedJsonHttpClient &client,
                                                                BoundedJsonHttpRequest request,
                                                                BoundedJsonFailureFactories failures);

}  // namespace qf
