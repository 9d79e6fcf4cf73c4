/*
 * Opens a thinned, validated stream of loudness samples on the controller's sole enabled
 * microphone track. Opening checks the capture state, awaits a monitor for the track, then checks
 * again, because the track may have changed during the wait. The resulting session owns the
 * monitor and passes on samples while its track and generation are still current. The source and
 * its sessions meet in one Shared record, which allows one open session at a time; closing the
 * session frees that place.
 */
#include "media/sound/sound_level_source.h"

#include "core/async/shared_operation.h"
#include "media/capture/camera_capture_controller.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/channel/webrtc_bridge_errors.h"

#include <QElapsedTimer>

namespace qf {

namespace {

// Least distance between two forwarded samples, in microseconds of arrival time: 100 ms.
constexpr qint64 kSampleSpacingUs = 100000;

const char *const kChangedWhileStarting = "The local microphone changed while sound detection was starting.";

// Forwards the engine's monitor; close goes straight to it.
class EngineLocalAudioLevelMonitorHandle : public LocalAudioLevelMonitorHandle {
 public:
  explicit EngineLocalAudioLevelMonitorHandle(std::unique_ptr<LocalAudioLevelMonitor> monitor)
      : monitor_(std::move(monitor)) {
    // Signal to signal: the engine's samples and their end are passed on unchanged, with no state
    // kept here.
    connect(monitor_.get(), &LocalAudioLevelMonitor::sample, this, &LocalAudioLevelMonitorHandle::sample);
    connect(monitor_.get(), &LocalAudioLevelMonitor::samplesClosed, this, &LocalAudioLevelMonitorHandle::samplesClosed);
  }
  QCoro::Task<> close() override { return monitor_->close(); }

 private:
  std::unique_ptr<LocalAudioLevelMonitor> monitor_;
};

QCoro::Task<std::unique_ptr<LocalAudioLevelMonitorHandle>> startEngineMonitor(WebRTC *webrtc, MediaStreamTrackPtr track,
                                                                              std::chrono::milliseconds interval) {
  // The interval and track go to the engine, and the finished monitor is wrapped so that the
  // session depends only on the handle interface. A failed start leaves through the co_await and
  // is translated in openLevelSession.
  auto starting = LocalAudioLevelMonitor::start(*webrtc, interval, std::move(track));
  std::unique_ptr<LocalAudioLevelMonitor> monitor = co_await std::move(starting);
  std::unique_ptr<LocalAudioLevelMonitorHandle> handle =
      std::make_unique<EngineLocalAudioLevelMonitorHandle>(std::move(monitor));
  co_return handle;
}

// Each call makes a separate timer starting at zero, and copies of the returned clock share it.
// Nanoseconds are cut down to whole microseconds, so 1234567 ns reads as 1234.
WebRtcSoundLevelSource::ArrivalClock startedStopwatch() {
  auto timer = std::make_shared<QElapsedTimer>();
  timer->start();
  return [timer]() { return timer->nsecsElapsed() / 1000; };
}

// One open session. It filters the monitor's samples, reports bad ones as failures, and releases
// the monitor once, on close or on destruction.
class WebRtcSoundLevelSession : public SoundLevelSession {
 public:
  WebRtcSoundLevelSession(std::unique_ptr<LocalAudioLevelMonitorHandle> monitor,
                          WebRtcSoundLevelSource::ArrivalClock clock, std::function<bool()> isCurrent,
                          std::function<void()> onClosed)
      : monitor_(std::move(monitor)),
        clock_(std::move(clock)),
        isCurrent_(std::move(isCurrent)),
        onClosed_(std::move(onClosed)) {
    subscriptions_[0] =
        connect(monitor_.get(), &LocalAudioLevelMonitorHandle::sample, this, &WebRtcSoundLevelSession::forward);
    subscriptions_[1] = connect(monitor_.get(), &LocalAudioLevelMonitorHandle::samplesClosed, this, [this] {
      // After close the owner already knows the session is over, so the end of samples is not
      // announced.
      if (!closed_) emit ended();
    });
  }

  ~WebRtcSoundLevelSession() override {
    // A session dropped without close still releases the monitor.
    if (!closeOperation_) {
      auto closing = close();
      SharedOperation<>::start([&closing]() { return std::move(closing); });
    }
  }

  QCoro::Task<> close() override {
    // Only the first call does the work; later calls return the result of the same stored
    // operation. The source's place is freed at once, without waiting for the monitor's release to
    // finish.
    if (!closeOperation_) {
      closed_ = true;
      if (auto callback = std::move(onClosed_)) callback();
      // Ownership moves into the operation, so the monitor lives until its close has ended even if
      // the session is destroyed first. From here on monitor_ is null.
      std::shared_ptr<LocalAudioLevelMonitorHandle> monitor(std::move(monitor_));
      for (auto &subscription : subscriptions_) disconnect(subscription);
      closeOperation_ = SharedOperation<>::start([monitor]() { return closeMonitor(monitor); });
    }
    return closeOperation_->result();
  }

 private:
  // The by-value parameter lives in the coroutine frame and keeps the monitor alive across the
  // wait.
  static QCoro::Task<> closeMonitor(std::shared_ptr<LocalAudioLevelMonitorHandle> monitor) {
    auto closing = monitor->close();
    co_await std::move(closing);
  }

  // Drops a sample if the session is closed or its track no longer current, if its capture time
  // does not increase, or if it arrives too early. What remains is validated and emitted.
  void forward(const LocalAudioLevelSample &raw) {
    if (closed_ || !isCurrent_()) return;
    if (lastCapturedAtUs_ && raw.capturedAtMonotonicMicroseconds <= *lastCapturedAtUs_) return;
    try {
      const qint64 arrival = clock_();
      // After a sample accepted at 250000 us, the next is taken from 350000 on; one at 349999 is
      // dropped and does not move the limit.
      if (arrival < 0 || arrival < nextAllowedArrivalUs_) return;
      const SoundLevelSample sample = SoundLevelSample::create(raw.sequence, raw.capturedAtMonotonicMicroseconds,
                                                               raw.normalizedRms, raw.normalizedPeak);
      // Both marks advance only after validation, so an invalid sample neither uses up the
      // interval nor raises the capture time that the next one must exceed.
      lastCapturedAtUs_ = sample.capturedAtMonotonicUs;
      nextAllowedArrivalUs_ = arrival + kSampleSpacingUs;
      emit this->sample(sample);
    } catch (const std::invalid_argument &) {
      // SoundArgumentError is an invalid_argument, so a rejected level ends up here as a signal
      // and does not throw into the monitor's emit. The session stays open.
      emit sampleFailed(SoundDetectionException(SoundDetectionFailure::invalidLevelSample,
                                                "The microphone returned an invalid aggregate sound level."));
    }
  }

  std::unique_ptr<LocalAudioLevelMonitorHandle> monitor_;
  WebRtcSoundLevelSource::ArrivalClock clock_;
  std::function<bool()> isCurrent_;
  std::function<void()> onClosed_;
  QMetaObject::Connection subscriptions_[2];
  std::optional<SharedOperation<>> closeOperation_;
  // Zero lets the first sample through at once.
  qint64 nextAllowedArrivalUs_ = 0;
  // Empty until a sample is accepted, so a first capture time of 0 is not mistaken for a repeat.
  std::optional<qint64> lastCapturedAtUs_;
  bool closed_ = false;
};

}  // namespace

// Two enabled tracks give null just as none does, since there would be no telling which one to
// measure.
MediaStreamTrackPtr soleEnabledLocalAudioTrack(const CameraCaptureController &controller) {
  if (!controller.state().audioActive()) return nullptr;
  const MediaStreamPtr stream = controller.localStream();
  if (!stream) return nullptr;
  MediaStreamTrackPtr found;
  int count = 0;
  for (const auto &track : stream->getAudioTracks()) {
    if (track->kind() == QLatin1String("audio") && track->enabled()) {
      found = track;
      ++count;
    }
  }
  return count == 1 ? found : nullptr;
}

// Held by shared_ptr, so an open still waiting for its monitor can finish after the source object
// is gone. The QPointer turns null when the controller is destroyed.
struct WebRtcSoundLevelSource::Shared {
  QPointer<CameraCaptureController> controller;
  MonitorStarter starter;
  ArrivalClockFactory clocks;
  // Address of the open session's token, or null when none is open. It is only compared, never
  // dereferenced.
  const void *openSession = nullptr;
  // Raised by each open that gets past the in-use check and again when the open session closes;
  // work holding an older number is stale.
  qint64 generation = 0;
};

WebRtcSoundLevelSource::WebRtcSoundLevelSource(CameraCaptureController &controller, WebRTC &webrtc)
    : WebRtcSoundLevelSource(
          controller,
          [webrtc = &webrtc](MediaStreamTrackPtr track, std::chrono::milliseconds interval) {
            return startEngineMonitor(webrtc, std::move(track), interval);
          },
          startedStopwatch) {}

WebRtcSoundLevelSource::WebRtcSoundLevelSource(CameraCaptureController &controller, MonitorStarter starter,
                                               ArrivalClockFactory clocks)
    : shared_(std::make_shared<Shared>()) {
  shared_->controller = &controller;
  shared_->starter = std::move(starter);
  shared_->clocks = std::move(clocks);
}

WebRtcSoundLevelSource::~WebRtcSoundLevelSource() = default;

namespace {

QCoro::Task<std::unique_ptr<SoundLevelSession>> openLevelSession(std::shared_ptr<WebRtcSoundLevelSource::Shared> shared,
                                                                 std::chrono::milliseconds interval) {
  // Sees only a session that has finished opening. Of two opens waiting at once, the later raises
  // the generation and the earlier then fails its stillCurrent check.
  if (shared->openSession) {
    throw SoundDetectionException(SoundDetectionFailure::sourceInactive,
                                  "The local microphone level source is already in use.");
  }
  const qint64 generation = ++shared->generation;
  CameraCaptureController *controller = shared->controller;
  if (!controller || controller->state().phase != CameraCapturePhase::active ||
      !controller->state().microphoneEnabled || !controller->localStream()) {
    throw SoundDetectionException(SoundDetectionFailure::sourceInactive,
                                  "Sound detection requires an active Camera Mode microphone.");
  }
  MediaStreamTrackPtr track = soleEnabledLocalAudioTrack(*controller);
  if (!track) {
    throw SoundDetectionException(SoundDetectionFailure::noActiveAudioTrack,
                                  "Camera Mode must expose exactly one active microphone track.");
  }
  std::unique_ptr<LocalAudioLevelMonitorHandle> monitor;
  std::exception_ptr failure;
  try {
    auto starting = shared->starter(track, interval);
    monitor = co_await std::move(starting);
  } catch (const SoundDetectionException &) {
    throw;
  } catch (const WebRtcArgumentError &error) {
    if (error.name() != "track") throw;
    failure =
        std::make_exception_ptr(SoundDetectionException(SoundDetectionFailure::sourceInactive, kChangedWhileStarting));
  } catch (const std::invalid_argument &error) {
    if (QString::fromUtf8(error.what()).contains(QLatin1String("track"))) {
      failure = std::make_exception_ptr(
          SoundDetectionException(SoundDetectionFailure::sourceInactive, kChangedWhileStarting));
    } else {
      throw;
    }
  } catch (const std::logic_error &) {
    failure =
        std::make_exception_ptr(SoundDetectionException(SoundDetectionFailure::sourceInactive, kChangedWhileStarting));
  } catch (...) {
    failure = std::make_exception_ptr(SoundDetectionException(
        SoundDetectionFailure::monitorUnavailable, "On-device sound levels are unavailable for this microphone."));
  }
  if (failure) std::rethrow_exception(failure);

  // Compares the track by identity, so a replacement microphone track makes the session stale even
  // if it is also the only one enabled.
  auto stillCurrent = [shared, generation, track]() {
    CameraCaptureController *current = shared->controller;
    return shared->generation == generation && current && soleEnabledLocalAudioTrack(*current) == track;
  };
  // The monitor has already started here, so it must be closed before reporting the change. If
  // that close fails, the failure reported is the unconfirmed release.
  if (!stillCurrent()) {
    bool released = true;
    try {
      auto closing = monitor->close();
      co_await std::move(closing);
    } catch (...) {
      released = false;
    }
    if (!released) {
      throw SoundDetectionException(SoundDetectionFailure::nativeReleaseUnconfirmed,
                                    "The native microphone monitor release could not be confirmed.");
    }
    throw SoundDetectionException(SoundDetectionFailure::sourceInactive, kChangedWhileStarting);
  }
  // Its address identifies this session. The callback keeps the token alive, so the address cannot
  // be reused while the session may still close.
  auto token = std::make_shared<char>(0);
  std::weak_ptr<WebRtcSoundLevelSource::Shared> weak = shared;
  // Clears the place only if it is still held by this session.
  auto onClosed = [weak, token]() {
    auto source = weak.lock();
    if (source && source->openSession == token.get()) {
      source->openSession = nullptr;
      ++source->generation;
    }
  };
  std::unique_ptr<SoundLevelSession> session =
      std::make_unique<WebRtcSoundLevelSession>(std::move(monitor), shared->clocks(), stillCurrent, onClosed);
  shared->openSession = token.get();
  co_return session;
}

}  // namespace

QCoro::Task<std::unique_ptr<SoundLevelSession>> WebRtcSoundLevelSource::open(std::chrono::milliseconds interval) {
  return openLevelSession(shared_, interval);
}

}  // namespace qf
