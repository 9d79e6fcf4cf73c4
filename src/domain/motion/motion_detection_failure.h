#pragma once
// The failures of the whole motion pipeline (frame source, analyser, decode worker, engine and the
// frame capture coordinator) and the argument error every motion value type throws. The failure
// index is the code of the decode worker's replies; the messages are fixed user texts. Any thread.
#include "core/coded_exception.h"

#include <QString>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qf {

enum class MotionDetectionFailure {
  disposed,
  sourceInactive,
  sourceChanged,
  noActiveVideoTrack,
  captureFailed,
  emptyFrame,
  encodedFrameTooLarge,
  unsupportedImageFormat,
  malformedImage,
  imageDimensionsExceeded,
  decodeFailed,
  temporaryFrameCleanupFailed,
  unmeasurableZone,
  eventCommitFailed,
  repeatedEventFailure,
  sessionBudgetReached,
};

inline constexpr int kMotionDetectionFailureCount = 16;

std::string_view motionDetectionFailureName(MotionDetectionFailure failure);
// The failure of a worker reply's index, or nothing outside 0 to 15.
std::optional<MotionDetectionFailure> motionDetectionFailureFromIndex(long long index);

// failure() and code() from CodedException; userMessage() is the text shown to the user.
class MotionDetectionException : public CodedException<MotionDetectionFailure> {
 public:
  MotionDetectionException(MotionDetectionFailure failure, QString userMessage)
      : CodedException("MotionDetectionException", failure, motionDetectionFailureName(failure)),
        userMessage_(std::move(userMessage)) {}
  const QString &userMessage() const noexcept { return userMessage_; }

 private:
  QString userMessage_;
};

// An argument refused by a motion value type: the argument's name (none for whole-value rules), the
// fixed message and the offending value as text. what() reads "<name>: <message>".
class MotionArgumentError : public std::invalid_argument {
 public:
  MotionArgumentError(std::optional<std::string> argumentName, std::string message, std::string value = {});
  const std::optional<std::string> &argumentName() const noexcept { return argumentName_; }
  const std::string &message() const noexcept { return message_; }
  const std::string &value() const noexcept { return value_; }

 private:
  std::optional<std::string> argumentName_;
  std::string message_;
  std::string value_;
};

namespace motion_messages {
inline constexpr const char *kDecodeFailed = "The captured video frame could not be decoded.";
inline constexpr const char *kAnalysisDisposed = "Motion frame analysis has been disposed.";
inline constexpr const char *kEngineDisposed = "Motion detection has been disposed.";
inline constexpr const char *kEmptyFrame = "The captured video frame was empty.";
inline constexpr const char *kFrameTooLarge = "The captured video frame exceeded the configured byte limit.";
inline constexpr const char *kUnsupportedFormat = "Motion analysis accepts only PNG and JPEG camera frames.";
inline constexpr const char *kAnimatedPng = "Animated PNG frames are not accepted for motion analysis.";
inline constexpr const char *kMalformedImage = "The encoded camera frame was malformed or truncated.";
inline constexpr const char *kDimensionsExceeded = "The captured video frame exceeded the configured dimension limit.";
inline constexpr const char *kCaptureTimedOut = "The local camera did not provide a motion-analysis frame in time.";
inline constexpr const char *kSampleFailed = "Motion analysis could not process the local camera frame.";
inline constexpr const char *kUnmeasurableZone = "A configured motion zone contains no analysis samples.";
inline constexpr const char *kEventCommitFailed = "A motion event was detected, but its snapshot could not be saved.";
inline constexpr const char *kRepeatedEventFailure =
    "Motion snapshots paused after repeated local save failures. Retry to continue.";
inline constexpr const char *kSessionBudgetReached =
    "This session reached its private motion-snapshot safety limit. Retry to continue.";
inline constexpr const char *kSourceClosed = "Motion frame capture is not active.";
inline constexpr const char *kSourceNotActive = "Motion analysis requires an already-active local camera.";
inline constexpr const char *kSourceChanged = "The local camera changed while its frame was being captured.";
inline constexpr const char *kNoActiveVideoTrack = "The local camera must expose exactly one active video track.";
inline constexpr const char *kCaptureFailed = "The local camera frame could not be captured.";
}  // namespace motion_messages

inline MotionDetectionException motionFailure(MotionDetectionFailure failure, const char *message) {
  return MotionDetectionException(failure, QString::fromUtf8(message));
}

}  // namespace qf
