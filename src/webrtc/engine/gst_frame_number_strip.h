#pragma once
// The test camera's frame numbers: a strip along the bottom of each BGRx picture of the test pattern
// that spells the picture's number, so that a picture on a screen or in a saved file tells which moment
// of the camera it is, whatever scaling and compression it went through. Pure; any thread.
//
// The strip is the second eighth of the picture from its bottom (the last eighth stays black, where a
// live view draws its captions over the picture), cut into kFrameNumberStripCells equal cells: the
// first and the last are always lit (they mark the strip's ends), the ones between hold the number's
// bits, least significant first, lit for 1. Lit is grey kFrameNumberStripLit, unlit black: darker
// than the ball, so what finds the ball in the picture (its lit half) does not see the strip.
#include <QtGlobal>

namespace qf::gst {

inline constexpr int kFrameNumberStripBits = 16;
inline constexpr int kFrameNumberStripCells = kFrameNumberStripBits + 2;
inline constexpr int kFrameNumberStripHeightDivisor = 8;  // of the picture's height
inline constexpr int kFrameNumberStripLit = 0x60;

// The rows the strip takes in a picture of `height` rows: from `top` up to, not including, `bottom`.
struct FrameNumberStripRows {
  int top;
  int bottom;
};
inline constexpr FrameNumberStripRows frameNumberStripRows(int height) {
  return {height - 2 * (height / kFrameNumberStripHeightDivisor), height - height / kFrameNumberStripHeightDivisor};
}

// Draws `number` (modulo 2^16) into the picture's strip and blackens the rows below it.
void drawFrameNumberStrip(uchar *bgrx, int width, int height, qsizetype bytesPerLine, quint32 number);

}  // namespace qf::gst
