/*
 * Wraps POSIX file calls so that a failure becomes a FileSystemError carrying errno. The free
 * functions work on paths, while LocalFile and LocalDirectoryLock each own one descriptor and pass
 * it on when moved. Failures go through fail, which reads errno as it throws, so code that has to
 * close something first saves errno and puts it back. Tree deletion goes from descriptor to
 * descriptor instead of by path, so that a directory renamed or swapped during the walk cannot
 * lead it elsewhere.
 */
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

// errno must still be that of the failed call. A caller that finds the problem itself sets errno
// first, as createLocalDirectoryRecursively does with ENOTDIR.
[[noreturn]] void fail(const char *what, const QString &path) {
  throw FileSystemError(QString::fromLatin1(what), path, currentPosixError());
}

// A walk of deleteLocalTree: whose entries may go, the test's observer, the first failure met.
struct TreeWalk {
  uid_t owner = 0;
  const std::function<void(const QString &)> *opening = nullptr;
  int firstError = 0;
  void note(int error) {
    // Later errors often follow from the first: a child that stays makes the removal of its parent
    // fail with ENOTEMPTY, which would hide the cause.
    if (firstError == 0) firstError = error;
  }
};

// Bounds the recursion and the open descriptors, since each level keeps its directory open while
// its children go. The tree's root has depth 0, so directories at 0 to 255 are entered and one at
// 256 stays with ELOOP; a file at 256 is still removed.
constexpr int kMaxTreeDepth = 256;

// Inode numbers are unique only within one file system, so the device has to match too.
bool sameEntity(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The names in the directory open at `descriptor`, without "." and ".."; takes the descriptor.
std::optional<QByteArrayList> entryNamesOf(int descriptor) {
  // On success the stream owns the descriptor and closedir releases it; on failure it is still
  // ours to close.
  DIR *directory = ::fdopendir(descriptor);
  if (!directory) {
    const int openError = errno;
    ::close(descriptor);
    errno = openError;
    return std::nullopt;
  }
  QByteArrayList names;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared before each call because the work in the loop may have set it.
  errno = 0;
  while (const dirent *entry = ::readdir(directory)) {
    const QByteArray name(entry->d_name);
    if (name != "." && name != "..") names.append(name);
    errno = 0;
  }
  const int readError = errno;
  ::closedir(directory);
  if (readError != 0) {
    errno = readError;
    return std::nullopt;
  }
  return names;
}

// Removes `name` of the directory open at `parent` and, for a directory, everything below it, each
// entry reached from its own directory's descriptor. What cannot or may not go stays and is noted.
void removeEntryAt(int parent, const QByteArray &name, const QString &path, int depth, TreeWalk &walk) {
  // With AT_SYMLINK_NOFOLLOW a link is judged, and later unlinked, as itself and not as its
  // target. An entry that has already gone counts as removed.
  struct stat status {};
  if (::fstatat(parent, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) walk.note(errno);
    return;
  }
  if (status.st_uid != walk.owner) {
    walk.note(EPERM);  // another user's entry is theirs to remove
    return;
  }
  if (!S_ISDIR(status.st_mode)) {
    if (::unlinkat(parent, name.constData(), 0) != 0 && errno != ENOENT) walk.note(errno);
    return;
  }
  if (depth >= kMaxTreeDepth) {
    walk.note(ELOOP);
    return;
  }
  // Called between the look at the entry and its opening, the moment at which a test can swap the
  // directory.
  if (walk.opening) (*walk.opening)(path);
  const int descriptor = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) {
    walk.note(errno);  // a link swapped in since the look above is refused here, never followed
    return;
  }
  struct stat opened {};
  // Another directory may have been put under the name between fstatat and openat; its contents
  // are left alone.
  if (::fstat(descriptor, &opened) != 0 || !sameEntity(opened, status)) {
    ::close(descriptor);
    walk.note(ESTALE);
    return;
  }
  // entryNamesOf closes the descriptor it is given, and this one is still needed to reach the
  // children, so the listing gets a duplicate.
  const int listing = ::dup(descriptor);
  const std::optional<QByteArrayList> names = listing >= 0 ? entryNamesOf(listing) : std::nullopt;
  if (!names) {
    walk.note(errno);
  } else {
    // The names were all gathered before the first removal, so no directory stream is being read
    // while its entries disappear.
    for (const QByteArray &child : *names) {
      // The path only serves the observer; the removal itself uses the descriptor and the name.
      removeEntryAt(descriptor, child, path + QLatin1Char('/') + QFile::decodeName(child), depth + 1, walk);
    }
  }
  ::close(descriptor);
  // The directory is removed only while its name still stands for the one walked.
  struct stat again {};
  if (::fstatat(parent, name.constData(), &again, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) walk.note(errno);
    return;
  }
  if (!sameEntity(again, status)) {
    walk.note(ESTALE);
    return;
  }
  // AT_REMOVEDIR removes only an empty directory, so one with a child left behind stays as well.
  if (::unlinkat(parent, name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT) walk.note(errno);
}

// An exclusive flock on the descriptor; false when another holder has it.
bool lockWithoutWaiting(int descriptor, const QString &path) {
  for (;;) {
    // LOCK_NB makes a held lock fail with EWOULDBLOCK instead of waiting; a call interrupted by a
    // signal is simply repeated.
    if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) fail("Cannot lock the file.", path);
  }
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
  // lstat reports a link as a link, even when its target is missing. ENOTDIR means that a parent
  // in the path is not a directory, so the entity cannot exist either.
  if (::lstat(native(path).constData(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileEntityType::notFound;
    fail("Cannot inspect the entity.", path);
  }
  return typeOfMode(status.st_mode);
}

LocalFileStatus localFileStatus(const QString &path) {
  struct stat status {};
  // Unlike in localEntityType, a missing entry is an error here.
  if (::lstat(native(path).constData(), &status) != 0) fail("Cannot read the status.", path);
  return LocalFileStatus{typeOfMode(status.st_mode), static_cast<std::int64_t>(status.st_size), status.st_mtim,
                         status.st_ctim};
}

bool sameLocalFileStatus(const LocalFileStatus &a, const LocalFileStatus &b) {
  // The change time is compared too: a program can set the modification time back after a write,
  // but doing so moves the change time.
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
  // A link is refused here even when it leads to a directory, because localEntityType does not
  // follow it.
  if (type != FileEntityType::notFound) {
    errno = ENOTDIR;
    fail("Cannot create the directory.", path);
  }
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  // For "/a/b/c" with only "/a" present, this goes up to "/a", which returns at once, then makes
  // "/a/b" and "/a/b/c" on the way back. The root and a relative name without a slash end the
  // recursion.
  if (slash > 0) createLocalDirectoryRecursively(path.left(slash));
  // Another process may have created the entry since the look above. That is accepted, but the
  // check below makes sure it is a directory.
  if (::mkdir(native(path).constData(), 0700) != 0 && errno != EEXIST) fail("Cannot create the directory.", path);
  if (localEntityType(path) != FileEntityType::directory) {
    errno = ENOTDIR;
    fail("Cannot create the directory.", path);
  }
}

void renameLocalFile(const QString &from, const QString &to) {
  // An existing file at the target is replaced in one step. The error names only the source.
  if (::rename(native(from).constData(), native(to).constData()) != 0) fail("Cannot rename the file.", from);
}

void deleteLocalFile(const QString &path) {
  if (::unlink(native(path).constData()) != 0) fail("Cannot delete the file.", path);
}

QStringList listLocalDirectory(const QString &path) {
  const int descriptor = ::open(native(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) fail("Cannot list the directory.", path);
  const std::optional<QByteArrayList> entries = entryNamesOf(descriptor);
  if (!entries) fail("Cannot list the directory.", path);
  QStringList names;
  // The names come in the order the file system gives them, unsorted.
  for (const QByteArray &name : *entries) names.append(QFile::decodeName(name));
  return names;
}

void syncLocalDirectory(const QString &path) {
  const int descriptor = ::open(native(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) fail("Cannot open the directory.", path);
  // Flushing a file does not by itself secure its name; this makes entries created, renamed or
  // removed in the directory durable.
  const int result = ::fsync(descriptor);
  const int syncError = errno;
  ::close(descriptor);
  if (result != 0) {
    errno = syncError;
    fail("Cannot flush the directory.", path);
  }
}

QString resolveLocalPath(const QString &path) {
  // Given a null buffer, realpath allocates the result with malloc, so free has to release it.
  // Every component of the path must exist.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(native(path).constData(), nullptr), &std::free);
  if (!resolved) fail("Cannot resolve the path.", path);
  return QFile::decodeName(resolved.get());
}

QString createLocalTemporaryDirectory(const QString &parent, const QString &prefix) {
  QByteArray pattern = native(parent + QLatin1Char('/') + prefix) + "XXXXXX";
  // mkdtemp overwrites the six X characters in place, so the same buffer holds the finished name
  // afterwards. The directory gets mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) fail("Cannot create the temporary directory.", parent);
  return QFile::decodeName(pattern);
}

void deleteLocalTree(const QString &path) { deleteLocalTree(path, {}); }

void deleteLocalTree(const QString &path, const std::function<void(const QString &directory)> &opening) {
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  // "/a/b" splits into "/a" and "b", "/b" into "/" and "b", and a bare "b" into "." and "b". A
  // trailing slash leaves an empty leaf, which is refused below.
  const QString parent = slash > 0 ? path.left(slash) : slash == 0 ? QStringLiteral("/") : QStringLiteral(".");
  const QByteArray leaf = native(path.mid(slash + 1));
  if (leaf.isEmpty() || leaf == "." || leaf == "..") {
    errno = EINVAL;
    fail("Cannot delete the tree.", path);
  }
  // Links in the parent path are followed; only the leaf and what lies below it are handled
  // without following.
  const int parentDescriptor = ::open(native(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentDescriptor < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;  // nothing there to delete
    fail("Cannot delete the tree.", path);
  }
  TreeWalk walk{::geteuid(), opening ? &opening : nullptr, 0};
  removeEntryAt(parentDescriptor, leaf, path, 0, walk);
  ::close(parentDescriptor);
  // One entry that stays does not stop the walk: the rest is still removed, and the first error is
  // thrown at the end.
  if (walk.firstError != 0) {
    errno = walk.firstError;
    fail("Cannot delete the tree.", path);
  }
}

// By default this signal ends the process. Once it is ignored, a write beyond the limit fails with
// EFBIG, which isStorageFullErrorCode counts as no room. The setting holds for the whole process.
void ignoreFileSizeLimitSignal() { std::signal(SIGXFSZ, SIG_IGN); }

std::optional<LocalDirectoryLock> LocalDirectoryLock::tryLock(const QString &path) {
  const int descriptor = ::open(native(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) fail("Cannot open the directory.", path);
  // The object takes the descriptor before the lock is tried, so it is closed both when another
  // holder has the lock and when locking throws.
  LocalDirectoryLock lock(descriptor);
  if (!lockWithoutWaiting(descriptor, path)) return std::nullopt;
  return lock;
}

LocalDirectoryLock::~LocalDirectoryLock() {
  // Closing the descriptor is also what gives up the flock.
  if (descriptor_ >= 0) ::close(descriptor_);
}

LocalDirectoryLock::LocalDirectoryLock(LocalDirectoryLock &&other) noexcept : descriptor_(other.descriptor_) {
  // The value -1 marks an object that owns nothing, so the descriptor is not closed twice.
  other.descriptor_ = -1;
}

LocalDirectoryLock &LocalDirectoryLock::operator=(LocalDirectoryLock &&other) noexcept {
  if (this != &other) {
    // The lock held so far is given up before the other one is taken over.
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
  // O_EXCL makes this fail when the name already exists, even as a dangling link, so no existing
  // file is opened or truncated.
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
    // The count may be smaller than the span; for a non-empty span, 0 means the end of the file.
    if (count >= 0) return static_cast<std::size_t>(count);
    // The object does not keep its path, so errors from an open file carry an empty one.
    if (errno != EINTR) fail("Cannot read the file.", QString());
  }
}

std::size_t LocalFile::readFull(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const std::size_t got = read(out.subspan(filled));
    // A result below out.size() therefore means the end of the file: with room for 10 bytes, reads
    // of 4, 3 and 0 return 7.
    if (got == 0) break;
    filled += got;
  }
  return filled;
}

std::size_t LocalFile::readAt(std::int64_t offset, std::span<std::uint8_t> out) {
  if (descriptor_ < 0) throw FileSystemError(QStringLiteral("The file is closed."));
  for (;;) {
    // pread leaves the file position alone, so this can be mixed with read and readFull.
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
    // write may take only part of the bytes, so the next round goes on behind what was accepted.
    // When it fails midway, the earlier part is already in the file.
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
  // Returns only once the kernel reports the data as written out, unlike startWriteBack.
  if (::fsync(descriptor_) != 0) fail("Cannot flush the file.", QString());
}

void LocalFile::startWriteBack() {
  if (descriptor_ < 0) throw FileSystemError(QStringLiteral("The file is closed."));
  // Offset 0 and length 0 cover the whole file; pages already on their way are not waited for.
  if (::sync_file_range(descriptor_, 0, 0, SYNC_FILE_RANGE_WRITE) != 0 && errno != EINVAL && errno != ESPIPE &&
      errno != ENOSYS) {
    // The errors let through mean that the call is not supported here. Starting the writing early
    // is only a head start, and durability still depends on flush.
    fail("Cannot flush the file.", QString());
  }
}

bool LocalFile::tryLock() {
  if (descriptor_ < 0) throw FileSystemError(QStringLiteral("The file is closed."));
  // The lock belongs to the open file and lasts until close or the destructor.
  return lockWithoutWaiting(descriptor_, QString());
}

void LocalFile::close() {
  if (descriptor_ < 0) return;
  const int descriptor = descriptor_;
  descriptor_ = -1;  // POSIX leaves the descriptor released even when close reports an error
  // A close can report a write error that came late. The destructor drops such an error, so a
  // writer that needs to know must call this first; a second call does nothing.
  if (::close(descriptor) != 0) fail("Cannot close the file.", QString());
}

}  // namespace qf
