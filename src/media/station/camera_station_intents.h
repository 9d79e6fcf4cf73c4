#pragma once
// The camera station's intent machine. Every input that changes what Camera Mode should be doing
// records the wish at once, makes the cheap cut-offs synchronously and queues one transition; the
// transitions run one at a time, and each re-checks its generation and the desired intent after
// every await, leaving the rest to a newer transition. `stopped` is terminal. UI thread only.
#include "core/async/shared_operation.h"
#include "core/serial_operation_queue.h"
#include "live/contract/live_signaling_port.h"
#include "media/station/camera_station_ports.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>

namespace qf {

enum class CameraStationDesiredIntent { visible, lifecycleSuspended, privacyPaused, stopped };

namespace station_reason {
inline const QString kCameraModeStopped = QStringLiteral("camera-mode-stopped");
inline const QString kCameraScreenDisposed = QStringLiteral("camera-screen-disposed");
inline const QString kBackgroundServiceStop = QStringLiteral("android-background-service-stop");
inline const QString kBackgroundProtectionLost = QStringLiteral("background-protection-lost");
inline const QString kSoundReleaseUnconfirmed = QStringLiteral("sound-monitor-release-unconfirmed");
inline const QString kBackgroundMicrophoneUpdateFailed = QStringLiteral("background-microphone-update-failed");
inline const QString kBackgroundMicrophoneRollbackFailed = QStringLiteral("background-microphone-rollback-failed");
inline const QString kPrivacyShutterClosed = QString::fromLatin1(kPrivacyPauseHangupReason);
inline const QString kLifecycleSuspended = QStringLiteral("camera-lifecycle-suspended");
inline const QString kIntentSuperseded = QStringLiteral("station-intent-superseded");
inline const QString kPublisherReplaced = QStringLiteral("publisher-replaced");
inline const QString kPublisherStartFailed = QStringLiteral("publisher-start-failed");
inline const QString kPublisherRearmed = QStringLiteral("publisher-rearmed");
}  // namespace station_reason

// Whether Camera Mode counts the application as resumed. On the desktop a window that is shown but not
// focused is inactive; a camera keeps serving then (a person at the machine uses other windows), and
// only a hidden or suspended application leaves the station.
bool cameraStationResumed(Qt::ApplicationState state);

class CameraStationIntentMachine : public QObject {
  Q_OBJECT

 public:
  // `lifecycleVisible`: the application is resumed and App Lock lets content be shown.
  CameraStationIntentMachine(std::shared_ptr<CameraStationPorts> ports, bool lifecycleVisible,
                             QObject *parent = nullptr);
  ~CameraStationIntentMachine() override;

  // Queues the first transition, with generation 0.
  QCoro::Task<> begin();

  // Application lifecycle: a shown window (focused or not, see cameraStationResumed) means resumed;
  // App Lock decides whether content may be shown.
  void handleApplicationState(Qt::ApplicationState state);
  void requestLifecycleTransition(bool visible);
  QCoro::Task<> togglePrivacy(bool paused);
  QCoro::Task<> retryCamera();
  // The new station generation, or nothing when disposed or already stopping.
  std::optional<qint64> recordStoppedIntent(const QString &reason);
  // Every caller can await the end of Camera Mode: a repeated stop returns the current tail.
  QCoro::Task<> stopCameraMode(const QString &reason);
  // Completes when every transition queued so far has ended; never fails.
  QCoro::Task<> transitionTail() const;

  void setBackgroundPreference(bool preferred);
  // A background-mode switch in progress; the suspended intent waits for it.
  void setBackgroundModeOperation(std::optional<SharedOperation<>> operation);

  // Tears down in a fixed order; the returned task ends when the controllers are closed and
  // disposed. Calling it again returns the same teardown.
  QCoro::Task<> dispose();

  CameraStationDesiredIntent desiredIntent() const;
  bool desiredDetectionActive() const;
  bool desiredPublisherActive() const;
  bool isDisposed() const { return disposed_; }
  bool isStopRequested() const { return stopRequested_; }
  bool isPrivacyPauseRequested() const { return privacyPauseRequested_; }
  bool isLifecycleVisible() const { return lifecycleVisible_; }
  bool backgroundModePreferred() const { return backgroundModePreferred_; }
  const QString &stopReason() const { return stopReason_; }
  qint64 stationGeneration() const { return stationGeneration_; }

 private:
  QCoro::Task<> queueStationTransition(qint64 generation);
  QCoro::Task<> applyDesiredIntent(qint64 generation);
  bool isDesiredIntentCurrent(qint64 generation, CameraStationDesiredIntent intent) const;
  QCoro::Task<> visibleIntent(qint64 generation);
  QCoro::Task<> lifecycleSuspendedIntent(qint64 generation);
  QCoro::Task<> privacyPausedIntent(qint64 generation);
  QCoro::Task<> stoppedIntent(qint64 generation);
  QCoro::Task<> stopCaptureIfNeeded();
  void startDeactivatingDetection();

  std::shared_ptr<CameraStationPorts> ports_;
  bool disposed_ = false;
  bool lifecycleVisible_ = false;
  bool privacyPauseRequested_ = false;
  bool stopRequested_ = false;
  QString stopReason_ = station_reason::kCameraModeStopped;
  qint64 stationGeneration_ = 0;
  SerialOperationQueue transitions_;
  std::optional<SharedOperation<>> transitionTail_;
  std::optional<SharedOperation<>> captureStopOperation_;
  bool backgroundModePreferred_ = false;
  std::optional<SharedOperation<>> backgroundModeOperation_;
  std::optional<SharedOperation<>> teardown_;
};

}  // namespace qf
