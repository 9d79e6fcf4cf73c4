// Probe operations of motion detection: one frame file through the real analyser (decoding on its
// worker thread), and two frames scored as one sample of the engine under a stored profile.
#include "core/async/wait_for_task.h"
#include "domain/motion/motion_detection_failure.h"
#include "media/motion/motion_zone_scoring.h"
#include "media/motion_analysis/motion_frame_analyzer.h"
#include "probe/probe_registry.h"
#include "security/crypto/sha256.h"
#include "storage/preferences/motion_detection_preferences_document.h"

#include <QFile>

namespace qf::probe {
namespace {

// Reads the whole file into memory. A file that cannot be opened is a bad request and not a motion
// failure, while an empty one opens normally and is left for the analyser to judge.
QByteArray readMotionProbeFile(const Json &request, const char *key) {
  QFile file(requireQString(request, key));
  if (!file.open(QIODevice::ReadOnly)) throw ProbeBadRequest();
  return file.readAll();
}

Json motionProbeFailure(const std::string &code) {
  Json answer = Json::object();
  answer["ok"] = false;
  answer["code"] = code;
  return answer;
}

// Both frames through one analyser, as an engine's consecutive samples are.
std::pair<MotionLuminanceFrame, MotionLuminanceFrame> analyzeMotionPair(const QByteArray &before,
                                                                        const QByteArray &after,
                                                                        const MotionDetectionConfig &config) {
  // The analyser must be disposed of whether or not the analysis worked. An exception is therefore
  // stored, disposal is awaited, and only then is the exception thrown again.
  MotionFrameAnalyzer analyzer;
  std::exception_ptr failure;
  std::optional<std::pair<MotionLuminanceFrame, MotionLuminanceFrame>> frames;
  try {
    // The second analysis starts only after the first has finished, which keeps the frames in
    // sample order.
    MotionLuminanceFrame first = waitForTask(analyzer.analyze(before, config));
    MotionLuminanceFrame second = waitForTask(analyzer.analyze(after, config));
    frames.emplace(std::move(first), std::move(second));
  } catch (...) {
    failure = std::current_exception();
  }
  waitForTask(analyzer.dispose());
  if (failure) std::rethrow_exception(failure);
  // Reaching this line means no exception was stored, so the pair was filled and may be
  // dereferenced.
  return std::move(*frames);
}

QF_PROBE_OPERATION("motion.analyze", [](const Json &request) -> Json {
  const QByteArray encoded = readMotionProbeFile(request, "file");
  const qint64 longestSide = requireInteger(request, "analysisLongestSide");
  // Both ends are allowed: 16 and 320 pass, 15 and 321 are bad requests. Checking before the cast
  // also means the narrowing to int cannot change the value.
  if (longestSide < 16 || longestSide > 320) throw ProbeBadRequest();
  // Only the longest side comes from the request; the other parameters keep their defaults.
  MotionDetectionParameters parameters;
  parameters.analysisLongestSide = static_cast<int>(longestSide);
  const MotionDetectionConfig config(std::move(parameters));
  MotionFrameAnalyzer analyzer;
  // The frame and the failure are held outside the try so that disposal can run before either is
  // answered.
  std::optional<MotionLuminanceFrame> frame;
  std::optional<MotionDetectionException> failure;
  try {
    frame.emplace(waitForTask(analyzer.analyze(encoded, config)));
  } catch (const MotionDetectionException &error) {
    failure.emplace(error);
  }
  waitForTask(analyzer.dispose());
  // With no failure stored, the emplace above completed, so the frame is set for the reads below.
  if (failure) return motionProbeFailure(failure->code());
  Json answer = Json::object();
  answer["ok"] = true;
  answer["format"] = motionEncodedImageFormatName(frame->format());
  answer["sourceWidth"] = frame->sourceWidth();
  answer["sourceHeight"] = frame->sourceHeight();
  answer["width"] = frame->width();
  answer["height"] = frame->height();
  // A digest lets a caller compare the luminance plane byte for byte without the samples being
  // sent.
  answer["luminanceSha256"] = sha256(frame->readOnlyLuminance()).toHex().toStdString();
  return answer;
});

QF_PROBE_OPERATION("motion.compare", [](const Json &request) -> Json {
  const QByteArray before = readMotionProbeFile(request, "before");
  const QByteArray after = readMotionProbeFile(request, "after");
  const std::string lens = requireString(request, "lens");
  // Since only these two words pass, the choice below can treat anything but "user" as the
  // environment lens.
  if (lens != "environment" && lens != "user") throw ProbeBadRequest();
  const auto document = request.find("preferences");
  if (document == request.end() || !document->is_object()) throw ProbeBadRequest();
  // Filled inside the try, where a document that does not decode is answered with its own code,
  // and used after it. A missing or non-object document has already been refused as a bad request.
  std::optional<MotionDetectionConfig> config;
  try {
    const MotionDetectionPreferences preferences = decodeMotionDetectionPreferences(*document);
    config.emplace(preferences.profileFor(lens == "user" ? MotionDetectionLens::user : MotionDetectionLens::environment)
                       .toConfig());
  } catch (const MotionDetectionPreferencesException &error) {
    return motionProbeFailure(error.code());
  }
  try {
    const auto [previous, next] = analyzeMotionPair(before, after, *config);
    // One zone raster, built from the second frame's size, is applied to both luminance planes, so
    // the sizes must agree. A 320 by 240 frame followed by a 320 by 180 one is answered with
    // rasterSizeChanged and is not scored.
    if (previous.width() != next.width() || previous.height() != next.height()) {
      return motionProbeFailure("rasterSizeChanged");
    }
    const auto raster = buildMotionZoneRaster(config->zones(), next.width(), next.height());
    // Derived from the sensitivity and handed to the scoring of the samples. It is not the
    // configured motion threshold used for the final verdict.
    const int threshold = motionSampleThreshold(config->sensitivity());
    const auto metrics =
        scoreMotionZones(raster, config->zones(), previous.readOnlyLuminance(), next.readOnlyLuminance(), threshold);
    Json zones = Json::array();
    for (const auto &[id, zone] : metrics) {
      Json entry = Json::object();
      entry["id"] = id.toStdString();
      entry["changedFraction"] = zone.changedFraction;
      entry["sampleCount"] = zone.sampleCount;
      zones.push_back(std::move(entry));
    }
    Json answer = Json::object();
    answer["ok"] = true;
    answer["analysisWidth"] = next.width();
    answer["analysisHeight"] = next.height();
    answer["threshold"] = threshold;
    answer["zones"] = std::move(zones);
    // The second threshold applies here, to the zone metrics, so a request can show changed
    // samples in its zones and still answer that there was no motion.
    answer["motion"] = motionZonesReachThreshold(metrics, config->motionThreshold());
    return answer;
  } catch (const MotionDetectionException &error) {
    return motionProbeFailure(error.code());
  }
});

}  // namespace
}  // namespace qf::probe
