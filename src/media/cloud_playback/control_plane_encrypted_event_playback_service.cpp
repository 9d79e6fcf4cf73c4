/*
 * Opens an encrypted event clip for playback and wraps the result in a session. Opening runs as a
 * chain: the stored registration is matched with the local identity, a grant is requested and
 * compared with the request, the event key is opened with the identity's private key and checked
 * against its digest, and only then are the range source and the container's read session created.
 * Reads pass from the session through the read session to the shared range source. The key
 * material held during opening is wiped on success and on failure alike.
 */
#include "media/cloud_playback/control_plane_encrypted_event_playback_service.h"

#include "core/constant_time_bytes.h"
#include "network/cloud_media/device_media_key_registration_records.h"
#include "network/event_media/control_plane_encrypted_event_media_client.h"
#include "network/event_media/control_plane_encrypted_event_range_source.h"
#include "network/event_media/encrypted_event_media_exceptions.h"
#include "security/cloud_media/cloud_media_identity.h"
#include "security/cloud_media/cloud_media_identity_vault.h"
#include "security/crypto/byte_view.h"
#include "security/crypto/cloud_media_hpke.h"
#include "security/crypto/sha256.h"
#include "storage/cloud_media/cloud_event_media_container.h"
#include "storage/cloud_media/cloud_media_ciphertext_source.h"
#include "storage/cloud_media/cloud_media_read_session.h"

#include <algorithm>
#include <optional>

namespace qf {

namespace {

// The grant's ranged download as the container's ciphertext source; the playback session keeps a
// second handle to ask about authorisation and to end the transport.
class GrantRangeCiphertextSource final : public CloudMediaCiphertextSource {
 public:
  explicit GrantRangeCiphertextSource(std::shared_ptr<ControlPlaneEncryptedEventRangeSource> source)
      : source_(std::move(source)) {}
  std::int64_t ciphertextByteLength() const override { return source_->ciphertextByteLength(); }
  QCoro::Task<QByteArray> readRange(std::int64_t start, std::int64_t end) override {
    return source_->readRange(start, end);
  }
  QCoro::Task<> validateHead() override { return source_->validateHead(); }
  QCoro::Task<> close() override { return source_->close(); }

 private:
  std::shared_ptr<ControlPlaneEncryptedEventRangeSource> source_;
};

// If the buffer is shared with another QByteArray, the non-const begin() detaches first, so the
// zeros land in this array's own copy and the other keeps its bytes.
void zeroFill(QByteArray &bytes) {
  if (!bytes.isEmpty()) std::fill(bytes.begin(), bytes.end(), '\0');
  bytes.clear();
}

// The private key is used only inside the callback given to the identity, and just the opened
// event key comes out. HPKE opens an envelope only with the same aad and info it was sealed with,
// so a different device key id or Space id in the info makes the open fail instead of yielding a
// key.
QCoro::Task<SecretBytes> openEventKey(const CloudMediaIdentity &identity, const CloudMediaHpke &hpke,
                                      const ControlPlaneEncryptedEventPlaybackGrant &grant, const QString &deviceKeyId,
                                      const QString &spaceId) {
  const QByteArray aad = grant.hpkeAad();
  const QByteArray info = grant.hpkeInfo(deviceKeyId, spaceId);
  const CloudMediaHpkeEnvelope envelope(byteView(grant.envelope().fields().encapsulatedKey),
                                        byteView(grant.envelope().fields().encryptedEventKey));
  const CloudMediaHpke *opener = &hpke;
  // The callback holds its own aad, info and envelope but only a pointer to the opener, so the
  // HPKE object must outlive the operation. The coroutine reads the captures through the function
  // object, which must therefore stay alive until the body has run.
  std::function<QCoro::Task<SecretBytes>(ByteView)> use = [opener, aad, info,
                                                           envelope](ByteView privateKey) -> QCoro::Task<SecretBytes> {
    co_return opener->open(byteView(aad), envelope, byteView(info), privateKey);
  };
  auto opened = identity.usePrivateKey<SecretBytes>(std::move(use));
  co_return co_await std::move(opened);
}

}  // namespace

ControlPlaneEncryptedEventPlaybackSession::ControlPlaneEncryptedEventPlaybackSession(
    ControlPlaneEncryptedEventPlaybackGrant grant, std::unique_ptr<CloudMediaReadSession> readSession,
    std::shared_ptr<ControlPlaneEncryptedEventRangeSource> rangeSource)
    : grant_(std::move(grant)), readSession_(std::move(readSession)), rangeSource_(std::move(rangeSource)) {}

ControlPlaneEncryptedEventPlaybackSession::~ControlPlaneEncryptedEventPlaybackSession() = default;

// The length comes from the decrypted header, not from the grant, whose length counts ciphertext.
std::int64_t ControlPlaneEncryptedEventPlaybackSession::plaintextByteLength() const {
  return readSession_->decryptedHeader().plaintextByteLength;
}

QCoro::Task<> ControlPlaneEncryptedEventPlaybackSession::validateForPlayback(
    StreamingMp4PlaintextValidator &validator) {
  return readSession_->validateForPlayback(validator);
}

QCoro::Task<QByteArray> ControlPlaneEncryptedEventPlaybackSession::readPlaintextRange(std::int64_t start,
                                                                                      std::int64_t end) {
  return readSession_->readPlaintextRange(start, end);
}

QCoro::Task<> ControlPlaneEncryptedEventPlaybackSession::cancelActiveTransport() {
  // Both steps start now, before the first wait, so a running download stops at once.
  readSession_->cancelActiveOperation();
  // The local handle keeps the range source alive until its close has finished, even if the
  // session is destroyed during the wait.
  std::shared_ptr<ControlPlaneEncryptedEventRangeSource> source = rangeSource_;
  auto closing = source->close();
  co_await std::move(closing);
}

bool ControlPlaneEncryptedEventPlaybackSession::rangeAuthorizationFailed() const {
  return rangeSource_->authorizationFailed();
}

QCoro::Task<> ControlPlaneEncryptedEventPlaybackSession::close() { return readSession_->close(); }

ControlPlaneEncryptedEventPlaybackService::ControlPlaneEncryptedEventPlaybackService(
    ControlPlaneEncryptedEventMediaClient &client, CloudMediaIdentityVault &identities,
    DeviceMediaKeyRegistrationStateVault &states, const CloudMediaHpke &hpke, CloudEventMediaContainer &container)
    : client_(client), identities_(identities), states_(states), hpke_(hpke), container_(container) {}

QCoro::Task<std::unique_ptr<ControlPlaneEncryptedEventPlaybackSession>> ControlPlaneEncryptedEventPlaybackService::open(
    SecretBytes accessToken, ControlPlaneEncryptedEventPlaybackRequest request) {
  auto loadingState = states_.load();
  const std::optional<DeviceMediaKeyRegistrationState> state = co_await std::move(loadingState);
  auto loadingIdentity = identities_.loadExisting();
  std::unique_ptr<CloudMediaIdentity> identity = co_await std::move(loadingIdentity);
  // This exit lies before the shared cleanup at the end, so an identity that was loaded without a
  // matching state has to be destroyed here.
  if (!state || !identity) {
    if (identity) identity->destroy();
    throw DeviceMediaKeyRegistrationStateException("media_key_not_registered");
  }
  // These are declared outside the try block because the cleanup after it must reach them
  // whichever step failed.
  std::shared_ptr<ControlPlaneEncryptedEventRangeSource> source;
  SecretBytes eventKey;
  QByteArray eventKeyCopy;
  std::exception_ptr failure;
  std::unique_ptr<ControlPlaneEncryptedEventPlaybackSession> result;
  try {
    // A state saved for another key pair is refused here, before a grant is requested with its
    // revision.
    if (!constantTimeBytesEqual(state->publicKeyFingerprintSha256(), identity->publicKeyFingerprintSha256())) {
      throw DeviceMediaKeyRegistrationStateException("registration_state_scope_mismatch");
    }
    auto granting = client_.playbackGrant(accessToken, request.assetId, request.idempotencyKey,
                                          state->mediaKeyRevision(), request.spaceId);
    ControlPlaneEncryptedEventPlaybackGrant grant = co_await std::move(granting);
    const auto &fields = grant.fields();
    const auto &envelope = grant.envelope().fields();
    // The grant must name exactly the clip that was asked for and the key this device registered.
    // For example, a request for camera revision 3 answered with a grant for revision 4 fails
    // here, before the private key is used.
    if (fields.alertId != request.alertId || fields.cameraId != request.cameraId ||
        fields.cameraRevision != request.cameraRevision || fields.assetId != request.assetId ||
        envelope.recipientMediaKeyId != state->recipientMediaKeyId() ||
        envelope.mediaKeyRevision != state->mediaKeyRevision()) {
      throwEncryptedEventProtocol("playback_grant_scope_mismatch");
    }
    auto opening = openEventKey(*identity, hpke_, grant, state->deviceKeyId(), request.spaceId);
    eventKey = co_await std::move(opening);
    // The opened key must be the one the grant describes; a mismatch stops the opening before a
    // range source exists.
    if (!constantTimeBytesEqual(sha256(byteView(eventKey)), grant.eventKeyDigestSha256())) {
      throwEncryptedEventProtocol("event_key_digest_mismatch");
    }
    auto sourcing = client_.openRangeSource(grant);
    source = std::shared_ptr<ControlPlaneEncryptedEventRangeSource>(co_await std::move(sourcing));
    const CloudEventMediaScope scope(request.spaceId, fields.cameraId, fields.cameraRevision, fields.alertId,
                                     fields.assetNonce, request.occurredAtUtc);
    CloudMediaPlaybackManifest manifest(scope, fields.ciphertextByteLength, grant.ciphertextSha256(),
                                        grant.eventKeyDigestSha256());
    // The container takes the key as a QByteArray, so a second copy exists from here on and needs
    // its own wipe below.
    eventKeyCopy = toByteArray(byteView(eventKey));
    auto reading = container_.openReadSession(eventKeyCopy, std::move(manifest),
                                              std::make_unique<GrantRangeCiphertextSource>(source));
    std::unique_ptr<CloudMediaReadSession> readSession = co_await std::move(reading);
    // The grant is moved only now, because the scope and manifest above were built from it; the
    // references fields and envelope must not be used after this point. The session and the
    // container's ciphertext source share the range source, which lets the session end a download
    // the container is waiting for.
    result =
        std::make_unique<ControlPlaneEncryptedEventPlaybackSession>(std::move(grant), std::move(readSession), source);
  } catch (...) {
    // C++ does not allow co_await inside a catch handler, so the exception is kept and the
    // asynchronous close happens after the block.
    failure = std::current_exception();
  }
  // Both outcomes pass through these steps before anything is returned or rethrown. After an early
  // failure the key buffers are still empty, and wiping them does nothing.
  identity->destroy();
  zeroFill(eventKeyCopy);
  std::fill(eventKey.begin(), eventKey.end(), 0);
  if (failure) {
    // Only a failed opening closes the source; after success it stays open for the session. An
    // error from this close is dropped so that the caller receives the failure that ended the
    // opening.
    if (source && !source->isClosed()) {
      try {
        auto closing = source->close();
        co_await std::move(closing);
      } catch (...) {
      }
    }
    std::rethrow_exception(failure);
  }
  co_return std::move(result);
}

}  // namespace qf
