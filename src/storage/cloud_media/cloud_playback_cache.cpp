#include "storage/cloud_media/cloud_playback_cache.h"

#include "platform/filesystem/file_system_error.h"
#include "platform/filesystem/local_file_layer.h"
#include "platform/filesystem/private_file_permissions.h"
#include "storage/cloud_media/cloud_event_media_exception.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QStandardPaths>
#include <QThread>

#include <optional>

namespace qf {
namespace {

// Removes one leftover; false when it is a cache that a live session holds.
bool removeUnheld(const QString &path) {
  if (localEntityType(path) != FileEntityType::directory) {
    deleteLocalFile(path);  // a link goes as a link, never its target
    return true;
  }
  // Held while the tree goes, so no session can adopt it half removed.
  const std::optional<LocalDirectoryLock> lock = LocalDirectoryLock::tryLock(path);
  if (!lock) return false;
  deleteLocalTree(path);
  return true;
}

}  // namespace

QString applicationCloudPlaybackCacheDirectory() {
  const QString base = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
    throw FileSystemError(QStringLiteral("No application cache directory is available."));
  }
  const QString directory = QDir::cleanPath(base) + QStringLiteral("/cloud-playback");
  createLocalDirectoryRecursively(directory);
  requirePrivateFilePermissions(directory, true);
  return directory;
}

std::optional<LocalDirectoryLock> tryHoldCloudPlaybackCacheParent(const QString &parent) {
  try {
    return LocalDirectoryLock::tryLock(parent);
  } catch (const FileSystemError &) {
    throwCloudMediaFailure(CloudEventMediaContainerFailure::destinationUnavailable);
  }
}

int reconcileCloudPlaybackCache(const QString &parent) {
  const QString prefix = QString::fromLatin1(kCloudPlaybackCachePrefix);
  QStringList names;
  std::optional<LocalDirectoryLock> held;
  try {
    if (localEntityType(parent) == FileEntityType::notFound) return 0;
    // Another holder is creating one cache or removing leftovers: a moment at most.
    QDeadlineTimer deadline(kCloudPlaybackParentWait);
    while (!(held = LocalDirectoryLock::tryLock(parent))) {
      if (deadline.hasExpired()) throwCloudMediaFailure(CloudEventMediaContainerFailure::destinationUnavailable);
      QThread::msleep(5);
    }
    names = listLocalDirectory(parent);
  } catch (const FileSystemError &) {
    throwCloudMediaFailure(CloudEventMediaContainerFailure::destinationUnavailable);
  }
  int removed = 0;
  bool remaining = false;
  for (const QString &name : std::as_const(names)) {
    if (!name.startsWith(prefix)) continue;
    try {
      if (removeUnheld(parent + QLatin1Char('/') + name)) ++removed;
    } catch (const FileSystemError &) {
      remaining = true;
    }
  }
  if (remaining) throwCloudMediaFailure(CloudEventMediaContainerFailure::destinationUnavailable);
  return removed;
}

}  // namespace qf
