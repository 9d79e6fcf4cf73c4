// Feeds the viewer snapshot frame check arbitrary bytes. An accepted frame must keep the check's own
// promises: the PNG signature first, the end chunk last, and a size within 1 to 32,768 each way.
#include "fuzz_support.h"
#include "media/capture_viewer/viewer_capture_png.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qf::fuzz::initializeFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const QByteArray png = qf::fuzz::bytesOf(data, size);
  const std::optional<qf::ViewerCapturePngDimensions> dimensions = qf::inspectViewerCapturePng(png);
  if (!dimensions) return 0;
  static const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
  static const QByteArray end("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  QF_FUZZ_CHECK(png.startsWith(signature) && png.endsWith(end));
  QF_FUZZ_CHECK(dimensions->width >= 1 && dimensions->width <= 32768);
  QF_FUZZ_CHECK(dimensions->height >= 1 && dimensions->height <= 32768);
  return 0;
}
