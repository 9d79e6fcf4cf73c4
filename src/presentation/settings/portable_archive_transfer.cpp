/*
 * Runs archive export, import and the scavenging of interrupted exports one at a time through a
 * single queue, with dialogs, clock, random bytes and storage reached through ports. An export
 * names the archive, asks for a folder, resolves it, refuses an existing destination, remembers
 * the folder, scavenges it and then writes. Maintenance later visits the remembered folders. Each
 * operation holds the shared state itself, so it can outlast the transfer object, and closing
 * turns away both new and still-queued work.
 */
#include "presentation/settings/portable_archive_transfer.h"

#include "storage/archive/archive_file_io.h"

#include <QDir>
#include <QRegularExpression>

namespace qf {

using TransferFailure = QuillfencePortableArchiveTransferFailure;

// Operations own this through a shared_ptr, which keeps ports and queue alive across suspensions
// even after the transfer object is destroyed. closed goes from false to true and never back.
// lastMaintenance lives in memory only, so the first resume check of a new object is always due.
struct QuillfencePortableArchiveTransfer::Shared {
  PortableArchiveTransferPorts ports;
  PortableEncryptedMediaArchive scavenger;
  SerialOperationQueue queue;
  bool closed = false;
  std::optional<QDateTime> lastMaintenance;
};

namespace {

[[noreturn]] void fail(TransferFailure failure) { throw QuillfencePortableArchiveTransferException(failure); }

// The chosen folder by its real path: an export into a linked folder writes where the link leads,
// and that resolved folder is both what the writer gets and what is remembered.
QString resolvedExportFolder(const QString &chosen) {
  // Every failure on the way, including a path that isn't a directory, leaves here as
  // privateStagingUnavailable.
  try {
    const QString resolved = archive_io::canonicalPath(archive_io::absolutePath(chosen));
    if (archive_io::pathType(resolved) != archive_io::PathType::directory)
      fail(TransferFailure::privateStagingUnavailable);
    return resolved;
  } catch (const QuillfencePortableArchiveTransferException &) {
    throw;
  } catch (...) {
    fail(TransferFailure::privateStagingUnavailable);
  }
}

// Whether a remembered folder may be scavenged: absolute, a folder, and reached without any link.
bool scavengeableRoot(const QString &root) {
  // The text checks run first, so the folder test gets only a non-empty, bounded, absolute path
  // without an embedded null.
  return !root.isEmpty() && root.size() <= PortableArchiveExportRoots::kMaxPathLength && !root.contains(QChar(u'\0')) &&
         QDir::isAbsolutePath(root) && !portableArchiveExportFolderGone(root);
}

// Best effort: errors are swallowed, so one unreadable folder can neither stop a loop over several
// nor block an export. The state is taken by value because the coroutine frame must own it while
// suspended.
QCoro::Task<> scavengeQuietly(std::shared_ptr<QuillfencePortableArchiveTransfer::Shared> s, QString root) {
  try {
    (void)co_await s->scavenger.scavengeInterruptedExports(root);
  } catch (...) {
  }
}

// Remembers the folder; when that pushes older folders out of the bounded list, their leftovers
// are scavenged first, since nothing will look there again.
QCoro::Task<> rememberExportRoot(std::shared_ptr<QuillfencePortableArchiveTransfer::Shared> s, QString root) {
  // Failing to load or store the list aborts the export, unlike a failed scavenge.
  try {
    const PortableArchiveExportRoots known = co_await s->ports.loadExportRoots();
    for (const QString &evicted : known.evictedBy(root, &portableArchiveExportFolderGone)) {
      if (scavengeableRoot(evicted)) co_await scavengeQuietly(s, evicted);
    }
    (void)co_await s->ports.rememberExportRoot(root);
  } catch (...) {
    fail(TransferFailure::privateStagingUnavailable);
  }
}

QCoro::Task<std::optional<LocalMediaLibraryPortableExportResult>> exportNow(
    std::shared_ptr<QuillfencePortableArchiveTransfer::Shared> s, QString passphrase,
    PortableArchiveControlHandle control) {
  // Fixed before the dialog opens, so the time in the name is when the export started, not when a
  // folder was picked.
  const QString name =
      QuillfencePortableArchiveTransfer::archiveFileName(s->ports.nowUtc().toUTC(), s->ports.secureRandomBytes(12));
  const std::optional<QString> chosen = co_await s->ports.chooseExportFolder();
  // A dismissed dialog or a blank path ends the export with no result and no error. Trimming is
  // only for this test; the path is used as chosen.
  if (!chosen || chosen->trimmed().isEmpty()) co_return std::nullopt;
  const QString folder = resolvedExportFolder(*chosen);
  const QString destination = folder + QLatin1Char('/') + name;
  archive_io::PathType existing = archive_io::PathType::notFound;
  try {
    existing = archive_io::pathType(destination);
  } catch (...) {
    fail(TransferFailure::privateStagingUnavailable);
  }
  // An existing entry of whatever type is refused, never overwritten.
  if (existing != archive_io::PathType::notFound) fail(TransferFailure::destinationAlreadyExists);
  // Remembered before anything is written, so an export that is cut short leaves its folder on the
  // list for later maintenance.
  co_await rememberExportRoot(s, folder);
  co_await scavengeQuietly(s, folder);
  // Last chance to stop before writing, as the awaited steps above may have taken a while. A null
  // control means the caller can't cancel.
  if (control) control->throwIfCancelled();
  co_return co_await s->ports.exportAll(destination, passphrase, control);
}

QCoro::Task<std::optional<LocalMediaLibraryPortableImportResult>> importNow(
    std::shared_ptr<QuillfencePortableArchiveTransfer::Shared> s, QString passphrase,
    PortableArchiveControlHandle control) {
  const std::optional<QString> chosen = co_await s->ports.chooseArchiveFile();
  if (!chosen || chosen->trimmed().isEmpty()) co_return std::nullopt;
  // The desktop dialog hands over the person's own file: there is no private copy to release.
  if (control) control->throwIfCancelled();
  co_return co_await s->ports.importArchive(*chosen, passphrase, control);
}

QCoro::Task<> maintainNow(std::shared_ptr<QuillfencePortableArchiveTransfer::Shared> s) {
  // Stamped before the work, so a pass that fails while loading the list still counts for the
  // resume interval.
  s->lastMaintenance = s->ports.nowUtc();
  const PortableArchiveExportRoots roots = co_await s->ports.loadExportRoots();
  for (const QString &root : roots.roots()) {
    if (scavengeableRoot(root)) co_await scavengeQuietly(s, root);
  }
}

// Checks closed twice: at the call, where the exception reaches the caller directly, and again
// when the queued turn comes, because closing may have happened during the wait.
template <typename Operation>
auto serialize(const std::shared_ptr<QuillfencePortableArchiveTransfer::Shared> &s, Operation operation)
    -> decltype(operation()) {
  if (s->closed) throw PortableArchiveTransferClosedError();
  return s->queue.run([s, operation = std::move(operation)]() -> decltype(operation()) {
    if (s->closed) throw PortableArchiveTransferClosedError();
    return operation();
  });
}

}  // namespace

QuillfencePortableArchiveTransfer::QuillfencePortableArchiveTransfer(PortableArchiveTransferPorts ports)
    : shared_(std::make_shared<Shared>(Shared{std::move(ports), PortableEncryptedMediaArchive(), {}, false, {}})) {}

// Doesn't wait: a running operation goes on with its own share of the state, and queued ones are
// refused at their turn.
QuillfencePortableArchiveTransfer::~QuillfencePortableArchiveTransfer() { shared_->closed = true; }

QString QuillfencePortableArchiveTransfer::archiveFileName(const QDateTime &nowUtc, const QByteArray &randomBytes) {
  static const QRegularExpression suffixPattern(QStringLiteral("\\A[A-Za-z0-9_-]{16}\\z"));
  // Twelve bytes are 96 bits, which at 6 bits a character gives exactly 16 characters without
  // padding; 10 bytes would give 14 and be refused. The URL alphabet has no slash, so the suffix
  // can't add a path separator.
  const QString suffix =
      QString::fromLatin1(randomBytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
  if (randomBytes.size() != 12 || !suffixPattern.match(suffix).hasMatch()) {
    fail(TransferFailure::privateStagingUnavailable);
  }
  return QStringLiteral("quillfence-media-") + nowUtc.toUTC().toString(QStringLiteral("yyyyMMdd-HHmmss")) +
         QLatin1Char('-') + suffix + QStringLiteral(".quillfencearchive");
}

QCoro::Task<std::optional<LocalMediaLibraryPortableExportResult>> QuillfencePortableArchiveTransfer::exportArchive(
    QString passphrase, PortableArchiveControlHandle control) {
  auto s = shared_;
  return serialize(s, [s, passphrase = std::move(passphrase), control] { return exportNow(s, passphrase, control); });
}

QCoro::Task<std::optional<LocalMediaLibraryPortableImportResult>> QuillfencePortableArchiveTransfer::importArchive(
    QString passphrase, PortableArchiveControlHandle control) {
  auto s = shared_;
  return serialize(s, [s, passphrase = std::move(passphrase), control] { return importNow(s, passphrase, control); });
}

QCoro::Task<> QuillfencePortableArchiveTransfer::maintainRetainedExports() {
  auto s = shared_;
  return serialize(s, [s] { return maintainNow(s); });
}

QCoro::Task<bool> QuillfencePortableArchiveTransfer::maintainOnResume() {
  auto s = shared_;
  // The due check runs inside the queue, so of two resumes close together the second sees the
  // first one's time and returns false. True means a pass was run.
  return serialize(s, [s]() -> QCoro::Task<bool> {
    const QDateTime now = s->ports.nowUtc();
    // A clock set back counts as due, so a wrong clock never stops scavenging for good.
    if (s->lastMaintenance && *s->lastMaintenance <= now &&
        s->lastMaintenance->secsTo(now) < kResumeScavengeInterval.count()) {
      co_return false;
    }
    co_await maintainNow(s);
    co_return true;
  });
}

QCoro::Task<> QuillfencePortableArchiveTransfer::close() {
  auto s = shared_;
  // Set before draining, so waiting operations are refused instead of started, while one already
  // running is allowed to finish.
  s->closed = true;
  co_await s->queue.drainUntilIdle();
}

}  // namespace qf
