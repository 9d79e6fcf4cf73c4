#pragma once
// Pins one library item against deletion and retention while it is read. The lease gives its
// count back exactly once: the first close runs the release and every later close returns that
// same result without releasing again. UI thread.
#include "domain/media/media_library_item.h"

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>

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
  struct CloseResult;
  MediaLibraryItem item_;
  ReleaseCallback release_;
  std::shared_ptr<CloseResult> result_;
};

}  // namespace qf
