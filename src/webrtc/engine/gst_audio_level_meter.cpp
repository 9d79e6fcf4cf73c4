/*
 * Feeds a track's audio into a small pipeline of its own and turns the level element's bus
 * messages into reports. Samples go from the hub through a sink into the appsrc; the measurements
 * come back on the bus, where the handler converts them from decibels and posts them to the UI
 * thread. The constructor starts the pipeline before it joins the hub, and the destructor undoes
 * the two in reverse.
 */
#include "webrtc/engine/gst_audio_level_meter.h"

#include "webrtc/engine/gst_runtime.h"

#include <QPointer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>

namespace qf::gst {

namespace {

// The loudest channel of a level field, in dB, converted to a linear 0..1 value.
double loudest(const GstStructure *structure, const char *field) {
  // The field may arrive as a GValueArray or as a GStreamer list, so both are read. A missing
  // field or an empty array leaves minus infinity.
  const GValue *value = gst_structure_get_value(structure, field);
  double best = -HUGE_VAL;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const bool isArray = value != nullptr && G_VALUE_HOLDS(value, g_value_array_get_type());
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (isArray) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    auto *array = static_cast<GValueArray *>(g_value_get_boxed(value));
    for (guint i = 0; array != nullptr && i < array->n_values; ++i) {
      best = std::max(best, g_value_get_double(g_value_array_get_nth(array, i)));
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
  } else if (value != nullptr && GST_VALUE_HOLDS_LIST(value)) {
    for (guint i = 0; i < gst_value_list_get_size(value); ++i) {
      best = std::max(best, g_value_get_double(gst_value_list_get_value(value, i)));
    }
  }
  // Digital silence is minus infinity in dB and becomes 0 here.
  if (!std::isfinite(best)) return 0.0;
  // Amplitude ratio: -20 dB gives 0.1, 0 dB gives 1, and anything above 0 dB is held at 1.
  return std::clamp(std::pow(10.0, best / 20.0), 0.0, 1.0);
}

}  // namespace

GstAudioLevelMeter::GstAudioLevelMeter(QObject *context, std::shared_ptr<MediaTrackHub> track, int intervalMs,
                                       std::function<void(const AudioLevelMeasurement &)> report)
    : pipeline_(GstPipeline::fromDescription(
          "appsrc name=src is-live=true format=time do-timestamp=true max-buffers=16 leaky-type=downstream"
          " ! audioconvert ! level name=level post-messages=true ! fakesink sync=false")),
      track_(std::move(track)) {
  g_object_set(pipeline_.byName("level"), "interval", static_cast<guint64>(intervalMs) * GST_MSECOND, nullptr);
  auto sequence = std::make_shared<std::atomic<qint64>>(0);
  QPointer<QObject> guard(context);
  pipeline_.setBusHandler([guard, sequence, report](GstMessage *message) {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ELEMENT) return;
    const GstStructure *structure = gst_message_get_structure(message);
    if (structure == nullptr || !gst_structure_has_name(structure, "level")) return;
    AudioLevelMeasurement measurement;
    measurement.sequence = ++*sequence;
    measurement.capturedAtMonotonicMicroseconds = g_get_monotonic_time();
    measurement.normalizedPeak = loudest(structure, "peak");
    // Keeps the rule that RMS is not above the peak in one measurement.
    measurement.normalizedRms = std::min(loudest(structure, "rms"), measurement.normalizedPeak);
    if (guard) postToUi(guard, [report, measurement] { report(measurement); });
  });
  if (!pipeline_.play()) {
    // The destructor does not run for a constructor that throws, so the pipeline is stopped here.
    pipeline_.stop();
    throw std::runtime_error("level_monitor_unavailable");
  }
  sinkToken_ = track_->addSink(appSrcFeeder(pipeline_.byName("src")));
}

GstAudioLevelMeter::~GstAudioLevelMeter() {
  // The hub is shared and may outlive the meter, so the sink has to be taken off it.
  if (sinkToken_ != 0) track_->removeSink(sinkToken_);
  pipeline_.stop();
}

}  // namespace qf::gst
