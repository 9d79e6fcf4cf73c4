#pragma once
// A committed motion event: when it happened (UTC, whole milliseconds), its own copy of the encoded
// evidence frame, the raster that was scored and the metrics of every measurable zone in zone
// order. Immutable; the evidence is only handed out read-only. Any thread.
#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <utility>
#include <vector>

namespace qf {

enum class MotionEncodedImageFormat { png, jpeg };
enum class MotionDetectionLens { environment, user };

const char *motionEncodedImageFormatName(MotionEncodedImageFormat format);

struct MotionZoneMetrics {
  double changedFraction = 0;
  int sampleCount = 0;
  bool operator==(const MotionZoneMetrics &) const = default;
};

using MotionZoneMetricsList = std::vector<std::pair<QString, MotionZoneMetrics>>;

class MotionDetectionEvent {
 public:
  // Throws MotionArgumentError "Motion evidence must be a non-empty, positive-dimension image." for a
  // size or hit count below 1, an empty frame, or empty or invalid metrics.
  MotionDetectionEvent(const QDateTime &occurredAt, QByteArray evidenceFrame, MotionEncodedImageFormat evidenceFormat,
                       int evidenceWidth, int evidenceHeight, int analysisWidth, int analysisHeight,
                       int consecutiveHits, MotionZoneMetricsList zoneMetrics);

  const QDateTime &occurredAt() const { return occurredAt_; }
  const QByteArray &readOnlyEvidenceFrame() const { return evidence_; }
  MotionEncodedImageFormat evidenceFormat() const { return format_; }
  int evidenceWidth() const { return evidenceWidth_; }
  int evidenceHeight() const { return evidenceHeight_; }
  int analysisWidth() const { return analysisWidth_; }
  int analysisHeight() const { return analysisHeight_; }
  int consecutiveHits() const { return consecutiveHits_; }
  const MotionZoneMetricsList &zoneMetrics() const { return zoneMetrics_; }

 private:
  QDateTime occurredAt_;
  QByteArray evidence_;
  MotionEncodedImageFormat format_;
  int evidenceWidth_, evidenceHeight_, analysisWidth_, analysisHeight_, consecutiveHits_;
  MotionZoneMetricsList zoneMetrics_;
};

}  // namespace qf
