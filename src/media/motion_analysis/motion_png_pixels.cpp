/*
 * Decodes a PNG held in memory into rows of 8-bit or 16-bit samples with libpng. libpng pulls its
 * input through readMotionPngBytes(), and its errors jump back to one cleanup point that returns
 * false. After false, out may be partly filled and must not be used.
 */
#include "media/motion_analysis/motion_png_pixels.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace qf {
namespace {

struct MotionPngSource {
  const std::uint8_t *data;
  std::size_t size;
  std::size_t offset;
};

void readMotionPngBytes(png_structp png, png_bytep out, png_size_t length) {
  auto *source = static_cast<MotionPngSource *>(png_get_io_ptr(png));
  // offset never passes size, so the subtraction cannot wrap. png_error() does not return, so the
  // copy stays in range.
  if (length > source->size - source->offset) png_error(png, "truncated");
  std::memcpy(out, source->data + source->offset, length);
  source->offset += length;
}

// libpng's own handlers print to standard error; ours only unwind.
[[noreturn]] void silentMotionPngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void silentMotionPngWarning(png_structp, png_const_charp) {}

}  // namespace

bool readMotionPngPixels(const QByteArray &bytes, MotionPngPixels &out) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, silentMotionPngError, silentMotionPngWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  MotionPngSource source{reinterpret_cast<const std::uint8_t *>(bytes.constData()),
                         static_cast<std::size_t>(bytes.size()), 0};
  std::vector<png_bytep> rows;
  out.data.clear();
  // Only libpng's C frames lie between here and its longjmp; our objects above stay valid.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &source, readMotionPngBytes);
  png_read_info(png, info);
  const int colourType = png_get_color_type(png, info);
  // Palette indexes become RGB and gray below 8 bits becomes 8 bits, so that each sample fills
  // whole bytes.
  if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colourType == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
  // Has to come before the update below. png_read_image() runs the interlace passes itself, so the
  // returned count is not needed.
  png_set_interlace_handling(png);
  // From here the getters describe the converted rows: 10 pixels of 4-bit gray take 10 bytes, not
  // 5.
  png_read_update_info(png, info);
  out.width = static_cast<int>(png_get_image_width(png, info));
  out.height = static_cast<int>(png_get_image_height(png, info));
  out.channels = png_get_channels(png, info);
  out.bitDepth = png_get_bit_depth(png, info);
  out.rowBytes = png_get_rowbytes(png, info);
  out.data.resize(out.rowBytes * static_cast<std::size_t>(out.height));
  rows.resize(static_cast<std::size_t>(out.height));
  // The row pointers aim into out.data, which must not be resized until the image is read.
  for (int i = 0; i < out.height; ++i) rows[static_cast<std::size_t>(i)] = out.data.data() + out.rowBytes * i;
  png_read_image(png, rows.data());
  // Reads on to IEND, so damage after the pixels can still fail the call.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return (out.bitDepth == 8 || out.bitDepth == 16) && out.channels >= 1 && out.channels <= 4;
}

}  // namespace qf
