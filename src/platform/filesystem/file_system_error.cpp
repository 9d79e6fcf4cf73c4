/*
 * Builds the file layer's exception and decides, from the errno it carries, whether the operating
 * system ran out of room.
 */
#include "platform/filesystem/file_system_error.h"

#include <cerrno>

namespace qf {

FileSystemError::FileSystemError(const QString &message, std::optional<QString> path, std::optional<OsError> osError)
    : std::runtime_error(message.toStdString()),
      message_(message),
      path_(std::move(path)),
      osError_(std::move(osError)) {}

// An error built without an OsError never counts as storage full.
bool FileSystemError::isStorageFull() const noexcept { return osError_ && isStorageFullErrorCode(osError_->errorCode); }

OsError currentPosixError() { return OsError{QStringLiteral("POSIX filesystem operation failed."), errno}; }

bool isStorageFullErrorCode(int errorCode) noexcept {
  return errorCode == ENOSPC || errorCode == EDQUOT || errorCode == EFBIG;
}

}  // namespace qf
