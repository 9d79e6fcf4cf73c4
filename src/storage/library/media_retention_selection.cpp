/*
 * Works out which items should go, without deleting anything itself: lists and limits come in, ids
 * or plans come out. deletionIds applies a policy to the whole list by age, then count, then
 * bytes, and select runs it and adds up the totals. planCapacity and planEnforcement choose only
 * among one camera's continuous clips, the first to make room for an item still to come, the
 * second once it is in the list. Protected ids are passed over but still count towards the limits,
 * so a result can leave a limit exceeded.
 */
#include "storage/library/media_retention_selection.h"

#include "domain/media/media_library_constraints.h"
#include "domain/media/media_library_exception.h"
#include "storage/library/media_library_records.h"

#include <algorithm>
#include <optional>

namespace qf::media_retention {

namespace {

using Code = MediaLibraryFailureCode;

// Five minutes. A capture time further ahead of now than this is taken as wrong, not as new.
constexpr std::int64_t kFutureToleranceMicros = 300'000'000;

std::int64_t microsOf(const QDateTime &time) { return time.toMSecsSinceEpoch() * 1000; }

bool isImplausibleFuture(const MediaLibraryItem &item, std::int64_t nowMicros) {
  return microsOf(item.capturedAtUtc()) > nowMicros + kFutureToleranceMicros;
}

// Takes the first candidate outside the protected set; false when none is left.
std::optional<MediaLibraryItem> takeFirstUnprotected(QList<MediaLibraryItem> &candidates,
                                                     const QSet<QString> &protectedIds) {
  // List order decides who goes first, so callers must put the first to delete in front. The taken
  // item leaves the list, and the next call goes on with the rest.
  for (qsizetype i = 0; i < candidates.size(); ++i) {
    if (!protectedIds.contains(candidates[i].id())) return candidates.takeAt(i);
  }
  return std::nullopt;
}

// Keeps the order of the input, and neither scoped plan sorts the result, so clips are given up in
// the order of the caller's list.
QList<MediaLibraryItem> scopedItems(const QList<MediaLibraryItem> &items, const QString &cameraId) {
  QList<MediaLibraryItem> scoped;
  for (const MediaLibraryItem &item : items) {
    if (item.kind() == MediaLibraryKind::clip && item.trigger() == MediaLibraryTrigger::continuous &&
        item.cameraId() == cameraId) {
      scoped.append(item);
    }
  }
  return scoped;
}

void requireScopedLimits(const QString &cameraId, std::int64_t maximumSegments, std::int64_t maximumTotalBytes) {
  if (!MediaLibraryConstraints::isValidCameraId(cameraId) || maximumSegments < 1 ||
      maximumSegments > kMaxScopedSegments || maximumTotalBytes < 1 || maximumTotalBytes > kMaxScopedTotalBytes) {
    throwMediaLibraryFailure(Code::invalidInput);
  }
}

}  // namespace

// Orders by deletion priority, not by plain time: an item stamped an hour ahead of now sorts
// before one from last year, so a wrong clock cannot make it outlast the others. Equal times fall
// back to the id, which keeps the order the same from run to run. One sort must use a single now
// throughout, or the comparisons could contradict each other.
bool isOlderThan(const MediaLibraryItem &a, const MediaLibraryItem &b, const QDateTime &now) {
  const std::int64_t nowMicros = microsOf(now);
  const bool futureA = isImplausibleFuture(a, nowMicros);
  const bool futureB = isImplausibleFuture(b, nowMicros);
  if (futureA != futureB) return futureA;
  if (a.capturedAtUtc() != b.capturedAtUtc()) return a.capturedAtUtc() < b.capturedAtUtc();
  return a.id() < b.id();
}

QStringList deletionIds(const QList<MediaLibraryItem> &items, const QDateTime &now, const MediaRetentionPolicy &policy,
                        const QSet<QString> &protectedIds) {
  const std::int64_t nowMicros = microsOf(now);
  const std::int64_t ageCutoff = nowMicros - policy.maxAge.count();
  QStringList selected;
  QList<MediaLibraryItem> candidates;
  for (const MediaLibraryItem &item : items) {
    const std::int64_t captured = microsOf(item.capturedAtUtc());
    const bool expired = captured > nowMicros + kFutureToleranceMicros || captured <= ageCutoff;
    // An item exactly maxAge old is already expired. A protected one joins the candidates even
    // when expired, so it still uses up count and bytes below.
    if (expired && !protectedIds.contains(item.id())) {
      selected.append(item.id());
    } else {
      candidates.append(item);
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&now](const MediaLibraryItem &a, const MediaLibraryItem &b) { return isOlderThan(a, b, now); });
  // With maxItems 3 and five candidates of which the oldest is protected, the second and third
  // oldest are taken. When only protected items are left, the loop stops with the limit still
  // exceeded.
  while (candidates.size() > policy.maxItems) {
    const auto taken = takeFirstUnprotected(candidates, protectedIds);
    if (!taken) break;
    selected.append(taken->id());
  }
  // Summed after the count pass, so that bytes already freed there do not push out further items.
  std::int64_t total = 0;
  for (const MediaLibraryItem &item : candidates) total += item.storedByteLength();
  while (!candidates.isEmpty() && total > policy.maxTotalBytes) {
    const auto taken = takeFirstUnprotected(candidates, protectedIds);
    if (!taken) break;
    selected.append(taken->id());
    total -= taken->storedByteLength();
  }
  return selected;
}

MediaRetentionSelection select(const QList<MediaLibraryItem> &items, const QDateTime &now,
                               const MediaRetentionPolicy &policy, const QSet<QString> &protectedIds) {
  MediaRetentionSelection selection;
  selection.ids = deletionIds(items, now, policy, protectedIds);
  const QSet<QString> chosen(selection.ids.cbegin(), selection.ids.cend());
  // A second run without protection shows what would have gone. Say maxItems is 1 and only the
  // count matters, with an old protected A and a newer B: the real run selects B, this one selects
  // A, and A is reported as excluded.
  const QStringList unprotected = protectedIds.isEmpty() ? selection.ids : deletionIds(items, now, policy, {});
  for (const QString &id : unprotected) {
    if (protectedIds.contains(id)) selection.protectedIdsExcluded.append(id);
  }
  const QSet<QString> excluded(selection.protectedIdsExcluded.cbegin(), selection.protectedIdsExcluded.cend());
  for (const MediaLibraryItem &item : items) {
    if (chosen.contains(item.id())) {
      ++selection.itemsToDelete;
      selection.bytesToDelete += item.storedByteLength();
    } else {
      ++selection.itemsRemaining;
      selection.bytesRemaining += item.storedByteLength();
    }
    if (excluded.contains(item.id())) selection.protectedBytesExcluded += item.storedByteLength();
  }
  return selection;
}

ScopedPlan planCapacity(const QList<MediaLibraryItem> &items, const QString &cameraId, std::int64_t maximumSegments,
                        std::int64_t maximumTotalBytes, std::int64_t prospectiveBytes,
                        const QSet<QString> &protectedIds) {
  requireScopedLimits(cameraId, maximumSegments, maximumTotalBytes);
  if (prospectiveBytes < 1 || prospectiveBytes > MediaLibraryConstraints::kMaxStoredByteLength)
    throwMediaLibraryFailure(Code::invalidInput);
  QList<MediaLibraryItem> scoped = scopedItems(items, cameraId);
  ScopedPlan plan;
  plan.retainedItems = scoped.size();
  for (const MediaLibraryItem &item : scoped) plan.retainedBytes += item.storedByteLength();
  std::int64_t all = items.size();
  // Strict comparisons leave a place for the coming item: with maximumSegments 3 and three clips
  // kept, 3 < 3 fails and one is taken, leaving two. The last condition counts items of every
  // camera and kind, yet only this camera's clips are given up to meet it.
  while (!(plan.retainedItems < maximumSegments && plan.retainedBytes + prospectiveBytes <= maximumTotalBytes &&
           all < media_records::kMaxItems)) {
    const auto taken = takeFirstUnprotected(scoped, protectedIds);
    if (!taken) break;
    plan.selected.append(*taken);
    --plan.retainedItems;
    --all;
    plan.retainedBytes -= taken->storedByteLength();
  }
  // Checked again because the loop also ends when no unprotected clip is left. The camera's limits
  // can then hold while the whole list is still full, hence two separate flags.
  plan.limitsSatisfied =
      plan.retainedItems < maximumSegments && plan.retainedBytes + prospectiveBytes <= maximumTotalBytes;
  plan.canCommitAnotherItem = all < media_records::kMaxItems;
  return plan;
}

ScopedPlan planEnforcement(const QList<MediaLibraryItem> &items, const QString &cameraId, std::int64_t maximumSegments,
                           std::int64_t maximumTotalBytes, const QString &committedId,
                           const QSet<QString> &protectedIds) {
  requireScopedLimits(cameraId, maximumSegments, maximumTotalBytes);
  if (!MediaLibraryConstraints::isValidId(committedId)) throwMediaLibraryFailure(Code::invalidInput);
  QList<MediaLibraryItem> scoped = scopedItems(items, cameraId);
  const auto committed = std::count_if(scoped.cbegin(), scoped.cend(), [&committedId](const MediaLibraryItem &item) {
    return item.id() == committedId;
  });
  // The id must name exactly one continuous clip of this camera; an id that is absent, belongs to
  // another camera or appears twice is refused.
  if (committed != 1) throwMediaLibraryFailure(Code::invalidInput);
  // The committed item counts as protected too, so it is never given up to satisfy the limits it
  // has just used.
  QSet<QString> kept = protectedIds;
  kept.insert(committedId);
  ScopedPlan plan;
  plan.retainedItems = scoped.size();
  for (const MediaLibraryItem &item : scoped) plan.retainedBytes += item.storedByteLength();
  // The new item is already counted here, so reaching a limit exactly is allowed: with
  // maximumSegments 3, three clips stay and a fourth makes the loop take one.
  while (plan.retainedItems > maximumSegments || plan.retainedBytes > maximumTotalBytes) {
    const auto taken = takeFirstUnprotected(scoped, kept);
    if (!taken) break;
    plan.selected.append(*taken);
    --plan.retainedItems;
    plan.retainedBytes -= taken->storedByteLength();
  }
  plan.limitsSatisfied = plan.retainedItems <= maximumSegments && plan.retainedBytes <= maximumTotalBytes;
  // Subtracts the selected items, so the answer holds only once they have been deleted.
  plan.canCommitAnotherItem = items.size() - plan.selected.size() < media_records::kMaxItems;
  return plan;
}

}  // namespace qf::media_retention

namespace qf {

QString MediaRetentionSelection::toString() const {
  return QStringLiteral(
             "MediaRetentionSelection(itemsToDelete: %1, bytesToDelete: %2, itemsRemaining: %3, bytesRemaining: %4, "
             "protectedItemsExcluded: %5, protectedBytesExcluded: %6, ids: [REDACTED])")
      .arg(itemsToDelete)
      .arg(bytesToDelete)
      .arg(itemsRemaining)
      .arg(bytesRemaining)
      .arg(protectedItemsExcluded())
      .arg(protectedBytesExcluded);
}

QString ScopedMediaRetentionResult::toString() const {
  // The nested text goes in first, and later arg() calls search it for markers as well. It holds
  // only numbers and fixed words, so it brings in no marker of its own.
  return QStringLiteral(
             "ScopedMediaRetentionResult(deletion: %1, retainedItems: %2, retainedBytes: %3, limitsSatisfied: %4, "
             "canCommitAnotherItem: %5)")
      .arg(deletion.toString())
      .arg(retainedItems)
      .arg(retainedBytes)
      .arg(limitsSatisfied ? QStringLiteral("true") : QStringLiteral("false"))
      .arg(canCommitAnotherItem ? QStringLiteral("true") : QStringLiteral("false"));
}

}  // namespace qf
