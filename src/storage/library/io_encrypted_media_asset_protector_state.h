/*
 * Opens encrypted items for reading and closes what was opened, while keeping count of it all in
 * one state object that coroutines share by pointer. Opening loads the stored key, validates the
 * container against the item and puts the session in openSessions; a clip's session later moves
 * into a playback. Each close registers its run before it first suspends, so a second caller joins
 * it instead of closing twice. What fails to close stays in its set and can be tried again. Code
 * that resumes after an await must look at the closed flag again, since it may have changed.
 */
#pragma once
// The shared state of IoEncryptedMediaAssetProtector and the steps its operations share:
// tracked runs, read sessions and playbacks, and the mapping of container failures. For the
// protector's own sources only. UI thread.
#include "storage/library/io_encrypted_media_asset_protector.h"

#include "core/async/shared_operation.h"
#include "domain/media/media_library_constraints.h"
#include "domain/media/media_library_exception.h"
#include "security/media_key/media_encryption_master_key.h"
#include "storage/container/encrypted_media_read_session.h"

#include <QCoroFuture>

#include <map>
#include <set>

namespace qf {

namespace protector_internal {

using C = MediaLibraryConstraints;
using Code = MediaLibraryFailureCode;
using Failure = EncryptedMediaContainerFailure;

[[noreturn]] inline void fail(Code code) { throw MediaLibraryException(code); }

// Runs of the protector are settled by hand by whoever runs them; other callers await them.
using Run = SharedOperation<>;

inline void settleRun(Run &run, std::exception_ptr failure) {
  if (failure) {
    run.fail(std::move(failure));
  } else {
    run.succeed();
  }
}

// The flag matters for the last group alone: cryptographicFailure becomes storageWriteFailed while
// protecting and storageReadFailed while reading. The switch has no default, so a compiler can
// warn about a new value that is not mapped; the final return serves values outside the
// enumeration.
inline Code mapContainerFailure(Failure failure, bool protecting) {
  switch (failure) {
    case Failure::invalidInput: return Code::invalidInput;
    case Failure::sourceUnavailable: return Code::assetMissing;
    case Failure::sourceReadFailed:
    case Failure::sessionClosed: return Code::storageReadFailed;
    case Failure::sourceChanged:
    case Failure::containerCorrupt:
    case Failure::authenticationFailed: return Code::assetIntegrityFailed;
    case Failure::unsupportedFormatVersion: return Code::unsupportedFormat;
    case Failure::snapshotTooLarge:
    case Failure::rangeTooLarge: return Code::assetTooLarge;
    case Failure::destinationUnavailable:
    case Failure::entropyUnavailable:
    case Failure::cryptographicFailure: return protecting ? Code::storageWriteFailed : Code::storageReadFailed;
  }
  return Code::storageReadFailed;
}

// All three marks must agree: the protection scheme, a key id and the file name. An item with id
// m_1 must be stored as m_1.qfm; openValidatedSession relies on this before it dereferences the
// key id.
inline bool isEncryptedForm(const MediaLibraryItem &item) {
  return item.storageProtection() == MediaStorageProtection::aes256GcmChunkedV1 && item.encryptionKeyId() &&
         item.fileName() == item.id() + QStringLiteral(".qfm");
}

// The closing run is set only while a close is in progress. The two flags remember which half has
// succeeded, so a repeated close skips that half and retries the other.
struct ActivePlayback {
  std::unique_ptr<MediaPlaybackLease> lease;
  std::shared_ptr<EncryptedMediaReadSession> session;
  std::optional<Run> closing;
  bool leaseClosed = false;
  bool sessionClosed = false;
};

struct ProtectorState {
  MediaLibraryFileSystem *fileSystem = nullptr;
  MediaMasterKeyAccess keys;
  std::unique_ptr<MediaPlaybackServerFactory> playback;
  IoEncryptedMediaAssetProtector::Mp4Checker mp4Checker;
  EncryptedMediaContainer container;
  QList<Run> tracked;
  std::set<std::shared_ptr<EncryptedMediaReadSession>> openSessions;
  // Keyed by raw pointer, which is sound because an entry exists only while closeSessionTracked
  // runs, and its parameter keeps the session alive until the entry is removed.
  std::map<EncryptedMediaReadSession *, Run> sessionCloses;
  std::set<std::shared_ptr<ActivePlayback>> playbacks;
  std::optional<Run> closeRun;
  bool closed = false;

  Run track() {
    Run run;
    tracked.append(run);
    return run;
  }
  // The run succeeds even when the operation failed: a waiter learns that the operation has ended,
  // and the failure goes to the operation's own caller.
  void untrack(Run run) {
    tracked.removeIf([&run](const Run &other) { return other.sameAs(run); });
    run.succeed();
  }

  static QCoro::Task<std::unique_ptr<MediaEncryptionMasterKey>> loadExistingKey(std::shared_ptr<ProtectorState> s,
                                                                                QString keyId) {
    if (!C::isValidEncryptionKeyId(keyId)) fail(Code::manifestCorrupt);
    std::unique_ptr<MediaEncryptionMasterKey> key;
    try {
      auto loading = s->keys.loadExisting();
      key = co_await std::move(loading);
    } catch (...) {
      fail(Code::storageReadFailed);
    }
    if (!key) fail(Code::storageReadFailed);
    // A key of another id cannot open the item. It is destroyed before the throw because the
    // caller, who would otherwise destroy it, never receives it.
    if (key->keyId() != keyId) {
      key->destroy();
      fail(Code::assetIntegrityFailed);
    }
    co_return key;
  }

  static QCoro::Task<> closeSessionTracked(std::shared_ptr<ProtectorState> s,
                                           std::shared_ptr<EncryptedMediaReadSession> session) {
    // A caller that finds a close in progress awaits its result and so also receives its failure.
    // It does not start an attempt of its own.
    const auto running = s->sessionCloses.find(session.get());
    if (running != s->sessionCloses.end()) {
      auto closing = running->second.result();
      co_await std::move(closing);
      co_return;
    }
    Run run;
    s->sessionCloses.insert_or_assign(session.get(), run);
    std::exception_ptr failure;
    try {
      auto closing = session->close();
      co_await std::move(closing);
      s->openSessions.erase(session);
    } catch (...) {
      failure = std::current_exception();
    }
    // The entry goes before the run is settled, so a waiter that resumes and tries again starts a
    // new close instead of joining the finished one. After a failure the session is still in
    // openSessions.
    s->sessionCloses.erase(session.get());
    settleRun(run, failure);
    if (failure) std::rethrow_exception(failure);
  }

  static QCoro::Task<> closeSessionMapped(std::shared_ptr<ProtectorState> s,
                                          std::shared_ptr<EncryptedMediaReadSession> session) {
    try {
      auto closing = closeSessionTracked(s, session);
      co_await std::move(closing);
    } catch (const MediaLibraryException &) {
      throw;
    } catch (...) {
      fail(Code::storageReadFailed);
    }
  }

  static QCoro::Task<> closeSessionBestEffort(std::shared_ptr<ProtectorState> s,
                                              std::shared_ptr<EncryptedMediaReadSession> session) {
    try {
      auto closing = closeSessionTracked(s, session);
      co_await std::move(closing);
    } catch (...) {
    }
  }

  static QCoro::Task<> closePlaybackTracked(std::shared_ptr<ProtectorState> s,
                                            std::shared_ptr<ActivePlayback> playback) {
    if (playback->closing) {
      auto closing = playback->closing->result();
      co_await std::move(closing);
      co_return;
    }
    if (!s->playbacks.count(playback)) co_return;  // already closed and forgotten
    Run run;
    playback->closing = run;
    std::exception_ptr first;
    // The lease comes first because it serves the clip by reading from the session. A failure here
    // does not stop the session from being closed below; the first of the two failures is the one
    // reported.
    if (!playback->leaseClosed) {
      try {
        auto closing = playback->lease->close();
        co_await std::move(closing);
        playback->leaseClosed = true;
      } catch (...) {
        first = std::current_exception();
      }
    }
    if (!playback->sessionClosed) {
      try {
        auto closing = playback->session->close();
        co_await std::move(closing);
        playback->sessionClosed = true;
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    // The playback is forgotten only when both halves are closed. The lease is dropped explicitly
    // because others, such as a resolved clip's release callback, may still hold the playback
    // object.
    if (playback->leaseClosed && playback->sessionClosed) {
      s->playbacks.erase(playback);
      playback->lease.reset();
    }
    playback->closing.reset();
    settleRun(run, first);
    if (first) std::rethrow_exception(first);
  }

  static QCoro::Task<> closePlaybackQuietly(std::shared_ptr<ProtectorState> s,
                                            std::shared_ptr<ActivePlayback> playback) {
    try {
      auto closing = closePlaybackTracked(s, playback);
      co_await std::move(closing);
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
      auto loading = loadExistingKey(s, *item.encryptionKeyId());
      auto key = co_await std::move(loading);
      std::exception_ptr openFailure;
      try {
        const QString path = s->fileSystem->absolutePathFor(QStringLiteral("media/") + item.fileName());
        auto opening = s->container.openValidatedReadSession(MediaAssetAuthenticatedBinding::encode(item), path,
                                                             item.byteLength(), item.sha256Digest(),
                                                             item.storedByteLength(), item.storedSha256Digest(), *key);
        auto opened = co_await std::move(opening);
        session = std::shared_ptr<EncryptedMediaReadSession>(std::move(opened));
      } catch (const EncryptedMediaContainerException &e) {
        openFailure = std::make_exception_ptr(MediaLibraryException(mapContainerFailure(e.failure(), false)));
      } catch (const MediaLibraryException &e) {
        // Of the library's own exceptions only invalidInput and manifestCorrupt pass unchanged; an
        // assetMissing raised here would come out as storageReadFailed. Container failures were
        // mapped in the handler above.
        openFailure = e.failureCode() == Code::invalidInput || e.failureCode() == Code::manifestCorrupt
                          ? std::current_exception()
                          : std::make_exception_ptr(MediaLibraryException(Code::storageReadFailed));
      } catch (...) {
        openFailure = std::make_exception_ptr(MediaLibraryException(Code::storageReadFailed));
      }
      // The key is needed only to open the container. The failure is held back until this point so
      // that the key is destroyed on both paths.
      key->destroy();
      if (openFailure) std::rethrow_exception(openFailure);
    } catch (...) {
      failure = std::current_exception();
    }
    s->untrack(run);
    if (failure) std::rethrow_exception(failure);
    s->openSessions.insert(session);
    // If the protector was closed while the container was opening, the session is closed here and
    // the caller gets a failure. If that close fails, its own failure is reported and the session
    // stays in openSessions.
    if (s->closed) {
      auto closing = closeSessionMapped(s, session);
      co_await std::move(closing);
      fail(Code::storageReadFailed);
    }
    co_return session;
  }
};

}  // namespace protector_internal

// State is a private nested type; deriving it from ProtectorState lets free functions outside the
// class take the same object through its base.
struct IoEncryptedMediaAssetProtector::State : protector_internal::ProtectorState {};

}  // namespace qf
