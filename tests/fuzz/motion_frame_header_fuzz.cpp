// Feeds one encoded camera frame to the motion header check and, when the header passes and is
// small, to the bounded decoder. Only MotionDetectionException of the expected kinds may escape;
// an accepted header has positive sides within 32 bits, a decoded raster matches its header and is
// never larger than the longest side allows.
#include "domain/motion/motion_detection_config.h"
#include "domain/motion/motion_detection_failure.h"
#include "fuzz_support.h"
#include "media/motion_analysis/motion_encoded_image_header.h"
#include "media/motion_analysis/motion_luminance_frame.h"

namespace {

using qf::MotionDetectionFailure;

bool isHeaderRefusal(MotionDetectionFailure failure) {
  return failure == MotionDetectionFailure::malformedImage || failure == MotionDetectionFailure::unsupportedImageFormat;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qf::fuzz::initializeFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const QByteArray bytes = qf::fuzz::bytesOf(data, size);
  qf::MotionEncodedImageHeader header{};
  try {
    header = qf::inspectMotionEncodedImageHeader(bytes);
  } catch (const qf::MotionDetectionException &refusal) {
    QF_FUZZ_CHECK(isHeaderRefusal(refusal.failure()));
    return 0;
  }
  QF_FUZZ_CHECK(header.width > 0 && header.height > 0);
  QF_FUZZ_CHECK(header.width <= 0xFFFFFFFFLL && header.height <= 0xFFFFFFFFLL);
  // Keep each run fast: decode only what a small frame would claim.
  if (header.width > 512 * 512 || header.height > (512 * 512) / header.width) return 0;
  const int longestSide = 16 + static_cast<int>(size % 305);
  try {
    const auto frame = qf::decodeBoundedMotionFrame(bytes, longestSide, qf::MotionDetectionConfig::kMaximumDecodedSide,
                                                    qf::MotionDetectionConfig::kMaximumDecodedPixels);
    QF_FUZZ_CHECK(frame.sourceWidth() == header.width && frame.sourceHeight() == header.height);
    QF_FUZZ_CHECK(frame.format() == header.format);
    QF_FUZZ_CHECK(frame.width() <= longestSide && frame.height() <= longestSide);
    QF_FUZZ_CHECK(frame.width() <= frame.sourceWidth() && frame.height() <= frame.sourceHeight());
    QF_FUZZ_CHECK(frame.readOnlyLuminance().size() == static_cast<qsizetype>(frame.width()) * frame.height());
  } catch (const qf::MotionDetectionException &refusal) {
    QF_FUZZ_CHECK(refusal.failure() == MotionDetectionFailure::decodeFailed ||
                  refusal.failure() == MotionDetectionFailure::imageDimensionsExceeded ||
                  isHeaderRefusal(refusal.failure()));
  }
  return 0;
}
