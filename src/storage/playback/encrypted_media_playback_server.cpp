/*
 * Serves one media item over loopback HTTP, under a random path and for a limited time. startNow
 * checks the arguments, starts listening and hands out a lease that owns the shared server state.
 * A request goes from acceptPending through onReadable and processNext to serve, which streams
 * blocks from the reader; finishRequest then takes the next buffered request or ends the
 * connection. Handlers are coroutines that share counters and the closing_ flag, so they test that
 * flag again after waiting. close tears down the sockets first and then waits for the running
 * handlers.
 */
#include "storage/playback/encrypted_media_playback_server.h"

#include "storage/playback/playback_http.h"

#include "core/async/next_signal.h"
#include "core/constant_time_bytes.h"
#include "core/secure_random_bytes.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <QCoroSignal>

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <vector>

namespace qf {

const char *encryptedMediaPlaybackFailureName(EncryptedMediaPlaybackFailure failure) {
  switch (failure) {
    case EncryptedMediaPlaybackFailure::invalidInput: return "invalidInput";
    case EncryptedMediaPlaybackFailure::unavailable: return "unavailable";
    case EncryptedMediaPlaybackFailure::closeFailed: return "closeFailed";
  }
  // Reached only by a value outside the enumeration.
  return "unavailable";
}

namespace detail {

// A wake-up for coroutines that wait on several kinds of progress at once.
class Notifier : public QObject {
  Q_OBJECT
 public:
  // A poke is not remembered: with nobody waiting it is lost, so waiters test their condition
  // before they wait.
  void poke() { emit poked(); }
 signals:
  void poked();
};

}  // namespace detail

namespace {

using detail::Notifier;
using std::chrono::milliseconds;

// Objects that a signal handler may be running in are deleted on a later turn of the loop.
template <typename T>
std::shared_ptr<T> makeLaterDeleted(T *object) {
  return std::shared_ptr<T>(object, [](T *o) { o->deleteLater(); });
}

std::shared_ptr<Notifier> makeNotifier() { return makeLaterDeleted(new Notifier); }

// True when poked, false when the time-out elapsed first; a negative time-out waits for ever. Pokes
// come in bursts (a socket's readyRead and disconnected in one turn): the wait ends once.
QCoro::Task<bool> waitForPoke(std::shared_ptr<Notifier> notifier, milliseconds timeout) {
  auto next = nextSignal(notifier.get(), &Notifier::poked, timeout);
  co_return co_await std::move(next) == SignalWait::emitted;
}

// Raised by a handler that needs the media type after closing started; the handler swallows it.
struct PlaybackClosed {};

// The type is written unescaped into a response header, so line breaks, spaces and parameters must
// not match. "video/mp4" passes, "video/mp4; a=b" does not. \z, unlike $, also refuses a trailing
// newline.
bool isSafeMediaMimeType(const QString &type) {
  static const QRegularExpression pattern(QStringLiteral("\\A(?:application|audio|image|video)/[a-z0-9!#$&^_.+-]+\\z"));
  return pattern.match(type).hasMatch();
}

QByteArray reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// One client connection. While `busy` is set a handler is using it, so a disconnection only sets
// `gone` and the handler's end retires it. `released` makes sure that the socket slot is given
// back once.
struct Connection {
  QTcpSocket *socket = nullptr;
  QTimer *idleTimer = nullptr;
  std::shared_ptr<Notifier> progress = makeNotifier();
  QByteArray buffer;
  bool busy = false;
  bool released = false;
  bool gone = false;
};

// Shared by a read and the handler waiting for it, since either may finish first. `abandoned`
// tells the read that nobody will take its bytes.
struct ReadSlot {
  std::shared_ptr<Notifier> done = makeNotifier();
  QByteArray bytes;
  bool settled = false;
  bool failed = false;
  bool abandoned = false;
};

// `broken` means the socket is no longer connected; `timedOut` means it is connected but still has
// unsent bytes.
enum class Flush { done, broken, timedOut };

}  // namespace

namespace detail {

class PlaybackServerState : public QObject, public std::enable_shared_from_this<PlaybackServerState> {
  Q_OBJECT

 public:
  PlaybackServerState(qint64 logicalLength, QString mediaType, PlaybackReadExact reader,
                      EncryptedMediaPlaybackTiming timing, std::chrono::microseconds lifetime, QString capabilityPath)
      : logicalLength_(logicalLength),
        mediaType_(std::move(mediaType)),
        reader_(std::move(reader)),
        timing_(timing),
        clock_(timing.clock ? timing.clock : &systemMonotonicClock()),
        capabilityPath_(std::move(capabilityPath)) {
    // The lifetime runs from construction, before the listener is opened.
    expiresAt_ = clock_->now() + lifetime;
    expiryTimer_.setSingleShot(true);
    connect(&expiryTimer_, &QTimer::timeout, this, [this] { scheduleExpiryCheck(); });
  }

  ~PlaybackServerState() override { shutdownNow(); }

  QTcpServer &listener() { return listener_; }

  // To be called once listening has succeeded; the first expiry check arms the timer.
  void beginServing() {
    connect(&listener_, &QTcpServer::newConnection, this, [this] { acceptPending(); });
    scheduleExpiryCheck();
  }

  bool fullyClosed() const { return socketClosed_ && httpClosed_; }

  // Tears everything down without waiting for running handlers (an owner that drops its lease).
  void shutdownNow() {
    // Closing is marked first so that handlers woken by the aborted sockets already see it. Each
    // step returns early when already done, which lets the destructor and close repeat them.
    markClosing();
    closeSocket();
    closeHttp();
  }

  QCoro::Task<> close() {
    // Keeps the state alive across the waits, even if the lease is destroyed meanwhile.
    auto self = shared_from_this();
    // A second caller waits for the close in progress instead of starting its own, and reports the
    // same failure.
    if (closeRunning_) {
      while (closeRunning_) {
        auto settled = waitForPoke(closeSettled_, kWaitForever);
        co_await std::move(settled);
      }
      if (!fullyClosed()) throw EncryptedMediaPlaybackException(EncryptedMediaPlaybackFailure::closeFailed);
      co_return;
    }
    // After shutdownNow everything is closed but not signalled, so a later close still goes on to
    // emit the signal.
    if (fullyClosed() && closedSignalled_) co_return;
    closeRunning_ = true;
    markClosing();
    closeSocket();
    closeHttp();
    // A handler waiting for a block is not woken by closing; this can last until that read settles
    // or its time-out elapses.
    while (runningHandlers_ > 0) {
      auto settled = waitForPoke(handlersSettled_, kWaitForever);
      co_await std::move(settled);
    }
    if (fullyClosed() && !closedSignalled_) {
      closedSignalled_ = true;
      emit closed();
    }
    closeRunning_ = false;
    // The flag is cleared before the poke because the woken callers test it again.
    closeSettled_->poke();
    if (!fullyClosed()) throw EncryptedMediaPlaybackException(EncryptedMediaPlaybackFailure::closeFailed);
  }

  bool closedSignalled() const { return closedSignalled_; }
  bool endedByExpiry() const { return endedByExpiry_; }

 signals:
  void closed();

 private:
  // Closing without waiting: used where the lease's rules end it (expiry, rejections).
  void scheduleClose() {
    // A handler cannot wait for close itself, as close waits for that handler to end. The close
    // therefore starts on a later turn of the loop.
    QTimer::singleShot(0, this, [this] { launchDetachedClose(); });
  }

  void launchDetachedClose() {
    auto self = shared_from_this();
    // The state is passed as a parameter, not captured: the lambda object is gone when this
    // function returns, while its coroutine may still be suspended.
    auto run = [](std::shared_ptr<PlaybackServerState> state) -> QCoro::Task<> {
      try {
        co_await state->close();
      } catch (...) {
      }
    };
    QCoro::connect(run(self), this, [] {});
  }

  void markClosing() {
    if (closing_) return;
    closing_ = true;
    // Decided once, when closing begins. An explicit close after the deadline therefore also
    // counts as ended by expiry.
    endedByExpiry_ = isExpired();
    expiryTimer_.stop();
    // Dropping the path, type and reader ends access at once: later headers throw PlaybackClosed
    // and no new block is read. A running read holds its own copy of the reader.
    capabilityPath_.clear();
    mediaType_.reset();
    reader_ = nullptr;
  }

  void closeSocket() {
    if (socketClosed_) return;
    // Set before the listener closes, so a connection still pending is refused by acceptPending.
    socketCapClosed_ = true;
    listener_.close();
    socketClosed_ = true;
  }

  void closeHttp() {
    if (httpClosed_) return;
    // A copy is walked because aborting a connection can erase it from connections_.
    const auto all = connections_;
    for (const auto &c : all) abortConnection(c);
    httpClosed_ = true;
  }

  bool isExpired() const { return clock_->now() >= expiresAt_; }

  void scheduleExpiryCheck() {
    expiryTimer_.stop();
    if (closing_) return;
    const auto left = expiresAt_ - clock_->now();
    if (left > std::chrono::microseconds::zero()) {
      // The timer does not follow clock_, so it sleeps at most a second and then compares again.
      // Rounding up keeps the wait above zero: 400 microseconds become 1 millisecond.
      const auto wait = std::min<std::chrono::microseconds>(left, std::chrono::seconds(1));
      expiryTimer_.start(std::chrono::ceil<milliseconds>(wait));
    } else {
      launchDetachedClose();
    }
  }

  void acceptPending() {
    while (listener_.hasPendingConnections()) {
      QTcpSocket *socket = listener_.nextPendingConnection();
      if (!socket) break;
      // Refused sockets do not enter connections_ or the count; the loop goes on so that the
      // pending queue is drained.
      if (socketCapClosed_ || openSockets_ >= EncryptedMediaPlaybackServer::kMaxConnections) {
        socket->abort();
        socket->deleteLater();
        continue;
      }
      ++openSockets_;
      auto c = std::make_shared<Connection>();
      c->socket = socket;
      c->idleTimer = new QTimer(socket);
      c->idleTimer->setSingleShot(true);
      connections_.insert(c);
      // The signal handlers hold weak pointers, so a late signal for a retired connection finds
      // nothing to act on.
      std::weak_ptr<Connection> weak = c;
      connect(socket, &QTcpSocket::readyRead, this, [this, weak] {
        if (auto c = weak.lock()) onReadable(c);
      });
      connect(socket, &QTcpSocket::bytesWritten, this, [weak] {
        if (auto c = weak.lock()) c->progress->poke();
      });
      connect(socket, &QTcpSocket::errorOccurred, this, [weak] {
        if (auto c = weak.lock()) c->progress->poke();
      });
      connect(socket, &QTcpSocket::disconnected, this, [this, weak] {
        if (auto c = weak.lock()) onGone(c);
      });
      connect(socket, &QObject::destroyed, this, [this, weak] {
        if (auto c = weak.lock()) releaseSlot(*c);
      });
      // The first time-out asks for an orderly close and starts the timer again; if the socket is
      // still closing at the second, it is aborted. disconnectFromHost can finish at once, hence
      // the second test of `gone`.
      connect(c->idleTimer, &QTimer::timeout, this, [weak] {
        auto c = weak.lock();
        if (!c || c->busy || c->gone) return;
        if (c->socket->state() == QAbstractSocket::ClosingState) {
          c->socket->abort();
        } else {
          c->socket->disconnectFromHost();
          if (!c->gone) c->idleTimer->start();
        }
      });
      c->idleTimer->start(timing_.idleTimeout);
      // Bytes may have arrived before readyRead was connected, and no further signal need come for
      // them.
      if (socket->bytesAvailable() > 0) onReadable(c);
    }
  }

  // Reached from both disconnected and destroyed, so the flag keeps the count from dropping twice.
  void releaseSlot(Connection &c) {
    if (c.released) return;
    c.released = true;
    --openSockets_;
  }

  void onGone(const std::shared_ptr<Connection> &c) {
    releaseSlot(*c);
    c->gone = true;
    c->progress->poke();
    if (!c->busy) retire(c);
  }

  // A second call finds nothing to erase and stops. The socket is deleted later because this can
  // run inside one of its own signals.
  void retire(const std::shared_ptr<Connection> &c) {
    if (connections_.erase(c) == 0) return;
    c->idleTimer->stop();
    c->socket->deleteLater();
  }

  void abortConnection(const std::shared_ptr<Connection> &c) {
    if (c->gone) return;
    c->socket->abort();
    // abort() reports the disconnection only for a connected socket.
    if (!c->gone) onGone(c);
  }

  void onReadable(const std::shared_ptr<Connection> &c) {
    if (c->gone) return;
    c->buffer += c->socket->readAll();
    // Input also piles up while a request is being served, so this limits how much a client can
    // queue.
    if (c->buffer.size() > 4 * playback_http::kMaxRequestHeadBytes) {
      abortConnection(c);
      return;
    }
    processNext(c);
  }

  // Serves one request at a time per connection; bytes of further requests stay in the buffer
  // until finishRequest calls this again.
  void processNext(const std::shared_ptr<Connection> &c) {
    if (c->busy || c->gone || c->buffer.isEmpty()) return;
    if (closing_) {
      abortConnection(c);
      return;
    }
    auto parsed = playback_http::parseRequestHead(c->buffer);
    // The idle timer keeps running and is not restarted, so a head that trickles in must be
    // complete within one idle period.
    if (parsed.status == playback_http::HeadStatus::incomplete) return;
    c->idleTimer->stop();
    c->busy = true;
    c->buffer.remove(0, parsed.consumed);
    auto self = shared_from_this();
    if (parsed.status == playback_http::HeadStatus::malformed) {
      // After a malformed head there is no telling where the next request starts, so the rest is
      // dropped.
      c->buffer.clear();
      QCoro::connect(serveMalformed(self, c), this, [] {});
    } else {
      QCoro::connect(serve(self, c, std::move(parsed.request)), this, [] {});
    }
  }

  void finishRequest(const std::shared_ptr<Connection> &c, bool keepAlive) {
    // Cleared first, because onGone retires a connection only when it is not busy.
    c->busy = false;
    if (c->gone) {
      retire(c);
      return;
    }
    if (closing_) {
      abortConnection(c);
      return;
    }
    // Started even when the connection is to end, so that a peer that does not finish closing is
    // aborted by the time-out.
    c->idleTimer->start(timing_.idleTimeout);
    if (!keepAlive) {
      c->socket->disconnectFromHost();
      return;
    }
    processNext(c);
  }

  // Waits until the socket has passed on all its bytes. The deadline covers the whole wait, so
  // slow progress does not extend it. Done does not mean that the client has received them.
  QCoro::Task<Flush> flushWithin(std::shared_ptr<Connection> c, milliseconds timeout) {
    QDeadlineTimer deadline(timeout);
    while (true) {
      if (c->gone || c->socket->state() != QAbstractSocket::ConnectedState) co_return Flush::broken;
      if (c->socket->bytesToWrite() == 0) co_return Flush::done;
      const auto left = deadline.remainingTimeAsDuration();
      if (left <= std::chrono::nanoseconds::zero()) co_return Flush::timedOut;
      auto progressed = waitForPoke(c->progress, std::max(milliseconds(1), std::chrono::ceil<milliseconds>(left)));
      co_await std::move(progressed);
    }
  }

  void addSecurityHeaders(QByteArray &head) const {
    head += "cache-control: no-store\r\npragma: no-cache\r\nX-Content-Type-Options: nosniff\r\n";
  }

  void addAuthorizedHeaders(QByteArray &head) const {
    // The type is gone once closing has begun. Callers build the head before writing, so the throw
    // leaves nothing half sent.
    if (!mediaType_) throw PlaybackClosed{};
    head += "accept-ranges: bytes\r\ncontent-type: " + mediaType_->toLatin1() + "\r\n";
    addSecurityHeaders(head);
  }

  static QByteArray statusLine(int status) {
    return "HTTP/1.1 " + QByteArray::number(status) + " " + reasonPhrase(status) + "\r\n";
  }

  static void endHead(QByteArray &head, bool keepAlive) {
    // HTTP/1.1 connections persist by default, so only the closing case needs a header.
    if (!keepAlive) head += "connection: close\r\n";
    head += "\r\n";
  }

  // Status, content length 0, no keep-alive, the security headers; errors are ignored.
  QCoro::Task<> respondEmpty(std::shared_ptr<Connection> c, int status, QByteArray extraHeader = QByteArray()) {
    QByteArray head = statusLine(status);
    head += extraHeader;
    head += "content-length: 0\r\n";
    addSecurityHeaders(head);
    endHead(head, false);
    if (c->gone) co_return;
    c->socket->write(head);
    co_await flushWithin(c, timing_.writeTimeout);
  }

  QCoro::Task<> serveMalformed(std::shared_ptr<PlaybackServerState> self, std::shared_ptr<Connection> c) {
    // Counted before the first wait, so that a close starting meanwhile waits for this handler.
    ++runningHandlers_;
    try {
      if (!closing_) co_await respondEmpty(c, 400);
    } catch (...) {
    }
    endHandler();
    finishRequest(c, false);
  }

  void endHandler() {
    --runningHandlers_;
    if (runningHandlers_ == 0) handlersSettled_->poke();
  }

  // Runs apart from the handler, so a read that exceeds its time-out can still finish and clean
  // up. `self` keeps the counters alive until then.
  static QCoro::Task<> runRead(std::shared_ptr<PlaybackServerState> self, std::shared_ptr<ReadSlot> slot,
                               PlaybackReadExact reader, qint64 start, qint64 end) {
    try {
      slot->bytes = co_await reader(start, end);
    } catch (...) {
      slot->failed = true;
    }
    slot->settled = true;
    if (slot->abandoned) {
      // The handler gave up on this read: its late bytes are erased and its permit returned.
      eraseBytes(slot->bytes);
      --self->activeReads_;
    }
    slot->done->poke();
  }

  // The checks run in a fixed order: closing, expiry, path, method, range, then read permit. An
  // expired lease thus answers 410 whatever the path, and a wrong path gets 404 whatever the
  // method.
  QCoro::Task<> serve(std::shared_ptr<PlaybackServerState> self, std::shared_ptr<Connection> c,
                      playback_http::Request request) {
    ++runningHandlers_;
    bool keepAlive = false;
    bool permitHeld = false;
    bool permitHandedToLateRead = false;
    try {
      if (closing_) {
        // Nothing is written; the forced close tears the connection down.
      } else if (isExpired()) {
        co_await respondEmpty(c, 410);
        scheduleClose();
      } else if (!constantTimeTextEqual(QString::fromLatin1(request.target), capabilityPath_)) {
        // The count spans all connections and is not reset by a good request.
        const bool reachedLimit = ++rejectedRequests_ >= EncryptedMediaPlaybackServer::kRejectedRequestLimit;
        co_await respondEmpty(c, 404);
        if (reachedLimit) scheduleClose();
      } else if (request.method != "GET" && request.method != "HEAD") {
        co_await respondEmpty(c, 405, QByteArrayLiteral("allow: GET, HEAD\r\n"));
      } else {
        const bool isGet = request.method == "GET";
        const QList<QByteArray> rangeValues = request.values("range");
        std::optional<std::pair<qint64, qint64>> range;
        if (!rangeValues.isEmpty()) range = playback_http::resolveRange(rangeValues, logicalLength_);
        // A declared body is not read here; on a kept connection its bytes would be taken for the
        // next request.
        const bool wantsKeepAlive = request.keepAliveRequested && !request.declaresBody;
        if (!rangeValues.isEmpty() && !range) {
          QByteArray head = statusLine(416);
          addAuthorizedHeaders(head);
          head += "content-range: bytes */" + QByteArray::number(logicalLength_) + "\r\ncontent-length: 0\r\n";
          endHead(head, wantsKeepAlive);
          c->socket->write(head);
          const Flush flushed = co_await flushWithin(c, timing_.writeTimeout);
          if (flushed == Flush::timedOut) abortConnection(c);
          keepAlive = wantsKeepAlive && flushed == Flush::done;
        } else if (isGet && activeReads_ >= EncryptedMediaPlaybackServer::kMaxConcurrentReads) {
          co_await respondEmpty(c, 503, QByteArrayLiteral("retry-after: 0\r\n"));
        } else {
          if (isGet) {
            // No wait lies between the test above and this increment, so the limit cannot be
            // overrun.
            ++activeReads_;
            permitHeld = true;
          }
          const qint64 start = range ? range->first : 0;
          const qint64 end = range ? range->second : logicalLength_;
          QByteArray head = statusLine(range ? 206 : 200);
          addAuthorizedHeaders(head);
          head += "content-length: " + QByteArray::number(end - start) + "\r\n";
          // `end` is exclusive but the header's last position is inclusive: 0 to 100 of 1000 gives
          // length 100 and "bytes 0-99/1000".
          if (range) {
            head += "content-range: bytes " + QByteArray::number(start) + "-" + QByteArray::number(end - 1) + "/" +
                    QByteArray::number(logicalLength_) + "\r\n";
          }
          endHead(head, wantsKeepAlive);
          c->socket->write(head);
          if (!isGet) {
            const Flush flushed = co_await flushWithin(c, timing_.writeTimeout);
            if (flushed == Flush::timedOut) abortConnection(c);
            keepAlive = wantsKeepAlive && flushed == Flush::done;
          } else {
            const bool complete = co_await streamBody(self, c, start, end, permitHandedToLateRead);
            keepAlive = wantsKeepAlive && complete;
          }
        }
      }
    } catch (const PlaybackClosed &) {
      keepAlive = false;
    } catch (...) {
      // Part of the response may already be out, so an error status is no longer possible and the
      // connection is cut.
      if (!closing_) abortConnection(c);
      keepAlive = false;
    }
    // A permit left with a late read is returned by runRead; returning it here too would count it
    // twice.
    if (permitHeld && !permitHandedToLateRead) --activeReads_;
    endHandler();
    finishRequest(c, keepAlive);
  }

  // True when the whole body went out.
  QCoro::Task<bool> streamBody(std::shared_ptr<PlaybackServerState> self, std::shared_ptr<Connection> c, qint64 start,
                               qint64 end, bool &permitHandedToLateRead) {
    const Flush headFlushed = co_await flushWithin(c, timing_.writeTimeout);
    if (headFlushed != Flush::done) {
      abortConnection(c);
      co_return false;
    }
    if (closing_) co_return false;
    constexpr qint64 block = EncryptedMediaPlaybackServer::kBlockBytes;
    while (start < end) {
      if (closing_ || !reader_) co_return false;
      // Cuts the range at block boundaries, so only the first and last reads can be partial. With
      // a block of 100, the range 250 to 520 is read as 250-300, 300-400, 400-500 and 500-520.
      const qint64 n = std::min(end - start, block - (start % block));
      auto slot = std::make_shared<ReadSlot>();
      QCoro::connect(runRead(self, slot, reader_, start, start + n), this, [] {});
      // The read may have settled already, and its poke is then past; waiting would last the full
      // time-out.
      if (!slot->settled) {
        auto read = waitForPoke(slot->done, timing_.readTimeout);
        co_await std::move(read);
      }
      if (!slot->settled) {
        // From here runRead owns the permit, so reads that outlast their handler still count
        // towards the limit.
        slot->abandoned = true;
        permitHandedToLateRead = true;
        if (!closing_) abortConnection(c);
        co_return false;
      }
      if (slot->failed) {
        if (!closing_) abortConnection(c);
        co_return false;
      }
      QByteArray bytes = std::move(slot->bytes);
      if (closing_) {
        eraseBytes(bytes);
        co_return false;
      }
      // The content length has been announced, so a block of another size cannot be sent without
      // breaking the response.
      if (bytes.size() != n) {
        abortConnection(c);
        eraseBytes(bytes);
        co_return false;
      }
      if (c->gone) {
        eraseBytes(bytes);
        co_return false;
      }
      c->socket->write(bytes);
      // Waiting for each block to leave before reading the next keeps the queued data to one block
      // per stream.
      const Flush flushed = co_await flushWithin(c, timing_.writeTimeout);
      eraseBytes(bytes);
      if (flushed != Flush::done) {
        if (!closing_) abortConnection(c);
        co_return false;
      }
      start += n;
    }
    co_return true;
  }

  QTcpServer listener_;
  const qint64 logicalLength_;
  std::optional<QString> mediaType_;
  PlaybackReadExact reader_;
  const EncryptedMediaPlaybackTiming timing_;
  const MonotonicClock *clock_;
  QString capabilityPath_;
  std::chrono::microseconds expiresAt_{};
  QTimer expiryTimer_;
  // Owns the connections until retire; a running handler holds a further reference.
  std::unordered_set<std::shared_ptr<Connection>> connections_;
  // Can be lower than the size of connections_: a slot is freed on disconnection, even while a
  // handler keeps the connection.
  int openSockets_ = 0;
  // Includes abandoned reads that have not yet settled.
  int activeReads_ = 0;
  int rejectedRequests_ = 0;
  int runningHandlers_ = 0;
  std::shared_ptr<Notifier> handlersSettled_ = makeNotifier();
  std::shared_ptr<Notifier> closeSettled_ = makeNotifier();
  bool closing_ = false;
  bool socketCapClosed_ = false;
  bool socketClosed_ = false;
  bool httpClosed_ = false;
  bool closeRunning_ = false;
  bool closedSignalled_ = false;
  bool endedByExpiry_ = false;
};

}  // namespace detail

EncryptedMediaPlaybackLease::EncryptedMediaPlaybackLease(std::shared_ptr<detail::PlaybackServerState> state, QUrl uri)
    : state_(std::move(state)), uri_(std::move(uri)) {
  connect(state_.get(), &detail::PlaybackServerState::closed, this, &EncryptedMediaPlaybackLease::closed);
}

EncryptedMediaPlaybackLease::~EncryptedMediaPlaybackLease() {
  // Unhooked first, so that a close still in progress cannot signal through a lease being
  // destroyed.
  disconnect(state_.get(), nullptr, this, nullptr);
  state_->shutdownNow();
}

QCoro::Task<> EncryptedMediaPlaybackLease::close() {
  // The local copy keeps the state valid if the lease is destroyed during the wait.
  auto state = state_;
  co_await state->close();
}

// True only after close has run to its end; shutdownNow alone does not set it.
bool EncryptedMediaPlaybackLease::isClosed() const { return state_->closedSignalled(); }

bool EncryptedMediaPlaybackLease::endedByExpiry() const { return state_->endedByExpiry(); }

QCoro::Task<> EncryptedMediaPlaybackLease::waitClosed() {
  auto state = state_;
  // The signal is emitted once, so waiting for it after that would not end.
  if (state->closedSignalled()) co_return;
  co_await qCoro(state.get(), &detail::PlaybackServerState::closed);
}

QCoro::Task<std::unique_ptr<EncryptedMediaPlaybackLease>> EncryptedMediaPlaybackServer::start(
    std::chrono::microseconds leaseLifetime, qint64 logicalLength, QString mediaMimeType, PlaybackReadExact readExact,
    EncryptedMediaPlaybackTiming timing) {
  // Runs startNow inside the coroutine, so its exceptions reach the caller through the task.
  co_return startNow(leaseLifetime, logicalLength, std::move(mediaMimeType), std::move(readExact), timing);
}

std::unique_ptr<EncryptedMediaPlaybackLease> EncryptedMediaPlaybackServer::startNow(
    std::chrono::microseconds leaseLifetime, qint64 logicalLength, QString mediaMimeType, PlaybackReadExact readExact,
    EncryptedMediaPlaybackTiming timing) {
  if (logicalLength < 1 || !isSafeMediaMimeType(mediaMimeType) || leaseLifetime <= std::chrono::microseconds::zero() ||
      leaseLifetime > kMaxLeaseLifetime || !readExact) {
    throw EncryptedMediaPlaybackException(EncryptedMediaPlaybackFailure::invalidInput);
  }
  QString token;
  try {
    // 32 random bytes become 64 hexadecimal characters, and knowing them is what admits a request.
    // The raw bytes are erased once converted.
    QByteArray bytes = secureRandomBytes(32);
    token = QString::fromLatin1(bytes.toHex());
    eraseBytes(bytes);
  } catch (...) {
    throw EncryptedMediaPlaybackException(EncryptedMediaPlaybackFailure::unavailable);
  }
  const QString path = QStringLiteral("/v1/media/") + token;
  auto state = makeLaterDeleted(new detail::PlaybackServerState(logicalLength, std::move(mediaMimeType),
                                                                std::move(readExact), timing, leaseLifetime, path));
  // Port 0 lets the system choose a free port, which is read back for the URL below. Binding to
  // loopback keeps other machines from connecting.
  if (!state->listener().listen(QHostAddress(QHostAddress::LocalHost), 0)) {
    state->shutdownNow();
    throw EncryptedMediaPlaybackException(EncryptedMediaPlaybackFailure::unavailable);
  }
  state->beginServing();
  QUrl uri;
  uri.setScheme(QStringLiteral("http"));
  uri.setHost(QStringLiteral("127.0.0.1"));
  uri.setPort(state->listener().serverPort());
  uri.setPath(path);
  return std::unique_ptr<EncryptedMediaPlaybackLease>(new EncryptedMediaPlaybackLease(std::move(state), uri));
}

}  // namespace qf

#include "encrypted_media_playback_server.moc"
