#include "storage/library/local_media_item_read_lease.h"

#include <exception>

namespace qf {

LocalMediaItemReadLease::LocalMediaItemReadLease(MediaLibraryItem item, ReleaseCallback release)
    : item_(std::move(item)), release_(std::move(release)) {}

QCoro::Task<> LocalMediaItemReadLease::close() {
  if (result_) {
    auto first = result_->result();
    co_await std::move(first);
    co_return;
  }
  SharedOperation<> result;
  result_ = result;
  // The callback is taken away before it runs, so the count is never given back twice.
  ReleaseCallback release = std::move(release_);
  release_ = nullptr;
  std::exception_ptr failure;
  if (release) {
    try {
      auto releasing = release();
      co_await std::move(releasing);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    result.fail(failure);
    std::rethrow_exception(failure);
  }
  result.succeed();
}

}  // namespace qf
