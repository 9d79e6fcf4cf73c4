#pragma once
// Connects the archive service to the person's own files on the desktop. Export asks for a folder
// (the desktop's own dialog), writes the archive there under a generated name that never replaces
// a file, and remembers the folder, by its resolved path, so that an export interrupted there can
// be scavenged later; import asks for an archive file and hands it to the service. Scavenging of
// remembered folders runs at start-up and on resume at most once an hour, not on every window
// activation. Operations run one at a time; after close() every one fails with the state error.
// UI thread.
#include "core/serial_operation_queue.h"
#include "storage/archive/portable_archive_export_root_registry.h"
#include "storage/archive/portable_archive_failure.h"
#include "storage/archive/portable_encrypted_media_archive.h"
#include "storage/archive_service/local_media_library_portable_archive_service.h"
#include "storage/archive/portable_archive_progress.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QWidget;

namespace qf {

// What the transfer needs from the services and the desktop.
struct PortableArchiveTransferPorts {
  // Every library item into the archive file `destination`.
  // `control` (may be null) follows the progress and carries a cancel request.
  std::function<QCoro::Task<LocalMediaLibraryPortableExportResult>(QString destination, QString passphrase,
                                                                   PortableArchiveControlHandle control)>
      exportAll;
  std::function<QCoro::Task<LocalMediaLibraryPortableImportResult>(QString archive, QString passphrase,
                                                                   PortableArchiveControlHandle control)>
      importArchive;
  std::function<QCoro::Task<PortableArchiveExportRoots>()> loadExportRoots;
  std::function<QCoro::Task<PortableArchiveExportRoots>(QString root)> rememberExportRoot;
  // The folder to export into, or none when the person cancelled.
  std::function<QCoro::Task<std::optional<QString>>()> chooseExportFolder;
  // The archive to import, or none when the person cancelled.
  std::function<QCoro::Task<std::optional<QString>>()> chooseArchiveFile;
  std::function<QDateTime()> nowUtc;
  std::function<QByteArray(int count)> secureRandomBytes;
};

// The desktop's own dialogs (Qt's, which use the desktop portal where one runs), window-modal on `parent`.
std::function<QCoro::Task<std::optional<QString>>()> desktopExportFolderChooser(QWidget *parent);
std::function<QCoro::Task<std::optional<QString>>()> desktopArchiveFileChooser(QWidget *parent);

class PortableArchiveTransferClosedError : public std::logic_error {
 public:
  PortableArchiveTransferClosedError() : std::logic_error("The portable archive transfer is closed.") {}
};

class QuillfencePortableArchiveTransfer {
 public:
  static constexpr std::chrono::seconds kResumeScavengeInterval{3600};

  explicit QuillfencePortableArchiveTransfer(PortableArchiveTransferPorts ports);
  ~QuillfencePortableArchiveTransfer();
  QuillfencePortableArchiveTransfer(const QuillfencePortableArchiveTransfer &) = delete;
  QuillfencePortableArchiveTransfer &operator=(const QuillfencePortableArchiveTransfer &) = delete;

  // None when the person cancelled the folder dialog. QuillfencePortableArchiveTransferException
  // for the transfer's own checks; the service's failures pass unchanged.
  QCoro::Task<std::optional<LocalMediaLibraryPortableExportResult>> exportArchive(
      QString passphrase, PortableArchiveControlHandle control = nullptr);
  // None when the person cancelled the file dialog.
  QCoro::Task<std::optional<LocalMediaLibraryPortableImportResult>> importArchive(
      QString passphrase, PortableArchiveControlHandle control = nullptr);
  // Scavenges interrupted exports in every remembered folder; a folder that fails is skipped, an
  // unreadable list fails. For start-up.
  QCoro::Task<> maintainRetainedExports();
  // The same on resume, unless it ran less than an hour ago; true when it ran.
  QCoro::Task<bool> maintainOnResume();
  bool cancelPendingImport() const { return false; }
  // Refuses new operations and waits for the one in progress.
  QCoro::Task<> close();

  // "quillfence-media-<yyyyMMdd>-<HHmmss>-<16 base64url>.quillfencearchive"; privateStagingUnavailable
  // when the random suffix is malformed.
  static QString archiveFileName(const QDateTime &nowUtc, const QByteArray &randomBytes);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace qf
