#pragma once
// The one way into the operating system's push service: permission, the endpoint token and its
// changes, and notification taps. MethodChannelPlatformPushPort speaks the fixed channel protocol
// to the application's native layer (every call without arguments, every answer's shape checked),
// passes on the native layer's own failure codes and turns anything else into
// "native_push_unavailable"; it retries nothing. Events arrive as signals; a malformed event or a
// native stream error is an error signal and the stream goes on. After close() every operation
// fails with "native_push_closed". UI thread only.
#include "core/coded_exception.h"
#include "push/port/native_push_channels.h"
#include "push/port/push_models.h"

#include <QObject>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

namespace qf {

class PlatformPushException : public CodedException<std::string> {
 public:
  explicit PlatformPushException(std::string code) : CodedException("PlatformPushException", std::move(code)) {}
};

class PlatformPushPort : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~PlatformPushPort() override = default;

  // Prompts while the permission is undetermined; gives up after 65 s.
  virtual QCoro::Task<PlatformPushAuthorizationStatus> requestAuthorization() = 0;
  virtual QCoro::Task<PlatformPushAuthorizationStatus> authorizationStatus() = 0;
  virtual QCoro::Task<std::optional<PlatformPushToken>> currentToken() = 0;
  // The endpoint at once when known; otherwise it arrives through tokenChanged.
  virtual QCoro::Task<std::optional<PlatformPushToken>> startRegistration() = 0;
  virtual QCoro::Task<> stopRegistration() = 0;
  virtual QCoro::Task<std::optional<PlatformPushActivation>> coldStartActivation() = 0;
  virtual QCoro::Task<> close() = 0;

 signals:
  // None: the installation is no longer registered.
  void tokenChanged(const std::optional<qf::PlatformPushToken> &token);
  void tokenEventFailed(const QString &code);
  void activated(const qf::PlatformPushActivation &activation);
  void activationEventFailed(const QString &code);
};

class MethodChannelPlatformPushPort : public PlatformPushPort {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kAuthorizationTimeout{65'000};

  // Listens to both event channels from here on.
  explicit MethodChannelPlatformPushPort(std::shared_ptr<NativePushLayer> native,
                                         std::chrono::milliseconds authorizationTimeout = kAuthorizationTimeout,
                                         QObject *parent = nullptr);
  ~MethodChannelPlatformPushPort() override;

  QCoro::Task<PlatformPushAuthorizationStatus> requestAuthorization() override;
  QCoro::Task<PlatformPushAuthorizationStatus> authorizationStatus() override;
  QCoro::Task<std::optional<PlatformPushToken>> currentToken() override;
  QCoro::Task<std::optional<PlatformPushToken>> startRegistration() override;
  QCoro::Task<> stopRegistration() override;
  QCoro::Task<std::optional<PlatformPushActivation>> coldStartActivation() override;
  QCoro::Task<> close() override;
  bool isClosed() const { return closed_; }
  std::string printed() const { return "MethodChannelPlatformPushPort(fields: [REDACTED])"; }

  // A token payload: none for {"registered": false}; "invalid_native_push_response" for any other shape.
  static std::optional<PlatformPushToken> parseTokenPayload(const Json &payload);

 private:
  QCoro::Task<Json> invoke(QString method);
  static QCoro::Task<Json> sanitizedCall(std::shared_ptr<NativePushLayer> native, QString method);

  std::shared_ptr<NativePushLayer> native_;
  std::chrono::milliseconds authorizationTimeout_;
  bool closed_ = false;
  NativeEventSubscription tokenSubscription_;
  NativeEventSubscription activationSubscription_;
};

// The port over the production native layer of this build.
std::unique_ptr<PlatformPushPort> createProductionPlatformPushPort();

}  // namespace qf
