// The protector's resolution of an item into readable form: a snapshot's bytes, or a clip served
// by a playback lease over a validated read session that the playback then owns.
#include "storage/library/io_encrypted_media_asset_protector.h"

#include "core/constant_time_bytes.h"
#include "storage/library/io_encrypted_media_asset_protector_state.h"

#include <QCoreApplication>

namespace qf {

using namespace protector_internal;

namespace {

using StatePtr = std::shared_ptr<ProtectorState>;
using SessionPtr = std::shared_ptr<EncryptedMediaReadSession>;

// The snapshot's bytes read whole from its session, which is closed before they are handed over.
QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> resolveSnapshot(StatePtr s, SessionPtr session,
                                                                 MediaLibraryItem item) {
  // The buffer lives outside both try blocks so that it can be erased at one place, whether
  // closing the session succeeds or fails. A failed read leaves it empty and is rethrown with the
  // session still open; resolveProtectedAsset then closes that session.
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
  std::unique_ptr<ResolvedMediaAsset> resolved;
  std::exception_ptr snapshotFailure;
  try {
    // The closed flag is tested on both sides of the await, because the protector can be closed
    // while this coroutine is suspended. A failed close also fails the resolution, so no asset is
    // handed over while its session is still held.
    if (s->closed) fail(Code::storageReadFailed);
    auto closing = ProtectorState::closeSessionMapped(s, session);
    co_await std::move(closing);
    if (s->closed) fail(Code::storageReadFailed);
    resolved = std::make_unique<ResolvedSnapshotAsset>(bytes, item);
  } catch (...) {
    snapshotFailure = std::current_exception();
  }
  eraseBytes(bytes);
  if (snapshotFailure) std::rethrow_exception(snapshotFailure);
  co_return resolved;
}

// Reads of a clip's plaintext for the playback, failing with the library's codes; the last failure
// is remembered so that the MP4 check can report it as it was.
MediaPlaybackReadExact mappedReadExact(SessionPtr session, std::shared_ptr<std::exception_ptr> remembered) {
  // The outer lambda is a plain function that hands its captures as parameters to a captureless
  // coroutine. Parameters are copied into the coroutine's frame, whereas captures stay in the
  // closure, so a read still suspended when the closure is destroyed keeps its session.
  return [session, remembered](qint64 start, qint64 end) -> QCoro::Task<QByteArray> {
    return [](SessionPtr session, std::shared_ptr<std::exception_ptr> remembered, qint64 start,
              qint64 end) -> QCoro::Task<QByteArray> {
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
}

// Checks an MP4 clip's structure through the reads, then starts its playback lease.
QCoro::Task<std::unique_ptr<MediaPlaybackLease>> startCheckedPlayback(StatePtr s, MediaLibraryItem item,
                                                                      MediaPlaybackReadExact readExact,
                                                                      std::shared_ptr<std::exception_ptr> remembered) {
  std::unique_ptr<MediaPlaybackLease> lease;
  std::exception_ptr startFailure;
  try {
    // Only the mp4 extension gets the structure check; a clip with another extension goes straight
    // to its lease.
    if (item.originalExtension() == QLatin1String("mp4")) {
      // Named first: a closure built inside an awaited call is destroyed twice by this compiler.
      Mp4RandomAccessRead read = [readExact](qint64 offset, qint64 length) {
        // The checker asks by offset and length while the session reads from start to end. A read
        // of 8 bytes at offset 100 becomes start 100 and end 108, so the end is the position after
        // the last byte.
        return readExact(offset, offset + length);
      };
      auto checking = s->mp4Checker(item.byteLength(), read);
      co_await std::move(checking);
    }
    if (s->closed) fail(Code::storageReadFailed);
    try {
      auto starting = s->playback->start(IoEncryptedMediaAssetProtector::kPlaybackLeaseLifetime, item.byteLength(),
                                         item.mimeType(), readExact);
      lease = co_await starting;
    } catch (...) {
      // Every failure to start the lease, even one that already is a MediaLibraryException,
      // becomes storageReadFailed. It is thrown inside the outer try, whose last handler keeps it
      // for the rethrow below.
      fail(Code::storageReadFailed);
    }
  } catch (const InvalidMp4ContainerException &) {
    startFailure = std::make_exception_ptr(MediaLibraryException(Code::assetIntegrityFailed));
  } catch (const Mp4ContainerReadException &) {
    // The checker reports a failed read with its own exception type, which hides the cause. The
    // remembered one restores it: an authenticationFailed container was mapped to
    // assetIntegrityFailed, and that is what the caller sees. Without a remembered failure the
    // answer is storageReadFailed.
    startFailure = *remembered ? *remembered : std::make_exception_ptr(MediaLibraryException(Code::storageReadFailed));
  } catch (...) {
    startFailure = std::current_exception();
  }
  if (startFailure) std::rethrow_exception(startFailure);
  co_return lease;
}

// The playback takes over the session; it closes itself when its lease ends by its own rules.
std::shared_ptr<ActivePlayback> adoptPlayback(const StatePtr &s, SessionPtr session,
                                              std::unique_ptr<MediaPlaybackLease> lease) {
  auto playback = std::make_shared<ActivePlayback>();
  playback->lease = std::move(lease);
  playback->session = session;
  // The session changes owner with no await between the two sets, so no other coroutine of this
  // thread finds it in neither or in both. From here on closePlaybackTracked closes it, together
  // with the lease.
  s->openSessions.erase(session);
  s->playbacks.insert(playback);
  return playback;
}

void closeWhenTheLeaseEnds(const StatePtr &s, const std::shared_ptr<ActivePlayback> &playback) {
  // Weak pointers keep the callback from owning what owns it: the playback holds the lease, and a
  // strong pointer inside the lease's callback would keep both alive. If either object is gone
  // when the lease ends, there is nothing to close.
  std::weak_ptr<ActivePlayback> weakPlayback = playback;
  std::weak_ptr<ProtectorState> weakState = s;
  playback->lease->onEnded([weakState, weakPlayback] {
    auto state = weakState.lock();
    auto p = weakPlayback.lock();
    if (!state || !p) return;
    // The lease ended by its own rules: close the playback, ignoring failures.
    QCoro::connect(ProtectorState::closePlaybackQuietly(state, p), QCoreApplication::instance(), [] {});
  });
}

QCoro::Task<> closePlaybackBestEffort(StatePtr s, std::shared_ptr<ActivePlayback> playback) {
  try {
    auto closing = ProtectorState::closePlaybackTracked(s, playback);
    co_await std::move(closing);
  } catch (...) {
  }
}

// The clip's loopback address with the release that closes its playback; a clip that cannot be
// built closes the playback at once.
QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> resolvedClipOf(StatePtr s, std::shared_ptr<ActivePlayback> playback,
                                                                MediaLibraryItem item) {
  // The release holds the playback strongly but the state weakly. An asset released after the
  // protector's state has gone therefore does nothing, while one released earlier goes through
  // closePlaybackTracked and shares any close already under way.
  std::weak_ptr<ProtectorState> weakState = s;
  ResolvedClipAsset::ReleaseCallback release = [weakState, playback]() -> QCoro::Task<> {
    return [](std::weak_ptr<ProtectorState> weakState, std::shared_ptr<ActivePlayback> p) -> QCoro::Task<> {
      auto state = weakState.lock();
      if (!state) co_return;
      try {
        auto closing = ProtectorState::closePlaybackTracked(state, p);
        co_await std::move(closing);
      } catch (...) {
        fail(Code::storageReadFailed);
      }
    }(weakState, playback);
  };
  std::unique_ptr<ResolvedMediaAsset> resolved;
  std::exception_ptr buildFailure;
  try {
    resolved = std::make_unique<ResolvedClipAsset>(playback->lease->uri(), item, release);
  } catch (...) {
    buildFailure = std::current_exception();
  }
  // C++ allows no co_await inside a catch handler, so the failure is stored there and the playback
  // is closed here, before the rethrow.
  if (buildFailure) {
    auto closing = closePlaybackBestEffort(s, playback);
    co_await std::move(closing);
    std::rethrow_exception(buildFailure);
  }
  co_return resolved;
}

}  // namespace

QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> IoEncryptedMediaAssetProtector::resolveProtectedAsset(
    MediaLibraryItem item) {
  // The local pointer keeps the state alive across the awaits, even if the protector object is
  // destroyed meanwhile.
  auto s = state_;
  if (s->closed) fail(Code::storageReadFailed);
  auto run = s->track();
  std::unique_ptr<ResolvedMediaAsset> resolved;
  std::exception_ptr failure;
  SessionPtr session;
  // Tells the cleanup below who must close the session. Until adoptPlayback it is this function;
  // afterwards it is the playback, and closing the session here as well would bypass the lease.
  bool sessionOwnedByPlayback = false;
  try {
    auto opening = State::openValidatedSession(s, item);
    session = co_await std::move(opening);
    if (item.kind() == MediaLibraryKind::snapshot) {
      auto resolving = resolveSnapshot(s, session, item);
      resolved = co_await std::move(resolving);
    } else {
      auto remembered = std::make_shared<std::exception_ptr>();
      const MediaPlaybackReadExact readExact = mappedReadExact(session, remembered);
      auto starting = startCheckedPlayback(s, item, readExact, remembered);
      std::unique_ptr<MediaPlaybackLease> lease = co_await std::move(starting);
      const std::shared_ptr<ActivePlayback> playback = adoptPlayback(s, session, std::move(lease));
      sessionOwnedByPlayback = true;
      // Closing can begin while the lease is starting, before this playback was in the set. It is
      // therefore closed here instead of being left to a close() that may already have gone
      // through the playbacks.
      if (s->closed) {
        auto closing = closePlaybackBestEffort(s, playback);
        co_await std::move(closing);
        fail(Code::storageReadFailed);
      }
      closeWhenTheLeaseEnds(s, playback);
      auto building = resolvedClipOf(s, playback, item);
      resolved = co_await std::move(building);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The session is null when opening itself failed. A snapshot session whose close failed inside
  // resolveSnapshot is still in openSessions and gets a second attempt here.
  if (failure && session && !sessionOwnedByPlayback) {
    auto closing = State::closeSessionBestEffort(s, session);
    co_await std::move(closing);
  }
  // The run ends after the cleanup, so whoever waits for it also waits for the session to be
  // closed. Nothing above may leave the function early, or the run would stay in the list
  // unsettled.
  s->untrack(run);
  if (failure) std::rethrow_exception(failure);
  co_return resolved;
}

}  // namespace qf
