#pragma once
// How the library's protector starts a loopback playback server for a decrypted clip without
// knowing the server: a factory of leases, each serving one asset at its own address until it
// is closed or ends by its own rules. The composition root (or a test) hands in the concrete
// factory. UI thread only.
#include <QByteArray>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

namespace qf {

// Gives exactly end - start plaintext bytes (at most 1 MiB, within one 1 MiB-aligned block); the
// server owns and erases the result. May fail with any error.
using MediaPlaybackReadExact = std::function<QCoro::Task<QByteArray>(qint64 start, qint64 end)>;

// One running server. Destroying an open lease stops serving at once (deferred to the event
// loop, so a lease may be dropped from inside its own end notification); close() is the orderly
// way.
class MediaPlaybackLease {
 public:
  virtual ~MediaPlaybackLease() = default;

  // The loopback address a player opens: a capability, never to be printed.
  virtual QUrl uri() const = 0;
  // Stops serving and waits for running requests; may be retried after a failure.
  virtual QCoro::Task<> close() = 0;
  // Runs `ended` once, when serving has ended for whatever reason; replaces an earlier callback.
  virtual void onEnded(std::function<void()> ended) = 0;
};

class MediaPlaybackServerFactory {
 public:
  virtual ~MediaPlaybackServerFactory() = default;

  // A server for `logicalLength` bytes of `mimeType`, read through `readExact`, alive for at
  // most `leaseLifetime`. Failures are the server's own exceptions.
  virtual QCoro::Task<std::unique_ptr<MediaPlaybackLease>> start(std::chrono::microseconds leaseLifetime,
                                                                 qint64 logicalLength, QString mimeType,
                                                                 MediaPlaybackReadExact readExact) = 0;
};

}  // namespace qf
