#pragma once
// The error of the platform's file layer: a fixed message, an optional path and an optional
// operating-system error (message and errno). Callers branch on the type only, never on the text.
#include <QString>

#include <optional>
#include <stdexcept>

namespace qf {

struct OsError {
  QString message;
  int errorCode = 0;
};

class FileSystemError : public std::runtime_error {
 public:
  explicit FileSystemError(const QString &message, std::optional<QString> path = std::nullopt,
                           std::optional<OsError> osError = std::nullopt);

  const QString &message() const noexcept { return message_; }
  const std::optional<QString> &path() const noexcept { return path_; }
  const std::optional<OsError> &osError() const noexcept { return osError_; }
  // Whether the operating system refused for lack of room: a full device, a quota, or a file-size
  // limit (EFBIG, which a writer meets as a full disk once SIGXFSZ is ignored).
  bool isStorageFull() const noexcept;

 private:
  QString message_;
  std::optional<QString> path_;
  std::optional<OsError> osError_;
};

// An OsError for the calling thread's current errno, with the fixed POSIX message.
OsError currentPosixError();

// ENOSPC, EDQUOT or EFBIG: no room for the write, whichever limit was reached.
bool isStorageFullErrorCode(int errorCode) noexcept;

}  // namespace qf
