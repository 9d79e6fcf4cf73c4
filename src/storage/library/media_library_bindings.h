#pragma once
// The consistency rules between manifest rows and the journals that change them: which rows a
// journal may touch, the one key id all encrypted rows share, and the isolation of items whose
// capture is still in progress. Every broken rule is MediaLibraryException(manifestCorrupt).
// Pure functions, no I/O.
#include "storage/library/media_library_records.h"

#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace qf::media_records {

bool isLegacy(const MediaLibraryItem &item);
// The index of the row with this id, or -1.
qsizetype indexOfId(const QList<MediaLibraryItem> &rows, const QString &id);

// The same item in the sense of a journal: every identifying field, times marked UTC; the
// stored form (file name, protection, stored length and digest) does not count.
bool sameLogicalIgnoringDigest(const MediaLibraryItem &a, const MediaLibraryItem &b);
bool sameLogical(const MediaLibraryItem &a, const MediaLibraryItem &b);

// The key id of the encrypted rows and the journal; absent when there is none, corrupt when
// there are two.
std::optional<QString> singleProtectionKeyId(const QList<MediaLibraryItem> &rows,
                                             const std::optional<ProtectionJournal> &journal);

// The journal uses the rows' key, and a row with its id is the journal's item.
void requireProtectionJournalBinding(const QList<MediaLibraryItem> &rows,
                                     const std::optional<ProtectionJournal> &journal, bool ignoreManifestDigest);
// Every batch entry has its row, and that row is the entry's item.
void requireLegacyBatchBinding(const QList<MediaLibraryItem> &rows,
                               const std::optional<LegacyProtectionBatchJournal> &batch, bool ignoreManifestDigest);
// Recovery never touches an item whose capture is still listed in the capture journal.
void requireCaptureRecoveryIsolation(const QList<MediaLibraryItem> &rows,
                                     const std::optional<ProtectionJournal> &journal,
                                     const std::optional<LegacyProtectionBatchJournal> &batch,
                                     const QSet<QString> &captureJournalIds);

}  // namespace qf::media_records
