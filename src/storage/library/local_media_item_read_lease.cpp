#include "storage/library/local_media_item_read_lease.h"

#include <QFuture>
#include <QPromise>

#include <QCoroFuture>

namespace qf {

struct LocalMediaItemReadLease::CloseResult {
  QPromise<void> promise;
  QFuture<void> future;
  std::exception_ptr failure;
};

LocalMediaItemReadLease::LocalMediaItemReadLease(MediaLibraryItem item, ReleaseCallback release)
    : item_(std::move(item)), release_(std::move(release)) {}

QCoro::Task<> LocalMediaItemReadLease::close() {
  if (auto existing = result_) {
    if (!existing->future.isFinished()) co_await existing->future;
    if (existing->failure) std::rethrow_exception(existing->failure);
    co_return;
  }
  auto result = std::make_shared<CloseResult>();
  result->future = result->promise.future();
  result->promise.start();
  result_ = result;
  // The callback is taken away before it runs, so the count is never given back twice.
  ReleaseCallback release = std::move(release_);
  release_ = nullptr;
  if (release) {
    try {
      co_await release();
    } catch (...) {
      result->failure = std::current_exception();
    }
  }
  result->promise.finish();
  if (result->failure) std::rethrow_exception(result->failure);
}

}  // namespace qf
