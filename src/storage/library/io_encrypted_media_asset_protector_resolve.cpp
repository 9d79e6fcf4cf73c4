// The protector's resolution of an item into readable form: a snapshot's bytes, or a clip served
// by a playback lease over a validated read session that the playback then owns.
#include "storage/library/io_encrypted_media_asset_protector.h"

#include "core/constant_time_bytes.h"
#include "storage/library/io_encrypted_media_asset_protector_state.h"

#include <QCoreApplication>

namespace qf {

using namespace protector_internal;

QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> IoEncryptedMediaAssetProtector::resolveProtectedAsset(
    MediaLibraryItem item) {
  auto s = state_;
  if (s->closed) fail(Code::storageReadFailed);
  auto run = s->track();
  std::unique_ptr<ResolvedMediaAsset> resolved;
  std::exception_ptr failure;
  std::shared_ptr<EncryptedMediaReadSession> session;
  bool sessionOwnedByPlayback = false;
  try {
    auto opening = State::openValidatedSession(s, item);
    session = co_await std::move(opening);
    if (item.kind() == MediaLibraryKind::snapshot) {
      QByteArray bytes;
      std::exception_ptr readFailure;
      try {
        auto reading = session->readSnapshot(item.byteLength());
        bytes = co_await std::move(reading);
      } catch (const EncryptedMediaContainerException &e) {
        readFailure = std::make_exception_ptr(MediaLibraryException(mapContainerFailure(e.failure(), false)));
      } catch (...) {
        readFailure = std::make_exception_ptr(MediaLibraryException(Code::storageReadFailed));
      }
      if (readFailure) std::rethrow_exception(readFailure);
      std::exception_ptr snapshotFailure;
      try {
        if (s->closed) fail(Code::storageReadFailed);
        auto closing = State::closeSessionMapped(s, session);
        co_await std::move(closing);
        if (s->closed) fail(Code::storageReadFailed);
        resolved = std::make_unique<ResolvedSnapshotAsset>(bytes, item);
      } catch (...) {
        snapshotFailure = std::current_exception();
      }
      eraseBytes(bytes);
      if (snapshotFailure) std::rethrow_exception(snapshotFailure);
    } else {
      auto remembered = std::make_shared<std::exception_ptr>();
      MediaPlaybackReadExact readExact = [session, remembered](qint64 start, qint64 end) -> QCoro::Task<QByteArray> {
        return [](std::shared_ptr<EncryptedMediaReadSession> session, std::shared_ptr<std::exception_ptr> remembered,
                  qint64 start, qint64 end) -> QCoro::Task<QByteArray> {
          std::exception_ptr mapped;
          try {
            auto reading = session->readRange(start, end);
            co_return co_await std::move(reading);
          } catch (const EncryptedMediaContainerException &e) {
            mapped = std::make_exception_ptr(MediaLibraryException(mapContainerFailure(e.failure(), false)));
          } catch (const MediaLibraryException &) {
            mapped = std::current_exception();
          } catch (...) {
            mapped = std::make_exception_ptr(MediaLibraryException(Code::storageReadFailed));
          }
          *remembered = mapped;
          std::rethrow_exception(mapped);
        }(session, remembered, start, end);
      };
      std::unique_ptr<MediaPlaybackLease> lease;
      std::exception_ptr startFailure;
      try {
        if (item.originalExtension() == QLatin1String("mp4")) {
          // Named first: a closure built inside an awaited call is destroyed twice by this compiler.
          Mp4RandomAccessRead read = [readExact](qint64 offset, qint64 length) {
            return readExact(offset, offset + length);
          };
          auto checking = s->mp4Checker(item.byteLength(), read);
          co_await std::move(checking);
        }
        if (s->closed) fail(Code::storageReadFailed);
        try {
          auto starting = s->playback->start(kPlaybackLeaseLifetime, item.byteLength(), item.mimeType(), readExact);
          lease = co_await starting;
        } catch (...) {
          fail(Code::storageReadFailed);
        }
      } catch (const InvalidMp4ContainerException &) {
        startFailure = std::make_exception_ptr(MediaLibraryException(Code::assetIntegrityFailed));
      } catch (const Mp4ContainerReadException &) {
        startFailure =
            *remembered ? *remembered : std::make_exception_ptr(MediaLibraryException(Code::storageReadFailed));
      } catch (...) {
        startFailure = std::current_exception();
      }
      if (startFailure) std::rethrow_exception(startFailure);
      auto playback = std::make_shared<ActivePlayback>();
      playback->lease = std::move(lease);
      playback->session = session;
      s->openSessions.erase(session);
      s->playbacks.insert(playback);
      sessionOwnedByPlayback = true;
      if (s->closed) {
        try {
          auto closing = State::closePlaybackTracked(s, playback);
          co_await std::move(closing);
        } catch (...) {
        }
        fail(Code::storageReadFailed);
      }
      std::weak_ptr<ActivePlayback> weakPlayback = playback;
      std::weak_ptr<State> weakState = s;
      playback->lease->onEnded([weakState, weakPlayback] {
        auto state = weakState.lock();
        auto p = weakPlayback.lock();
        if (!state || !p) return;
        // The lease ended by its own rules: close the playback, ignoring failures.
        QCoro::connect(State::closePlaybackQuietly(state, p), QCoreApplication::instance(), [] {});
      });
      const QUrl uri = playback->lease->uri();
      ResolvedClipAsset::ReleaseCallback release = [weakState, playback]() -> QCoro::Task<> {
        return [](std::weak_ptr<State> weakState, std::shared_ptr<ActivePlayback> p) -> QCoro::Task<> {
          auto state = weakState.lock();
          if (!state) co_return;
          try {
            auto closing = State::closePlaybackTracked(state, p);
            co_await std::move(closing);
          } catch (...) {
            fail(Code::storageReadFailed);
          }
        }(weakState, playback);
      };
      std::exception_ptr buildFailure;
      try {
        resolved = std::make_unique<ResolvedClipAsset>(uri, item, release);
      } catch (...) {
        buildFailure = std::current_exception();
      }
      if (buildFailure) {
        try {
          auto closing = State::closePlaybackTracked(s, playback);
          co_await std::move(closing);
        } catch (...) {
        }
        std::rethrow_exception(buildFailure);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && session && !sessionOwnedByPlayback) {
    auto closing = State::closeSessionBestEffort(s, session);
    co_await std::move(closing);
  }
  s->untrack(run);
  if (failure) std::rethrow_exception(failure);
  co_return resolved;
}

}  // namespace qf
