/*
 * Builds a whole camera station in an offscreen window and gives tests the means to work it.
 * services() makes factories that point at the rig's own engine, library, stores and wake lock; a
 * test may replace some of them and hands the result to show(), which creates the screen inside
 * the window. From then on widgets are found by object name, and settle() or a poll is needed
 * after a change before reading them. screen() is null before show() and after closeScreen(). The
 * destructor closes the screen before the library and its protector, since the controllers still
 * use them.
 */
#pragma once
// The camera station as a person meets it on Qt's offscreen platform: the real engine whose test
// patterns stand in for the camera and microphone, the real capture, sound, motion, event clip and
// rolling history controllers, a real encrypted media library in a temporary root with the real
// preference store, and the real clip recorder and store. Motion is analysed over a frame source
// that alternates two pictures with a moved block, so the motion pipeline sees motion every sample.
// The display wake lock records its calls (the desktop's screen saver is not in the test session).
#include "media/capture/camera_capture_controller.h"
#include "media/frame_capture/frame_capture_coordinator.h"
#include "media/motion/motion_test_frames.h"
#include "media/recording/motion_event_clip_recorder.h"
#include "media/recording/webrtc_motion_event_clip_native_adapter.h"
#include "media/sound/sound_detection_factory.h"
#include "media/wake/camera_display_wake_lock.h"
#include "presentation/camera_station/camera_station_controller.h"
#include "presentation/camera_station/camera_station_screen.h"
#include "presentation/common/quillfence_theme.h"
#include "storage/capture/local_media_library_motion_clip_store.h"
#include "storage/preferences/motion_detection_preferences_store.h"

#include "support/media_library_fixture.h"
#include "support/test_helpers.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QTemporaryDir>

#include <memory>

namespace qf::testing {

// Kept by the rig for its whole life, so the state and counts stay readable after the screen has
// dropped its own lock.
class RecordingWakeLock final : public CameraDisplayWakeLock {
 public:
  QCoro::Task<> enable() override {
    enabled = true;
    ++enables;
    co_return;
  }
  QCoro::Task<> disable() override {
    enabled = false;
    ++disables;
    co_return;
  }
  bool enabled = false;
  int enables = 0;
  int disables = 0;
};

// Two pictures with a block in different places, handed out in turn: every comparison sees motion.
class AlternatingMotionFrames final : public MotionEncodedFrameSource {
 public:
  QCoro::Task<QByteArray> captureEncodedFrame(std::int64_t) override {
    // The counter is read before it goes up: the first picture uses 0.6, the second 0.1, the third
    // 0.6 again. The requested argument is ignored, so neighbouring captures differ whatever is
    // asked for.
    const bool odd = (captures_++ % 2) == 1;
    co_return encodeMotionTestImage(rectangleMotionImage(320, 180, odd ? 0.1 : 0.6, odd ? 0.1 : 0.6, 0.3, 0.3), "PNG");
  }
  QCoro::Task<> close() override { co_return; }

 private:
  int captures_ = 0;
};

// Generated picture and sound instead of devices, nothing played aloud, and a camera of at most
// 640 x 480 to keep the work small.
inline GstWebRtcEngineConfiguration stationTestPatterns() {
  GstWebRtcEngineConfiguration configuration;
  configuration.captureSource = GstWebRtcEngineConfiguration::CaptureSource::testPatterns;
  configuration.audioOutput = false;
  configuration.testCameraMaximumSize = std::pair{640, 480};
  return configuration;
}

class CameraStationRig {
 public:
  // The library is reconciled before a controller can use it. The palette is set on the window
  // because the screen, as its child, inherits it.
  CameraStationRig() {
    waitForTask(media_.library().reconcile());
    window_.setPalette(QuillfenceTheme::dark().palette());
  }

  // The order matters: the screen's controllers may still write clips, so they go first; then the
  // library comes to rest, and only then is the protector closed.
  ~CameraStationRig() {
    closeScreen();
    waitForTask(media_.library().quiesce());
    waitForTask(media_.protector().close());
  }

  // The factories hold plain pointers to rig members, so they must not be used once the rig is
  // gone. They are returned by value, and a test can replace one without touching another test's
  // set.
  CameraStationServices services() {
    CameraStationServices services;
    WebRTC *webrtc = &webrtc_;
    WebRtcFrameCaptureCoordinator *coordinator = &coordinator_;
    services.createCaptureController = [webrtc] { return createCameraCaptureController(*webrtc); };
    services.createSoundDetectionEngine = [webrtc, coordinator](CameraCaptureController &capture,
                                                                SoundDetectionConfig config,
                                                                SoundDetectionEngine::EventCallback onEvent,
                                                                SoundDetectionEngine::ErrorCallback onError) {
      return createSoundDetectionEngine(capture, *webrtc, *coordinator, std::move(config), std::move(onEvent),
                                        std::move(onError));
    };
    // The capture controller is left unused, because the frames are generated and do not come from
    // the camera's stream.
    services.createMotionDetectionEngine = [this](CameraCaptureController &, MotionDetectionConfig config,
                                                  MotionDetectionEngine::OnEvent onEvent,
                                                  MotionDetectionEngine::OnActivity onActivity,
                                                  MotionDetectionEngine::OnError onError) {
      return makeMotionEngine(this, std::move(config), std::move(onEvent), std::move(onActivity), std::move(onError));
    };
    services.createMotionEventClipRecorder = [this](CameraCaptureController &capture,
                                                    std::function<QCoro::Task<>(MediaLibraryItem)> onSaved,
                                                    std::function<QCoro::Task<>(MotionEventClipException)> onFailure) {
      return makeClipRecorder(this, &capture, std::move(onSaved), std::move(onFailure));
    };
    MotionDetectionPreferencesStore *preferences = &preferences_;
    services.loadMotionDetectionPreferencesStore = [preferences] { return yieldStore(preferences); };
    RecordingWakeLock *wakeLock = wakeLock_.get();
    // The station takes ownership of the lock it is given, so it gets a fresh forwarder while the
    // recording one stays with the rig.
    services.createDisplayWakeLock = [wakeLock]() -> std::unique_ptr<CameraDisplayWakeLock> {
      return std::make_unique<ForwardingWakeLock>(wakeLock);
    };
    return services;
  }

  // The capture factory decides whose services are used: if it is empty, the whole argument is
  // ignored in favour of the rig's own set. Tests therefore start from services() and change that.
  CameraStationScreen *show(QSize size = QSize(1200, 820), CameraStationServices services = {},
                            std::optional<PairCredential> pairedCredential = std::nullopt) {
    CameraStationScreenConfig config;
    config.services = services.createCaptureController ? std::move(services) : this->services();
    config.pairedCredential = std::move(pairedCredential);
    config.onClosed = [this] { ++closedCount; };
    // The screen is a child of the window, but closeScreen() deletes it earlier, once its work has
    // ended.
    screen_ = new CameraStationScreen(std::move(config), &window_);
    window_.resize(size);
    screen_->setGeometry(0, 0, size.width(), size.height());
    window_.show();
    // The offscreen platform has no focus changes of its own: the application is in front.
    screen_->controller()->handleApplicationState(Qt::ApplicationActive);
    return screen_;
  }

  // The window has no layout for the screen, so both sizes are set by hand. Needs a shown screen.
  void resize(QSize size) {
    window_.resize(size);
    screen_->setGeometry(0, 0, size.width(), size.height());
    settle();
  }

  // Lets pending layouts and repaints run (the controls are rebuilt on every change).
  void settle() {
    // Runs for the full 150 ms. Layout requests still queued are then delivered, and the last pass
    // handles the repaints they cause.
    processUntil([] { return false; }, std::chrono::milliseconds(150));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
  }

  // Waits for the screen's own closing before deleting it. Clearing the pointer makes a second
  // call, such as the destructor's, do nothing.
  void closeScreen() {
    if (!screen_) return;
    waitForTask(screen_->close());
    delete screen_;
    screen_ = nullptr;
  }

  // The type is part of the match: a label asked for as a button gives null. Dialogs parented
  // inside the window are found too.
  template <typename T = QWidget>
  T *named(const QString &name) {
    return window_.findChild<T *>(name);
  }
  QString text(const QString &name) {
    auto *label = named<QLabel>(name);
    return label ? label->text() : QString();
  }
  QString buttonText(const QString &name) {
    auto *button = named<QAbstractButton>(name);
    return button ? button->text() : QString();
  }
  bool shown(const QString &name) {
    QWidget *widget = named(name);
    return widget && widget->isVisibleTo(&window_);
  }
  // The dialog of that name once it is open.
  QDialog *openDialog(const QString &name) {
    // An answered dialog can linger hidden under the same name, so visible ones are looked for.
    // Null means that none opened in time.
    QDialog *dialog = nullptr;
    processUntil([&] {
      for (auto *candidate : window_.findChildren<QDialog *>(name)) {
        if (candidate->isVisible()) dialog = candidate;
      }
      return dialog != nullptr;
    });
    return dialog;
  }

  QWidget &window() { return window_; }
  CameraStationScreen *screen() const { return screen_; }
  GstWebRtcEngine &engine() { return engine_; }
  WebRTC &webrtc() { return webrtc_; }
  RecordingWakeLock &wakeLock() { return *wakeLock_; }
  MediaLibraryFixture &media() { return media_; }
  int closedCount = 0;

 private:
  class ForwardingWakeLock final : public CameraDisplayWakeLock {
   public:
    explicit ForwardingWakeLock(RecordingWakeLock *target) : target_(target) {}
    QCoro::Task<> enable() override { return target_->enable(); }
    QCoro::Task<> disable() override { return target_->disable(); }

   private:
    RecordingWakeLock *target_;
  };

  // This and the two functions below are coroutines with parameters instead of capturing lambdas:
  // parameters are kept in the coroutine's own frame, while captures live in the lambda object.
  static QCoro::Task<MotionDetectionPreferencesStore *> yieldStore(MotionDetectionPreferencesStore *store) {
    co_return store;
  }

  static QCoro::Task<std::unique_ptr<MotionDetectionEngine>> makeMotionEngine(
      CameraStationRig *, MotionDetectionConfig config, MotionDetectionEngine::OnEvent onEvent,
      MotionDetectionEngine::OnActivity onActivity, MotionDetectionEngine::OnError onError) {
    co_return std::make_unique<MotionDetectionEngine>(std::move(config), std::make_unique<AlternatingMotionFrames>(),
                                                      std::move(onEvent), std::move(onActivity), std::move(onError));
  }

  static QCoro::Task<std::shared_ptr<MotionEventClipRecorder>> makeClipRecorder(
      CameraStationRig *rig, CameraCaptureController *capture, std::function<QCoro::Task<>(MediaLibraryItem)> onSaved,
      std::function<QCoro::Task<>(MotionEventClipException)> onFailure) {
    MotionEventClipRecorder::Callbacks callbacks;
    // Both callbacks ask the controller for its stream at the time of the call, so a stream from
    // before a privacy pause no longer counts as current after a new one has started.
    callbacks.readCurrentStream = [capture]() { return capture->localStream(); };
    callbacks.isCurrentStream = [capture](const MediaStreamPtr &stream) { return capture->localStream() == stream; };
    callbacks.onSaved = std::move(onSaved);
    callbacks.onFailure = std::move(onFailure);
    callbacks.onUnquiescedNativeStart = []() -> QCoro::Task<> { co_return; };
    co_return std::make_shared<MotionEventClipRecorder>(std::move(callbacks), &rig->adapter_, &rig->store_);
  }

  // Members are built in this order and destroyed in reverse: folders before the library and
  // coordinator that use them, the engine before what is built on it.
  QTemporaryDir dir_;
  QTemporaryDir frames_;
  MediaLibraryFixture media_{dir_.filePath(QStringLiteral("quillfence-media-v1"))};
  GstWebRtcEngine engine_{stationTestPatterns()};
  WebRTC webrtc_{engine_};
  WebRtcFrameCaptureCoordinator coordinator_{[this] {
    WebRtcFrameCaptureCoordinator::Seams seams;
    const QString path = frames_.path();
    seams.temporaryDirectory = [path]() { return path; };
    return seams;
  }()};
  WebRtcMotionEventClipNativeAdapter adapter_{webrtc_};
  LocalMediaLibraryMotionClipStore store_{&media_.library(), &media_.fileSystem(), QStringLiteral("station-camera")};
  MotionDetectionPreferencesStore preferences_{&media_.fileSystem()};
  std::unique_ptr<RecordingWakeLock> wakeLock_ = std::make_unique<RecordingWakeLock>();
  QWidget window_;
  CameraStationScreen *screen_ = nullptr;
};

}  // namespace qf::testing
