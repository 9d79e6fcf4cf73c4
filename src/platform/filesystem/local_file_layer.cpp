#include "platform/filesystem/local_file_layer.h"

#include "platform/filesystem/file_system_error.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>

namespace qf {
namespace {

QByteArray native(const QString &path) { return QFile::encodeName(path); }

[[noreturn]] void fail(const char *what, const QString &path) {
  throw FileSystemError(QString::fromLatin1(what), path, currentPosixError());
}

FileEntityType typeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return FileEntityType::file;
  if (S_ISDIR(mode)) return FileEntityType::directory;
  if (S_ISLNK(mode)) return FileEntityType::link;
  return FileEntityType::other;
}

}  // namespace

FileEntityType localEntityType(const QString &path) {
  struct stat status {};
  if (::lstat(native(path).constData(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileEntityType::notFound;
    fail("Cannot inspect the entity.", path);
  }
  return typeOfMode(status.st_mode);
}

LocalFileStatus localFileStatus(const QString &path) {
  struct stat status {};
  if (::lstat(native(path).constData(), &status) != 0) fail("Cannot read the status.", path);
  return LocalFileStatus{typeOfMode(status.st_mode), static_cast<std::int64_t>(status.st_size), status.st_mtim,
                         status.st_ctim};
}

bool sameLocalFileStatus(const LocalFileStatus &a, const LocalFileStatus &b) {
  return a.type == b.type && a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
         a.modified.tv_nsec == b.modified.tv_nsec && a.changed.tv_sec == b.changed.tv_sec &&
         a.changed.tv_nsec == b.changed.tv_nsec;
}

void createLocalDirectory(const QString &path) {
  if (::mkdir(native(path).constData(), 0700) != 0) fail("Cannot create the directory.", path);
}

void createLocalDirectoryRecursively(const QString &path) {
  const FileEntityType type = localEntityType(path);
  if (type == FileEntityType::directory) return;
  if (type != FileEntityType::notFound) {
    errno = ENOTDIR;
    fail("Cannot create the directory.", path);
  }
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  if (slash > 0) createLocalDirectoryRecursively(path.left(slash));
  if (::mkdir(native(path).constData(), 0700) != 0 && errno != EEXIST) fail("Cannot create the directory.", path);
  if (localEntityType(path) != FileEntityType::directory) {
    errno = ENOTDIR;
    fail("Cannot create the directory.", path);
  }
}

void renameLocalFile(const QString &from, const QString &to) {
  if (::rename(native(from).constData(), native(to).constData()) != 0) fail("Cannot rename the file.", from);
}

void deleteLocalFile(const QString &path) {
  if (::unlink(native(path).constData()) != 0) fail("Cannot delete the file.", path);
}

QStringList listLocalDirectory(const QString &path) {
  const int descriptor = ::open(native(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) fail("Cannot list the directory.", path);
  DIR *directory = ::fdopendir(descriptor);
  if (!directory) {
    ::close(descriptor);
    fail("Cannot list the directory.", path);
  }
  QStringList names;
  errno = 0;
  while (const dirent *entry = ::readdir(directory)) {
    const QByteArray name(entry->d_name);
    if (name != "." && name != "..") names.append(QFile::decodeName(name));
    errno = 0;
  }
  const int readError = errno;
  ::closedir(directory);
  if (readError != 0) {
    errno = readError;
    fail("Cannot list the directory.", path);
  }
  return names;
}

void syncLocalDirectory(const QString &path) {
  const int descriptor = ::open(native(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) fail("Cannot open the directory.", path);
  const int result = ::fsync(descriptor);
  const int syncError = errno;
  ::close(descriptor);
  if (result != 0) {
    errno = syncError;
    fail("Cannot flush the directory.", path);
  }
}

QString resolveLocalPath(const QString &path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(native(path).constData(), nullptr), &std::free);
  if (!resolved) fail("Cannot resolve the path.", path);
  return QFile::decodeName(resolved.get());
}

QString createLocalTemporaryDirectory(const QString &parent, const QString &prefix) {
  QByteArray pattern = native(parent + QLatin1Char('/') + prefix) + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) fail("Cannot create the temporary directory.", parent);
  return QFile::decodeName(pattern);
}

void deleteLocalTree(const QString &path) {
  const FileEntityType type = localEntityType(path);
  if (type == FileEntityType::notFound) return;
  if (type != FileEntityType::directory) {
    deleteLocalFile(path);
    return;
  }
  for (const QString &name : listLocalDirectory(path)) deleteLocalTree(path + QLatin1Char('/') + name);
  if (::rmdir(native(path).constData()) != 0) fail("Cannot delete the directory.", path);
}

void ignoreFileSizeLimitSignal() { std::signal(SIGXFSZ, SIG_IGN); }

std::optional<LocalDirectoryLock> LocalDirectoryLock::tryLock(const QString &path) {
  const int descriptor = ::open(native(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) fail("Cannot open the directory.", path);
  LocalDirectoryLock lock(descriptor);
  for (;;) {
    if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EWOULDBLOCK) return std::nullopt;
    if (errno != EINTR) fail("Cannot lock the directory.", path);
  }
}

LocalDirectoryLock::~LocalDirectoryLock() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

LocalDirectoryLock::LocalDirectoryLock(LocalDirectoryLock &&other) noexcept : descriptor_(other.descriptor_) {
  other.descriptor_ = -1;
}

LocalDirectoryLock &LocalDirectoryLock::operator=(LocalDirectoryLock &&other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = other.descriptor_;
    other.descriptor_ = -1;
  }
  return *this;
}

LocalFile LocalFile::openForReading(const QString &path) {
  const int descriptor = ::open(native(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) fail("Cannot open the file.", path);
  return LocalFile(descriptor);
}

LocalFile LocalFile::createExclusively(const QString &path) {
  const int descriptor = ::open(native(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) fail("Cannot create the file.", path);
  return LocalFile(descriptor);
}

LocalFile::~LocalFile() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

LocalFile::LocalFile(LocalFile &&other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }

LocalFile &LocalFile::operator=(LocalFile &&other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = other.descriptor_;
    other.descriptor_ = -1;
  }
  return *this;
}

std::size_t LocalFile::read(std::span<std::uint8_t> out) {
  if (descriptor_ < 0) throw FileSystemError(QStringLiteral("The file is closed."));
  for (;;) {
    const ssize_t count = ::read(descriptor_, out.data(), out.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) fail("Cannot read the file.", QString());
  }
}

std::size_t LocalFile::readFull(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const std::size_t got = read(out.subspan(filled));
    if (got == 0) break;
    filled += got;
  }
  return filled;
}

std::size_t LocalFile::readAt(std::int64_t offset, std::span<std::uint8_t> out) {
  if (descriptor_ < 0) throw FileSystemError(QStringLiteral("The file is closed."));
  for (;;) {
    const ssize_t count = ::pread(descriptor_, out.data(), out.size(), static_cast<off_t>(offset));
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) fail("Cannot read the file.", QString());
  }
}

void LocalFile::writeAll(std::span<const std::uint8_t> bytes) {
  if (descriptor_ < 0) throw FileSystemError(QStringLiteral("The file is closed."));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(descriptor_, bytes.data() + written, bytes.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      fail("Cannot write the file.", QString());
    }
    written += static_cast<std::size_t>(count);
  }
}

std::int64_t LocalFile::length() const {
  if (descriptor_ < 0) throw FileSystemError(QStringLiteral("The file is closed."));
  struct stat status {};
  if (::fstat(descriptor_, &status) != 0) fail("Cannot read the length.", QString());
  return status.st_size;
}

std::int64_t LocalFile::position() const {
  if (descriptor_ < 0) throw FileSystemError(QStringLiteral("The file is closed."));
  const off_t offset = ::lseek(descriptor_, 0, SEEK_CUR);
  if (offset < 0) fail("Cannot read the position.", QString());
  return offset;
}

void LocalFile::flush() {
  if (descriptor_ < 0) throw FileSystemError(QStringLiteral("The file is closed."));
  if (::fsync(descriptor_) != 0) fail("Cannot flush the file.", QString());
}

void LocalFile::startWriteBack() {
  if (descriptor_ < 0) throw FileSystemError(QStringLiteral("The file is closed."));
  // Offset 0 and length 0 cover the whole file; pages already on their way are not waited for.
  if (::sync_file_range(descriptor_, 0, 0, SYNC_FILE_RANGE_WRITE) != 0 && errno != EINVAL && errno != ESPIPE &&
      errno != ENOSYS) {
    fail("Cannot flush the file.", QString());
  }
}

void LocalFile::close() {
  if (descriptor_ < 0) return;
  const int descriptor = descriptor_;
  descriptor_ = -1;  // POSIX leaves the descriptor released even when close reports an error
  if (::close(descriptor) != 0) fail("Cannot close the file.", QString());
}

}  // namespace qf
