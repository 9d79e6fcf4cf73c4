/*
 * Builds the motion alert client, outbox, publisher and foreground port once, in the constructor,
 * and then hands out controllers over them on request. For a camera, the publisher gets its
 * attempts from the client and sends them through the outbox, whose own publish operation calls
 * the client again. For a viewer, feed pages come through the same client, while each cloud clip
 * controller gets its own bundle of services and event media client. These parts reach each other
 * by raw pointer or reference, so the module has to outlive its controllers and their running
 * operations.
 */
#include "app/services/quillfence_services_alerts.h"

#include "app/services/quillfence_services_accounts.h"
#include "app/services/quillfence_services_clients.h"
#include "app/services/quillfence_services_records.h"
#include "media/cloud_playback/control_plane_encrypted_event_playback_service.h"
#include "media/cloud_playback/remote_encrypted_event_media_port.h"
#include "media/motion_alerts/camera_motion_alert_controller.h"
#include "network/cloud_media/control_plane_device_media_registration_service.h"
#include "network/cloud_media/device_media_key_registration_records.h"
#include "network/event_media/control_plane_encrypted_event_media_client.h"
#include "network/controlplane/control_plane_account_service.h"
#include "network/motion_alerts/motion_alert_client.h"
#include "network/motion_alerts/motion_alert_outbox.h"
#include "network/motion_alerts/motion_alert_runtime.h"
#include "network/motion_alerts/motion_alert_seen_cursor_store.h"
#include "presentation/alerts/foreground_motion_alert_controller.h"
#include "presentation/cloud_clips/remote_encrypted_event_media_controller.h"
#include "presentation/members/camera_playback_policy_controller.h"
#include "network/household/control_plane_household_sharing_service.h"
#include "security/account/account_session.h"
#include "security/camera/camera_enrollment.h"
#include "security/cloud_media/cloud_media_identity_vault.h"
#include "security/crypto/cloud_media_hpke.h"
#include "security/identity/account_device_identity_repository.h"
#include "storage/cloud_media/cloud_event_media_container.h"
#include "security/identity/camera_device_identity_repository.h"
#include "security/store/platform_secret_store.h"

namespace qf {

namespace {

// Stands in for two bool operations when there is no outbox: the enrollment query and the recovery
// of pending alerts.
QCoro::Task<bool> noAlertsWaiting() { co_return false; }

inline constexpr const char *kSessionRequired = "An active account session is required.";
inline constexpr const char *kSessionScopeChanged = "The refreshed account session scope changed.";
inline constexpr const char *kIdentityUnavailable = "The enrolled account identity is unavailable.";

// Everything one cloud clip controller's port stands on, kept alive by the port's runtime handle.
struct ViewerCloudMediaBundle {
  // Only the container is built here. The factory fills the pointers afterwards in declaration
  // order, because each service takes references to ones set before it.
  explicit ViewerCloudMediaBundle(CloudEventMediaContainer::TemporaryDirectoryProvider cache)
      : container(std::move(cache)) {}

  // The order of these members matters: they are destroyed in reverse, so the runtime goes before
  // the playback and registration services it refers to, the loader before the feeds it calls, and
  // the client last of all. Moving the client down would leave the services with a dangling
  // reference during destruction.
  std::unique_ptr<ControlPlaneEncryptedEventMediaClient> client;
  CloudMediaHpke hpke;
  CloudEventMediaContainer container;
  std::unique_ptr<ControlPlaneDeviceMediaRegistrationService> registration;
  std::unique_ptr<ControlPlaneEncryptedEventPlaybackService> playback;
  std::unique_ptr<ControlPlaneMotionAlertFeedService> feeds;
  std::unique_ptr<QuillfenceAuthorizedEncryptedMotionAlertLoader> loader;
  std::unique_ptr<ControlPlaneRemoteEncryptedMediaViewerRuntime> runtime;
};
QCoro::Task<> nothingToRevoke() { co_return; }

// The provider is a parameter, so it lives in the coroutine's frame while it runs.
QCoro::Task<QString> providedDirectory(std::function<QString()> provider) { co_return provider(); }

// Turns the recovery report into the yes or no the controller wants: two alerts still pending give
// true, none gives false. A failure of the recovery itself propagates. The outbox is held by plain
// pointer across the suspension, so it must live until the task ends.
QCoro::Task<bool> alertsStillWaiting(QuillfenceCameraMotionAlertOutbox *outbox) {
  const QuillfenceMotionAlertOutboxRecoveryReport report = co_await outbox->recoverPending();
  co_return report.pendingCount > 0;
}

}  // namespace

// Rethrows the stored exception to sort it by type; a null pointer means no failure and gives
// false. Handlers are tried from the top, so the two alert exceptions are judged by their own
// details before the general handlers can see them.
bool isCameraMotionAlertAuthorizationFailure(std::exception_ptr failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const QuillfenceMotionAlertOutboxException &outbox) {
    return outbox.failure() == QuillfenceMotionAlertOutboxFailure::scopeUnavailable ||
           outbox.failure() == QuillfenceMotionAlertOutboxFailure::definitiveRejection;
  } catch (const ControlPlaneMotionAlertApiException &api) {
    // The status is tested for presence before it is read, so an answer without one gives false. A
    // 403 that is not retryable counts as lost authorisation; a 429 marked retryable does not, and
    // neither does a 500.
    return !api.retryable() && api.statusCode() && *api.statusCode() >= 400 && *api.statusCode() <= 499;
  } catch (const std::logic_error &) {
    // This also catches every class derived from std::logic_error, such as std::invalid_argument,
    // so an error of that family thrown by an alert operation counts as lost authorisation.
    return true;
  } catch (...) {
    return false;
  }
}

// Construction order follows the dependencies: the client and the scope loader come first, then
// the outbox, then the publisher, because the later parts keep references or pointers to the
// earlier ones. Without an origin the module is still complete enough to use, but the client and
// the outbox stay null.
QuillfenceMotionAlertServices::QuillfenceMotionAlertServices(const QuillfenceConfiguration &configuration,
                                                             QuillfenceSecurityRecords &records,
                                                             QuillfenceServiceClients &clients,
                                                             QuillfenceAccountServices &accounts,
                                                             std::function<QString()> cloudPlaybackCacheDirectory,
                                                             std::shared_ptr<const QuillfenceServicesLifetime> lifetime)
    : records_(records),
      clients_(clients),
      accounts_(accounts),
      cloudPlaybackCacheDirectory_(std::move(cloudPlaybackCacheDirectory)),
      lifetime_(std::move(lifetime)) {
  const std::optional<QString> origin = configuration.authenticationOriginText();
  origin_ = origin;
  if (origin) client_ = clients.createMotionAlertClient();
  CameraEnrollmentVault *enrollments = &records_.cameraEnrollmentVault();
  CameraDeviceIdentityRepository *identities = &records_.cameraDeviceIdentityRepository();
  scopes_ = std::make_unique<QuillfenceCameraMotionAlertRuntimeScopeLoader>(
      [enrollments] { return enrollments->load(); }, [identities] { return identities->loadExisting(); });
  // Taken once and captured by the operations below. It stays valid because the client is assigned
  // only above, and the members that use it are declared after it and so destroyed before it. It
  // is null without an origin, which is why some of the operations test it.
  ControlPlaneMotionAlertClient *client = client_.get();
  if (origin) {
    outbox_ = std::make_unique<QuillfenceCameraMotionAlertOutbox>(
        *origin, *scopes_, records_.secretStore(),
        [client](ControlPlaneMotionAlertPublishAttempt attempt, const CameraDeviceIdentity &identity) {
          return client->publish(std::move(attempt), identity);
        });
  }
  QuillfenceCameraMotionAlertOutbox *outbox = outbox_.get();
  // Left empty when there is no outbox, so the publisher then receives a std::function with no
  // target.
  QuillfenceCameraMotionAlertPublisher::PublishOperation publish;
  if (outbox) {
    publish = [outbox](ControlPlaneMotionAlertPublishAttempt attempt, QuillfenceCameraMotionAlertRuntimeScope scope) {
      return outbox->publishAttempt(std::move(attempt), std::move(scope));
    };
  }
  publisher_ = std::make_unique<QuillfenceCameraMotionAlertPublisher>(
      *scopes_,
      [client](const CameraEnrollment &enrollment, const QDateTime &occurredAtUtc,
               const std::optional<QByteArray> &digest) {
        // The check sits inside the operation, not in the constructor, so a missing origin shows
        // up as an error when an attempt is made and does not prevent the root from being built.
        if (!client) throw QuillfenceServicesStateError(kMotionAlertOriginRequiredMessage);
        // Tests whether a digest was given, not whether it has bytes: a present but empty array
        // still takes the bound path.
        if (digest) {
          return client->createBoundPublishAttempt(enrollment.cameraId(), enrollment.cameraRevision(),
                                                   enrollment.deviceFingerprintSha256(), enrollment.deviceKeyId(),
                                                   *digest, occurredAtUtc, enrollment.spaceId());
        }
        return client->createPublishAttempt(enrollment.cameraId(), enrollment.cameraRevision(),
                                            enrollment.deviceFingerprintSha256(), enrollment.deviceKeyId(),
                                            occurredAtUtc, enrollment.spaceId());
      },
      std::move(publish));

  // Must exist before the foreground port, which keeps a reference to it. Since there is one store
  // and one port, the foreground controllers made later share their seen cursors.
  seenCursors_ = std::make_unique<SecureMotionAlertSeenCursorStore>(records_.secretStore());
  AccountSessionVault *sessions = &records_.accountSessionVault();
  ControlPlaneAccountService *account = &accounts_.controlPlaneAccountService();
  foregroundPort_ = std::make_unique<QuillfenceForegroundMotionAlertPort>(
      [client, sessions, account](QString spaceId, std::optional<ControlPlaneMotionAlertCursor> after,
                                  int limit) -> QCoro::Task<ControlPlaneMotionAlertFeed> {
        if (!client) throw QuillfenceServicesStateError(kMotionAlertOriginRequiredMessage);
        // A new feed service per page: it holds nothing between calls.
        ControlPlaneMotionAlertFeedService feeds(
            *client, [sessions] { return sessions->load(); }, [account] { return account->authenticateEnrollment(); });
        // Awaited here instead of returning the inner task: the feed service is a local of this
        // coroutine and has to stay alive until its fetch has ended.
        co_return co_await feeds.fetchFeed(std::move(after), limit, std::move(spaceId));
      },
      [sessions] { return sessions->load(); }, *seenCursors_);
}

// Defined here because the header only forward-declares the owned types, and std::unique_ptr needs
// the complete type to destroy them.
QuillfenceMotionAlertServices::~QuillfenceMotionAlertServices() = default;

// Reads the session before the identity, so a missing session or a failed renewal is reported
// first. An absent identity is an error and never yields a half-filled principal.
QCoro::Task<RemoteEncryptedMediaPrincipal> QuillfenceMotionAlertServices::loadPrincipal() {
  auto activating = activeSession();
  const AccountSession session = co_await std::move(activating);
  auto identifying = records_.accountDeviceIdentityRepository().loadExisting();
  std::optional<AccountDeviceIdentity> identity = co_await std::move(identifying);
  if (!identity) throw std::logic_error(kIdentityUnavailable);
  co_return RemoteEncryptedMediaPrincipal{session, *identity};
}

// Returns the stored session untouched while it is valid and authenticates again only once it has
// expired. With nothing stored it throws and does not try to sign in.
QCoro::Task<AccountSession> QuillfenceMotionAlertServices::activeSession() {
  auto loading = records_.accountSessionVault().load();
  std::optional<AccountSession> stored = co_await std::move(loading);
  if (!stored) throw std::logic_error(kSessionRequired);
  AccountSession session = *stored;
  if (session.isExpired()) {
    auto authenticating = accounts_.controlPlaneAccountService().authenticateEnrollment();
    AccountSession fresh = co_await std::move(authenticating);
    // A renewed session is accepted only for the same account, device key and Space as the stored
    // one. If the stored session names Space A and the fresh one Space B, the caller gets an
    // error, so work begun for one Space cannot carry on in another.
    if (fresh.isExpired() || fresh.accountId() != stored->accountId() || fresh.deviceKeyId() != stored->deviceKeyId() ||
        fresh.spaceId() != stored->spaceId()) {
      throw std::logic_error(kSessionScopeChanged);
    }
    session = fresh;
  }
  co_return session;
}

// Goes straight to authentication, unlike loadPrincipal: a session the server has refused may not
// have expired yet, and activeSession would hand back that same one.
QCoro::Task<RemoteEncryptedMediaPrincipal> QuillfenceMotionAlertServices::refreshPrincipal() {
  auto authenticating = accounts_.controlPlaneAccountService().authenticateEnrollment();
  AccountSession session = co_await std::move(authenticating);
  auto identifying = records_.accountDeviceIdentityRepository().loadExisting();
  std::optional<AccountDeviceIdentity> identity = co_await std::move(identifying);
  if (!identity) throw std::logic_error(kIdentityUnavailable);
  co_return RemoteEncryptedMediaPrincipal{session, *identity};
}

namespace {

// The strings are taken by value so that they live in the coroutine's frame across its
// suspensions. The two pointers are not owned and must outlive the task.
QCoro::Task<ControlPlanePlaybackPolicyResult> writePlaybackPolicy(QuillfenceMotionAlertServices *services,
                                                                  QuillfenceServiceClients *clients, QString spaceId,
                                                                  QString accountId, QString cameraId,
                                                                  qint64 expectedGrantRevision, bool playbackAllowed) {
  // The update needs the session only: no device identity is read for it.
  auto loading = services->activeSession();
  const AccountSession session = co_await std::move(loading);
  // Created only after the session has been loaded, so a failure there leaves no client to close.
  std::unique_ptr<ControlPlaneEncryptedEventMediaClient> client = clients->createEncryptedEventMediaClient();
  // C++ forbids co_await inside a catch block, so the failure is kept here, the client is closed
  // outside the handler, and the failure is rethrown afterwards.
  std::exception_ptr failure;
  std::optional<ControlPlanePlaybackPolicyResult> result;
  try {
    auto updating = client->updatePlaybackPolicy(session.accessToken(), accountId, cameraId, expectedGrantRevision,
                                                 playbackAllowed, spaceId);
    result = co_await std::move(updating);
  } catch (...) {
    failure = std::current_exception();
  }
  // An error while closing is dropped on purpose: it must neither hide the update's own failure
  // nor turn a completed update into a failed one.
  try {
    auto closing = client->close();
    co_await std::move(closing);
  } catch (...) {
  }
  if (failure) std::rethrow_exception(failure);
  // Reading the result needs no check, because with no failure kept the assignment above has
  // completed.
  ControlPlanePlaybackPolicyResult answer = *result;
  co_return answer;
}

}  // namespace

std::unique_ptr<CameraPlaybackPolicyController> QuillfenceMotionAlertServices::createCameraPlaybackPolicyController() {
  lifetime_->requireLive();
  // Without an authentication origin the controller still exists: its loads and updates fail with
  // the clients' origin texts. The shell does not ask for it then.
  ControlPlaneHouseholdSharingService *sharing = &accounts_.controlPlaneHouseholdSharingService();
  QuillfenceServiceClients *clients = &clients_;
  return std::make_unique<CameraPlaybackPolicyController>(std::make_unique<QuillfenceCameraPlaybackPolicyPort>(
      [sharing](QString spaceId) { return sharing->loadSharing(std::move(spaceId)); },
      [this, clients](QString spaceId, QString accountId, QString cameraId, qint64 revision, bool allowed) {
        return writePlaybackPolicy(this, clients, std::move(spaceId), std::move(accountId), std::move(cameraId),
                                   revision, allowed);
      }));
}

std::unique_ptr<RemoteEncryptedEventMediaController>
QuillfenceMotionAlertServices::createRemoteEncryptedEventMediaController() {
  lifetime_->requireLive();
  const std::optional<QString> &origin = origin_;
  if (!origin || !client_) {
    return std::make_unique<RemoteEncryptedEventMediaController>(
        std::make_unique<UnavailableRemoteEncryptedEventMediaPort>());
  }
  // Made on first use and then kept by the module, so successive cloud clip controllers share one
  // ledger and its contents outlast a single controller.
  if (!playbackLedger_) playbackLedger_ = std::make_unique<RemoteEncryptedMediaPlaybackIdempotencyLedger>();
  std::function<QString()> cache = cloudPlaybackCacheDirectory_;
  // The lambda holds a copy of the provider, not this module, and calls it each time the container
  // asks for a directory, so the folder is not fixed at this point.
  auto bundle = std::make_shared<ViewerCloudMediaBundle>([cache] { return providedDirectory(cache); });
  bundle->client = clients_.createEncryptedEventMediaClient();
  bundle->registration = std::make_unique<ControlPlaneDeviceMediaRegistrationService>(
      *bundle->client, records_.cloudMediaIdentityVault(), records_.mediaKeyRegistrationAttemptVault(),
      records_.mediaKeyRegistrationStateVault(), *origin);
  bundle->playback = std::make_unique<ControlPlaneEncryptedEventPlaybackService>(
      *bundle->client, records_.cloudMediaIdentityVault(), records_.mediaKeyRegistrationStateVault(), bundle->hpke,
      bundle->container);
  AccountSessionVault *sessions = &records_.accountSessionVault();
  ControlPlaneAccountService *account = &accounts_.controlPlaneAccountService();
  bundle->feeds = std::make_unique<ControlPlaneMotionAlertFeedService>(
      *client_, [sessions] { return sessions->load(); }, [account] { return account->authenticateEnrollment(); });
  ControlPlaneMotionAlertFeedService *feeds = bundle->feeds.get();
  bundle->loader = std::make_unique<QuillfenceAuthorizedEncryptedMotionAlertLoader>(
      [feeds](QString spaceId, std::optional<ControlPlaneMotionAlertCursor> after, int limit, bool mediaOnly) {
        return feeds->fetchFeed(std::move(after), limit, std::move(spaceId), mediaOnly);
      });
  bundle->runtime = std::make_unique<ControlPlaneRemoteEncryptedMediaViewerRuntime>(
      *bundle->client, *bundle->registration, *bundle->playback);
  QuillfenceRemoteEncryptedEventMediaPortDependencies deps;
  // The aliasing constructor points at the runtime but shares ownership of the whole bundle. As
  // long as the port holds this handle, the client, the container and the loader stay alive too,
  // and releasing the last copy destroys them together.
  deps.runtime = std::shared_ptr<ControlPlaneRemoteEncryptedMediaViewerRuntime>(bundle, bundle->runtime.get());
  // A plain pointer is enough because the loader belongs to the bundle; the operation using it is
  // valid only while the runtime handle is held.
  QuillfenceAuthorizedEncryptedMotionAlertLoader *loader = bundle->loader.get();
  deps.loadAlerts = [loader](QString spaceId) { return loader->load(std::move(spaceId)); };
  // These two operations capture the module itself, and the ledger below is passed as a plain
  // pointer, so the port must be gone before the module is.
  deps.loadPrincipal = [this] { return loadPrincipal(); };
  deps.refreshPrincipal = [this] { return refreshPrincipal(); };
  deps.ledger = playbackLedger_.get();
  return std::make_unique<RemoteEncryptedEventMediaController>(
      std::make_unique<QuillfenceRemoteEncryptedEventMediaPort>(std::move(deps)));
}

std::unique_ptr<CameraMotionAlertController> QuillfenceMotionAlertServices::createCameraMotionAlertController() {
  lifetime_->requireLive();
  QuillfenceCameraMotionAlertPublisher *publisher = publisher_.get();
  QuillfenceCameraMotionAlertOutbox *outbox = outbox_.get();
  CameraMotionAlertOperations operations;
  // The controller passes the time first and the digest second, while the publisher takes them the
  // other way round.
  operations.publishBound = [publisher](QDateTime occurredAtUtc, QByteArray digest) {
    return publisher->publishBound(std::move(digest), std::move(occurredAtUtc));
  };
  operations.hasActiveEnrollment = [publisher, outbox] {
    // Without an outbox the enrollment is not even looked up: the answer is false, so a camera
    // that is enrolled but has no origin is still reported as having no active enrollment.
    return outbox ? publisher->hasActiveEnrollment() : noAlertsWaiting();
  };
  operations.publish = [publisher](QDateTime occurredAtUtc) { return publisher->publish(std::move(occurredAtUtc)); };
  operations.recoverPending = [outbox] { return outbox ? alertsStillWaiting(outbox) : noAlertsWaiting(); };
  operations.revokePending = [outbox] { return outbox ? outbox->revokePending() : nothingToRevoke(); };
  operations.isAuthorizationFailure = &isCameraMotionAlertAuthorizationFailure;
  return std::make_unique<CameraMotionAlertController>(std::move(operations));
}

std::unique_ptr<ForegroundMotionAlertController>
QuillfenceMotionAlertServices::createForegroundMotionAlertController() {
  lifetime_->requireLive();
  // Each controller is new, but all of them refer to the one port, which the module keeps.
  return std::make_unique<ForegroundMotionAlertController>(*foregroundPort_);
}

// Closes the client without destroying it, so the pointers held by the outbox, the publisher and
// the foreground port stay valid. Does nothing when no client was made.
void QuillfenceMotionAlertServices::closeClient() {
  if (client_) client_->close();
}

bool QuillfenceMotionAlertServices::clientClosed() const { return client_ && client_->isClosed(); }

}  // namespace qf
