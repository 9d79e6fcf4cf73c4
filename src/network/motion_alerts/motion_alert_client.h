#pragma once
// The motion-alert client of the control plane: a camera's signed publish and a Space's feed read,
// over the shared bounded JSON transport with this feature's own caps (answers 256 KiB, requests
// 16 KiB), one 12-second budget per exchange and its own error model. Every answer is checked
// against the request that caused it before a record is returned. Failures:
// ControlPlaneMotionAlertApiException (transport and status; retryable and Retry-After for the
// caller's retry rules) and ControlPlaneProtocolException (every malformed, oversized or mismatching
// answer and every invalid input). The server's error text is never read. UI thread only;
// publishes and feed reads may overlap on the one HTTP client.
#include "core/coded_exception.h"
#include "core/secret_bytes.h"
#include "core/strict_json.h"
#include "network/motion_alerts/motion_alert_wire.h"
#include "security/account/account_session.h"

#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qf {

class BoundedJsonHttpClient;
class CameraDeviceIdentity;

inline constexpr qint64 kMotionAlertResponseCapBytes = 262'144;
inline constexpr qint64 kMotionAlertRequestCapBytes = 16'384;

// what() is the fixed message of the code.
class ControlPlaneMotionAlertApiException : public CodedException<std::string> {
 public:
  ControlPlaneMotionAlertApiException(std::string code, std::optional<int> statusCode, bool retryable,
                                      std::optional<std::chrono::seconds> retryAfter = std::nullopt);
  std::optional<int> statusCode() const noexcept { return statusCode_; }
  bool retryable() const noexcept { return retryable_; }
  std::optional<std::chrono::seconds> retryAfter() const noexcept { return retryAfter_; }
  const char *message() const noexcept { return what(); }
  std::string printed() const;

  // The refusal of an unexpected status (Retry-After only for 429).
  static ControlPlaneMotionAlertApiException forStatus(int status, std::optional<std::chrono::seconds> retryAfter);

 private:
  std::optional<int> statusCode_;
  bool retryable_;
  std::optional<std::chrono::seconds> retryAfter_;
};

// The readers of the two answers, apart from the exchange (the client, the probe and the fuzz
// target use them). `nowEpochMs` is the local clock: an answer time may lie at most 60 s after it.
ControlPlaneMotionAlertPublication decodeMotionAlertPublication(const Json &answer,
                                                                const ControlPlaneMotionAlertPublishAttempt &attempt,
                                                                qint64 nowEpochMs);
ControlPlaneMotionAlertFeed decodeMotionAlertFeed(const Json &answer, const QString &spaceId,
                                                  const std::optional<ControlPlaneMotionAlertCursor> &after, int limit,
                                                  qint64 nowEpochMs);

struct ControlPlaneMotionAlertClientOptions {
  // The HTTP client; without one the operating system's certificate authorities are trusted.
  std::unique_ptr<BoundedJsonHttpClient> httpClient;
  // UTC epoch milliseconds; the wall clock when empty.
  std::function<qint64()> nowEpochMs;
  // Only tests of time-outs shorten it.
  std::chrono::milliseconds requestTimeout{12'000};
};

class ControlPlaneMotionAlertClient {
 public:
  // Throws std::invalid_argument for a bad server origin, ControlPlaneProtocolException
  // "invalid_authentication_origin" for a bad authentication origin.
  ControlPlaneMotionAlertClient(bool allowInsecureLoopback, const QUrl &serverOrigin, QString authenticationOrigin,
                                ControlPlaneMotionAlertClientOptions options = {});
  ~ControlPlaneMotionAlertClient();
  ControlPlaneMotionAlertClient(const ControlPlaneMotionAlertClient &) = delete;
  ControlPlaneMotionAlertClient &operator=(const ControlPlaneMotionAlertClient &) = delete;

  const QString &authenticationOrigin() const { return authenticationOrigin_; }

  // An alert without a clip (a fresh random event-key digest) bound to this client's origin.
  ControlPlaneMotionAlertPublishAttempt createPublishAttempt(QString cameraId, qint64 cameraRevision,
                                                             QByteArray deviceFingerprintSha256, QString deviceKeyId,
                                                             QDateTime occurredAtUtc, QString spaceId) const;
  // An alert bound to a clip's event-key digest.
  ControlPlaneMotionAlertPublishAttempt createBoundPublishAttempt(QString cameraId, qint64 cameraRevision,
                                                                  QByteArray deviceFingerprintSha256,
                                                                  QString deviceKeyId, QByteArray eventKeyDigestSha256,
                                                                  QDateTime occurredAtUtc, QString spaceId) const;

  QCoro::Task<ControlPlaneMotionAlertPublication> publish(ControlPlaneMotionAlertPublishAttempt attempt,
                                                          const CameraDeviceIdentity &identity);
  QCoro::Task<ControlPlaneMotionAlertFeed> fetchFeed(SecretBytes accessToken,
                                                     std::optional<ControlPlaneMotionAlertCursor> after,
                                                     bool encryptedMediaOnly, int limit, QString spaceId);
  void close();
  bool isClosed() const { return *closed_; }

 private:
  QCoro::Task<Json> requestJson(int expectedStatus, QByteArray method, QUrl uri, std::optional<SecretBytes> bearer,
                                std::optional<Json> body);

  QUrl baseUri_;
  QString authenticationOrigin_;
  std::unique_ptr<BoundedJsonHttpClient> http_;
  std::function<qint64()> now_;
  std::chrono::milliseconds requestTimeout_;
  std::shared_ptr<bool> closed_ = std::make_shared<bool>(false);
};

// A feed read with the device's account session, signed in again once when the server refuses the
// token with 401.
class ControlPlaneMotionAlertFeedService {
 public:
  using SessionLoader = std::function<QCoro::Task<std::optional<AccountSession>>()>;
  using SessionRefresher = std::function<QCoro::Task<AccountSession>()>;

  ControlPlaneMotionAlertFeedService(ControlPlaneMotionAlertClient &client, SessionLoader loadSession,
                                     SessionRefresher refreshSession);

  // std::logic_error "An active account session is required." without a session;
  // ControlPlaneProtocolException "motion_alert_session_scope_mismatch" when the fresh session is
  // for another account, device key or Space.
  QCoro::Task<ControlPlaneMotionAlertFeed> fetchFeed(std::optional<ControlPlaneMotionAlertCursor> after, int limit,
                                                     QString spaceId, bool encryptedMediaOnly = false);

 private:
  ControlPlaneMotionAlertClient &client_;
  SessionLoader loadSession_;
  SessionRefresher refreshSession_;
};

}  // namespace qf
