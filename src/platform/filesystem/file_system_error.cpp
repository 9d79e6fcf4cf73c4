#include "platform/filesystem/file_system_error.h"

#include <cerrno>

namespace qf {

FileSystemError::FileSystemError(const QString &message, std::optional<QString> path, std::optional<OsError> osError)
    : std::runtime_error(message.toStdString()),
      message_(message),
      path_(std::move(path)),
      osError_(std::move(osError)) {}

OsError currentPosixError() { return OsError{QStringLiteral("POSIX filesystem operation failed."), errno}; }

}  // namespace qf
