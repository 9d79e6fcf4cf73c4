#pragma once
// Archive transactions: a private working directory beside where a result must appear, proven by a
// marker file written before it. Deletion and scavenging remove only what a marker proves (or, in
// the orphan pass, extraction directories named by a token), never follow a link into other files,
// and skip what they cannot prove. A marker that a creation could not write whole (a full disk: an
// empty file or the beginning of a marker) is removed by that creation and, when one is left over
// with no directory of its token, by the marked pass. Synchronous, no state; run one operation per
// root at a time.
#include "storage/archive/archive_step_hook.h"
#include "storage/archive/portable_archive_failure.h"
#include "platform/filesystem/local_file_layer.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace qf::archive_txn {

enum class ArchiveTransactionKind { exportArchive, extraction };

struct ArchiveTransaction {
  QString root;       // canonical
  QString directory;  // direct child of root
  QString marker;     // direct child of root
  ArchiveTransactionKind kind = ArchiveTransactionKind::extraction;
};

inline constexpr int kMaxCreationAttempts = 8;
inline constexpr int kMaxMarkerBytes = 256;

QString kindName(ArchiveTransactionKind kind);         // "export" / "extraction"
QString directoryPrefix(ArchiveTransactionKind kind);  // ".qf_export_txn_" / "qf_import_txn_"
QString markerName(const QString &token);              // ".quillfence_archive_transaction_<T>.marker"
bool isToken(const QString &text);                     // \A[0-9a-f]{32}\z
QByteArray markerBytes(ArchiveTransactionKind kind, const QString &directoryName);

// Fails with `failure` unless the path is a directory itself (not a link) that stays a directory
// once every link in it is resolved.
QString canonicalTransactionRoot(const QString &directory, PortableEncryptedMediaArchiveFailure failure);
QString directChildLeaf(const QString &parent, const QString &child);

// The marker is locked (LocalFile::tryLock) from the moment it exists until it is closed; with
// `markerHold`, its open, locked descriptor is handed there, and scavenging leaves the transaction
// alone for as long as it stays open. The operating system releases the lock when the process ends,
// so what a killed run left is never held.
ArchiveTransaction createArchiveTransaction(const QString &root, ArchiveTransactionKind kind,
                                            const ArchiveStepHook &hook, LocalFile *markerHold = nullptr);
void verifyArchiveTransaction(const ArchiveTransaction &transaction);  // extractionCollision
bool deleteArchiveTransaction(const ArchiveTransaction &transaction, const ArchiveStepHook &hook);
bool deleteArchiveTransactionBestEffort(const ArchiveTransaction &transaction, const ArchiveStepHook &hook) noexcept;
void deleteIncompleteArchiveTransactionBestEffort(const ArchiveTransaction &transaction) noexcept;
bool deleteMarker(const QString &file);
std::optional<ArchiveTransaction> transactionFromMarker(const QString &root, const QString &file);
ArchiveTransaction transactionForCompletedExtraction(const QString &root, const QString &directory);

// The marked pass (and, when asked, the orphan pass) over a canonical root; returns the count of
// removed items. A transaction whose marker a running operation holds is skipped. Only an
// unlistable root fails (extractionFailed).
int scavengeMarkedArchiveTransactions(const QString &root, bool orphanPass,
                                      std::optional<ArchiveTransactionKind> kindFilter, const ArchiveStepHook &hook);

}  // namespace qf::archive_txn
