/*
 * Turns an asynchronous media library into one published view state: a step builds a complete
 * state with stateFor() and hands it to publish(), which replaces the old one and signals. The
 * status doubles as the lock between jobs: loading and deleting both refuse a new deletion, and
 * deleting also turns refreshes away. Coroutines that touch members after a suspension hold a
 * QPointer to the controller and test it and disposed_ first, because either may have changed
 * during the wait. A deletion that does not report one removed item is settled by listing the
 * library again.
 */
#include "presentation/events/local_media_library_controller.h"

#include "domain/media/media_library_exception.h"
#include "presentation/events/media_presentation_formatters.h"
#include "storage/library/local_media_library.h"

#include <QTimer>

#include <algorithm>

namespace qf {
namespace {

const QString kCorruptIndexMessage = QStringLiteral("The saved media index is damaged. No unverified media is shown.");
const QString kDeletionStorageMessage = QStringLiteral(
    "Deletion could not be confirmed because device storage is unavailable. Check Events before trying again.");
const QString kReadStorageMessage =
    QStringLiteral("Saved media could not be read because device storage is unavailable.");

bool listed(const QList<MediaLibraryItem> &items, const QString &id) {
  return std::any_of(items.cbegin(), items.cend(), [&](const MediaLibraryItem &item) { return item.id() == id; });
}

// QCoro tasks run as soon as they are called, up to their first suspension. The completion
// callback is empty because screens learn the result from the published state, not from the task.
void startDetached(QCoro::Task<> task, QObject *context) {
  QCoro::connect(std::move(task), context, [] {});
}

}  // namespace

// The names are indexed by the enum's numeric value, so they must stay in declaration order: ready
// is 2 and picks the third name. A new enum value needs a name at the same position, or the index
// runs past the array.
QString printedLocalMediaLibraryStatus(LocalMediaLibraryStatus status) {
  static const char *const kNames[] = {"idle", "loading", "ready", "deleting", "failure"};
  return QStringLiteral("LocalMediaLibraryStatus.") + QLatin1String(kNames[static_cast<int>(status)]);
}

QString printedLocalMediaLibraryViewFailure(LocalMediaLibraryViewFailure failure) {
  return QStringLiteral("LocalMediaLibraryViewFailure.") + (failure == LocalMediaLibraryViewFailure::corruptIndex
                                                                ? QStringLiteral("corruptIndex")
                                                                : QStringLiteral("storageUnavailable"));
}

QString printedLocalMediaDeletionOutcome(LocalMediaDeletionOutcome outcome) {
  static const char *const kNames[] = {"deleted", "noLongerPresent", "refusedInUse", "failed"};
  return QStringLiteral("LocalMediaDeletionOutcome.") + QLatin1String(kNames[static_cast<int>(outcome)]);
}

// The lambdas hold a reference to the library, so the returned operations are usable only while it
// lives.
LocalMediaLibraryOperations localMediaLibraryOperations(LocalMediaLibrary &library) {
  LocalMediaLibraryOperations operations;
  operations.list = [&library] { return library.listItems(); };
  operations.deleteById = [&library](QString id) { return library.deleteById(std::move(id)); };
  operations.resolveById = [&library](QString id) { return library.resolveAssetById(std::move(id)); };
  operations.wallClock = [] { return QDateTime::currentDateTimeUtc(); };
  operations.startOneShot = [](std::chrono::milliseconds delay, std::function<void()> fire) -> std::function<void()> {
    auto *timer = new QTimer;
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, fire = std::move(fire)] {
      // deleteLater() only queues the deletion, so the timer and the callback held by its
      // connection still exist while fire() runs.
      timer->deleteLater();
      fire();
    });
    timer->start(delay);
    // The timer has no parent and deletes itself after firing, so the canceller can outlive it.
    // The QPointer is null by then and cancelling does nothing.
    QPointer<QTimer> guard = timer;
    return [guard] {
      if (guard) guard->deleteLater();
    };
  };
  return operations;
}

// What stateFor() needs for a new state. An absent `matching` means "filter now"; a caller that
// already filtered passes its list, so the counts in its announcement and the visible items come
// from the same pass and the same clock reading.
struct LocalMediaLibraryController::StateInputs {
  MediaLibraryItemList items;
  MediaLibraryFilter filter;
  LocalMediaLibraryStatus status;
  std::optional<QString> announcement;
  std::optional<LocalMediaLibraryViewFailure> failure;
  std::optional<QList<MediaLibraryItem>> matching;
};

LocalMediaLibraryController::LocalMediaLibraryController(LocalMediaLibrary &library, QObject *parent)
    : LocalMediaLibraryController(localMediaLibraryOperations(library), parent) {}

LocalMediaLibraryController::LocalMediaLibraryController(LocalMediaLibraryOperations operations, QObject *parent)
    : QObject(parent), operations_(std::move(operations)) {}

LocalMediaLibraryController::~LocalMediaLibraryController() { dispose(); }

QDateTime LocalMediaLibraryController::nowUtc() const { return operations_.wallClock().toUTC(); }

// Builds a state without changing the controller. The page limit cuts the visible list, while the
// count keeps the uncut size: with 120 matches and a page size of 50, visibleItems holds 50 and
// matchingItemCount is 120. The filter options come from all items, not the matching ones, so
// choosing one camera does not remove the others from the choices.
LocalMediaLibraryViewState LocalMediaLibraryController::stateFor(StateInputs inputs) const {
  LocalMediaLibraryViewState next;
  next.status = inputs.status;
  next.items = inputs.items == state_.items ? state_.items : inputs.items;
  const QList<MediaLibraryItem> matching =
      inputs.matching ? *inputs.matching : filterMediaLibraryItems(inputs.filter, *next.items, nowUtc(), calendar_);
  next.visibleItems = matching.mid(0, pageSize_);
  next.matchingItemCount = static_cast<int>(matching.size());
  next.filter = inputs.filter;
  next.filterOptions = MediaLibraryFilterOptions::fromItems(*next.items);
  next.failure = inputs.failure;
  next.announcement = inputs.announcement;
  return next;
}

void LocalMediaLibraryController::publish(LocalMediaLibraryViewState state) {
  if (disposed_) return;
  // The state is stored before the signal, so a slot that calls state() reads the new one.
  state_ = std::move(state);
  emit stateChanged();
}

// The order of the tests matters: an empty library is reported before an empty match, and paging
// is reported only when something is visible. With 120 items and a page of 50, no filter gives
// "Showing 50 of 120"; a filter with 70 matches gives "Showing 50 of 70 matching" and adds the
// total of 120; a filter with 8 matches gives "8 of 120 saved media items match."
QString LocalMediaLibraryController::readyAnnouncement(const QList<MediaLibraryItem> &items,
                                                       const MediaLibraryFilter &filter, int matching,
                                                       int visible) const {
  const auto total = static_cast<int>(items.size());
  if (total == 0) return QStringLiteral("No media is saved on this device.");
  if (visible == 0) return QStringLiteral("No saved media matches the active filters.");
  if (!filter.isActive()) {
    if (visible < total) return QStringLiteral("Showing %1 of %2 saved media items.").arg(visible).arg(total);
    return QStringLiteral("%1 saved media %2 ready.")
        .arg(total)
        .arg(total == 1 ? QStringLiteral("item is") : QStringLiteral("items are"));
  }
  if (visible < matching) {
    return QStringLiteral("Showing %1 of %2 matching saved media items. %3 are saved on this device.")
        .arg(visible)
        .arg(matching)
        .arg(total);
  }
  return QStringLiteral("%1 of %2 saved media %3.")
      .arg(matching)
      .arg(total)
      .arg(matching == 1 ? QStringLiteral("item matches") : QStringLiteral("items match"));
}

// Rethrows the stored exception to sort it by type. Only a corrupt manifest gets its own failure
// and message; other library codes and foreign exceptions keep the storage defaults, where
// `deleting` just selects the wording.
LocalMediaLibraryViewState LocalMediaLibraryController::failureStateFor(std::exception_ptr error, bool deleting) const {
  LocalMediaLibraryViewFailure failure = LocalMediaLibraryViewFailure::storageUnavailable;
  QString message = deleting ? kDeletionStorageMessage : kReadStorageMessage;
  try {
    std::rethrow_exception(error);
  } catch (const MediaLibraryException &library) {
    if (library.failureCode() == MediaLibraryFailureCode::manifestCorrupt) {
      failure = LocalMediaLibraryViewFailure::corruptIndex;
      message = kCorruptIndexMessage;
    }
  } catch (...) {
  }
  // The explicit empty matching list leaves this state with no visible items and a count of 0,
  // although the last known items are kept.
  return stateFor(
      {state_.items, state_.filter, LocalMediaLibraryStatus::failure, message, failure, QList<MediaLibraryItem>()});
}

QCoro::Task<> LocalMediaLibraryController::ensureLoaded() {
  if (runningRefresh_) {
    // Joins the read under way; it asks for no read of its own.
    const SharedOperation<> running = *runningRefresh_;
    co_await running.result();
    co_return;
  }
  // After a failure the status is no longer idle, so this does not retry; that takes refresh().
  if (!disposed_ && state_.status == LocalMediaLibraryStatus::idle) co_await refresh();
}

// Starts a pass or joins the running one. Joiners wait for the whole loop, including the extra
// pass they asked for: if two calls arrive during the first read, the flag is set twice but one
// further read serves both.
QCoro::Task<> LocalMediaLibraryController::refresh() {
  if (disposed_ || state_.status == LocalMediaLibraryStatus::deleting) co_return;
  if (runningRefresh_) {
    refreshAgain_ = true;
    // A copy is awaited because the completion callback resets the member while joiners may still
    // be waiting on it.
    const SharedOperation<> running = *runningRefresh_;
    co_await running.result();
    co_return;
  }
  QPointer<LocalMediaLibraryController> self(this);
  SharedOperation<> operation;
  // Stored before run(), so a refresh requested from a stateChanged() slot during the first
  // publish finds this operation and joins it.
  runningRefresh_ = operation;
  operation.run([this] { return runRefreshLoop(); },
                [self, operation](bool) {
                  // Clears the member only if it still holds this operation, so a later one would
                  // not be dropped by an earlier one's completion.
                  if (self && self->runningRefresh_ && self->runningRefresh_->sameAs(operation))
                    self->runningRefresh_.reset();
                });
  co_await operation.result();
}

QCoro::Task<> LocalMediaLibraryController::runRefreshLoop() {
  QPointer<LocalMediaLibraryController> self(this);
  do {
    // Cleared before the read, not after it; otherwise a request made during the read would be
    // lost.
    refreshAgain_ = false;
    co_await refreshOnce();
  } while (self && !disposed_ && refreshAgain_);
}

// One pass: publishes loading with the present items still shown, reads the list, then publishes
// ready or failure.
QCoro::Task<> LocalMediaLibraryController::refreshOnce() {
  QPointer<LocalMediaLibraryController> self(this);
  publish(stateFor(
      {state_.items, state_.filter, LocalMediaLibraryStatus::loading, std::nullopt, std::nullopt, std::nullopt}));
  QList<MediaLibraryItem> items;
  std::exception_ptr failure;
  try {
    items = co_await operations_.list();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || disposed_) co_return;
  if (failure) {
    publish(failureStateFor(failure, false));
    co_return;
  }
  // Read after the wait, so a filter the user changed during loading applies to the new list.
  const MediaLibraryFilter filter = state_.filter;
  auto list = std::make_shared<const QList<MediaLibraryItem>>(std::move(items));
  const QList<MediaLibraryItem> matching = filterMediaLibraryItems(filter, *list, nowUtc(), calendar_);
  const auto visible = static_cast<int>(std::min<qsizetype>(matching.size(), pageSize_));
  const QString announcement = readyAnnouncement(*list, filter, static_cast<int>(matching.size()), visible);
  publish(stateFor({list, filter, LocalMediaLibraryStatus::ready, announcement, std::nullopt, matching}));
}

// Applies a filter to the items already held, without reading the library. Outside ready, the
// status, failure and announcement are carried over, so a message such as the one for a running
// deletion is not overwritten by a count.
void LocalMediaLibraryController::publishFiltered(const MediaLibraryFilter &filter) {
  const QList<MediaLibraryItem> matching = filterMediaLibraryItems(filter, *state_.items, nowUtc(), calendar_);
  const auto visible = static_cast<int>(std::min<qsizetype>(matching.size(), pageSize_));
  const std::optional<QString> announcement =
      state_.status == LocalMediaLibraryStatus::ready
          ? std::optional<QString>(readyAnnouncement(*state_.items, filter, static_cast<int>(matching.size()), visible))
          : state_.announcement;
  publish(stateFor({state_.items, filter, state_.status, announcement, state_.failure, matching}));
}

void LocalMediaLibraryController::setFilter(const MediaLibraryFilter &filter) {
  if (disposed_ || filter == state_.filter) return;
  // A new filter starts again at the first page. An equal filter has already returned above and
  // keeps the pages opened so far.
  pageSize_ = kPageStep;
  publishFiltered(filter);
  // Must follow the publish, because the scheduler reads the time window from state_.filter.
  scheduleFilterBoundary();
}

void LocalMediaLibraryController::clearFilter() { setFilter(MediaLibraryFilter{}); }

// Opens one more page. With 120 matches the page size goes from 50 to 100 to 150, the third
// showing all 120, after which further calls return at once.
void LocalMediaLibraryController::showMoreItems() {
  if (disposed_ || state_.isBusy() || state_.visibleItems.size() >= state_.matchingItemCount) return;
  pageSize_ += kPageStep;
  const QList<MediaLibraryItem> matching = filterMediaLibraryItems(state_.filter, *state_.items, nowUtc(), calendar_);
  const auto visible = static_cast<int>(std::min<qsizetype>(matching.size(), pageSize_));
  const QString announcement =
      readyAnnouncement(*state_.items, state_.filter, static_cast<int>(matching.size()), visible);
  publish(stateFor({state_.items, state_.filter, state_.status, announcement, state_.failure, matching}));
}

// Arms a timer for the end of the current window, which is the next local midnight. At 23:59:30
// local time the delay is 30,000 ms. The previous timer is cancelled first, so one boundary is
// pending at most, and none for `all`.
void LocalMediaLibraryController::scheduleFilterBoundary() {
  if (auto cancel = std::exchange(cancelBoundary_, nullptr)) cancel();
  if (disposed_) return;
  const std::optional<int> days = mediaLibraryTimeFilterDays(state_.filter.time);
  if (!days) return;
  const QDateTime now = nowUtc();
  const MediaLibraryUtcWindow window = calendar_.daysEndingToday(*days, now);
  auto delay = std::chrono::milliseconds(now.msecsTo(window.end()));
  // A zero or negative delay would fire at once and could repeat without pause; one second spaces
  // the attempts.
  if (delay <= std::chrono::milliseconds::zero()) delay = std::chrono::seconds(1);
  QPointer<LocalMediaLibraryController> self(this);
  cancelBoundary_ = operations_.startOneShot(delay, [self] {
    if (self) self->handleFilterBoundary();
  });
}

void LocalMediaLibraryController::handleFilterBoundary() {
  // The timer has fired, so its canceller is dropped before a new one is stored.
  cancelBoundary_ = nullptr;
  if (disposed_ || state_.filter.time == MediaLibraryTimeFilter::all) return;
  publishFiltered(state_.filter);
  // Arms the next midnight. If the timer fired slightly early, the time left is measured again and
  // the same midnight is awaited.
  scheduleFilterBoundary();
}

// Checks the full item list, not the visible page, so an item hidden by paging or by the filter
// can still be resolved. Being a coroutine, it delivers its exceptions when the caller awaits the
// task.
QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> LocalMediaLibraryController::resolveForViewing(QString itemId) {
  const bool readable =
      state_.status == LocalMediaLibraryStatus::ready || state_.status == LocalMediaLibraryStatus::deleting;
  if (disposed_ || !readable) throw MediaLibraryException(MediaLibraryFailureCode::storageReadFailed);
  if (!listed(*state_.items, itemId)) throw MediaLibraryException(MediaLibraryFailureCode::assetMissing);
  co_return co_await operations_.resolveById(itemId);
}

// The item is taken by value because it must survive the suspensions. A refused call or an
// unlisted item returns before anything is published or asked of the library.
QCoro::Task<LocalMediaDeletionOutcome> LocalMediaLibraryController::deleteConfirmedWithOutcome(MediaLibraryItem item) {
  if (disposed_ || state_.isBusy()) co_return LocalMediaDeletionOutcome::failed;
  if (!listed(*state_.items, item.id())) co_return LocalMediaDeletionOutcome::noLongerPresent;
  QPointer<LocalMediaLibraryController> self(this);
  const QString kind = mediaLibraryKindWord(item.kind());
  // Publishing deleting before the library call is what keeps refreshes and second deletions out
  // while it runs.
  publish(stateFor({state_.items, state_.filter, LocalMediaLibraryStatus::deleting,
                    QStringLiteral("Deleting saved %1.").arg(kind), std::nullopt, std::nullopt}));
  MediaDeletionResult result;
  bool failed = false;
  try {
    result = co_await operations_.deleteById(item.id());
  } catch (...) {
    failed = true;
  }
  // With nobody left to inform, the outcome rests on the library's answer alone and no second
  // listing is made.
  if (!self || disposed_) {
    co_return !failed && result.deletedItems == 1 ? LocalMediaDeletionOutcome::deleted
                                                  : LocalMediaDeletionOutcome::failed;
  }
  // Awaited here and not in the handler, since C++ forbids co_await inside a catch block.
  if (failed) co_return co_await reconcileFailedDeletion(item);
  if (result.deletedItems != 1) co_return co_await reconcileRefusedDeletion(item);
  QList<MediaLibraryItem> remaining = *state_.items;
  remaining.removeIf([&](const MediaLibraryItem &entry) { return entry.id() == item.id(); });
  // A leftover file changes only the wording; the entry is gone from the library, so the outcome
  // is still deleted.
  const QString announcement =
      result.residualAssetFiles == 0
          ? QStringLiteral("Saved %1 deleted from this device.").arg(kind)
          : QStringLiteral(
                "The saved %1 was removed from the library, but its private file could not be erased. Quillfence will "
                "retry app-owned orphan cleanup at startup.")
                .arg(kind);
  publish(stateFor({std::make_shared<const QList<MediaLibraryItem>>(std::move(remaining)), state_.filter,
                    LocalMediaLibraryStatus::ready, announcement, std::nullopt, std::nullopt}));
  co_return LocalMediaDeletionOutcome::deleted;
}

QCoro::Task<LocalMediaDeletionOutcome> LocalMediaLibraryController::reconcileRefusedDeletion(MediaLibraryItem item) {
  // Taken before the item is moved into the call below, since the texts are built in the same
  // argument list.
  const QString kind = mediaLibraryKindWord(item.kind());
  auto reconciling = reconcileDeletion(
      std::move(item), QStringLiteral("The saved %1 is no longer present in the library.").arg(kind),
      QStringLiteral("This %1 is in use by a background transfer and was not deleted. Try again shortly.").arg(kind),
      LocalMediaDeletionOutcome::refusedInUse);
  co_return co_await std::move(reconciling);
}

// If the item turns out to be gone, the outcome is noLongerPresent and not deleted, because the
// library call itself threw.
QCoro::Task<LocalMediaDeletionOutcome> LocalMediaLibraryController::reconcileFailedDeletion(MediaLibraryItem item) {
  const QString kind = mediaLibraryKindWord(item.kind());
  auto reconciling = reconcileDeletion(
      std::move(item),
      QStringLiteral("The saved %1 was removed from the library, but private-file cleanup could not be confirmed. "
                     "Quillfence will retry app-owned orphan cleanup at startup.")
          .arg(kind),
      QStringLiteral("Deletion could not be confirmed. Check Events before trying again."),
      LocalMediaDeletionOutcome::failed);
  co_return co_await std::move(reconciling);
}

// After a deletion that did not report one removed item: the library is listed again and the
// announcement says whether the item is gone (`goneText`) or still there (`presentText`).
QCoro::Task<LocalMediaDeletionOutcome> LocalMediaLibraryController::reconcileDeletion(
    MediaLibraryItem item, QString goneText, QString presentText, LocalMediaDeletionOutcome presentOutcome) {
  QPointer<LocalMediaLibraryController> self(this);
  QList<MediaLibraryItem> items;
  std::exception_ptr failure;
  try {
    items = co_await operations_.list();
  } catch (...) {
    failure = std::current_exception();
  }
  // Even without a controller the caller gets an answer from the new list; a failed listing proves
  // nothing and counts as failed.
  if (!self || disposed_) {
    co_return !failure && !listed(items, item.id()) ? LocalMediaDeletionOutcome::noLongerPresent
                                                    : LocalMediaDeletionOutcome::failed;
  }
  if (failure) {
    publish(failureStateFor(failure, true));
    co_return LocalMediaDeletionOutcome::failed;
  }
  // Decided before the list is moved into the new state.
  const bool gone = !listed(items, item.id());
  publish(stateFor({std::make_shared<const QList<MediaLibraryItem>>(std::move(items)), state_.filter,
                    LocalMediaLibraryStatus::ready, gone ? goneText : presentText, std::nullopt, std::nullopt}));
  co_return gone ? LocalMediaDeletionOutcome::noLongerPresent : presentOutcome;
}

void LocalMediaLibraryController::requestRefresh() { startDetached(refresh(), this); }

void LocalMediaLibraryController::requestEnsureLoaded() { startDetached(ensureLoaded(), this); }

void LocalMediaLibraryController::requestConfirmedDeletion(MediaLibraryItem item,
                                                           std::function<QCoro::Task<bool>()> confirm) {
  // Avoids asking the user about a deletion that would be refused. The state can still become busy
  // while the question is open, so deleteConfirmedWithOutcome() tests it again.
  if (disposed_ || state_.isBusy()) return;
  startDetached(confirmThenDelete(std::move(item), std::move(confirm)), this);
}

QCoro::Task<> LocalMediaLibraryController::confirmThenDelete(MediaLibraryItem item,
                                                             std::function<QCoro::Task<bool>()> confirm) {
  QPointer<LocalMediaLibraryController> self(this);
  const bool confirmed = co_await confirm();
  if (!confirmed || !self || disposed_) co_return;
  (void)co_await deleteConfirmedWithOutcome(std::move(item));
}

// May be called more than once; the destructor calls it too. Library calls under way are not
// cancelled: they finish, and their coroutines then see disposed_ or a null pointer and publish
// nothing.
void LocalMediaLibraryController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (auto cancel = std::exchange(cancelBoundary_, nullptr)) cancel();
}

}  // namespace qf
