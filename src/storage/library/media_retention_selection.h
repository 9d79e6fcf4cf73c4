#pragma once
// What retention would delete, computed from the manifest's items alone: the library's retention
// operations read the items and the protected ids, call these, and delete what they return. No
// disk, clock or queue here, so every rule is checked directly.
// Protected ids (being read, being committed, in the capture journal, or preserved by the caller)
// are never selected but still count towards the limits.
#include "domain/media/media_library_item.h"
#include "domain/media/media_retention_policy.h"
#include "storage/library/media_library_results.h"

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <exception>
#include <optional>

namespace qf {

// The outcome of one selection; its printed form never shows the ids.
struct MediaRetentionSelection {
  QStringList ids;  // to delete, in selection order
  std::int64_t itemsToDelete = 0;
  std::int64_t bytesToDelete = 0;
  std::int64_t itemsRemaining = 0;
  std::int64_t bytesRemaining = 0;
  // Protected items that the same policy would have selected had nothing been protected.
  QStringList protectedIdsExcluded;
  std::int64_t protectedBytesExcluded = 0;

  std::int64_t protectedItemsExcluded() const { return protectedIdsExcluded.size(); }
  bool operator==(const MediaRetentionSelection &) const = default;
  QString toString() const;
};

// What trimming one camera's rolling history did.
struct ScopedMediaRetentionResult {
  MediaDeletionResult deletion;
  std::int64_t retainedItems = 0;
  std::int64_t retainedBytes = 0;
  bool limitsSatisfied = false;
  bool canCommitAnotherItem = false;
  bool operator==(const ScopedMediaRetentionResult &) const = default;
  QString toString() const;
};

// The selection no longer equals the set the user confirmed; nothing was deleted.
class MediaRetentionPreviewStaleException : public std::exception {
 public:
  const char *what() const noexcept override { return "MediaRetentionPreviewStaleException"; }
};

// The optional arguments of an enforcement: the confirmed preview's ids (anything else is stale),
// the time to measure ages against (the library's clock when absent) and an item to keep.
struct MediaRetentionEnforcementOptions {
  std::optional<QSet<QString>> expectedDeletionIds;
  std::optional<QDateTime> nowUtc;
  std::optional<QString> preserveItemId;
};

namespace media_retention {

inline constexpr std::int64_t kMaxExpectedDeletionIds = 5'000;
inline constexpr std::int64_t kMaxScopedSegments = 5'000;
inline constexpr std::int64_t kMaxScopedTotalBytes = 107'374'182'400'000;

// Oldest first: an implausible future capture before any other, then the earlier capture, then
// the smaller id.
bool isOlderThan(const MediaLibraryItem &a, const MediaLibraryItem &b, const QDateTime &now);

// The ids to delete, in the order the age, count and byte passes select them.
QStringList deletionIds(const QList<MediaLibraryItem> &items, const QDateTime &now, const MediaRetentionPolicy &policy,
                        const QSet<QString> &protectedIds);

MediaRetentionSelection select(const QList<MediaLibraryItem> &items, const QDateTime &now,
                               const MediaRetentionPolicy &policy, const QSet<QString> &protectedIds);

// The trimming of one camera's continuous clips, selected in manifest order.
struct ScopedPlan {
  QList<MediaLibraryItem> selected;
  std::int64_t retainedItems = 0;
  std::int64_t retainedBytes = 0;
  bool limitsSatisfied = false;
  bool canCommitAnotherItem = false;
};

// Before a new segment: room for one more segment of `prospectiveBytes`, and for one more item.
// Throws MediaLibraryException(invalidInput) for limits out of range.
ScopedPlan planCapacity(const QList<MediaLibraryItem> &items, const QString &cameraId, std::int64_t maximumSegments,
                        std::int64_t maximumTotalBytes, std::int64_t prospectiveBytes,
                        const QSet<QString> &protectedIds);

// After segment `committedId`: at most `maximumSegments` and `maximumTotalBytes`. Throws
// MediaLibraryException(invalidInput) for limits out of range or a committed id that is not
// exactly once among the camera's continuous clips.
ScopedPlan planEnforcement(const QList<MediaLibraryItem> &items, const QString &cameraId, std::int64_t maximumSegments,
                           std::int64_t maximumTotalBytes, const QString &committedId,
                           const QSet<QString> &protectedIds);

}  // namespace media_retention
}  // namespace qf
