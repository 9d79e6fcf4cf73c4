/*
 * Maps failures to names and numeric codes back to failures, and builds the text of argument
 * errors. Both lookups rely on the enum's values running from 0 without gaps in the name table's
 * order.
 */
#include "domain/motion/motion_detection_failure.h"

#include <array>

namespace qf {
namespace {

constexpr std::array<std::string_view, kMotionDetectionFailureCount> kMotionFailureNames = {
    "disposed",
    "sourceInactive",
    "sourceChanged",
    "noActiveVideoTrack",
    "captureFailed",
    "emptyFrame",
    "encodedFrameTooLarge",
    "unsupportedImageFormat",
    "malformedImage",
    "imageDimensionsExceeded",
    "decodeFailed",
    "temporaryFrameCleanupFailed",
    "unmeasurableZone",
    "eventCommitFailed",
    "repeatedEventFailure",
    "sessionBudgetReached",
};

std::string motionArgumentText(const std::optional<std::string> &name, const std::string &message) {
  return name ? *name + ": " + message : message;
}

}  // namespace

std::string_view motionDetectionFailureName(MotionDetectionFailure failure) {
  const auto index = static_cast<std::size_t>(failure);
  return index < kMotionFailureNames.size() ? kMotionFailureNames[index] : std::string_view("decodeFailed");
}

std::optional<MotionDetectionFailure> motionDetectionFailureFromIndex(long long index) {
  // Tested on the wide value before the cast, so a code such as 4294967296 cannot wrap round to 0.
  if (index < 0 || index >= kMotionDetectionFailureCount) return std::nullopt;
  return static_cast<MotionDetectionFailure>(index);
}

// The base class is built first, so the text is composed before the name and message are moved
// into the members.
MotionArgumentError::MotionArgumentError(std::optional<std::string> argumentName, std::string message,
                                         std::string value)
    : std::invalid_argument(motionArgumentText(argumentName, message)),
      argumentName_(std::move(argumentName)),
      message_(std::move(message)),
      value_(std::move(value)) {}

}  // namespace qf
