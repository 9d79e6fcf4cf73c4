#pragma once
// The values of the sound pipeline: its failure type, a checked aggregate level sample, the
// detection config with its presets, and a sound event (a time and one private evidence image;
// no audio is ever kept). Values only; any thread.
#include "core/coded_exception.h"
#include "domain/motion/motion_detection_event.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <stdexcept>
#include <string>

namespace qf {

enum class SoundDetectionFailure {
  disposed,
  sourceInactive,
  noActiveAudioTrack,
  monitorUnavailable,
  invalidLevelSample,
  nativeReleaseUnconfirmed,
  frameCaptureFailed,
  repeatedEventFailure,
  sessionBudgetReached,
};

const char *soundDetectionFailureName(SoundDetectionFailure value) noexcept;

// A failure of the sound pipeline with its fixed message (what()).
class SoundDetectionException : public CodedException<SoundDetectionFailure> {
 public:
  SoundDetectionException(SoundDetectionFailure failure, const std::string &message)
      : CodedException(failure, soundDetectionFailureName(failure), ExceptionText{message}) {}
  QString message() const { return QString::fromUtf8(what()); }
};

// An argument error naming its field: what() is "<field>: <message>".
class SoundArgumentError : public std::invalid_argument {
 public:
  SoundArgumentError(std::string field, const std::string &message)
      : std::invalid_argument(field + ": " + message), field_(std::move(field)) {}
  const std::string &field() const { return field_; }

 private:
  std::string field_;
};

struct SoundLevelSample {
  qint64 sequence = 0;
  qint64 capturedAtMonotonicUs = 0;
  double normalizedRms = 0.0;
  double normalizedPeak = 0.0;

  // Validated: non-negative sequence and time, finite levels in 0..1, RMS not above the peak
  // (with a tolerance of 0.000001). Throws SoundArgumentError naming the field.
  static SoundLevelSample create(qint64 sequence, qint64 capturedAtMonotonicUs, double normalizedRms,
                                 double normalizedPeak);
};

enum class CameraSoundSensitivity { loudSounds, balanced, quieterSounds };

QString cameraSoundSensitivityLabel(CameraSoundSensitivity sensitivity);

struct SoundDetectionConfig {
  static constexpr std::chrono::milliseconds kSampleInterval{100};
  static constexpr int kTriggerSampleCount = 3;
  static constexpr int kReleaseSampleCount = 5;
  static constexpr std::chrono::seconds kRearmCooldown{30};
  static constexpr int kMaximumConsecutiveEventFailures = 3;
  static constexpr qint64 kMaximumEvidenceFrameBytes = 8388608;
  static constexpr qint64 kMaximumEvidencePixels = 12000000;
  static constexpr int kMaximumEvidenceSide = 8192;

  double normalizedThreshold = 0.07;
  double normalizedReleaseThreshold = 0.03;
  double normalizedPeakThreshold = 0.5;
  int maximumEventsPerSession = 60;
  qint64 maximumEvidenceBytesPerSession = 134217728;

  // Checked in the order of the fields; the first violation throws SoundArgumentError.
  static SoundDetectionConfig create(double normalizedThreshold, double normalizedReleaseThreshold,
                                     double normalizedPeakThreshold, int maximumEventsPerSession,
                                     qint64 maximumEvidenceBytesPerSession);
  static SoundDetectionConfig forSensitivity(CameraSoundSensitivity sensitivity, int maximumEventsPerSession,
                                             qint64 maximumEvidenceBytesPerSession);
};

struct SoundDetectionEvent {
  qint64 occurredAtEpochMs = 0;  // UTC, whole milliseconds
  MotionEncodedImageFormat evidenceFormat = MotionEncodedImageFormat::png;
  QByteArray evidence;  // a private copy; never empty

  static SoundDetectionEvent create(qint64 occurredAtEpochMs, MotionEncodedImageFormat format,
                                    const QByteArray &evidence);
};

}  // namespace qf
