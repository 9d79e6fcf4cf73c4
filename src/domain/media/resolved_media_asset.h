#pragma once
// An item handed to a reader: a snapshot's decrypted bytes, or a clip's playable address (a file
// URI or a loopback playback URL). Release zero-fills a snapshot once; a clip's release runs its
// callback at most once to success, shares a running release with every caller and may be retried
// after a failure. A clip dropped without a release starts its release on its own, so that no read
// lease or loopback route outlives the last owner of its address. UI thread only.
#include "core/async/shared_operation.h"
#include "domain/media/media_library_item.h"

#include <QByteArray>
#include <QUrl>

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace qf {

class ResolvedMediaAsset {
 public:
  explicit ResolvedMediaAsset(MediaLibraryItem item);
  virtual ~ResolvedMediaAsset() = default;
  const MediaLibraryItem &item() const { return item_; }
  virtual QCoro::Task<> release() = 0;
  QString toString() const;  // "ResolvedMediaAsset(kind: <kind>, fields: [REDACTED])"

 private:
  MediaLibraryItem item_;
};

class ResolvedSnapshotAsset final : public ResolvedMediaAsset {
 public:
  // Keeps a private copy of the bytes; the caller erases its own.
  ResolvedSnapshotAsset(const QByteArray &bytes, MediaLibraryItem item);
  ~ResolvedSnapshotAsset() override;
  const QByteArray &bytes() const { return bytes_; }
  QCoro::Task<> release() override;

 private:
  QByteArray bytes_;
  bool released_ = false;
};

class ResolvedClipAsset final : public ResolvedMediaAsset {
 public:
  using ReleaseCallback = std::function<QCoro::Task<>()>;
  ResolvedClipAsset(QUrl uri, MediaLibraryItem item, ReleaseCallback onRelease = {});
  ~ResolvedClipAsset() override;
  const QUrl &uri() const { return uri_; }
  QCoro::Task<> release() override;

  // The two accepted address forms; used by construction.
  static bool isAcceptedUri(const QUrl &uri);

 private:
  // Shared with a running release, which may outlive the asset.
  struct Release {
    ReleaseCallback callback;
    bool released = false;
    std::optional<SharedOperation<>> running;
  };
  static SharedOperation<> startRelease(const std::shared_ptr<Release> &release);

  QUrl uri_;
  std::shared_ptr<Release> release_;
};

}  // namespace qf
