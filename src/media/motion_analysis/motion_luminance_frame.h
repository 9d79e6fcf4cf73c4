#pragma once
// A small luminance raster of one camera frame: width x height samples, row-major, one byte each,
// with the container format and the decoded source size. Immutable; the samples are only read.
#include "domain/motion/motion_detection_event.h"

#include <QByteArray>

namespace qf {

class MotionLuminanceFrame {
 public:
  // Takes the buffer over; width and height above 0 and width x height equal to its length, else
  // MotionArgumentError "Luminance dimensions do not match the sample data.".
  MotionLuminanceFrame(MotionEncodedImageFormat format, int sourceWidth, int sourceHeight, int width, int height,
                       QByteArray luminance);

  MotionEncodedImageFormat format() const { return format_; }
  int sourceWidth() const { return sourceWidth_; }
  int sourceHeight() const { return sourceHeight_; }
  int width() const { return width_; }
  int height() const { return height_; }
  const QByteArray &readOnlyLuminance() const { return luminance_; }

 private:
  MotionEncodedImageFormat format_;
  int sourceWidth_, sourceHeight_, width_, height_;
  QByteArray luminance_;
};

struct MotionRasterSize {
  int width;
  int height;
  bool operator==(const MotionRasterSize &) const = default;
};

// The raster for a source of width x height with longest side at most `longestSide`; never enlarged.
MotionRasterSize motionRasterSizeFor(std::int64_t width, std::int64_t height, int longestSide);

// Header check, dimension limits (before any pixel is decoded), Qt's decoder for the header's
// format, nearest-neighbour down-scaling at sample centres and the luminance conversion. Throws
// MotionDetectionException. Any thread; the decode worker calls it.
MotionLuminanceFrame decodeBoundedMotionFrame(const QByteArray &bytes, int longestSide, int maximumSide,
                                              std::int64_t maximumPixels);

}  // namespace qf
