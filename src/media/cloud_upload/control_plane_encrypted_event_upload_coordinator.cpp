/*
 * Runs a readiness query or an event upload as a coroutine over a shared State, one at a time.
 * startClient claims the single slot before the coroutine starts, and finishClient closes the
 * client, frees the slot and fires the completion that cancelRun waits for. An upload checks the
 * clip, encrypts it, creates the asset, seals the key for the recipients, sends the ciphertext and
 * commits. The journal is written after the creation and after the commit, so a later run knows
 * which asset it must continue. Closing is a cancel that also bars new operations for good.
 */
#include "media/cloud_upload/control_plane_encrypted_event_upload_coordinator.h"

#include "core/async/shared_operation.h"
#include "core/constant_time_bytes.h"
#include "domain/media/media_library_exception.h"
#include "network/event_media/encrypted_event_media_exceptions.h"
#include "security/crypto/byte_view.h"
#include "security/crypto/cloud_media_hpke.h"
#include "storage/cloud_media/cloud_event_media_container.h"
#include "storage/cloud_media/cloud_event_media_exception.h"
#include "storage/cloud_source/local_encrypted_motion_clip_plaintext_source.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

namespace qf {

using Client = ControlPlaneEncryptedEventMediaClient;
using ClientPtr = std::shared_ptr<Client>;

namespace detail {

// Held by shared_ptr from the coordinator and from its running coroutines, so a suspended run
// still finds its state after the coordinator is gone.
struct UploadCoordinatorState {
  ControlPlaneEncryptedEventUploadCoordinator::ClientFactory clientFactory;
  CloudEventBindingJournal *journal = nullptr;
  std::shared_ptr<CloudEventMediaContainer> container;
  std::shared_ptr<const CloudMediaHpke> hpke;
  QString origin;
  // Set while an operation owns the slot; null means that none is running.
  ClientPtr active;
  // Clients whose close() failed. They block startClient until a later cancel manages to close
  // them.
  std::vector<ClientPtr> lingering;
  // Token of the latest upload; a readiness query sets none. It stays here while a reader is
  // attached, which also blocks new operations.
  std::optional<CloudEventMediaCancellation> cancellation;
  // Renewed for each operation and fired when that operation gives up the slot, even if closing
  // its client failed.
  std::optional<SharedOperation<>> completion;
  // Set when a close begins and not cleared again, so operations stay refused even if that close
  // fails; closed follows only after a close that succeeded.
  bool closing = false;
  bool closed = false;
  std::optional<SharedOperation<>> pendingClose;
};

}  // namespace detail

namespace {

using State = detail::UploadCoordinatorState;
using StatePtr = std::shared_ptr<State>;

[[noreturn]] void failContainer(CloudEventMediaContainerFailure failure) {
  throw CloudEventMediaContainerException(failure);
}
[[noreturn]] void failJournal(CloudEventJournalFailure failure) { throw CloudEventJournalException(failure); }
[[noreturn]] void failProtocol(const char *code) { throw ControlPlaneEncryptedEventProtocolException(code); }

// data() detaches a shared QByteArray, so the wipe reaches the original buffer only if no other
// copy shares it.
void zeroBytes(QByteArray &bytes) {
  if (!bytes.isEmpty()) std::memset(bytes.data(), 0, static_cast<std::size_t>(bytes.size()));
}

void forgetLingering(State &state, const ClientPtr &client) {
  state.lingering.erase(std::remove(state.lingering.begin(), state.lingering.end(), client), state.lingering.end());
}

// finishClient and cancelRun can both fail to close the same client; the search keeps it listed
// once.
void keepLingering(State &state, const ClientPtr &client) {
  if (std::find(state.lingering.begin(), state.lingering.end(), client) == state.lingering.end()) {
    state.lingering.push_back(client);
  }
}

// Refuses while an operation runs, a client is still unclosed or a plaintext reader is still
// attached. If the factory throws, active stays null and the slot remains free.
ClientPtr startClient(State &state) {
  if (state.closing) throw EncryptedEventUploadStateError("Encrypted event upload coordinator is closed.");
  if (state.active || !state.lingering.empty() || (state.cancellation && state.cancellation->hasAttachedReader())) {
    throw EncryptedEventUploadStateError("An encrypted event transport is already active.");
  }
  state.active = ClientPtr(state.clientFactory());
  state.completion.emplace();
  return state.active;
}

// Closes the operation's client and releases it; a close failure is thrown after the release.
QCoro::Task<> finishClient(StatePtr state, ClientPtr client) {
  std::exception_ptr failure;
  try {
    auto closing = client->close();
    co_await std::move(closing);
    forgetLingering(*state, client);
  } catch (...) {
    failure = std::current_exception();
    keepLingering(*state, client);
  }
  // The slot is freed even when the close failed, because a cancelRun waiting for the completion
  // would otherwise never resume. The client is then in lingering, so startClient still refuses.
  if (state->active == client) {
    state->active.reset();
    if (state->completion) state->completion->succeed();
  }
  if (failure) std::rethrow_exception(failure);
}

// By the time uploadRun gets here the slot is already free and a later upload may have stored its
// own token; sameAs keeps that one in place. A token with an attached reader is kept so that a
// further cancel can reach it.
void clearCancellationIfIdle(State &state, const CloudEventMediaCancellation &cancellation) {
  if (state.cancellation && state.cancellation->sameAs(cancellation) && !state.cancellation->hasAttachedReader()) {
    state.cancellation.reset();
  }
}

ControlPlaneRecipientReadinessAttempt readinessAttempt(const State &state, const QString &deviceKeyId) {
  const CloudEventJournalScope &scope = state.journal->scope();
  return ControlPlaneRecipientReadinessAttempt(scope.spaceId(), scope.cameraId(), scope.cameraRevision(), deviceKeyId,
                                               state.origin);
}

QCoro::Task<ControlPlaneRecipientReadiness> readinessRun(StatePtr state, ClientPtr client, QString deviceKeyId,
                                                         const CameraDeviceIdentity *identity) {
  std::optional<ControlPlaneRecipientReadiness> result;
  std::exception_ptr failure;
  try {
    auto asking = client->recipientReadiness(readinessAttempt(*state, deviceKeyId), *identity);
    result.emplace(co_await std::move(asking));
  } catch (...) {
    // co_await is not allowed in a catch handler, so the failure is stored and the client is
    // closed after the block.
    failure = std::current_exception();
  }
  std::exception_ptr closeFailure;
  try {
    auto finishing = finishClient(state, client);
    co_await std::move(finishing);
  } catch (...) {
    closeFailure = std::current_exception();
  }
  // The query's own failure outranks a close failure, and a result that did arrive is withheld if
  // the close fails.
  if (failure) std::rethrow_exception(failure);
  if (closeFailure) std::rethrow_exception(closeFailure);
  ControlPlaneRecipientReadiness copy = *result;
  co_return copy;
}

// Step 3: the source must hold a lease on the journal's clip and promise exactly its facts.
void requireMatchingClip(const CloudEventUploadSecret &secret, const CloudEventBindingHandle &handle,
                         const LocalEncryptedMotionClipPlaintextSource &source) {
  const std::optional<QString> leased = source.leasedItemId();
  // A source without a lease is a storage read failure; a leased clip with different facts is a
  // binding mismatch. Both end the upload before any request is sent.
  if (!leased) throw MediaLibraryException(MediaLibraryFailureCode::storageReadFailed);
  const CloudEventUploadSecret::Facts &facts = secret.facts();
  const CloudEventPlaintextDescriptor &descriptor = source.descriptor();
  const bool matches = *leased == facts.localMediaItemId && descriptor.byteLength() == facts.plaintextByteLength &&
                       constantTimeBytesEqual(descriptor.plaintextSha256Bytes(), facts.plaintextSha256) &&
                       descriptor.cameraId() == handle.cameraId() &&
                       descriptor.cameraRevision() == handle.cameraRevision() &&
                       descriptor.occurredAtUtc().toMSecsSinceEpoch() == handle.occurredAtUtc().toMSecsSinceEpoch();
  if (!matches) failJournal(CloudEventJournalFailure::bindingMismatch);
}

void clearDestination(const QString &destination) {
  const QFileInfo info(destination);
  // A dangling link reports exists() as false, so it is tested separately; otherwise it would
  // still be in place when encryption opens the path.
  if (!info.exists() && !info.isSymLink()) return;
  if (!QFile::remove(destination)) failContainer(CloudEventMediaContainerFailure::destinationUnavailable);
}

// The key arrives by value and so lives in this coroutine's frame across the suspension. It is
// wiped after success and failure alike, before the failure is rethrown.
QCoro::Task<CloudMediaContainerEncryptionResult> encryptWithKey(std::shared_ptr<CloudEventMediaContainer> container,
                                                                CloudEventMediaCancellation cancellation,
                                                                QString destination, QByteArray eventKey,
                                                                CloudEventMediaScope scope,
                                                                CloudEventPlaintextSource *source) {
  std::optional<CloudMediaContainerEncryptionResult> result;
  std::exception_ptr failure;
  try {
    auto encrypting = container->encrypt(cancellation, destination, eventKey, scope, *source);
    result.emplace(co_await std::move(encrypting));
  } catch (...) {
    failure = std::current_exception();
  }
  zeroBytes(eventKey);
  if (failure) std::rethrow_exception(failure);
  CloudMediaContainerEncryptionResult copy = *result;
  co_return copy;
}

// Makes one envelope per recipient, in the order of the set: three recipients give three
// envelopes. The additional data is common to the whole set, while the HPKE info and the public
// key belong to the single recipient.
QCoro::Task<std::vector<ControlPlaneEncryptedEventEnvelope>> sealWithKey(std::shared_ptr<const CloudMediaHpke> hpke,
                                                                         ControlPlaneEncryptedEventRecipientSet set,
                                                                         CloudEventMediaCancellation cancellation,
                                                                         SecretBytes eventKey) {
  std::vector<ControlPlaneEncryptedEventEnvelope> envelopes;
  const QByteArray aad = set.hpkeAad();
  for (const ControlPlaneEncryptedEventRecipient &recipient : set.recipients()) {
    cancellation.throwIfCancelled();
    const auto &fields = recipient.fields();
    const CloudMediaHpkeEnvelope sealed = hpke->sealForExactRetry(
        byteView(aad), byteView(eventKey), byteView(set.hpkeInfo(recipient)), byteView(fields.publicKey));
    envelopes.emplace_back(fields.recipientMediaKeyId, fields.mediaKeyRevision, fields.algorithm,
                           sealed.encapsulatedKey(), sealed.encryptedEventKey());
  }
  co_return envelopes;
}

// Works through the upload steps and throws at the first one that fails; cleaning up is left to
// uploadRun. The source, identity and secret are plain pointers that must stay valid until this
// task ends.
QCoro::Task<ControlPlaneEncryptedEventUploadOutcome> uploadClaimed(
    StatePtr state, ClientPtr client, CloudEventMediaCancellation cancellation, QString destination,
    QString deviceKeyId, CloudEventBindingHandle handle, LocalEncryptedMotionClipPlaintextSource *source,
    const CameraDeviceIdentity *identity, CloudEventUploadSecret *secret) {
  requireMatchingClip(*secret, handle, *source);
  // A copy, so both tests of serverAssetId below see the same value whatever is recorded during
  // the awaits.
  const CloudEventUploadSecret::Facts facts = secret->facts();
  // Without a recorded asset this is a first attempt, and asking for recipients now avoids
  // encrypting a clip nobody could open. With one, the upload already exists on the server and the
  // question is skipped.
  if (!facts.serverAssetId) {
    auto asking = client->recipientReadiness(readinessAttempt(*state, deviceKeyId), *identity);
    const ControlPlaneRecipientReadiness readiness = co_await std::move(asking);
    if (!readiness.recipientSetAvailable()) failProtocol("recipient_set_unavailable");
  }
  clearDestination(destination);

  const CloudEventMediaScope scope(handle.spaceId(), handle.cameraId(), handle.cameraRevision(), facts.alertId,
                                   facts.assetNonce, handle.occurredAtUtc());
  std::shared_ptr<CloudEventMediaContainer> container = state->container;
  // The lambda is no coroutine itself: it copies its captures into the parameters of
  // encryptWithKey, so the running task does not depend on the lambda's lifetime.
  auto encrypting = secret->useEventKey<CloudMediaContainerEncryptionResult>(
      [container, cancellation, destination, scope, source](const SecretBytes &key) {
        return encryptWithKey(container, cancellation, destination, toByteArray(byteView(key)), scope, source);
      });
  const CloudMediaContainerEncryptionResult encrypted = co_await std::move(encrypting);
  // Proves that the key just used is the one the handle was bound to, before the server hears of
  // this ciphertext.
  if (!constantTimeBytesEqual(encrypted.eventKeyDigestSha256(), handle.eventKeyDigestSha256())) {
    failJournal(CloudEventJournalFailure::bindingMismatch);
  }
  // A cancel may arrive just as encryption finishes; this keeps it from still creating an upload.
  cancellation.throwIfCancelled();

  // The idempotency key and nonce come from the journal rather than being made here, so a resumed
  // run presents the same ones as the run before it.
  const ControlPlaneEncryptedEventUploadAttempt upload(
      handle.spaceId(), handle.cameraId(), facts.alertId, handle.cameraRevision(), deviceKeyId,
      facts.uploadIdempotencyKey, facts.assetNonce, encrypted.ciphertextByteLength(), state->origin,
      handle.eventKeyDigestSha256(), encrypted.ciphertextSha256());
  auto creating = client->createUpload(upload, *identity);
  const ControlPlaneEncryptedEventUploadCredential credential = co_await std::move(creating);
  // If the journal holds asset A, the server must answer with a replay of A; a new asset B, or A
  // not marked as replayed, ends the run. If an earlier run stopped between creation and
  // recording, no id is known, and the credential is accepted and recorded whether replayed or
  // not.
  if (facts.serverAssetId) {
    if (!credential.replayed() || credential.assetId() != *facts.serverAssetId) {
      failProtocol("upload_replay_scope_mismatch");
    }
  } else {
    // Recorded before anything is sent for this asset, so a run that stops later is resumed under
    // the same id.
    auto recording = state->journal->recordUploadCreated(credential.assetId(), handle);
    co_await std::move(recording);
  }

  const ControlPlaneRecipientSetAttempt setAttempt(handle.spaceId(), handle.cameraId(), credential.assetId(),
                                                   handle.cameraRevision(), deviceKeyId, state->origin);
  auto listing = client->recipientSet(setAttempt, *identity, upload);
  const ControlPlaneEncryptedEventRecipientSet set = co_await std::move(listing);

  std::shared_ptr<const CloudMediaHpke> hpke = state->hpke;
  auto sealing = secret->useEventKey<std::vector<ControlPlaneEncryptedEventEnvelope>>(
      [hpke, set, cancellation](const SecretBytes &key) { return sealWithKey(hpke, set, cancellation, key); });
  std::vector<ControlPlaneEncryptedEventEnvelope> envelopes = co_await std::move(sealing);
  // Last check before the transfer; from here on this function does not look at the token again.
  cancellation.throwIfCancelled();

  auto putting =
      client->putCiphertext(destination, credential, encrypted.ciphertextByteLength(), encrypted.ciphertextSha256());
  co_await std::move(putting);
  // The digest must come from the same set the envelopes were sealed for, so both are taken from
  // the one listing above. The envelopes are moved out and cannot be used afterwards.
  const ControlPlaneEncryptedEventCommitAttempt commitAttempt(upload, credential.assetId(),
                                                              set.recipientSetDigestSha256(), std::move(envelopes));
  auto committing = client->commit(commitAttempt, *identity, credential.uploadCredential());
  const ControlPlaneEncryptedEventCommitResult committed = co_await std::move(committing);
  // Must succeed before an outcome is returned: if it throws, uploadRun sees no outcome and keeps
  // both the ciphertext file and the journal record.
  auto confirming = state->journal->recordCommitConfirmed(committed.assetId(), handle);
  co_await std::move(confirming);
  co_return ControlPlaneEncryptedEventUploadOutcome(committed.assetId(), committed.availableAtUtc());
}

// Owns the claimed secret and the cleanup around uploadClaimed. After a failure the file and the
// record stay where they are; the client is closed either way.
QCoro::Task<ControlPlaneEncryptedEventUploadOutcome> uploadRun(StatePtr state, ClientPtr client,
                                                               CloudEventMediaCancellation cancellation,
                                                               QString destination, QString deviceKeyId,
                                                               CloudEventBindingHandle handle,
                                                               LocalEncryptedMotionClipPlaintextSource *source,
                                                               const CameraDeviceIdentity *identity) {
  std::unique_ptr<CloudEventUploadSecret> secret;
  std::optional<ControlPlaneEncryptedEventUploadOutcome> outcome;
  std::exception_ptr failure;
  try {
    auto claiming = state->journal->claimPublished(handle);
    secret = co_await std::move(claiming);
    auto uploading =
        uploadClaimed(state, client, cancellation, destination, deviceKeyId, handle, source, identity, secret.get());
    outcome.emplace(co_await std::move(uploading));
  } catch (...) {
    failure = std::current_exception();
  }
  // Null if the claim itself failed. The key goes before the awaits below, so it does not outlive
  // the work that needed it.
  if (secret) secret->destroy();
  if (outcome) {
    // Best effort: the commit is confirmed; a leftover file or record is tidied by the next pass.
    const QFileInfo info(destination);
    // isFile() follows links, hence the extra test: a link at this path is left alone.
    if (info.isFile() && !info.isSymLink()) QFile::remove(destination);
    try {
      auto removing = state->journal->remove(handle);
      co_await std::move(removing);
    } catch (...) {
    }
  }
  std::exception_ptr closeFailure;
  try {
    auto finishing = finishClient(state, client);
    co_await std::move(finishing);
  } catch (...) {
    closeFailure = std::current_exception();
  }
  clearCancellationIfIdle(*state, cancellation);
  if (failure) std::rethrow_exception(failure);
  // Thrown even after a commit, so an exception from this task does not prove that the event was
  // not uploaded.
  if (closeFailure) std::rethrow_exception(closeFailure);
  ControlPlaneEncryptedEventUploadOutcome copy = *outcome;
  co_return copy;
}

// Closes the clients, cancels the token, waits for the operation to free its slot and then settles
// the container's readers. A failing step does not stop the later ones; the first failure is
// thrown at the end. When idle, only the last step has work to do.
QCoro::Task<> cancelRun(StatePtr state) {
  std::optional<SharedOperation<>> completion;
  // Taken before the first await, since the operation may end and another may renew the completion
  // while this coroutine is suspended.
  if (state->active && state->completion) completion = *state->completion;
  std::exception_ptr first;
  // A copy, because forgetLingering and keepLingering change the original during the loop. With A
  // lingering and B active, the loop closes A and then B.
  std::vector<ClientPtr> clients = state->lingering;
  if (state->active && std::find(clients.begin(), clients.end(), state->active) == clients.end()) {
    clients.push_back(state->active);
  }
  for (const ClientPtr &client : clients) {
    try {
      auto closing = client->close();
      co_await std::move(closing);
      forgetLingering(*state, client);
    } catch (...) {
      keepLingering(*state, client);
      if (!first) first = std::current_exception();
    }
  }
  if (state->cancellation) {
    // A local copy, as uploadRun may reset the stored token while the cancel is awaited.
    CloudEventMediaCancellation cancellation = *state->cancellation;
    try {
      auto cancelling = cancellation.cancel();
      co_await std::move(cancelling);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
    clearCancellationIfIdle(*state, cancellation);
  }
  // Has to follow the cancel: an upload that is still encrypting uses the token, not the client,
  // and waiting earlier could last until the whole clip is encrypted.
  if (completion) {
    auto released = completion->result();
    co_await std::move(released);
  }
  try {
    auto settling = state->container->settleEncryptionReaders();
    co_await std::move(settling);
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  if (first) std::rethrow_exception(first);
}

QCoro::Task<> closeRun(StatePtr state) {
  // Set before the first await, so no operation can start while the cancel is suspended. If the
  // cancel throws, closed stays false and close() can run this again.
  state->closing = true;
  auto cancelling = cancelRun(state);
  co_await std::move(cancelling);
  state->closed = true;
}

}  // namespace

ControlPlaneEncryptedEventUploadCoordinator::ControlPlaneEncryptedEventUploadCoordinator(
    ClientFactory clientFactory, CloudEventBindingJournal &journal, std::shared_ptr<CloudEventMediaContainer> container,
    std::shared_ptr<const CloudMediaHpke> hpke, QString authenticationOrigin)
    : state_(std::make_shared<State>()) {
  // Checked before anything is moved. The journal is a reference and therefore cannot be null, but
  // it is not owned either.
  if (!clientFactory || !container || !hpke) throw std::invalid_argument("Missing upload coordinator dependency.");
  state_->clientFactory = std::move(clientFactory);
  state_->journal = &journal;
  state_->container = std::move(container);
  state_->hpke = std::move(hpke);
  state_->origin = std::move(authenticationOrigin);
}

// Cancels nothing: a run in progress goes on with its own pointer to the state.
ControlPlaneEncryptedEventUploadCoordinator::~ControlPlaneEncryptedEventUploadCoordinator() = default;

QCoro::Task<ControlPlaneRecipientReadiness> ControlPlaneEncryptedEventUploadCoordinator::recipientReadiness(
    QString deviceKeyId, const CameraDeviceIdentity &identity) {
  // Called outside the coroutine, so a wrong-state error is thrown by this call itself and not by
  // the returned task.
  ClientPtr client = startClient(*state_);
  return readinessRun(state_, std::move(client), std::move(deviceKeyId), &identity);
}

QCoro::Task<ControlPlaneEncryptedEventUploadOutcome> ControlPlaneEncryptedEventUploadCoordinator::uploadPending(
    QString destinationFile, QString deviceKeyId, CloudEventBindingHandle handle,
    LocalEncryptedMotionClipPlaintextSource &source, const CameraDeviceIdentity &identity) {
  ClientPtr client = startClient(*state_);
  CloudEventMediaCancellation cancellation;
  // Stored before the run begins, so a cancel can find the token from the first suspension on.
  // Replacing the old one is possible because startClient has refused if a reader was still
  // attached to it.
  state_->cancellation = cancellation;
  return uploadRun(state_, std::move(client), cancellation, std::move(destinationFile), std::move(deviceKeyId),
                   std::move(handle), &source, &identity);
}

QCoro::Task<> ControlPlaneEncryptedEventUploadCoordinator::cancelActiveTransport() { return cancelRun(state_); }

QCoro::Task<> ControlPlaneEncryptedEventUploadCoordinator::close() {
  if (state_->closed) return SharedOperation<>::start([]() -> QCoro::Task<> { co_return; }).result();
  // Calls made during a close join it and share its result instead of starting a second cancel.
  if (state_->pendingClose) return state_->pendingClose->result();
  // Pending before it runs: a close that ends at once must still stop being pending when it ends.
  SharedOperation<> closing;
  state_->pendingClose = closing;
  // The operation is stored in the state, so its callback refers back only weakly and does not
  // keep the state alive.
  std::weak_ptr<State> weak = state_;
  closing.run([state = state_]() { return closeRun(state); },
              [weak](bool) {
                // Cleared after failure as well as success: the next call then starts a new close,
                // or returns at once because closed is set.
                if (auto state = weak.lock()) state->pendingClose.reset();
              });
  return closing.result();
}

bool ControlPlaneEncryptedEventUploadCoordinator::isClosed() const { return state_->closed; }

}  // namespace qf
