/*
 * Two plain value types whose counts start at zero, compare field by field and print themselves as
 * a single line of text. Neither type checks that its counts agree with one another, so that is up
 * to the code that fills them in.
 */
#pragma once
// Counts that reconciliation and deletion report to the media context and retention.
#include <QString>

#include <cstdint>

namespace qf {

struct MediaReconciliationResult {
  std::int64_t removedUnavailableItems = 0;
  std::int64_t quarantinedIntegrityItems = 0;
  std::int64_t orphanFiles = 0;
  std::int64_t deletedOrphanFiles = 0;
  std::int64_t residualOrphanFiles = 0;
  std::int64_t ignoredFiles = 0;
  // The defaulted comparison takes in a newly added field by itself, while toString() has to be
  // extended by hand.
  bool operator==(const MediaReconciliationResult &) const = default;
  QString toString() const {
    // Each arg() call fills the lowest-numbered marker still left, so the calls must keep the
    // order of the names in the text.
    return QStringLiteral(
               "MediaReconciliationResult(removedUnavailableItems: %1, quarantinedIntegrityItems: %2, orphanFiles: "
               "%3, deletedOrphanFiles: %4, residualOrphanFiles: %5, ignoredFiles: %6)")
        .arg(removedUnavailableItems)
        .arg(quarantinedIntegrityItems)
        .arg(orphanFiles)
        .arg(deletedOrphanFiles)
        .arg(residualOrphanFiles)
        .arg(ignoredFiles);
  }
};

struct MediaDeletionResult {
  std::int64_t deletedItems = 0;
  std::int64_t deletedBytes = 0;
  std::int64_t residualAssetFiles = 0;
  std::int64_t protectedItems = 0;
  bool operator==(const MediaDeletionResult &) const = default;
  QString toString() const {
    return QStringLiteral(
               "MediaDeletionResult(deletedItems: %1, deletedBytes: %2, residualAssetFiles: %3, "
               "protectedItems: %4)")
        .arg(deletedItems)
        .arg(deletedBytes)
        .arg(residualAssetFiles)
        .arg(protectedItems);
  }
};

}  // namespace qf
