/*
 * Runs one engine-side level measurement of a local audio track and filters its events. The
 * constructor subscribes before the start request goes out, and onEvent passes on an event only
 * when its ids, types, order and ranges hold. Closing sets closed_ first, which silences samples
 * at once, then waits for the engine's stop; releaseStream announces the end whether or not that
 * stop succeeded. A failed start goes through the same steps before it rethrows.
 */
#include "webrtc/channel/local_audio_level_monitor.h"

#include "webrtc/channel/timed_invoke.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/channel/webrtc_bridge_errors.h"

#include <QPointer>

#include <cmath>
#include <utility>

namespace qf {

namespace {

// Numbers start at 1 and do not repeat within the process, so a late event of an earlier monitor
// cannot match a newer one on the same track. The counter has no lock and relies on the UI thread.
qint64 nextMonitorNumber() {
  static qint64 counter = 0;
  return ++counter;
}

QCoro::Task<> stopQuietly(WebRTC *webrtc, QString monitorId) {
  Json arguments = Json::object();
  arguments["monitorId"] = monitorId.toStdString();
  try {
    co_await invokeWithTimeout(*webrtc, QStringLiteral("stopLocalAudioLevelMonitor"), std::move(arguments),
                               LocalAudioLevelMonitor::kStopTimeout);
  } catch (...) {
  }
}

}  // namespace

LocalAudioLevelMonitor::LocalAudioLevelMonitor(WebRTC &webrtc, QString monitorId, QString trackId)
    : webrtc_(&webrtc), monitorId_(std::move(monitorId)), trackId_(std::move(trackId)) {
  subscription_ =
      connect(&webrtc.eventChannel(), &WebRtcEventChannel::engineEvent, this, &LocalAudioLevelMonitor::onEvent);
}

// Sends no stop to the engine and emits no samplesClosed; run close first to get both.
LocalAudioLevelMonitor::~LocalAudioLevelMonitor() { disconnect(subscription_); }

QCoro::Task<std::unique_ptr<LocalAudioLevelMonitor>> LocalAudioLevelMonitor::start(
    WebRTC &webrtc, std::chrono::duration<double, std::milli> interval, MediaStreamTrackPtr track) {
  if (!track || track->kind() != QLatin1String("audio") || track->id().isEmpty()) {
    throw WebRtcArgumentError("track", "must be a local audio track");
  }
  if (!track->enabled()) throw WebRtcStateError("The local audio track must already be enabled.");
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(interval.count() >= 100.0 && interval.count() <= 1000.0)) {
    throw WebRtcArgumentError("interval", "must be between 100 milliseconds and 1 second");
  }
  // 100.2 ms becomes 101; rounding up cannot leave the range, since 999.5 becomes 1000.
  const auto intervalMs = static_cast<qint64>(std::ceil(interval.count()));
  std::unique_ptr<LocalAudioLevelMonitor> monitor(
      new LocalAudioLevelMonitor(webrtc, QStringLiteral("local-audio-level-%1").arg(nextMonitorNumber()), track->id()));
  Json arguments = Json::object();
  arguments["monitorId"] = monitor->monitorId_.toStdString();
  arguments["trackId"] = monitor->trackId_.toStdString();
  arguments["intervalMs"] = intervalMs;
  std::exception_ptr failure;
  try {
    Json reply = co_await invokeWithTimeout(webrtc, QStringLiteral("startLocalAudioLevelMonitor"), std::move(arguments),
                                            kStartTimeout);
    if (!reply.is_boolean() || !reply.get<bool>()) {
      throw WebRtcUnsupportedError("The native WebRTC audio-level monitor is unavailable.");
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // A timed-out start may still take effect in the engine, so a stop is sent after every failure
  // of the request. The exception is held in a variable because co_await is not allowed inside a
  // catch handler.
  if (failure) {
    monitor->closed_ = true;
    co_await stopQuietly(&webrtc, monitor->monitorId_);
    monitor->releaseStream();
    std::rethrow_exception(failure);
  }
  co_return monitor;
}

void LocalAudioLevelMonitor::releaseStream() {
  disconnect(subscription_);
  if (!streamClosed_) {
    // Set before the signal, so a slot that leads back here cannot cause a second emission.
    streamClosed_ = true;
    emit samplesClosed();
  }
}

void LocalAudioLevelMonitor::onEvent(const Json &entry) {
  if (closed_) return;
  auto it = entry.find("onLocalAudioLevel");
  if (it == entry.end() || !it->is_object()) return;
  const Json &event = *it;
  auto text = [&](const char *key) -> std::optional<std::string> {
    auto value = event.find(key);
    if (value == event.end() || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
  };
  // A missing or non-string id gives nullopt, which is unequal to any string, so such an event is
  // dropped here.
  if (text("monitorId") != monitorId_.toStdString() || text("trackId") != trackId_.toStdString()) return;
  auto sequence = event.find("sequence");
  auto captured = event.find("capturedAtMonotonicMicroseconds");
  auto rms = event.find("normalizedRms");
  auto peak = event.find("normalizedPeak");
  if (sequence == event.end() || !sequence->is_number_integer() || captured == event.end() ||
      !captured->is_number_integer() || rms == event.end() || !rms->is_number() || peak == event.end() ||
      !peak->is_number()) {
    return;
  }
  // The JSON library also counts unsigned values as integers; one above INT64_MAX would turn
  // negative in the qint64 conversion below.
  if (sequence->is_number_unsigned() && sequence->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return;
  if (captured->is_number_unsigned() && captured->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return;
  const qint64 sequenceValue = sequence->get<qint64>();
  const qint64 capturedValue = captured->get<qint64>();
  // Sequences must strictly rise but may skip: after 5, a second 5 or a 4 is dropped and 9 is
  // accepted. Starting from -1 admits 0 as the first.
  if (sequenceValue <= lastSequence_ || capturedValue < 0) return;
  const double rmsValue = rms->get<double>();
  const double peakValue = peak->get<double>();
  if (!std::isfinite(rmsValue) || !std::isfinite(peakValue)) return;
  if (rmsValue < 0.0 || rmsValue > 1.0 || peakValue < 0.0 || peakValue > 1.0) return;
  // An RMS cannot exceed its peak; the small margin lets rounding pass, so 0.5000005 against 0.5
  // is kept and 0.51 is not.
  if (rmsValue > peakValue + 1e-6) return;
  lastSequence_ = sequenceValue;
  emit sample(LocalAudioLevelSample{sequenceValue, capturedValue, rmsValue, peakValue});
}

QCoro::Task<> LocalAudioLevelMonitor::close() {
  if (!closeOperation_) {
    closeOperation_.emplace();
    closed_ = true;
    // The static coroutine gets copies and a QPointer, so it can finish after the monitor is
    // destroyed. The operation stays stored, so a failed close is reported again to later callers
    // and not retried.
    auto running = runClose(webrtc_, monitorId_, QPointer<LocalAudioLevelMonitor>(this), *closeOperation_);
    Q_UNUSED(running);
  }
  auto operation = *closeOperation_;
  auto result = operation.result();
  co_await std::move(result);
}

QCoro::Task<> LocalAudioLevelMonitor::runClose(WebRTC *webrtc, QString monitorId, QPointer<LocalAudioLevelMonitor> self,
                                               SharedOperation<> operation) {
  std::exception_ptr failure;
  Json arguments = Json::object();
  arguments["monitorId"] = monitorId.toStdString();
  try {
    co_await invokeWithTimeout(*webrtc, QStringLiteral("stopLocalAudioLevelMonitor"), std::move(arguments),
                               kStopTimeout);
  } catch (...) {
    failure = std::current_exception();
  }
  // Comes before settling the operation, so samplesClosed has been emitted by the time a caller of
  // close resumes.
  if (self) self->releaseStream();
  if (failure) {
    operation.fail(failure);
  } else {
    operation.succeed();
  }
}

}  // namespace qf
