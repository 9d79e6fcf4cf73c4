/*
 * Reads, writes and deletes small text files below one root by walking directory descriptors
 * instead of joining path strings. Each operation checks and splits the relative path, opens the
 * root, steps through the parents without following links, and acts on the last part relative to
 * its parent's descriptor, so swapping a parent for a link midway cannot redirect it. Directories
 * on the way are set back to 0700, even for a read. Failures carry the code of the operation,
 * while the base directory lookup at the end throws LocalSecurityStateError.
 */
#include "security/local/private_app_support_files.h"

#include "core/secure_random_bytes.h"
#include "security/local/local_security_state_error.h"
#include "platform/filesystem/file_system_error.h"
#include "platform/filesystem/private_file_permissions.h"

#include <QDir>
#include <QStandardPaths>
#include <QStringDecoder>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qf {
namespace {

constexpr mode_t kPrivateDirectoryMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

// Closes the descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Closes the descriptor held so far. openParent() relies on this: the child is opened through
  // the parent first, and the assignment then closes the parent.
  Fd &operator=(Fd &&other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

[[noreturn]] void fail(AppSupportFileFailure failure) { throw AppSupportFileError(failure); }

// Returns at least one part, so callers may use back(). "security/a.json" gives two parts, while
// "a//b" and "a/../b" are refused. A NUL is refused because c_str() users would see the name cut
// off there.
std::vector<std::string> splitRelativePath(const QString &relativePath) {
  if (relativePath.isEmpty() || relativePath.startsWith(u'/')) fail(AppSupportFileFailure::pathRefused);
  std::vector<std::string> parts;
  for (const QString &part : relativePath.split(u'/')) {
    if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..") || part.contains(QChar(0))) {
      fail(AppSupportFileFailure::pathRefused);
    }
    parts.push_back(part.toStdString());
  }
  return parts;
}

// Compares the set-id and sticky bits as well as the permissions, and reads them back from the
// descriptor because a file system may accept a mode change without applying it.
bool hasMode(int fd, mode_t type, mode_t mode) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && (info.st_mode & S_IFMT) == type && (info.st_mode & 07777) == mode;
}

// Opens a directory below `parent` without following a link and makes it owner-only. When `create`
// is set a missing directory is created; otherwise a missing one gives an invalid descriptor.
Fd openPrivateDirectoryAt(int parent, const std::string &name, bool create, AppSupportFileFailure failure) {
  Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() && errno == ENOENT && create) {
    // EEXIST means someone else created the name in between; the second open then decides whether
    // it is a real directory.
    if (::mkdirat(parent, name.c_str(), kPrivateDirectoryMode) != 0 && errno != EEXIST) fail(failure);
    fd = Fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd.valid()) {
    // errno still comes from the last openat. A link or a plain file under this name gives another
    // error and fails below.
    if (errno == ENOENT && !create) return fd;
    fail(failure);
  }
  // mkdirat's mode is reduced by the umask and an existing directory may have any mode, so it is
  // set explicitly.
  if (::fchmod(fd.get(), kPrivateDirectoryMode) != 0 || !hasMode(fd.get(), S_IFDIR, kPrivateDirectoryMode))
    fail(failure);
  return fd;
}

// A missing root is a failure even for reads and deletes, unlike a missing directory below it.
Fd openRoot(const QString &root, AppSupportFileFailure failure) {
  const QByteArray path = QFile::encodeName(root);
  Fd fd(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() || ::fchmod(fd.get(), kPrivateDirectoryMode) != 0 ||
      !hasMode(fd.get(), S_IFDIR, kPrivateDirectoryMode)) {
    fail(failure);
  }
  return fd;
}

// The descriptor of the directory that holds the last part; invalid when a parent is absent.
Fd openParent(const QString &root, const std::vector<std::string> &parts, bool create, AppSupportFileFailure failure) {
  Fd dir = openRoot(root, failure);
  // Stops before the last part, the file name. For a path of one part the loop does not run and
  // the root itself is the parent.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    dir = openPrivateDirectoryAt(dir.get(), parts[i], create, failure);
    if (!dir.valid()) return dir;
  }
  return dir;
}

bool isUtf8(const QByteArray &bytes) {
  // Stateless makes a sequence cut off at the end an error instead of keeping it for a next call.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // The conversion to QString is what runs the decoder, so hasError() means nothing without this
  // variable.
  const QString text = decoder(bytes);
  return !decoder.hasError();
}

}  // namespace

const char *appSupportFileFailureName(AppSupportFileFailure failure) noexcept {
  switch (failure) {
    case AppSupportFileFailure::contentInvalid: return "contentInvalid";
    case AppSupportFileFailure::readFailed: return "readFailed";
    case AppSupportFileFailure::writeFailed: return "writeFailed";
    case AppSupportFileFailure::deleteFailed: return "deleteFailed";
    case AppSupportFileFailure::pathRefused: return "pathRefused";
  }
  return "readFailed";
}

PrivateAppSupportFileSystem::PrivateAppSupportFileSystem(QString absoluteRoot) : root_(std::move(absoluteRoot)) {}

std::optional<QByteArray> PrivateAppSupportFileSystem::readTextFile(const QString &relativePath, qint64 maxBytes) {
  const auto parts = splitRelativePath(relativePath);
  Fd dir = openParent(root_, parts, false, AppSupportFileFailure::readFailed);
  if (!dir.valid()) return std::nullopt;
  // Without O_NONBLOCK, opening a FIFO under this name would wait for a writer before the
  // regular-file check could refuse it.
  Fd file(::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) {
    if (errno == ENOENT) return std::nullopt;
    fail(AppSupportFileFailure::readFailed);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) fail(AppSupportFileFailure::readFailed);
  // Exactly maxBytes is allowed: with a limit of 256, 256 bytes pass and 257 fail.
  if (info.st_size > maxBytes) fail(AppSupportFileFailure::contentInvalid);
  QByteArray text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(AppSupportFileFailure::readFailed);
    }
    if (n == 0) break;
    text.append(buffer, n);
    // Checked again because the file can grow after fstat.
    if (text.size() > maxBytes) fail(AppSupportFileFailure::contentInvalid);
  }
  if (!isUtf8(text)) fail(AppSupportFileFailure::contentInvalid);
  return text;
}

void PrivateAppSupportFileSystem::writeTextFileAtomically(const QString &relativePath, const QByteArray &text) {
  const auto parts = splitRelativePath(relativePath);
  Fd dir = openParent(root_, parts, true, AppSupportFileFailure::writeFailed);
  // The temporary file shares the target's directory because a rename is atomic only within one
  // file system. Eight random bytes give 16 hex digits, so a leftover from an interrupted write
  // does not block the next one.
  const std::string temporary = "." + parts.back() + "." + secureRandomBytes(8).toHex().toStdString() + ".tmp";
  Fd file(
      ::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
  if (!file.valid()) fail(AppSupportFileFailure::writeFailed);
  // The mode given to openat is reduced by the umask; this sets exactly 0600.
  bool written = ::fchmod(file.get(), kPrivateFileMode) == 0;
  for (qsizetype offset = 0; written && offset < text.size();) {
    // write may take only part of the data, so the offset moves by what it reports. A result of 0
    // counts as failure, which keeps the loop from spinning.
    const ssize_t n = ::write(file.get(), text.constData() + offset, static_cast<std::size_t>(text.size() - offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    offset += n;
  }
  // Flushed before the rename, or a crash could leave the final name pointing at incomplete
  // content.
  written = written && ::fsync(file.get()) == 0;
  file = Fd();
  // renameat replaces the name itself: a link at the target is replaced, never followed.
  if (!written || ::renameat(dir.get(), temporary.c_str(), dir.get(), parts.back().c_str()) != 0) {
    ::unlinkat(dir.get(), temporary.c_str(), 0);
    // Only the temporary name was removed; the target keeps its earlier content.
    fail(AppSupportFileFailure::writeFailed);
  }
  ::fsync(dir.get());
}

void PrivateAppSupportFileSystem::deleteFile(const QString &relativePath) {
  const auto parts = splitRelativePath(relativePath);
  Fd dir = openParent(root_, parts, false, AppSupportFileFailure::deleteFailed);
  if (!dir.valid()) return;
  struct stat info {};
  // Examines a link itself rather than its target, so the type check below refuses links.
  if (::fstatat(dir.get(), parts.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    fail(AppSupportFileFailure::deleteFailed);
  }
  if (!S_ISREG(info.st_mode)) fail(AppSupportFileFailure::deleteFailed);
  // ENOENT here means the file vanished after the check, which is the wanted result.
  if (::unlinkat(dir.get(), parts.back().c_str(), 0) != 0 && errno != ENOENT) fail(AppSupportFileFailure::deleteFailed);
  ::fsync(dir.get());
}

QString quillfenceMediaBaseDirectory() {
  // Cached only once it has worked, so a directory that becomes usable later is picked up.
  static QString resolved;
  if (!resolved.isEmpty()) return resolved;
  const QString path = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  // The path is tested before mkpath runs, since a relative one would create directories under the
  // working directory.
  if (path.isEmpty() || !QDir::isAbsolutePath(path) || !QDir().mkpath(path)) {
    throw LocalSecurityStateError("Application support storage is unavailable.");
  }
  try {
    requirePrivateFilePermissions(path, true);
  } catch (const FileSystemError &) {
    throw LocalSecurityStateError("Application support storage is unavailable.");
  }
  resolved = QDir(path).absolutePath();
  return resolved;
}

}  // namespace qf
