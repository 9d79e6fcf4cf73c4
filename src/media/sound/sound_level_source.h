#pragma once
// Relative loudness of Camera Mode's own microphone track, read through the engine's local audio
// level monitor: no second capture is opened and only aggregate levels leave the engine. A
// session forwards at most one sample per 100 ms of arrival, in strictly increasing capture time,
// and only while the track it opened on is still the sole enabled microphone track. UI thread only.
#include "media/sound/sound_detection_types.h"
#include "webrtc/channel/local_audio_level_monitor.h"
#include "webrtc/channel/media_stream_native.h"

#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qf {

class CameraCaptureController;
class WebRTC;

// The engine monitor as the sound pipeline sees it: samples, the end of samples, and close.
class LocalAudioLevelMonitorHandle : public QObject {
  Q_OBJECT

 public:
  virtual QCoro::Task<> close() = 0;

 signals:
  void sample(const qf::LocalAudioLevelSample &sample);
  void samplesClosed();
};

class SoundLevelSession : public QObject {
  Q_OBJECT

 public:
  // Completes when the monitor is released; fails when its release failed. Every call returns
  // the first call's operation.
  virtual QCoro::Task<> close() = 0;

 signals:
  void sample(const qf::SoundLevelSample &sample);
  void sampleFailed(const qf::SoundDetectionException &failure);
  void ended();
};

class SoundLevelSource {
 public:
  virtual ~SoundLevelSource() = default;
  virtual QCoro::Task<std::unique_ptr<SoundLevelSession>> open(std::chrono::milliseconds interval) = 0;
};

// The one enabled local audio track of the controller's stream while audio is active, else none.
MediaStreamTrackPtr soleEnabledLocalAudioTrack(const CameraCaptureController &controller);

class WebRtcSoundLevelSource : public SoundLevelSource {
 public:
  using MonitorStarter = std::function<QCoro::Task<std::unique_ptr<LocalAudioLevelMonitorHandle>>(
      MediaStreamTrackPtr track, std::chrono::milliseconds interval)>;
  // Microseconds since the clock was made.
  using ArrivalClock = std::function<qint64()>;
  using ArrivalClockFactory = std::function<ArrivalClock()>;

  WebRtcSoundLevelSource(CameraCaptureController &controller, WebRTC &webrtc);
  WebRtcSoundLevelSource(CameraCaptureController &controller, MonitorStarter starter, ArrivalClockFactory clocks);
  ~WebRtcSoundLevelSource() override;

  QCoro::Task<std::unique_ptr<SoundLevelSession>> open(std::chrono::milliseconds interval) override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace qf
