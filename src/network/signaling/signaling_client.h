#pragma once
// Joins one device of a confirmed pair to the relay at "/v1/signaling": one secure WebSocket,
// authorised by the pair credential as a bearer token, kept alive with its own pings, reconnected
// with jittered exponential back-off after a loss, and publishing states, decoded messages and
// transport errors synchronously. A generation counter guards every continuation. UI thread only.
#include "core/coded_exception.h"
#include "domain/pairing/pair_credential.h"
#include "network/signaling/signaling_message_codec.h"

#include <QByteArray>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qf {

enum class SignalingConnectionPhase { disconnected, connecting, connected, reconnecting, disposed };
QString signalingConnectionPhaseName(SignalingConnectionPhase phase);

struct SignalingConnectionState {
  SignalingConnectionPhase phase = SignalingConnectionPhase::disconnected;
  int reconnectAttempt = 0;
  // Only in the state published when a reconnect is scheduled.
  std::optional<std::chrono::microseconds> retryIn;
  bool operator==(const SignalingConnectionState &) const = default;
  std::string printed() const;
};

// what() is the message.
class SignalingTransportException : public CodedException<std::string> {
 public:
  SignalingTransportException(std::string code, std::string message, bool retryable);
  const std::string &message() const noexcept { return describe(); }
  bool retryable() const noexcept { return retryable_; }
  std::string printed() const;

  static SignalingTransportException clientDisposed();
  static SignalingTransportException notConnected();
  static SignalingTransportException sendFailed();
  static SignalingTransportException connectionFailed();
  static SignalingTransportException heartbeatTimeout();
  static SignalingTransportException reconnectExhausted();
  static SignalingTransportException invalidMessage(const std::string &protocolCode);

 private:
  bool retryable_;
};

struct SignalingReconnectPolicy {
  std::chrono::microseconds initialDelay{500'000};
  std::chrono::microseconds maximumDelay{15'000'000};
  int maximumAttempts = 8;
  double jitterRatio = 0.2;
  // std::invalid_argument "Invalid signaling reconnect policy" for a jitter ratio outside 0..1.
  void validate() const;
  // std::invalid_argument "attempt and randomUnit are out of range" below attempt 1 or outside [0, 1].
  std::chrono::microseconds delayForAttempt(int attempt, double randomUnit) const;
};

struct SignalingSocketRequest {
  QUrl uri;
  std::vector<std::pair<QByteArray, QByteArray>> headers;
  std::chrono::milliseconds connectTimeout{12'000};
  // Header values are never printed.
  std::string printed() const;
};

// The WebSocket address of `path` (e.g. "/v1/signaling") under a validated origin: https and wss
// become wss, http and ws become ws, and a trailing slash of the origin's path is dropped.
QUrl signalingSocketUri(const QUrl &origin, const QString &path);

// One open WebSocket as the client sees it.
class SignalingSocket : public QObject {
  Q_OBJECT

 public:
  ~SignalingSocket() override = default;
  // False when the socket refuses the frame.
  virtual bool send(const QString &text) = 0;
  virtual QCoro::Task<void> close(int code, QString reason) = 0;
  // Frames and ends that arrived before the owner listened are held until it calls this once.
  virtual void startDelivery() = 0;

 signals:
  void frameReceived(const qf::SignalingFrame &frame);
  void failed();
  void ended();
};

using SignalingSocketFactory =
    std::function<QCoro::Task<std::unique_ptr<SignalingSocket>>(SignalingSocketRequest request)>;
// Opens a WebSocket with the request's headers and no transport-level ping, waiting at most its
// connect time-out; any failure closes what was opened and throws "connection_failed". `tls` is the
// configuration to verify the server with (the system's by default).
SignalingSocketFactory nativeSignalingSocketFactory(std::optional<QSslConfiguration> tls = std::nullopt);
QCoro::Task<std::unique_ptr<SignalingSocket>> defaultNativeSignalingSocketFactory(SignalingSocketRequest request);

// A cancellable pending callback; destroying it cancels it too.
class SignalingScheduledTask {
 public:
  virtual ~SignalingScheduledTask() = default;
  virtual void cancel() = 0;
};
class SignalingScheduler {
 public:
  virtual ~SignalingScheduler() = default;
  virtual std::unique_ptr<SignalingScheduledTask> schedule(std::chrono::microseconds delay,
                                                           std::function<void()> callback) = 0;
  // First fires one interval after it is scheduled.
  virtual std::unique_ptr<SignalingScheduledTask> schedulePeriodic(std::chrono::microseconds interval,
                                                                   std::function<void()> callback) = 0;
};
// The event loop's timers; `timeScale` divides every delay (tests compress time with it).
class TimerSignalingScheduler final : public SignalingScheduler {
 public:
  explicit TimerSignalingScheduler(double timeScale = 1.0) : timeScale_(timeScale) {}
  std::unique_ptr<SignalingScheduledTask> schedule(std::chrono::microseconds delay,
                                                   std::function<void()> callback) override;
  std::unique_ptr<SignalingScheduledTask> schedulePeriodic(std::chrono::microseconds interval,
                                                           std::function<void()> callback) override;

 private:
  double timeScale_;
};

// The replaceable collaborators of a client, with their production values.
struct SignalingClientCollaborators {
  SignalingSocketFactory socketFactory = defaultNativeSignalingSocketFactory;
  SignalingReconnectPolicy reconnectPolicy;
  std::shared_ptr<SignalingScheduler> scheduler = std::make_shared<TimerSignalingScheduler>();
  // A uniform real in [0, 1); the secure generator when empty.
  std::function<double()> randomUnit;
};

class SignalingClient : public QObject {
  Q_OBJECT

 public:
  using Collaborators = SignalingClientCollaborators;

  static constexpr std::chrono::seconds kHeartbeatInterval{20};
  static constexpr std::chrono::seconds kHeartbeatDeadline{8};
  static constexpr std::chrono::seconds kConnectTimeout{12};

  // std::invalid_argument for a base URI that is not a secure origin (an http or ws loopback origin
  // only with `allowInsecureLoopback`), a credential that breaks the pairing rules, or a bad policy.
  SignalingClient(const QUrl &baseUri, PairCredential credential, bool allowInsecureLoopback,
                  Collaborators collaborators = SignalingClientCollaborators());
  ~SignalingClient() override;

  // Completes when the first open attempt has ended, connected or with a reconnect scheduled.
  QCoro::Task<void> connect();
  QCoro::Task<void> send(const SignalingMessage &message);
  QCoro::Task<void> disconnect();
  // Final; waits for an open still in flight (bounded by its connect time-out) and for quiet closes,
  // so the client may be destroyed once it completes. Destroy a client only after dispose().
  QCoro::Task<void> dispose();

  SignalingConnectionState state() const { return state_; }
  const PairCredentialIdentity &identity() const { return identity_; }
  SignalingSocketRequest socketRequest() const;

 signals:
  void stateChanged(const qf::SignalingConnectionState &state);
  void messageReceived(const std::shared_ptr<const qf::SignalingMessage> &message);
  void errorOccurred(const qf::SignalingTransportException &error);
  // An open attempt has ended (internal: lets dispose() outwait it).
  void openingEnded();

 private:
  QCoro::Task<void> openConnection(bool reconnect);
  void onFrame(quint64 generation, const SignalingFrame &frame);
  void onLoss(quint64 generation, const char *reason);
  void scheduleReconnect();
  void startHeartbeat();
  void heartbeatTick();
  void cancelHeartbeat();
  std::unique_ptr<SignalingSocket> detach();
  void closeQuietly(std::unique_ptr<SignalingSocket> socket, int code, const char *reason);
  void publish(SignalingConnectionState state);
  void publishError(const SignalingTransportException &error);

  QUrl baseUri_;
  PairCredential credential_;
  PairCredentialIdentity identity_;
  Collaborators collaborators_;
  const SignalingMessageCodec &codec_ = SignalingMessageCodec::shared();

  SignalingConnectionState state_;
  bool wanted_ = false;
  bool opening_ = false;
  bool disposed_ = false;
  quint64 generation_ = 0;
  int attempts_ = 0;
  quint64 heartbeatCounter_ = 0;
  std::optional<QString> pendingNonce_;
  std::unique_ptr<SignalingSocket> socket_;
  std::unique_ptr<SignalingScheduledTask> heartbeatTask_;
  std::unique_ptr<SignalingScheduledTask> deadlineTask_;
  std::unique_ptr<SignalingScheduledTask> reconnectTask_;
  // Sockets being closed quietly, kept alive until their close has ended.
  std::vector<std::shared_ptr<SignalingSocket>> closing_;
};

}  // namespace qf
