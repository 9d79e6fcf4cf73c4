/*
 * Finds the pixel size a PNG or JPEG claims by walking its chunks or markers, without decoding a
 * pixel. The leading signature picks one of two walkers, and each checks that a length stays
 * inside the data before skipping by it. Whatever breaks the expected structure ends in an
 * exception, so a returned header has a non-zero width and height and callers may divide by
 * either.
 */
#include "media/motion_analysis/motion_encoded_image_header.h"

#include "domain/motion/motion_detection_failure.h"

#include <cstring>

namespace qf {
namespace {

// Bounds both walks, so data packed with tiny chunks or markers cannot keep a loop busy for long.
constexpr int kMaxHeaderChunks = 4096;

[[noreturn]] void refuseMalformedFrame() {
  throw motionFailure(MotionDetectionFailure::malformedImage, motion_messages::kMalformedImage);
}

std::uint32_t bigEndian32(const std::uint8_t *p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

std::uint32_t bigEndian16(const std::uint8_t *p) { return (std::uint32_t(p[0]) << 8) | p[1]; }

MotionEncodedImageHeader inspectPngHeader(const std::uint8_t *data, std::int64_t size) {
  std::int64_t offset = 8;
  int chunks = 0;
  bool sawData = false;
  std::int64_t width = 0, height = 0;
  for (;;) {
    if (offset >= size) refuseMalformedFrame();  // the data ended before IEND
    if (++chunks > kMaxHeaderChunks) refuseMalformedFrame();
    // A chunk has 12 bytes besides its data: length, type and checksum, 4 each. They must fit
    // before the length can be read.
    if (offset + 12 > size) refuseMalformedFrame();
    const std::int64_t length = bigEndian32(data + offset);
    const std::uint8_t *type = data + offset + 4;
    if (offset + length + 12 > size) refuseMalformedFrame();
    const std::uint8_t *chunk = data + offset + 8;
    const bool isHeader = std::memcmp(type, "IHDR", 4) == 0;
    // IHDR must come first and only once; its 13 data bytes put the next chunk at 8 + 13 + 12 =
    // 33.
    if (chunks == 1) {
      if (!isHeader || length != 13) refuseMalformedFrame();
      width = bigEndian32(chunk);
      height = bigEndian32(chunk + 4);
      if (width == 0 || height == 0) refuseMalformedFrame();
    } else if (isHeader) {
      refuseMalformedFrame();
    }
    if (std::memcmp(type, "acTL", 4) == 0) {
      throw motionFailure(MotionDetectionFailure::unsupportedImageFormat, motion_messages::kAnimatedPng);
    }
    if (std::memcmp(type, "IDAT", 4) == 0) sawData = true;
    if (std::memcmp(type, "IEND", 4) == 0) {
      // IEND carries no data and its 12 bytes must finish the input, so trailing bytes are
      // refused.
      if (length != 0 || offset + 12 != size) refuseMalformedFrame();
      break;
    }
    offset += length + 12;
  }
  if (!sawData) refuseMalformedFrame();
  return {MotionEncodedImageFormat::png, width, height};
}

bool isJpegFrameHeaderMarker(std::uint8_t m) {
  return (m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) || (m >= 0xCD && m <= 0xCF);
}

MotionEncodedImageHeader inspectJpegHeader(const std::uint8_t *data, std::int64_t size) {
  if (size < 6 || data[size - 2] != 0xFF || data[size - 1] != 0xD9) refuseMalformedFrame();
  std::int64_t p = 2;
  int markers = 0;
  bool sawFrame = false;
  std::int64_t width = 0, height = 0;
  while (p < size - 2) {
    if (++markers > kMaxHeaderChunks) refuseMalformedFrame();
    if (data[p] != 0xFF) refuseMalformedFrame();
    while (p < size && data[p] == 0xFF) ++p;
    if (p >= size) refuseMalformedFrame();
    const std::uint8_t marker = data[p++];
    if (marker == 0xD9) break;
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
    if (p + 2 > size) refuseMalformedFrame();
    // The length counts its own two bytes but not the marker, so less than 2 is malformed and p +=
    // length lands on the next marker.
    const std::int64_t length = bigEndian16(data + p);
    if (length < 2 || p + length > size) refuseMalformedFrame();
    if (isJpegFrameHeaderMarker(marker)) {
      if (length < 8 || sawFrame) refuseMalformedFrame();
      // After the length (2 bytes) and the sample precision (1 byte) come height, then width:
      // bytes 02 D0 05 00 give 1280 x 720.
      height = bigEndian16(data + p + 3);
      width = bigEndian16(data + p + 5);
      if (width == 0 || height == 0) refuseMalformedFrame();
      sawFrame = true;
    }
    // Compressed data follows the first scan header and has no lengths to walk by.
    if (marker == 0xDA) break;
    p += length;
  }
  if (!sawFrame) refuseMalformedFrame();
  return {MotionEncodedImageFormat::jpeg, width, height};
}

}  // namespace

MotionEncodedImageHeader inspectMotionEncodedImageHeader(QByteArrayView bytes) {
  const auto *data = reinterpret_cast<const std::uint8_t *>(bytes.data());
  const std::int64_t size = bytes.size();
  static constexpr std::uint8_t kPngSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  // Input under 4 bytes fails both size tests before any byte is read and is refused as
  // unsupported.
  if (size >= 8 && std::memcmp(data, kPngSignature, 8) == 0) return inspectPngHeader(data, size);
  if (size >= 4 && data[0] == 0xFF && data[1] == 0xD8) return inspectJpegHeader(data, size);
  throw motionFailure(MotionDetectionFailure::unsupportedImageFormat, motion_messages::kUnsupportedFormat);
}

}  // namespace qf
