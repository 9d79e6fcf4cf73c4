/*
 * Checks the configuration of a control-plane connection and turns each exchange into either a
 * JSON body or one exception. The constructor validates the server address, the origin and the
 * audience constants before it takes an HTTP client. Each request tests the closed flag and the
 * token's form before anything is sent, then hands the transport a filled request together with
 * factories that build the exception for each kind of failure. A refused status goes through the
 * error-body parser, so callers get a code and not raw JSON. Closing is final, because nothing
 * resets the flag.
 */
#include "network/controlplane/control_plane_api_client.h"

#include "core/epoch_milliseconds.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/account/account_session.h"

#include <set>
#include <stdexcept>

namespace qf {
namespace {

std::exception_ptr protocolFailure(const std::string &code) {
  return std::make_exception_ptr(ControlPlaneProtocolException(code));
}

// The set drops duplicates, so its size proves that the four audiences differ: if two were equal
// it would hold 3 entries and construction would fail with "invalid_audience".
void validateAudiences() {
  const QString *audiences[] = {&controlPlaneAudience(), &liveSignalingAudience(), &accountRecoveryAudience()};
  std::set<QString> distinct;
  for (const QString *audience : audiences) {
    if (!isSafeBoundedJsonAudience(*audience)) throw ControlPlaneProtocolException("invalid_audience");
    distinct.insert(*audience);
  }
  distinct.insert(motionAlertsAudience());
  if (distinct.size() != 4) throw ControlPlaneProtocolException("invalid_audience");
}

}  // namespace

const QString &controlPlaneAudience() {
  static const QString value = QStringLiteral("quillfence-control-plane");
  return value;
}
const QString &liveSignalingAudience() {
  static const QString value = QStringLiteral("quillfence-live-signaling");
  return value;
}
const QString &accountRecoveryAudience() {
  static const QString value = QStringLiteral("quillfence-account-recovery");
  return value;
}
const QString &motionAlertsAudience() {
  static const QString value = QStringLiteral("quillfence-motion-alerts");
  return value;
}

ControlPlaneApiClient::ControlPlaneApiClient(bool allowInsecureLoopback, const QUrl &serverUri,
                                             const QString &authenticationOrigin, ControlPlaneApiClientOptions options)
    : requestTimeout_(options.requestTimeout) {
  // This and the next checks can throw while http_ is still empty. A constructor that throws does
  // not run its own destructor, so close() is not reached with that empty pointer.
  baseUri_ = validateBoundedJsonBaseUri(serverUri, allowInsecureLoopback);
  authenticationOrigin_ = authenticationOrigin;
  validateControlPlaneAuthenticationOrigin(authenticationOrigin_);
  validateAudiences();
  http_ = options.httpClient ? std::move(options.httpClient) : BoundedJsonHttpClient::withSystemTrust();
}

ControlPlaneApiClient::~ControlPlaneApiClient() { close(); }

void ControlPlaneApiClient::close() {
  if (closed_) return;
  // Set before the HTTP client shuts down, so a request started during the shutdown is already
  // refused. The early return above makes a second close(), such as the destructor's, do nothing.
  closed_ = true;
  http_->close();
}

// The arguments come by value so that they live in the coroutine frame and stay valid while the
// exchange is suspended, even if the caller's own objects are gone.
QCoro::Task<Json> ControlPlaneApiClient::requestJson(int expectedStatus, QByteArray method, QString path,
                                                     std::optional<SecretBytes> bearerToken, std::optional<Json> body) {
  if (closed_) throw ControlPlaneApiException::clientClosed();
  if (bearerToken) validateControlPlaneAccessToken(controlplane::secretAsciiText(*bearerToken));
  BoundedJsonHttpRequest request;
  request.bearerToken = std::move(bearerToken);
  request.body = std::move(body);
  request.expectedStatuses = {expectedStatus};
  request.responseCapBytes = kControlPlaneResponseCapBytes;
  request.method = std::move(method);
  request.uri = boundedJsonUriFor(baseUri_, path);
  request.maxRequestBytes = kControlPlaneRequestCapBytes;
  request.budget = requestTimeout_;

  BoundedJsonFailureFactories failures;
  failures.networkFailure = [] { return std::make_exception_ptr(ControlPlaneApiException::networkError()); };
  failures.protocolFailure = protocolFailure;
  failures.requestTimeout = [] { return std::make_exception_ptr(ControlPlaneApiException::requestTimeout()); };
  failures.responseFailure = [] { return std::make_exception_ptr(ControlPlaneApiException::responseError()); };
  failures.responseTimeout = [] { return std::make_exception_ptr(ControlPlaneApiException::responseTimeout()); };
  failures.statusFailure = [](int status, const Json &errorBody, const BoundedJsonHeaders &headers) {
    std::optional<std::chrono::seconds> retryAfter;
    // Only a 429 has its header read; a 503 with the same header gives an exception without a
    // delay.
    if (status == 429) {
      const auto found = headers.find("retry-after");
      retryAfter = parseControlPlaneRetryAfter(found == headers.end() ? std::nullopt
                                                                      : std::optional<std::string>(found->second));
    }
    return std::make_exception_ptr(parseControlPlaneApiError(status, errorBody, retryAfter));
  };
  BoundedJsonHttpResponse response = co_await sendBoundedJsonHttpRequest(*http_, std::move(request), failures);
  co_return std::move(response.json);
}

// Expiry is tested first, so a session that is both expired and malformed reports
// "expired_account_session".
void ControlPlaneApiClient::validateActiveAccountSession(const AccountSession &session) {
  if (session.isExpired()) throw ControlPlaneProtocolException("expired_account_session");
  validateControlPlaneIdentifier(session.accountId(), "invalid_account_id");
  validateControlPlaneIdentifier(session.deviceKeyId(), "invalid_device_key_id");
  validateControlPlaneAccessToken(controlplane::secretAsciiText(session.accessToken()));
}

namespace controlplane {

qint64 epochMilliseconds(qint64 value, const ControlPlaneProtocolException &failure) {
  if (!isRepresentableEpochMs(value)) throw failure;
  return value;
}

// Latin-1 maps each byte to exactly one character and cannot fail, so a byte outside ASCII still
// reaches the form check as a character of its own.
QString secretAsciiText(const SecretBytes &token) {
  return QString::fromLatin1(reinterpret_cast<const char *>(token.data()), static_cast<qsizetype>(token.size()));
}

}  // namespace controlplane
}  // namespace qf
