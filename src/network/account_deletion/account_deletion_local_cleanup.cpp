/*
 * Erases what a deleted account left on this machine and uses a marker file to make that erase
 * resumable. markCommitted writes the marker; resumeIfPending looks for it, removes the two owned
 * directories, runs the secure-store erase and the caller's step, and takes the marker away last.
 * The operations share one State, whose lane keeps them from overlapping. Base directory and
 * marker are validated again in each operation, because the disk may have changed in between.
 */
#include "network/account_deletion/account_deletion_local_cleanup.h"

#include "core/async/shared_operation.h"
#include "core/serial_operation_queue.h"
#include "platform/filesystem/file_system_error.h"
#include "platform/filesystem/local_file_layer.h"
#include "platform/filesystem/private_file_permissions.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <optional>

namespace qf {
namespace {

using CleanupError = AccountDeletionLocalCleanupException;

CleanupError cleanupFailure(const char *code, std::exception_ptr cause = nullptr) {
  return CleanupError(code, std::move(cause));
}

QString childPath(const QString &base, const QString &name) { return base + QLatin1Char('/') + name; }

// The resolved, owner-only media base directory.
QString validatedBaseDirectory(const AccountDeletionLocalCleanup::MediaBaseDirectory &mediaBase) {
  // An unset callback yields an empty string and so ends in the same error as a blank path.
  const QString given = mediaBase ? mediaBase() : QString();
  if (given.trimmed().isEmpty()) throw cleanupFailure("media_base_unavailable");
  // Cleaning comes before the root check so that a path such as "/data/.." is seen as "/" and
  // refused.
  const QString path = QDir::cleanPath(QFileInfo(given).absoluteFilePath());
  if (path.trimmed().isEmpty() || path == QStringLiteral("/")) throw cleanupFailure("media_base_unavailable");
  try {
    if (localEntityType(path) == FileEntityType::notFound) createLocalDirectoryRecursively(path);
  } catch (const FileSystemError &) {
    throw cleanupFailure("media_base_unavailable", std::current_exception());
  }
  if (!QFileInfo(path).isDir()) throw cleanupFailure("media_base_unavailable");
  // Links in the base are resolved once here. The later checks compare canonical paths with this
  // string, so they would refuse every marker if the base still contained a link.
  const QString resolved = QFileInfo(path).canonicalFilePath();
  if (resolved.isEmpty() || resolved == QStringLiteral("/")) throw cleanupFailure("media_base_unavailable");
  requirePrivateFilePermissions(resolved, true);
  return resolved;
}

// Checks a marker (or its twin) at `path` inside `base`, then makes it owner-only.
void validateMarkerFile(const QString &base, const QString &path, const QString &expectedName) {
  // The canonical path is empty for a missing file and for a link whose target is gone.
  const QString resolved = QFileInfo(path).canonicalFilePath();
  if (resolved.isEmpty()) throw cleanupFailure("invalid_cleanup_marker");
  const QFileInfo resolvedInfo(resolved);
  // A marker that is a link fails here: with base "/data/app", a target "/tmp/x" has the wrong
  // parent, and a target "/data/app/other" has the right parent but the wrong name.
  if (resolvedInfo.absolutePath() != base || resolvedInfo.fileName() != expectedName) {
    throw cleanupFailure("invalid_cleanup_marker");
  }
  const QByteArray &expected = AccountDeletionLocalCleanup::markerContent();
  QByteArray content;
  try {
    const LocalFileStatus status = localFileStatus(resolved);
    // The size is compared before the file is opened, so a truncated or oversized file is refused
    // without being read.
    if (status.type != FileEntityType::file || status.size != expected.size()) {
      throw cleanupFailure("invalid_cleanup_marker");
    }
    LocalFile file = LocalFile::openForReading(resolved);
    // One byte more than the 55 expected is requested. A file that grew after the size check then
    // gives 56 bytes and fails the comparison instead of matching on its first 55.
    content.resize(expected.size() + 1);
    const std::size_t read = file.read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t *>(content.data()),
                                                               static_cast<std::size_t>(content.size())));
    content.resize(static_cast<qsizetype>(read));
    file.close();
  } catch (const FileSystemError &) {
    throw cleanupFailure("cleanup_marker_unavailable", std::current_exception());
  }
  if (content != expected) throw cleanupFailure("invalid_cleanup_marker");
  // Permissions are changed only after the content matched, so a foreign file under this name is
  // left as it was.
  requirePrivateFilePermissions(resolved, false);
}

// Best effort: a failed delete is swallowed so that it cannot replace the error the caller is
// about to report. A twin left behind is dealt with by the next writeMarker.
void deleteIfRegularFile(const QString &path) {
  try {
    if (localEntityType(path) == FileEntityType::file) deleteLocalFile(path);
  } catch (const FileSystemError &) {
  }
}

// Expects that no twin exists. The content is flushed before the rename, so the marker name does
// not appear with partial content, and the directory is synced afterwards so that the rename
// itself survives a crash. The final validation reads the marker back under its real name.
void writeMarkerThroughTwin(const QString &base, const QString &marker, const QString &twin) {
  try {
    LocalFile file = LocalFile::createExclusively(twin);
    const QByteArray &content = AccountDeletionLocalCleanup::markerContent();
    file.writeAll(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(content.constData()),
                                                static_cast<std::size_t>(content.size())));
    file.flush();
    file.close();
    requirePrivateFilePermissions(twin, false);
    renameLocalFile(twin, marker);
    syncLocalDirectory(base);
    validateMarkerFile(base, marker, QString::fromLatin1(AccountDeletionLocalCleanup::kMarkerName));
  } catch (const CleanupError &) {
    // Once the rename has succeeded the twin name is free, so this removes nothing and the marker
    // stays.
    deleteIfRegularFile(twin);
    throw;
  } catch (...) {
    deleteIfRegularFile(twin);
    throw cleanupFailure("cleanup_marker_unavailable", std::current_exception());
  }
}

// Picks up wherever an earlier write stopped. An existing marker is only validated, a complete
// twin is renamed, a damaged twin is deleted and written again, and a twin that is no regular file
// is refused.
void writeMarker(const QString &base) {
  const QString markerName = QString::fromLatin1(AccountDeletionLocalCleanup::kMarkerName);
  const QString marker = childPath(base, markerName);
  const QString twinName = markerName + QStringLiteral(".new");
  const QString twin = childPath(base, twinName);
  const FileEntityType markerType = localEntityType(marker);
  if (markerType != FileEntityType::notFound) {
    if (markerType != FileEntityType::file) throw cleanupFailure("invalid_cleanup_marker");
    validateMarkerFile(base, marker, markerName);
    return;
  }
  if (localEntityType(twin) == FileEntityType::file) {
    bool twinValid = true;
    try {
      validateMarkerFile(base, twin, twinName);
    } catch (const CleanupError &) {
      // A twin cut off after 20 of its 55 bytes lands here. It was never renamed, so it can be
      // discarded, whereas an invalid marker makes the call fail.
      twinValid = false;
    }
    if (twinValid) {
      // An interrupted write left a complete twin: move it into place instead of writing again.
      try {
        renameLocalFile(twin, marker);
        syncLocalDirectory(base);
        validateMarkerFile(base, marker, markerName);
      } catch (const CleanupError &) {
        throw;
      } catch (...) {
        throw cleanupFailure("cleanup_marker_unavailable", std::current_exception());
      }
      return;
    }
    try {
      deleteLocalFile(twin);
    } catch (const FileSystemError &) {
      throw cleanupFailure("cleanup_marker_unavailable", std::current_exception());
    }
  }
  // Reached with the twin absent or just deleted; whatever still holds the name is not a regular
  // file and is not touched.
  if (localEntityType(twin) != FileEntityType::notFound) throw cleanupFailure("invalid_cleanup_marker");
  writeMarkerThroughTwin(base, marker, twin);
  deleteIfRegularFile(twin);
}

// Deletes base/name recursively when it is a real directory of base; links are never followed.
void deleteExactOwnedDirectory(const QString &base, const QString &name) {
  // The pattern keeps out slashes but accepts "..", which the canonical path check below refuses
  // because base/.. resolves to the parent of base.
  static const QRegularExpression namePattern(QStringLiteral("\\A[a-z0-9.-]{1,64}\\z"));
  if (!namePattern.match(name).hasMatch()) throw cleanupFailure("invalid_cleanup_scope");
  const QString path = childPath(base, name);
  const FileEntityType type = localEntityType(path);
  // A missing directory counts as done, which lets a resumed run pass over what an earlier run
  // already deleted.
  if (type == FileEntityType::notFound) return;
  if (type != FileEntityType::directory) throw cleanupFailure("invalid_cleanup_scope");
  const QString resolved = QFileInfo(path).canonicalFilePath();
  if (resolved != path || QFileInfo(resolved).absolutePath() != base) throw cleanupFailure("invalid_cleanup_scope");
  // removeRecursively deletes a symbolic link itself and never descends through it.
  QDir(path).removeRecursively();
  // The result of removeRecursively is not used; whether the path is gone decides.
  if (localEntityType(path) != FileEntityType::notFound) throw cleanupFailure("local_cleanup_incomplete");
}

}  // namespace

// Held by shared pointer and captured by the queued operations, so the lane and callbacks remain
// valid for work that outlasts the cleanup object.
struct AccountDeletionLocalCleanup::State {
  EraseSecureStore eraseSecureStore;
  MediaBaseDirectory mediaBaseDirectory;
  SerialOperationQueue lane;
  // Set only for a check that had not settled when it was started; later callers then get its
  // result instead of queuing another.
  std::optional<SharedOperation<bool>> pendingCheck;
  quint64 pendingCheckId = 0;
};

const QByteArray &AccountDeletionLocalCleanup::markerContent() {
  static const QByteArray content("{\"version\":1,\"operation\":\"permanent-account-deletion\"}\n");
  return content;
}

AccountDeletionLocalCleanup::AccountDeletionLocalCleanup(EraseSecureStore eraseSecureStore,
                                                         MediaBaseDirectory mediaBaseDirectory)
    : state_(std::make_shared<State>()) {
  state_->eraseSecureStore = std::move(eraseSecureStore);
  state_->mediaBaseDirectory = std::move(mediaBaseDirectory);
}

AccountDeletionLocalCleanup::~AccountDeletionLocalCleanup() = default;

// The completion callback holds State weakly, since State itself stores the operation and a strong
// pointer would form a cycle. The id stops a late callback of one check from clearing a newer one.
QCoro::Task<bool> AccountDeletionLocalCleanup::hasPendingMarker() {
  if (state_->pendingCheck) return state_->pendingCheck->result();
  const quint64 id = ++state_->pendingCheckId;
  std::weak_ptr<State> weak = state_;
  auto check = SharedOperation<bool>::start(
      [state = state_] {
        return state->lane.run([state]() -> QCoro::Task<bool> {
          const QString base = validatedBaseDirectory(state->mediaBaseDirectory);
          const QString marker = childPath(base, QString::fromLatin1(kMarkerName));
          const FileEntityType type = localEntityType(marker);
          if (type == FileEntityType::notFound) co_return false;
          if (type != FileEntityType::file) throw cleanupFailure("invalid_cleanup_marker");
          validateMarkerFile(base, marker, QString::fromLatin1(kMarkerName));
          co_return true;
        });
      },
      [weak, id](bool) {
        if (auto state = weak.lock(); state && state->pendingCheckId == id) state->pendingCheck.reset();
      });
  // A check that settled at once is not stored: its callback may already have run, and nothing
  // would clear it. A stored "false" would then still be returned after markCommitted.
  if (!check.isSettled()) state_->pendingCheck = check;
  return check.result();
}

QCoro::Task<> AccountDeletionLocalCleanup::markCommitted() {
  return state_->lane.run([state = state_]() -> QCoro::Task<> {
    writeMarker(validatedBaseDirectory(state->mediaBaseDirectory));
    // Makes the lambda a coroutine, so an exception from writeMarker is delivered through the
    // returned task.
    co_return;
  });
}

// Every step has to bear repetition: if one fails, the marker stays and the next run starts again
// from the first directory, calling the erase and afterSecureErase once more.
QCoro::Task<> AccountDeletionLocalCleanup::resumeIfPending(AfterSecureErase afterSecureErase) {
  return state_->lane.run([state = state_, afterSecureErase]() {
    // State and callback are passed as parameters because a coroutine copies its parameters into
    // its frame, while lambda captures die with the lambda object.
    return [](std::shared_ptr<State> cleanup, AfterSecureErase after) -> QCoro::Task<> {
      const QString base = validatedBaseDirectory(cleanup->mediaBaseDirectory);
      const QString markerName = QString::fromLatin1(kMarkerName);
      const QString marker = childPath(base, markerName);
      const FileEntityType type = localEntityType(marker);
      if (type == FileEntityType::notFound) co_return;
      if (type != FileEntityType::file) throw cleanupFailure("invalid_cleanup_marker");
      validateMarkerFile(base, marker, markerName);

      validateMarkerFile(base, marker, markerName);
      deleteExactOwnedDirectory(base, QString::fromLatin1(kMediaDirectoryName));
      deleteExactOwnedDirectory(base, QString::fromLatin1(kSecurityDirectoryName));
      std::exception_ptr eraseFailure;
      try {
        // A missing erase callback counts as a failed erase, so the marker is kept.
        if (!cleanup->eraseSecureStore) throw std::logic_error("No secure-store erase was given.");
        auto erasing = cleanup->eraseSecureStore();
        co_await std::move(erasing);
      } catch (...) {
        eraseFailure = std::current_exception();
      }
      if (eraseFailure) throw cleanupFailure("secret_cleanup_incomplete", eraseFailure);
      if (after) {
        auto running = after();
        co_await std::move(running);
      }
      // The marker is checked again because the awaits above gave other code time to change the
      // file.
      validateMarkerFile(base, marker, markerName);
      try {
        deleteLocalFile(marker);
      } catch (const FileSystemError &) {
      }
      // A delete error is ignored above because this check decides: a marker that is gone is
      // success, one still there fails the run.
      if (localEntityType(marker) != FileEntityType::notFound) throw cleanupFailure("cleanup_marker_delete_incomplete");
    }(state, afterSecureErase);
  });
}

}  // namespace qf
