/*
 * Turns a journal handle into a file path under the media root and deletes the cache files whose
 * handle is no longer wanted. Naming and parsing both go through CloudEventCiphertextCacheName, so
 * reconcile can recognise what fileFor named; the directory is checked afresh on each call.
 */
#include "media/cloud_upload/cloud_event_ciphertext_cache.h"

#include "storage/cloud_media/cloud_event_media_records.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace qf {

namespace {

constexpr char kCacheDirectory[] = "cloud-event-cache";

}  // namespace

CloudEventCiphertextCache::CloudEventCiphertextCache(QString mediaRoot) : mediaRoot_(std::move(mediaRoot)) {}

QString CloudEventCiphertextCache::directory() const {
  return mediaRoot_ + QLatin1Char('/') + QLatin1String(kCacheDirectory);
}

QString CloudEventCiphertextCache::fileFor(const QString &handleValue) const {
  const QString dir = directory();
  // exists() follows links and is false for a dangling one, so isSymLink() has to be asked
  // separately.
  const QFileInfo info(dir);
  if (info.isSymLink() || (info.exists() && !info.isDir())) throw std::runtime_error("cloud cache unavailable");
  if (!info.exists()) {
    if (!QDir().mkpath(dir)) throw std::runtime_error("cloud cache unavailable");
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  return dir + QLatin1Char('/') + CloudEventCiphertextCacheName::fromHandleValue(handleValue);
}

void CloudEventCiphertextCache::reconcile(const QSet<QString> &keep) const {
  const QDir dir(directory());
  if (!dir.exists()) return;
  bool remaining = false;
  const QStringList names = dir.entryList(QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
  for (const QString &name : names) {
    // Only names of the cache's own form are its files; anything else is left alone.
    const QString handle = CloudEventCiphertextCacheName::handleValueOf(name);
    if (handle.isEmpty() || keep.contains(handle)) continue;
    // One failed delete does not end the loop; the other stale files still go before the throw
    // below.
    if (!QFile::remove(dir.filePath(name))) remaining = true;
  }
  if (remaining) throw std::runtime_error("cloud cache not reconciled");
}

}  // namespace qf
