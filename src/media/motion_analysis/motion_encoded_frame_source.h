#pragma once
// Where the motion and sound engines get encoded frames of the local camera: at most
// maximumEncodedBytes of one PNG or JPEG frame per call. After close() every capture fails.
// Failures are MotionDetectionException. UI thread.
#include <QByteArray>

#include <QCoroTask>

#include <cstdint>

namespace qf {

class MotionEncodedFrameSource {
 public:
  virtual ~MotionEncodedFrameSource() = default;
  virtual QCoro::Task<QByteArray> captureEncodedFrame(std::int64_t maximumEncodedBytes) = 0;
  virtual QCoro::Task<> close() = 0;
};

}  // namespace qf
