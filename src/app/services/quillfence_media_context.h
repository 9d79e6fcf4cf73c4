#pragma once
// The media context of one runtime: everything over the encrypted local media library, built once
// by the composition root and closed only by its disposal or account-deletion quiesce. Members in
// construction order; C++ destroys them in reverse. UI thread only.
#include "security/media_key/media_encryption_key_vault.h"
#include "storage/archive/portable_archive_export_root_registry.h"
#include "storage/archive_service/local_media_library_portable_archive_service.h"
#include "storage/filesystem/io_media_library_file_system.h"
#include "storage/filesystem/platform_media_backup_policy.h"
#include "storage/library/io_encrypted_media_asset_protector.h"
#include "storage/library/local_media_library.h"
#include "storage/preferences/media_retention_preferences_store.h"
#include "storage/preferences/motion_detection_preferences_store.h"
#include "storage/retention/retention_maintenance_coordinator.h"

#include <QString>

#include <QCoroTask>

#include <memory>

namespace qf::detail {

// The private staging directory of archive transactions inside the media root.
inline constexpr char kPortableArchiveStagingRootName[] = ".portable-archive-transactions-v1";
// Manifest and journal reads of the existing-media probe.
inline constexpr std::int64_t kExistingMediaProbeReadLimit = 4'194'304;

// True when the media root holds evidence of encrypted media, so that a missing master key must not
// be replaced by a new one. Listing and read failures propagate.
QCoro::Task<bool> mediaRootHoldsEncryptedMedia(MediaLibraryFileSystem *fileSystem);

struct QuillfenceMediaContext {
  QString mediaRoot;
  QString stagingRoot;
  std::unique_ptr<IoMediaLibraryFileSystem> fileSystem;
  std::unique_ptr<MediaEncryptionKeyVault> keyVault;
  std::unique_ptr<IoEncryptedMediaAssetProtector> assetProtector;
  std::unique_ptr<MediaRetentionPreferencesStore> retentionPreferencesStore;
  std::unique_ptr<MotionDetectionPreferencesStore> motionDetectionPreferencesStore;
  std::unique_ptr<LocalMediaLibrary> library;
  std::unique_ptr<QuillfenceRetentionMaintenanceCoordinator> retention;
  // The folders desktop exports wrote into, and the archive service over the library.
  std::unique_ptr<PortableArchiveExportRootRegistry> exportRoots;
  std::unique_ptr<LocalMediaLibraryPortableArchiveService> archiveService;

  // Lets archive work end, quiesces the library, lets retention settle, then closes the protector; every step runs, and
  // the first failure is passed on at the end.
  QCoro::Task<> close();
};

}  // namespace qf::detail
