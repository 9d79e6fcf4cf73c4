/*
 * Wraps the POSIX calls that the archive code needs for paths, early reading and writing,
 * flushing, deletion and publication under a new name. Publication tries a hard link first and
 * falls back to an exclusive copy only when the error says that links are not available. Path
 * resolution and flushing throw on failure, the deletion and publication functions answer with a
 * bool, and the read and write hints ignore errors. The one object with state is the flush holder,
 * which owns a directory descriptor from hold() until it is destroyed or moved from.
 */
#include "storage/archive/archive_file_io.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

namespace qf::archive_io {
namespace {

QByteArray nativePath(const QString &path) { return QFile::encodeName(path); }

// Separates "this file system cannot link" from failures such as EEXIST, for which a copy must not
// be tried.
bool linkingUnsupported(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == ENOTSUP;
}

// A write may take only part of the data: if 4 of 10 bytes are accepted, the loop goes on with the
// other 6. A result of zero counts as a failure, since retrying it could loop forever.
bool writeAll(int fd, const char *data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool copyFileContents(int from, int to) {
  constexpr std::size_t kCopyChunk = 1 << 20;
  const auto buffer = std::make_unique<char[]>(kCopyChunk);
  for (;;) {
    const ssize_t got = ::read(from, buffer.get(), kCopyChunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (!writeAll(to, buffer.get(), static_cast<std::size_t>(got))) return false;
  }
}

// The exclusive create, copy and flush for a file system without hard links. The created name is
// removed again when the copy cannot finish, so no partial file is ever left under it.
bool copyNoReplace(const QByteArray &from, const QByteArray &to) {
  const int source = ::open(from.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (source < 0) return false;
  const int target = ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // With O_EXCL an existing name fails here, before the cleanup below is reached, so the unlink
  // can only concern a name this call created.
  if (target < 0) {
    ::close(source);
    return false;
  }
  bool copied = copyFileContents(source, target) && ::fsync(target) == 0;
  ::close(source);
  // Closing can report a write error that came late, so its result decides too whether the copy
  // counts.
  if (::close(target) != 0) copied = false;
  if (!copied) ::unlink(to.constData());
  return copied;
}

}  // namespace

std::int64_t pathSize(const QString &path) {
  if (localEntityType(path) == FileEntityType::notFound) return -1;
  return localFileStatus(path).size;
}

QString canonicalPath(const QString &path) {
  // Given a null buffer, realpath allocates the result itself, so it has to be released with free
  // and not delete.
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(nativePath(path).constData(), nullptr), &std::free);
  if (!resolved) throw FileSystemError(QStringLiteral("The path could not be resolved."), path, currentPosixError());
  return QFile::decodeName(resolved.get());
}

QString absolutePath(const QString &path) { return QDir::cleanPath(QDir(path).absolutePath()); }

// Expects an absolute path: "/a/b" gives "/a", and both "/a" and "/" give "/".
QString parentPath(const QString &absolute) {
  const qsizetype slash = absolute.lastIndexOf(QLatin1Char('/'));
  if (slash <= 0) return QStringLiteral("/");
  return absolute.left(slash);
}

// Trailing slashes are dropped first, so "/a/b/" gives "b"; the root gives an empty name, which
// deleteRecursively() relies on to refuse it.
QString leafName(const QString &path) {
  QString trimmed = path;
  while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/'))) trimmed.chop(1);
  return trimmed.mid(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
}

void prefetchForReading(const QString &path, std::int64_t bytes) {
  if (bytes <= 0) return;
  // O_NONBLOCK keeps the open from hanging on a named pipe with no writer; the type check that
  // follows then limits the hint to regular files.
  const int fd = ::open(nativePath(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
    (void)::posix_fadvise(fd, 0, static_cast<off_t>(bytes), POSIX_FADV_WILLNEED);
  ::close(fd);
}

void startWriteback(const LocalFile &file) {
  // Offset 0 with length 0 covers the file to its end. This only starts the writing and makes
  // nothing durable, which is why a later flush is still needed.
  if (file.descriptor() >= 0) (void)::sync_file_range(file.descriptor(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

FileSystemFlush FileSystemFlush::hold(const QString &directory) {
  const int descriptor = ::open(nativePath(directory).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0)
    throw FileSystemError(QStringLiteral("Cannot open the directory."), directory, currentPosixError());
  return FileSystemFlush(descriptor);
}

void FileSystemFlush::flush() {
  if (descriptor_ < 0) throw FileSystemError(QStringLiteral("The directory is not held."));
  // syncfs reports a write-back failure on the file system since this descriptor was opened.
  if (::syncfs(descriptor_) != 0)
    throw FileSystemError(QStringLiteral("Cannot flush the file system."), std::nullopt, currentPosixError());
}

FileSystemFlush::~FileSystemFlush() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

// The source is left with -1, so only one of the two objects closes the descriptor.
FileSystemFlush::FileSystemFlush(FileSystemFlush &&other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

FileSystemFlush &FileSystemFlush::operator=(FileSystemFlush &&other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

bool ownedByThisUser(const LocalFile &file) {
  struct stat status {};
  return file.descriptor() >= 0 && ::fstat(file.descriptor(), &status) == 0 && status.st_uid == ::geteuid();
}

bool unlinkEntry(const QString &path) {
  // A name that is already gone counts as success, and the final look confirms that nothing is
  // there now.
  if (::unlink(nativePath(path).constData()) != 0 && errno != ENOENT) return false;
  return localEntityType(path) == FileEntityType::notFound;
}

bool deleteRecursively(const QString &path) {
  const QString absolute = absolutePath(path);
  const QString leaf = leafName(absolute);
  // Refuses the root before anything is deleted; the path was made absolute and cleaned above, so
  // forms such as "/a/.." are caught as well.
  if (leaf.isEmpty() || leaf == QLatin1String(".") || leaf == QLatin1String("..") || absolute == QLatin1String("/"))
    return false;
  try {
    deleteLocalTree(absolute);
  } catch (const FileSystemError &) {
    // What stayed is reported below.
  }
  // The answer rests on what is left at the path and not on whether an error was thrown along the
  // way.
  return localEntityType(absolute) == FileEntityType::notFound;
}

bool createHardLinkNoReplace(const QString &existingPath, const QString &newPath) {
  try {
    const QByteArray from = nativePath(existingPath);
    const QByteArray to = nativePath(newPath);
    return ::link(from.constData(), to.constData()) == 0;
  } catch (...) {
    return false;
  }
}

bool publishNoReplace(const QString &existingPath, const QString &newPath, LinkCall link) {
  try {
    const QByteArray from = nativePath(existingPath);
    const QByteArray to = nativePath(newPath);
    if (link(from.constData(), to.constData()) == 0) return true;
    // errno is read straight after the link call, before another call can change it. An existing
    // target gives EEXIST and ends here with false.
    if (!linkingUnsupported(errno)) return false;
    return copyNoReplace(from, to);
  } catch (...) {
    return false;
  }
}

}  // namespace qf::archive_io
