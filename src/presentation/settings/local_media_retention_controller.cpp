/*
 * Lets a cleanup policy for saved media be edited, shows what it would delete and then applies
 * what was confirmed. The state is one value, replaced whole by publish: loading makes it ready,
 * an edit drops the preview, previewChanges attaches a new one, and applyPreview insists on a
 * preview made for the current draft. The apply runs inside the store's serialized policy change,
 * deletes first and saves the policy last. When a step throws, the library or the store may be
 * read again to decide what to report. Code that publishes after a wait first checks that the
 * controller still exists and is open.
 */
#include "presentation/settings/local_media_retention_controller.h"

#include "domain/media/media_library_exception.h"
#include "storage/library/local_media_library.h"

#include <QPointer>

namespace qf {
namespace {

using RStatus = LocalMediaRetentionStatus;
using RFailure = LocalMediaRetentionFailure;

// The limits are 1024 x 1024 bytes and 1024 to the fourth power; both are themselves allowed.
constexpr std::int64_t kMinBytes = 1'048'576;
constexpr std::int64_t kMaxBytes = 1'099'511'627'776;

QString count(std::int64_t n) { return QString::number(n); }
QString retentionPlural(std::int64_t n, const char *one, const char *many) {
  return QString::fromUtf8(n == 1 ? one : many);
}

// The empty callback drops the result, since the tasks report through the published state. The
// context governs only that callback, not the coroutine, so a task that resumes after its
// controller is gone needs its own guard.
void startRetentionTask(QCoro::Task<> task, QObject *context) {
  QCoro::connect(std::move(task), context, [] {});
}

// Rethrows the error to sort it by type. A null error throws nothing and ends at
// storageUnavailable, which lets callers with their own wording pass one and set the failure
// afterwards. A library error other than a corrupt manifest leaves its handler and reaches the
// same final return.
RFailure mapFailure(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const MediaRetentionPreferencesException &e) {
    switch (e.failure()) {
      case MediaRetentionPreferencesFailure::storeCorrupt: return RFailure::corruptPreferences;
      case MediaRetentionPreferencesFailure::saveUnconfirmed: return RFailure::saveUnconfirmed;
      case MediaRetentionPreferencesFailure::resetUnconfirmed: return RFailure::resetUnconfirmed;
      default: return RFailure::storageUnavailable;
    }
  } catch (const MediaLibraryException &e) {
    if (e.failureCode() == MediaLibraryFailureCode::manifestCorrupt) return RFailure::corruptMediaIndex;
  } catch (...) {
  }
  return RFailure::storageUnavailable;
}

QString enabledMessage(bool enabled) {
  return enabled ? QStringLiteral("Automatic local media cleanup is enabled.")
                 : QStringLiteral("Automatic local media cleanup is off.");
}

// With 3 items to delete and 1 protected the text reads: 3 saved media items would be permanently
// deleted. 1 item is protected from this review because it is in use or finishing a save. A count
// of 0 takes the plural form.
QString previewMessage(const MediaRetentionPreview &preview) {
  if (!preview.preferences.enabled) {
    return QStringLiteral("Automatic cleanup would be turned off. No media would be deleted now.");
  }
  QString text = count(preview.itemsToDelete) + QStringLiteral(" saved media ") +
                 retentionPlural(preview.itemsToDelete, "item would", "items would") +
                 QStringLiteral(" be permanently deleted.");
  const std::int64_t p = preview.protectedItems;
  if (p > 0) {
    text += QStringLiteral(" ") + count(p) + QStringLiteral(" ") + retentionPlural(p, "item is", "items are") +
            QStringLiteral(" protected from this review because ") + retentionPlural(p, "it is", "they are") +
            QStringLiteral(" in use or finishing a save.");
  }
  return text;
}

// The number deleted comes from the deletion result, the number protected from the preview taken
// before it. A disabled draft returns before either is read, because that path runs no deletion.
QString appliedMessage(const MediaRetentionPreferences &draft, const MediaRetentionPreview &preview,
                       const MediaDeletionResult &deletion) {
  if (!draft.enabled) return QStringLiteral("Automatic local media cleanup is off. No media was deleted.");
  const std::int64_t n = deletion.deletedItems;
  QString text = QStringLiteral("Cleanup policy saved. ");
  if (n == 0) {
    text += QStringLiteral("No media needed deleting.");
  } else if (n == 1) {
    text += QStringLiteral("1 media item was permanently deleted.");
  } else {
    text += count(n) + QStringLiteral(" media items were permanently deleted.");
  }
  const std::int64_t p = preview.protectedItems;
  if (p == 1) {
    text += QStringLiteral(
        " 1 media item was protected from this cleanup because it was in use or finishing a save; a later cleanup "
        "check may reconsider it after protection ends.");
  } else if (p > 1) {
    text += QStringLiteral(" ") + count(p) +
            QStringLiteral(
                " media items were protected from this cleanup because they were in use or finishing saves; a later "
                "cleanup check may reconsider them after protection ends.");
  }
  return text;
}

}  // namespace

QString localMediaRetentionFailureMessage(LocalMediaRetentionFailure failure) {
  switch (failure) {
    case RFailure::corruptPreferences:
      return QStringLiteral("Cleanup settings are damaged. Automatic cleanup is disabled and no media was deleted.");
    case RFailure::corruptMediaIndex:
      return QStringLiteral("The saved media index is damaged. No retention deletion was attempted.");
    case RFailure::storageUnavailable:
      return QStringLiteral("Cleanup settings could not be read or changed because device storage is unavailable.");
    case RFailure::deletionUnconfirmed:
      return QStringLiteral(
          "The confirmed deletion could not be verified after a storage error. Check Events before trying again.");
    case RFailure::saveUnconfirmed:
      return QStringLiteral(
          "The requested cleanup policy could not be confirmed after a storage error. Reload it before applying "
          "another change.");
    case RFailure::resetUnconfirmed:
      return QStringLiteral(
          "Damaged cleanup settings could not be cleared or confirmed absent. Automatic cleanup remains disabled.");
  }
  // Reached only when the value matches none of the cases. Without a default label a compiler can
  // point out an enumerator that has no text.
  return {};
}

// Both ends of each range count as valid: 3650 days and 4999 items pass, 3651 and 5000 do not. The
// edit method ignores a candidate that fails here and leaves the draft as it was, without a
// message.
bool retentionPreferencesWithinBounds(const MediaRetentionPreferences &p) {
  return p.maxAgeDays >= 1 && p.maxAgeDays <= 3650 && p.maxItems >= 1 && p.maxItems <= 4999 &&
         p.maxTotalBytes >= kMinBytes && p.maxTotalBytes <= kMaxBytes;
}

// Keeps the preferences and the time next to the numbers, because the apply later compares the
// first with the draft and enforces with the second. The ids become a set, which is handed to the
// enforcement as the expected deletion and is searched when a failed deletion is checked.
MediaRetentionPreview MediaRetentionPreview::ofSelection(const MediaRetentionPreferences &preferences,
                                                         const QDateTime &at,
                                                         const MediaRetentionSelection &selection) {
  MediaRetentionPreview preview;
  preview.preferences = preferences;
  preview.evaluatedAtUtc = at;
  preview.itemsToDelete = selection.itemsToDelete;
  preview.bytesToDelete = selection.bytesToDelete;
  preview.itemsRemaining = selection.itemsRemaining;
  preview.bytesRemaining = selection.bytesRemaining;
  preview.protectedItems = selection.protectedItemsExcluded();
  preview.protectedBytesExcluded = selection.protectedBytesExcluded;
  preview.deletionIds = QSet<QString>(selection.ids.begin(), selection.ids.end());
  return preview;
}

// Sets no deletion figures, since a policy that is off selects nothing. Everything listed counts
// as remaining: two items of 400 and 600 bytes add 1000 to bytesRemaining.
MediaRetentionPreview MediaRetentionPreview::disabled(const MediaRetentionPreferences &preferences, const QDateTime &at,
                                                      const QList<MediaLibraryItem> &items) {
  MediaRetentionPreview preview;
  preview.preferences = preferences;
  preview.evaluatedAtUtc = at;
  preview.itemsRemaining = items.size();
  for (const MediaLibraryItem &item : items) preview.bytesRemaining += item.storedByteLength();
  return preview;
}

// The callbacks hold plain references, so the library and the store must outlive the returned
// operations and the work started through them.
LocalMediaRetentionOperations localMediaRetentionOperations(LocalMediaLibrary &library,
                                                            MediaRetentionPreferencesStore &store) {
  LocalMediaRetentionOperations ops;
  ops.listItems = [&library] { return library.listItems(); };
  ops.preview = [&library](MediaRetentionPolicy policy, QDateTime at) {
    return library.previewRetention(policy, std::move(at));
  };
  ops.enforce = [&library](MediaRetentionPolicy policy, QDateTime at, QSet<QString> expected) {
    MediaRetentionEnforcementOptions options;
    options.nowUtc = std::move(at);
    // The enforcement receives the ids that were confirmed. If it throws the stale preview
    // exception, applyWithinPolicyTransaction answers with a fresh preview and does not retry the
    // deletion.
    options.expectedDeletionIds = std::move(expected);
    return library.enforceRetention(policy, std::move(options));
  };
  ops.load = [&store] { return store.load(); };
  ops.save = [&store](MediaRetentionPreferences preferences,
                      const MediaRetentionOperationCoordinator::Context *within) {
    return store.save(preferences, within);
  };
  ops.reset = [&store] { return store.reset(); };
  ops.serializePolicyChange =
      [&store](std::function<QCoro::Task<RetentionApplyOutcome>(MediaRetentionOperationCoordinator::Context)> change) {
        return store.serializePolicyChange<RetentionApplyOutcome>(std::move(change));
      };
  // Gives each preview its time. Enforcement does not ask the clock again but reuses the time
  // stored in the preview.
  ops.nowUtc = [] { return QDateTime::currentDateTimeUtc(); };
  return ops;
}

// What an apply remembered when it started.
struct LocalMediaRetentionController::Apply {
  // These values are compared with the state once the queued change gets its turn. The preview is
  // compared by pointer, so one computed anew does not match even if its numbers are equal.
  MediaRetentionPreferences saved;
  MediaRetentionPreferences draft;
  std::shared_ptr<const MediaRetentionPreview> preview;
};

LocalMediaRetentionController::LocalMediaRetentionController(LocalMediaLibrary &library,
                                                             MediaRetentionPreferencesStore &store, QObject *parent)
    : LocalMediaRetentionController(localMediaRetentionOperations(library, store), parent) {}

LocalMediaRetentionController::LocalMediaRetentionController(LocalMediaRetentionOperations operations, QObject *parent)
    : QObject(parent), operations_(std::move(operations)) {}

LocalMediaRetentionController::~LocalMediaRetentionController() { closed_ = true; }

// The one place where state_ is replaced. After closing, the last state stays and no signal goes
// out. Directly connected slots run inside the emit, so they see the new state before the calling
// method continues.
void LocalMediaRetentionController::publish(LocalMediaRetentionState state) {
  if (closed_) return;
  state_ = std::move(state);
  emit stateChanged();
}

// Starts from a fresh state, so nothing of an earlier failure carries over. Passing a null preview
// means that the draft has to be reviewed before it can be applied.
LocalMediaRetentionState LocalMediaRetentionController::readyState(const MediaRetentionPreferences &saved,
                                                                   const MediaRetentionPreferences &draft,
                                                                   std::shared_ptr<const MediaRetentionPreview> preview,
                                                                   QString message) const {
  LocalMediaRetentionState next;
  next.status = RStatus::ready;
  next.saved = saved;
  next.draft = draft;
  next.preview = std::move(preview);
  next.message = std::move(message);
  return next;
}

// Values that are not passed come from the current state, so a failed load still shows the earlier
// policy and draft. No preview is carried over.
LocalMediaRetentionState LocalMediaRetentionController::failureState(
    std::exception_ptr error, std::optional<MediaRetentionPreferences> saved,
    std::optional<MediaRetentionPreferences> draft) const {
  LocalMediaRetentionState next;
  next.status = RStatus::failure;
  next.saved = saved.value_or(state_.saved);
  next.draft = draft.value_or(state_.draft);
  next.failure = mapFailure(error);
  next.message = localMediaRetentionFailureMessage(*next.failure);
  return next;
}

QCoro::Task<> LocalMediaRetentionController::ensureLoaded() {
  // Loads from the idle state only. After a failed load the status is failure, so calling this
  // again does nothing and load itself has to be requested.
  if (state_.status == RStatus::idle) co_await load();
}

QCoro::Task<> LocalMediaRetentionController::load() {
  // A request that meets a busy state is dropped, not queued, so a load does not mix with an
  // operation that is under way.
  if (closed_ || state_.isBusy()) co_return;
  QPointer<LocalMediaRetentionController> self = this;
  LocalMediaRetentionState loading;
  loading.status = RStatus::loading;
  loading.saved = state_.saved;
  loading.draft = state_.draft;
  publish(loading);
  std::exception_ptr error;
  MediaRetentionPreferences loaded;
  try {
    loaded = co_await operations_.load();
  } catch (...) {
    error = std::current_exception();
  }
  // The order of the two tests matters: closed_ is a member and may be read only while the guarded
  // pointer is still set.
  if (!self || closed_) co_return;
  if (error) {
    publish(failureState(error));
  } else {
    // The loaded policy becomes the draft as well, so unsaved edits are lost on a successful
    // reload. A failed one keeps them.
    publish(readyState(loaded, loaded, nullptr, enabledMessage(loaded.enabled)));
  }
}

void LocalMediaRetentionController::edit(const MediaRetentionPreferences &candidate) {
  // Edits count only in the ready state, which keeps the draft still while a preview or an apply
  // runs. After a failure they are ignored until a load or a reset makes the state ready again.
  if (closed_ || state_.status != RStatus::ready || !retentionPreferencesWithinBounds(candidate)) return;
  // The null preview withdraws an earlier review. Changing 30 days to 31 and back to 30 therefore
  // still calls for a new one if the draft differs from the saved policy in another value.
  publish(readyState(state_.saved, candidate, nullptr,
                     candidate == state_.saved
                         ? QStringLiteral("Cleanup settings match the saved policy.")
                         : QStringLiteral("Cleanup changes are not saved. Review them before applying.")));
}

void LocalMediaRetentionController::setEnabled(bool enabled) {
  // Builds on the draft, not on the saved policy, so that several edits add up. Each setter fills
  // one of the four places, in the order enabled, days, items, bytes, and passes an empty optional
  // for the others.
  edit(state_.draft.copyWith(enabled, std::nullopt, std::nullopt, std::nullopt));
}

void LocalMediaRetentionController::setMaxAgeDays(std::int64_t days) {
  edit(state_.draft.copyWith(std::nullopt, days, std::nullopt, std::nullopt));
}

void LocalMediaRetentionController::setMaxItems(std::int64_t items) {
  edit(state_.draft.copyWith(std::nullopt, std::nullopt, items, std::nullopt));
}

void LocalMediaRetentionController::setMaxTotalBytes(std::int64_t bytes) {
  edit(state_.draft.copyWith(std::nullopt, std::nullopt, std::nullopt, bytes));
}

void LocalMediaRetentionController::discardDraft() {
  // Returns to the saved policy held in the state, without reading the store again.
  if (closed_ || state_.status != RStatus::ready) return;
  publish(readyState(state_.saved, state_.saved, nullptr, QStringLiteral("Unsaved cleanup changes discarded.")));
}

// The arguments are taken by value because the coroutine needs them after its wait. One time
// serves both the selection and the preview, so that the later enforcement can judge the items by
// the same moment.
QCoro::Task<MediaRetentionPreview> LocalMediaRetentionController::computePreview(MediaRetentionPreferences draft,
                                                                                 QDateTime at) {
  if (draft.enabled) {
    const MediaRetentionSelection selection = co_await operations_.preview(draft.policy(), at);
    co_return MediaRetentionPreview::ofSelection(draft, at, selection);
  }
  const QList<MediaLibraryItem> items = co_await operations_.listItems();
  co_return MediaRetentionPreview::disabled(draft, at, items);
}

QCoro::Task<std::optional<MediaRetentionPreview>> LocalMediaRetentionController::previewChanges() {
  // Without unsaved changes there is nothing to review. The empty result also stands for a failed
  // preview, and reviewAndApply stops on it in either case.
  if (closed_ || state_.status != RStatus::ready || !state_.isDirty()) co_return std::nullopt;
  QPointer<LocalMediaRetentionController> self = this;
  LocalMediaRetentionState previewing;
  previewing.status = RStatus::previewing;
  previewing.saved = state_.saved;
  previewing.draft = state_.draft;
  previewing.message = QStringLiteral("Checking saved media before any change is applied.");
  publish(previewing);
  const MediaRetentionPreferences draft = state_.draft;
  std::exception_ptr error;
  std::shared_ptr<const MediaRetentionPreview> preview;
  try {
    preview = std::make_shared<const MediaRetentionPreview>(co_await computePreview(draft, operations_.nowUtc()));
  } catch (...) {
    error = std::current_exception();
  }
  if (!self || closed_) co_return std::nullopt;
  if (error) {
    publish(failureState(error, state_.saved, draft));
    co_return std::nullopt;
  }
  publish(readyState(state_.saved, draft, preview, previewMessage(*preview)));
  co_return *preview;
}

QCoro::Task<RetentionApplyOutcome> LocalMediaRetentionController::applyPreview() {
  // A second call during a running apply joins it and gets the same outcome, so one confirmation
  // cannot start two deletions. The local copy of the handle stays valid during the wait.
  if (applying_ && !applying_->isSettled()) {
    const SharedOperation<RetentionApplyOutcome> running = *applying_;
    co_return co_await running.result();
  }
  if (closed_ || state_.status != RStatus::ready) co_return RetentionApplyOutcome::failed;
  // The numbers shown hold for one set of preferences only. If the preview is missing or was made
  // for another draft, nothing is applied and the state stays ready for a new review.
  if (!state_.preview || !(state_.preview->preferences == state_.draft)) {
    publish(readyState(state_.saved, state_.draft, nullptr,
                       QStringLiteral("No confirmed cleanup change was applied because the settings changed. Review "
                                      "the current settings again.")));
    co_return RetentionApplyOutcome::failed;
  }
  // Taken before the queued state is published, so that changes made by listeners in response show
  // up as a difference when the queued change starts.
  auto apply = std::make_shared<Apply>(Apply{state_.saved, state_.draft, state_.preview});
  LocalMediaRetentionState queued = state_;
  queued.status = RStatus::applying;
  queued.message = QStringLiteral("The confirmed local cleanup policy is queued for application.");
  // Has to come before the start, because applyWithinPolicyTransaction cancels the change unless
  // it finds the applying status.
  publish(queued);
  const SharedOperation<RetentionApplyOutcome> running =
      SharedOperation<RetentionApplyOutcome>::start([this, apply] { return runApply(apply); });
  applying_ = running;
  co_return co_await running.result();
}

QCoro::Task<RetentionApplyOutcome> LocalMediaRetentionController::runApply(std::shared_ptr<Apply> apply) {
  QPointer<LocalMediaRetentionController> self = this;
  try {
    co_return co_await operations_.serializePolicyChange(
        [self, apply](MediaRetentionOperationCoordinator::Context context) -> QCoro::Task<RetentionApplyOutcome> {
          // The change may get its turn after the controller is gone. Nothing has been deleted at
          // this point, so giving up here leaves the media and the policy as they were.
          if (!self) co_return RetentionApplyOutcome::failed;
          co_return co_await self->applyWithinPolicyTransaction(apply, context);
        });
  } catch (...) {
  }
  co_return RetentionApplyOutcome::failed;
}

QCoro::Task<RetentionApplyOutcome> LocalMediaRetentionController::applyWithinPolicyTransaction(
    std::shared_ptr<Apply> apply, MediaRetentionOperationCoordinator::Context context) {
  QPointer<LocalMediaRetentionController> self = this;
  if (closed_) co_return RetentionApplyOutcome::failed;
  // Time may pass between queueing and running, so the confirmation is checked again here, before
  // the first deletion. A mismatch publishes a ready state without a preview, which forces a new
  // review.
  if (state_.status != RStatus::applying || state_.preview != apply->preview || !(state_.saved == apply->saved) ||
      !(state_.draft == apply->draft)) {
    publish(readyState(state_.saved, state_.draft, nullptr,
                       QStringLiteral("The confirmed cleanup change was cancelled because the settings changed before "
                                      "it could be applied. Review the current settings again.")));
    co_return RetentionApplyOutcome::failed;
  }
  LocalMediaRetentionState applying = state_;
  applying.message = QStringLiteral("Applying the confirmed local cleanup policy.");
  publish(applying);
  // The reference stays valid across the waits below because apply shares ownership of the
  // preview.
  const MediaRetentionPreview &preview = *apply->preview;
  MediaDeletionResult deletion;
  // Deleting comes before saving, so a deletion that fails or gives an unexpected result leaves
  // the new policy unsaved. A disabled draft goes straight to the save.
  if (apply->draft.enabled) {
    std::exception_ptr error;
    // The handlers only note what happened, because C++ does not allow co_await inside a handler
    // and both follow-up paths have to wait.
    bool stale = false;
    try {
      // Uses the time of the preview. By a later clock an item just inside a limit of 30 days
      // could have crossed it, and the selection would differ from the confirmed ids.
      deletion = co_await operations_.enforce(apply->draft.policy(), preview.evaluatedAtUtc, preview.deletionIds);
    } catch (const MediaRetentionPreviewStaleException &) {
      stale = true;
    } catch (...) {
      error = std::current_exception();
    }
    if (!self || closed_) co_return RetentionApplyOutcome::failed;
    if (stale) co_return co_await publishStalePreview(apply);
    if (error) {
      // A damaged index is reported at once. The reconciliation below depends on listing the
      // library, so it is kept for the other errors.
      if (mapFailure(error) == RFailure::corruptMediaIndex) {
        publish(failureState(error, apply->saved, apply->draft));
        co_return RetentionApplyOutcome::failed;
      }
      co_return co_await reconcileEnforcementFailure(apply);
    }
    // A call that returns normally must still match the preview exactly. If 5 items were confirmed
    // and 4 are reported deleted, the policy is not saved, although those 4 may be gone.
    if (deletion.deletedItems != preview.itemsToDelete || deletion.deletedBytes != preview.bytesToDelete) {
      LocalMediaRetentionState failed = failureState({}, apply->saved, apply->draft);
      failed.failure = RFailure::storageUnavailable;
      failed.message =
          QStringLiteral("The confirmed cleanup result could not be verified, so the policy was not saved.");
      publish(failed);
      co_return RetentionApplyOutcome::failed;
    }
    // The items have left the library but some files remain. With 2 items and 1 file the text
    // begins: 2 confirmed media items were removed from the library, but 1 private file could not
    // be erased.
    if (deletion.residualAssetFiles >= 1) {
      const std::int64_t n = deletion.deletedItems;
      const std::int64_t m = deletion.residualAssetFiles;
      LocalMediaRetentionState failed = failureState({}, apply->saved, apply->draft);
      failed.failure = RFailure::storageUnavailable;
      failed.message = count(n) + QStringLiteral(" confirmed media ") + retentionPlural(n, "item was", "items were") +
                       QStringLiteral(" removed from the library, but ") + count(m) + QStringLiteral(" private ") +
                       retentionPlural(m, "file", "files") +
                       QStringLiteral(
                           " could not be erased. The policy was not saved; Quillfence will retry app-owned orphan "
                           "cleanup at startup.");
      publish(failed);
      co_return RetentionApplyOutcome::failed;
    }
  }
  std::exception_ptr saveError;
  try {
    // Passes on the context of the policy change that is already running. It is a by-value
    // parameter of this coroutine, so its address stays valid until the save has finished.
    co_await operations_.save(apply->draft, &context);
  } catch (...) {
    saveError = std::current_exception();
  }
  if (!self || closed_) co_return RetentionApplyOutcome::failed;
  // An exception does not prove that nothing was written, so the store is read again before the
  // outcome is decided.
  if (saveError) co_return co_await reconcileSaveFailure(apply, deletion, saveError);
  publishApplied(*apply, deletion);
  co_return RetentionApplyOutcome::applied;
}

void LocalMediaRetentionController::publishApplied(const Apply &apply, const MediaDeletionResult &deletion) {
  // The draft is passed as the saved policy too, so the new state has no unsaved changes left.
  publish(readyState(apply.draft, apply.draft, nullptr, appliedMessage(apply.draft, *apply.preview, deletion)));
}

QCoro::Task<RetentionApplyOutcome> LocalMediaRetentionController::publishStalePreview(std::shared_ptr<Apply> apply) {
  QPointer<LocalMediaRetentionController> self = this;
  std::exception_ptr error;
  std::shared_ptr<const MediaRetentionPreview> fresh;
  try {
    // The draft stays the same, but the time and the selection are new. The result matches the
    // draft, so applyPreview can accept it after another confirmation; this path itself deletes
    // and saves nothing.
    fresh = std::make_shared<const MediaRetentionPreview>(co_await computePreview(apply->draft, operations_.nowUtc()));
  } catch (...) {
    error = std::current_exception();
  }
  if (!self || closed_) co_return RetentionApplyOutcome::failed;
  if (error) {
    publish(failureState(error, apply->saved, apply->draft));
    co_return RetentionApplyOutcome::failed;
  }
  publish(readyState(apply->saved, apply->draft, fresh,
                     QStringLiteral("The deletion impact changed. Review the updated result before applying.")));
  co_return RetentionApplyOutcome::reviewUpdated;
}

QCoro::Task<RetentionApplyOutcome> LocalMediaRetentionController::reconcileEnforcementFailure(
    std::shared_ptr<Apply> apply) {
  QPointer<LocalMediaRetentionController> self = this;
  std::optional<QList<MediaLibraryItem>> items;
  try {
    items = co_await operations_.listItems();
  } catch (...) {
  }
  if (!self || closed_) co_return RetentionApplyOutcome::failed;
  // True only if the library could be listed and none of the confirmed ids is still in it. With a
  // and b confirmed, a listing that still holds b gives false, as does a listing that throws.
  bool done = items.has_value();
  if (items) {
    for (const MediaLibraryItem &item : *items) {
      if (apply->preview->deletionIds.contains(item.id())) done = false;
    }
  }
  const std::int64_t n = apply->preview->itemsToDelete;
  LocalMediaRetentionState failed = failureState({}, apply->saved, apply->draft);
  failed.failure = RFailure::deletionUnconfirmed;
  // The test for more than 0 is needed because an empty set of ids would pass the search without
  // proving a deletion. Even when the items are gone the outcome stays unconfirmed, since the
  // state of their files is unknown.
  if (n > 0 && done) {
    failed.message = count(n) + QStringLiteral(" confirmed media ") + retentionPlural(n, "item was", "items were") +
                     QStringLiteral(
                         " removed from the library, but private-file cleanup could not be confirmed after a storage "
                         "error. The cleanup policy was not saved; Quillfence will retry app-owned orphan cleanup at "
                         "startup. Check Events before trying again.");
  } else {
    failed.message = QStringLiteral(
        "The confirmed deletion could not be verified after a storage error. The cleanup policy was not saved. Check "
        "Events before trying again.");
  }
  publish(failed);
  co_return RetentionApplyOutcome::unconfirmed;
}

QCoro::Task<RetentionApplyOutcome> LocalMediaRetentionController::reconcileSaveFailure(std::shared_ptr<Apply> apply,
                                                                                       MediaDeletionResult deletion,
                                                                                       std::exception_ptr saveError) {
  QPointer<LocalMediaRetentionController> self = this;
  std::optional<MediaRetentionPreferences> reread;
  std::exception_ptr rereadError;
  try {
    reread = co_await operations_.load();
  } catch (...) {
    rereadError = std::current_exception();
  }
  if (!self || closed_) co_return RetentionApplyOutcome::failed;
  // The store already holds the requested policy, so the write took effect despite the error and
  // the change counts as applied.
  if (reread && *reread == apply->draft) {
    publishApplied(*apply, deletion);
    co_return RetentionApplyOutcome::applied;
  }
  const std::int64_t n = deletion.deletedItems;
  // The deletion came before the save, so each failure text below first tells what is already
  // gone. For n = 1 it begins: 1 confirmed media item was permanently deleted.
  const QString prefix = n == 0 ? QStringLiteral("No media was deleted.")
                                : count(n) + QStringLiteral(" confirmed media ") +
                                      retentionPlural(n, "item was", "items were") +
                                      QStringLiteral(" permanently deleted.");
  // Either the save or the second read may be the one that reports the damage. This case must be
  // set apart, because resetCorruptPreferences does not accept a saveUnconfirmed failure.
  const bool corrupt = mapFailure(saveError) == RFailure::corruptPreferences ||
                       (rereadError && mapFailure(rereadError) == RFailure::corruptPreferences);
  LocalMediaRetentionState failed = failureState({}, apply->saved, apply->draft);
  if (corrupt) {
    failed.failure = RFailure::corruptPreferences;
    failed.message = prefix + QStringLiteral(
                                  " The cleanup policy was not saved because the cleanup settings store is damaged. "
                                  "Repair or reset the damaged settings before applying another change.");
    publish(failed);
    co_return RetentionApplyOutcome::failed;
  }
  failed.failure = RFailure::saveUnconfirmed;
  if (reread) {
    // Shows what the store really returned, which may differ from the policy remembered at the
    // start. The draft keeps the requested values.
    failed.saved = *reread;
    failed.message = prefix + QStringLiteral(
                                  " A storage error occurred while saving, and the requested cleanup policy could not "
                                  "be confirmed. The last readable policy is shown; reload and review it before trying "
                                  "again.");
  } else {
    failed.message = prefix + QStringLiteral(
                                  " A storage error occurred while saving, and the requested cleanup policy could not "
                                  "be read back. Its saved state is unconfirmed; try reloading before applying another "
                                  "change.");
  }
  publish(failed);
  co_return RetentionApplyOutcome::unconfirmed;
}

QCoro::Task<> LocalMediaRetentionController::resetCorruptPreferences() {
  // A reset is accepted only after one of these two failures, so a stray call cannot wipe a
  // readable policy. Including resetUnconfirmed lets a reset that ended that way be tried again.
  if (closed_ || state_.isBusy() || !state_.failure ||
      (*state_.failure != RFailure::corruptPreferences && *state_.failure != RFailure::resetUnconfirmed)) {
    co_return;
  }
  QPointer<LocalMediaRetentionController> self = this;
  LocalMediaRetentionState loading;
  loading.status = RStatus::loading;
  loading.saved = state_.saved;
  loading.draft = state_.draft;
  loading.message = QStringLiteral("Resetting damaged cleanup settings.");
  publish(loading);
  std::exception_ptr error;
  MediaRetentionPreferences defaults;
  try {
    defaults = co_await operations_.reset();
  } catch (...) {
    error = std::current_exception();
  }
  if (!self || closed_) co_return;
  if (error) {
    publish(failureState(error));
    co_return;
  }
  publish(readyState(defaults, defaults, nullptr,
                     QStringLiteral("Cleanup settings were reset to safe defaults. Automatic cleanup is off.")));
}

QCoro::Task<> LocalMediaRetentionController::close() {
  if (!closing_) {
    // Set before the wait, so a running apply publishes nothing more. One that is still deleting
    // stops after that step and does not save the policy; a save already begun runs to its end.
    closed_ = true;
    // The handle is copied into the task so that the wait does not touch the controller. Later
    // calls to close share the same task, and an error from the apply does not reach them.
    std::optional<SharedOperation<RetentionApplyOutcome>> running = applying_;
    closing_ = SharedOperation<>::start([running]() -> QCoro::Task<> {
      if (!running) co_return;
      try {
        (void)co_await running->result();
      } catch (...) {
      }
    });
  }
  // A local copy again, as the controller may be destroyed while this coroutine waits.
  const SharedOperation<> closing = *closing_;
  co_await closing.result();
}

// Silences the controller like close, but does not wait for a running apply.
void LocalMediaRetentionController::dispose() { closed_ = true; }

void LocalMediaRetentionController::requestEnsureLoaded() { startRetentionTask(ensureLoaded(), this); }

void LocalMediaRetentionController::requestLoad() { startRetentionTask(load(), this); }

void LocalMediaRetentionController::requestResetCorruptPreferences() {
  startRetentionTask(resetCorruptPreferences(), this);
}

void LocalMediaRetentionController::requestReviewAndApply(
    std::function<QCoro::Task<bool>(MediaRetentionPreview)> confirm,
    std::function<void(RetentionApplyOutcome)> finished) {
  // Tests the conditions of previewChanges in advance, so a refused request starts no task and the
  // finished callback is not called.
  if (closed_ || state_.status != RStatus::ready || !state_.isDirty()) return;
  startRetentionTask(reviewAndApply(std::move(confirm), std::move(finished)), this);
}

QCoro::Task<> LocalMediaRetentionController::reviewAndApply(
    std::function<QCoro::Task<bool>(MediaRetentionPreview)> confirm,
    std::function<void(RetentionApplyOutcome)> finished) {
  QPointer<LocalMediaRetentionController> self = this;
  const std::optional<MediaRetentionPreview> preview = co_await previewChanges();
  // A failed preview has already published its own state. Neither this exit nor a declined
  // confirmation calls finished, which reports only the outcome of an apply.
  if (!self || !preview) co_return;
  const bool confirmed = co_await confirm(*preview);
  if (!self || !confirmed) co_return;
  // The confirmation may stay open for a long time. An edit made meanwhile drops the preview, and
  // applyPreview then refuses.
  const RetentionApplyOutcome outcome = co_await applyPreview();
  if (finished) finished(outcome);
}

}  // namespace qf
