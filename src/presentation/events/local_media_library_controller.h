#pragma once
// The observable object behind the saved media on the Events page and its viewer: it reads the item
// list of the device's encrypted library, applies the user's filter, shows the matching items 50 at a
// time, serialises reloads (requests during a pass cause exactly one further pass), deletes one item
// at a time with a fixed outcome and announcement, resolves single items for the viewer and re-filters
// at local midnight while a time window is set. One immutable state, replaced whole; stateChanged()
// after each replacement and none after dispose(). Library errors never reach a screen as text.
// UI thread only; the library outlives the controller.
#include "core/async/shared_operation.h"
#include "domain/media/media_library_item.h"
#include "domain/media/resolved_media_asset.h"
#include "presentation/events/media_library_filter.h"
#include "storage/library/media_library_results.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace qf {

class LocalMediaLibrary;

enum class LocalMediaLibraryStatus { idle, loading, ready, deleting, failure };
enum class LocalMediaLibraryViewFailure { storageUnavailable, corruptIndex };
enum class LocalMediaDeletionOutcome { deleted, noLongerPresent, refusedInUse, failed };

// "LocalMediaLibraryStatus.ready" and so on.
QString printedLocalMediaLibraryStatus(LocalMediaLibraryStatus status);
QString printedLocalMediaLibraryViewFailure(LocalMediaLibraryViewFailure failure);
QString printedLocalMediaDeletionOutcome(LocalMediaDeletionOutcome outcome);

using MediaLibraryItemList = std::shared_ptr<const QList<MediaLibraryItem>>;

struct LocalMediaLibraryViewState {
  LocalMediaLibraryStatus status = LocalMediaLibraryStatus::idle;
  // Every item, newest first; the same object until the list really changes.
  MediaLibraryItemList items = std::make_shared<const QList<MediaLibraryItem>>();
  QList<MediaLibraryItem> visibleItems;
  MediaLibraryFilter filter;
  MediaLibraryFilterOptions filterOptions;
  int matchingItemCount = 0;
  std::optional<LocalMediaLibraryViewFailure> failure;
  std::optional<QString> announcement;

  bool hasNoMatches() const {
    return status == LocalMediaLibraryStatus::ready && !items->isEmpty() && visibleItems.isEmpty();
  }
  bool isBusy() const {
    return status == LocalMediaLibraryStatus::loading || status == LocalMediaLibraryStatus::deleting;
  }
};

// What the controller uses, bound at construction. The timer starts a one-shot and returns how to
// cancel it.
struct LocalMediaLibraryOperations {
  std::function<QCoro::Task<QList<MediaLibraryItem>>()> list;
  std::function<QCoro::Task<MediaDeletionResult>(QString id)> deleteById;
  std::function<QCoro::Task<std::unique_ptr<ResolvedMediaAsset>>(QString id)> resolveById;
  std::function<QDateTime()> wallClock;
  std::function<std::function<void()>(std::chrono::milliseconds delay, std::function<void()> fire)> startOneShot;
};

// Over the library, the system clock and Qt's one-shot timer.
LocalMediaLibraryOperations localMediaLibraryOperations(LocalMediaLibrary &library);

class LocalMediaLibraryController : public QObject {
  Q_OBJECT

 public:
  static constexpr int kPageStep = 50;

  explicit LocalMediaLibraryController(LocalMediaLibrary &library, QObject *parent = nullptr);
  explicit LocalMediaLibraryController(LocalMediaLibraryOperations operations, QObject *parent = nullptr);
  ~LocalMediaLibraryController() override;

  const LocalMediaLibraryViewState &state() const { return state_; }

  // Joins a running refresh, starts one from idle, else completes at once.
  QCoro::Task<> ensureLoaded();
  QCoro::Task<> refresh();
  void setFilter(const MediaLibraryFilter &filter);
  void clearFilter();
  void showMoreItems();
  // Throws MediaLibraryException: storageReadFailed unless ready or deleting, assetMissing for an id
  // not listed, or the library's own failure.
  QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> resolveForViewing(QString itemId);
  // The caller has asked the user already.
  QCoro::Task<LocalMediaDeletionOutcome> deleteConfirmedWithOutcome(MediaLibraryItem item);

  // Starters for screens, which start no work of their own.
  void requestRefresh();
  void requestEnsureLoaded();
  // Asks `confirm` first (unless busy) and deletes only on yes.
  void requestConfirmedDeletion(MediaLibraryItem item, std::function<QCoro::Task<bool>()> confirm);

  void dispose();
  bool isDisposed() const { return disposed_; }

 signals:
  void stateChanged();

 private:
  struct StateInputs;
  LocalMediaLibraryViewState stateFor(StateInputs inputs) const;
  void publish(LocalMediaLibraryViewState state);
  QString readyAnnouncement(const QList<MediaLibraryItem> &items, const MediaLibraryFilter &filter, int matching,
                            int visible) const;
  LocalMediaLibraryViewState failureStateFor(std::exception_ptr error, bool deleting) const;
  QCoro::Task<> runRefreshLoop();
  QCoro::Task<> refreshOnce();
  void publishFiltered(const MediaLibraryFilter &filter);
  void scheduleFilterBoundary();
  void handleFilterBoundary();
  QCoro::Task<LocalMediaDeletionOutcome> reconcileRefusedDeletion(MediaLibraryItem item);
  QCoro::Task<LocalMediaDeletionOutcome> reconcileFailedDeletion(MediaLibraryItem item);
  QCoro::Task<LocalMediaDeletionOutcome> reconcileDeletion(MediaLibraryItem item, QString goneText, QString presentText,
                                                           LocalMediaDeletionOutcome presentOutcome);
  QCoro::Task<> confirmThenDelete(MediaLibraryItem item, std::function<QCoro::Task<bool>()> confirm);
  QDateTime nowUtc() const;

  LocalMediaLibraryOperations operations_;
  SystemMediaLibraryLocalCalendar calendar_;
  LocalMediaLibraryViewState state_;
  int pageSize_ = kPageStep;
  std::optional<SharedOperation<>> runningRefresh_;
  bool refreshAgain_ = false;
  std::function<void()> cancelBoundary_;
  bool disposed_ = false;
};

}  // namespace qf
