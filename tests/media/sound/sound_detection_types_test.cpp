/*
 * Table tests for the value types of sound detection, which refuse bad arguments in their create
 * functions. Each refusal is compared by its whole message, so the tables also fix which rule
 * speaks first when several are broken. The last test checks that an event's evidence is
 * independent of the caller's buffer.
 */
#include "media/sound/sound_detection_types.h"

#include "sound_test_fakes.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

// Turns success into the word "accepted", so one string comparison covers both outcomes. An
// exception of another type passes through and fails the test.
std::string refusalOf(const std::function<void()> &action) {
  try {
    action();
  } catch (const SoundArgumentError &error) {
    return error.what();
  }
  return "accepted";
}

TEST(SoundDetectionTypesTest, LevelSamplesAreChecked) {
  struct Case {
    qint64 sequence;
    qint64 at;
    double rms;
    double peak;
    const char *outcome;
  };
  // A peak may fall below the RMS by a rounding error: 0.4999995 against 0.5 is accepted, 0.49 is
  // not. An RMS of 1.5 with a peak of 1.0 breaks two rules and gets the range message.
  const std::vector<Case> cases{
      {0, 0, 0.5, 0.4999995, "accepted"},
      {-1, 0, 0.1, 0.1, "sequence: must be non-negative"},
      {0, -1, 0.1, 0.1, "capturedAtMonotonic: must be non-negative"},
      {0, 0, 1.5, 1.0, "normalizedRms: must be finite and between 0 and 1"},
      {0, 0, 0.1, std::nan(""), "normalizedPeak: must be finite and between 0 and 1"},
      {0, 0, 0.5, 0.49, "normalizedPeak: must not be lower than normalizedRms"},
  };
  for (const auto &entry : cases) {
    EXPECT_EQ(refusalOf([&] { SoundLevelSample::create(entry.sequence, entry.at, entry.rms, entry.peak); }),
              entry.outcome);
  }
}

TEST(SoundDetectionTypesTest, ConfigRulesApplyInOrderAndPresetsMatchTheirLabels) {
  struct Case {
    double threshold, release, peak;
    int events;
    qint64 bytes;
    const char *outcome;
  };
  // The all-zero row breaks several rules and must report the threshold, the first one. The others
  // sit at or just past a limit: a release equal to the threshold, 1001 events, and 1073741825
  // bytes, one more than 1 GiB.
  const std::vector<Case> cases{
      {0.07, 0.03, 0.5, 60, 100, "accepted"},
      {0.0, 0.0, 0.0, 0, 0, "normalizedThreshold: must be finite, greater than 0, and at most 1"},
      {0.07, 0.07, 0.5, 60, 100,
       "normalizedReleaseThreshold: must be finite, greater than 0, and below normalizedThreshold"},
      {0.07, 0.03, 0.06, 60, 100,
       "normalizedPeakThreshold: must be finite, at least normalizedThreshold, and at most 1"},
      {0.07, 0.03, 0.5, 1001, 100, "maximumEventsPerSession: must be between 1 and 1000"},
      {0.07, 0.03, 0.5, 1, 1073741825, "maximumEvidenceBytesPerSession: must be between 1 byte and 1 GiB"},
  };
  for (const auto &entry : cases) {
    EXPECT_EQ(refusalOf([&] {
                SoundDetectionConfig::create(entry.threshold, entry.release, entry.peak, entry.events, entry.bytes);
              }),
              entry.outcome);
  }
  const auto loud = SoundDetectionConfig::forSensitivity(CameraSoundSensitivity::loudSounds, 1, 1);
  EXPECT_DOUBLE_EQ(loud.normalizedThreshold, 0.12);
  EXPECT_DOUBLE_EQ(loud.normalizedPeakThreshold, 0.7);
  EXPECT_EQ(cameraSoundSensitivityLabel(CameraSoundSensitivity::quieterSounds), QStringLiteral("Quieter sounds"));
}

TEST(SoundDetectionTypesTest, EventsKeepAPrivateCopyOfNonEmptyEvidence) {
  QByteArray frame = testing::pngFrame();
  const auto event = SoundDetectionEvent::create(1, MotionEncodedImageFormat::png, frame);
  // Writing to the caller's array after the event was created must leave the event's bytes
  // unchanged.
  frame[0] = 'x';
  EXPECT_EQ(event.evidence, testing::pngFrame());
  EXPECT_THROW(SoundDetectionEvent::create(1, MotionEncodedImageFormat::png, QByteArray()), std::invalid_argument);
}

}  // namespace
}  // namespace qf
