#pragma once
// An enrolled camera as the application builds it, for tests that need a clip shared to a Space: its
// own keychain, camera key, encrypted library and the production cloud port over them, enrolled
// straight into a Space of the local service. shareClip() walks the camera's whole road for one
// motion clip: the event binding, the signed alert, the clip committed to the library and its
// sealed upload. Test-only; UI thread.
#include "control_plane_service/control_plane_test_service.h"
#include "core/async/wait_for_task.h"
#include "domain/media/media_library_constraints.h"
#include "media/cloud_upload/cloud_event_ciphertext_cache.h"
#include "media/cloud_upload/quillfence_encrypted_motion_clip_cloud_port.h"
#include "network/controlplane/camera_live_endpoints.h"
#include "network/controlplane/control_plane_api_client.h"
#include "network/event_media/control_plane_encrypted_event_media_client.h"
#include "network/motion_alerts/motion_alert_client.h"
#include "network/transport/bounded_json_http_client.h"
#include "platform/keychain/in_memory_keychain.h"
#include "security/camera/camera_enrollment.h"
#include "security/identity/camera_device_identity_repository.h"
#include "security/store/platform_secret_store.h"
#include "storage/cloud_source/local_encrypted_motion_clip_plaintext_source.h"
#include "support/media_library_fixture.h"

#include <QDateTime>

#include <functional>
#include <memory>

namespace qf::testing {

struct CloudUploadingCamera {
  explicit CloudUploadingCamera(const QString &root)
      : media(root),
        resolver(&media.library(), &media.protector()),
        cache(root),
        store(std::make_unique<InMemoryKeychain>()),
        enrollments(store),
        keys(store) {}
  ~CloudUploadingCamera() {
    if (cloud) waitForTask(cloud->close());
    if (alerts) alerts->close();
  }

  QuillfenceEncryptedMotionClipCloudPort &port(
      const QString &origin, std::function<std::unique_ptr<ControlPlaneEncryptedEventMediaClient>()> client) {
    cloud = std::make_unique<QuillfenceEncryptedMotionClipCloudPort>(
        store, enrollments, keys, origin, std::move(client),
        [this](CloudEventBindingHandle handle, QString itemId, std::optional<MediaLibraryItem> expected) {
          return resolver.resolve(
              itemId, MotionClipCloudBinding{handle.cameraId(), handle.cameraRevision(), handle.occurredAtUtc()},
              std::move(expected));
        },
        [this](CloudEventBindingHandle handle) -> QCoro::Task<QString> { co_return cache.fileFor(handle.value()); },
        [this](QSet<QString> keep) -> QCoro::Task<> {
          cache.reconcile(keep);
          co_return;
        });
    return *cloud;
  }

  MediaLibraryItem commitClip(const QString &cameraId, const QByteArray &bytes, const QDateTime &at) {
    auto &library = media.library();
    const auto reservation = waitForTask(library.allocateAsset("mp4", MediaLibraryKind::clip));
    media.writeFile(reservation.stagingRelativePath(), bytes);
    waitForTask(library.publishStagedAsset(reservation));
    return waitForTask(library.commitCompletedAsset(cameraId, at, reservation, MediaLibraryTrigger::motion,
                                                    std::chrono::milliseconds(2'000)));
  }

  // Added to `spaceId` by its owner `accountId` under `name`, enrolled and given its cloud port and
  // alert client over `service`.
  void enroll(ControlPlaneTestService &service, const QString &spaceId, const QString &accountId, const QString &name) {
    identity = std::make_unique<CameraDeviceIdentity>(waitForTask(keys.loadOrCreate()));
    std::tie(cameraId, keyId) =
        service.spaces().addCamera(spaceId, accountId, name, identity->publicKeySpki(), identity->fingerprintSha256());
    this->spaceId = spaceId;
    this->accountId = accountId;
    waitForTask(enrollments.save(
        CameraEnrollment(accountId, spaceId, cameraId, 1, keyId, identity->fingerprintSha256(), QByteArray(32, 'i'))));
    const QList<QSslCertificate> authorities = service.trustedAuthorities();
    const QUrl base = service.baseUri();
    const QString origin = service.origin();
    port(origin, [authorities, base, origin] {
      ControlPlaneEncryptedEventMediaClientOptions options;
      options.httpClientFactory = [authorities] { return BoundedJsonHttpClient::withTrustedAuthorities(authorities); };
      return std::make_unique<ControlPlaneEncryptedEventMediaClient>(false, base, origin, std::move(options));
    });
    ControlPlaneMotionAlertClientOptions alertOptions;
    alertOptions.httpClient = BoundedJsonHttpClient::withTrustedAuthorities(authorities);
    alerts = std::make_unique<ControlPlaneMotionAlertClient>(false, base, origin, std::move(alertOptions));
  }

  // The camera tells `service` it is ready for viewers, as Camera Mode waiting for them does.
  void reportReady(ControlPlaneTestService &service) {
    const auto client = [&service] {
      ControlPlaneApiClientOptions options;
      options.httpClient = BoundedJsonHttpClient::withTrustedAuthorities(service.trustedAuthorities());
      return std::make_unique<ControlPlaneApiClient>(false, service.baseUri(), service.origin(), std::move(options));
    };
    const CameraChallengeScope scope{accountId, spaceId, cameraId,
                                     1,         keyId,   QString::fromLatin1(kCameraPresenceAction)};
    const auto challenge = waitForTask(createCameraAuthenticationChallenge(*client(), scope));
    const auto token =
        waitForTask(redeemCameraPresenceAuthenticationChallenge(*client(), challenge.createProof(*identity)));
    waitForTask(publishCameraPresence(*client(), spaceId, cameraId, 1, token.cameraPresenceToken(),
                                      ControlPlaneCameraPresenceStatus::ready, std::nullopt));
  }

  // One motion clip of `clip`'s bytes, `at` the time of its motion, through the whole road; the
  // upload's outcome.
  EncryptedMotionClipCloudUploadOutcome shareClip(const QByteArray &clip, const QDateTime &at) {
    return uploadClip(publishAlert(at).binding, clip);
  }

  // shareClip() in its two halves, as a camera's clip follows its alert: the event bound and its alert
  // published for motion at `at`; then the clip of `clip`'s bytes recorded for that event and uploaded.
  struct PublishedAlert {
    EncryptedMotionClipEventBinding binding;
    QString alertId;
  };
  PublishedAlert publishAlert(const QDateTime &at) {
    const auto binding = waitForTask(cloud->prepareEventBinding(at));
    const auto publication = waitForTask(alerts->publish(
        alerts->createBoundPublishAttempt(cameraId, 1, identity->fingerprintSha256(), keyId,
                                          binding.eventKeyDigestSha256(), binding.occurredAtUtc(), spaceId),
        *identity));
    waitForTask(cloud->recordAlertPublished(
        binding,
        EncryptedMotionClipAlertPublication(publication.alertId(), spaceId, cameraId, 1, publication.occurredAtUtc())));
    return {binding, publication.alertId()};
  }
  // An alert of motion at `at` that no clip follows; its id.
  QString publishMetadataAlert(const QDateTime &at) {
    return waitForTask(alerts->publish(
                           alerts->createPublishAttempt(cameraId, 1, identity->fingerprintSha256(), keyId, at, spaceId),
                           *identity))
        .alertId();
  }
  EncryptedMotionClipCloudUploadOutcome uploadClip(const EncryptedMotionClipEventBinding &binding,
                                                   const QByteArray &clip) {
    const MediaLibraryItem item = commitClip(cameraId, clip, binding.occurredAtUtc());
    waitForTask(cloud->recordLocalClip(binding, item));
    return waitForTask(cloud->uploadCommittedClip(binding, item)).outcome();
  }

  MediaLibraryFixture media;
  LocalEncryptedMotionClipPlaintextSourceResolver resolver;
  CloudEventCiphertextCache cache;
  PlatformSecretStore store;
  CameraEnrollmentVault enrollments;
  CameraDeviceIdentityRepository keys;
  std::unique_ptr<QuillfenceEncryptedMotionClipCloudPort> cloud;
  std::unique_ptr<CameraDeviceIdentity> identity;
  std::unique_ptr<ControlPlaneMotionAlertClient> alerts;
  QString spaceId;
  QString accountId;
  QString cameraId;
  QString keyId;
};

}  // namespace qf::testing
