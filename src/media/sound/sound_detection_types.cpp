/*
 * Checks the values that enter the sound pipeline and turns its enums into text. The create
 * functions test their arguments one at a time and throw at the first bad one, so a caller gets
 * either a complete value or an exception. The sensitivity presets pass through the same checks as
 * hand-picked numbers. The structs can also be filled in directly, and then none of these checks
 * has run.
 */
#include "media/sound/sound_detection_types.h"

#include <cmath>

namespace qf {

const char *soundDetectionFailureName(SoundDetectionFailure value) noexcept {
  switch (value) {
    case SoundDetectionFailure::disposed: return "disposed";
    case SoundDetectionFailure::sourceInactive: return "sourceInactive";
    case SoundDetectionFailure::noActiveAudioTrack: return "noActiveAudioTrack";
    case SoundDetectionFailure::monitorUnavailable: return "monitorUnavailable";
    case SoundDetectionFailure::invalidLevelSample: return "invalidLevelSample";
    case SoundDetectionFailure::nativeReleaseUnconfirmed: return "nativeReleaseUnconfirmed";
    case SoundDetectionFailure::frameCaptureFailed: return "frameCaptureFailed";
    case SoundDetectionFailure::repeatedEventFailure: return "repeatedEventFailure";
    case SoundDetectionFailure::sessionBudgetReached: return "sessionBudgetReached";
  }
  // Reached only by a value outside the enum, such as one made by a cast. The switch has no
  // default, so compilers that check enum switches can point out a case left out.
  return "sessionBudgetReached";
}

namespace {

// Both ends are valid: 0.0 and 1.0 pass, while NaN, infinity and 1.01 do not.
bool isUnitLevel(double value) { return std::isfinite(value) && value >= 0.0 && value <= 1.0; }

}  // namespace

SoundLevelSample SoundLevelSample::create(qint64 sequence, qint64 capturedAtMonotonicUs, double normalizedRms,
                                          double normalizedPeak) {
  if (sequence < 0) throw SoundArgumentError("sequence", "must be non-negative");
  if (capturedAtMonotonicUs < 0) throw SoundArgumentError("capturedAtMonotonic", "must be non-negative");
  if (!isUnitLevel(normalizedRms)) throw SoundArgumentError("normalizedRms", "must be finite and between 0 and 1");
  if (!isUnitLevel(normalizedPeak)) throw SoundArgumentError("normalizedPeak", "must be finite and between 0 and 1");
  // The small allowance absorbs rounding when both levels are nearly equal: with a peak of 0.5, an
  // RMS of 0.5000005 passes and 0.500002 throws.
  if (normalizedRms > normalizedPeak + 0.000001) {
    throw SoundArgumentError("normalizedPeak", "must not be lower than normalizedRms");
  }
  return SoundLevelSample{sequence, capturedAtMonotonicUs, normalizedRms, normalizedPeak};
}

QString cameraSoundSensitivityLabel(CameraSoundSensitivity sensitivity) {
  switch (sensitivity) {
    case CameraSoundSensitivity::loudSounds: return QStringLiteral("Louder sounds");
    case CameraSoundSensitivity::balanced: return QStringLiteral("Balanced");
    case CameraSoundSensitivity::quieterSounds: return QStringLiteral("Quieter sounds");
  }
  // A value outside the enum gets the middle label, just as forSensitivity gives it the middle
  // preset.
  return QStringLiteral("Balanced");
}

SoundDetectionConfig SoundDetectionConfig::create(double normalizedThreshold, double normalizedReleaseThreshold,
                                                  double normalizedPeakThreshold, int maximumEventsPerSession,
                                                  qint64 maximumEvidenceBytesPerSession) {
  // NaN makes both range comparisons false, so without the isfinite test it would be accepted.
  if (!std::isfinite(normalizedThreshold) || normalizedThreshold <= 0.0 || normalizedThreshold > 1.0) {
    throw SoundArgumentError("normalizedThreshold", "must be finite, greater than 0, and at most 1");
  }
  // Relies on normalizedThreshold having been checked above. The two may not be equal: with a
  // threshold of 0.07, a release level of 0.03 passes and 0.07 throws.
  if (!std::isfinite(normalizedReleaseThreshold) || normalizedReleaseThreshold <= 0.0 ||
      normalizedReleaseThreshold >= normalizedThreshold) {
    throw SoundArgumentError("normalizedReleaseThreshold",
                             "must be finite, greater than 0, and below normalizedThreshold");
  }
  // May equal normalizedThreshold or 1 but not lie outside them: with a threshold of 0.12, both
  // 0.12 and 0.7 pass and 0.1 throws.
  if (!std::isfinite(normalizedPeakThreshold) || normalizedPeakThreshold < normalizedThreshold ||
      normalizedPeakThreshold > 1.0) {
    throw SoundArgumentError("normalizedPeakThreshold", "must be finite, at least normalizedThreshold, and at most 1");
  }
  if (maximumEventsPerSession < 1 || maximumEventsPerSession > 1000) {
    throw SoundArgumentError("maximumEventsPerSession", "must be between 1 and 1000");
  }
  // The upper limit is 1024 * 1024 * 1024 bytes and is itself allowed.
  if (maximumEvidenceBytesPerSession < 1 || maximumEvidenceBytesPerSession > 1073741824) {
    throw SoundArgumentError("maximumEvidenceBytesPerSession", "must be between 1 byte and 1 GiB");
  }
  SoundDetectionConfig config;
  config.normalizedThreshold = normalizedThreshold;
  config.normalizedReleaseThreshold = normalizedReleaseThreshold;
  config.normalizedPeakThreshold = normalizedPeakThreshold;
  config.maximumEventsPerSession = maximumEventsPerSession;
  config.maximumEvidenceBytesPerSession = maximumEvidenceBytesPerSession;
  return config;
}

SoundDetectionConfig SoundDetectionConfig::forSensitivity(CameraSoundSensitivity sensitivity,
                                                          int maximumEventsPerSession,
                                                          qint64 maximumEvidenceBytesPerSession) {
  // Only the three levels come from the preset; the caller's two session limits are still checked
  // by create and can make this throw.
  switch (sensitivity) {
    case CameraSoundSensitivity::loudSounds:
      return create(0.12, 0.05, 0.7, maximumEventsPerSession, maximumEvidenceBytesPerSession);
    case CameraSoundSensitivity::quieterSounds:
      return create(0.035, 0.015, 0.3, maximumEventsPerSession, maximumEvidenceBytesPerSession);
    // Leaves the switch for the return below, which also serves a value outside the enum.
    case CameraSoundSensitivity::balanced: break;
  }
  return create(0.07, 0.03, 0.5, maximumEventsPerSession, maximumEvidenceBytesPerSession);
}

SoundDetectionEvent SoundDetectionEvent::create(qint64 occurredAtEpochMs, MotionEncodedImageFormat format,
                                                const QByteArray &evidence) {
  if (evidence.isEmpty()) throw std::invalid_argument("Sound evidence must be a non-empty image.");
  // Copies the bytes into a new buffer. Copying the QByteArray itself would only share its data,
  // and an array made with fromRawData would go on pointing at memory owned by someone else.
  return SoundDetectionEvent{occurredAtEpochMs, format, QByteArray(evidence.constData(), evidence.size())};
}

}  // namespace qf
