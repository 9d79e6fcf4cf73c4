#include "storage/library/io_encrypted_media_asset_protector.h"

#include "core/constant_time_bytes.h"
#include "domain/media/media_library_constraints.h"
#include "domain/media/media_library_exception.h"
#include "security/media_key/media_encryption_key_vault.h"
#include "security/media_key/media_encryption_master_key.h"
#include "storage/filesystem/media_library_path_policy.h"

#include <QFuture>
#include <QPointer>
#include <QPromise>

#include <QCoreApplication>

#include <QCoroFuture>

#include <map>
#include <set>
#include <stdexcept>

namespace qf {

namespace {

using C = MediaLibraryConstraints;
using Code = MediaLibraryFailureCode;
using Failure = EncryptedMediaContainerFailure;

[[noreturn]] void fail(Code code) { throw MediaLibraryException(code); }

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

Code mapContainerFailure(Failure failure, bool protecting) {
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

bool isEncryptedForm(const MediaLibraryItem &item) {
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

}  // namespace

MediaMasterKeyAccess MediaMasterKeyAccess::fromVault(MediaEncryptionKeyVault &vault) {
  MediaMasterKeyAccess access;
  access.loadOrCreate = [&vault]() { return vault.loadOrCreate(); };
  access.loadExisting = [&vault]() { return vault.loadExisting(); };
  return access;
}

struct IoEncryptedMediaAssetProtector::State : std::enable_shared_from_this<State> {
  MediaLibraryFileSystem *fileSystem = nullptr;
  MediaMasterKeyAccess keys;
  std::unique_ptr<MediaPlaybackServerFactory> playback;
  Mp4Checker mp4Checker;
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

  static QCoro::Task<std::unique_ptr<MediaEncryptionMasterKey>> loadExistingKey(std::shared_ptr<State> s, QString keyId) {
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

  static QCoro::Task<> closeSessionTracked(std::shared_ptr<State> s, std::shared_ptr<EncryptedMediaReadSession> session) {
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

  static QCoro::Task<> closeSessionMapped(std::shared_ptr<State> s, std::shared_ptr<EncryptedMediaReadSession> session) {
    try {
      co_await closeSessionTracked(s, session);
    } catch (const MediaLibraryException &) {
      throw;
    } catch (...) {
      fail(Code::storageReadFailed);
    }
  }

  static QCoro::Task<> closeSessionBestEffort(std::shared_ptr<State> s,
                                              std::shared_ptr<EncryptedMediaReadSession> session) {
    try {
      co_await closeSessionTracked(s, session);
    } catch (...) {
    }
  }

  static QCoro::Task<> closePlaybackTracked(std::shared_ptr<State> s, std::shared_ptr<ActivePlayback> playback) {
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

  static QCoro::Task<> closePlaybackQuietly(std::shared_ptr<State> s, std::shared_ptr<ActivePlayback> playback) {
    try {
      co_await closePlaybackTracked(s, playback);
    } catch (...) {
    }
  }

  static QCoro::Task<std::shared_ptr<EncryptedMediaReadSession>> openValidatedSession(std::shared_ptr<State> s,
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

IoEncryptedMediaAssetProtector::IoEncryptedMediaAssetProtector(MediaLibraryFileSystem *fileSystem,
                                                               MediaMasterKeyAccess keys,
                                                               std::unique_ptr<MediaPlaybackServerFactory> playback,
                                                               Mp4Checker mp4Checker)
    : state_(std::make_shared<State>()) {
  if (!playback) throw std::invalid_argument("IoEncryptedMediaAssetProtector needs a playback server factory");
  state_->fileSystem = fileSystem;
  state_->keys = std::move(keys);
  state_->playback = std::move(playback);
  state_->mp4Checker = mp4Checker ? std::move(mp4Checker) : Mp4Checker(&Mp4ContainerValidator::validateRandomAccess);
}

IoEncryptedMediaAssetProtector::~IoEncryptedMediaAssetProtector() {
  // Whatever still runs keeps the shared state; leases of unreleased playbacks stop serving now.
  state_->closed = true;
  for (const auto &playback : state_->playbacks) playback->lease.reset();
}

int IoEncryptedMediaAssetProtector::openSessionCount() const { return static_cast<int>(state_->openSessions.size()); }
int IoEncryptedMediaAssetProtector::activePlaybackCount() const { return static_cast<int>(state_->playbacks.size()); }

QCoro::Task<QString> IoEncryptedMediaAssetProtector::loadOrCreateKeyId() {
  auto s = state_;
  if (s->closed) fail(Code::storageReadFailed);
  auto run = s->track();
  QString keyId;
  std::exception_ptr failure;
  try {
    auto key = co_await s->keys.loadOrCreate();
    if (!key) fail(Code::storageWriteFailed);
    keyId = key->keyId();
    key->destroy();
  } catch (...) {
    failure = std::make_exception_ptr(MediaLibraryException(Code::storageWriteFailed));
  }
  s->untrack(run);
  if (failure) std::rethrow_exception(failure);
  co_return keyId;
}

QCoro::Task<> IoEncryptedMediaAssetProtector::requireExistingKeyId(QString keyId) {
  auto s = state_;
  if (s->closed) fail(Code::storageReadFailed);
  auto run = s->track();
  std::exception_ptr failure;
  try {
    auto key = co_await State::loadExistingKey(s, keyId);
    key->destroy();
  } catch (...) {
    failure = std::current_exception();
  }
  s->untrack(run);
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<ProtectedMediaAssetMetadata> IoEncryptedMediaAssetProtector::protectToStaging(
    MediaLibraryItem item, QString encryptedStagingRelativePath, QString sourceRelativePath) {
  auto s = state_;
  if (s->closed) fail(Code::storageReadFailed);
  auto run = s->track();
  ProtectedMediaAssetMetadata result;
  std::exception_ptr failure;
  try {
    if (!isEncryptedForm(item)) fail(Code::invalidInput);
    if (sourceRelativePath != QStringLiteral("media/") + item.id() + QLatin1Char('.') + item.originalExtension() ||
        encryptedStagingRelativePath != QStringLiteral("staging/") + item.fileName() + QStringLiteral(".part")) {
      fail(Code::invalidInput);
    }
    MediaLibraryPathPolicy::validateFile(sourceRelativePath);
    MediaLibraryPathPolicy::validateFile(encryptedStagingRelativePath);
    auto key = co_await State::loadExistingKey(s, *item.encryptionKeyId());
    EncryptedMediaContainerMetadata metadata;
    std::exception_ptr encryptFailure;
    try {
      metadata = co_await s->container.encryptFile(
          MediaAssetAuthenticatedBinding::encode(item), s->fileSystem->absolutePathFor(encryptedStagingRelativePath),
          item.byteLength(), item.sha256Digest(), *key, s->fileSystem->absolutePathFor(sourceRelativePath));
    } catch (const EncryptedMediaContainerException &e) {
      encryptFailure = std::make_exception_ptr(MediaLibraryException(mapContainerFailure(e.failure(), true)));
    } catch (const MediaLibraryException &) {
      encryptFailure = std::current_exception();
    } catch (...) {
      encryptFailure = std::make_exception_ptr(MediaLibraryException(Code::storageWriteFailed));
    }
    key->destroy();
    if (encryptFailure) std::rethrow_exception(encryptFailure);
    if (item.byteLength() < 1 || item.byteLength() > C::kMaxPlaintextByteLength) fail(Code::invalidInput);
    if (metadata.plaintextLength != item.byteLength() || metadata.plaintextSha256 != item.sha256Digest() ||
        metadata.storedByteLength != item.storedByteLength() ||
        metadata.chunkCount != C::encryptedContainerV1ChunkCount(item.byteLength()) ||
        metadata.keyId != *item.encryptionKeyId() || !C::isValidSha256Digest(metadata.storedSha256)) {
      fail(Code::assetIntegrityFailed);
    }
    result = ProtectedMediaAssetMetadata{metadata.keyId, metadata.storedByteLength, metadata.storedSha256};
  } catch (...) {
    failure = std::current_exception();
  }
  s->untrack(run);
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

QCoro::Task<> IoEncryptedMediaAssetProtector::validateProtectedAsset(MediaLibraryItem item) {
  auto s = state_;
  if (s->closed) fail(Code::storageReadFailed);
  auto session = co_await State::openValidatedSession(s, item);
  co_await State::closeSessionMapped(s, session);
}

QCoro::Task<std::shared_ptr<EncryptedMediaReadSession>> IoEncryptedMediaAssetProtector::openProtectedReadSession(
    MediaLibraryItem item) {
  auto s = state_;
  if (s->closed) fail(Code::storageReadFailed);
  co_return co_await State::openValidatedSession(s, item);
}

QCoro::Task<> IoEncryptedMediaAssetProtector::closeProtectedReadSession(std::shared_ptr<EncryptedMediaReadSession> session) {
  co_await State::closeSessionMapped(state_, session);
}

QCoro::Task<> IoEncryptedMediaAssetProtector::settleFailedReadClosures() {
  try {
    co_await state_->container.settleFailedReadClosures();
  } catch (...) {
    fail(Code::storageReadFailed);
  }
}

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
    session = co_await State::openValidatedSession(s, item);
    if (item.kind() == MediaLibraryKind::snapshot) {
      QByteArray bytes;
      std::exception_ptr readFailure;
      try {
        bytes = co_await session->readSnapshot(item.byteLength());
      } catch (const EncryptedMediaContainerException &e) {
        readFailure = std::make_exception_ptr(MediaLibraryException(mapContainerFailure(e.failure(), false)));
      } catch (...) {
        readFailure = std::make_exception_ptr(MediaLibraryException(Code::storageReadFailed));
      }
      if (readFailure) std::rethrow_exception(readFailure);
      std::exception_ptr snapshotFailure;
      try {
        if (s->closed) fail(Code::storageReadFailed);
        co_await State::closeSessionMapped(s, session);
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
            co_return co_await session->readRange(start, end);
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
          co_await s->mp4Checker(item.byteLength(), read);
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
        startFailure = *remembered ? *remembered : std::make_exception_ptr(MediaLibraryException(Code::storageReadFailed));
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
          co_await State::closePlaybackTracked(s, playback);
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
            co_await State::closePlaybackTracked(state, p);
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
          co_await State::closePlaybackTracked(s, playback);
        } catch (...) {
        }
        std::rethrow_exception(buildFailure);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && session && !sessionOwnedByPlayback) co_await State::closeSessionBestEffort(s, session);
  s->untrack(run);
  if (failure) std::rethrow_exception(failure);
  co_return resolved;
}

QCoro::Task<> IoEncryptedMediaAssetProtector::close() {
  auto s = state_;
  if (auto running = s->closeRun) {
    co_await running->wait();
    co_return;
  }
  s->closed = true;
  auto run = std::make_shared<Run>();
  s->closeRun = run;
  bool anyFailed = false;
  const auto pending = s->tracked;
  for (const auto &op : pending) co_await op->settle();
  const auto playbacks = s->playbacks;
  for (const auto &playback : playbacks) {
    try {
      co_await State::closePlaybackTracked(s, playback);
    } catch (...) {
      anyFailed = true;
    }
  }
  const auto sessions = s->openSessions;
  for (const auto &session : sessions) {
    try {
      co_await State::closeSessionTracked(s, session);
    } catch (...) {
      anyFailed = true;
    }
  }
  try {
    co_await s->container.settleFailedReadClosures();
    co_await s->container.settleFailedWriteClosures();
  } catch (...) {
    anyFailed = true;
  }
  s->closeRun.reset();
  std::exception_ptr failure =
      anyFailed ? std::make_exception_ptr(MediaLibraryException(Code::storageReadFailed)) : nullptr;
  run->finish(failure);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qf
