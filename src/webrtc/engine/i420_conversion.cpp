/*
 * Converts a picture two rows at a time, because each chroma sample covers two rows and two
 * columns. Within a row pair, blocks of eight pixels go through the vector path and the remaining
 * columns through the scalar path, two at a time. Both paths use the same coefficients, rounding
 * and shifts, so a pixel's result does not depend on its column; a change to one must be made to
 * the other. No state is kept between calls.
 */
#include "webrtc/engine/i420_conversion.h"

#include <cstring>
#include <stdexcept>

namespace qf::gst {

namespace {

// The matrices' rows scaled by 256 (luma by 219/255 and chroma by 224/255 for the limited range),
// rounded so that each chroma row adds up to 0: a grey stays exactly neutral.
struct Coefficients {
  std::int16_t yr, yg, yb;
  std::int16_t ur, ug, ub;
  std::int16_t vr, vg, vb;
};
// Each luma row adds up to 220: white gives (255 × 220 + 128) >> 8 = 219, plus 16 is 235, and
// black gives 16. The chroma rows cancel out, as in -38 - 74 + 112 = 0.
constexpr Coefficients kBt601{66, 129, 25, -38, -74, 112, 112, -94, -18};
constexpr Coefficients kBt709{47, 157, 16, -26, -86, 112, 112, -102, -10};

using U32x8 = std::uint32_t __attribute__((vector_size(32)));
using U16x8 = std::uint16_t __attribute__((vector_size(16)));
using U8x8 = std::uint8_t __attribute__((vector_size(8)));
using U16x4 = std::uint16_t __attribute__((vector_size(8)));
using I16x4 = std::int16_t __attribute__((vector_size(8)));
using U8x4 = std::uint8_t __attribute__((vector_size(4)));

// Adding 128, half of 256, makes the shift round to nearest. Results stay within 16 to 235, so the
// cast cannot wrap.
std::uint8_t lumaOf(int r, int g, int b, const Coefficients &k) {
  return static_cast<std::uint8_t>(((k.yr * r + k.yg * g + k.yb * b + 128) >> 8) + 16);
}

// The sum can be negative, and the shift then rounds down. With BT.601, pure blue gives U = (28560
// + 128) >> 8 = 112, plus 128 is 240; pure yellow gives -112, so 16.
std::uint8_t chromaOf(int r, int g, int b, std::int16_t cr, std::int16_t cg, std::int16_t cb) {
  return static_cast<std::uint8_t>(((cr * r + cg * g + cb * b + 128) >> 8) + 128);
}

U8x8 lumaOf(U16x8 r, U16x8 g, U16x8 b, const Coefficients &k) {
  // At most 255 × 220 + 128: the sums fit 16 bits unsigned.
  const U16x8 y = (r * static_cast<std::uint16_t>(k.yr) + g * static_cast<std::uint16_t>(k.yg) +
                   b * static_cast<std::uint16_t>(k.yb) + std::uint16_t{128}) >>
                  8;
  // The conversion keeps only each lane's low byte, which loses nothing as no value exceeds 235.
  return __builtin_convertvector(y + std::uint16_t{16}, U8x8);
}

U8x4 chromaOf(I16x4 r, I16x4 g, I16x4 b, std::int16_t cr, std::int16_t cg, std::int16_t cb) {
  // Within ±255 × 112 + 128: the sums fit 16 bits signed.
  const I16x4 c = ((r * cr + g * cg + b * cb + std::int16_t{128}) >> 8) + std::int16_t{128};
  return __builtin_convertvector(c, U8x4);
}

// The mean of each two neighbours of two rows' sums.
I16x4 meanOfPairs(U16x8 sums) {
  // Adds lanes 0 and 1, 2 and 3, and so on, giving totals of four pixels, at most 1020. Adding 2
  // rounds the division by four: 45 becomes 11. The result is signed because chroma coefficients
  // can be negative.
  const U16x4 total = __builtin_shufflevector(sums, sums, 0, 2, 4, 6) + __builtin_shufflevector(sums, sums, 1, 3, 5, 7);
  return __builtin_convertvector((total + std::uint16_t{2}) >> 2, I16x4);
}

struct Channels {
  U16x8 b, g, r;
};

// Reads exactly 32 bytes, which must all lie within the row; memcpy lets them start at any
// alignment. The masks take blue from the lowest byte, which relies on little-endian order, and
// drop the fourth byte.
Channels channelsOf(const std::uint8_t *pixels) {
  U32x8 p;
  std::memcpy(&p, pixels, sizeof p);
  return {__builtin_convertvector(p & 0xFFu, U16x8), __builtin_convertvector((p >> 8) & 0xFFu, U16x8),
          __builtin_convertvector((p >> 16) & 0xFFu, U16x8)};
}

// Eight pixels of two rows: eight luma samples of each row, four of each chroma plane.
void convertEight(const std::uint8_t *top, const std::uint8_t *bottom, std::uint8_t *yTop, std::uint8_t *yBottom,
                  std::uint8_t *u, std::uint8_t *v, const Coefficients &k) {
  const Channels a = channelsOf(top);
  const Channels b = channelsOf(bottom);
  const U8x8 ya = lumaOf(a.r, a.g, a.b, k);
  const U8x8 yb = lumaOf(b.r, b.g, b.b, k);
  std::memcpy(yTop, &ya, sizeof ya);
  std::memcpy(yBottom, &yb, sizeof yb);
  // Adding the two rows first gives at most 510 per lane, so 16 bits suffice.
  const I16x4 r = meanOfPairs(a.r + b.r);
  const I16x4 g = meanOfPairs(a.g + b.g);
  const I16x4 bl = meanOfPairs(a.b + b.b);
  const U8x4 us = chromaOf(r, g, bl, k.ur, k.ug, k.ub);
  const U8x4 vs = chromaOf(r, g, bl, k.vr, k.vg, k.vb);
  std::memcpy(u, &us, sizeof us);
  std::memcpy(v, &vs, sizeof vs);
}

// Two pixels of two rows, one at a time: the rows' ends that are not eight pixels wide.
void convertTwo(const std::uint8_t *top, const std::uint8_t *bottom, std::uint8_t *yTop, std::uint8_t *yBottom,
                std::uint8_t *u, std::uint8_t *v, const Coefficients &k) {
  for (int i = 0; i < 2; ++i) {
    yTop[i] = lumaOf(top[4 * i + 2], top[4 * i + 1], top[4 * i], k);
    yBottom[i] = lumaOf(bottom[4 * i + 2], bottom[4 * i + 1], bottom[4 * i], k);
  }
  // Bytes 2 and 6 are the reds of neighbouring pixels; the rounding matches meanOfPairs.
  const int r = (top[2] + top[6] + bottom[2] + bottom[6] + 2) >> 2;
  const int g = (top[1] + top[5] + bottom[1] + bottom[5] + 2) >> 2;
  const int b = (top[0] + top[4] + bottom[0] + bottom[4] + 2) >> 2;
  *u = chromaOf(r, g, b, k.ur, k.ug, k.ub);
  *v = chromaOf(r, g, b, k.vr, k.vg, k.vb);
}

}  // namespace

void convertBgrxToI420(const BgrxPicture &picture, const I420Planes &planes, YuvMatrix matrix) {
  // With an odd size the last step would read and write a column or row beyond the picture.
  if (picture.width % 2 != 0 || picture.height % 2 != 0) {
    throw std::invalid_argument("An I420 picture needs an even width and height.");
  }
  const Coefficients &k = matrix == YuvMatrix::bt709 ? kBt709 : kBt601;
  for (int row = 0; row < picture.height; row += 2) {
    // Widened before multiplying, so the offset of a large picture does not overflow int.
    const std::uint8_t *top = picture.pixels + static_cast<std::ptrdiff_t>(row) * picture.stride;
    const std::uint8_t *bottom = top + picture.stride;
    std::uint8_t *yTop = planes.y + static_cast<std::ptrdiff_t>(row) * planes.yStride;
    std::uint8_t *yBottom = yTop + planes.yStride;
    std::uint8_t *u = planes.u + static_cast<std::ptrdiff_t>(row / 2) * planes.uStride;
    std::uint8_t *v = planes.v + static_cast<std::ptrdiff_t>(row / 2) * planes.vStride;
    int x = 0;
    // A width of 14 takes one block of eight here and leaves columns 8, 10 and 12 to the loop
    // below.
    for (; x + 8 <= picture.width; x += 8) {
      convertEight(top + 4 * x, bottom + 4 * x, yTop + x, yBottom + x, u + x / 2, v + x / 2, k);
    }
    for (; x < picture.width; x += 2) {
      convertTwo(top + 4 * x, bottom + 4 * x, yTop + x, yBottom + x, u + x / 2, v + x / 2, k);
    }
  }
}

}  // namespace qf::gst
