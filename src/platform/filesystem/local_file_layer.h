#pragma once
// The platform's file layer over POSIX calls. Nothing here follows a symbolic link: entity types
// and status come from lstat, and every open uses O_NOFOLLOW and O_CLOEXEC. Failures throw
// FileSystemError carrying errno. Synchronous; any thread.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include <time.h>

namespace qf {

enum class FileEntityType { notFound, file, directory, link, other };

struct LocalFileStatus {
  FileEntityType type = FileEntityType::notFound;
  std::int64_t size = 0;
  timespec modified{};
  timespec changed{};
};

// The entity's own type; a missing entity (or a missing component) is notFound.
FileEntityType localEntityType(const QString &path);
// The entity's own status; throws when it is missing.
LocalFileStatus localFileStatus(const QString &path);
// Same type, size, modification and status-change times.
bool sameLocalFileStatus(const LocalFileStatus &a, const LocalFileStatus &b);

void createLocalDirectory(const QString &path);             // one level, mode 0700
void createLocalDirectoryRecursively(const QString &path);  // missing levels 0700
void renameLocalFile(const QString &from, const QString &to);
void deleteLocalFile(const QString &path);
// Names of the direct entries, without "." and "..".
QStringList listLocalDirectory(const QString &path);
// Flushes a directory's entries (after a rename into it) to stable storage.
void syncLocalDirectory(const QString &path);
// The absolute path with every symbolic link and "."/".." resolved (realpath); the entity must exist.
QString resolveLocalPath(const QString &path);
// A new directory `parent`/`prefix` + a unique suffix, mode 0700 (mkdtemp); returns its path.
QString createLocalTemporaryDirectory(const QString &parent, const QString &prefix);
// Deletes a directory and everything below it, or the single entry at `path`. The walk goes by
// directory descriptors: `path`'s parent is opened once (links in it followed as the system does),
// and every entry below is reached from the descriptor of the directory it was listed in, never by
// a path again. No link is followed (a link is deleted itself), a directory swapped for a link or
// another directory while it is walked is left where it is, and only this user's own entries are
// removed: another user's entry stays. Every entry that can go goes; then anything left fails the
// call. A missing entity is no error.
void deleteLocalTree(const QString &path);
// The same, calling `opening` with each directory's path when the walk has found it and is about
// to open it (tests change the tree there).
void deleteLocalTree(const QString &path, const std::function<void(const QString &directory)> &opening);

// Ignores SIGXFSZ for the whole process, so that a write past a file-size limit (ulimit -f) fails
// with EFBIG, which every writer reports as a full disk, instead of ending the process. Call once,
// first thing in main.
void ignoreFileSizeLimitSignal();

// An exclusive advisory lock (flock) on a directory, held while the object lives. Any other holder,
// in this process (another descriptor) or in another one, makes tryLock give nothing; the operating
// system releases it when the process ends, so a directory left by a crash can be locked again.
class LocalDirectoryLock {
 public:
  // Nothing when another holder has it; FileSystemError when the path is not a directory reached
  // without a link, or cannot be opened or locked.
  static std::optional<LocalDirectoryLock> tryLock(const QString &path);

  ~LocalDirectoryLock();
  LocalDirectoryLock(LocalDirectoryLock &&other) noexcept;
  LocalDirectoryLock &operator=(LocalDirectoryLock &&other) noexcept;
  LocalDirectoryLock(const LocalDirectoryLock &) = delete;
  LocalDirectoryLock &operator=(const LocalDirectoryLock &) = delete;

 private:
  explicit LocalDirectoryLock(int descriptor) : descriptor_(descriptor) {}
  int descriptor_ = -1;
};

// One open file descriptor, closed on destruction (errors ignored there); close() reports them.
class LocalFile {
 public:
  static LocalFile openForReading(const QString &path);
  // Creates the file, failing when any entry exists at the path; mode 0600; write-only.
  static LocalFile createExclusively(const QString &path);

  LocalFile() = default;
  ~LocalFile();
  LocalFile(LocalFile &&other) noexcept;
  LocalFile &operator=(LocalFile &&other) noexcept;
  LocalFile(const LocalFile &) = delete;
  LocalFile &operator=(const LocalFile &) = delete;

  bool isOpen() const { return descriptor_ >= 0; }
  // The descriptor, still owned by this object, for a writer that takes one (GStreamer's fdsink);
  // -1 when closed.
  int descriptor() const { return descriptor_; }
  // Reads up to out.size() bytes at the current position; 0 at the end.
  std::size_t read(std::span<std::uint8_t> out);
  // Fills `out` from the current position unless the file ends first; gives the bytes read.
  std::size_t readFull(std::span<std::uint8_t> out);
  // Reads up to out.size() bytes at an offset, without moving the position.
  std::size_t readAt(std::int64_t offset, std::span<std::uint8_t> out);
  void writeAll(std::span<const std::uint8_t> bytes);
  std::int64_t length() const;
  std::int64_t position() const;
  void flush();  // fsync
  // Starts writing the bytes written so far to the disk without waiting for them, so that a later
  // flush() finds little left to do; a file system that cannot is left to flush().
  void startWriteBack();
  // Takes an exclusive advisory lock (flock) on the file without waiting; false when another holder
  // has it (another descriptor, in this process or another one). The lock lasts until this object
  // closes the file; the operating system releases it when the process ends. FileSystemError when the
  // file system cannot lock.
  bool tryLock();
  void close();

 private:
  explicit LocalFile(int descriptor) : descriptor_(descriptor) {}
  int descriptor_ = -1;
};

}  // namespace qf
