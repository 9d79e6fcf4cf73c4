#pragma once
// Reads the test camera's frame number (webrtc/engine/gst_frame_number_strip.h) back from a picture of
// it: a whole image, or the rectangle of a larger image (a grab of the screen) that the picture was
// drawn into. Each cell is read in its middle, away from the edges that scaling and compression blur.
// None when either end mark is unlit: no strip there, or a picture cut off or covered.
#include "webrtc/engine/gst_frame_number_strip.h"

#include <QImage>
#include <QRectF>

#include <optional>

namespace qf::testing {

inline std::optional<quint32> frameNumberIn(const QImage &image, QRectF picture = {}) {
  if (picture.isEmpty()) picture = QRectF(image.rect());
  const QImage pixels = image.convertToFormat(QImage::Format_RGB32);
  // The strip's rows as a share of the picture's height, as drawn at the camera's size.
  const double eighth = picture.height() / gst::kFrameNumberStripHeightDivisor;
  const double stripTop = picture.top() + picture.height() - 2 * eighth;
  const double stripHeight = eighth;
  const double cellWidth = picture.width() / gst::kFrameNumberStripCells;
  const auto lit = [&](int cell) -> std::optional<bool> {
    const QRectF middle(picture.left() + (cell + 0.3) * cellWidth, stripTop + 0.3 * stripHeight, 0.4 * cellWidth,
                        0.4 * stripHeight);
    const QRect read = middle.toAlignedRect().intersected(pixels.rect());
    if (read.isEmpty()) return std::nullopt;
    long sum = 0;
    for (int y = read.top(); y <= read.bottom(); ++y) {
      for (int x = read.left(); x <= read.right(); ++x) sum += qGray(pixels.pixel(x, y));
    }
    return sum / (static_cast<long>(read.width()) * read.height()) > gst::kFrameNumberStripLit / 2;
  };
  if (lit(0) != true || lit(gst::kFrameNumberStripCells - 1) != true) return std::nullopt;
  quint32 number = 0;
  for (int bit = 0; bit < gst::kFrameNumberStripBits; ++bit) {
    const std::optional<bool> on = lit(bit + 1);
    if (!on) return std::nullopt;
    if (*on) number |= 1U << bit;
  }
  return number;
}

}  // namespace qf::testing
