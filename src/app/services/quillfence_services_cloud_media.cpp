/*
 * Connects encrypted motion-clip sharing and media-key registration to the media runtime, the
 * records and the network clients. Sharing is wired by callbacks: the port calls back to make a
 * client, open a clip, locate a cache file or reconcile the cache, and the media context is
 * obtained inside those calls, not when the controller is built. Registration runs straight
 * through from enrollment to device identity to session, then uses one client for the exchange and
 * closes it.
 */
#include "app/services/quillfence_services_cloud_media.h"

#include "app/services/quillfence_media_context.h"
#include "app/services/quillfence_services_accounts.h"
#include "app/services/quillfence_services_clients.h"
#include "app/services/quillfence_services_media.h"
#include "app/services/quillfence_services_records.h"
#include "media/cloud_share/camera_encrypted_motion_clip_share_controller.h"
#include "media/cloud_upload/cloud_event_ciphertext_cache.h"
#include "media/cloud_upload/quillfence_encrypted_motion_clip_cloud_port.h"
#include "network/cloud_media/control_plane_device_media_registration_service.h"
#include "network/cloud_media/device_media_key_registration_records.h"
#include "network/controlplane/control_plane_account_service.h"
#include "network/event_media/control_plane_encrypted_event_media_client.h"
#include "security/account/account_enrollment.h"
#include "security/account/account_session.h"
#include "security/cloud_media/cloud_media_identity_vault.h"
#include "security/identity/account_device_identity_repository.h"
#include "security/store/platform_secret_store.h"
#include "storage/cloud_source/local_encrypted_motion_clip_plaintext_source.h"

namespace qf {

namespace {

// The handle supplies the camera id, camera revision and event time that the resolver is given
// along with the item id. The pointer to the media runtime is borrowed, so the runtime must
// outlive the port that starts this coroutine.
QCoro::Task<std::unique_ptr<LocalEncryptedMotionClipPlaintextSource>> openMotionClip(
    QuillfenceMediaRuntime *media, CloudEventBindingHandle handle, QString itemId,
    std::optional<MediaLibraryItem> expected) {
  auto obtaining = media->obtainMediaContext();
  detail::QuillfenceMediaContext *context = co_await std::move(obtaining);
  // The resolver is a local of the coroutine frame, so it stays alive until the task it started
  // has been awaited.
  LocalEncryptedMotionClipPlaintextSourceResolver resolver(context->library.get(), context->assetProtector.get());
  auto resolving = resolver.resolve(
      std::move(itemId), MotionClipCloudBinding{handle.cameraId(), handle.cameraRevision(), handle.occurredAtUtc()},
      std::move(expected));
  co_return co_await std::move(resolving);
}

QCoro::Task<QString> cacheFileFor(QuillfenceMediaRuntime *media, CloudEventBindingHandle handle) {
  auto obtaining = media->obtainMediaContext();
  detail::QuillfenceMediaContext *context = co_await std::move(obtaining);
  co_return CloudEventCiphertextCache(context->mediaRoot).fileFor(handle.value());
}

QCoro::Task<> reconcileCache(QuillfenceMediaRuntime *media, QSet<QString> keep) {
  // Without a media root there is no cache to keep in step.
  if (!media->mediaRootExists()) co_return;
  auto obtaining = media->obtainMediaContext();
  detail::QuillfenceMediaContext *context = co_await std::move(obtaining);
  CloudEventCiphertextCache(context->mediaRoot).reconcile(keep);
}

}  // namespace

QuillfenceCloudMediaServices::QuillfenceCloudMediaServices(const QuillfenceConfiguration &configuration,
                                                           QuillfenceSecurityRecords &records,
                                                           QuillfenceServiceClients &clients,
                                                           QuillfenceMediaRuntime &media,
                                                           QuillfenceAccountServices &accounts,
                                                           std::shared_ptr<const QuillfenceServicesLifetime> lifetime)
    : configuration_(configuration),
      records_(records),
      clients_(clients),
      media_(media),
      accounts_(accounts),
      lifetime_(std::move(lifetime)) {}

QuillfenceCloudMediaServices::~QuillfenceCloudMediaServices() = default;

std::unique_ptr<CameraEncryptedMotionClipShareController>
QuillfenceCloudMediaServices::createEncryptedMotionClipShareController() {
  lifetime_->requireLive();
  const std::optional<QString> origin = configuration_.authenticationOriginText();
  std::shared_ptr<EncryptedMotionClipCloudPort> port;
  if (!origin) {
    // A missing origin is no error here: the controller still gets a non-null port, whereas
    // createEncryptedEventMediaClient would throw.
    port = std::make_shared<UnavailableEncryptedMotionClipCloudPort>();
  } else {
    // These pointers go into the callbacks in place of this, so the callbacks depend on the
    // clients and the runtime but not on the life of this object.
    QuillfenceServiceClients *clients = &clients_;
    QuillfenceMediaRuntime *media = &media_;
    port = std::make_shared<QuillfenceEncryptedMotionClipCloudPort>(
        records_.secretStore(), records_.cameraEnrollmentVault(), records_.cameraDeviceIdentityRepository(), *origin,
        [clients] { return clients->createEncryptedEventMediaClient(); },
        [media](CloudEventBindingHandle handle, QString itemId, std::optional<MediaLibraryItem> expected) {
          return openMotionClip(media, std::move(handle), std::move(itemId), std::move(expected));
        },
        [media](CloudEventBindingHandle handle) { return cacheFileFor(media, std::move(handle)); },
        [media](QSet<QString> keep) { return reconcileCache(media, std::move(keep)); });
  }
  return std::make_unique<CameraEncryptedMotionClipShareController>(std::move(port));
}

// A missing origin, enrollment or device identity ends the call quietly, so it can be made on a
// device with no account. With all three present, a failure to authenticate, register or close
// reaches the caller.
QCoro::Task<> QuillfenceCloudMediaServices::ensureViewerMediaKeyRegistered() {
  lifetime_->requireLive();
  const std::optional<QString> origin = configuration_.authenticationOriginText();
  if (!origin) co_return;
  auto loadingEnrollment = records_.accountEnrollmentVault().load();
  const std::optional<AccountEnrollment> enrollment = co_await std::move(loadingEnrollment);
  if (!enrollment) co_return;
  auto loadingIdentity = records_.accountDeviceIdentityRepository().loadExisting();
  const std::optional<AccountDeviceIdentity> device = co_await std::move(loadingIdentity);
  if (!device) co_return;
  auto authenticating = accounts_.controlPlaneAccountService().authenticateEnrollment();
  const AccountSession session = co_await std::move(authenticating);
  // Made only after authentication, so a failed sign-in leaves no client to close. The creator
  // also repeats the lifetime check, which matters after the awaits above.
  std::unique_ptr<ControlPlaneEncryptedEventMediaClient> client = clients_.createEncryptedEventMediaClient();
  // C++ does not allow co_await inside a catch handler, so a failure is kept here and the client
  // is closed afterwards in ordinary code. Letting the exception escape at once would skip the
  // close.
  std::exception_ptr failure;
  try {
    // The service refers to the client, so it must go first; leaving the try block destroys it
    // before close is called.
    ControlPlaneDeviceMediaRegistrationService registration(*client, records_.cloudMediaIdentityVault(),
                                                            records_.mediaKeyRegistrationAttemptVault(),
                                                            records_.mediaKeyRegistrationStateVault(), *origin);
    auto registering = registration.ensureRegistered(session.accessToken(), enrollment->accountId(),
                                                     enrollment->deviceKeyId(), *device);
    co_await std::move(registering);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    auto closing = client->close();
    co_await std::move(closing);
  } catch (...) {
    // The first failure wins: if registration fails with A and closing with B, the caller gets A;
    // if only closing fails, the caller gets B.
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qf
