#pragma once
// The composition root of one runtime: builds every vault, identity repository, attempt record and
// control-plane service of this installation over one secret store, owns them (the members below,
// destroyed in reverse order of construction), and hands out clients and controllers through its
// factories. dispose() stops its own work at once and for good; settled() awaits what dispose() left
// running. Parts of features that are not built on this installation are not members. UI thread only.
#include "app/configuration/quillfence_configuration.h"
#include "core/async/shared_operation.h"
#include "domain/media/media_library_item.h"
#include "domain/media/motion_event_clip.h"
#include "media/motion/motion_detection_engine.h"
#include "media/sound/sound_detection_engine.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QList>
#include <QSslCertificate>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

class QTimer;

namespace qf {

class AccountBootstrapAttemptVault;
class AccountDeletionAttemptVault;
class AccountDeletionLocalCleanup;
class AccountDeviceIdentityRepository;
class AccountDeviceTransferAuthorizationVault;
class AccountDeviceTransferSourceAttemptVault;
class AccountEnrollmentVault;
class AccountRecoveryRedemptionAttemptVault;
class AccountRecoverySetupAttemptVault;
class AccountReviewBootstrapAttemptVault;
class AccountSessionVault;
class AccountSpaceSelectionVault;
class AppLockPolicyLatch;
class AppLockPreferencesVault;
class BoundedJsonHttpClient;
class CameraCaptureController;
class CameraConnectionSessionVault;
class CameraDeviceIdentityRepository;
class CameraEnrollmentAttemptVault;
class CameraEnrollmentVault;
class CameraHealthProbe;
class CameraRevocationAttemptVault;
class ControlPlaneAccountDeletionService;
class ControlPlaneAccountRecoveryService;
class ControlPlaneAccountService;
class ControlPlaneAccountTransferService;
class ControlPlaneApiClient;
class ControlPlaneCameraRevocationService;
class ControlPlaneDurableCameraService;
class ControlPlaneHouseholdSharingService;
class ControlPlaneLocalCameraDecommissionService;
class InstallationIdentityRepository;
class LocalMediaLibrary;
class LocalMediaLibraryDetectionEventStore;
class MotionEventClipRecorder;
class QuillfenceContinuousLoopRecordingBinding;
class MediaRetentionPreferencesStore;
class MotionDetectionPreferencesStore;
class InviteCreationAttemptVault;
class Keychain;
class LocalCameraDecommissionAttemptVault;
class PairCredential;
class PairCredentialVault;
class PairingApiClient;
class PairingController;
class PlatformSecretStore;
class SignalingClient;
class QuillfenceMediaProducerRegistry;
class SecretStoreErasureLease;
class ViewerLiveSessionAttemptVault;
class LivePeerController;
class LivePeerDriver;
class OwnedViewerCaptureService;
class QuillfenceIceServerLease;
class WebRtcLivePeerDriver;
struct PairedLivePeerProviders;
class WebRTC;
class WebRtcFrameCaptureCoordinator;
namespace detail {
struct QuillfenceMediaContext;
}

// A factory or entry point of a disposed or unconfigured root.
class QuillfenceServicesStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The pair is revoked at the pairing service but may still be stored on this device.
class PairRevocationLocalCleanupException : public std::runtime_error {
 public:
  PairRevocationLocalCleanupException() : std::runtime_error("local cleanup unconfirmed") {}
  // "PairRevocationLocalCleanupException(local cleanup unconfirmed)"
  QString toString() const;
};

namespace services_messages {
inline constexpr char kDisposed[] = "Quillfence services are disposed.";
inline constexpr char kOriginRequired[] = "A control-plane authentication origin is required for loopback development.";
inline constexpr char kOnlyOneMediaBaseDirectory[] = "Provide only one media base-directory provider.";
inline constexpr char kQuiesceIncomplete[] = "service_quiesce_incomplete";
inline constexpr char kCredentialExpired[] = "The paired-device credential has expired.";
inline constexpr char kMediaBaseDirectoryUnavailable[] = "The media base directory is unavailable.";
inline constexpr char kArchiveStagingRootUnavailable[] = "The private archive staging root is unavailable.";
inline constexpr char kMotionRequiresStream[] = "Motion detection requires an already-active local camera stream.";
inline constexpr char kEventClipsRequireStream[] = "Motion event clips require an already-active local camera stream.";
inline constexpr char kRollingHistoryRequiresStream[] = "Rolling history requires an active local camera stream.";
inline constexpr char kRollingHistoryRequiresSupportedStream[] =
    "Rolling history requires an active supported local camera stream.";
}  // namespace services_messages

// The record keys whose presence means this installation is not clear for a review-account
// bootstrap, in the order they are read.
const std::vector<QString> &installationClearCheckKeys();
inline constexpr char kReviewBootstrapAttemptKey[] = "quillfence.account.review_bootstrap_attempt.v1";

struct QuillfenceServicesOptions {
  // The certificate authorities the control-plane and pairing clients trust; the system's when
  // nothing is given. Only the development build and tests give one.
  std::optional<QList<QSslCertificate>> trustedAuthorities;
  // The directory that holds the media root, the security latches and the deletion marker; the
  // application-support directory unless given. Give at most one of the two forms.
  std::function<QString()> mediaBaseDirectory;
  std::optional<QString> fixedMediaBaseDirectory;
  // The camera health probe's system bus; the system bus unless given.
  bool cameraHealthOnSystemBus = true;
  // The period of the automatic retention pass with orphan purge (shorter only in tests).
  std::chrono::milliseconds retentionInterval = std::chrono::hours(1);
  // The process's WebRTC engine: the machine's camera and microphone, or test patterns where it has
  // none. Tests may ask for test patterns and a smaller test camera.
  GstWebRtcEngineConfiguration webRtcEngine;
};

class QuillfenceServices {
 public:
  // The production root: a secret store over the desktop's Secret Service and the App Lock policy
  // latch in the application-support directory.
  static std::unique_ptr<QuillfenceServices> production(const QuillfenceConfiguration &configuration,
                                                        QuillfenceServicesOptions options = {});

  // Builds every member in order; a failing step propagates and leaves nothing behind.
  QuillfenceServices(QuillfenceConfiguration configuration, std::unique_ptr<Keychain> keychain,
                     std::unique_ptr<AppLockPolicyLatch> appLockPolicyLatch, QuillfenceServicesOptions options = {});
  ~QuillfenceServices();
  QuillfenceServices(const QuillfenceServices &) = delete;
  QuillfenceServices &operator=(const QuillfenceServices &) = delete;

  const QuillfenceConfiguration &configuration() const { return configuration_; }
  PlatformSecretStore &secretStore() const { return *secretStore_; }
  QuillfenceMediaProducerRegistry &mediaProducerRegistry() const { return *mediaProducerRegistry_; }
  WebRtcFrameCaptureCoordinator &frameCaptureCoordinator() const { return *frameCaptureCoordinator_; }
  InstallationIdentityRepository &installationIdentityRepository() const { return *installationIdentityRepository_; }
  AppLockPreferencesVault &appLockPreferencesVault() const { return *appLockPreferencesVault_; }
  AccountDeviceIdentityRepository &accountDeviceIdentityRepository() const { return *accountDeviceIdentityRepository_; }
  AccountBootstrapAttemptVault &accountBootstrapAttemptVault() const { return *accountBootstrapAttemptVault_; }
  AccountReviewBootstrapAttemptVault &accountReviewBootstrapAttemptVault() const {
    return *accountReviewBootstrapAttemptVault_;
  }
  AccountDeletionAttemptVault &accountDeletionAttemptVault() const { return *accountDeletionAttemptVault_; }
  AccountEnrollmentVault &accountEnrollmentVault() const { return *accountEnrollmentVault_; }
  AccountSessionVault &accountSessionVault() const { return *accountSessionVault_; }
  AccountSpaceSelectionVault &accountSpaceSelectionVault() const { return *accountSpaceSelectionVault_; }
  AccountRecoverySetupAttemptVault &accountRecoverySetupAttemptVault() const {
    return *accountRecoverySetupAttemptVault_;
  }
  AccountRecoveryRedemptionAttemptVault &accountRecoveryRedemptionAttemptVault() const {
    return *accountRecoveryRedemptionAttemptVault_;
  }
  AccountDeviceTransferSourceAttemptVault &accountDeviceTransferSourceAttemptVault() const {
    return *accountDeviceTransferSourceAttemptVault_;
  }
  AccountDeviceTransferAuthorizationVault &accountDeviceTransferAuthorizationVault() const {
    return *accountDeviceTransferAuthorizationVault_;
  }
  InviteCreationAttemptVault &inviteCreationAttemptVault() const { return *inviteCreationAttemptVault_; }
  CameraDeviceIdentityRepository &cameraDeviceIdentityRepository() const { return *cameraDeviceIdentityRepository_; }
  CameraEnrollmentAttemptVault &cameraEnrollmentAttemptVault() const { return *cameraEnrollmentAttemptVault_; }
  CameraEnrollmentVault &cameraEnrollmentVault() const { return *cameraEnrollmentVault_; }
  CameraConnectionSessionVault &cameraConnectionSessionVault() const { return *cameraConnectionSessionVault_; }
  CameraRevocationAttemptVault &cameraRevocationAttemptVault() const { return *cameraRevocationAttemptVault_; }
  LocalCameraDecommissionAttemptVault &localCameraDecommissionAttemptVault() const {
    return *localCameraDecommissionAttemptVault_;
  }
  ViewerLiveSessionAttemptVault &viewerLiveSessionAttemptVault() const { return *viewerLiveSessionAttemptVault_; }
  PairCredentialVault &pairCredentialVault() const { return *pairCredentialVault_; }
  CameraHealthProbe &cameraHealthProbe() const { return *cameraHealthProbe_; }
  AccountDeletionLocalCleanup &accountDeletionLocalCleanup() const { return *accountDeletionLocalCleanup_; }
  ControlPlaneAccountService &controlPlaneAccountService() const { return *controlPlaneAccountService_; }
  ControlPlaneAccountDeletionService &controlPlaneAccountDeletionService() const {
    return *controlPlaneAccountDeletionService_;
  }
  ControlPlaneAccountRecoveryService &controlPlaneAccountRecoveryService() const {
    return *controlPlaneAccountRecoveryService_;
  }
  ControlPlaneDurableCameraService &controlPlaneDurableCameraService() const {
    return *controlPlaneDurableCameraService_;
  }
  ControlPlaneHouseholdSharingService &controlPlaneHouseholdSharingService() const {
    return *controlPlaneHouseholdSharingService_;
  }
  ControlPlaneAccountTransferService &controlPlaneAccountTransferService() const {
    return *controlPlaneAccountTransferService_;
  }
  ControlPlaneCameraRevocationService &controlPlaneCameraRevocationService() const {
    return *controlPlaneCameraRevocationService_;
  }
  ControlPlaneLocalCameraDecommissionService &controlPlaneLocalCameraDecommissionService() const {
    return *controlPlaneLocalCameraDecommissionService_;
  }
  QString mediaBaseDirectory() const;
  // The process's WebRTC engine and its channel; everything live, capture and recording runs on them.
  GstWebRtcEngine &webRtcEngine() const { return *webRtcEngine_; }
  WebRTC &webRtc() const { return *webRtc_; }

  // --- Factories: each returns a new object owned by the caller ---

  // Throws QuillfenceServicesStateError when disposed or without an authentication origin.
  std::unique_ptr<ControlPlaneApiClient> createControlPlaneClient() const;
  std::unique_ptr<PairingApiClient> createPairingClient() const;
  std::unique_ptr<PairingController> createPairingController() const;
  // The relay channel of a pair; an expired credential is refused before anything is made.
  std::unique_ptr<SignalingClient> createSignalingClient(const PairCredential &credential) const;
  // Revokes the pair at the pairing service, then forgets it locally; a local deletion that cannot be
  // confirmed is PairRevocationLocalCleanupException.
  QCoro::Task<> revokePairCredential(PairCredential credential);

  // --- Live video of a direct pair (quillfence_services_live.cpp) ---
  // Each refuses an expired credential ("The paired-device credential has expired.") before anything
  // is made, and the disposed root with "Quillfence services are disposed.".

  // A live peer over the pair's signalling channel whose sessions each lease their relay through
  // createPairedLivePeerDriver; camera video starts balanced and may rise to full. Needs a credential
  // of the live purpose ("A live-pair credential is required for media."); `providers` are the
  // camera side's. The controller must be disposed (and closed) before the root is destroyed.
  std::unique_ptr<LivePeerController> createLivePeerController(const PairCredential &credential,
                                                               const PairedLivePeerProviders &providers);
  std::unique_ptr<LivePeerController> createLivePeerController(const PairCredential &credential);
  // The driver of one paired session over a fresh relay lease of the pair. Relay failures are
  // LivePeerException with the fixed texts; the pairing client is closed on every path, also by
  // dispose() while it waits.
  QCoro::Task<std::unique_ptr<LivePeerDriver>> createPairedLivePeerDriver(PairCredential credential);
  // Over the lease's servers (more than 60 s must be left, else its QuillfenceIceServerLeaseException)
  // or, without a lease, the configured ones.
  std::unique_ptr<WebRtcLivePeerDriver> createLivePeerDriver(const QuillfenceIceServerLease *lease = nullptr) const;
  // The viewer's captures of a paired camera, kept under its pair id and registered with the producer
  // registry. Viewer role and live purpose only ("Viewer captures require a viewer-scoped credential.").
  QCoro::Task<std::unique_ptr<OwnedViewerCaptureService>> createViewerCaptureService(PairCredential credential);
  // Pairing clients waiting for a relay lease right now.
  int pendingRelayLeaseClientCount() const;

  // --- The media context: built on the first request, then shared until disposal ---

  // Each fails with QuillfenceServicesStateError once the root is disposed, also while waiting. A
  // failed build reaches its callers and the next request tries again.
  QCoro::Task<LocalMediaLibrary *> loadMediaLibrary();
  QCoro::Task<MediaRetentionPreferencesStore *> loadMediaRetentionPreferencesStore();
  QCoro::Task<MotionDetectionPreferencesStore *> loadMotionDetectionPreferencesStore();
  // True while the periodic retention pass is scheduled.
  bool retentionMaintenanceScheduled() const;

  // --- Camera Mode: capture, detection, event clips and rolling history ---
  // Motion and sound events are saved under this device's Space camera id once it is enrolled, else
  // under the installation id; rolling history always under the installation id. Each factory below
  // needs an active capture with a local stream (QuillfenceServicesStateError with its fixed text
  // otherwise) and fails with the disposed text once the root is disposed. The alert, clip sharing
  // and background service factories are absent: those features are not built on this installation.

  // True; the clip recorders' 5 s native stop bound is checked against what the recorder accepts.
  bool supportsMotionEventClips() const;
  // A new capture controller over the root's engine, one per Camera Mode visit.
  std::unique_ptr<CameraCaptureController> createCameraCaptureController() const;
  // The engine's onEvent saves the evidence frame in the library first; a failed save reaches the
  // engine and skips `onEvent`.
  QCoro::Task<std::unique_ptr<MotionDetectionEngine>> createMotionDetectionEngine(
      CameraCaptureController &capture, MotionDetectionConfig config, MotionDetectionEngine::OnActivity onActivity,
      MotionDetectionEngine::OnError onError, MotionDetectionEngine::OnEvent onEvent);
  // Synchronous, as the sound controller makes its engines: SoundDetectionStateError for a capture
  // without its one microphone and camera track; the library is found while the engine starts and
  // each event is saved there before `onEvent`.
  std::unique_ptr<SoundDetectionEngine> createSoundDetectionEngine(CameraCaptureController &capture,
                                                                   SoundDetectionConfig config,
                                                                   SoundDetectionEngine::ErrorCallback onError,
                                                                   SoundDetectionEngine::EventCallback onEvent);
  // A 10 s motion clip recorder registered with the producer registry (after the account-deletion
  // quiesce it is closed at once and MediaProducerAdmissionClosedError is thrown).
  QCoro::Task<std::shared_ptr<MotionEventClipRecorder>> createMotionEventClipRecorder(
      CameraCaptureController &capture, std::function<QCoro::Task<>(MotionEventClipException)> onFailure,
      std::function<QCoro::Task<>(MediaLibraryItem)> onSaved);
  QCoro::Task<std::shared_ptr<QuillfenceContinuousLoopRecordingBinding>> createContinuousLoopRecordingBinding(
      CameraCaptureController &capture);

  // --- Checks handed to the account services ---

  // True only when no account, camera, viewer or pair record and no deletion marker exists and the
  // root is live; store failures propagate.
  QCoro::Task<bool> installationIsClear();
  // True while a review-account enrollment of this installation is stored.
  QCoro::Task<bool> reviewEnrollmentConflict();

  // --- Disposal and account-deletion quiesce ---

  bool isDisposed() const;
  // Returns at once; the asynchronous parts finish on their own (see settled()). Only the first call acts.
  void dispose();
  // Completes when the work dispose() started has ended, whatever its outcome. The root must stay
  // alive until then.
  QCoro::Task<> settled();
  // Disposes `services` and destroys it once it has settled (for owners that cannot wait).
  static void releaseWhenSettled(std::unique_ptr<QuillfenceServices> services);
  // First stage: disposes the root and closes every media producer; "service_quiesce_incomplete" on a
  // failure, after which a new call tries again.
  QCoro::Task<> quiesceMediaProducersForAccountDeletion();
  QCoro::Task<> scrubTemporaryFrameResidue();
  // Second stage: brings identities, the durable camera service, media and finally the secret store to
  // rest; single flight; "service_quiesce_incomplete" when any step failed (the store then stays open).
  QCoro::Task<> quiesceForAccountDeletion();
  bool accountDeletionQuiesceInFlight() const;
  // Runs `action` under the secret store's verified-erasure reads.
  QCoro::Task<> withAccountDeletionSecretVerification(std::function<QCoro::Task<>(SecretStoreErasureLease &)> action);

  struct State;

 private:
  void requireLive() const;
  // Closes the pairing clients that wait for a relay lease (disposal and both quiesce stages).
  void closeRelayLeaseClients();
  QCoro::Task<> settleMediaActivity();
  QCoro::Task<> runProducerQuiesce();
  QCoro::Task<> runDeletionDrain();
  std::unique_ptr<BoundedJsonHttpClient> makeHttpClient() const;
  QCoro::Task<detail::QuillfenceMediaContext *> obtainMediaContext();
  QCoro::Task<detail::QuillfenceMediaContext *> loadMediaContext();
  QCoro::Task<detail::QuillfenceMediaContext *> buildMediaContext();
  QCoro::Task<> prepareMediaContext(detail::QuillfenceMediaContext *context);
  QCoro::Task<> closeMediaContext(detail::QuillfenceMediaContext *context);
  // Closes every owned context, each to its end; true when any close failed.
  QCoro::Task<bool> closeOwnedMediaContexts();
  void startRetentionMaintenance(detail::QuillfenceMediaContext *context);
  void stopRetentionMaintenance();
  // Camera Mode.
  QCoro::Task<QString> detectionCameraId();
  QCoro::Task<std::shared_ptr<LocalMediaLibraryDetectionEventStore>> detectionEventStore(MediaLibraryTrigger trigger);

  QuillfenceConfiguration configuration_;
  QuillfenceServicesOptions options_;
  std::shared_ptr<State> state_;

  // Members in construction order; C++ destroys them in reverse.
  std::unique_ptr<PlatformSecretStore> secretStore_;
  std::unique_ptr<QuillfenceMediaProducerRegistry> mediaProducerRegistry_;
  std::unique_ptr<WebRtcFrameCaptureCoordinator> frameCaptureCoordinator_;
  std::unique_ptr<InstallationIdentityRepository> installationIdentityRepository_;
  std::unique_ptr<AppLockPreferencesVault> appLockPreferencesVault_;
  std::unique_ptr<AccountDeviceIdentityRepository> accountDeviceIdentityRepository_;
  std::unique_ptr<AccountBootstrapAttemptVault> accountBootstrapAttemptVault_;
  std::unique_ptr<AccountReviewBootstrapAttemptVault> accountReviewBootstrapAttemptVault_;
  std::unique_ptr<AccountDeletionAttemptVault> accountDeletionAttemptVault_;
  std::unique_ptr<AccountEnrollmentVault> accountEnrollmentVault_;
  std::unique_ptr<AccountSessionVault> accountSessionVault_;
  std::unique_ptr<AccountSpaceSelectionVault> accountSpaceSelectionVault_;
  std::unique_ptr<AccountRecoverySetupAttemptVault> accountRecoverySetupAttemptVault_;
  std::unique_ptr<AccountRecoveryRedemptionAttemptVault> accountRecoveryRedemptionAttemptVault_;
  std::unique_ptr<AccountDeviceTransferSourceAttemptVault> accountDeviceTransferSourceAttemptVault_;
  std::unique_ptr<AccountDeviceTransferAuthorizationVault> accountDeviceTransferAuthorizationVault_;
  std::unique_ptr<InviteCreationAttemptVault> inviteCreationAttemptVault_;
  std::unique_ptr<CameraDeviceIdentityRepository> cameraDeviceIdentityRepository_;
  std::unique_ptr<CameraEnrollmentAttemptVault> cameraEnrollmentAttemptVault_;
  std::unique_ptr<CameraEnrollmentVault> cameraEnrollmentVault_;
  std::unique_ptr<CameraConnectionSessionVault> cameraConnectionSessionVault_;
  std::unique_ptr<CameraRevocationAttemptVault> cameraRevocationAttemptVault_;
  std::unique_ptr<LocalCameraDecommissionAttemptVault> localCameraDecommissionAttemptVault_;
  std::unique_ptr<ViewerLiveSessionAttemptVault> viewerLiveSessionAttemptVault_;
  std::unique_ptr<PairCredentialVault> pairCredentialVault_;
  std::unique_ptr<CameraHealthProbe> cameraHealthProbe_;
  std::unique_ptr<AccountDeletionLocalCleanup> accountDeletionLocalCleanup_;
  std::unique_ptr<ControlPlaneAccountService> controlPlaneAccountService_;
  std::unique_ptr<ControlPlaneAccountDeletionService> controlPlaneAccountDeletionService_;
  std::unique_ptr<ControlPlaneAccountRecoveryService> controlPlaneAccountRecoveryService_;
  std::unique_ptr<ControlPlaneDurableCameraService> controlPlaneDurableCameraService_;
  std::unique_ptr<ControlPlaneHouseholdSharingService> controlPlaneHouseholdSharingService_;
  std::unique_ptr<ControlPlaneAccountTransferService> controlPlaneAccountTransferService_;
  std::unique_ptr<ControlPlaneCameraRevocationService> controlPlaneCameraRevocationService_;
  std::unique_ptr<ControlPlaneLocalCameraDecommissionService> controlPlaneLocalCameraDecommissionService_;
  // The media contexts built over the members above (one live, or leftovers of failed builds still to
  // be closed), and the periodic retention pass over the live one.
  std::vector<std::unique_ptr<detail::QuillfenceMediaContext>> mediaContexts_;
  std::unique_ptr<QTimer> retentionTimer_;
  // Last, so they go first: whatever used them (producers, live peers) has been closed by then, and
  // the engine ends its connections, renderers and recorders before the members they write through.
  std::unique_ptr<GstWebRtcEngine> webRtcEngine_;
  std::unique_ptr<WebRTC> webRtc_;
};

}  // namespace qf
