/*
 * Holds a media item together with the resource a reader needs and gives that resource back on
 * release or destruction. A snapshot owns its bytes and erases them in place. A clip keeps its
 * callback and progress in a shared state, which both release() and the destructor hand to
 * startRelease, so a release can finish after the asset is gone. Both constructors reject an item
 * of the wrong kind.
 */
#include "domain/media/resolved_media_asset.h"

#include "core/constant_time_bytes.h"
#include "domain/media/media_library_exception.h"

#include <QRegularExpression>

namespace qf {

ResolvedMediaAsset::ResolvedMediaAsset(MediaLibraryItem item) : item_(std::move(item)) {}

QString ResolvedMediaAsset::toString() const {
  return QStringLiteral("ResolvedMediaAsset(kind: ") + mediaLibraryKindName(item_.kind()) +
         QStringLiteral(", fields: [REDACTED])");
}

// Building from pointer and length copies the bytes into a separate buffer; copying the QByteArray
// itself would share the caller's.
ResolvedSnapshotAsset::ResolvedSnapshotAsset(const QByteArray &bytes, MediaLibraryItem item)
    : ResolvedMediaAsset(std::move(item)), bytes_(bytes.constData(), bytes.size()) {
  if (this->item().kind() != MediaLibraryKind::snapshot || bytes_.isEmpty()) {
    // The destructor does not run when a constructor throws, so the copy has to be erased here.
    eraseBytes(bytes_);
    throw MediaLibraryException(MediaLibraryFailureCode::invalidInput);
  }
}

ResolvedSnapshotAsset::~ResolvedSnapshotAsset() { eraseBytes(bytes_); }

QCoro::Task<> ResolvedSnapshotAsset::release() {
  if (!released_) {
    released_ = true;
    eraseBytes(bytes_);
  }
  co_return;
}

ResolvedClipAsset::ResolvedClipAsset(QUrl uri, MediaLibraryItem item, ReleaseCallback onRelease)
    : ResolvedMediaAsset(std::move(item)), uri_(std::move(uri)), release_(std::make_shared<Release>()) {
  release_->callback = std::move(onRelease);
  if (this->item().kind() != MediaLibraryKind::clip || !isAcceptedUri(uri_)) {
    throw MediaLibraryException(MediaLibraryFailureCode::invalidInput);
  }
}

bool ResolvedClipAsset::isAcceptedUri(const QUrl &uri) {
  if (!uri.isValid() || !uri.userInfo().isEmpty() || uri.hasQuery() || uri.hasFragment()) return false;
  // The encoded form keeps percent escapes visible, so an escaped character cannot pass for a
  // plain one in the comparisons below.
  const QString path = uri.path(QUrl::FullyEncoded);
  if (uri.scheme() == QLatin1String("file")) {
    return uri.host().isEmpty() && path.size() >= 2 && path.startsWith(QLatin1Char('/')) &&
           !path.startsWith(QLatin1String("//"));
  }
  if (uri.scheme() == QLatin1String("http")) {
    static const QRegularExpression token(QStringLiteral("\\A[0-9a-f]{64}\\z"));
    // A trailing "/" would give a fifth element and be refused. The port must be written out,
    // since QUrl::port() returns -1 when there is none.
    const QStringList segments = path.split(QLatin1Char('/'));
    // A leading "/" gives an empty first element: ["", "v1", "media", token].
    return uri.host() == QLatin1String("127.0.0.1") && uri.port() >= 1 && uri.port() <= 65535 && segments.size() == 4 &&
           segments[0].isEmpty() && segments[1] == QLatin1String("v1") && segments[2] == QLatin1String("media") &&
           token.match(segments[3]).hasMatch() && path == QStringLiteral("/v1/media/") + segments[3];
  }
  return false;
}

ResolvedClipAsset::~ResolvedClipAsset() {
  // A release already running needs no second start: it holds the shared state itself.
  if (release_->released || !release_->callback || release_->running) return;
  // An exception leaving a destructor would end the program, so a failure to start is swallowed.
  try {
    (void)startRelease(release_);
  } catch (...) {
  }
}

SharedOperation<> ResolvedClipAsset::startRelease(const std::shared_ptr<Release> &release) {
  // One release at a time, shared by every caller; a failed one may be tried again. Stored before
  // it runs, so that a release ending at once still finds it to clear.
  SharedOperation<> operation = release->running.emplace();
  // The settle callback holds the callback's state until the release ends, even past the asset.
  operation.run([release] { return release->callback(); },
                [release](bool failed) {
                  if (!failed) release->released = true;
                  release->running.reset();
                });
  // The local copy is returned because a callback that ended at once has already emptied
  // release->running.
  return operation;
}

QCoro::Task<> ResolvedClipAsset::release() {
  if (release_->released) co_return;
  if (!release_->callback) {
    release_->released = true;
    co_return;
  }
  // The operation is copied into the coroutine, and nothing of the asset is used after the await,
  // so the asset may be destroyed while a caller waits.
  const SharedOperation<> operation = release_->running ? *release_->running : startRelease(release_);
  auto releasing = operation.result();
  co_await std::move(releasing);
}

}  // namespace qf
