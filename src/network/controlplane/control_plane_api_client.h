#pragma once
// The shared transport of the control-plane server: validated configuration, the single request
// routine over the bounded transport (1,048,576-byte response cap, 2,048-byte request cap, one
// 12-second budget) and the mapping of every failure to ControlPlaneApiException or
// ControlPlaneProtocolException. Each feature's endpoints are free functions over it, in a file of
// the feature's own (device authentication, bootstrap, Spaces and cameras, camera live, account
// deletion, account recovery, account devices, household sharing, device transfer): a new feature
// adds its file and touches nothing here. One client serves one operation and is closed after it;
// after close() every request fails with "client_closed". UI thread only; concurrent requests on
// one client run independently.
#include "core/secret_bytes.h"
#include "core/strict_json.h"
#include "network/controlplane/control_plane_api_exception.h"
#include "network/transport/bounded_json_http.h"
#include "network/transport/bounded_json_http_client.h"
#include "network/wire/control_plane_protocol_exception.h"

#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

namespace qf {

class AccountSession;

inline constexpr qint64 kControlPlaneResponseCapBytes = 1048576;
inline constexpr qint64 kControlPlaneRequestCapBytes = 2048;

const QString &controlPlaneAudience();     // "quillfence-control-plane"
const QString &liveSignalingAudience();    // "quillfence-live-signaling"
const QString &accountRecoveryAudience();  // "quillfence-account-recovery"
const QString &motionAlertsAudience();     // "quillfence-motion-alerts"

struct ControlPlaneApiClientOptions {
  // The HTTP client to use; without one the client trusts the system's certificate authorities.
  std::unique_ptr<BoundedJsonHttpClient> httpClient;
  // Only tests of time-outs shorten the budget.
  std::chrono::milliseconds requestTimeout = kBoundedJsonExchangeBudget;
};

class ControlPlaneApiClient {
 public:
  // Throws std::invalid_argument for a bad server URI, ControlPlaneProtocolException
  // "invalid_authentication_origin" for a bad origin.
  ControlPlaneApiClient(bool allowInsecureLoopback, const QUrl &serverUri, const QString &authenticationOrigin,
                        ControlPlaneApiClientOptions options = {});
  ~ControlPlaneApiClient();
  ControlPlaneApiClient(const ControlPlaneApiClient &) = delete;
  ControlPlaneApiClient &operator=(const ControlPlaneApiClient &) = delete;

  const QUrl &baseUri() const { return baseUri_; }
  const QString &authenticationOrigin() const { return authenticationOrigin_; }
  bool isClosed() const { return closed_; }

  // Shuts the HTTP client down at once; exchanges in flight end with a transport failure.
  void close();

  // The single request routine: expected status 200 or 201, method, path under "/v1/control-plane/".
  QCoro::Task<Json> requestJson(int expectedStatus, QByteArray method, QString path,
                                std::optional<SecretBytes> bearerToken = std::nullopt,
                                std::optional<Json> body = std::nullopt);

  // The session precheck of account-session endpoints: unexpired ("expired_account_session"), with an
  // account id, device key id and access token of the right form.
  static void validateActiveAccountSession(const AccountSession &session);

 private:
  QUrl baseUri_;
  QString authenticationOrigin_;
  std::unique_ptr<BoundedJsonHttpClient> http_;
  std::chrono::milliseconds requestTimeout_;
  bool closed_ = false;
};

// Values read from control-plane answers, for the endpoint files.
namespace controlplane {

// A UTC epoch-milliseconds field (isRepresentableEpochMs); otherwise `failure`.
qint64 epochMilliseconds(qint64 value, const ControlPlaneProtocolException &failure);
// The text of secret bytes that hold ASCII (a bearer token, a review password), for a form check.
QString secretAsciiText(const SecretBytes &token);

}  // namespace controlplane
}  // namespace qf
