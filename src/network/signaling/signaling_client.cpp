/*
 * Keeps a relay WebSocket open for as long as its owner wants one. connect() leads through
 * openConnection() to the socket factory, and the new socket holds its events until the client has
 * subscribed and calls startDelivery(); frames then pass through the codec in onFrame() to
 * listeners. Socket errors, undecodable frames, refused sends and missed pongs converge on
 * onLoss(), which detaches the socket and lets scheduleReconnect() arm a timer that opens again.
 * Callbacks carry the generation_ they were made under and do nothing once it has moved on.
 * dispose() comes last and waits for work that would still resume into the client.
 */
#include "network/signaling/signaling_client.h"

#include "core/async/next_signal.h"
#include "core/secure_random_bytes.h"
#include "domain/pairing/pairing_values.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>

#include <QCoroTask>

#include <cmath>
#include <cstring>

namespace qf {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Longest wait for the peer to finish a close before the socket is aborted. connect() and
// dispose() also add it to the connect time-out when they wait for an open to end.
constexpr milliseconds kQuietCloseBound{2'000};

bool isLoopbackHost(const QString &host) {
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
  const QHostAddress address(host);
  return !address.isNull() && address.isLoopback();
}

// Keeps the top 53 of 64 random bits, as many as a double holds exactly, and scales them by 2^-53.
// The result runs from 0 to 1 - 2^-53, so it never reaches 1.
double secureRandomUnit() {
  const QByteArray bytes = secureRandomBytes(8);
  quint64 value = 0;
  std::memcpy(&value, bytes.constData(), sizeof(value));
  return static_cast<double>(value >> 11) * 0x1.0p-53;
}

// Adapts a QWebSocket to SignalingSocket and queues its events, in order of arrival, until
// startDelivery(). Without the queue, a frame arriving between the handshake and the client's
// subscription would be emitted to nobody.
class NativeSignalingSocket final : public SignalingSocket {
 public:
  explicit NativeSignalingSocket(std::unique_ptr<QWebSocket> socket) : socket_(std::move(socket)) {
    QObject::connect(socket_.get(), &QWebSocket::textMessageReceived, this, [this](const QString &text) {
      deliver(Event{SignalingFrame(text), EventKind::frame});
    });
    QObject::connect(socket_.get(), &QWebSocket::binaryMessageReceived, this, [this](const QByteArray &bytes) {
      deliver(Event{SignalingFrame(bytes), EventKind::frame});
    });
    // Failures and ends go through the same queue as frames, so a held loss is not reported ahead
    // of frames that came before it. Their empty frame is only a filler that emitEvent() does not
    // read.
    QObject::connect(socket_.get(), qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this] {
      deliver(Event{SignalingFrame(QString()), EventKind::failed});
    });
    QObject::connect(socket_.get(), &QWebSocket::disconnected, this, [this] {
      deliver(Event{SignalingFrame(QString()), EventKind::ended});
    });
  }
  ~NativeSignalingSocket() override {
    // Disconnecting first keeps signals raised by abort() from calling back into an object that is
    // being destroyed.
    socket_->disconnect(this);
    socket_->abort();
  }

  QWebSocket *webSocket() const { return socket_.get(); }

  // The queue is swapped into a local vector, so the loop does not depend on members that a slot
  // could cause to be destroyed. The QPointer is checked before each event and ends the loop if an
  // earlier one led to this object's deletion.
  void startDelivery() override {
    delivering_ = true;
    std::vector<Event> held;
    held.swap(held_);
    QPointer<NativeSignalingSocket> alive(this);
    for (const Event &event : held) {
      if (!alive) return;
      emitEvent(event);
    }
  }
  bool send(const QString &text) override {
    if (socket_->state() != QAbstractSocket::ConnectedState) return false;
    // Success means the whole text was taken. The count is in UTF-8 bytes, so it is compared with
    // the encoded size and not text.size(): "é" is one QChar but two bytes.
    return socket_->sendTextMessage(text) == text.toUtf8().size();
  }

  QCoro::Task<void> close(int code, QString reason) override {
    // An unconnected socket would emit no further disconnected signal, and waiting for one would
    // use up the full two seconds.
    if (socket_->state() == QAbstractSocket::UnconnectedState) co_return;
    // The wait is set up before close() is called, so a disconnected signal raised during that
    // call is not missed.
    auto closed = nextSignal(socket_.get(), &QWebSocket::disconnected, kQuietCloseBound);
    socket_->close(static_cast<QWebSocketProtocol::CloseCode>(code), reason);
    co_await std::move(closed);
    // The peer did not complete the close in time, so the connection is dropped without it.
    if (socket_->state() != QAbstractSocket::UnconnectedState) socket_->abort();
  }

 private:
  enum class EventKind { frame, failed, ended };
  struct Event {
    SignalingFrame frame;
    EventKind kind;
  };
  void deliver(Event event) {
    if (!delivering_) {
      held_.push_back(std::move(event));
      return;
    }
    emitEvent(event);
  }
  void emitEvent(const Event &event) {
    switch (event.kind) {
      case EventKind::frame: emit frameReceived(event.frame); break;
      case EventKind::failed: emit failed(); break;
      case EventKind::ended: emit ended(); break;
    }
  }

  std::unique_ptr<QWebSocket> socket_;
  bool delivering_ = false;
  std::vector<Event> held_;
};

// Takes its arguments by value because the coroutine uses them across suspensions, when a caller's
// own objects may be gone. It returns a connected socket or throws; on the throwing path the
// unwinding frame destroys the socket.
QCoro::Task<std::unique_ptr<SignalingSocket>> openNativeSocket(SignalingSocketRequest request,
                                                               std::optional<QSslConfiguration> tls) {
  auto socket = std::make_unique<QWebSocket>();
  // Listening starts before the handshake ends: a relay may send its first frame at once.
  auto opened = std::make_unique<NativeSignalingSocket>(std::move(socket));
  QWebSocket *raw = opened->webSocket();
  if (tls) raw->setSslConfiguration(*tls);
  QNetworkRequest networkRequest(request.uri);
  for (const auto &[name, value] : request.headers) networkRequest.setRawHeader(name, value);
  // One clock covers the whole attempt, not each state change. With a 12 s limit, a change after 3
  // s leaves at most 9 s for the next wait.
  QElapsedTimer elapsed;
  elapsed.start();
  raw->open(networkRequest);
  while (raw->state() != QAbstractSocket::ConnectedState) {
    const milliseconds left = request.connectTimeout - milliseconds(elapsed.elapsed());
    if (left <= milliseconds(0)) break;
    auto changed = nextSignal(raw, &QWebSocket::stateChanged, left);
    const SignalWait outcome = co_await std::move(changed);
    // Falling back to unconnected means the attempt has failed, so the loop stops at once and does
    // not sit out the remaining time.
    if (outcome != SignalWait::emitted || raw->state() == QAbstractSocket::UnconnectedState) break;
  }
  if (raw->state() != QAbstractSocket::ConnectedState) {
    raw->abort();
    throw SignalingTransportException::connectionFailed();
  }
  std::unique_ptr<SignalingSocket> result = std::move(opened);
  co_return result;
}

// Owns one running QTimer. Destroying the task stops the timer, so resetting the pointer that
// holds it is how the client cancels a callback.
class TimerTask final : public SignalingScheduledTask {
 public:
  TimerTask(microseconds delay, bool periodic, std::function<void()> callback, double scale) : timer_(new QTimer()) {
    timer_->setSingleShot(!periodic);
    timer_->setTimerType(Qt::PreciseTimer);
    // Converts microseconds to whole milliseconds after dividing by the scale: 500'000 us gives
    // 500 ms at scale 1 and 50 ms at scale 10. Delays that round to 0 fire on a coming turn of the
    // event loop.
    const auto scaled = static_cast<qint64>(std::llround(static_cast<double>(delay.count()) / 1000.0 / scale));
    timer_->setInterval(static_cast<int>(std::max<qint64>(0, scaled)));
    QObject::connect(timer_, &QTimer::timeout, timer_, std::move(callback));
    timer_->start();
  }
  // The callback may destroy its own task: the timer goes on the next turn of the loop.
  ~TimerTask() override {
    timer_->stop();
    timer_->disconnect();
    timer_->deleteLater();
  }
  void cancel() override { timer_->stop(); }

 private:
  QTimer *timer_;
};

}  // namespace

QString signalingConnectionPhaseName(SignalingConnectionPhase phase) {
  switch (phase) {
    case SignalingConnectionPhase::disconnected: return QStringLiteral("disconnected");
    case SignalingConnectionPhase::connecting: return QStringLiteral("connecting");
    case SignalingConnectionPhase::connected: return QStringLiteral("connected");
    case SignalingConnectionPhase::reconnecting: return QStringLiteral("reconnecting");
    case SignalingConnectionPhase::disposed: return QStringLiteral("disposed");
  }
  // Reached only by a value outside the five enumerators; it yields a null string.
  return {};
}

std::string SignalingConnectionState::printed() const {
  return "SignalingConnectionState(phase: " + signalingConnectionPhaseName(phase).toStdString() +
         ", reconnectAttempt: " + std::to_string(reconnectAttempt) +
         ", retryIn: " + (retryIn ? std::to_string(retryIn->count()) + "us" : std::string("null")) + ")";
}

SignalingTransportException::SignalingTransportException(std::string code, std::string message, bool retryable)
    : CodedException(std::move(code), ExceptionText{std::move(message)}), retryable_(retryable) {}

std::string SignalingTransportException::printed() const {
  return "SignalingTransportException(code: " + code() + ", retryable: " + (retryable_ ? "true" : "false") +
         ", message: " + message() + ")";
}

SignalingTransportException SignalingTransportException::clientDisposed() {
  return {"client_disposed", "The signaling client is disposed.", false};
}
SignalingTransportException SignalingTransportException::notConnected() {
  return {"not_connected", "The signaling connection is not active.", true};
}
SignalingTransportException SignalingTransportException::sendFailed() {
  return {"send_failed", "The signaling message could not be sent.", true};
}
SignalingTransportException SignalingTransportException::connectionFailed() {
  return {"connection_failed", "The signaling service could not be reached.", true};
}
SignalingTransportException SignalingTransportException::heartbeatTimeout() {
  return {"heartbeat_timeout", "The signaling heartbeat timed out.", true};
}
SignalingTransportException SignalingTransportException::reconnectExhausted() {
  return {"reconnect_exhausted", "The signaling service remained unavailable.", false};
}
// Passes the codec's own code through, so code() tells which protocol rule failed while the
// message text stays the same.
SignalingTransportException SignalingTransportException::invalidMessage(const std::string &protocolCode) {
  return {protocolCode, "The signaling service sent an invalid message.", false};
}

void SignalingReconnectPolicy::validate() const {
  // The jitter test is written as a negated range so that NaN, which fails both comparisons, is
  // rejected too. Zero attempts is valid and means that the first failure gives up at once.
  if (!(jitterRatio >= 0.0 && jitterRatio <= 1.0) || maximumAttempts < 0 || initialDelay.count() < 0 ||
      maximumDelay < initialDelay) {
    throw std::invalid_argument("Invalid signaling reconnect policy");
  }
}

microseconds SignalingReconnectPolicy::delayForAttempt(int attempt, double randomUnit) const {
  if (attempt < 1 || !(randomUnit >= 0.0 && randomUnit <= 1.0)) {
    throw std::invalid_argument("attempt and randomUnit are out of range");
  }
  // Bounds the factor to 2^30 however large the attempt number gets.
  const int exponent = std::min(attempt - 1, 30);
  const double base = std::min(static_cast<double>(initialDelay.count()) * std::ldexp(1.0, exponent),
                               static_cast<double>(maximumDelay.count()));
  const double jittered = std::llround(base * (1.0 + jitterRatio * (2.0 * randomUnit - 1.0)));
  // Clamped again because jitter is applied after the cap: a 15 s base could become 18 s. At the
  // cap, jitter can therefore only shorten the delay.
  return microseconds(static_cast<qint64>(std::clamp(jittered, 0.0, static_cast<double>(maximumDelay.count()))));
}

std::string SignalingSocketRequest::printed() const {
  std::string names;
  for (const auto &[name, value] : headers) {
    if (!names.empty()) names += ", ";
    names += name.toStdString();
  }
  return "SignalingSocketRequest(uri: " + uri.toString().toStdString() +
         ", connectTimeout: " + std::to_string(connectTimeout.count()) + "ms, headerNames: [" + names + "])";
}

SignalingSocketFactory nativeSignalingSocketFactory(std::optional<QSslConfiguration> tls) {
  // The lambda keeps its own copy of the TLS configuration, so the factory can be called again for
  // every reconnect.
  return [tls](SignalingSocketRequest request) { return openNativeSocket(std::move(request), tls); };
}

QCoro::Task<std::unique_ptr<SignalingSocket>> defaultNativeSignalingSocketFactory(SignalingSocketRequest request) {
  return openNativeSocket(std::move(request), std::nullopt);
}

std::unique_ptr<SignalingScheduledTask> TimerSignalingScheduler::schedule(microseconds delay,
                                                                          std::function<void()> callback) {
  return std::make_unique<TimerTask>(delay, false, std::move(callback), timeScale_);
}

std::unique_ptr<SignalingScheduledTask> TimerSignalingScheduler::schedulePeriodic(microseconds interval,
                                                                                  std::function<void()> callback) {
  return std::make_unique<TimerTask>(interval, true, std::move(callback), timeScale_);
}

// The client -----------------------------------------------------------------------------------------

SignalingClient::SignalingClient(const QUrl &baseUri, PairCredential credential, bool allowInsecureLoopback,
                                 Collaborators collaborators)
    : baseUri_(baseUri),
      credential_(std::move(credential)),
      identity_(credential_),
      collaborators_(std::move(collaborators)) {
  const QString scheme = baseUri.scheme();
  const bool secure = scheme == QLatin1String("https") || scheme == QLatin1String("wss");
  // Plain http or ws needs both the caller's permission and a loopback host; either one alone is
  // refused.
  const bool insecure = allowInsecureLoopback && (scheme == QLatin1String("http") || scheme == QLatin1String("ws")) &&
                        isLoopbackHost(baseUri.host());
  // A path is allowed here and survives in the socket address. A query is refused because
  // socketRequest() sets its own, which would replace it.
  if (!baseUri.isValid() || !(secure || insecure) || baseUri.host().isEmpty() || !baseUri.userInfo().isEmpty() ||
      baseUri.hasQuery() || baseUri.hasFragment()) {
    throw std::invalid_argument("baseUri: must be a secure origin without user info, query, or fragment");
  }
  // These checks and the policy check throw out of the constructor, so a client that exists has
  // passed them all and the later code does not repeat them.
  validateAccessToken(
      std::span<const std::uint8_t>(credential_.accessToken().data(), credential_.accessToken().size()));
  validatePairId(credential_.pairId());
  validateDeviceId(credential_.deviceId());
  collaborators_.reconnectPolicy.validate();
  // Empty collaborators are filled in here, so the rest of the class calls them without checking.
  // randomUnit is empty by default and gets its generator this way.
  if (!collaborators_.socketFactory) collaborators_.socketFactory = defaultNativeSignalingSocketFactory;
  if (!collaborators_.scheduler) collaborators_.scheduler = std::make_shared<TimerSignalingScheduler>();
  if (!collaborators_.randomUnit) collaborators_.randomUnit = secureRandomUnit;
}

// Makes outstanding generations stale and cancels the timers, but waits for nothing. Coroutines
// still suspended are dispose()'s concern.
SignalingClient::~SignalingClient() {
  ++generation_;
  cancelHeartbeat();
  reconnectTask_.reset();
}

QUrl signalingSocketUri(const QUrl &origin, const QString &path) {
  QUrl uri = origin;
  const QString scheme = uri.scheme();
  if (scheme == QLatin1String("https") || scheme == QLatin1String("wss")) {
    uri.setScheme(QStringLiteral("wss"));
  } else if (scheme == QLatin1String("http") || scheme == QLatin1String("ws")) {
    uri.setScheme(QStringLiteral("ws"));
  } else {
    // The constructor admits only the four schemes above, so a client's own address cannot get
    // here.
    throw std::logic_error("validated socket URI has an invalid scheme");
  }
  // The given path brings its own leading slash, so one at the end of the base is dropped:
  // "/base/" plus "/v1/signaling" gives "/base/v1/signaling", and "/" gives just "/v1/signaling".
  QString base = uri.path();
  if (base == QLatin1String("/")) {
    base.clear();
  } else if (base.endsWith(QLatin1Char('/'))) {
    base.chop(1);
  }
  uri.setPath(base + path);
  return uri;
}

// Built afresh for each attempt. The pair and device ids travel in the query, the access token
// only in the header.
SignalingSocketRequest SignalingClient::socketRequest() const {
  QUrl uri = signalingSocketUri(baseUri_, QStringLiteral("/v1/signaling"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("pairId"), credential_.pairId());
  query.addQueryItem(QStringLiteral("deviceId"), credential_.deviceId());
  uri.setQuery(query);
  SignalingSocketRequest request;
  request.uri = uri;
  const auto &token = credential_.accessToken();
  request.headers.emplace_back(QByteArrayLiteral("Authorization"),
                               QByteArrayLiteral("Bearer ") + QByteArray(reinterpret_cast<const char *>(token.data()),
                                                                         static_cast<qsizetype>(token.size())));
  request.connectTimeout = kConnectTimeout;
  return request;
}

// Stores the state before emitting, so a slot that asks state() sees the value it was told about.
// Directly connected slots run before this returns and may call back into the client, so callers
// that go on to use the socket must check it again.
void SignalingClient::publish(SignalingConnectionState state) {
  state_ = std::move(state);
  emit stateChanged(state_);
}

void SignalingClient::publishError(const SignalingTransportException &error) { emit errorOccurred(error); }

// Starts an open only from a resting state. When connected, or while an attempt or retry is
// already under way, it just records that a connection is wanted and returns.
QCoro::Task<void> SignalingClient::connect() {
  if (disposed_) throw SignalingTransportException::clientDisposed();
  wanted_ = true;
  if (opening_ && state_.phase == SignalingConnectionPhase::disconnected) {
    // An open that disconnect() superseded is still ending and will close what it opened: wait for
    // it, then open afresh, or this connect would rely on an attempt that no longer counts.
    auto ended = nextSignal(this, &SignalingClient::openingEnded, kConnectTimeout + kQuietCloseBound);
    co_await std::move(ended);
    // disconnect() or dispose() may have run during the wait, and then this call has nothing left
    // to do.
    if (disposed_ || !wanted_) co_return;
  }
  if (!opening_ && state_.phase != SignalingConnectionPhase::connected &&
      state_.phase != SignalingConnectionPhase::reconnecting) {
    // An explicit connect starts with a full retry budget, even after an earlier run used it up.
    attempts_ = 0;
    auto opening = openConnection(false);
    co_await std::move(opening);
  }
}

// Makes one attempt; `reconnect` only chooses the phase that is published. opening_ keeps two
// attempts from overlapping.
QCoro::Task<void> SignalingClient::openConnection(bool reconnect) {
  if (disposed_ || !wanted_ || opening_) co_return;
  opening_ = true;
  reconnectTask_.reset();
  // From here on, callbacks made for an earlier connection no longer match and are ignored.
  const quint64 generation = ++generation_;
  publish({reconnect ? SignalingConnectionPhase::reconnecting : SignalingConnectionPhase::connecting, attempts_,
           std::nullopt});
  std::unique_ptr<SignalingSocket> socket;
  bool failed = false;
  try {
    auto opening = collaborators_.socketFactory(socketRequest());
    socket = co_await std::move(opening);
  } catch (...) {
    // Only noted here, so that success and failure share the same end: opening_ is cleared and
    // openingEnded is emitted on both paths.
    failed = true;
  }
  opening_ = false;
  // What follows runs before any waiter resumes: a disposing client sees this open fully ended.
  emit openingEnded();
  if (failed || !socket) {
    // A failure that disconnect() has superseded stays silent and must not start a retry.
    if (!disposed_ && generation == generation_) {
      publishError(SignalingTransportException::connectionFailed());
      scheduleReconnect();
    }
    co_return;
  }
  // detach() raised the generation while this open was suspended, so the new socket is closed
  // without ever being adopted.
  if (disposed_ || generation != generation_ || !wanted_) {
    closeQuietly(std::move(socket), 1000, "superseded");
    co_return;
  }
  socket_ = std::move(socket);
  QObject::connect(socket_.get(), &SignalingSocket::frameReceived, this,
                   [this, generation](const SignalingFrame &frame) { onFrame(generation, frame); });
  QObject::connect(socket_.get(), &SignalingSocket::failed, this,
                   [this, generation] { onLoss(generation, "socket_error"); });
  QObject::connect(socket_.get(), &SignalingSocket::ended, this,
                   [this, generation] { onLoss(generation, "socket_closed"); });
  // A successful open restores the full retry budget for the next loss.
  attempts_ = 0;
  publish({SignalingConnectionPhase::connected, 0, std::nullopt});
  startHeartbeat();
  // Delivery comes last because onFrame() drops frames unless the phase is connected. The check is
  // needed because a stateChanged slot may already have disconnected, which empties socket_.
  if (generation == generation_ && socket_) socket_->startDelivery();
}

void SignalingClient::onFrame(quint64 generation, const SignalingFrame &frame) {
  if (disposed_ || generation != generation_ || state_.phase != SignalingConnectionPhase::connected) return;
  std::shared_ptr<const SignalingMessage> message;
  try {
    message = codec_.decode(frame);
  } catch (const SignalingProtocolException &failure) {
    // An undecodable frame costs the connection: the error is published, then the socket is given
    // up like any other loss.
    publishError(SignalingTransportException::invalidMessage(failure.code()));
    onLoss(generation, "protocol_error");
    return;
  }
  // Only a pong with the outstanding nonce lifts the deadline; a late or foreign one leaves it
  // running. Pings and pongs still go to listeners like other messages.
  if (message->kind() == SignalingMessageType::pong && pendingNonce_ &&
      static_cast<const PongMessage &>(*message).fields().nonce == *pendingNonce_) {
    pendingNonce_.reset();
    deadlineTask_.reset();
  }
  emit messageReceived(message);
  // The listeners just called may have disconnected or disposed the client, so the socket is
  // checked again before the ping is answered.
  if (message->kind() == SignalingMessageType::ping && !disposed_ && generation == generation_ && socket_) {
    try {
      socket_->send(
          codec_.encode(PongMessage(PongFields{{static_cast<const PingMessage &>(*message).fields().nonce}})));
    } catch (const SignalingProtocolException &) {
      // A nonce the codec accepted is always answerable; nothing else can fail here.
    }
  }
}

// One broken socket may report both failed and ended. The first report raises the generation
// through detach(), so the second is ignored and only one reconnect is scheduled.
void SignalingClient::onLoss(quint64 generation, const char *reason) {
  if (disposed_ || generation != generation_) return;
  cancelHeartbeat();
  auto socket = detach();
  if (wanted_) {
    scheduleReconnect();
  } else {
    publish({SignalingConnectionPhase::disconnected, 0, std::nullopt});
  }
  closeQuietly(std::move(socket), 1011, reason);
}

// Raises the generation even when there is no socket, which is how disconnect() invalidates an
// open still in flight. Afterwards socket_ is null and the caller owns the old socket, no longer
// wired to this client.
std::unique_ptr<SignalingSocket> SignalingClient::detach() {
  ++generation_;
  if (socket_) socket_->disconnect(this);
  return std::move(socket_);
}

// Closes without making the caller wait. The socket is listed in closing_ before its close begins,
// so the completion handler finds the entry to erase and dispose() can see what is still running.
void SignalingClient::closeQuietly(std::unique_ptr<SignalingSocket> socket, int code, const char *reason) {
  if (!socket) return;
  std::shared_ptr<SignalingSocket> held(std::move(socket));
  closing_.push_back(held);
  auto closing = held->close(code, QString::fromLatin1(reason));
  QCoro::connect(std::move(closing), this, [this, held] { std::erase(closing_, held); });
}

void SignalingClient::scheduleReconnect() {
  // A set reconnectTask_ means a retry is already pending, and a second one must not be added.
  if (!wanted_ || disposed_ || reconnectTask_) return;
  const auto &policy = collaborators_.reconnectPolicy;
  // With the default of 8, the first open and eight retries may fail before the client gives up.
  // Without jitter the waits are 0.5, 1, 2, 4, 8, 15, 15 and 15 s, 60.5 s in all.
  if (attempts_ < policy.maximumAttempts) {
    const int attempt = ++attempts_;
    const microseconds delay = policy.delayForAttempt(attempt, collaborators_.randomUnit());
    publish({SignalingConnectionPhase::reconnecting, attempt, delay});
    reconnectTask_ = collaborators_.scheduler->schedule(delay, [this] {
      // The spent task is dropped first, because scheduleReconnect() refuses to arm another while
      // this pointer is set.
      reconnectTask_.reset();
      auto opening = openConnection(true);
      QCoro::connect(std::move(opening), this, [] {});
    });
    return;
  }
  // Cleared before the signals go out, so a slot that answers them with connect() does not have
  // its request undone.
  wanted_ = false;
  publish({SignalingConnectionPhase::disconnected, 0, std::nullopt});
  publishError(SignalingTransportException::reconnectExhausted());
}

void SignalingClient::startHeartbeat() {
  cancelHeartbeat();
  heartbeatTask_ = collaborators_.scheduler->schedulePeriodic(kHeartbeatInterval, [this] { heartbeatTick(); });
}

// Sends one ping at a time. A ping sent 20 s after connecting and left unanswered is declared lost
// at 28 s, well before the next tick at 40 s.
void SignalingClient::heartbeatTick() {
  if (state_.phase != SignalingConnectionPhase::connected || pendingNonce_ || !socket_) return;
  const quint64 generation = generation_;
  // The counter runs on across reconnects, so a nonce from an earlier connection is not reused by
  // this client.
  const QString nonce = QStringLiteral("hb-") + QString::number(++heartbeatCounter_);
  pendingNonce_ = nonce;
  deadlineTask_ = collaborators_.scheduler->schedule(kHeartbeatDeadline, [this, generation, nonce] {
    // Guards against a deadline that outlived its ping: the connection must be the same and this
    // very nonce still unanswered.
    if (disposed_ || generation != generation_ || pendingNonce_ != nonce) return;
    publishError(SignalingTransportException::heartbeatTimeout());
    onLoss(generation, "heartbeat_timeout");
  });
  const QString text = codec_.encode(PingMessage(PingFields{{nonce}}));
  if (!socket_->send(text)) {
    // The next tick tries again.
    pendingNonce_.reset();
    deadlineTask_.reset();
  }
}

// The three are cleared together. A nonce left behind would make heartbeatTick() return early on
// the next connection and stop its pings.
void SignalingClient::cancelHeartbeat() {
  heartbeatTask_.reset();
  deadlineTask_.reset();
  pendingNonce_.reset();
}

QCoro::Task<void> SignalingClient::send(const SignalingMessage &message) {
  if (disposed_) throw SignalingTransportException::clientDisposed();
  const quint64 generation = generation_;
  if (!socket_ || state_.phase != SignalingConnectionPhase::connected)
    throw SignalingTransportException::notConnected();
  // Encoding comes before the socket is touched, so an exception from the codec leaves the
  // connection as it was.
  const QString text = codec_.encode(message);
  if (!socket_->send(text)) {
    // The loss is handled before the throw, so by the time the caller sees the exception the
    // socket is detached and any retry has been arranged.
    onLoss(generation, "send_failed");
    throw SignalingTransportException::sendFailed();
  }
  co_return;
}

QCoro::Task<void> SignalingClient::disconnect() {
  if (disposed_) co_return;
  // Cleared first so that nothing triggered below schedules a retry.
  wanted_ = false;
  reconnectTask_.reset();
  cancelHeartbeat();
  std::unique_ptr<SignalingSocket> socket = detach();
  // Published before the close handshake, so listeners see disconnected up to two seconds before
  // this task completes.
  publish({SignalingConnectionPhase::disconnected, 0, std::nullopt});
  if (socket) {
    std::shared_ptr<SignalingSocket> held(std::move(socket));
    auto closing = held->close(1000, QStringLiteral("client disconnect"));
    co_await std::move(closing);
  }
}

QCoro::Task<void> SignalingClient::dispose() {
  if (disposed_) co_return;
  // disposed_ is set only after this, since disconnect() returns at once on a disposed client and
  // would leave the socket open.
  auto disconnecting = disconnect();
  co_await std::move(disconnecting);
  disposed_ = true;
  publish({SignalingConnectionPhase::disposed, 0, std::nullopt});
  // An open still in flight resumes into this client: it must end before the client may go.
  if (opening_) {
    // Allows 14 s: 12 for the open itself and 2 for a close.
    auto opened = nextSignal(this, &SignalingClient::openingEnded, kConnectTimeout + kQuietCloseBound);
    co_await std::move(opened);
  }
  // Quiet closes still running are bounded by their own two-second wait.
  while (!closing_.empty()) {
    std::shared_ptr<SignalingSocket> held = closing_.back();
    // Taken off the list while a local pointer keeps the socket alive. The handler from
    // closeQuietly() may then find nothing to erase, which is harmless.
    closing_.pop_back();
    auto closing = held->close(1011, QStringLiteral("disposed"));
    co_await std::move(closing);
  }
}

}  // namespace qf
