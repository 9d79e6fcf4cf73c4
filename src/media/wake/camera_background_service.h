#pragma once
// The background camera service controller. The service (a foreground service with a persistent
// notification) exists on mobile platforms only; on this desktop platform the controller is
// unsupported and makes no native call: start, microphone updates and refreshes answer false,
// stop answers true, and the phase stays `unsupported`. UI thread only.
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <optional>

namespace qf {

enum class AndroidCameraBackgroundServicePhase { unsupported, stopped, starting, running, stopping, failed };

struct AndroidCameraBackgroundServiceState {
  AndroidCameraBackgroundServicePhase phase = AndroidCameraBackgroundServicePhase::unsupported;
  bool microphoneEnabled = false;
  bool nativeStopRequested = false;
  bool failedClosed = false;
  std::optional<QString> failureReason;
  bool operator==(const AndroidCameraBackgroundServiceState &) const = default;
};

class AndroidCameraBackgroundServiceController : public QObject {
  Q_OBJECT

 public:
  explicit AndroidCameraBackgroundServiceController(QObject *parent = nullptr);

  const AndroidCameraBackgroundServiceState &state() const { return state_; }
  bool isSupported() const { return false; }

  QCoro::Task<bool> start(bool microphoneEnabled);
  QCoro::Task<bool> updateMicrophoneEnabled(bool microphoneEnabled);
  QCoro::Task<bool> stop();
  QCoro::Task<bool> refreshStatus();
  QCoro::Task<> close();
  void dispose();

 signals:
  void stateChanged();

 private:
  AndroidCameraBackgroundServiceState state_;
  bool closing_ = false;
};

}  // namespace qf
