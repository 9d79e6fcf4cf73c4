#pragma once
// The in-memory id sets of one library object, shared by its roles: reservations neither
// committed nor discarded, every id ever read from the capture reservation journal (never
// shrinks), accepted commits whose after-commit maintenance still runs, and protection journals
// that a storage failure may have left on disk. Owned by LocalMediaLibrary; UI thread.
#include "storage/library/media_library_records.h"

#include <QSet>
#include <QString>

namespace qf {

struct MediaLibraryState {
  QSet<QString> activeReservationIds;
  QSet<QString> captureJournalIds;
  QSet<QString> committingIds;
  QSet<QString> deferredProtectionJournalIds;

  // A file name whose id prefix is reserved, by this object or by a capture in progress.
  bool belongsToActiveReservation(const QString &name) const {
    const auto id = media_records::idPrefixOf(name);
    return id && (activeReservationIds.contains(*id) || captureJournalIds.contains(*id));
  }
};

}  // namespace qf
