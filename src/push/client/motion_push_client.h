#pragma once
// The control plane's motion-push endpoints (status, challenge, signed completion, endpoint
// reconciliation) over the shared bounded JSON transport: requests at most 16 KiB, answers at most
// 64 KiB, one 12-second budget per request, no redirects. Failures: ControlPlaneMotionPushApiException
// (transport and status; `retryable` and `retryAfter` for the caller's retry rules) and
// ControlPlaneProtocolException (every malformed or mismatching answer). The server's error text is
// never read. ControlPlaneMotionPushRegistrationService runs each operation under the stored account
// session, signing in again once on 401. UI thread only; requests may overlap.
#include "core/strict_json.h"
#include "push/client/motion_push_wire.h"
#include "security/account/account_session.h"
#include "security/identity/account_device_identity.h"

#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qf {

class BoundedJsonHttpClient;

inline constexpr qint64 kMotionPushResponseCapBytes = 65'536;
inline constexpr qint64 kMotionPushRequestCapBytes = 16'384;

struct ControlPlaneMotionPushClientOptions {
  // The HTTP client; without one the operating system's certificate authorities are trusted.
  std::unique_ptr<BoundedJsonHttpClient> httpClient;
  std::chrono::milliseconds requestTimeout{12'000};
};

class ControlPlaneMotionPushClient {
 public:
  // Throws std::invalid_argument for a bad server origin, ControlPlaneProtocolException
  // "invalid_authentication_origin" for a bad authentication origin.
  ControlPlaneMotionPushClient(bool allowInsecureLoopback, const QUrl &serverOrigin, QString authenticationOrigin,
                               ControlPlaneMotionPushClientOptions options = {});
  ~ControlPlaneMotionPushClient();
  ControlPlaneMotionPushClient(const ControlPlaneMotionPushClient &) = delete;
  ControlPlaneMotionPushClient &operator=(const ControlPlaneMotionPushClient &) = delete;

  const QString &authenticationOrigin() const { return authenticationOrigin_; }

  QCoro::Task<ControlPlaneMotionPushRegistrationStatus> fetchStatus(AccountSession session);
  QCoro::Task<ControlPlaneMotionPushRegistrationChallenge> createChallenge(
      ControlPlaneMotionPushRegistrationAttempt attempt, AccountSession session);
  QCoro::Task<ControlPlaneMotionPushRegistrationReceipt> complete(ControlPlaneMotionPushRegistrationAttempt attempt,
                                                                  ControlPlaneMotionPushRegistrationChallenge challenge,
                                                                  AccountDeviceIdentity identity,
                                                                  AccountSession session);
  QCoro::Task<ControlPlaneMotionPushEndpointReconciliation> reconcileEndpoint(PlatformPushToken token,
                                                                              AccountSession session);
  void close();
  bool isClosed() const { return *closed_; }

 private:
  enum class Answer { challenge, receipt, status, reconciliation };
  QCoro::Task<Json> requestJson(int expectedStatus, QByteArray method, QString path, const AccountSession &session,
                                std::optional<Json> body);

  QUrl baseUri_;
  QString authenticationOrigin_;
  std::unique_ptr<BoundedJsonHttpClient> http_;
  std::chrono::milliseconds requestTimeout_;
  std::shared_ptr<bool> closed_ = std::make_shared<bool>(false);
};

class ControlPlaneMotionPushRegistrationService {
 public:
  using SessionLoader = std::function<QCoro::Task<std::optional<AccountSession>>()>;
  using SessionAuthenticator = std::function<QCoro::Task<AccountSession>()>;
  using IdentityLoader = std::function<QCoro::Task<std::optional<AccountDeviceIdentity>>()>;

  ControlPlaneMotionPushRegistrationService(ControlPlaneMotionPushClient &client, SessionLoader loadSession,
                                            SessionAuthenticator authenticate, IdentityLoader loadIdentity);

  // std::logic_error "An active account session is required." without a stored session, and
  // "The enrolled account-device identity is required." without an identity.
  QCoro::Task<ControlPlaneMotionPushRegistrationReceipt> upsert(PlatformPushToken token, qint64 expectedRevision,
                                                                QByteArray idempotencyKey);
  QCoro::Task<ControlPlaneMotionPushRegistrationReceipt> revoke(qint64 expectedRevision, QByteArray idempotencyKey);
  QCoro::Task<ControlPlaneMotionPushRegistrationStatus> status();
  QCoro::Task<ControlPlaneMotionPushEndpointReconciliation> reconcile(PlatformPushToken token);

 private:
  template <typename T>
  QCoro::Task<T> withSession(std::function<QCoro::Task<T>(AccountSession)> operation);
  QCoro::Task<AccountSession> refreshedBoundTo(AccountSession session);
  QCoro::Task<ControlPlaneMotionPushRegistrationReceipt> execute(ControlPlaneMotionPushRegistrationAttempt attempt);

  ControlPlaneMotionPushClient &client_;
  SessionLoader loadSession_;
  SessionAuthenticator authenticate_;
  IdentityLoader loadIdentity_;
};

}  // namespace qf
