#pragma once
// Makes the media root exist and owner-only and asks the platform to exclude it from backups
// through the native channel's one method "excludeFromBackup". Failures are FileSystemError with
// fixed messages. UI thread.
#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>

namespace qf {

// The native side of "com.zirazaravedidazav/media_backup": answers the method's boolean reply, or
// none when the reply was not a boolean; a failed call throws.
class MediaBackupChannel {
 public:
  virtual ~MediaBackupChannel() = default;
  virtual QCoro::Task<std::optional<bool>> excludeFromBackup(QString absolutePath) = 0;
};

// This desktop has no platform backup service that the application could mark a directory for,
// so there is nothing to exclude: the call succeeds without doing anything.
class DesktopMediaBackupChannel final : public MediaBackupChannel {
 public:
  QCoro::Task<std::optional<bool>> excludeFromBackup(QString absolutePath) override;
};

class PlatformMediaBackupPolicy {
 public:
  explicit PlatformMediaBackupPolicy(
      std::shared_ptr<MediaBackupChannel> channel = std::make_shared<DesktopMediaBackupChannel>());
  QCoro::Task<> protect(QString directory);

 private:
  std::shared_ptr<MediaBackupChannel> channel_;
};

}  // namespace qf
