#pragma once
// The small private file layer the policy latches need under the application-support directory:
// owner-only permissions (0700 directories, 0600 files), no symbolic link ever followed, bounded
// UTF-8 reads, atomic writes (temporary file, flush, rename) and deletes of regular files only.
// The media library's file system replaces it once it exists: the latches depend only on
// AppSupportFileSystem. Synchronous and small; call from the UI thread.
#include "core/coded_exception.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>

namespace qf {

enum class AppSupportFileFailure {
  contentInvalid,  // longer than the limit, or not UTF-8
  readFailed,      // not a regular file, a link, or unreadable
  writeFailed,
  deleteFailed,
  pathRefused,  // a relative path with empty, "." or ".." parts, or an absolute one
};

const char *appSupportFileFailureName(AppSupportFileFailure failure) noexcept;

// what() is "AppSupportFileError".
class AppSupportFileError : public CodedException<AppSupportFileFailure> {
 public:
  explicit AppSupportFileError(AppSupportFileFailure failure)
      : CodedException(failure, appSupportFileFailureName(failure), ExceptionText{"AppSupportFileError"}) {}
};

class AppSupportFileSystem {
 public:
  virtual ~AppSupportFileSystem() = default;
  // The file's text, or nothing when it (or a parent directory) is absent.
  virtual std::optional<QByteArray> readTextFile(const QString &relativePath, qint64 maxBytes) = 0;
  // Creates missing parent directories (0700); the file ends up 0600.
  virtual void writeTextFileAtomically(const QString &relativePath, const QByteArray &text) = 0;
  // Removes a regular file; an absent file succeeds.
  virtual void deleteFile(const QString &relativePath) = 0;
};

// Rooted at one absolute directory, which must exist; it is given owner-only permissions on use.
class PrivateAppSupportFileSystem final : public AppSupportFileSystem {
 public:
  explicit PrivateAppSupportFileSystem(QString absoluteRoot);

  std::optional<QByteArray> readTextFile(const QString &relativePath, qint64 maxBytes) override;
  void writeTextFileAtomically(const QString &relativePath, const QByteArray &text) override;
  void deleteFile(const QString &relativePath) override;

 private:
  QString root_;
};

// The application-support directory, resolved once per process, created with missing parents and
// owner-only permissions. Throws LocalSecurityStateError "Application support storage is unavailable.".
QString quillfenceMediaBaseDirectory();

}  // namespace qf
