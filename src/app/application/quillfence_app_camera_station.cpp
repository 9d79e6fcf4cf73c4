// Camera Mode as a page of the application: the station screen over the root's Camera Mode
// factories, hosted so that whatever removes the page (the station's own close, a lock that
// retires the navigator, the runtime's disposal) lets the station finish its teardown before the
// screen is deleted, and the runtime awaits that teardown before its root goes.
#include "app/application/paired_devices_shell_port.h"
#include "app/application/quillfence_app.h"
#include "app/services/quillfence_services_camera.h"
#include "app/services/quillfence_services_live.h"
#include "app/services/quillfence_continuous_loop_recording_binding.h"
#include "app/services/quillfence_services_media.h"
#include "media/capture/camera_capture_controller.h"
#include "media/recording/motion_event_clip_recorder.h"
#include "presentation/applock/app_lock_controller.h"
#include "presentation/applock/protected_navigator.h"
#include "presentation/camera_station/camera_station_screen.h"

#include <QVBoxLayout>

#include <algorithm>

namespace qf {

namespace {

QCoro::Task<> closeStationThenDelete(QPointer<CameraStationScreen> screen) {
  if (!screen) co_return;
  try {
    co_await screen->close();
  } catch (...) {
    // The station reports its own teardown failures; the screen still goes.
  }
  if (screen) screen->deleteLater();
}

class CameraStationPage final : public QWidget {
 public:
  CameraStationPage(CameraStationScreenConfig config, std::shared_ptr<std::vector<SharedOperation<>>> closes)
      : closes_(std::move(closes)) {
    setObjectName(QStringLiteral("camera-station-page"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    screen_ = new CameraStationScreen(std::move(config), this);
    layout->addWidget(screen_);
  }

  // Escape and back ask the station first: while it serves, a back asks to stop Camera Mode instead.
  bool requestBack() { return !screen_ || screen_->requestBack(); }

  ~CameraStationPage() override {
    if (!screen_) return;
    // The screen leaves the page before the page goes and is deleted once its close has ended.
    CameraStationScreen *screen = screen_;
    screen->hide();
    screen->setParent(nullptr);
    std::erase_if(*closes_, [](const SharedOperation<> &close) { return close.isSettled(); });
    closes_->push_back(SharedOperation<>::start([screen] { return closeStationThenDelete(screen); }));
  }

 private:
  std::shared_ptr<std::vector<SharedOperation<>>> closes_;
  QPointer<CameraStationScreen> screen_;
};

QCoro::Task<ContinuousRecordingBinding> loadRollingHistoryBinding(QuillfenceServices *services,
                                                                  QPointer<CameraCaptureController> capture) {
  if (!capture) throw QuillfenceServicesStateError(services_messages::kRollingHistoryRequiresStream);
  co_return continuousRecordingBindingOf(
      co_await services->cameraMode().createContinuousLoopRecordingBinding(*capture));
}

}  // namespace

CameraStationServices QuillfenceApp::cameraStationServices() {
  // The station's pages go with the runtime's content, and the runtime awaits their teardown before
  // its root is disposed, so the root outlives every call made through these functions.
  QuillfenceServices *services = services_.get();
  CameraStationServices station;
  station.createCaptureController = [services] { return services->cameraMode().createCameraCaptureController(); };
  station.createSoundDetectionEngine = [services](CameraCaptureController &capture, SoundDetectionConfig config,
                                                  SoundDetectionEngine::EventCallback onEvent,
                                                  SoundDetectionEngine::ErrorCallback onError) {
    return services->cameraMode().createSoundDetectionEngine(capture, std::move(config), std::move(onError),
                                                             std::move(onEvent));
  };
  station.createMotionDetectionEngine =
      [services](CameraCaptureController &capture, MotionDetectionConfig config, MotionDetectionEngine::OnEvent onEvent,
                 MotionDetectionEngine::OnActivity onActivity, MotionDetectionEngine::OnError onError) {
        return services->cameraMode().createMotionDetectionEngine(capture, std::move(config), std::move(onActivity),
                                                                  std::move(onError), std::move(onEvent));
      };
  if (services->cameraMode().supportsMotionEventClips()) {
    station.createMotionEventClipRecorder = [services](
                                                CameraCaptureController &capture,
                                                std::function<QCoro::Task<>(MediaLibraryItem)> onSaved,
                                                std::function<QCoro::Task<>(MotionEventClipException)> onFailure) {
      return services->cameraMode().createMotionEventClipRecorder(capture, std::move(onFailure), std::move(onSaved));
    };
  }
  station.createContinuousRecordingBinding = [services](CameraCaptureController &capture) {
    return loadRollingHistoryBinding(services, &capture);
  };
  station.loadMotionDetectionPreferencesStore = [services] {
    return services->media().loadMotionDetectionPreferencesStore();
  };
  QPointer<AppLockController> appLock = appLock_.get();
  station.contentAccessAllowed = [appLock] { return appLock && appLock->state().contentAccessible(); };
  station.createPublisherPeer = [services](const PairCredential &credential, LivePeerControllerOptions options) {
    PairedLivePeerProviders providers;
    providers.localMediaStreamProvider = std::move(options.localMediaStreamProvider);
    providers.remoteCameraControlAvailabilityProvider = std::move(options.remoteCameraControlAvailabilityProvider);
    providers.remoteCameraControlHandler = std::move(options.remoteCameraControlHandler);
    return services->live().createLivePeerController(credential, providers);
  };
  return station;
}

QCoro::Task<> QuillfenceApp::openCameraStation(QPointer<ProtectedNavigator> navigator,
                                               std::optional<PairCredential> pairedCredential) {
  if (!navigator || disposed_ || !services_ || services_->isDisposed()) co_return;
  QPointer<QuillfenceApp> self = this;
  const quint64 generation = runtimeGeneration_;
  // Without a credential from the role flow, this device's first stored camera pair (if any).
  if (!pairedCredential) pairedCredential = firstStoredCameraCredential();
  auto page = std::make_shared<QPointer<QWidget>>();
  CameraStationScreenConfig config;
  config.services = cameraStationServices();
  config.services.pairViewer = [self, navigator]() -> QCoro::Task<std::optional<PairCredential>> {
    if (!self) co_return std::nullopt;
    const CameraPairingOutcome outcome = co_await self->runCameraPairingPage(navigator, false);
    co_return outcome.credential;
  };
  config.pairedCredential = pairedCredential;
  config.onClosed = [navigator, page] {
    QMetaObject::invokeMethod(
        navigator.data(),
        [navigator, page] {
          if (navigator && *page) navigator->popPage(*page);
        },
        Qt::QueuedConnection);
  };
  auto *stationPage = new CameraStationPage(std::move(config), cameraStationCloses_);
  *page = stationPage;
  navigator->push(stationPage, [stationPage] { return stationPage->requestBack(); });

  SharedOperation<> closed;
  QObject::connect(stationPage, &QObject::destroyed, [closed]() mutable { closed.succeed(); });
  co_await closed.result();
  co_await settleCameraStations();
  if (!self || disposed_ || generation != runtimeGeneration_ || !pairedDevicesPort_) co_return;
  // A pair made or revoked in Camera Mode shows in the registry. No local library controller is
  // built on this installation's application object, so there is nothing else to refresh.
  co_await pairedDevicesPort_->refreshAfterMutation();
}

QCoro::Task<> QuillfenceApp::settleCameraStations() {
  const std::vector<SharedOperation<>> closes = *cameraStationCloses_;
  for (const SharedOperation<> &close : closes) {
    try {
      co_await close.result();
    } catch (...) {
    }
  }
}

}  // namespace qf
