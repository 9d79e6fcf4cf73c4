/*
 * Prepares the directory locally first and then asks the channel to exclude it, so the channel
 * receives an absolute path that already exists.
 */
#include "storage/filesystem/platform_media_backup_policy.h"

#include "platform/filesystem/file_system_error.h"
#include "platform/filesystem/local_file_layer.h"
#include "platform/filesystem/private_file_permissions.h"

#include <QDir>

namespace qf {

QCoro::Task<std::optional<bool>> DesktopMediaBackupChannel::excludeFromBackup(QString) { co_return true; }

PlatformMediaBackupPolicy::PlatformMediaBackupPolicy(std::shared_ptr<MediaBackupChannel> channel)
    : channel_(std::move(channel)) {}

QCoro::Task<> PlatformMediaBackupPolicy::protect(QString directory) {
  const QString absolute = QDir(directory).absolutePath();
  try {
    createLocalDirectoryRecursively(absolute);
    requirePrivateFilePermissions(absolute, true);
  } catch (const FileSystemError &) {
    throw FileSystemError(QStringLiteral("The media directory could not be protected."));
  }
  // This copy in the coroutine frame keeps the channel alive if the policy object is destroyed
  // while the reply is awaited.
  const auto channel = channel_;
  const std::optional<bool> reply = co_await channel->excludeFromBackup(absolute);
  // An absent reply counts as a failure, just like false.
  if (reply != std::optional<bool>(true)) {
    throw FileSystemError(QStringLiteral("The media directory could not be excluded from platform backups."));
  }
}

}  // namespace qf
