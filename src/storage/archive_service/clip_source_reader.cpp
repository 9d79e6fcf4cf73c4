/*
 * Copies one clip into a new staged file, from a file URL or from an http URL on 127.0.0.1. Both
 * routes give staging::writeNewVerifiedStream a producer that it pulls chunks from, along with the
 * expected length and digest. A producer returns an empty optional at the end of the data and
 * throws on trouble. The HTTP route suspends on the reply's signals between reads, so the event
 * loop keeps running while it waits.
 */
#include "storage/archive_service/clip_source_reader.h"

#include "core/async/next_signal.h"
#include "platform/filesystem/local_file_layer.h"
#include "security/crypto/byte_view.h"
#include "storage/archive/archive_file_io.h"
#include "storage/staging/local_media_library_portable_archive_failure.h"
#include "storage/staging/owned_staging.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <memory>

namespace qf::portable_archive_service_detail {
namespace {

using Failure = LocalMediaLibraryPortableArchiveFailure;
constexpr qint64 kChunkBytes = 1'048'576;
// Both limits bound silence rather than the whole transfer, because each piece of news from the
// reply starts a new wait.
constexpr int kConnectTimeoutMs = 15'000;
constexpr int kIdleTimeoutMs = 30'000;

[[noreturn]] void fail(Failure failure) { throw LocalMediaLibraryPortableArchiveException(failure); }

QCoro::Task<> stageFile(QString path, QString target, std::int64_t byteLength, QString sha256Hex) {
  if (archive_io::pathType(path) != archive_io::PathType::file) fail(Failure::sourceUnavailable);
  // Kept to compare with the status after the copy. A wrong size fails here, before the target is
  // created.
  const LocalFileStatus before = localFileStatus(path);
  if (before.type != FileEntityType::file || before.size != byteLength) fail(Failure::sourceIntegrityFailed);
  auto file = std::make_shared<LocalFile>(LocalFile::openForReading(path));
  auto reading = staging::writeNewVerifiedStream(
      target,
      [file]() -> QCoro::Task<std::optional<QByteArray>> {
        // The buffer starts uninitialised, so a short read is truncated to the bytes received. A
        // read of zero bytes ends the stream.
        QByteArray chunk(kChunkBytes, Qt::Uninitialized);
        const std::size_t got = file->readFull(mutableByteView(chunk));
        if (got == 0) co_return std::nullopt;
        chunk.truncate(static_cast<qsizetype>(got));
        co_return chunk;
      },
      byteLength, sha256Hex);
  co_await std::move(reading);
  const LocalFileStatus after = localFileStatus(path);
  // A source that changed during the copy is refused even though the stream was written, and the
  // staged file is removed first.
  if (!sameLocalFileStatus(before, after)) {
    staging::deleteRegularFileBestEffort(target);
    fail(Failure::sourceIntegrityFailed);
  }
}

// Waits until the reply has news (headers, data or its end); false after `timeout` without any.
QCoro::Task<bool> replyNews(QPointer<QNetworkReply> reply, int timeoutMs) {
  if (!reply) co_return false;
  // A plain object deleted by the first piece of news: its destruction is the one signal awaited.
  QPointer<QObject> waker = new QObject();
  // The waker is the context object of each connection, so deleting it also drops the connections
  // and none pile up on the reply from one wait to the next.
  for (const auto signal : {&QNetworkReply::metaDataChanged, &QNetworkReply::finished}) {
    QObject::connect(reply.data(), signal, waker.data(), [waker] {
      if (waker) waker->deleteLater();
    });
  }
  QObject::connect(reply.data(), &QIODevice::readyRead, waker.data(), [waker] {
    if (waker) waker->deleteLater();
  });
  const SignalWait wait = co_await nextSignal(waker.data(), &QObject::destroyed, std::chrono::milliseconds(timeoutMs));
  // After a timeout the waker is still alive and must go here; after news the QPointer is already
  // null.
  if (waker) delete waker.data();
  co_return wait != SignalWait::timedOut;
}

QCoro::Task<std::optional<QByteArray>> nextChunk(QPointer<QNetworkReply> reply) {
  for (;;) {
    if (!reply) fail(Failure::sourceUnavailable);
    // Buffered bytes are drained before the end is checked, since a finished reply can still hold
    // its last data.
    if (reply->bytesAvailable() > 0) co_return reply->read(kChunkBytes);
    if (reply->isFinished()) {
      if (reply->error() != QNetworkReply::NoError) fail(Failure::sourceUnavailable);
      co_return std::nullopt;
    }
    if (!co_await replyNews(reply, kIdleTimeoutMs)) fail(Failure::sourceUnavailable);
  }
}

// Also returns when the reply has gone or has finished without a status, as after a refused
// connection. The caller then reads the status as 0, which fails its test for 200.
QCoro::Task<> awaitHeaders(QPointer<QNetworkReply> reply) {
  while (reply && !reply->isFinished() && !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
    if (!co_await replyNews(reply, kConnectTimeoutMs)) fail(Failure::sourceUnavailable);
  }
}

QCoro::Task<> stageLoopback(QUrl uri, QString target, std::int64_t byteLength, QString sha256Hex) {
  QNetworkAccessManager manager;
  manager.setAutoDeleteReplies(false);
  QNetworkRequest request(uri);
  // A redirect is not followed: it stays a 3xx status and fails the test for 200, so the request
  // keeps to the loopback address.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  // The length and digest describe the plain bytes of the clip, so a compressed body would match
  // neither.
  request.setRawHeader("Accept-Encoding", "identity");
  request.setTransferTimeout(kIdleTimeoutMs);
  // Declared after the manager so that it is destroyed first; the manager is the reply's parent
  // and would otherwise delete it too.
  std::unique_ptr<QNetworkReply> owned(manager.get(request));
  const QPointer<QNetworkReply> reply = owned.get();
  // Bounds what Qt buffers when the staging writer is slower than the server.
  reply->setReadBufferSize(2 * kChunkBytes);
  try {
    co_await awaitHeaders(reply);
    if (!reply) fail(Failure::sourceUnavailable);
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    const QByteArray encoding = reply->rawHeader("Content-Encoding");
    // A missing Content-Length is accepted, as the writer is given the expected length anyway; one
    // that is present must match.
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200 ||
        (length.isValid() && length.toLongLong() != byteLength) ||
        (!encoding.isEmpty() && encoding.compare("identity", Qt::CaseInsensitive) != 0)) {
      fail(Failure::sourceUnavailable);
    }
    auto writing = staging::writeNewVerifiedStream(
        target, [reply]() { return nextChunk(reply); }, byteLength, sha256Hex);
    co_await std::move(writing);
  } catch (...) {
    if (reply) reply->abort();
    throw;
  }
  if (reply) reply->abort();
}

}  // namespace

QCoro::Task<> stageClipSource(QUrl uri, QString target, std::int64_t byteLength, QString sha256Hex) {
  try {
    if (uri.scheme() == QLatin1String("file")) {
      co_await stageFile(uri.toLocalFile(), target, byteLength, sha256Hex);
    } else if (uri.scheme() == QLatin1String("http") && uri.host() == QLatin1String("127.0.0.1")) {
      co_await stageLoopback(uri, target, byteLength, sha256Hex);
    } else {
      fail(Failure::sourceUnavailable);
    }
  } catch (const LocalMediaLibraryPortableArchiveException &) {
    throw;
  } catch (...) {
    fail(Failure::sourceUnavailable);
  }
}

}  // namespace qf::portable_archive_service_detail
