/*
 * Turns encoded bytes into a small luminance raster, picking one source pixel per raster sample.
 * decodeBoundedMotionFrame() reads the header first and refuses sizes over the limits before a
 * decoder allocates for them. PNG then goes through readMotionPngPixels() and JPEG through Qt, and
 * each path refuses a decoded size that differs from the header's. Both paths share the helpers
 * for source index, raster size and luminance, and both end in the MotionLuminanceFrame
 * constructor, which checks the buffer length.
 */
#include "domain/motion/motion_detection_failure.h"
#include "media/motion_analysis/motion_encoded_image_header.h"
#include "media/motion_analysis/motion_luminance_frame.h"
#include "media/motion_analysis/motion_png_pixels.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <cmath>

namespace qf {
namespace {

[[noreturn]] void refuseUndecodableFrame() {
  throw motionFailure(MotionDetectionFailure::decodeFailed, motion_messages::kDecodeFailed);
}

// Formats with more than 8 bits per channel. They are sampled as RGBA64, so the rounding to 8 bits
// is left to the luminance step.
bool isDeepFormat(QImage::Format format) {
  return format == QImage::Format_RGBX64 || format == QImage::Format_RGBA64 ||
         format == QImage::Format_RGBA64_Premultiplied || format == QImage::Format_RGBX16FPx4 ||
         format == QImage::Format_RGBA16FPx4 || format == QImage::Format_RGBA16FPx4_Premultiplied ||
         format == QImage::Format_RGBX32FPx4 || format == QImage::Format_RGBA32FPx4 ||
         format == QImage::Format_RGBA32FPx4_Premultiplied || format == QImage::Format_BGR30 ||
         format == QImage::Format_A2BGR30_Premultiplied || format == QImage::Format_RGB30 ||
         format == QImage::Format_A2RGB30_Premultiplied;
}

// The decoded pixels in one of four layouts whose channels the sampler reads directly:
// Grayscale8, Grayscale16, ARGB32 (alpha not premultiplied) and RGBA64 (alpha not premultiplied).
QImage motionSamplingImage(QImage image) {
  const QImage::Format format = image.format();
  if (format == QImage::Format_Grayscale8 || format == QImage::Format_Grayscale16) return image;
  if (format == QImage::Format_Alpha8) return image.convertToFormat(QImage::Format_Grayscale8);
  if (isDeepFormat(format)) {
    return format == QImage::Format_RGBA64 ? image : image.convertToFormat(QImage::Format_RGBA64);
  }
  // RGB32 has the same 32-bit layout as ARGB32 and the sampler reads no alpha, so it needs no
  // conversion.
  return format == QImage::Format_ARGB32 || format == QImage::Format_RGB32
             ? image
             : image.convertToFormat(QImage::Format_ARGB32);
}

// Source row and column of raster sample (i, j): the pixel under the sample's centre.
int motionSourceIndex(int index, int sourceSize, int rasterSize) {
  // With 1920 source and 160 raster columns, index 0 gives floor(0.5 * 12) = 6 and index 159 gives
  // 1914. The 0.5 makes the product a double, so it cannot overflow int.
  return std::min<int>(sourceSize - 1, static_cast<int>(std::floor((index + 0.5) * sourceSize / rasterSize)));
}

// round(255 * v) with v = (77 r + 150 g + 29 b) / 256 over channels normalised to 0..1, in exact
// integer arithmetic; halves round up, which is away from zero here. 65535 = 255 x 257.
std::uint8_t motionLuminance8(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  // The weights add up to 256, so white stays 255: (255 * 256 + 128) / 256 truncates to 255. Pure
  // red gives (19635 + 128) / 256 = 77.
  return static_cast<std::uint8_t>((77u * r + 150u * g + 29u * b + 128u) / 256u);
}
std::uint8_t motionLuminance16(std::uint64_t r, std::uint64_t g, std::uint64_t b) {
  // 65792 is 256 * 257 and 32896 is half of it, for rounding. White gives 16809856 / 65792,
  // truncated to 255, so the result fits a byte.
  return static_cast<std::uint8_t>((77u * r + 150u * g + 29u * b + 32896u) / 65792u);
}

MotionLuminanceFrame decodeMotionPngFrame(const QByteArray &bytes, const MotionEncodedImageHeader &header,
                                          int longestSide) {
  MotionPngPixels pixels;
  // True is returned only for 8 or 16 bits and 1 to 4 channels, which the byte arithmetic below
  // relies on.
  if (!readMotionPngPixels(bytes, pixels)) refuseUndecodableFrame();
  if (pixels.width != header.width || pixels.height != header.height) refuseUndecodableFrame();
  const MotionRasterSize raster = motionRasterSizeFor(pixels.width, pixels.height, longestSide);
  QByteArray luminance(static_cast<qsizetype>(raster.width) * raster.height, Qt::Uninitialized);
  auto *out = reinterpret_cast<std::uint8_t *>(luminance.data());
  const int bytesPerSample = pixels.bitDepth / 8;
  for (int i = 0; i < raster.height; ++i) {
    const std::uint8_t *line =
        pixels.data.data() + pixels.rowBytes * motionSourceIndex(i, pixels.height, raster.height);
    for (int j = 0; j < raster.width; ++j) {
      // Byte offset of the pixel: column 6 of 16-bit RGB starts at 6 * 3 * 2 = 36.
      const std::uint8_t *p = line + static_cast<std::size_t>(motionSourceIndex(j, pixels.width, raster.width)) *
                                         pixels.channels * bytesPerSample;
      std::uint8_t sample;
      if (bytesPerSample == 1) {
        // One or two channels mean gray, three or four mean RGB; the second or fourth is alpha and
        // is ignored.
        sample = pixels.channels >= 3 ? motionLuminance8(p[0], p[1], p[2]) : p[0];
      } else {
        // PNG stores 16-bit samples high byte first, so they are put together by hand, whatever
        // the host's byte order.
        const auto channel = [p](int c) { return (std::uint32_t(p[2 * c]) << 8) | p[2 * c + 1]; };
        // Gray 32768 gives (32768 + 128) / 257 = 128, and 65535 gives 255.
        sample = pixels.channels >= 3 ? motionLuminance16(channel(0), channel(1), channel(2))
                                      : static_cast<std::uint8_t>((channel(0) + 128u) / 257u);
      }
      out[static_cast<qsizetype>(raster.width) * i + j] = sample;
    }
  }
  return MotionLuminanceFrame(header.format, pixels.width, pixels.height, raster.width, raster.height,
                              std::move(luminance));
}

// Qt's JPEG reader reports its decoder's complaints through Qt's message handler, which the
// product silences.
MotionLuminanceFrame decodeMotionJpegFrame(const QByteArray &bytes, const MotionEncodedImageHeader &header,
                                           int longestSide) {
  // QBuffer wants a non-const array; this one must outlive the buffer that points to it.
  QByteArray input = bytes;
  QBuffer buffer(&input);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "jpeg");
  reader.setDecideFormatFromContent(false);
  // Applying a stored orientation could swap width and height, and the comparison with the header
  // below would then refuse the frame.
  reader.setAutoTransform(false);
  // The header bound the size already; this keeps a lying decoder from allocating past it.
  const std::int64_t limitMiB = (header.width * header.height * 8) / (1024 * 1024) + 1;
  // 1920 x 1080 at 8 bytes per pixel is 15.8 MiB, truncated to 15, plus 1 gives 16. The added 1
  // also keeps the limit from being 0, which Qt takes as no limit.
  reader.setAllocationLimit(static_cast<int>(std::min<std::int64_t>(limitMiB, 1024)));
  QImage decoded;
  if (!reader.read(&decoded) || decoded.isNull()) refuseUndecodableFrame();
  if (decoded.width() != header.width || decoded.height() != header.height) refuseUndecodableFrame();

  const QImage image = motionSamplingImage(std::move(decoded));
  const int width = image.width();
  const int height = image.height();
  const MotionRasterSize raster = motionRasterSizeFor(width, height, longestSide);
  QByteArray luminance(static_cast<qsizetype>(raster.width) * raster.height, Qt::Uninitialized);
  auto *out = reinterpret_cast<std::uint8_t *>(luminance.data());
  // The format after conversion decides how a row is read; the last branch below covers ARGB32 and
  // RGB32.
  const QImage::Format format = image.format();
  for (int i = 0; i < raster.height; ++i) {
    const int row = motionSourceIndex(i, height, raster.height);
    const uchar *line = image.constScanLine(row);
    for (int j = 0; j < raster.width; ++j) {
      const int column = motionSourceIndex(j, width, raster.width);
      std::uint32_t sample;
      if (format == QImage::Format_Grayscale8) {
        sample = line[column];
      } else if (format == QImage::Format_Grayscale16) {
        sample = (reinterpret_cast<const quint16 *>(line)[column] + 128u) / 257u;
      } else if (format == QImage::Format_RGBA64) {
        const QRgba64 pixel = reinterpret_cast<const QRgba64 *>(line)[column];
        sample = motionLuminance16(pixel.red(), pixel.green(), pixel.blue());
      } else {
        const QRgb pixel = reinterpret_cast<const QRgb *>(line)[column];
        sample = motionLuminance8(qRed(pixel), qGreen(pixel), qBlue(pixel));
      }
      out[static_cast<qsizetype>(raster.width) * i + j] =
          static_cast<std::uint8_t>(std::min<std::uint32_t>(sample, 255));
    }
  }
  return MotionLuminanceFrame(header.format, width, height, raster.width, raster.height, std::move(luminance));
}

}  // namespace

MotionLuminanceFrame::MotionLuminanceFrame(MotionEncodedImageFormat format, int sourceWidth, int sourceHeight,
                                           int width, int height, QByteArray luminance)
    : format_(format),
      sourceWidth_(sourceWidth),
      sourceHeight_(sourceHeight),
      width_(width),
      height_(height),
      luminance_(std::move(luminance)) {
  // The product is taken in 64 bits, so large sides cannot wrap round to a matching length.
  if (width <= 0 || height <= 0 || static_cast<qint64>(width) * height != luminance_.size()) {
    throw MotionArgumentError(std::nullopt, "Luminance dimensions do not match the sample data.");
  }
}

MotionRasterSize motionRasterSizeFor(std::int64_t width, std::int64_t height, int longestSide) {
  // For longestSide 160, 1920 x 1080 gives 160 x 90, since 160 * 1080 / 1920 = 90, while 100 x 50
  // keeps its size. A 4000 x 1 source would round to 0 rows, so the shorter side is held at 1 or
  // more.
  const std::int64_t target = std::min<std::int64_t>(longestSide, std::max(width, height));
  std::int64_t w = target, h = target;
  // std::round rounds halves away from zero.
  if (width < height) w = std::max<std::int64_t>(1, std::llround(double(target) * double(width) / double(height)));
  if (height < width) h = std::max<std::int64_t>(1, std::llround(double(target) * double(height) / double(width)));
  return {static_cast<int>(w), static_cast<int>(h)};
}

MotionLuminanceFrame decodeBoundedMotionFrame(const QByteArray &bytes, int longestSide, int maximumSide,
                                              std::int64_t maximumPixels) {
  // The header walk refuses zero sides, so the division below is defined. With a limit of 20
  // pixels and height 3, 20 / 3 = 6: width 6 passes (18 pixels), width 7 (21) does not.
  const MotionEncodedImageHeader header = inspectMotionEncodedImageHeader(bytes);
  // Sides of up to 2^32 - 1 each: compare by division so the product never overflows.
  if (header.width > maximumSide || header.height > maximumSide || header.width > maximumPixels / header.height) {
    throw motionFailure(MotionDetectionFailure::imageDimensionsExceeded, motion_messages::kDimensionsExceeded);
  }

  if (header.format == MotionEncodedImageFormat::png) return decodeMotionPngFrame(bytes, header, longestSide);
  return decodeMotionJpegFrame(bytes, header, longestSide);
}

}  // namespace qf
