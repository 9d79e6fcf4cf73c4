/*
 * Narrows an entity to owner-only access in two stages. The path is first checked for the expected
 * type, then opened, and from there everything goes through that one descriptor: type check, mode
 * change, read-back. Both type checks are needed, because the entry at the path can be exchanged
 * between the first check and the open. Each failing step throws its own fixed message.
 */
#include "platform/filesystem/private_file_permissions.h"

#include "platform/filesystem/file_system_error.h"
#include "platform/filesystem/local_file_layer.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qf {
namespace {

const QString kInspectFailed = QStringLiteral("Owner-only filesystem permissions could not inspect the entity.");
const QString kWrongType = QStringLiteral("Owner-only filesystem permissions require the expected entity type.");
const QString kOpenFailed = QStringLiteral("Owner-only filesystem permissions could not safely open the entity.");
const QString kApplyFailed = QStringLiteral("Owner-only filesystem permissions could not be applied.");
const QString kVerifyFailed = QStringLiteral("Owner-only filesystem permissions could not be verified.");
const QString kTypeChanged = QStringLiteral("Owner-only filesystem permissions changed entity type.");
const QString kUnavailable = QStringLiteral("Owner-only filesystem permissions are unavailable.");

constexpr mode_t kTypeMask = 0xF000;
// Covers the nine rwx bits only; set-id and sticky bits take no part in the final comparison.
constexpr mode_t kPermissionMask = 0777;

mode_t readMode(int descriptor) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) throw FileSystemError(kVerifyFailed, std::nullopt, currentPosixError());
  return status.st_mode & 0xFFFF;
}

void applyThroughDescriptor(const QByteArray &nativePath, bool directory) {
  // O_DIRECTORY makes the open itself fail on anything but a directory; for a file the type is
  // only known after fstat.
  const int flags = directory ? (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : (O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const int descriptor = ::open(nativePath.constData(), flags);
  if (descriptor < 0) throw FileSystemError(kOpenFailed, std::nullopt, currentPosixError());
  struct CloseOnExit {
    int descriptor;
    ~CloseOnExit() { ::close(descriptor); }  // a failed close changes nothing here
  } closer{descriptor};

  const mode_t expectedType = directory ? S_IFDIR : S_IFREG;
  const mode_t target = directory ? 0700 : 0600;
  const mode_t before = readMode(descriptor);
  // A directory with mode 0755 reads as 0x41ED; masked with 0xF000 it gives 0x4000, which is
  // S_IFDIR. This must come before fchmod, so that an entity of the wrong type keeps its mode.
  if ((before & kTypeMask) != expectedType) throw FileSystemError(kWrongType);
  if (::fchmod(descriptor, target) != 0) throw FileSystemError(kApplyFailed, std::nullopt, currentPosixError());
  const mode_t after = readMode(descriptor);
  if ((after & kTypeMask) != (before & kTypeMask)) throw FileSystemError(kTypeChanged);
  // A successful fchmod is not taken as proof: a file system that keeps modes of its own can
  // accept the call and change nothing.
  if ((after & kPermissionMask) != target) throw FileSystemError(kVerifyFailed);
}

}  // namespace

void requirePrivateFilePermissions(const QString &path, bool directory) {
  const QString absolute = QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path);
  FileEntityType type;
  try {
    type = localEntityType(absolute);
  } catch (const FileSystemError &) {
    // Replaces the lower layer's error, so the caller sees this message without the errno.
    throw FileSystemError(kInspectFailed);
  }
  if (type != (directory ? FileEntityType::directory : FileEntityType::file)) throw FileSystemError(kWrongType);
  try {
    applyThroughDescriptor(QFile::encodeName(absolute), directory);
  } catch (const FileSystemError &) {
    throw;
  } catch (...) {
    // Anything else thrown on the way, such as a failed allocation, is turned into the one
    // exception type callers expect.
    throw FileSystemError(kUnavailable);
  }
}

}  // namespace qf
