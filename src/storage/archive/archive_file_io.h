#pragma once
// File-system steps of the archive code that the platform's file layer does not offer: canonical
// and lexical paths, recursive deletion that removes links as links and never
// descends through one, and publication by a hard link. Failures are FileSystemError, which the
// archive code maps to its failure codes by phase. Synchronous, thread-safe (no state).
#include "platform/filesystem/file_system_error.h"
#include "platform/filesystem/local_file_layer.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

#include <unistd.h>

namespace qf::archive_io {

using PathType = FileEntityType;

// The entry's own type (a final link is reported as a link).
inline PathType pathType(const QString &path) { return localEntityType(path); }
// Size of the entry itself; -1 when absent.
std::int64_t pathSize(const QString &path);

// realpath(3).
QString canonicalPath(const QString &path);
// Absolute path without resolving links; "." and ".." removed lexically.
QString absolutePath(const QString &path);
QString parentPath(const QString &absolute);
QString leafName(const QString &path);

// Asks the kernel to start reading the first `bytes` of a regular file into its cache, so that
// reading overlaps work that must finish before the file is read (the key derivation). Nothing is
// read into this process and a link is never followed; best effort, never an exception.
void prefetchForReading(const QString &path, std::int64_t bytes);

// Asks the kernel to start writing the file's written bytes out, without waiting, so that writing a
// file out overlaps making the next one; the flush that makes them durable comes later, once for
// all of them (FileSystemFlush). Best effort, never an exception.
void startWriteback(const LocalFile &file);

// The file system of a folder, held from before files are written into it: flush() makes everything
// written to that file system durable with one sync, and fails when any write-back on it failed since
// it was held. One flush for many files costs what one `sync` after a copy costs, where a flush per
// file would stall the writer on every file.
class FileSystemFlush {
 public:
  static FileSystemFlush hold(const QString &directory);  // FileSystemError when not openable
  void flush();                                           // FileSystemError on a failed write-back

  FileSystemFlush() = default;
  ~FileSystemFlush();
  FileSystemFlush(FileSystemFlush &&other) noexcept;
  FileSystemFlush &operator=(FileSystemFlush &&other) noexcept;
  FileSystemFlush(const FileSystemFlush &) = delete;
  FileSystemFlush &operator=(const FileSystemFlush &) = delete;

 private:
  explicit FileSystemFlush(int descriptor) : descriptor_(descriptor) {}
  int descriptor_ = -1;
};

// Whether the open file belongs to the user this process runs as; false when that cannot be read.
bool ownedByThisUser(const LocalFile &file);

// Deletes a regular file or a link (never a link's target); returns whether the path is now absent.
bool unlinkEntry(const QString &path);
// Deletes a directory tree by directory descriptors without following any link inside it
// (deleteLocalTree); a link at `path` is removed as a link. Returns whether the path is now absent.
bool deleteRecursively(const QString &path);

// link(2), which never replaces an existing name. Any failure is false, never an exception.
bool createHardLinkNoReplace(const QString &existingPath, const QString &newPath);

// The link call of publishNoReplace; tests stand in for a file system without hard links.
using LinkCall = int (*)(const char *existing, const char *created);

// Makes `newPath` hold the bytes of `existingPath` without ever replacing a name: a hard link, or,
// where the file system has none (FAT and exFAT report EPERM or EOPNOTSUPP), an exclusive create,
// a copy and a flush. A copy that cannot finish (a full disk) removes what it created. Any failure
// is false, never an exception; an existing name stays untouched.
bool publishNoReplace(const QString &existingPath, const QString &newPath, LinkCall link = &::link);

}  // namespace qf::archive_io
