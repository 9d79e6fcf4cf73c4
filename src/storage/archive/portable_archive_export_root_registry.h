#pragma once
// The folders desktop exports wrote into, kept in "portable_archive_export_roots.json" in the media
// root so that an export interrupted there can be scavenged at a later start. The list is bounded:
// when a new folder would make it longer than 64, folders that are gone leave it first, then the
// folder remembered longest ago, so exporting keeps working whatever number of folders a person
// uses. The file keeps the folders oldest first; the value offers them sorted. UI thread.
#include "core/strict_json.h"
#include "storage/filesystem/media_library_file_system.h"
#include "storage/preferences/atomic_json_preferences_file.h"

#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>

namespace qf {

class PortableArchiveExportRoots {
 public:
  static constexpr qsizetype kMaxRoots = 64;
  static constexpr qsizetype kMaxPathLength = 4096;

  // Whether a remembered folder can no longer be scavenged (gone, no folder, or reached through a link).
  using FolderGone = std::function<bool(const QString &)>;

  PortableArchiveExportRoots() = default;
  // Repeats collapse onto their latest place. Throws AtomicJsonPreferencesException(invalidInput)
  // for more than 64 paths or a path that is empty, longer than 4,096, holds a NUL or is relative.
  explicit PortableArchiveExportRoots(QStringList oldestFirst);

  // Ascending code-unit order, no repeats.
  QStringList roots() const;
  const QStringList &oldestFirst() const { return oldestFirst_; }
  bool contains(const QString &path) const { return oldestFirst_.contains(path); }

  // The folders remembering `path` would drop: none while there is room or `path` is already
  // known; else every gone folder, and the oldest one when none is gone.
  QStringList evictedBy(const QString &path, const FolderGone &gone) const;
  // The list with `path` as the newest, after the evictions above. Invalid paths throw as above.
  PortableArchiveExportRoots remember(const QString &path, const FolderGone &gone) const;

  bool operator==(const PortableArchiveExportRoots &other) const { return roots() == other.roots(); }

 private:
  QStringList oldestFirst_;
};

// True when `path` is no longer a folder reached without any link (its real path differs).
bool portableArchiveExportFolderGone(const QString &path);

Json encodePortableArchiveExportRoots(const PortableArchiveExportRoots &roots);
// Exactly {"version": 1, "roots": [strings]}; anything else throws (the file reports storeCorrupt).
PortableArchiveExportRoots decodePortableArchiveExportRoots(const Json &document);

class PortableArchiveExportRootRegistry {
 public:
  static constexpr std::int64_t kMaxBytes = 262'144;

  explicit PortableArchiveExportRootRegistry(
      MediaLibraryFileSystem *fileSystem,
      PortableArchiveExportRoots::FolderGone gone = &portableArchiveExportFolderGone);

  // The stored list; empty when the file is absent. AtomicJsonPreferencesException on failure.
  QCoro::Task<PortableArchiveExportRoots> load();
  // Stores the list with `path` added (see PortableArchiveExportRoots::remember) and returns it once
  // a fresh read confirms it.
  QCoro::Task<PortableArchiveExportRoots> remember(QString path);

 private:
  PortableArchiveExportRoots::FolderGone gone_;
  AtomicJsonPreferencesFile<PortableArchiveExportRoots> file_;
};

}  // namespace qf
