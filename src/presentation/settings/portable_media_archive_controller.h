#pragma once
// The observable object behind the archive card of the Settings page: it runs one export or import
// at a time through the transfer's callbacks (which open the desktop's file dialogs), follows its
// progress in items and bytes, passes on a cancel request, and turns every result and failure into a
// fixed announcement that never carries a path, a passphrase or a failure's detail. One immutable
// state, replaced whole; stateChanged() after each and none after dispose(). UI thread only.
#include "storage/archive_service/local_media_library_portable_archive_service.h"
#include "storage/archive/portable_archive_progress.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace qf {

enum class PortableMediaArchiveStatus { ready, exporting, importing };
enum class PortableMediaArchiveOperation { exportArchive, importArchive };
enum class PortableMediaArchiveOutcome { succeeded, cancelled, busy, failed };

// The first applicable refusal of a passphrase, or none when it is acceptable.
std::optional<QString> portableMediaArchivePassphraseValidationError(const std::optional<QString> &passphrase);

struct PortableMediaArchiveState {
  PortableMediaArchiveStatus status = PortableMediaArchiveStatus::ready;
  std::optional<PortableMediaArchiveOperation> lastOperation;
  bool hasFailure = false;
  std::optional<QString> announcement;
  std::int64_t exportedCount = 0;
  std::int64_t archiveByteLength = 0;
  std::int64_t importedCount = 0;
  std::int64_t skippedCount = 0;
  // While an operation runs: how far it has come, once it has started reading or writing.
  std::optional<PortableArchiveProgress> progress;
  bool cancelRequested = false;

  // Names every field; the announcement shows as "[REDACTED-SAFE]" or null.
  QString toString() const;
};

// None: the person cancelled before any archive operation started.
using PortableMediaArchiveExportCallback =
    std::function<QCoro::Task<std::optional<LocalMediaLibraryPortableExportResult>>(QString passphrase,
                                                                                    PortableArchiveControlHandle)>;
using PortableMediaArchiveImportCallback =
    std::function<QCoro::Task<std::optional<LocalMediaLibraryPortableImportResult>>(QString passphrase,
                                                                                    PortableArchiveControlHandle)>;

class PortableMediaArchiveController : public QObject {
  Q_OBJECT

 public:
  PortableMediaArchiveController(PortableMediaArchiveExportCallback exportCallback,
                                 PortableMediaArchiveImportCallback importCallback, QObject *parent = nullptr);
  ~PortableMediaArchiveController() override;

  const PortableMediaArchiveState &state() const { return state_; }

  QCoro::Task<PortableMediaArchiveOutcome> exportArchive(QString passphrase);
  QCoro::Task<PortableMediaArchiveOutcome> importArchive(QString passphrase);
  // Runs after an import that left items in the library: one that returned a result, or one that
  // failed or was cancelled after committing some (those stay). It runs even after dispose().
  void setOnImportCommitted(std::function<void()> onImportCommitted);
  // Runs before a requested export asks for anything: it fails with the archive service's invalid
  // input when there is nothing to export (an empty library), so the person learns it before choosing
  // a passphrase and a folder. Any other failure of it lets the export go on and decide.
  void setExportPrecheck(std::function<QCoro::Task<>()> precheck);
  // Asks the running operation to stop; it removes what it wrote and ends as cancelled.
  void cancelOperation();
  void clearNotice();
  void dispose();
  bool isDisposed() const { return disposed_; }

  // Starters for screens: asks `passphrase` first (a screen's dialog; none when dismissed), then runs
  // the operation; `finished` hears its outcome.
  void requestOperation(PortableMediaArchiveOperation operation,
                        std::function<QCoro::Task<std::optional<QString>>()> passphrase,
                        std::function<void(PortableMediaArchiveOutcome)> finished = {});

 signals:
  void stateChanged();

 private:
  QCoro::Task<> runRequested(PortableMediaArchiveOperation operation,
                             std::function<QCoro::Task<std::optional<QString>>()> passphrase,
                             std::function<void(PortableMediaArchiveOutcome)> finished);
  void publish(PortableMediaArchiveState state);
  PortableArchiveControlHandle startControl();
  PortableMediaArchiveOutcome publishFailure(PortableMediaArchiveOperation operation, std::exception_ptr error);

  PortableMediaArchiveExportCallback export_;
  PortableMediaArchiveImportCallback import_;
  PortableMediaArchiveState state_;
  PortableArchiveControlHandle control_;
  std::function<void()> onImportCommitted_;
  std::function<QCoro::Task<>()> exportPrecheck_;
  bool disposed_ = false;
};

}  // namespace qf
