#pragma once
// A strict look at an encoded camera frame's container before any pixel is decoded: PNG (every
// chunk walked up to IEND, which must end the data; no animation) or baseline/progressive JPEG
// (markers walked up to the first scan; exactly one frame header). Gives the format and the pixel
// size the header claims; throws MotionDetectionException (unsupportedImageFormat or
// malformedImage). Pure; any thread.
#include "domain/motion/motion_detection_event.h"

#include <QByteArrayView>

#include <cstdint>

namespace qf {

struct MotionEncodedImageHeader {
  MotionEncodedImageFormat format;
  std::int64_t width;
  std::int64_t height;
  bool operator==(const MotionEncodedImageHeader &) const = default;
};

MotionEncodedImageHeader inspectMotionEncodedImageHeader(QByteArrayView bytes);

}  // namespace qf
