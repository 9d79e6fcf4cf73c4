#pragma once
// The local service's cloud encrypted event media: device media-key registration under an account
// token (its binding signature checked with the device key), the camera's signed requests (recipient
// readiness, upload creation, recipient set, commit with its manifest and envelope-set signatures,
// each checked with the enrolled camera key against the transcripts rebuilt here), the ciphertext
// PUT under the upload credential, streamed to a file in the service's data folder and checked for
// length and SHA-256, playback grants with the viewer's envelope, and the ranged download (HEAD and
// GET with the entity tag) under the playback credential, which re-checks the member's playback
// right on every request. Creation and grants replay under a repeated idempotency key ("replayed")
// and refuse another request under it ("idempotency_conflict"); a committed asset answers its
// committed recipient set, takes the identical ciphertext and the identical commit again as replays. Faults come from
// the service's per-path fault queue. Test fixture; UI thread only.
#include "control_plane_service/motion_alert_test_endpoints.h"
#include "control_plane_service/service_endpoint_group.h"
#include "control_plane_service/space_camera_test_endpoints.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <tuple>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QTemporaryDir;

namespace qf::testing {

class ControlPlaneTestService;

class EncryptedEventMediaTestEndpoints : public ServiceEndpointGroup {
 public:
  static constexpr const char *kMediaKeysPath = "/v1/control-plane/accounts/self/device-media-keys";
  static constexpr const char *kUploadsPrefix = "/v1/control-plane/encrypted-event-uploads";
  static constexpr const char *kDownloadsPrefix = "/v1/control-plane/encrypted-event-media";

  // Registers the group under its own prefixes and as the Space group's cloud media route.
  static EncryptedEventMediaTestEndpoints &addTo(ControlPlaneTestService &service, SpaceCameraTestEndpoints &spaces);

  EncryptedEventMediaTestEndpoints(ControlPlaneTestService &service, SpaceCameraTestEndpoints &spaces);
  ~EncryptedEventMediaTestEndpoints() override;

  ServiceResponse handle(const ServiceRequest &request) override;
  std::shared_ptr<ServiceBodySink> openBodySink(const ServiceRequest &head) override;

  // Test controls: the lifetime of upload and playback credentials, and the folder ciphertext is
  // kept in (by default a private temporary folder of the service).
  void setCredentialLifetimeMs(qint64 lifetime) { credentialLifetimeMs_ = lifetime; }
  void setDataDirectory(const QString &directory) { dataDirectory_ = directory; }
  QString dataDirectory();
  // The first kept ciphertext (of an uploaded or available asset) whose file in the data folder is
  // missing or is not the one its record names by length and SHA-256: its path and what is wrong.
  std::optional<std::pair<QString, QString>> unreadableCiphertext() const;
  // Where committed clips are attached to their alerts.
  void setMotionAlerts(MotionAlertTestEndpoints *alerts) { motionAlerts_ = alerts; }
  // Ends every playback credential issued so far.
  void revokePlaybackCredentials();
  // Whether the account's device could be granted playback of the clip now: the clip is committed in
  // the Space, the account's right to the camera's clips stands and the clip holds an envelope for the
  // device's media key. Closed by default: the feed lists a clip to no one else.
  bool mayOpenClip(const QString &spaceId, const QString &accountId, const QString &deviceKeyId,
                   const QString &assetId) const;

  // What the service keeps across restarts, and back.
  const char *stateSection() const override { return "media"; }
  Json state() const override;
  void restoreState(const Json &state, ServiceStateLayout layout) override;
  bool recordsChanged() override;
  void keepCommittedRecords() override;
  void putBackCommittedRecords() override;
  // The account's media keys and playback grants go, with every clip of its home Space (their
  // ciphertext once the deletion is committed); other clips no longer list its keys as recipients.
  void eraseAccount(const ServiceErasedAccount &account) override;

  // Inspection.
  // "created", "uploaded", "available", or empty for an unknown asset.
  QString assetState(const QString &assetId) const;
  QString storedCiphertextPath(const QString &assetId) const;
  int mediaKeyCount() const { return static_cast<int>(mediaKeys_.size()); }
  // The media keys registered by the account's current devices.
  int registeredMediaKeyCount(const QString &accountId) const;
  int uploadCount() const { return static_cast<int>(assets_.size()); }
  std::vector<QString> assetIds() const {
    std::vector<QString> ids;
    for (const auto &entry : assets_) ids.push_back(entry.first);
    return ids;
  }
  // The recipient media key ids a committed asset carries envelopes for, in order.
  std::vector<QString> envelopeRecipients(const QString &assetId) const;

  struct MediaKey {
    QString accountId;
    QString deviceKeyId;
    qint64 revision = 1;
    QByteArray publicKey;
    QByteArray fingerprint;
    QByteArray deviceSpki;
    QByteArray deviceFingerprint;
    QByteArray bindingSignature;
    QString origin;
    qint64 createdAtMs = 0;
    bool operator==(const MediaKey &) const = default;
  };
  struct Asset {
    QString spaceId;
    QString cameraId;
    QString alertId;
    qint64 cameraRevision = 0;
    QString deviceKeyId;
    QString assetNonce;
    qint64 ciphertextByteLength = 0;
    QByteArray eventKeyDigest;
    QByteArray ciphertextSha256;
    QString uploadCredential;
    qint64 credentialExpiresAtMs = 0;
    QString state = QStringLiteral("created");
    QByteArray recipientSetDigest;
    std::vector<QString> recipients;
    Json envelopes;
    QByteArray manifestSignature;
    std::string commitText;
    qint64 availableAtMs = 0;
    bool operator==(const Asset &) const = default;
  };

 private:
  struct Grant {
    QString assetId;
    QString spaceId;
    QString accountId;
    QString recipientMediaKeyId;
    qint64 expiresAtMs = 0;
    bool operator==(const Grant &) const = default;
  };
  struct Stored {
    std::string requestText;
    QString id;
    bool operator==(const Stored &) const = default;
  };
  class UploadSink;

  ServiceResponse registerMediaKey(const ServiceRequest &request);
  ServiceResponse handleCamera(const ServiceRequest &request, const QString &spaceId, const QString &cameraId,
                               const QStringList &rest);
  ServiceResponse readiness(const QString &spaceId, const QString &cameraId, const Json &body);
  ServiceResponse createUpload(const QString &spaceId, const QString &cameraId, const Json &body);
  ServiceResponse recipientSet(const QString &spaceId, const QString &cameraId, const QString &assetId,
                               const Json &body);
  ServiceResponse commit(const ServiceRequest &request, const QString &spaceId, const QString &cameraId,
                         const QString &assetId, const Json &body);
  ServiceResponse putCiphertext(const ServiceRequest &request, const QString &assetId);
  ServiceResponse playbackGrant(const ServiceRequest &request, const QString &spaceId, const QString &assetId);
  ServiceResponse download(const ServiceRequest &request, const QString &assetId);

  // The camera key when the body names the camera's current revision and device key and its
  // signature over `transcript` verifies; otherwise the refusal.
  std::optional<ServiceResponse> refuseUnlessSignedByCamera(const QString &spaceId, const QString &cameraId,
                                                            const Json &body, const QByteArray &transcript);
  std::vector<QString> recipientsFor(const QString &spaceId, const QString &cameraId) const;
  bool mayPlay(const QString &spaceId, const QString &accountId, const QString &cameraId) const;
  QByteArray recipientSetDigestOf(const Asset &asset, const QString &assetId,
                                  const std::vector<QString> &recipients) const;
  Json recipientJson(const QString &mediaKeyId) const;
  Json grantAnswer(const QString &credential, const Grant &grant, bool replayed) const;

  ControlPlaneTestService &service_;
  SpaceCameraTestEndpoints &spaces_;
  MotionAlertTestEndpoints *motionAlerts_ = nullptr;
  qint64 credentialLifetimeMs_ = 900'000;
  QString dataDirectory_;
  std::unique_ptr<QTemporaryDir> ownedData_;
  std::map<QString, MediaKey> mediaKeys_;
  std::map<std::string, Stored> registrations_;
  std::map<QString, Asset> assets_;
  std::map<std::string, Stored> uploads_;
  std::map<QString, Grant> grants_;
  std::map<std::string, Stored> grantRequests_;
  // Every member state() writes out.
  auto records() { return std::tie(mediaKeys_, assets_, registrations_, uploads_, grants_, grantRequests_); }
  CommittedRecords committedRecords_;
};

}  // namespace qf::testing
