/*
 * Drives an export or import from the passphrase check to a final announcement, over callbacks
 * that do the real work. A screen enters through requestOperation, which runs the optional export
 * precheck, asks for the passphrase and then awaits exportArchive or importArchive. Those two
 * publish a running state, create the control shared with the callback, await it, and publish
 * either a result or what publishFailure makes of the exception. The status field is the lock: an
 * operation starts only from ready, and the state published at its end returns to ready.
 * Coroutines can resume after the controller is destroyed, so they test a QPointer before touching
 * members again.
 */
#include "presentation/settings/portable_media_archive_controller.h"

#include "storage/archive/portable_archive_failure.h"
#include "storage/staging/local_media_library_portable_archive_failure.h"

#include <QPointer>

#include <stdexcept>

namespace qf {
namespace {

using AOperation = PortableMediaArchiveOperation;
using AOutcome = PortableMediaArchiveOutcome;
using ServiceFailure = LocalMediaLibraryPortableArchiveFailure;
using TransferFailure = QuillfencePortableArchiveTransferFailure;

// Only exactly 1 takes the singular, so 0 gives "0 items". Both words must be UTF-8.
QString archivePlural(std::int64_t n, const char *one, const char *many) {
  return QString::fromUtf8(n == 1 ? one : many);
}

// Walks UTF-16 code units and reports a surrogate without its partner. The pair D83D DE00 passes,
// while D83D at the end of the text, D83D before a letter, or DE00 with no high surrogate before
// it returns true.
bool hasLoneSurrogate(const QString &text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    if (c.isHighSurrogate()) {
      if (i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate()) return true;
      // Steps over the low half of a valid pair; otherwise the next round would take it for a lone
      // one.
      ++i;
    } else if (c.isLowSurrogate()) {
      return true;
    }
  }
  return false;
}

// Starts from a default state, so the status is ready, the counts are 0, and progress and the
// cancel flag are cleared. Publishing the result unchanged therefore ends a running operation;
// callers that start one must set the status themselves.
PortableMediaArchiveState announced(AOperation operation, bool failure, QString announcement) {
  PortableMediaArchiveState state;
  state.lastOperation = operation;
  state.hasFailure = failure;
  state.announcement = std::move(announcement);
  return state;
}

// Wording for failures of the transfer during an export. The switch has no default, so a compiler
// can warn when a new enumerator is not handled.
QString transferFailureAnnouncement(TransferFailure failure) {
  switch (failure) {
    case TransferFailure::archiveTooLarge:
      return QStringLiteral(
          "The encrypted archive is too large for private mobile sharing storage. Reduce saved media before "
          "retrying.");
    case TransferFailure::privateStagingUnavailable:
      return QStringLiteral("Private temporary storage was unavailable, so the encrypted archive was not shared.");
    case TransferFailure::privateCleanupFailed:
      return QStringLiteral("Private archive cleanup did not finish. Restart Quillfence before retrying.");
    case TransferFailure::destinationAlreadyExists:
      return QStringLiteral(
          "The selected archive file already exists. Choose a new file name; Quillfence never overwrites an "
          "existing backup.");
    // A dismissed share is a cancellation, not a failure. publishFailure handles it before calling
    // here, so reaching the throw below means that order was broken.
    case TransferFailure::shareDismissed: break;
  }
  throw std::logic_error("Share cancellation must be handled before failure publication.");
}

// Sentence on what an unfinished import already achieved, with a leading space so it can be
// appended directly. With 2 and 1 it reads " 2 items were already imported and 1 verified
// duplicate was skipped; those durable results remain." With 0 and 0 it is empty, which leaves the
// main message unchanged.
QString importSuffix(std::int64_t a, std::int64_t b) {
  if (a < 1 && b < 1) return {};
  return QStringLiteral(" ") + QString::number(a) + QLatin1Char(' ') + archivePlural(a, "item", "items") +
         QLatin1Char(' ') + archivePlural(a, "was", "were") + QStringLiteral(" already imported and ") +
         QString::number(b) + QStringLiteral(" verified ") + archivePlural(b, "duplicate", "duplicates") +
         QLatin1Char(' ') + archivePlural(b, "was", "were") + QStringLiteral(" skipped; those durable results remain.");
}

// Some failures read differently for export and import, so the operation is needed as well as the
// failure. The suffix is appended only where an import may have got part of the way; exports come
// here with an empty one.
QString serviceFailureAnnouncement(AOperation operation, ServiceFailure failure, const QString &suffix) {
  const bool exporting = operation == AOperation::exportArchive;
  switch (failure) {
    case ServiceFailure::invalidInput:
      return exporting ? QStringLiteral(
                             "There is no saved media available to export. Save a snapshot or clip, then try again.")
                       : QStringLiteral(
                             "The archive request was rejected before it started. Choose a valid archive and confirm "
                             "its passphrase.");
    case ServiceFailure::encryptionUnavailable:
      return QStringLiteral(
          "Import is unavailable because this installation cannot verify encryption for newly saved media. Nothing "
          "was imported.");
    case ServiceFailure::sourceUnavailable:
      return QStringLiteral(
          "Saved media changed or became unavailable before export could finish. The archive was not confirmed as "
          "saved.");
    case ServiceFailure::sourceIntegrityFailed:
      return QStringLiteral("Saved media failed its integrity check. The archive was not confirmed as saved.");
    case ServiceFailure::archiveOperationFailed:
      return exporting ? QStringLiteral(
                             "The encrypted archive could not be written to that destination. Choose a new writable "
                             "file name; existing archive files are not overwritten.")
                       : QStringLiteral(
                             "The archive could not be authenticated or completed. Check the selected file and "
                             "passphrase.") +
                             suffix;
    case ServiceFailure::metadataRejected:
      return QStringLiteral("The archive metadata was rejected. No unverified entry was imported.") + suffix;
    case ServiceFailure::stagingUnavailable:
      return QStringLiteral(
                 "Private temporary storage was unavailable, so the archive operation could not be confirmed.") +
             suffix;
    case ServiceFailure::destinationFull:
      return QStringLiteral(
                 "The import stopped because the saved-media library is full. Delete unneeded items or reduce "
                 "retention, then retry.") +
             suffix;
    case ServiceFailure::importFailed:
      return QStringLiteral("The import stopped before every entry could be completed.") + suffix;
    case ServiceFailure::stagingCleanupFailed:
      return QStringLiteral(
                 "The archive result is unconfirmed because private temporary cleanup did not finish. Restart "
                 "Quillfence before retrying.") +
             suffix;
  }
  return {};
}

// Lets a plain function launch a coroutine without awaiting it. QCoro tasks begin running when
// called, so the work is already under way here; the empty callback only marks that nobody uses
// the completion.
void startArchiveTask(QCoro::Task<> task, QObject *context) {
  QCoro::connect(std::move(task), context, [] {});
}

// Whether an import that ended with `error` had committed items first: they stay in the library.
bool committedBefore(const std::exception_ptr &error) {
  // Rethrowing a null exception_ptr is undefined behaviour, and a null one simply means the import
  // did not throw.
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const LocalMediaLibraryPortableArchiveException &e) {
    // Skipped duplicates do not count: 0 imported and 5 skipped gives false, since the library
    // gained nothing.
    return e.importedCount() > 0;
  } catch (const PortableArchiveCancelledException &e) {
    return e.importedCount() > 0;
  } catch (...) {
  }
  // Reached for exceptions of other types, which carry no counts to judge by.
  return false;
}

}  // namespace

// Checks run in order and the first refusal wins; nullopt means acceptable. A missing passphrase
// is treated like an empty one.
std::optional<QString> portableMediaArchivePassphraseValidationError(const std::optional<QString> &passphrase) {
  if (!passphrase || passphrase->isEmpty()) return QStringLiteral("Enter a passphrase.");
  // Must come before the length check, because converting to UTF-8 replaces a lone surrogate and
  // would measure a different text.
  if (hasLoneSurrogate(*passphrase)) return QStringLiteral("Use valid Unicode text.");
  // Measures bytes after composing to NFC, so the same visible text gets the same length however
  // it was typed. An "e" with a combining acute accent takes 3 bytes as typed but 2 once composed:
  // six of them make 12 and pass, five make 10 and are refused. The composed copy serves only for
  // measuring; callers pass on the passphrase as entered.
  const qsizetype bytes = passphrase->normalized(QString::NormalizationForm_C).toUtf8().size();
  if (bytes < 12 || bytes > 1024) return QStringLiteral("Use between 12–1024 UTF-8 bytes.");
  return std::nullopt;
}

QString PortableMediaArchiveState::toString() const {
  // Indexed by the numeric value of the status, so the order must match the enum: ready,
  // exporting, importing. A new status needs an entry here too.
  static const char *const kStatus[] = {"ready", "exporting", "importing"};
  const QString operation = !lastOperation                                ? QStringLiteral("null")
                            : *lastOperation == AOperation::exportArchive ? QStringLiteral("export")
                                                                          : QStringLiteral("import");
  return QStringLiteral("PortableMediaArchiveState(status: ") + QLatin1String(kStatus[static_cast<int>(status)]) +
         QStringLiteral(", lastOperation: ") + operation + QStringLiteral(", hasFailure: ") +
         (hasFailure ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(", exportedCount: ") +
         QString::number(exportedCount) + QStringLiteral(", archiveByteLength: ") + QString::number(archiveByteLength) +
         QStringLiteral(", importedCount: ") + QString::number(importedCount) + QStringLiteral(", skippedCount: ") +
         QString::number(skippedCount) + QStringLiteral(", announcement: ") +
         (announcement ? QStringLiteral("[REDACTED-SAFE]") : QStringLiteral("null")) + QLatin1Char(')');
}

PortableMediaArchiveController::PortableMediaArchiveController(PortableMediaArchiveExportCallback exportCallback,
                                                               PortableMediaArchiveImportCallback importCallback,
                                                               QObject *parent)
    : QObject(parent), export_(std::move(exportCallback)), import_(std::move(importCallback)) {}

// The flag is set first because QPointers to this object are cleared only later, in the QObject
// destructor. Should the cancel request lead to a progress callback, publish() then drops it.
PortableMediaArchiveController::~PortableMediaArchiveController() {
  disposed_ = true;
  // An operation still running stops and cleans up after itself; nobody waits for its result.
  if (control_) control_->requestCancel();
}

// The single gate for state changes. The new state is stored before the signal, so a slot that
// reads state() sees it.
void PortableMediaArchiveController::publish(PortableMediaArchiveState state) {
  if (disposed_) return;
  state_ = std::move(state);
  emit stateChanged();
}

// Creates a fresh control for one operation and keeps a share of it, so that cancelOperation can
// reach the work. Call it after publishing the running state, because the callback ignores
// progress while the status is ready.
PortableArchiveControlHandle PortableMediaArchiveController::startControl() {
  QPointer<PortableMediaArchiveController> self = this;
  // The operation holds the control as well and may outlive the controller, hence the QPointer
  // instead of a bare this. The ready test drops progress that arrives after the final state was
  // published, which would otherwise attach it to a finished operation.
  control_ = std::make_shared<PortableArchiveOperationControl>([self](const PortableArchiveProgress &progress) {
    if (!self || self->disposed_ || self->state_.status == PortableMediaArchiveStatus::ready) return;
    // Copies the current state so that the announcement and an earlier cancelRequested survive
    // each progress update.
    PortableMediaArchiveState next = self->state_;
    next.progress = progress;
    self->publish(next);
  });
  return control_;
}

// A busy return publishes nothing, so the running operation's state stays as it is. A refused
// passphrase publishes a failure without calling the export callback.
QCoro::Task<PortableMediaArchiveOutcome> PortableMediaArchiveController::exportArchive(QString passphrase) {
  if (disposed_ || state_.status != PortableMediaArchiveStatus::ready) co_return AOutcome::busy;
  if (portableMediaArchivePassphraseValidationError(passphrase)) {
    publish(announced(AOperation::exportArchive, true,
                      QStringLiteral("Use a passphrase between 12 and 1024 UTF-8 bytes, then confirm it exactly.")));
    co_return AOutcome::failed;
  }
  PortableMediaArchiveState running =
      announced(AOperation::exportArchive, false,
                QStringLiteral("Choose where to save or share the encrypted archive. The system flow controls when "
                               "preparation and destination handoff occur."));
  running.status = PortableMediaArchiveStatus::exporting;
  publish(running);
  QPointer<PortableMediaArchiveController> self = this;
  const PortableArchiveControlHandle control = startControl();
  // Three endings are told apart after the await: an exception, an empty result for a dismissed
  // dialog, or a result with counts.
  std::optional<LocalMediaLibraryPortableExportResult> result;
  std::exception_ptr error;
  try {
    result = co_await export_(std::move(passphrase), control);
  } catch (...) {
    // Kept rather than handled here, because the controller may be gone by now and publishing
    // needs the check that follows.
    error = std::current_exception();
  }
  // Short-circuiting matters: disposed_ is a member and may be read only while self is set. The
  // caller still gets a true outcome, but nothing is published.
  if (!self || disposed_) co_return error ? AOutcome::failed : result ? AOutcome::succeeded : AOutcome::cancelled;
  // Dropped before the final state goes out, so a later cancelOperation finds no control from a
  // finished run.
  control_.reset();
  if (error) co_return publishFailure(AOperation::exportArchive, error);
  if (!result) {
    publish(announced(AOperation::exportArchive, false,
                      QStringLiteral("Export cancelled before an archive operation started.")));
    co_return AOutcome::cancelled;
  }
  const std::int64_t n = result->exportedCount;
  PortableMediaArchiveState done =
      announced(AOperation::exportArchive, false,
                QStringLiteral("Encrypted archive prepared with ") + QString::number(n) + QLatin1Char(' ') +
                    archivePlural(n, "item", "items") +
                    QStringLiteral(". Your system controls final delivery to the chosen save or share destination."));
  done.exportedCount = n;
  done.archiveByteLength = result->archiveByteLength;
  publish(done);
  co_return AOutcome::succeeded;
}

// Follows the same steps as exportArchive, with one addition: the commit callback, which has to
// run whatever became of the controller.
QCoro::Task<PortableMediaArchiveOutcome> PortableMediaArchiveController::importArchive(QString passphrase) {
  if (disposed_ || state_.status != PortableMediaArchiveStatus::ready) co_return AOutcome::busy;
  if (portableMediaArchivePassphraseValidationError(passphrase)) {
    publish(announced(AOperation::importArchive, true,
                      QStringLiteral("Use the archive passphrase (12–1024 UTF-8 bytes), then confirm it exactly.")));
    co_return AOutcome::failed;
  }
  PortableMediaArchiveState running =
      announced(AOperation::importArchive, false,
                QStringLiteral("Choose an encrypted Quillfence archive. Nothing is imported until the file is "
                               "selected and authenticated."));
  running.status = PortableMediaArchiveStatus::importing;
  publish(running);
  QPointer<PortableMediaArchiveController> self = this;
  const PortableArchiveControlHandle control = startControl();
  // Copied into the coroutine before the await, since the member cannot be read once the
  // controller is destroyed. A callback set while the import runs takes effect from the next
  // import.
  const std::function<void()> onImportCommitted = onImportCommitted_;
  std::optional<LocalMediaLibraryPortableImportResult> result;
  std::exception_ptr error;
  try {
    result = co_await import_(std::move(passphrase), control);
  } catch (...) {
    error = std::current_exception();
  }
  // Runs before the liveness check and touches only locals, so items that reached the library are
  // reported even with the controller gone. A returned result is enough, even with 0 imported;
  // after an exception at least one committed item is needed.
  if (onImportCommitted && (result || committedBefore(error))) onImportCommitted();
  if (!self || disposed_) co_return error ? AOutcome::failed : result ? AOutcome::succeeded : AOutcome::cancelled;
  control_.reset();
  if (error) co_return publishFailure(AOperation::importArchive, error);
  if (!result) {
    publish(announced(AOperation::importArchive, false,
                      QStringLiteral("Import cancelled before an archive operation started.")));
    co_return AOutcome::cancelled;
  }
  const std::int64_t a = result->importedCount;
  const std::int64_t b = result->skippedCount;
  PortableMediaArchiveState done =
      announced(AOperation::importArchive, false,
                QString::number(a) + QLatin1Char(' ') + archivePlural(a, "item", "items") +
                    QStringLiteral(" imported; ") + QString::number(b) + QStringLiteral(" verified ") +
                    archivePlural(b, "duplicate", "duplicates") + QStringLiteral(" skipped."));
  done.importedCount = a;
  done.skippedCount = b;
  publish(done);
  co_return AOutcome::succeeded;
}

// Rethrows the stored exception to sort it by type, publishes one final state and returns the
// matching outcome. The error must not be null. Cancellations publish hasFailure as false, so a
// screen can tell them from real failures.
PortableMediaArchiveOutcome PortableMediaArchiveController::publishFailure(AOperation operation,
                                                                           std::exception_ptr error) {
  const bool exporting = operation == AOperation::exportArchive;
  try {
    std::rethrow_exception(error);
  } catch (const PortableArchiveCancelledException &e) {
    if (exporting) {
      publish(announced(operation, false, QStringLiteral("Export cancelled. No archive file was left behind.")));
      return AOutcome::cancelled;
    }
    // Entries committed before the cancel stay in the library: say so, with their counts.
    const std::int64_t a = e.importedCount();
    const std::int64_t b = e.skippedCount();
    PortableMediaArchiveState cancelled = announced(
        operation, false, QStringLiteral("Import cancelled. No unfinished entry was kept.") + importSuffix(a, b));
    cancelled.importedCount = a;
    cancelled.skippedCount = b;
    publish(cancelled);
    return AOutcome::cancelled;
  } catch (const QuillfencePortableArchiveTransferException &e) {
    // Has to be tested before the general export branch, because transferFailureAnnouncement
    // throws for a dismissed share.
    if (exporting && e.failure() == TransferFailure::shareDismissed) {
      publish(
          announced(operation, false, QStringLiteral("Share cancelled. The temporary encrypted archive was removed.")));
      return AOutcome::cancelled;
    }
    // A transfer exception during an import matches neither branch; it leaves the handler and gets
    // the general import message at the end.
    if (exporting) {
      publish(announced(operation, true, transferFailureAnnouncement(e.failure())));
      return AOutcome::failed;
    }
  } catch (const LocalMediaLibraryPortableArchiveException &e) {
    // Counts describe imports only. Zeros for an export keep the suffix empty and the published
    // counts at 0.
    const std::int64_t a = exporting ? 0 : e.importedCount();
    const std::int64_t b = exporting ? 0 : e.skippedCount();
    PortableMediaArchiveState failed =
        announced(operation, true, serviceFailureAnnouncement(operation, e.failure(), importSuffix(a, b)));
    failed.importedCount = a;
    failed.skippedCount = b;
    publish(failed);
    return AOutcome::failed;
  } catch (...) {
  }
  // Shared ending for whatever no handler above returned from. The exception's own text is not
  // used, and the import wording allows for items that were committed without a count being known.
  publish(announced(
      operation, true,
      exporting ? QStringLiteral("The encrypted archive could not be confirmed as saved. No file path or private "
                                 "details were retained.")
                : QStringLiteral("The import could not be completed or confirmed. Review Events before retrying "
                                 "because earlier verified items may remain.")));
  return AOutcome::failed;
}

void PortableMediaArchiveController::setOnImportCommitted(std::function<void()> onImportCommitted) {
  onImportCommitted_ = std::move(onImportCommitted);
}

// Only requests the stop. The status stays exporting or importing until the callback ends, so a
// new operation is still refused meanwhile. A repeated call returns early and publishes nothing.
void PortableMediaArchiveController::cancelOperation() {
  if (disposed_ || state_.status == PortableMediaArchiveStatus::ready || !control_ || control_->cancelRequested()) {
    return;
  }
  control_->requestCancel();
  PortableMediaArchiveState next = state_;
  next.cancelRequested = true;
  publish(next);
}

// Resets the whole state, including counts and the last operation. Refused during a run, because
// the default state is ready and would let a second operation start beside the first.
void PortableMediaArchiveController::clearNotice() {
  if (disposed_ || state_.status != PortableMediaArchiveStatus::ready) return;
  publish(PortableMediaArchiveState{});
}

// Silences later publishing and refuses new operations, but does not ask a running one to stop;
// the destructor does that.
void PortableMediaArchiveController::dispose() { disposed_ = true; }

void PortableMediaArchiveController::setExportPrecheck(std::function<QCoro::Task<>()> precheck) {
  exportPrecheck_ = std::move(precheck);
}

// When busy or disposed it returns without calling `finished`. The status stays ready during the
// precheck and the passphrase dialog, so this test alone does not reserve the operation;
// exportArchive and importArchive test again and return busy.
void PortableMediaArchiveController::requestOperation(PortableMediaArchiveOperation operation,
                                                      std::function<QCoro::Task<std::optional<QString>>()> passphrase,
                                                      std::function<void(PortableMediaArchiveOutcome)> finished) {
  if (disposed_ || state_.status != PortableMediaArchiveStatus::ready) return;
  startArchiveTask(runRequested(operation, std::move(passphrase), std::move(finished)), this);
}

// The callbacks are taken by value so that they live in the coroutine's frame across each
// suspension, independent of the caller and the controller.
QCoro::Task<> PortableMediaArchiveController::runRequested(
    PortableMediaArchiveOperation operation, std::function<QCoro::Task<std::optional<QString>>()> passphrase,
    std::function<void(PortableMediaArchiveOutcome)> finished) {
  QPointer<PortableMediaArchiveController> self = this;
  if (operation == AOperation::exportArchive && exportPrecheck_) {
    std::exception_ptr refused;
    try {
      co_await exportPrecheck_();
    } catch (const LocalMediaLibraryPortableArchiveException &e) {
      // Only this failure stops the export. Others leave `refused` null, and the flow continues to
      // the passphrase.
      if (e.failure() == ServiceFailure::invalidInput) refused = std::current_exception();
    } catch (...) {
    }
    if (!self || disposed_) co_return;
    if (refused) {
      // Another operation may have started while the precheck was suspended. Publishing the
      // refusal would set its state back to ready, so this request ends silently and `finished` is
      // not called.
      if (state_.status != PortableMediaArchiveStatus::ready) co_return;
      const AOutcome outcome = publishFailure(AOperation::exportArchive, refused);
      if (finished) finished(outcome);
      co_return;
    }
  }
  std::optional<QString> entered = co_await passphrase();
  // A dismissed dialog starts nothing.
  if (!self || !entered) co_return;
  // The called operation repeats the disposed and busy tests, because either may have changed
  // while the dialog was open. In both cases the outcome is busy.
  const AOutcome outcome = operation == AOperation::exportArchive ? co_await exportArchive(std::move(*entered))
                                                                  : co_await importArchive(std::move(*entered));
  // Uses only the coroutine's own copies, so the outcome is delivered even if the controller was
  // destroyed during the operation.
  if (finished) finished(outcome);
}

}  // namespace qf
