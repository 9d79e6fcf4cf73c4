/*
 * Paints a number as lit and black cells directly into the pixel memory it is given, then blackens
 * the rows underneath.
 */
#include "webrtc/engine/gst_frame_number_strip.h"

#include <cstring>

namespace qf::gst {

void drawFrameNumberStrip(uchar *bgrx, int width, int height, qsizetype bytesPerLine, quint32 number) {
  if (bgrx == nullptr || width < kFrameNumberStripCells || height < kFrameNumberStripHeightDivisor) return;
  const FrameNumberStripRows rows = frameNumberStripRows(height);
  for (int cell = 0; cell < kFrameNumberStripCells; ++cell) {
    const bool marker = cell == 0 || cell == kFrameNumberStripCells - 1;
    const bool lit = marker || ((number >> (cell - 1)) & 1U) != 0;
    // Multiplying before dividing leaves no gaps when the width is not a multiple of 18: at 640,
    // cell 0 covers columns 0 to 34 and cell 1 starts at 35.
    const int left = cell * width / kFrameNumberStripCells;
    const int right = (cell + 1) * width / kFrameNumberStripCells;
    const uchar level = lit ? kFrameNumberStripLit : 0;
    for (int row = rows.top; row < rows.bottom; ++row) {
      std::memset(bgrx + row * bytesPerLine + left * 4, level, static_cast<std::size_t>(right - left) * 4);
    }
  }
  for (int row = rows.bottom; row < height; ++row) {
    std::memset(bgrx + row * bytesPerLine, 0, static_cast<std::size_t>(width) * 4);
  }
}

}  // namespace qf::gst
