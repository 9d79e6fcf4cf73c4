#pragma once
// Read leases: per item, the number of open leases that pin it against deletion and retention.
// Counts change only inside the library's queued operations; a lease's release queues itself on
// the same queue (also once the library is quiesced) and does nothing once the library is gone.
// A resolved clip holds a lease until its release, which gives the lease back exactly once even
// when the release is retried. Counts live in memory only. UI thread.
#include "core/serial_operation_queue.h"
#include "domain/media/media_library_item.h"
#include "domain/media/resolved_media_asset.h"
#include "storage/library/local_media_item_read_lease.h"

#include <QHash>
#include <QString>

#include <QCoroTask>

#include <memory>

namespace qf {

class MediaReadLeases {
 public:
  // The queue is the library's own and must outlive this object.
  explicit MediaReadLeases(SerialOperationQueue *queue);
  ~MediaReadLeases();
  MediaReadLeases(const MediaReadLeases &) = delete;
  MediaReadLeases &operator=(const MediaReadLeases &) = delete;

  // Open leases of an item (0 when none).
  int count(const QString &id) const { return counts_.value(id, 0); }
  bool isLeased(const QString &id) const { return counts_.contains(id); }

  // The following run inside a queued operation.
  void take(const QString &id);
  // MediaLibraryException(invalidInput) when the item holds no lease.
  void giveBackInCurrentOperation(const QString &id);
  // Takes a lease on the item and hands it out.
  std::unique_ptr<LocalMediaItemReadLease> grant(const MediaLibraryItem &item);
  // A clip from the protector, under a lease already taken: its release releases the protector's
  // asset, then gives the lease back. Anything but a clip is released and refused with
  // storageReadFailed. The lease stays with the caller when this fails.
  QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> holdResolvedClip(std::unique_ptr<ResolvedMediaAsset> asset,
                                                                    MediaLibraryItem item);

 private:
  struct Anchor {
    MediaReadLeases *owner = nullptr;
  };

  // Queues the release; nothing once the owner is gone.
  static QCoro::Task<> giveBack(std::shared_ptr<Anchor> anchor, QString id);
  QCoro::Task<> giveBackQueued(QString id);
  // The queue's turn may come after the leases went (a lease dropped as the library closes).
  static QCoro::Task<> giveBackNow(std::shared_ptr<Anchor> anchor, QString id);

  SerialOperationQueue *queue_;
  QHash<QString, int> counts_;
  std::shared_ptr<Anchor> anchor_;
};

}  // namespace qf
