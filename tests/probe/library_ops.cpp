// Probe operations of the media library area: the loopback playback server over a plain file,
// and the MP4 structure check of a file. Leases keep serving on the probe's event loop between
// request lines.
#include "probe/probe_registry.h"

#include "core/async/wait_for_task.h"
#include "storage/mp4/mp4_container_validator.h"
#include "storage/playback/encrypted_media_playback_server.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>

#include <QCoroTimer>

#include <map>
#include <memory>

namespace qf::probe {
namespace {

// Owns the probe's open leases; lives as a child of the application object.
class ProbeLeaseRegistry : public QObject {
 public:
  // Serves plain files through playback leases and checks MP4 files, with one registry holding the
  // open leases between requests. playback.serve opens the file, starts a lease that reads through
  // a callback and registers it under its URL; playback.close finds it by that URL, waits for it
  // to close and drops it. The registry is made on first use and needs the application object to
  // exist by then.
  static ProbeLeaseRegistry &instance() {
    static QPointer<ProbeLeaseRegistry> registry;
    if (!registry) registry = new ProbeLeaseRegistry(QCoreApplication::instance());
    return *registry;
  }

  // The registry takes ownership. The URL and the raw pointer are taken before the move, because
  // lease is empty after it.
  std::string add(std::unique_ptr<EncryptedMediaPlaybackLease> lease) {
    const std::string url = lease->uri().toString().toStdString();
    EncryptedMediaPlaybackLease *raw = lease.get();
    leases_[url] = std::move(lease);
    // A lease that ends by its own rules (expiry, rejections) is forgotten.
    connect(raw, &EncryptedMediaPlaybackLease::closed, this, [this, url] { forget(url); });
    return url;
  }

  // The pointer is borrowed and lasts only while the registry holds the lease; an unknown URL
  // gives null.
  EncryptedMediaPlaybackLease *find(const std::string &url) {
    const auto it = leases_.find(url);
    return it == leases_.end() ? nullptr : it->second.get();
  }

  // May run while the lease is still emitting closed, so deletion is put off to the event loop.
  // release() comes before erase, or the map would delete the object at once. An unknown URL is
  // ignored, so playback.close can call this even if the signal has already removed the entry.
  void forget(const std::string &url) {
    const auto it = leases_.find(url);
    if (it == leases_.end()) return;
    it->second.release()->deleteLater();
    leases_.erase(it);
  }

 private:
  using QObject::QObject;
  std::map<std::string, std::unique_ptr<EncryptedMediaPlaybackLease>> leases_;
};

QF_PROBE_OPERATION("playback.serve", [](const Json &request) -> Json {
  const QString path = requireQString(request, "file");
  const QString mime = requireQString(request, "mime");
  const qint64 lifetimeMs = requireInteger(request, "lifetimeMs");
  const qint64 readDelayMs = request.contains("readDelayMs") ? requireInteger(request, "readDelayMs") : 0;
  // Negative lifetimes down to the bound pass on purpose of the range check, leaving it to
  // startNow to judge them; a negative delay does not.
  if (readDelayMs < 0 || lifetimeMs < -1'000'000'000 || lifetimeMs > 1'000'000'000) throw ProbeBadRequest();
  // Shared ownership keeps the file open for as long as a copy of the reader exists, beyond the
  // end of this operation.
  auto file = std::make_shared<QFile>(path);
  if (!file->open(QIODevice::ReadOnly)) return Json{{"ok", false}};
  const qint64 length = file->size();
  PlaybackReadExact reader = [file, readDelayMs](qint64 start, qint64 end) -> QCoro::Task<QByteArray> {
    if (readDelayMs > 0) co_await QCoro::sleepFor(std::chrono::milliseconds(readDelayMs));
    if (!file->seek(start)) throw std::runtime_error("seek");
    // The range excludes its end: start 100 and end 150 read 50 bytes, offsets 100 to 149.
    co_return file->read(end - start);
  };
  try {
    auto lease = EncryptedMediaPlaybackServer::startNow(std::chrono::milliseconds(lifetimeMs), length, mime, reader);
    const std::string url = ProbeLeaseRegistry::instance().add(std::move(lease));
    return Json{{"ok", true}, {"url", url}};
  } catch (const EncryptedMediaPlaybackException &e) {
    return Json{{"ok", false}, {"code", encryptedMediaPlaybackFailureName(e.failure())}};
  }
});

QF_PROBE_OPERATION("playback.close", [](const Json &request) -> Json {
  const std::string url = requireString(request, "url");
  auto &registry = ProbeLeaseRegistry::instance();
  EncryptedMediaPlaybackLease *lease = registry.find(url);
  // Closing the same URL a second time ends here with ok false, as the first close removed it.
  if (!lease) return Json{{"ok", false}};
  waitForTask(lease->close());
  registry.forget(url);
  return Json{{"ok", true}};
});

QF_PROBE_OPERATION("mp4.check", [](const Json &request) -> Json {
  const QString path = requireQString(request, "file");
  try {
    // The two handlers keep a file with a bad structure apart from one that could not be read.
    waitForTask(Mp4ContainerValidator::validateFile(path));
    return Json{{"ok", true}};
  } catch (const InvalidMp4ContainerException &) {
    return Json{{"ok", false}, {"code", "invalid_mp4_container"}};
  } catch (const Mp4ContainerReadException &) {
    return Json{{"ok", false}, {"code", "mp4_container_read_failed"}};
  }
});

}  // namespace
}  // namespace qf::probe
