/*
 * Counts the open leases of each item and hands out objects whose release lowers the count again.
 * Taking a lease is immediate, while a release travels from its callback through giveBack and the
 * queue to giveBackNow, where the count drops. The callbacks hold a shared anchor instead of a
 * pointer to the MediaReadLeases object, so they can outlive it. Its destructor clears the
 * anchor's owner, which the path checks both before queueing and when its turn comes.
 */
#include "storage/library/media_read_leases.h"

#include "domain/media/media_library_exception.h"

namespace qf {

namespace {

using Code = MediaLibraryFailureCode;

// Releases a clip's protector asset and then its read lease; the lease is given back once even
// when a failed release is retried.
QCoro::Task<> releaseResolvedClip(std::shared_ptr<ResolvedMediaAsset> inner, std::shared_ptr<bool> leaseGivenBack,
                                  std::function<QCoro::Task<>()> giveBackLease) {
  // co_await is not allowed inside a catch handler, so the failure is kept here and rethrown only
  // after the lease has gone back.
  std::exception_ptr failure;
  try {
    auto releasing = inner->release();
    co_await releasing;
  } catch (...) {
    failure = std::current_exception();
  }
  // The flag is set before the await, so a retry releases the asset again but leaves the count
  // alone; otherwise one take could be matched by two decrements.
  if (!*leaseGivenBack) {
    *leaseGivenBack = true;
    auto givingBack = giveBackLease();
    co_await givingBack;
  }
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> releaseIgnoringFailure(std::shared_ptr<ResolvedMediaAsset> asset) {
  try {
    auto releasing = asset->release();
    co_await releasing;
  } catch (...) {
  }
}

}  // namespace

MediaReadLeases::MediaReadLeases(SerialOperationQueue *queue) : queue_(queue), anchor_(std::make_shared<Anchor>()) {
  anchor_->owner = this;
}

MediaReadLeases::~MediaReadLeases() { anchor_->owner = nullptr; }

void MediaReadLeases::take(const QString &id) { counts_[id] += 1; }

// The entry is removed at one instead of being stored as zero, because isLeased() only asks
// whether the key exists.
void MediaReadLeases::giveBackInCurrentOperation(const QString &id) {
  const int count = counts_.value(id, 0);
  if (count <= 0) throw MediaLibraryException(Code::invalidInput);
  if (count == 1) {
    counts_.remove(id);
  } else {
    counts_[id] = count - 1;
  }
}

std::unique_ptr<LocalMediaItemReadLease> MediaReadLeases::grant(const MediaLibraryItem &item) {
  take(item.id());
  LocalMediaItemReadLease::ReleaseCallback release = [anchor = anchor_, id = item.id()]() {
    return giveBack(anchor, id);
  };
  return std::make_unique<LocalMediaItemReadLease>(item, std::move(release));
}

QCoro::Task<> MediaReadLeases::giveBack(std::shared_ptr<Anchor> anchor, QString id) {
  if (!anchor->owner) co_return;
  auto releasing = anchor->owner->giveBackQueued(id);
  co_await releasing;
}

QCoro::Task<> MediaReadLeases::giveBackQueued(QString id) {
  // The quiesce refusal does not apply: a lease can always be given back.
  auto operation = [anchor = anchor_, id]() { return giveBackNow(anchor, id); };
  auto queued = queue_->run(std::move(operation));
  co_await queued;
}

QCoro::Task<> MediaReadLeases::giveBackNow(std::shared_ptr<Anchor> anchor, QString id) {
  if (anchor->owner) anchor->owner->giveBackInCurrentOperation(id);
  co_return;
}

QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> MediaReadLeases::holdResolvedClip(
    std::unique_ptr<ResolvedMediaAsset> asset, MediaLibraryItem item) {
  std::shared_ptr<ResolvedMediaAsset> inner(std::move(asset));
  // Only a clip has the uri needed below. A failure while releasing the refused asset is
  // swallowed, so the caller still gets storageReadFailed.
  if (!dynamic_cast<ResolvedClipAsset *>(inner.get())) {
    auto releasing = releaseIgnoringFailure(inner);
    co_await releasing;
    throw MediaLibraryException(Code::storageReadFailed);
  }
  const QUrl uri = static_cast<ResolvedClipAsset *>(inner.get())->uri();
  // Shared rather than captured as a plain bool, so that all copies of the release callback see
  // the same state.
  auto leaseGivenBack = std::make_shared<bool>(false);
  std::function<QCoro::Task<>()> giveBackLease = [anchor = anchor_, id = item.id()]() { return giveBack(anchor, id); };
  ResolvedClipAsset::ReleaseCallback onRelease = [inner, leaseGivenBack, giveBackLease]() {
    return releaseResolvedClip(inner, leaseGivenBack, giveBackLease);
  };
  std::unique_ptr<ResolvedClipAsset> wrapped;
  std::exception_ptr buildFailure;
  try {
    wrapped = std::make_unique<ResolvedClipAsset>(uri, item, onRelease);
  } catch (...) {
    buildFailure = std::current_exception();
  }
  if (buildFailure) {
    *leaseGivenBack = true;  // the caller gives the lease back, never this callback
    auto releasing = releaseIgnoringFailure(inner);
    co_await releasing;
    std::rethrow_exception(buildFailure);
  }
  co_return wrapped;
}

}  // namespace qf
