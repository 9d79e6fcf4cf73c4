#pragma once
// Whether a viewer's voice is playing on this camera now: the audio each live peer of the station has
// received (a viewer's push-to-talk) is measured after its volume, so the indicator hears exactly
// what the camera plays; it is on while a measured level was above a floor within the last moments,
// and goes off by itself once the viewer lets go. Levels only, never samples. UI thread only.
#include "core/monotonic_clock.h"
#include "media/live/live_peer_controller.h"
#include "webrtc/channel/local_audio_level_monitor.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace qf {

// Starts a level monitor on one received audio track; the application gives the engine's.
using ReceivedAudioMonitorStarter =
    std::function<QCoro::Task<std::unique_ptr<LocalAudioLevelMonitor>>(MediaStreamTrackPtr track)>;

class ReceivedTalkIndicator : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kInterval{200};
  // A level heard this recently keeps the indicator on.
  static constexpr std::chrono::milliseconds kHold{1500};
  // Peak level (of full scale) above which audio counts as heard: above a quiet room's hiss.
  static constexpr double kHeardPeak = 0.02;

  // Throws std::invalid_argument without a starter. `clock` is the system's unless given.
  explicit ReceivedTalkIndicator(ReceivedAudioMonitorStarter start, const MonotonicClock *clock = nullptr,
                                 QObject *parent = nullptr);
  ~ReceivedTalkIndicator() override;

  // Measures the received audio of these camera-role peers, and no other: tracks of peers that are
  // gone, or that a peer no longer holds, stop being measured. Never notifies from inside the call.
  void watch(const std::vector<LivePeerController *> &peers);
  bool viewerHeard() const { return heard_; }
  // Stops every measurement; completes when the monitors are released. Every call returns the same
  // operation; nothing is measured afterwards.
  QCoro::Task<> close();

 signals:
  // viewerHeard() changed.
  void changed();

 private:
  struct Measured;
  void startMeasuring(const MediaStreamTrackPtr &track);
  void stopMeasuring(const QString &trackId);
  void noteSample(const QString &trackId, const LocalAudioLevelSample &sample);
  void reevaluate();

  ReceivedAudioMonitorStarter start_;
  const MonotonicClock &clock_;
  std::map<QString, std::shared_ptr<Measured>> measured_;
  std::vector<SharedOperation<>> releases_;
  std::optional<SharedOperation<>> closing_;
  QTimer expiry_;
  bool heard_ = false;
  bool closed_ = false;
};

}  // namespace qf
