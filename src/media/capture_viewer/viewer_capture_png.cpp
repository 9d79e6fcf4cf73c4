/*
 * Walks a byte array as a list of PNG chunks and returns the picture's size only when the end
 * chunk closes the array exactly. A chunk is bounds-checked before its checksum is computed, and
 * its type is judged only after the checksum matches. The first chunk supplies the size, while the
 * image-data flags and byte total carry state from one chunk to the next. Pixel data is not
 * decompressed.
 */
#include "media/capture_viewer/viewer_capture_png.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace qf {

namespace {

// The signature (8), a header chunk (12 + 13), an empty data chunk (12) and an end chunk (12) add
// up to 57.
constexpr std::size_t kPngMinimumBytes = 57;
constexpr int kPngMaximumChunks = 4096;
constexpr std::uint32_t kPngMaximumSide = 32768;
constexpr unsigned char kPngSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

// The CRC-32 of the PNG standard: reflected polynomial 0xEDB88320, all ones in, complemented out.
const std::array<std::uint32_t, 256> &pngCrcTable() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> entries{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[n] = c;
    }
    return entries;
  }();
  return table;
}

std::uint32_t pngCrc(const unsigned char *bytes, std::size_t length) {
  const auto &table = pngCrcTable();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < length; ++i) c = table[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::uint32_t pngBigEndian32(const unsigned char *bytes) {
  return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) |
         std::uint32_t(bytes[3]);
}

bool isPngChunk(const unsigned char *type, const char *name) { return std::memcmp(type, name, 4) == 0; }

}  // namespace

std::optional<ViewerCapturePngDimensions> inspectViewerCapturePng(const QByteArray &png) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(png.constData());
  const std::size_t n = static_cast<std::size_t>(png.size());
  if (n < kPngMinimumBytes || std::memcmp(bytes, kPngSignature, sizeof kPngSignature) != 0) return std::nullopt;

  std::optional<ViewerCapturePngDimensions> dimensions;
  std::uint64_t imageBytes = 0;
  bool sawImageData = false;
  bool imageDataEnded = false;
  std::size_t p = 8;
  for (int chunk = 0; chunk < kPngMaximumChunks; ++chunk) {
    // Length, type and CRC take 12 bytes even without data, so reading the length and type below
    // stays inside the array.
    if (p + 12 > n) return std::nullopt;
    const std::uint64_t length = pngBigEndian32(bytes + p);
    const unsigned char *type = bytes + p + 4;
    // Length, type and data, then the CRC, all within the bytes (in 64 bits: no wrap-around).
    if (std::uint64_t(p) + 12 + length > n) return std::nullopt;
    const unsigned char *data = bytes + p + 8;
    // The CRC covers the type and the data but not the length field, hence length + 4 bytes
    // counted from the type.
    if (pngCrc(type, static_cast<std::size_t>(length) + 4) != pngBigEndian32(data + length)) return std::nullopt;

    if (chunk == 0) {
      if (!isPngChunk(type, "IHDR") || length != 13) return std::nullopt;
      const std::uint32_t width = pngBigEndian32(data);
      const std::uint32_t height = pngBigEndian32(data + 4);
      if (width < 1 || width > kPngMaximumSide || height < 1 || height > kPngMaximumSide) return std::nullopt;
      if (data[10] != 0 || data[11] != 0 || data[12] > 1) return std::nullopt;
      dimensions = ViewerCapturePngDimensions{static_cast<int>(width), static_cast<int>(height)};
    } else if (isPngChunk(type, "IHDR") || isPngChunk(type, "acTL")) {
      return std::nullopt;
    }

    if (isPngChunk(type, "IDAT")) {
      if (imageDataEnded) return std::nullopt;
      sawImageData = true;
      imageBytes += length;
    } else if (sawImageData) {
      // Another chunk after image data closes the run: IDAT, tEXt, IDAT fails at the second IDAT.
      imageDataEnded = true;
    }

    const std::size_t next = p + 12 + static_cast<std::size_t>(length);
    if (isPngChunk(type, "IEND")) {
      // An IDAT of length 0 sets the flag but adds nothing, so the byte total is tested as well.
      if (length != 0 || next != n || !sawImageData || imageBytes == 0) return std::nullopt;
      return dimensions;
    }
    p = next;
  }
  return std::nullopt;
}

}  // namespace qf
