#include "media/sound/sound_detection_types.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include <cmath>

namespace qf {

namespace {

bool isUnitLevel(double value) { return std::isfinite(value) && value >= 0.0 && value <= 1.0; }

}  // namespace

SoundLevelSample SoundLevelSample::create(qint64 sequence, qint64 capturedAtMonotonicUs, double normalizedRms,
                                          double normalizedPeak) {
  if (sequence < 0) throw SoundArgumentError("sequence", "must be non-negative");
  if (capturedAtMonotonicUs < 0) throw SoundArgumentError("capturedAtMonotonic", "must be non-negative");
  if (!isUnitLevel(normalizedRms)) throw SoundArgumentError("normalizedRms", "must be finite and between 0 and 1");
  if (!isUnitLevel(normalizedPeak)) throw SoundArgumentError("normalizedPeak", "must be finite and between 0 and 1");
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
  return QStringLiteral("Balanced");
}

SoundDetectionConfig SoundDetectionConfig::create(double normalizedThreshold, double normalizedReleaseThreshold,
                                                  double normalizedPeakThreshold, int maximumEventsPerSession,
                                                  qint64 maximumEvidenceBytesPerSession) {
  if (!std::isfinite(normalizedThreshold) || normalizedThreshold <= 0.0 || normalizedThreshold > 1.0) {
    throw SoundArgumentError("normalizedThreshold", "must be finite, greater than 0, and at most 1");
  }
  if (!std::isfinite(normalizedReleaseThreshold) || normalizedReleaseThreshold <= 0.0 ||
      normalizedReleaseThreshold >= normalizedThreshold) {
    throw SoundArgumentError("normalizedReleaseThreshold",
                             "must be finite, greater than 0, and below normalizedThreshold");
  }
  if (!std::isfinite(normalizedPeakThreshold) || normalizedPeakThreshold < normalizedThreshold ||
      normalizedPeakThreshold > 1.0) {
    throw SoundArgumentError("normalizedPeakThreshold", "must be finite, at least normalizedThreshold, and at most 1");
  }
  if (maximumEventsPerSession < 1 || maximumEventsPerSession > 1000) {
    throw SoundArgumentError("maximumEventsPerSession", "must be between 1 and 1000");
  }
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
  switch (sensitivity) {
    case CameraSoundSensitivity::loudSounds:
      return create(0.12, 0.05, 0.7, maximumEventsPerSession, maximumEvidenceBytesPerSession);
    case CameraSoundSensitivity::quieterSounds:
      return create(0.035, 0.015, 0.3, maximumEventsPerSession, maximumEvidenceBytesPerSession);
    case CameraSoundSensitivity::balanced: break;
  }
  return create(0.07, 0.03, 0.5, maximumEventsPerSession, maximumEvidenceBytesPerSession);
}

SoundDetectionEvent SoundDetectionEvent::create(qint64 occurredAtEpochMs, SoundEvidenceFormat format,
                                                const QByteArray &evidence) {
  if (evidence.isEmpty()) throw std::invalid_argument("Sound evidence must be a non-empty image.");
  return SoundDetectionEvent{occurredAtEpochMs, format, QByteArray(evidence.constData(), evidence.size())};
}

SoundEvidenceFormat validateSoundEvidenceFrame(const QByteArray &bytes) {
  auto refuse = [] {
    return SoundDetectionException(SoundDetectionFailure::frameCaptureFailed,
                                   "A sound event was detected, but its camera snapshot could not be saved.");
  };
  if (bytes.isEmpty() || bytes.size() > SoundDetectionConfig::kMaximumEvidenceFrameBytes) throw refuse();
  std::optional<SoundEvidenceFormat> format;
  QByteArray readerFormat;
  if (bytes.startsWith(QByteArray("\x89PNG\r\n\x1a\n", 8))) {
    format = SoundEvidenceFormat::png;
    readerFormat = "png";
  } else if (bytes.startsWith(QByteArray("\xff\xd8\xff", 3))) {
    format = SoundEvidenceFormat::jpeg;
    readerFormat = "jpeg";
  }
  if (!format) throw refuse();
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, readerFormat);
  reader.setDecideFormatFromContent(false);
  const QSize size = reader.size();
  if (!size.isValid() || size.width() < 1 || size.height() < 1 ||
      size.width() > SoundDetectionConfig::kMaximumEvidenceSide ||
      size.height() > SoundDetectionConfig::kMaximumEvidenceSide ||
      static_cast<qint64>(size.width()) * size.height() > SoundDetectionConfig::kMaximumEvidencePixels) {
    throw refuse();
  }
  // The whole frame must decode; a tiny scaled size keeps it cheap.
  const int longest = std::max(size.width(), size.height());
  reader.setScaledSize(QSize(std::max(1, size.width() * 16 / longest), std::max(1, size.height() * 16 / longest)));
  const QImage image = reader.read();
  if (image.isNull()) throw refuse();
  return *format;
}

}  // namespace qf
