#pragma once
// Serves one plaintext asset to a player as an HTTP/1.1 resource with byte ranges, on 127.0.0.1,
// under an unguessable capability path, for a bounded time measured on the monotonic clock.
// One server per lease; at most 16 connections and 2 reads in flight; reads never cross a 1 MiB
// boundary of the plaintext and every block is erased after it was flushed. UI thread only.
#include "core/coded_exception.h"
#include "core/monotonic_clock.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

namespace qf {

enum class EncryptedMediaPlaybackFailure { invalidInput, unavailable, closeFailed };

const char *encryptedMediaPlaybackFailureName(EncryptedMediaPlaybackFailure failure);

class EncryptedMediaPlaybackException : public CodedException<EncryptedMediaPlaybackFailure> {
 public:
  explicit EncryptedMediaPlaybackException(EncryptedMediaPlaybackFailure failure)
      : CodedException("EncryptedMediaPlaybackException", failure, encryptedMediaPlaybackFailureName(failure)) {}
};

// Gives exactly end - start plaintext bytes (1 to 1 MiB, within one 1 MiB-aligned block); the
// server owns and erases the result. May fail with any error.
using PlaybackReadExact = std::function<QCoro::Task<QByteArray>(qint64 start, qint64 end)>;

// Time-outs and clock of a server; tests shorten them and drive the clock.
struct EncryptedMediaPlaybackTiming {
  const MonotonicClock *clock = nullptr;  // systemMonotonicClock() when null
  std::chrono::milliseconds readTimeout{30'000};
  std::chrono::milliseconds writeTimeout{30'000};
  std::chrono::milliseconds idleTimeout{5'000};
};

namespace detail {
class PlaybackServerState;
}

// Owned by the caller that started the server. Destroying an open lease tears the server down
// at once; close() is the orderly way and waits for every running request.
class EncryptedMediaPlaybackLease : public QObject {
  Q_OBJECT

 public:
  ~EncryptedMediaPlaybackLease() override;

  // http://127.0.0.1:<port>/v1/media/<64 lower-case hex>; the capability, never to be printed.
  const QUrl &uri() const { return uri_; }

  // Stops the server; shared while it runs, at once after a successful close. Throws
  // EncryptedMediaPlaybackException(closeFailed); the lease may then be closed again.
  QCoro::Task<> close();

  // True once the server and its listening socket have closed (by close, expiry or rejections).
  bool isClosed() const;
  // True when the lease's closing began at or after its expiry (its lifetime ran out), false when it
  // was closed earlier, by its holder or after too many rejected requests.
  bool endedByExpiry() const;
  // Completes once isClosed(); never fails.
  QCoro::Task<> waitClosed();

  QString toString() const { return QStringLiteral("EncryptedMediaPlaybackLease([REDACTED])"); }

 signals:
  // Emitted once, when the server and its listening socket have closed.
  void closed();

 private:
  friend class EncryptedMediaPlaybackServer;
  EncryptedMediaPlaybackLease(std::shared_ptr<detail::PlaybackServerState> state, QUrl uri);

  std::shared_ptr<detail::PlaybackServerState> state_;
  QUrl uri_;
};

class EncryptedMediaPlaybackServer {
 public:
  static constexpr std::chrono::microseconds kMaxLeaseLifetime{900'000'000};
  static constexpr qint64 kBlockBytes = 1'048'576;
  static constexpr int kMaxConnections = 16;
  static constexpr int kMaxConcurrentReads = 2;
  static constexpr int kRejectedRequestLimit = 8;

  // Throws EncryptedMediaPlaybackException: invalidInput for a bad argument (before anything is
  // bound), unavailable when no token, socket or server can be set up.
  static QCoro::Task<std::unique_ptr<EncryptedMediaPlaybackLease>> start(std::chrono::microseconds leaseLifetime,
                                                                         qint64 logicalLength, QString mediaMimeType,
                                                                         PlaybackReadExact readExact,
                                                                         EncryptedMediaPlaybackTiming timing = {});

  // The synchronous body of start().
  static std::unique_ptr<EncryptedMediaPlaybackLease> startNow(std::chrono::microseconds leaseLifetime,
                                                               qint64 logicalLength, QString mediaMimeType,
                                                               PlaybackReadExact readExact,
                                                               EncryptedMediaPlaybackTiming timing = {});
};

}  // namespace qf
