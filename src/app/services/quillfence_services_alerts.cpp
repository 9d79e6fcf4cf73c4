#include "app/services/quillfence_services_alerts.h"

#include "app/services/quillfence_services_accounts.h"
#include "app/services/quillfence_services_clients.h"
#include "app/services/quillfence_services_records.h"
#include "media/motion_alerts/camera_motion_alert_controller.h"
#include "network/controlplane/control_plane_account_service.h"
#include "network/motion_alerts/motion_alert_client.h"
#include "network/motion_alerts/motion_alert_outbox.h"
#include "network/motion_alerts/motion_alert_runtime.h"
#include "network/motion_alerts/motion_alert_seen_cursor_store.h"
#include "presentation/alerts/foreground_motion_alert_controller.h"
#include "security/account/account_session.h"
#include "security/camera/camera_enrollment.h"
#include "security/identity/camera_device_identity_repository.h"
#include "security/store/platform_secret_store.h"

namespace qf {

namespace {

QCoro::Task<bool> noAlertsWaiting() { co_return false; }
QCoro::Task<> nothingToRevoke() { co_return; }

QCoro::Task<bool> alertsStillWaiting(QuillfenceCameraMotionAlertOutbox *outbox) {
  const QuillfenceMotionAlertOutboxRecoveryReport report = co_await outbox->recoverPending();
  co_return report.pendingCount > 0;
}

}  // namespace

bool isCameraMotionAlertAuthorizationFailure(std::exception_ptr failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const QuillfenceMotionAlertOutboxException &outbox) {
    return outbox.failure() == QuillfenceMotionAlertOutboxFailure::scopeUnavailable ||
           outbox.failure() == QuillfenceMotionAlertOutboxFailure::definitiveRejection;
  } catch (const ControlPlaneMotionAlertApiException &api) {
    return !api.retryable() && api.statusCode() && *api.statusCode() >= 400 && *api.statusCode() <= 499;
  } catch (const std::logic_error &) {
    return true;
  } catch (...) {
    return false;
  }
}

QuillfenceMotionAlertServices::QuillfenceMotionAlertServices(const QuillfenceConfiguration &configuration,
                                                             QuillfenceSecurityRecords &records,
                                                             QuillfenceServiceClients &clients,
                                                             QuillfenceAccountServices &accounts,
                                                             std::shared_ptr<const QuillfenceServicesLifetime> lifetime)
    : records_(records), accounts_(accounts), lifetime_(std::move(lifetime)) {
  const std::optional<QString> origin = configuration.authenticationOriginText();
  if (origin) client_ = clients.createMotionAlertClient();
  CameraEnrollmentVault *enrollments = &records_.cameraEnrollmentVault();
  CameraDeviceIdentityRepository *identities = &records_.cameraDeviceIdentityRepository();
  scopes_ = std::make_unique<QuillfenceCameraMotionAlertRuntimeScopeLoader>(
      [enrollments] { return enrollments->load(); }, [identities] { return identities->loadExisting(); });
  ControlPlaneMotionAlertClient *client = client_.get();
  if (origin) {
    outbox_ = std::make_unique<QuillfenceCameraMotionAlertOutbox>(
        *origin, *scopes_, records_.secretStore(),
        [client](ControlPlaneMotionAlertPublishAttempt attempt, const CameraDeviceIdentity &identity) {
          return client->publish(std::move(attempt), identity);
        });
  }
  QuillfenceCameraMotionAlertOutbox *outbox = outbox_.get();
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
        if (!client) throw QuillfenceServicesStateError(kMotionAlertOriginRequiredMessage);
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
        co_return co_await feeds.fetchFeed(std::move(after), limit, std::move(spaceId));
      },
      [sessions] { return sessions->load(); }, *seenCursors_);
}

QuillfenceMotionAlertServices::~QuillfenceMotionAlertServices() = default;

std::unique_ptr<CameraMotionAlertController> QuillfenceMotionAlertServices::createCameraMotionAlertController() {
  lifetime_->requireLive();
  QuillfenceCameraMotionAlertPublisher *publisher = publisher_.get();
  QuillfenceCameraMotionAlertOutbox *outbox = outbox_.get();
  CameraMotionAlertOperations operations;
  operations.publishBound = [publisher](QDateTime occurredAtUtc, QByteArray digest) {
    return publisher->publishBound(std::move(digest), std::move(occurredAtUtc));
  };
  operations.hasActiveEnrollment = [publisher, outbox] {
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
  return std::make_unique<ForegroundMotionAlertController>(*foregroundPort_);
}

void QuillfenceMotionAlertServices::closeClient() {
  if (client_) client_->close();
}

}  // namespace qf
