// The library's retention operations: each reads the validated items, asks the pure selection
// what to delete, and deletes it through the same path as a single deletion, all in one queued
// operation so that the selection and the deletion see the same manifest.
#include "storage/library/local_media_library.h"

#include "domain/media/media_library_constraints.h"
#include "domain/media/media_library_exception.h"

namespace qf {

namespace {

using Code = MediaLibraryFailureCode;

// The spec itself must be Qt::UTC. A valid local time is refused even where the local zone happens
// to equal UTC.
bool isUtcInstant(const QDateTime &time) { return time.isValid() && time.timeSpec() == Qt::UTC; }

// Only the deletion figures come from work that was done. The retained counts and both flags are
// the plan's own forecast, as the manifest is not read again after the deletion.
ScopedMediaRetentionResult scopedResultOf(const media_retention::ScopedPlan &plan, MediaDeletionResult deletion) {
  ScopedMediaRetentionResult result;
  result.deletion = deletion;
  result.retainedItems = plan.retainedItems;
  result.retainedBytes = plan.retainedBytes;
  result.limitsSatisfied = plan.limitsSatisfied;
  result.canCommitAnotherItem = plan.canCommitAnotherItem;
  return result;
}

}  // namespace

// Collects the ids that a selection must leave alone: items being committed, ids from the capture
// journal, leased items and, if given, one item named by the caller. The callers build the set
// after readItems has finished and pass it to the selection with no suspension in between, so the
// leases are those of that moment.
QSet<QString> LocalMediaLibrary::retentionProtectedIds(const QList<MediaLibraryItem> &items,
                                                       const std::optional<QString> &preserved) const {
  // This is a copy, so the ids added below never reach the shared state.
  QSet<QString> ids = state_.committingIds;
  ids.unite(state_.captureJournalIds);
  for (const MediaLibraryItem &item : items) {
    if (readLeases_.isLeased(item.id())) ids.insert(item.id());
  }
  if (preserved) ids.insert(*preserved);
  return ids;
}

QCoro::Task<MediaRetentionSelection> LocalMediaLibrary::previewRetention(MediaRetentionPolicy policy,
                                                                         QDateTime nowUtc) {
  // The captures are copies, because the operation may have to wait in the queue. The lambda is
  // not a coroutine itself: it calls one that takes its parameters by value, so nothing refers
  // back to the lambda's captures once the call has been made.
  auto operation = [this, policy, nowUtc]() { return previewRetentionQueued(policy, nowUtc); };
  auto queued = serialize(std::move(operation));
  co_return co_await queued;
}

QCoro::Task<MediaRetentionSelection> LocalMediaLibrary::previewRetentionQueued(MediaRetentionPolicy policy,
                                                                               QDateTime nowUtc) {
  policy.validate();
  if (!isUtcInstant(nowUtc)) throwMediaLibraryFailure(Code::invalidInput);
  auto reading = readItems();
  const QList<MediaLibraryItem> items = co_await reading;
  // Deletes nothing and preserves no extra item. The ids of this selection are what a caller can
  // hand to enforceRetention as expectedDeletionIds.
  co_return media_retention::select(items, nowUtc, policy, retentionProtectedIds(items, std::nullopt));
}

QCoro::Task<MediaDeletionResult> LocalMediaLibrary::enforceRetention(MediaRetentionPolicy policy,
                                                                     MediaRetentionEnforcementOptions options) {
  // `options` is a copy: later changes to the caller's confirmed set have no effect.
  auto operation = [this, policy, options]() { return enforceRetentionQueued(policy, options); };
  auto queued = serialize(std::move(operation));
  co_return co_await queued;
}

QCoro::Task<MediaDeletionResult> LocalMediaLibrary::enforceRetentionQueued(MediaRetentionPolicy policy,
                                                                           MediaRetentionEnforcementOptions options) {
  if (options.expectedDeletionIds) {
    // The size is tested before the contents, so an oversized set is refused without a walk
    // through its ids.
    if (options.expectedDeletionIds->size() > media_retention::kMaxExpectedDeletionIds)
      throwMediaLibraryFailure(Code::invalidInput);
    for (const QString &id : *options.expectedDeletionIds) {
      if (!MediaLibraryConstraints::isValidId(id)) throwMediaLibraryFailure(Code::invalidInput);
    }
  }
  policy.validate();
  if (options.preserveItemId && !MediaLibraryConstraints::isValidId(*options.preserveItemId))
    throwMediaLibraryFailure(Code::invalidInput);
  if (options.nowUtc && !isUtcInstant(*options.nowUtc)) throwMediaLibraryFailure(Code::invalidInput);
  // A caller that confirms a preview can pass the preview's instant, so that both selections work
  // from the same time. Without one the library's clock decides, and a selection that depends on
  // time may differ from the one previewed.
  const QDateTime now = options.nowUtc ? *options.nowUtc : validatedClockNow();
  auto reading = readItems();
  const QList<MediaLibraryItem> items = co_await reading;
  const MediaRetentionSelection selection =
      media_retention::select(items, now, policy, retentionProtectedIds(items, options.preserveItemId));
  // A set serves twice: the comparison with the expected ids ignores order, and the loop below can
  // look up each item without a scan.
  const QSet<QString> chosen(selection.ids.cbegin(), selection.ids.cend());
  // The two sets must be equal in both directions. With {a, b} expected, a selection of {a} fails
  // just as {a, b, c} does, and the exception leaves before anything has been deleted. If no
  // expected set was given, the check is skipped.
  if (options.expectedDeletionIds && chosen != *options.expectedDeletionIds)
    throw MediaRetentionPreviewStaleException();
  // The selection holds ids, but deleteSelected takes items. Picking them out of the same list
  // keeps manifest order and uses exactly the rows that the selection saw.
  QList<MediaLibraryItem> selected;
  for (const MediaLibraryItem &item : items) {
    if (chosen.contains(item.id())) selected.append(item);
  }
  auto deleting = deleteSelected(items, selected);
  co_return co_await deleting;
}

QCoro::Task<ScopedMediaRetentionResult> LocalMediaLibrary::prepareScopedRetentionCapacity(
    QString cameraId, std::int64_t maximumSegments, std::int64_t maximumTotalBytes,
    std::int64_t prospectiveStoredBytes) {
  auto operation = [this, cameraId, maximumSegments, maximumTotalBytes, prospectiveStoredBytes]() {
    // All four arguments go on unchanged; the checks run inside the queued operation, so bad
    // limits are reported only when its turn comes.
    return scopedCapacityQueued(cameraId, maximumSegments, maximumTotalBytes, prospectiveStoredBytes);
  };
  auto queued = serialize(std::move(operation));
  co_return co_await queued;
}

QCoro::Task<ScopedMediaRetentionResult> LocalMediaLibrary::scopedCapacityQueued(QString cameraId,
                                                                                std::int64_t maximumSegments,
                                                                                std::int64_t maximumTotalBytes,
                                                                                std::int64_t prospectiveStoredBytes) {
  // The limits are checked before the manifest is read.
  media_retention::planCapacity({}, cameraId, maximumSegments, maximumTotalBytes, prospectiveStoredBytes, {});
  auto reading = readItems();
  const QList<MediaLibraryItem> items = co_await reading;
  // This plan works on the rows just read. No item is preserved by name, because the one that
  // needs the room is known here only by its prospective size.
  const media_retention::ScopedPlan plan =
      media_retention::planCapacity(items, cameraId, maximumSegments, maximumTotalBytes, prospectiveStoredBytes,
                                    retentionProtectedIds(items, std::nullopt));
  auto deleting = deleteSelected(items, plan.selected);
  // The result is built only after the deletion has finished. If the deletion throws, the
  // exception goes to the caller and the plan's figures are not returned.
  const MediaDeletionResult deletion = co_await deleting;
  co_return scopedResultOf(plan, deletion);
}

QCoro::Task<ScopedMediaRetentionResult> LocalMediaLibrary::enforceScopedRetention(QString cameraId,
                                                                                  std::int64_t maximumSegments,
                                                                                  std::int64_t maximumTotalBytes,
                                                                                  QString committedItemId) {
  auto operation = [this, cameraId, maximumSegments, maximumTotalBytes, committedItemId]() {
    return scopedEnforcementQueued(cameraId, maximumSegments, maximumTotalBytes, committedItemId);
  };
  auto queued = serialize(std::move(operation));
  co_return co_await queued;
}

QCoro::Task<ScopedMediaRetentionResult> LocalMediaLibrary::scopedEnforcementQueued(QString cameraId,
                                                                                   std::int64_t maximumSegments,
                                                                                   std::int64_t maximumTotalBytes,
                                                                                   QString committedItemId) {
  // The id is checked ahead of the read, since it is used below both as an argument of the plan
  // and as a protected id.
  if (!MediaLibraryConstraints::isValidId(committedItemId)) throwMediaLibraryFailure(Code::invalidInput);
  auto reading = readItems();
  const QList<MediaLibraryItem> items = co_await reading;
  // The committed item is passed to the plan by id and is also in the protected set, so the limits
  // are applied around it and not by removing the item that was just stored.
  const media_retention::ScopedPlan plan =
      media_retention::planEnforcement(items, cameraId, maximumSegments, maximumTotalBytes, committedItemId,
                                       retentionProtectedIds(items, committedItemId));
  auto deleting = deleteSelected(items, plan.selected);
  const MediaDeletionResult deletion = co_await deleting;
  co_return scopedResultOf(plan, deletion);
}

}  // namespace qf
