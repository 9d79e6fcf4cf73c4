/*
 * Encrypts library items into staging files, opens and closes validated read sessions on them, and
 * shuts this work down in a fixed order. The work goes through one shared state, which the longer
 * coroutines copy before they wait. Key loading and encryption register a run with that state and
 * remove it on success and failure alike, which is what lets close() wait for them. Once the state
 * is marked closed, new work is refused with storageReadFailed, while open sessions can still be
 * closed.
 */
#include "storage/library/io_encrypted_media_asset_protector.h"

#include "core/constant_time_bytes.h"
#include "security/media_key/media_encryption_key_vault.h"
#include "storage/filesystem/media_library_path_policy.h"
#include "storage/library/io_encrypted_media_asset_protector_state.h"

#include <stdexcept>

namespace qf {

using namespace protector_internal;

// Both functions hold the vault by reference, so it must outlive this access object and its
// copies.
MediaMasterKeyAccess MediaMasterKeyAccess::fromVault(MediaEncryptionKeyVault &vault) {
  MediaMasterKeyAccess access;
  access.loadOrCreate = [&vault]() { return vault.loadOrCreate(); };
  access.loadExisting = [&vault]() { return vault.loadExisting(); };
  return access;
}

IoEncryptedMediaAssetProtector::IoEncryptedMediaAssetProtector(MediaLibraryFileSystem *fileSystem,
                                                               MediaMasterKeyAccess keys,
                                                               std::unique_ptr<MediaPlaybackServerFactory> playback,
                                                               Mp4Checker mp4Checker)
    : state_(std::make_shared<State>()) {
  if (!playback) throw std::invalid_argument("IoEncryptedMediaAssetProtector needs a playback server factory");
  state_->fileSystem = fileSystem;
  state_->keys = std::move(keys);
  state_->playback = std::move(playback);
  // An empty checker falls back to the random-access validation, whereas a missing playback
  // factory is refused above.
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
  // The copy keeps the state alive across the awaits even when the protector is destroyed
  // meanwhile.
  auto s = state_;
  if (s->closed) fail(Code::storageReadFailed);
  auto run = s->track();
  QString keyId;
  std::exception_ptr failure;
  try {
    auto loading = s->keys.loadOrCreate();
    auto key = co_await std::move(loading);
    if (!key) fail(Code::storageWriteFailed);
    keyId = key->keyId();
    key->destroy();
  } catch (...) {
    // Whatever went wrong, a null key included, becomes storageWriteFailed; it is stored rather
    // than thrown so that untrack runs first.
    failure = std::make_exception_ptr(MediaLibraryException(Code::storageWriteFailed));
  }
  s->untrack(run);
  if (failure) std::rethrow_exception(failure);
  co_return keyId;
}

// Unlike loadOrCreateKeyId, this passes the original error on unchanged. The key is loaded only to
// prove that it can be, and destroyed at once.
QCoro::Task<> IoEncryptedMediaAssetProtector::requireExistingKeyId(QString keyId) {
  auto s = state_;
  if (s->closed) fail(Code::storageReadFailed);
  auto run = s->track();
  std::exception_ptr failure;
  try {
    auto loading = State::loadExistingKey(s, keyId);
    auto key = co_await std::move(loading);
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
    // Both paths must be the ones derived from the item: id "a1" with extension "mp4" allows only
    // "media/a1.mp4" as source, and file name "a1.bin" only "staging/a1.bin.part" as target.
    if (sourceRelativePath != QStringLiteral("media/") + item.id() + QLatin1Char('.') + item.originalExtension() ||
        encryptedStagingRelativePath != QStringLiteral("staging/") + item.fileName() + QStringLiteral(".part")) {
      fail(Code::invalidInput);
    }
    MediaLibraryPathPolicy::validateFile(sourceRelativePath);
    MediaLibraryPathPolicy::validateFile(encryptedStagingRelativePath);
    auto loading = State::loadExistingKey(s, *item.encryptionKeyId());
    auto key = co_await std::move(loading);
    EncryptedMediaContainerMetadata metadata;
    // Held back until after key->destroy(), so the key is destroyed when encryption fails as well.
    std::exception_ptr encryptFailure;
    try {
      auto encrypting = s->container.encryptFile(
          MediaAssetAuthenticatedBinding::encode(item), s->fileSystem->absolutePathFor(encryptedStagingRelativePath),
          item.byteLength(), item.sha256Digest(), *key, s->fileSystem->absolutePathFor(sourceRelativePath),
          EncryptedMediaContainer::Flush::byCaller);
      metadata = co_await std::move(encrypting);
    } catch (const EncryptedMediaContainerException &e) {
      encryptFailure = std::make_exception_ptr(MediaLibraryException(mapContainerFailure(e.failure(), true)));
    } catch (const MediaLibraryException &) {
      encryptFailure = std::current_exception();
    } catch (...) {
      encryptFailure = std::make_exception_ptr(MediaLibraryException(Code::storageWriteFailed));
    }
    key->destroy();
    if (encryptFailure) std::rethrow_exception(encryptFailure);
    // The length must be in range before the expected chunk count is computed from it.
    if (item.byteLength() < 1 || item.byteLength() > C::kMaxPlaintextByteLength) fail(Code::invalidInput);
    // The container's report must agree with the item on both lengths, the plaintext digest, the
    // chunk count and the key. The stored digest is not compared with the item, only checked for
    // its form, and goes back to the caller in the result.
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
  // Opening the session is the validation itself; the session is then closed, and an exception
  // from closing fails the call too.
  auto opening = State::openValidatedSession(s, item);
  auto session = co_await std::move(opening);
  auto closing = State::closeSessionMapped(s, session);
  co_await std::move(closing);
}

QCoro::Task<std::shared_ptr<EncryptedMediaReadSession>> IoEncryptedMediaAssetProtector::openProtectedReadSession(
    MediaLibraryItem item) {
  auto s = state_;
  if (s->closed) fail(Code::storageReadFailed);
  auto opening = State::openValidatedSession(s, item);
  co_return co_await std::move(opening);
}

// Has no closed check, so sessions handed out earlier can still be returned after close() has
// begun.
QCoro::Task<> IoEncryptedMediaAssetProtector::closeProtectedReadSession(
    std::shared_ptr<EncryptedMediaReadSession> session) {
  auto closing = State::closeSessionMapped(state_, session);
  co_await std::move(closing);
}

QCoro::Task<> IoEncryptedMediaAssetProtector::settleFailedReadClosures() {
  try {
    auto settling = state_->container.settleFailedReadClosures();
    co_await std::move(settling);
  } catch (...) {
    fail(Code::storageReadFailed);
  }
}

QCoro::Task<> IoEncryptedMediaAssetProtector::close() {
  auto s = state_;
  // A call made while another close is running shares its result instead of starting a second
  // pass.
  if (s->closeRun) {
    auto closing = s->closeRun->result();
    co_await std::move(closing);
    co_return;
  }
  // Set before the first wait, so that no new operation can join while the tracked ones are
  // awaited.
  s->closed = true;
  Run run;
  s->closeRun = run;
  bool anyFailed = false;
  // A copy is iterated because finishing operations untrack themselves while this loop is
  // suspended.
  const auto pending = s->tracked;
  for (const auto &op : pending) {
    // Waits for the operation's end; its outcome is its own caller's.
    auto settled = op.settledFuture();
    co_await settled;
  }
  // Playbacks are closed once the tracked operations have ended, and sessions after them; a
  // failure is remembered while the remaining ones are still closed.
  const auto playbacks = s->playbacks;
  for (const auto &playback : playbacks) {
    try {
      auto closing = State::closePlaybackTracked(s, playback);
      co_await std::move(closing);
    } catch (...) {
      anyFailed = true;
    }
  }
  const auto sessions = s->openSessions;
  for (const auto &session : sessions) {
    try {
      auto closing = State::closeSessionTracked(s, session);
      co_await std::move(closing);
    } catch (...) {
      anyFailed = true;
    }
  }
  try {
    auto settlingReads = s->container.settleFailedReadClosures();
    co_await std::move(settlingReads);
    auto settlingWrites = s->container.settleFailedWriteClosures();
    co_await std::move(settlingWrites);
  } catch (...) {
    anyFailed = true;
  }
  // Cleared before the run is settled, so a caller that is resumed by the result and calls close()
  // again starts a fresh pass rather than finding the finished run.
  s->closeRun.reset();
  std::exception_ptr failure =
      anyFailed ? std::make_exception_ptr(MediaLibraryException(Code::storageReadFailed)) : nullptr;
  settleRun(run, failure);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qf
