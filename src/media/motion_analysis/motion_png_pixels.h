#pragma once
// PNG pixels through libpng with its error reports kept silent (the product prints nothing): rows
// of 1 to 4 channels of 8 or 16 bits (big-endian), palettes expanded to RGB and low bit depths to 8,
// transparency left aside. Any thread.
#include <QByteArray>

#include <cstdint>
#include <vector>

namespace qf {

struct MotionPngPixels {
  int width = 0;
  int height = 0;
  int channels = 0;
  int bitDepth = 0;
  std::size_t rowBytes = 0;
  std::vector<std::uint8_t> data;
};

// False when libpng refuses the data; the header check has bound the size beforehand.
bool readMotionPngPixels(const QByteArray &bytes, MotionPngPixels &out);

}  // namespace qf
