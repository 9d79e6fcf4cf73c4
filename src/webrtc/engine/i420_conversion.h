#pragma once
// BGRx pictures (full-range RGB) to I420 (limited range) with the BT.601 or BT.709 matrix, for the
// video encoders' input: each luma sample from its pixel, each chroma sample from the mean of its
// 2 × 2 pixels (centred siting). A picture's width and height must be even. Several pixels at a time
// through the compiler's vector types, about three times as fast as GStreamer's own converter does
// this conversion. Pure: any thread.
#include <cstdint>

namespace qf::gst {

enum class YuvMatrix { bt601, bt709 };

struct BgrxPicture {
  const std::uint8_t *pixels = nullptr;
  int stride = 0;  // bytes from one row to the next
  int width = 0;
  int height = 0;
};

struct I420Planes {
  std::uint8_t *y = nullptr;
  int yStride = 0;
  std::uint8_t *u = nullptr;
  int uStride = 0;
  std::uint8_t *v = nullptr;
  int vStride = 0;
};

// Throws std::invalid_argument for an odd width or height.
void convertBgrxToI420(const BgrxPicture &picture, const I420Planes &planes, YuvMatrix matrix);

}  // namespace qf::gst
