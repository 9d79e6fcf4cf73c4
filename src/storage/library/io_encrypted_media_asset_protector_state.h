#pragma once
// The shared state of IoEncryptedMediaAssetProtector and the steps its operations share:
// tracked runs, read sessions and playbacks, and the mapping of container failures. For the
// protector's own sources only. UI thread.
#include "storage/library/io_encrypted_media_asset_protector.h"

#include "domain/media/media_library_constraints.h"
#include "domain/media/media_library_exception.h"
#include "security/media_key/media_encryption_master_key.h"
#include "storage/container/encrypted_media_read_session.h"

#include <QFuture>
#include <QPromise>

#include <QCoroFuture>

#include <map>
#include <set>

namespace qf {

namespace protector_internal {

using C = MediaLibraryConstraints;
using Code = MediaLibraryFailureCode;
using Failure = EncryptedMediaContainerFailure;

[[noreturn]] inline void fail(Code code) { throw MediaLibraryException(code); }

// One settling operation that several callers may wait for.
struct Run {
  QPromise<void> promise;
  QFuture<void> future;
  std::exception_ptr failure;
  Run() {
    future = promise.future();
    promise.start();
  }
  void finish(std::exception_ptr f = nullptr) {
    failure = std::move(f);
    promise.finish();
  }
  QCoro::Task<> wait() {
    if (!future.isFinished()) co_await future;
    if (failure) std::rethrow_exception(failure);
  }
  QCoro::Task<> settle() {
    if (!future.isFinished()) co_await future;
  }
};

inline Code mapContainerFailure(Failure failure, bool protecting) {
  switch (failure) {
    case Failure::invalidInput:
      return Code::invalidInput;
    case Failure::sourceUnavailable:
      return Code::assetMissing;
    case Failure::sourceReadFailed:
    case Failure::sessionClosed:
      return Code::storageReadFailed;
    case Failure::sourceChanged:
    case Failure::containerCorrupt:
    case Failure::authenticationFailed:
      return Code::assetIntegrityFailed;
    case Failure::unsupportedFormatVersion:
      return Code::unsupportedFormat;
    case Failure::snapshotTooLarge:
    case Failure::rangeTooLarge:
      return Code::assetTooLarge;
    case Failure::destinationUnavailable:
    case Failure::entropyUnavailable:
    case Failure::cryptographicFailure:
      return protecting ? Code::storageWriteFailed : Code::storageReadFailed;
  }
  return Code::storageReadFailed;
}

inline bool isEncryptedForm(const MediaLibraryItem &item) {
  return item.storageProtection() == MediaStorageProtection::aes256GcmChunkedV1 && item.encryptionKeyId() &&
      item.fileName() == item.id() + QStringLiteral(".qfm");
}

struct ActivePlayback {
  std::unique_ptr<MediaPlaybackLease> lease;
  std::shared_ptr<EncryptedMediaReadSession> session;
  std::shared_ptr<Run> closing;
  bool leaseClosed = false;
  bool sessionClosed = false;
};

struct ProtectorState {
  MediaLibraryFileSystem *fileSystem = nullptr;
  MediaMasterKeyAccess keys;
  std::unique_ptr<MediaPlaybackServerFactory> playback;
  IoEncryptedMediaAssetProtector::Mp4Checker mp4Checker;
  EncryptedMediaContainer container;
  QList<std::shared_ptr<Run>> tracked;
  std::set<std::shared_ptr<EncryptedMediaReadSession>> openSessions;
  std::map<EncryptedMediaReadSession *, std::shared_ptr<Run>> sessionCloses;
  std::set<std::shared_ptr<ActivePlayback>> playbacks;
  std::shared_ptr<Run> closeRun;
  bool closed = false;

  std::shared_ptr<Run> track() {
    auto run = std::make_shared<Run>();
    tracked.append(run);
    return run;
  }
  void untrack(const std::shared_ptr<Run> &run) {
    tracked.removeOne(run);
    run->finish();
  }

  static QCoro::Task<std::unique_ptr<MediaEncryptionMasterKey>> loadExistingKey(std::shared_ptr<ProtectorState> s, QString keyId) {
    if (!C::isValidEncryptionKeyId(keyId)) fail(Code::manifestCorrupt);
    std::unique_ptr<MediaEncryptionMasterKey> key;
    try {
      key = co_await s->keys.loadExisting();
    } catch (...) {
      fail(Code::storageReadFailed);
    }
    if (!key) fail(Code::storageReadFailed);
    if (key->keyId() != keyId) {
      key->destroy();
      fail(Code::assetIntegrityFailed);
    }
    co_return key;
  }

  static QCoro::Task<> closeSessionTracked(std::shared_ptr<ProtectorState> s, std::shared_ptr<EncryptedMediaReadSession> session) {
    const auto running = s->sessionCloses.find(session.get());
    if (running != s->sessionCloses.end()) {
      auto run = running->second;
      co_await run->wait();
      co_return;
    }
    auto run = std::make_shared<Run>();
    s->sessionCloses[session.get()] = run;
    std::exception_ptr failure;
    try {
      co_await session->close();
      s->openSessions.erase(session);
    } catch (...) {
      failure = std::current_exception();
    }
    s->sessionCloses.erase(session.get());
    run->finish(failure);
    if (failure) std::rethrow_exception(failure);
  }

  static QCoro::Task<> closeSessionMapped(std::shared_ptr<ProtectorState> s, std::shared_ptr<EncryptedMediaReadSession> session) {
    try {
      co_await closeSessionTracked(s, session);
    } catch (const MediaLibraryException &) {
      throw;
    } catch (...) {
      fail(Code::storageReadFailed);
    }
  }

  static QCoro::Task<> closeSessionBestEffort(std::shared_ptr<ProtectorState> s,
                                              std::shared_ptr<EncryptedMediaReadSession> session) {
    try {
      co_await closeSessionTracked(s, session);
    } catch (...) {
    }
  }

  static QCoro::Task<> closePlaybackTracked(std::shared_ptr<ProtectorState> s, std::shared_ptr<ActivePlayback> playback) {
    if (auto running = playback->closing) {
      co_await running->wait();
      co_return;
    }
    if (!s->playbacks.count(playback)) co_return;  // already closed and forgotten
    auto run = std::make_shared<Run>();
    playback->closing = run;
    std::exception_ptr first;
    if (!playback->leaseClosed) {
      try {
        co_await playback->lease->close();
        playback->leaseClosed = true;
      } catch (...) {
        first = std::current_exception();
      }
    }
    if (!playback->sessionClosed) {
      try {
        co_await playback->session->close();
        playback->sessionClosed = true;
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    if (playback->leaseClosed && playback->sessionClosed) {
      s->playbacks.erase(playback);
      playback->lease.reset();
    }
    playback->closing.reset();
    run->finish(first);
    if (first) std::rethrow_exception(first);
  }

  static QCoro::Task<> closePlaybackQuietly(std::shared_ptr<ProtectorState> s, std::shared_ptr<ActivePlayback> playback) {
    try {
      co_await closePlaybackTracked(s, playback);
    } catch (...) {
    }
  }

  static QCoro::Task<std::shared_ptr<EncryptedMediaReadSession>> openValidatedSession(std::shared_ptr<ProtectorState> s,
                                                                                     MediaLibraryItem item) {
    if (!isEncryptedForm(item)) fail(Code::invalidInput);
    auto run = s->track();
    std::shared_ptr<EncryptedMediaReadSession> session;
    std::exception_ptr failure;
    try {
      auto key = co_await loadExistingKey(s, *item.encryptionKeyId());
      std::exception_ptr openFailure;
      try {
        const QString path = s->fileSystem->absolutePathFor(QStringLiteral("media/") + item.fileName());
        auto opened = co_await s->container.openValidatedReadSession(
            MediaAssetAuthenticatedBinding::encode(item), path, item.byteLength(), item.sha256Digest(),
            item.storedByteLength(), item.storedSha256Digest(), *key);
        session = std::shared_ptr<EncryptedMediaReadSession>(std::move(opened));
      } catch (const EncryptedMediaContainerException &e) {
        openFailure = std::make_exception_ptr(MediaLibraryException(mapContainerFailure(e.failure(), false)));
      } catch (const MediaLibraryException &e) {
        openFailure = e.failureCode() == Code::invalidInput || e.failureCode() == Code::manifestCorrupt
            ? std::current_exception()
            : std::make_exception_ptr(MediaLibraryException(Code::storageReadFailed));
      } catch (...) {
        openFailure = std::make_exception_ptr(MediaLibraryException(Code::storageReadFailed));
      }
      key->destroy();
      if (openFailure) std::rethrow_exception(openFailure);
    } catch (...) {
      failure = std::current_exception();
    }
    s->untrack(run);
    if (failure) std::rethrow_exception(failure);
    s->openSessions.insert(session);
    if (s->closed) {
      co_await closeSessionMapped(s, session);
      fail(Code::storageReadFailed);
    }
    co_return session;
  }
};

}  // namespace protector_internal

struct IoEncryptedMediaAssetProtector::State : protector_internal::ProtectorState {};

}  // namespace qf
