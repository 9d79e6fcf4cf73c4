/*
 * Builds the record of one detected motion: the evidence image, its dimensions, the analysis
 * raster size and the measurements per zone. The constructor stores the plain values, checks them
 * all together and copies the image last, so a rejected event costs no image copy. The many rules
 * share one error, which names no parameter.
 */
#include "domain/motion/motion_detection_event.h"

#include "domain/motion/motion_detection_failure.h"
#include "domain/motion/motion_detection_zone.h"

#include <cmath>

namespace qf {

const char *motionEncodedImageFormatName(MotionEncodedImageFormat format) {
  return format == MotionEncodedImageFormat::png ? "png" : "jpeg";
}

// The time is rebuilt from epoch milliseconds, which turns a local time into the same instant in
// UTC.
MotionDetectionEvent::MotionDetectionEvent(const QDateTime &occurredAt, QByteArray evidenceFrame,
                                           MotionEncodedImageFormat evidenceFormat, int evidenceWidth,
                                           int evidenceHeight, int analysisWidth, int analysisHeight,
                                           int consecutiveHits, MotionZoneMetricsList zoneMetrics)
    : occurredAt_(QDateTime::fromMSecsSinceEpoch(occurredAt.toMSecsSinceEpoch(), Qt::UTC)),
      format_(evidenceFormat),
      evidenceWidth_(evidenceWidth),
      evidenceHeight_(evidenceHeight),
      analysisWidth_(analysisWidth),
      analysisHeight_(analysisHeight),
      consecutiveHits_(consecutiveHits),
      zoneMetrics_(std::move(zoneMetrics)) {
  // Validity is asked of the time passed in, because the rebuilt member could be valid even when
  // the original was not. The metrics are read from the member, as their parameter has been moved
  // from.
  bool valid = evidenceWidth > 0 && evidenceHeight > 0 && analysisWidth > 0 && analysisHeight > 0 &&
               consecutiveHits > 0 && !zoneMetrics_.empty() && !evidenceFrame.isEmpty() && occurredAt.isValid();
  for (const auto &[id, metrics] : zoneMetrics_) {
    valid = valid && MotionDetectionZone::isValidId(id) && std::isfinite(metrics.changedFraction) &&
            metrics.changedFraction >= 0 && metrics.changedFraction <= 1 && metrics.sampleCount > 0;
  }
  if (!valid) throw MotionArgumentError(std::nullopt, "Motion evidence must be a non-empty, positive-dimension image.");
  // Our own buffer: nobody who handed the frame in can change it through a shared one.
  evidence_ = QByteArray(evidenceFrame.constData(), evidenceFrame.size());
}

}  // namespace qf
