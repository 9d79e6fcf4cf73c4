/*
 * Sets up a running service with one owner, one space and one camera, and keeps their ids, keys
 * and access token as members that the helpers read. The attempts built here draw on those
 * members, so they agree on scope and origin. An upload runs from plaintext through the encrypted
 * file, the credential and the recipient set to the commit, and each step needs a value from the
 * one before. Registering the owner's media key is a separate step that neither SetUp nor
 * uploadClip takes.
 */
#pragma once
// One owner installation against the local service with an enrolled camera (its P-256 key held
// here) and the owner device's X25519 media key, and the whole camera road of one clip: encrypt it
// into the cloud container, create the upload, take and check the recipient set, seal the event key
// for every recipient, PUT the ciphertext and commit. Test-only.
#include "control_plane_service/control_plane_test_service.h"
#include "core/async/wait_for_task.h"
#include "network/event_media/control_plane_encrypted_event_media_client.h"
#include "network/event_media/encrypted_event_media_exceptions.h"
#include "network/transport/bounded_json_http_client.h"
#include "security/crypto/cloud_media_hpke.h"
#include "security/crypto/erasable_x25519_key_pair.h"
#include "security/crypto/sha256.h"
#include "security/identity/camera_device_identity.h"
#include "storage/cloud_media/cloud_event_media_container.h"
#include "support/cloud_media_memory_sources.h"
#include "support/control_plane_client_stack.h"
#include "support/file_backed_keychain.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace qf::testing {

// The text form the records expect, with the URL alphabet and no padding: 16 bytes become 22
// characters and 32 become 43.
inline QString b64(const QByteArray &bytes) {
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The code of the event media failure `run` throws, prefixed "api:" or "protocol:".
inline std::string eventMediaFailure(const std::function<void()> &run) {
  // Handlers are tried in order, so the general one stands last. The prefix tells a refusal by the
  // service from one by the client's own checks.
  try {
    run();
  } catch (const ControlPlaneEncryptedEventApiException &failure) {
    return "api:" + failure.code();
  } catch (const ControlPlaneEncryptedEventProtocolException &failure) {
    return "protocol:" + failure.code();
  } catch (const std::exception &failure) {
    return std::string("other:") + failure.what();
  }
  return "none";
}

// A valid MP4 top level of `length` bytes (at least 48): ftyp, moov, mdat.
inline QByteArray eventClip(qint64 length) {
  QByteArray out;
  // Writes only the 8-byte header. The size counts that header too, so the caller must append size
  // minus 8 bytes of content.
  const auto box = [&out](const char *type, qint64 size) {
    char bytes[4];
    qToBigEndian<quint32>(static_cast<quint32>(size), bytes);
    out.append(bytes, 4).append(type, 4);
  };
  box("ftyp", 16);
  // The explicit length is needed because the text contains zero bytes; without it the copy would
  // stop after "isom".
  out.append("isom\0\0\0\0", 8);
  box("moov", 24);
  out.append(QByteArray(16, 'm'));
  // The first two boxes take 16 + 24 = 40 bytes and this header 8 more. For a length of 1000 the
  // box is 960 bytes with 952 of content; at 48 the content is empty.
  box("mdat", length - 40);
  out.append(generatedClipBytes(0, length - 48));
  return out;
}

struct UploadedClip {
  // Stays empty until the service has answered the upload; encryptClip does not set it.
  QString assetId;
  QString alertId;
  QString assetNonce;
  QByteArray clip;
  QByteArray container;
  QByteArray eventKey;
  QDateTime occurredAt;
};

class EventMediaFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion ends SetUp at once, and the test body is then not run. The service must
    // be listening before its origin is handed to the client stack.
    ASSERT_TRUE(server_.listen());
    ASSERT_TRUE(dir_.isValid());
    owner_ =
        std::make_unique<ControlPlaneClientStack>(std::make_unique<FileBackedKeychain>(dir_.filePath("owner.json")),
                                                  server_.origin(), server_.trustedAuthorities());
    const auto request = waitForTask(owner_->ownerRequest("Ada", "Home", "UTC"));
    const AccountEnrollment enrollment = waitForTask(owner_->service.bootstrapOwnerOrResume(request));
    accountId_ = enrollment.accountId();
    deviceKeyId_ = enrollment.deviceKeyId();
    spaceId_ = enrollment.spaceId();
    accessToken_ = waitForTask(owner_->service.authenticateEnrollment()).accessToken();
    // Loaded from the owner's own stack, so it is the identity the service enrolled and can sign
    // the media key binding.
    account_ = std::make_unique<AccountDeviceIdentity>(waitForTask(owner_->identities.loadOrCreate()));
    // A fixed scalar gives the same camera key on each run.
    QByteArray scalar(32, 'c');
    scalar[0] = 0x17;
    camera_ = std::make_unique<CameraDeviceIdentity>(AccountDeviceIdentity::fromPrivateScalar(byteView(scalar)));
    // The camera is added straight to the service's store, without a client enrollment, and comes
    // back as its id and its device key id.
    std::tie(cameraId_, cameraDeviceKeyId_) = server_.spaces().addCamera(
        spaceId_, accountId_, "Porch", camera_->publicKeySpki(), camera_->fingerprintSha256());
    mediaKey_ = std::make_unique<ErasableX25519KeyPair>(ErasableX25519KeyPair::fromSeed(byteView(QByteArray(32, 'x'))));
  }

  ControlPlaneEncryptedEventMediaClientOptions options() const {
    ControlPlaneEncryptedEventMediaClientOptions o;
    const QList<QSslCertificate> authorities = server_.trustedAuthorities();
    // The list is captured by value, so the factory keeps working after this function returns.
    o.httpClientFactory = [authorities] { return BoundedJsonHttpClient::withTrustedAuthorities(authorities); };
    return o;
  }
  std::unique_ptr<ControlPlaneEncryptedEventMediaClient> client(
      std::optional<ControlPlaneEncryptedEventMediaClientOptions> custom = std::nullopt) const {
    // Custom options replace the defaults as a whole, including the trust in the service's
    // certificates. A test that changes one setting should start from options().
    return std::make_unique<ControlPlaneEncryptedEventMediaClient>(false, server_.baseUri(), server_.origin(),
                                                                   custom ? std::move(*custom) : options());
  }

  ControlPlaneDeviceMediaKeyRegistrationAttempt registrationAttempt(char key = 'r') const {
    // The letter is repeated into a 32-byte idempotency key, so the same letter repeats the same
    // attempt.
    return ControlPlaneDeviceMediaKeyRegistrationAttempt::fromIdentity(
        accountId_, deviceKeyId_, b64(QByteArray(32, key)), *mediaKey_, server_.origin());
  }
  ControlPlaneDeviceMediaKeyRegistration registerMediaKey(ControlPlaneEncryptedEventMediaClient &c) const {
    return waitForTask(c.registerDeviceMediaKey(accessToken_, registrationAttempt(), *account_));
  }

  ControlPlaneEncryptedEventUploadAttempt uploadAttempt(const UploadedClip &clip, char key = 'u') const {
    // The length and both digests are taken from the clip, so its container must be filled before
    // this is called.
    return ControlPlaneEncryptedEventUploadAttempt(spaceId_, cameraId_, clip.alertId, 1, cameraDeviceKeyId_,
                                                   b64(QByteArray(32, key)), clip.assetNonce, clip.container.size(),
                                                   server_.origin(), sha256(clip.eventKey), sha256(clip.container));
  }

  // The container of `plaintext` under a fresh event of the camera, written to `path`.
  UploadedClip encryptClip(const QByteArray &plaintext, const QString &path) const {
    UploadedClip clip;
    // The alert id, nonce, event key and time are constants, so two calls differ only in their
    // plaintext and path.
    clip.alertId = b64(QByteArray(16, 'a'));
    clip.assetNonce = b64(QByteArray(16, 'n'));
    clip.clip = plaintext;
    clip.eventKey = QByteArray(32, 'e');
    clip.occurredAt = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);
    // Camera revision 1 here has to agree with the revision in uploadAttempt, since both describe
    // the same event.
    const CloudEventMediaScope scope(spaceId_, cameraId_, 1, clip.alertId, clip.assetNonce, clip.occurredAt);
    MemoryPlaintextSource source(
        CloudEventPlaintextDescriptor(cameraId_, 1, clip.occurredAt, plaintext.size(), b64(sha256(plaintext))),
        plaintext);
    CloudEventMediaContainer container;
    CloudEventMediaCancellation cancellation;
    waitForTask(container.encrypt(cancellation, path, clip.eventKey, scope, source));
    QFile file(path);
    // If the file cannot be opened the container stays empty, and the upload attempt refuses its
    // length of zero.
    if (file.open(QIODevice::ReadOnly)) clip.container = file.readAll();
    return clip;
  }

  // The camera's whole road for one clip, up to the confirmed commit.
  UploadedClip uploadClip(ControlPlaneEncryptedEventMediaClient &c, const QByteArray &plaintext) {
    // The counter rises first, so the first clip is clip1.qfc and its key letter is "B". Later
    // clips get their own file and idempotency key.
    const QString path = dir_.filePath(QStringLiteral("clip%1.qfc").arg(++clips_));
    UploadedClip clip = encryptClip(plaintext, path);
    const auto upload = uploadAttempt(clip, static_cast<char>('A' + clips_));
    const auto credential = waitForTask(c.createUpload(upload, *camera_));
    clip.assetId = credential.assetId();
    const ControlPlaneRecipientSetAttempt setAttempt(spaceId_, cameraId_, clip.assetId, 1, cameraDeviceKeyId_,
                                                     server_.origin());
    // The upload is passed along so that the set can be checked against the digests the camera
    // announced.
    const auto set = waitForTask(c.recipientSet(setAttempt, *camera_, upload));
    std::vector<ControlPlaneEncryptedEventEnvelope> envelopes;
    const CloudMediaHpke hpke;
    // One envelope for each recipient, in the order of the set. That order is already ascending by
    // identifier, as the commit requires.
    for (const auto &recipient : set.recipients()) {
      // The additional data is the same for the whole set, while the info names one recipient.
      const auto sealed =
          hpke.sealForExactRetry(byteView(set.hpkeAad()), byteView(clip.eventKey), byteView(set.hpkeInfo(recipient)),
                                 byteView(recipient.fields().publicKey));
      envelopes.emplace_back(recipient.fields().recipientMediaKeyId, recipient.fields().mediaKeyRevision,
                             recipient.fields().algorithm, sealed.encapsulatedKey(), sealed.encryptedEventKey());
    }
    // The bytes are stored before the commit, with the size and digest that the upload declared.
    waitForTask(c.putCiphertext(path, credential, clip.container.size(), sha256(clip.container)));
    const ControlPlaneEncryptedEventCommitAttempt commit(upload, clip.assetId, set.recipientSetDigestSha256(),
                                                         std::move(envelopes));
    waitForTask(c.commit(commit, *camera_, credential.uploadCredential()));
    return clip;
  }

  ControlPlaneEncryptedEventPlaybackGrant grantFor(ControlPlaneEncryptedEventMediaClient &c, const UploadedClip &clip,
                                                   char key = 'g') const {
    return waitForTask(c.playbackGrant(accessToken_, clip.assetId, b64(QByteArray(32, key)), 1, spaceId_));
  }

  // Members are destroyed in reverse order, so the client stack goes before the directory that
  // holds its keychain file and before the service it talks to.
  ControlPlaneTestService server_;
  QTemporaryDir dir_;
  std::unique_ptr<ControlPlaneClientStack> owner_;
  std::unique_ptr<AccountDeviceIdentity> account_;
  std::unique_ptr<CameraDeviceIdentity> camera_;
  std::unique_ptr<ErasableX25519KeyPair> mediaKey_;
  QString accountId_;
  QString deviceKeyId_;
  QString spaceId_;
  QString cameraId_;
  QString cameraDeviceKeyId_;
  SecretBytes accessToken_;
  int clips_ = 0;
};

}  // namespace qf::testing
