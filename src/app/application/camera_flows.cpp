/*
 * Runs Camera Mode over the shell: pairing this device as a camera, the camera station page with
 * the services it needs, and the station's enrollment in a Space. The role flow pairs first or
 * takes the stored camera pair, then opens the station; the station calls back here to pair
 * another viewer or to enroll. Each page is awaited until its widget is destroyed, after which the
 * flow checks that it, the runtime and the recovery generation still stand. Closing the station
 * waits for its teardown before the saved media and the pair registry are refreshed.
 */
#include "app/application/camera_flows.h"

#include "app/application/account_flow_pages.h"
#include "app/application/camera_station_page.h"
#include "app/application/paired_devices_shell_port.h"
#include "app/application/events_flows.h"
#include "app/application/quillfence_app_runtime.h"
#include "app/services/quillfence_continuous_loop_recording_binding.h"
#include "app/services/quillfence_services_accounts.h"
#include "app/services/quillfence_services_alerts.h"
#include "app/services/quillfence_services_camera.h"
#include "app/services/quillfence_services_durable_camera.h"
#include "app/services/quillfence_services_cloud_media.h"
#include "app/services/quillfence_services_live.h"
#include "app/services/quillfence_services_media.h"
#include "app/services/quillfence_services_pairing.h"
#include "media/capture/camera_capture_controller.h"
#include "media/cloud_share/camera_encrypted_motion_clip_share_controller.h"
#include "media/motion_alerts/camera_motion_alert_controller.h"
#include "media/recording/motion_event_clip_recorder.h"
#include "network/durable_camera/control_plane_durable_camera_service.h"
#include "network/durable_camera/local_camera_decommission_service.h"
#include "pairing/controller/pairing_controller.h"
#include "presentation/applock/app_lock_controller.h"
#include "presentation/applock/protected_navigator.h"
#include "presentation/pairing/pair_device_screen.h"
#include "presentation/shell/adaptive_shell_controller.h"

namespace qf {

namespace {

// Completes once `widget` is gone (popped, or retired with its navigator on lock).
QCoro::Task<> widgetDestroyed(QPointer<QWidget> widget) {
  // A widget already gone will never emit destroyed, so waiting for the signal would not end.
  if (!widget) co_return;
  SharedOperation<> destroyed;
  // The lambda holds a copy of the operation, which shares its state with the one awaited below,
  // so the signal completes the wait.
  QObject::connect(widget.data(), &QObject::destroyed, [destroyed]() mutable { destroyed.succeed(); });
  co_await destroyed.result();
}

// Pops `page` on a later turn: pages report their end from inside their own handlers.
void popLater(QPointer<ProtectedNavigator> navigator, std::shared_ptr<QPointer<QWidget>> page) {
  // The queued call needs a living receiver.
  if (!navigator) return;
  QMetaObject::invokeMethod(
      navigator.data(),
      [navigator, page] {
        // Both are checked again because a turn has passed. Once the page has gone its slot reads
        // null, so a second close does nothing.
        if (navigator && *page) navigator->popPage(*page);
      },
      Qt::QueuedConnection);
}

QCoro::Task<ContinuousRecordingBinding> loadRollingHistoryBinding(QuillfenceServices *services,
                                                                  QPointer<CameraCaptureController> capture) {
  // The capture is held by a QPointer, so one destroyed before this runs gives a state error and
  // not a dangling reference.
  if (!capture) throw QuillfenceServicesStateError(services_messages::kRollingHistoryRequiresStream);
  co_return continuousRecordingBindingOf(
      co_await services->cameraMode().createContinuousLoopRecordingBinding(*capture));
}

// Only asks whether an enrollment is stored on this device; whether the server still accepts it is
// a separate question.
QCoro::Task<bool> hasStoredCameraEnrollment(QuillfenceServices *services) {
  const std::optional<CameraEnrollment> enrollment =
      co_await services->accounts().controlPlaneDurableCameraService().loadCameraEnrollment();
  co_return enrollment.has_value();
}

// The server no longer authorizes this camera: its Space enrollment is cleared from this device. The
// server still serving it is an answer, not a failure.
QCoro::Task<EndedCameraEnrollmentOutcome> clearEndedCameraEnrollmentOf(QuillfenceServices *services) {
  try {
    co_await services->accounts().controlPlaneLocalCameraDecommissionService().clearEndedCameraAuthority();
  } catch (const ControlPlaneLocalCameraDecommissionServiceException &failure) {
    // Only this code means the camera is still authorized. Any other failure goes on to the
    // caller, so an unreachable server is not taken for an answer.
    if (failure.code() != "camera_authority_not_ended") throw;
    co_return EndedCameraEnrollmentOutcome::stillAuthorized;
  }
  co_return EndedCameraEnrollmentOutcome::cleared;
}

}  // namespace

QuillfenceCameraFlows::QuillfenceCameraFlows(QuillfenceAppRuntime &runtime, QObject *parent)
    : QObject(parent), runtime_(runtime) {}

void QuillfenceCameraFlows::addToShell(AdaptiveShellServices &shell, QPointer<ProtectedNavigator> navigator) {
  // The shell and its pages go with the window's content before the runtime's flows do.
  shell.flows.runCameraRole = [this, navigator] { return runCameraRole(navigator); };
  shell.flows.openCameraStation = [this, navigator] { return openCameraStation(navigator, std::nullopt); };
}

std::optional<PairCredential> QuillfenceCameraFlows::firstStoredCameraCredential() const {
  // The first match in registry order, whatever the credential's purpose; the role flow checks the
  // purpose itself.
  for (const PairCredential &credential : runtime_.pairedDevices().state().credentials) {
    if (credential.role() == PairingRole::camera) return credential;
  }
  return std::nullopt;
}

QCoro::Task<QuillfenceCameraFlows::CameraPairingOutcome> QuillfenceCameraFlows::runCameraPairingPage(
    QPointer<ProtectedNavigator> navigator, bool offerExistingCamera) {
  // Shared with the callbacks below, which fill it while the page is open. It stays empty if the
  // page is cancelled or cannot be shown.
  auto outcome = std::make_shared<CameraPairingOutcome>();
  if (!navigator || !runtime_.acceptsFlows()) co_return *outcome;
  auto page = std::make_shared<QPointer<QWidget>>();
  const auto close = [navigator, page] { popLater(navigator, page); };
  PairDeviceScreenConfig config;
  // Ownership moves into the screen with the config, so a plain pointer is taken for the
  // connection below.
  config.controller = runtime_.services().pairing().createPairingController();
  // The screen disposes its controller when it goes; the credential of a completed pairing is kept here.
  PairingController *controller = config.controller.get();
  // The controller is also the connection's context, so the connection ends with it and the
  // captured pointer cannot outlive its object.
  QObject::connect(controller, &PairingController::stateChanged, controller, [controller, outcome] {
    const PairingState &state = controller->state();
    // Copied as soon as the pairing completes, because the controller and its state are gone by
    // the time the page's end is noticed.
    if (state.phase == PairingPhase::paired && state.credential) outcome->credential = state.credential;
  });
  config.mode = PairingMode::cameraOffer;
  config.purpose = PairingPurpose::legacyLive;
  // Both endings only close the page; the outcome tells them apart by whether it holds a
  // credential.
  config.onCancelled = close;
  config.onPaired = close;
  config.scanQrCode = runtime_.pairingQrScanLauncher();
  config.simpleFlow = true;
  // Without a stored camera pair the callback stays unset.
  if (offerExistingCamera) {
    config.onStartExistingCamera = [outcome, page, close] {
      // The choice is recorded first, then the pairing in progress is cancelled, then the page
      // closes. The caller looks at this flag before any new credential.
      outcome->existingCameraChosen = true;
      if (auto *screen = qobject_cast<PairDeviceScreen *>(page->data())) screen->controller()->cancel();
      close();
    };
  }
  auto *screen = new PairDeviceScreen(std::move(config));
  screen->setObjectName(QStringLiteral("pair-camera-screen"));
  *page = screen;
  navigator->push(screen);
  // Completes on a lock too, since the navigator then retires the page; the outcome holds whatever
  // was reached by then.
  co_await widgetDestroyed(screen);
  co_return *outcome;
}

QCoro::Task<> QuillfenceCameraFlows::runCameraRole(QPointer<ProtectedNavigator> navigator) {
  // The shell has refreshed the registry and holds its busy flag while this runs.
  if (!navigator || !runtime_.acceptsFlows()) co_return;
  QPointer<QuillfenceCameraFlows> self = this;
  const quint64 generation = runtime_.recoveryGeneration();
  // Taken before the page opens, so the choice offered there and the credential used afterwards
  // are the same pair.
  const std::optional<PairCredential> existing = firstStoredCameraCredential();
  const CameraPairingOutcome outcome = co_await runCameraPairingPage(navigator, existing.has_value());
  if (!self || !runtime_.acceptsFlows() || generation != runtime_.recoveryGeneration() || !navigator) co_return;
  // Choosing the existing camera wins over a pairing; otherwise it is the new credential, which is
  // empty after a cancel.
  const std::optional<PairCredential> credential = outcome.existingCameraChosen ? existing : outcome.credential;
  // Anything but a live camera pair leaves the role screen as it is; the pairing screen reported
  // its own failures.
  if (!credential || credential->role() != PairingRole::camera || credential->purpose() != PairingPurpose::legacyLive) {
    co_return;
  }
  // Awaited, so the role flow, and with it the shell's busy state, lasts until the station has
  // closed.
  co_await openCameraStation(navigator, credential);
}

// Fills the station's table of functions so that the page needs no access to the runtime. The
// lambdas capture service pointers, not this object, and can therefore be called without a check
// of self.
CameraStationServices QuillfenceCameraFlows::cameraStationServices() {
  // The station's pages go with the runtime's content, and the runtime awaits their teardown before
  // its root is disposed, so the root outlives every call made through these functions.
  QuillfenceServices *services = &runtime_.services();
  QuillfenceCameraModeServices *camera = &services->cameraMode();
  CameraStationServices station;
  station.createCaptureController = [camera] { return camera->createCameraCaptureController(); };
  station.createSoundDetectionEngine = [camera](CameraCaptureController &capture, SoundDetectionConfig config,
                                                SoundDetectionEngine::EventCallback onEvent,
                                                SoundDetectionEngine::ErrorCallback onError) {
    // The two sides order their callbacks differently: the station gives the event callback first,
    // while the service takes the error callback first.
    return camera->createSoundDetectionEngine(capture, std::move(config), std::move(onError), std::move(onEvent));
  };
  station.createMotionDetectionEngine =
      [camera](CameraCaptureController &capture, MotionDetectionConfig config, MotionDetectionEngine::OnEvent onEvent,
               MotionDetectionEngine::OnActivity onActivity, MotionDetectionEngine::OnError onError) {
        // Reordered as well: event, activity, error come in, and activity, error, event go out.
        return camera->createMotionDetectionEngine(capture, std::move(config), std::move(onActivity),
                                                   std::move(onError), std::move(onEvent));
      };
  // Where clips are not supported the function stays empty, which is how the station can tell.
  if (camera->supportsMotionEventClips()) {
    station.createMotionEventClipRecorder = [camera](CameraCaptureController &capture,
                                                     std::function<QCoro::Task<>(MediaLibraryItem)> onSaved,
                                                     std::function<QCoro::Task<>(MotionEventClipException)> onFailure) {
      return camera->createMotionEventClipRecorder(capture, std::move(onFailure), std::move(onSaved));
    };
  }
  station.createContinuousRecordingBinding = [services](CameraCaptureController &capture) {
    // The reference becomes a QPointer here, since the binding is made in a coroutine that checks
    // the capture is still there.
    return loadRollingHistoryBinding(services, &capture);
  };
  QuillfenceMotionAlertServices *alerts = &services->motionAlerts();
  station.createMotionAlertController = [alerts] { return alerts->createCameraMotionAlertController(); };
  QuillfenceCloudMediaServices *cloudMedia = &services->cloudMedia();
  station.createEncryptedMotionClipShareController = [cloudMedia] {
    return cloudMedia->createEncryptedMotionClipShareController();
  };
  station.loadMotionDetectionPreferencesStore = [services] {
    return services->media().loadMotionDetectionPreferencesStore();
  };
  QPointer<AppLockController> appLock = &runtime_.appLock();
  // With the lock controller gone the answer is no, so content stays closed when in doubt.
  station.contentAccessAllowed = [appLock] { return appLock && appLock->state().contentAccessible(); };
  // Moves the station's three callbacks, the local stream and the two for remote control, into the
  // provider set the live service expects.
  station.createPublisherPeer = [services](const PairCredential &credential, LivePeerControllerOptions options) {
    PairedLivePeerProviders providers;
    providers.localMediaStreamProvider = std::move(options.localMediaStreamProvider);
    providers.remoteCameraControlAvailabilityProvider = std::move(options.remoteCameraControlAvailabilityProvider);
    providers.remoteCameraControlHandler = std::move(options.remoteCameraControlHandler);
    return services->live().createLivePeerController(credential, providers);
  };
  station.pairedLinkEnded = [services](PairCredential credential) {
    return services->pairing().isPairEndedAtService(std::move(credential));
  };
  station.createDurableLiveRuntime = [services](LiveLocalMediaStreamProvider stream,
                                                RemoteCameraControlAvailabilityProvider availability,
                                                RemoteCameraControlHandler handler) {
    // Braced initialization fills the members in order: stream, availability, handler.
    return services->durableCameraLive().createDurableCameraLiveRuntime(
        DurableCameraStationProviders{std::move(stream), std::move(availability), std::move(handler)});
  };
  return station;
}

QCoro::Task<> QuillfenceCameraFlows::openCameraStation(QPointer<ProtectedNavigator> navigator,
                                                       std::optional<PairCredential> pairedCredential) {
  if (!navigator || !runtime_.acceptsFlows()) co_return;
  QPointer<QuillfenceCameraFlows> self = this;
  const quint64 generation = runtime_.recoveryGeneration();
  // Without a credential from the role flow, this device's first stored camera pair (if any).
  if (!pairedCredential) pairedCredential = firstStoredCameraCredential();
  auto page = std::make_shared<QPointer<QWidget>>();
  CameraStationScreenConfig config;
  config.services = cameraStationServices();
  // Pairing from inside the station puts the same pairing page on top of it, without the offer of
  // an existing camera. An empty answer means no pairing was completed.
  config.services.pairViewer = [self, navigator]() -> QCoro::Task<std::optional<PairCredential>> {
    if (!self) co_return std::nullopt;
    const CameraPairingOutcome outcome = co_await self->runCameraPairingPage(navigator, false);
    co_return outcome.credential;
  };
  QuillfenceServices *services = &runtime_.services();
  config.services.hasCameraEnrollment = [services] { return hasStoredCameraEnrollment(services); };
  config.services.clearEndedCameraEnrollment = [services] { return clearEndedCameraEnrollmentOf(services); };
  config.services.enrollInSpace = [self, navigator](QString cameraName) {
    // The station can ask after the flows have gone, and is told by an error and not by a false,
    // which would mean an enrollment that did not complete.
    if (!self) throw QuillfenceServicesStateError(services_messages::kDisposed);
    return self->enrollInSpace(navigator, std::move(cameraName));
  };
  config.pairedCredential = pairedCredential;
  config.onClosed = [navigator, page] { popLater(navigator, page); };
  // The page shares stationCloses_, the list of running closes that settled() waits for.
  auto *stationPage = new CameraStationPage(std::move(config), stationCloses_);
  *page = stationPage;
  // The station decides whether a back gesture may pop it, so it can finish its own work first.
  navigator->push(stationPage, [stationPage] { return stationPage->requestBack(); });

  SharedOperation<> closed;
  QObject::connect(stationPage, &QObject::destroyed, [closed]() mutable { closed.succeed(); });
  co_await closed.result();
  if (!self) co_return;
  // The page being gone does not mean its teardown is over. Waiting here lets the refreshes below
  // see what the station left behind.
  co_await settled();
  if (!self || !runtime_.acceptsFlows() || generation != runtime_.recoveryGeneration()) co_return;
  // Camera Mode may have saved media; a pair made or revoked there shows in the registry.
  runtime_.eventsFlows().refreshSavedMedia();
  // Skipped when the runtime has moved on, since the registry read would then belong to another
  // generation.
  co_await runtime_.pairedDevices().refreshAfterMutation();
}

// The camera's side of an enrollment. It throws when it cannot start, answers false when the
// pairing gave no usable credential, and otherwise reports how the enrollment ended.
QCoro::Task<bool> QuillfenceCameraFlows::enrollInSpace(QPointer<ProtectedNavigator> navigator, QString cameraName) {
  QPointer<QuillfenceCameraFlows> self = this;
  if (!navigator || !runtime_.acceptsFlows()) throw QuillfenceServicesStateError(services_messages::kDisposed);
  const quint64 generation = runtime_.recoveryGeneration();
  const std::optional<PairCredential> credential =
      co_await runAccountPairingPage(runtime_, navigator, PairingMode::cameraOffer, PairingPurpose::cameraEnrollment,
                                     QStringLiteral("camera-enrollment-offer-screen"));
  // self comes first because runtime_ is a member. This device offered, so it must hold the camera
  // role.
  if (!self || !navigator || generation != runtime_.recoveryGeneration() || !credential ||
      credential->role() != PairingRole::camera || credential->purpose() != PairingPurpose::cameraEnrollment) {
    co_return false;
  }
  // No member is read after this wait, so self needs no further check.
  const RemoteCameraEnrollmentPhase phase =
      co_await runRemoteCameraEnrollmentPage(runtime_, navigator, *credential, cameraName, enrollmentTeardowns_);
  // An enrollment saved on the camera without the owner's confirmation counts as done for the
  // station, just like a complete one.
  co_return phase == RemoteCameraEnrollmentPhase::complete ||
      phase == RemoteCameraEnrollmentPhase::savedWithoutOwnerConfirmation;
}

QCoro::Task<> QuillfenceCameraFlows::settled() {
  // Failures are swallowed here and in the loop, because one failed teardown must not keep the
  // others from being awaited.
  try {
    co_await enrollmentTeardowns_->settled();
  } catch (...) {
  }
  // A copy, since the list can grow during a wait, and that would invalidate the loop's iterators.
  const std::vector<SharedOperation<>> closes = *stationCloses_;
  for (const SharedOperation<> &close : closes) {
    try {
      co_await close.result();
    } catch (...) {
    }
  }
}

}  // namespace qf
