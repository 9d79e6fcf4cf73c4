// Feeds the viewer snapshot frame check arbitrary bytes. An accepted frame must keep the check's own
// promises: the PNG signature first, the end chunk last, and a size within 1 to 32,768 each way.
// A mutated frame nearly always fails a chunk's CRC first, so each input is also checked once more
// with the PNG signature put in front and every chunk's CRC made right, which lets the fuzzer reach
// the header bounds, the image-data run, the animation and end rules. A frame that was accepted as
// it came needs no repair, and its repaired copy is the same frame.
#include "fuzz_support.h"
#include "media/capture_viewer/viewer_capture_png.h"

#include <array>
#include <cstdint>
#include <optional>

namespace {

const QByteArray kSignature("\x89PNG\r\n\x1a\n", 8);

// The PNG CRC-32 (ISO 3309 polynomial, reflected), written here apart from the checked code.
std::uint32_t fuzzPngCrc(const char *bytes, qsizetype length) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> entries{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[n] = c;
    }
    return entries;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (qsizetype i = 0; i < length; ++i) c = table[(c ^ static_cast<std::uint8_t>(bytes[i])) & 0xFFu] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::uint32_t bigEndian32(const char *bytes) {
  const auto *b = reinterpret_cast<const std::uint8_t *>(bytes);
  return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

// The bytes with the signature in front and the CRC of every chunk that fits rewritten.
QByteArray withRightCrcs(QByteArray png) {
  if (png.size() < kSignature.size()) return png;
  png.replace(0, kSignature.size(), kSignature);
  qsizetype p = kSignature.size();
  while (p + 12 <= png.size()) {
    const std::uint64_t length = bigEndian32(png.constData() + p);
    if (std::uint64_t(p) + 12 + length > std::uint64_t(png.size())) break;
    const std::uint32_t crc = fuzzPngCrc(png.constData() + p + 4, static_cast<qsizetype>(length) + 4);
    const qsizetype at = p + 8 + static_cast<qsizetype>(length);
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFFu);
    p = at + 4;
  }
  return png;
}

bool checkFrame(const QByteArray &png) {
  const std::optional<qf::ViewerCapturePngDimensions> dimensions = qf::inspectViewerCapturePng(png);
  if (!dimensions) return false;
  static const QByteArray end("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  QF_FUZZ_CHECK(png.startsWith(kSignature) && png.endsWith(end));
  QF_FUZZ_CHECK(dimensions->width >= 1 && dimensions->width <= 32768);
  QF_FUZZ_CHECK(dimensions->height >= 1 && dimensions->height <= 32768);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qf::fuzz::initializeFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const QByteArray png = qf::fuzz::bytesOf(data, size);
  const bool accepted = checkFrame(png);
  const QByteArray repaired = withRightCrcs(png);
  const bool repairedAccepted = checkFrame(repaired);
  if (accepted) QF_FUZZ_CHECK(repaired == png && repairedAccepted);
  return 0;
}
