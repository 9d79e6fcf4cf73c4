#pragma once
// Pins one library item against deletion and retention while it is read. The lease gives its
// count back exactly once: the first close runs the release and every later close returns that
// same result without releasing again. UI thread.
#include "core/async/shared_operation.h"
#include "domain/media/media_library_item.h"

#include <QCoroTask>

#include <functional>
#include <optional>

namespace qf {

class LocalMediaItemReadLease {
 public:
  using ReleaseCallback = std::function<QCoro::Task<>()>;

  LocalMediaItemReadLease(MediaLibraryItem item, ReleaseCallback release);
  LocalMediaItemReadLease(const LocalMediaItemReadLease &) = delete;
  LocalMediaItemReadLease &operator=(const LocalMediaItemReadLease &) = delete;

  // The item as it was when the lease was granted.
  const MediaLibraryItem &item() const { return item_; }
  QCoro::Task<> close();
  QString toString() const { return QStringLiteral("LocalMediaItemReadLease(fields: [REDACTED])"); }

 private:
  MediaLibraryItem item_;
  ReleaseCallback release_;
  // The first close's result, settled by hand when its release ends.
  std::optional<SharedOperation<>> result_;
};

}  // namespace qf
