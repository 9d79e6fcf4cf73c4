/*
 * Creates, fills, checks and removes temporary staging directories, and clears away those that
 * interrupted exports left. createOwnedTempDirectory makes and locks a directory, then writes its
 * marker through the same verified writer that serves longer streams. The scavenger reads that
 * marker back and deletes only when lock, place and marker all agree. Ownership is judged against
 * the resolved parent stored in OwnedTempDirectory, so that field must hold a canonical path.
 */
#include "storage/staging/owned_staging.h"

#include "core/constant_time_bytes.h"
#include "domain/media/media_library_constraints.h"
#include "security/crypto/sha256.h"
#include "storage/archive/archive_file_io.h"
#include "platform/filesystem/file_system_error.h"
#include "platform/filesystem/private_file_permissions.h"

#include <QFile>

#include <stdlib.h>
#include <unistd.h>

namespace qf::staging {
namespace {

using Failure = LocalMediaLibraryPortableArchiveFailure;
using archive_io::PathType;

[[noreturn]] void fail(Failure failure) { throw LocalMediaLibraryPortableArchiveException(failure); }

QString withSlash(const QString &path) { return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/'); }

// mkdtemp(3) under the parent: the platform's own unique temporary directory call.
QString makeTemporaryDirectory(const QString &parent, const QString &prefix) {
  // mkdtemp replaces the six X characters in place, so this buffer must be writable and holds the
  // final path afterwards.
  QByteArray pattern = QFile::encodeName(withSlash(parent) + prefix + QStringLiteral("XXXXXX"));
  if (::mkdtemp(pattern.data()) == nullptr)
    throw FileSystemError(QStringLiteral("The staging directory could not be created."), parent, currentPosixError());
  return QFile::decodeName(pattern);
}

// The directory's lock, or nothing while another holder has it. A file system that cannot lock gives
// an empty hold: no run there holds its directory either.
std::optional<std::shared_ptr<LocalDirectoryLock>> holdDirectory(const QString &directory) {
  // Callers must test the optional and not the pointer inside it: an engaged optional with a null
  // pointer means locking failed, and the caller goes on without a lock.
  try {
    std::optional<LocalDirectoryLock> lock = LocalDirectoryLock::tryLock(directory);
    if (!lock) return std::nullopt;
    return std::make_shared<LocalDirectoryLock>(std::move(*lock));
  } catch (const FileSystemError &) {
    return std::shared_ptr<LocalDirectoryLock>();
  }
}

// The single chunk of a one-chunk stream, then its end.
QCoro::Task<std::optional<QByteArray>> takeOnce(std::shared_ptr<std::optional<QByteArray>> pending) {
  std::optional<QByteArray> chunk = std::move(*pending);
  // Moving out of the inner optional leaves it engaged, so without this reset a second call would
  // deliver a moved-from chunk instead of the end.
  pending->reset();
  co_return chunk;
}

}  // namespace

QString exportStagingMarkerName() { return QStringLiteral(".quillfence_portable_export_staging.marker"); }
QString exportStagingPrefix() { return QStringLiteral("qf_export_"); }

QString fileBelow(const QString &directory, const QString &relativePath) {
  return directory + QLatin1Char('/') + relativePath;
}

// The type is asked first because that query does not follow a final link: a link fails here even
// when its target lies under the right parent. An error counts as not owned.
bool isOwnedDirectChild(const OwnedTempDirectory &owned) {
  try {
    if (archive_io::pathType(owned.directory) != PathType::directory) return false;
    return archive_io::parentPath(archive_io::canonicalPath(owned.directory)) == owned.parentPath;
  } catch (...) {
    return false;
  }
}

// Gives the name directly under the parent, or an empty string. With parent /s, the path
// /s/qf_export_a gives qf_export_a, while /s/x/y and /t/a give nothing.
QString ownedDirectChildLeaf(const OwnedTempDirectory &owned) {
  const QString prefix = withSlash(owned.parentPath);
  const QString absolute = archive_io::absolutePath(owned.directory);
  if (!absolute.startsWith(prefix)) return {};
  const QString rest = absolute.mid(prefix.size());
  if (rest.isEmpty() || rest.contains(QLatin1Char('/'))) return {};
  return rest;
}

// The leaf name is part of the content, so a marker copied into a directory of another name does
// not match there. The writer and the scavenger both use this function and must keep agreeing on
// the bytes.
QByteArray exportStagingMarkerBytes(const QString &leafName) {
  return QByteArrayLiteral("quillfence-local-media-portable-export-staging-v1\n") + leafName.toUtf8() + '\n';
}

QCoro::Task<OwnedTempDirectory> createOwnedTempDirectory(QString parent) {
  OwnedTempDirectory owned;
  try {
    const QString absolute = archive_io::absolutePath(parent);
    if (archive_io::pathType(absolute) != PathType::directory) fail(Failure::stagingUnavailable);
    owned.parentPath = archive_io::canonicalPath(absolute);
    owned.directory = makeTemporaryDirectory(owned.parentPath, exportStagingPrefix());
    // Held before its marker exists: a scavenger never sees it proven and unheld.
    std::optional<std::shared_ptr<LocalDirectoryLock>> hold = holdDirectory(owned.directory);
    // Another process can take the lock between mkdtemp and this point. rmdir removes only an
    // empty directory, so nothing put there meanwhile is lost.
    if (!hold) {
      ::rmdir(QFile::encodeName(owned.directory).constData());
      fail(Failure::stagingUnavailable);
    }
    owned.hold = std::move(*hold);
    requirePrivateFilePermissions(owned.directory, true);
  } catch (const LocalMediaLibraryPortableArchiveException &) {
    throw;
  } catch (...) {
    fail(Failure::stagingUnavailable);
  }
  std::exception_ptr failure;
  try {
    const QString leaf = ownedDirectChildLeaf(owned);
    // The scavenger asks for the same place and prefix, so a directory that failed here could not
    // be recognised after a crash.
    if (!isOwnedDirectChild(owned) || !leaf.startsWith(exportStagingPrefix())) fail(Failure::stagingUnavailable);
    const QByteArray marker = exportStagingMarkerBytes(leaf);
    // Tasks are named so that no temporary lives across a suspension.
    QCoro::Task<void> writing = writeNewVerifiedBytes(fileBelow(owned.directory, exportStagingMarkerName()), marker,
                                                      QString::fromLatin1(sha256(marker).toHex()));
    co_await std::move(writing);
  } catch (const LocalMediaLibraryPortableArchiveException &) {
    failure = std::current_exception();
  } catch (...) {
    failure = std::make_exception_ptr(LocalMediaLibraryPortableArchiveException(Failure::stagingUnavailable));
  }
  if (failure) {
    // The result is ignored because the caller needs the first failure. owned still carries its
    // hold during the removal.
    deleteOwnedTempDirectory(owned);
    std::rethrow_exception(failure);
  }
  co_return owned;
}

// True means the path is gone, also when it was absent to begin with. A link is unlinked without
// touching its target but still gives false, since it was not the owned directory. Other types
// stay in place.
bool deleteOwnedTempDirectory(const OwnedTempDirectory &owned) {
  try {
    const PathType type = archive_io::pathType(owned.directory);
    if (type == PathType::notFound) return true;
    if (type == PathType::directory && isOwnedDirectChild(owned)) {
      archive_io::deleteRecursively(owned.directory);
      return archive_io::pathType(owned.directory) == PathType::notFound;
    }
    if (type == PathType::link) archive_io::unlinkEntry(owned.directory);
    return false;
  } catch (...) {
    return false;
  }
}

// The result has no hold and needs no marker; it is proven by place alone. Only the root is
// resolved here, while the extraction path is kept as given and resolved inside
// isOwnedDirectChild.
OwnedTempDirectory adoptExtraction(const QString &extractionDirectory, const QString &stagingRoot) {
  try {
    const OwnedTempDirectory owned{archive_io::canonicalPath(archive_io::absolutePath(stagingRoot)),
                                   extractionDirectory};
    if (!isOwnedDirectChild(owned)) fail(Failure::stagingUnavailable);
    return owned;
  } catch (const LocalMediaLibraryPortableArchiveException &) {
    throw;
  } catch (...) {
    fail(Failure::stagingUnavailable);
  }
}

QCoro::Task<void> writeNewVerifiedBytes(QString file, QByteArray bytes, QString sha256Hex) {
  // Read before the move below empties bytes. Empty input gives 0, which the stream writer
  // refuses.
  const std::int64_t length = bytes.size();
  // The state is shared so that every copy of the source lambda sees the chunk as already taken.
  auto pending = std::make_shared<std::optional<QByteArray>>(std::move(bytes));
  QCoro::Task<void> writing = writeNewVerifiedStream(
      std::move(file), [pending]() { return takeOnce(pending); }, length, std::move(sha256Hex));
  co_await std::move(writing);
}

QCoro::Task<void> writeNewVerifiedStream(QString file, ByteChunkSource source, std::int64_t expectedLength,
                                         QString expectedSha256Hex) {
  // Checked before the path is touched, so a refusal here leaves nothing to remove.
  if (expectedLength < 1 || expectedLength > kMaxVerifiedFileBytes ||
      !MediaLibraryConstraints::isValidSha256Digest(expectedSha256Hex))
    fail(Failure::stagingUnavailable);
  LocalFile output;
  try {
    // Kept apart from the cleanup below: a file that already exists belongs to someone else and
    // must not be deleted. Exclusive creation also covers one that appears after this query.
    if (archive_io::pathType(file) != PathType::notFound) fail(Failure::stagingUnavailable);
    output = LocalFile::createExclusively(file);
  } catch (const LocalMediaLibraryPortableArchiveException &) {
    throw;
  } catch (...) {
    fail(Failure::stagingUnavailable);
  }
  // From here on the file is this call's own: any failure removes it.
  std::exception_ptr failure;
  try {
    // Done before the first write, so the plaintext goes into a file that is already private.
    requirePrivateFilePermissions(file, false);
    if (archive_io::pathType(file) != PathType::file) fail(Failure::stagingUnavailable);
    Sha256 hash;
    std::int64_t total = 0;
    for (;;) {
      QCoro::Task<std::optional<QByteArray>> next = source();
      std::optional<QByteArray> chunk = co_await std::move(next);
      if (!chunk) break;
      // The total is tested before the write, so no more than expectedLength bytes are written.
      // With 100 expected, chunks of 60 and 50 stop at 110 with only 60 written.
      total += chunk->size();
      if (total > expectedLength) fail(Failure::sourceIntegrityFailed);
      hash.update(*chunk);
      output.writeAll(byteView(*chunk));
    }
    const QByteArray digest = hash.finish();
    output.flush();
    const std::int64_t position = output.position();
    output.close();
    // The bytes received, the write position, the digest and the closed file's type and size must
    // all agree. A stream that ends early, say at 90 of 100 bytes, passes the loop and fails here.
    const bool accepted = total == expectedLength && position == expectedLength &&
                          constantTimeTextEqual(QString::fromLatin1(digest.toHex()), expectedSha256Hex) &&
                          archive_io::pathType(file) == PathType::file && archive_io::pathSize(file) == expectedLength;
    if (!accepted) fail(Failure::sourceIntegrityFailed);
  } catch (const LocalMediaLibraryPortableArchiveException &) {
    failure = std::current_exception();
  } catch (...) {
    // An error from the source that is not already an archive exception also lands here.
    failure = std::make_exception_ptr(LocalMediaLibraryPortableArchiveException(Failure::stagingUnavailable));
  }
  if (failure) {
    // A throw inside the loop arrives with the file still open, so the object is replaced before
    // the name is deleted.
    output = LocalFile();
    deleteRegularFileBestEffort(file);
    std::rethrow_exception(failure);
  }
}

QByteArray readExactRegularFile(const QString &file, std::int64_t maximumBytes) {
  try {
    if (archive_io::pathType(file) != PathType::file) fail(Failure::metadataRejected);
    const LocalFileStatus before = localFileStatus(file);
    if (before.type != FileEntityType::file || before.size < 1 || before.size > maximumBytes)
      fail(Failure::metadataRejected);
    LocalFile input = LocalFile::openForReading(file);
    // The spare byte reveals growth: for a size of 40 the buffer takes 41, and a file that has
    // grown fills it, so got is no longer 40. A buffer of exactly 40 would look complete.
    QByteArray bytes(static_cast<qsizetype>(before.size) + 1, Qt::Uninitialized);
    const std::size_t got = input.readFull(mutableByteView(bytes));
    input.close();
    const LocalFileStatus after = localFileStatus(file);
    if (static_cast<std::int64_t>(got) != before.size || archive_io::pathType(file) != PathType::file ||
        !sameLocalFileStatus(before, after))
      fail(Failure::metadataRejected);
    bytes.truncate(static_cast<qsizetype>(got));
    return bytes;
  } catch (const LocalMediaLibraryPortableArchiveException &) {
    throw;
  } catch (...) {
    fail(Failure::metadataRejected);
  }
}

// Only a regular file is unlinked; links and directories stay. Errors are swallowed because the
// writer calls this while it has an earlier failure to rethrow.
void deleteRegularFileBestEffort(const QString &file) noexcept {
  try {
    if (archive_io::pathType(file) == PathType::file) archive_io::unlinkEntry(file);
  } catch (...) {
  }
}

QCoro::Task<int> scavengeInterruptedExportStaging(QString stagingRoot) {
  QString root;
  QStringList names;
  try {
    const QString absolute = archive_io::absolutePath(stagingRoot);
    if (archive_io::pathType(absolute) != PathType::directory) fail(Failure::stagingCleanupFailed);
    root = archive_io::canonicalPath(absolute);
    names = listLocalDirectory(root);
  } catch (const LocalMediaLibraryPortableArchiveException &) {
    throw;
  } catch (...) {
    fail(Failure::stagingCleanupFailed);
  }
  int removed = 0;
  for (const QString &name : names) {
    try {
      const OwnedTempDirectory owned{root, fileBelow(root, name)};
      // These tests come before the lock, so unrelated entries of the root are neither locked nor
      // read.
      if (!name.startsWith(exportStagingPrefix()) || archive_io::pathType(owned.directory) != PathType::directory ||
          !isOwnedDirectChild(owned))
        continue;
      // A run still going holds its directory; a killed one holds nothing.
      const std::optional<std::shared_ptr<LocalDirectoryLock>> held = holdDirectory(owned.directory);
      // held lives to the end of this pass, so the marker check and the deletion both run under
      // the lock.
      if (!held) continue;
      const QString marker = fileBelow(owned.directory, exportStagingMarkerName());
      if (archive_io::pathType(marker) != PathType::file) continue;
      const QByteArray bytes = readExactRegularFile(marker, kMaxStagingMarkerBytes);
      // The expected bytes are built from the listed name, so a directory renamed since its
      // creation is left alone.
      if (!constantTimeBytesEqual(bytes, exportStagingMarkerBytes(name))) continue;
      if (deleteOwnedTempDirectory(owned)) ++removed;
    } catch (...) {
      // One entry that cannot be read or judged does not stop the sweep; only trouble with the
      // root itself is thrown.
      continue;
    }
  }
  co_return removed;
}

}  // namespace qf::staging
