// Header inspection, bounded decoding, raster sizes and luminance, and the analyser's worker
// thread: concurrent analyses, limits checked before the worker and disposal.
#include "domain/motion/motion_detection_failure.h"
#include "media/motion/motion_test_frames.h"
#include "media/motion_analysis/motion_encoded_image_header.h"
#include "media/motion_analysis/motion_frame_analyzer.h"
#include "media/motion_analysis/motion_luminance_frame.h"

#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <QThread>

#include <limits>

namespace qf {
namespace {

using namespace qf::testing;

// Yields the failure kind of a thrown MotionDetectionException, or an empty optional when nothing
// is thrown, so the case tables below can state success as std::nullopt. It is used with callables
// and with tasks.
constexpr auto analysisFailureOf = testing::failureOf<MotionDetectionException>;

// Applies the configuration's own side and pixel limits, so a caller varies just the raster's
// longest side.
MotionLuminanceFrame decodeDefault(const QByteArray &bytes, int longestSide = 160) {
  return decodeBoundedMotionFrame(bytes, longestSide, MotionDetectionConfig::kMaximumDecodedSide,
                                  MotionDetectionConfig::kMaximumDecodedPixels);
}

// The one-byte IDAT payload is no valid compressed data, so the cases that pass show that the
// inspection judges the container's structure and leaves the pixels to the decoder.
TEST(MotionEncodedImageHeaderTest, PngStructure) {
  const QByteArray ihdr = pngChunk("IHDR", pngHeaderData(640, 480));
  const QByteArray idat = pngChunk("IDAT", QByteArray("x"));
  const QByteArray iend = pngChunk("IEND", {});
  struct Case {
    const char *label;
    QByteArray bytes;
    std::optional<MotionDetectionFailure> failure;
  };
  QByteArray wrongCrc = pngOf({ihdr, idat, iend});
  // The signature takes 8 bytes, the chunk's length and type another 8 and the IHDR data 13, so
  // index 29 is the first CRC byte. XOR with 0xFF is certain to change it.
  wrongCrc[8 + 8 + 13] = char(wrongCrc[8 + 8 + 13] ^ 0xFF);
  // The chunk's length and CRC are correct for its one byte of data, so the data itself is the
  // sole reason for refusal.
  QByteArray longEnd = pngChunk("IEND", QByteArray(1, 'x'));
  // Bytes without a PNG or JPEG signature, none at all included, count as an unsupported format,
  // while a PNG signature followed by a broken structure counts as malformed. An animated PNG is
  // well formed but still unsupported. The truncated case loses 5 of the 12 bytes of IEND, which
  // cuts into its type field.
  const std::vector<Case> cases = {
      {"minimal", pngOf({ihdr, idat, iend}), std::nullopt},
      {"wrong CRC not noticed", wrongCrc, std::nullopt},
      {"animated", pngOf({ihdr, pngChunk("acTL", QByteArray(8, '\0')), idat, iend}),
       MotionDetectionFailure::unsupportedImageFormat},
      {"bytes after IEND", pngOf({ihdr, idat, iend}) + QByteArray("z"), MotionDetectionFailure::malformedImage},
      {"no IDAT", pngOf({ihdr, iend}), MotionDetectionFailure::malformedImage},
      {"second IHDR", pngOf({ihdr, ihdr, idat, iend}), MotionDetectionFailure::malformedImage},
      {"IHDR not first", pngOf({idat, ihdr, iend}), MotionDetectionFailure::malformedImage},
      {"IHDR of 12 bytes", pngOf({pngChunk("IHDR", QByteArray(12, '\1')), idat, iend}),
       MotionDetectionFailure::malformedImage},
      {"zero width", pngOf({pngChunk("IHDR", pngHeaderData(0, 4)), idat, iend}),
       MotionDetectionFailure::malformedImage},
      {"no IEND", pngOf({ihdr, idat}), MotionDetectionFailure::malformedImage},
      {"IEND with data", pngOf({ihdr, idat, longEnd}), MotionDetectionFailure::malformedImage},
      {"truncated chunk", pngOf({ihdr, idat, iend}).chopped(5), MotionDetectionFailure::malformedImage},
      {"signature only", pngSignature(), MotionDetectionFailure::malformedImage},
      {"GIF", QByteArray("GIF89a\x01\x00\x01\x00"), MotionDetectionFailure::unsupportedImageFormat},
      {"WebP", QByteArray("RIFF\x10\x00\x00\x00WEBPVP8 "), MotionDetectionFailure::unsupportedImageFormat},
      {"empty", QByteArray(), MotionDetectionFailure::unsupportedImageFormat},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(analysisFailureOf([&] { (void)inspectMotionEncodedImageHeader(c.bytes); }), c.failure);
  }
  const auto header = inspectMotionEncodedImageHeader(pngOf({ihdr, idat, iend}));
  // The table shows just that nothing was thrown; this checks the values read from IHDR. Unequal
  // sides would reveal a swap of width and height.
  EXPECT_EQ(header, (MotionEncodedImageHeader{MotionEncodedImageFormat::png, 640, 480}));
  QByteArray many = pngSignature() + ihdr;
  // Each chunk here is valid by itself. With IHDR, IDAT and IEND the container has 4098 chunks,
  // and the refusal shows that the number of chunks walked is bounded.
  for (int i = 0; i < 4095; ++i) many += pngChunk("tEXt", {});
  EXPECT_EQ(analysisFailureOf([&] { (void)inspectMotionEncodedImageHeader(many + idat + iend); }),
            MotionDetectionFailure::malformedImage);
}

TEST(MotionEncodedImageHeaderTest, JpegStructure) {
  const QByteArray soi("\xFF\xD8", 2);
  const QByteArray eoi("\xFF\xD9", 2);
  // The explicit length is needed because the payload has a zero byte after JFIF, where a plain C
  // string would end.
  const QByteArray app0 = jpegSegment(0xE0, QByteArray("JFIF\0\1\1", 7));
  // The scan data contains FF 00, which is how JPEG writes a data byte of FF. The inspection must
  // step over it and not take it for a marker, or valid images would be refused.
  const QByteArray scan = jpegSegment(0xDA, QByteArray(8, '\0')) + QByteArray("\x12\x34\xFF\x00\x56", 5);
  struct Case {
    const char *label;
    QByteArray bytes;
    std::optional<MotionDetectionFailure> failure;
  };
  // In the fill bytes case mid(1) drops the segment's own FF, so the two FF bytes before it make
  // one fill byte and one marker prefix. The segment past the end claims 0x7FFF, that is 32767
  // bytes, with two left. A segment length counts its own two bytes, so a length of 1 cannot occur
  // in a valid file.
  const std::vector<Case> cases = {
      {"baseline", soi + app0 + jpegFrameHeader(0xC0, 320, 200) + scan + eoi, std::nullopt},
      {"progressive", soi + jpegFrameHeader(0xC2, 320, 200) + scan + eoi, std::nullopt},
      {"fill bytes", soi + QByteArray("\xFF\xFF", 2) + app0.mid(1) + jpegFrameHeader(0xC0, 1, 1) + scan + eoi,
       std::nullopt},
      {"no end marker", soi + jpegFrameHeader(0xC0, 320, 200) + scan, MotionDetectionFailure::malformedImage},
      {"two frame headers", soi + jpegFrameHeader(0xC0, 320, 200) + jpegFrameHeader(0xC1, 320, 200) + scan + eoi,
       MotionDetectionFailure::malformedImage},
      {"no frame header", soi + app0 + scan + eoi, MotionDetectionFailure::malformedImage},
      {"zero height", soi + jpegFrameHeader(0xC0, 320, 0) + scan + eoi, MotionDetectionFailure::malformedImage},
      {"segment past the end", soi + QByteArray("\xFF\xE1\x7F\xFF", 4) + eoi, MotionDetectionFailure::malformedImage},
      {"length below 2", soi + QByteArray("\xFF\xE1\x00\x01", 4) + jpegFrameHeader(0xC0, 1, 1) + eoi,
       MotionDetectionFailure::malformedImage},
      {"junk between segments", soi + QByteArray(1, '\0') + jpegFrameHeader(0xC0, 1, 1) + scan + eoi,
       MotionDetectionFailure::malformedImage},
      {"short", QByteArray("\xFF\xD8\xFF\xD9", 4), MotionDetectionFailure::malformedImage},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(analysisFailureOf([&] { (void)inspectMotionEncodedImageHeader(c.bytes); }), c.failure);
  }
  // The frame header stores height before width, so 320 x 200 in the result proves that the two
  // are read in the right order.
  EXPECT_EQ(inspectMotionEncodedImageHeader(soi + jpegFrameHeader(0xC2, 320, 200) + scan + eoi),
            (MotionEncodedImageHeader{MotionEncodedImageFormat::jpeg, 320, 200}));
}

TEST(MotionFrameDecodingTest, RasterSizes) {
  struct Case {
    int width, height, longest;
    MotionRasterSize raster;
  };
  // The longer side is scaled to the limit and the other follows, rounded to nearest and kept at 1
  // or more. 641 x 480 gives 480 * 160 / 641 = 119.8, so 120; 33 x 21 gives 21 * 16 / 33 = 10.2,
  // so 10; 1000 x 1 gives 0.16, raised to 1. A 100 x 50 source is under the limit and is not
  // enlarged.
  const std::vector<Case> cases = {
      {1280, 720, 160, {160, 90}}, {720, 1280, 160, {90, 160}}, {100, 50, 160, {100, 50}},
      {1000, 1, 160, {160, 1}},    {1, 1000, 160, {1, 160}},    {641, 480, 160, {160, 120}},
      {33, 21, 16, {16, 10}},      {3, 2, 2, {2, 1}},           {8192, 1464, 320, {320, 57}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(motionRasterSizeFor(c.width, c.height, c.longest), c.raster);
  }
}

TEST(MotionFrameDecodingTest, LuminanceOfPrimaryColoursInBothFormats) {
  struct Case {
    QColor colour;
    int expected;
  };
  // The values for pure red, green and blue, 77 + 149 + 29, add up to 255, the value of white.
  const std::vector<Case> cases = {
      {Qt::white, 255}, {Qt::black, 0}, {QColor(255, 0, 0), 77}, {QColor(0, 255, 0), 149}, {QColor(0, 0, 255), 29}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.colour.name().toStdString());
    const auto frame = decodeDefault(encodeMotionTestImage(flatMotionImage(64, 48, c.colour), "png"));
    EXPECT_EQ(frame.format(), MotionEncodedImageFormat::png);
    EXPECT_EQ(frame.width(), 64);
    EXPECT_EQ(frame.height(), 48);
    // The raster is a QByteArray and plain char is signed on many platforms, where 255 would
    // compare as -1 without the cast.
    EXPECT_EQ(static_cast<std::uint8_t>(frame.readOnlyLuminance()[0]), c.expected);
    // Index 3071 is the last pixel at one byte each, so the fill is checked at both ends of the
    // raster.
    EXPECT_EQ(static_cast<std::uint8_t>(frame.readOnlyLuminance()[64 * 48 - 1]), c.expected);
  }
  // A source that is already grey must keep its value exactly, with no shift from a conversion
  // through colour.
  QImage grey(20, 10, QImage::Format_Grayscale8);
  grey.fill(123);
  EXPECT_EQ(static_cast<std::uint8_t>(decodeDefault(encodeMotionTestImage(grey, "png")).readOnlyLuminance()[7]), 123);
  // A source with 16 bits per channel must give the same 77 as the 8-bit red above.
  QImage deep(20, 10, QImage::Format_RGBX64);
  deep.fill(QColor(255, 0, 0));
  EXPECT_EQ(static_cast<std::uint8_t>(decodeDefault(encodeMotionTestImage(deep, "png")).readOnlyLuminance()[0]), 77);
  // Here the raster is smaller than the source: the frame keeps the source width of 1280 beside
  // its own 160 x 90.
  const auto jpeg = decodeDefault(encodeMotionTestImage(flatMotionImage(1280, 720, Qt::white), "jpeg"));
  EXPECT_EQ(jpeg.format(), MotionEncodedImageFormat::jpeg);
  EXPECT_EQ(jpeg.sourceWidth(), 1280);
  EXPECT_EQ(jpeg.width(), 160);
  EXPECT_EQ(jpeg.height(), 90);
  // JPEG is lossy, so white may come back one step darker.
  EXPECT_GE(static_cast<std::uint8_t>(jpeg.readOnlyLuminance()[100]), 254);
}

TEST(MotionFrameDecodingTest, NearestNeighbourSamplesAtCentres) {
  // Columns of 0, 85, 170, 255 grey, 4 px wide each: a 4-wide raster reads one of each.
  QImage image(16, 4, QImage::Format_Grayscale8);
  // The integer division x / 4 gives band numbers 0 to 3, and band times 85 gives the greys 0, 85,
  // 170 and 255.
  for (int x = 0; x < 16; ++x) {
    for (int y = 0; y < 4; ++y) image.scanLine(y)[x] = static_cast<uchar>((x / 4) * 85);
  }
  // Each raster pixel covers 4 x 4 source pixels. Column i is centred at (i + 0.5) * 4, so at x =
  // 2, 6, 10 and 14, each inside its own band.
  const auto frame = decodeDefault(encodeMotionTestImage(image, "png"), 4);
  ASSERT_EQ(frame.width(), 4);
  ASSERT_EQ(frame.height(), 1);
  // The explicit length matters because the first expected byte is zero.
  EXPECT_EQ(frame.readOnlyLuminance(), QByteArray("\x00\x55\xaa\xff", 4));
}

// The limits are tested from the header's claims, with no real pixels behind them. In the case of
// 0xFFFFFFFF sides the side limit is raised to the largest int, yet the claim must still be
// refused: squeezed into a signed 32-bit value it would become -1 and slip under an upper bound.
TEST(MotionFrameDecodingTest, DimensionLimitsBeforeDecoding) {
  const QByteArray idat = pngChunk("IDAT", QByteArray("x"));
  const QByteArray iend = pngChunk("IEND", {});
  // 8193 x 10 is just 81,930 pixels, so it is the side limit that refuses this header.
  EXPECT_EQ(analysisFailureOf([&] {
              (void)decodeDefault(pngOf({pngChunk("IHDR", pngHeaderData(8193, 10)), idat, iend}));
            }),
            MotionDetectionFailure::imageDimensionsExceeded);
  // Both sides are within the side limit, but 4000 * 3001 = 12,004,000 pixels is over the pixel
  // limit of 12,000,000.
  EXPECT_EQ(analysisFailureOf([&] {
              (void)decodeDefault(pngOf({pngChunk("IHDR", pngHeaderData(4000, 3001)), idat, iend}));
            }),
            MotionDetectionFailure::imageDimensionsExceeded);
  // 4000 x 3000 passes the limits and reaches the decoder, which finds no valid pixel data.
  EXPECT_EQ(analysisFailureOf([&] {
              (void)decodeDefault(pngOf({pngChunk("IHDR", pngHeaderData(4000, 3000)), idat, iend}));
            }),
            MotionDetectionFailure::decodeFailed);
  // Sides near the 32-bit limit are refused before anything is decoded.
  EXPECT_EQ(analysisFailureOf([&] {
              (void)decodeBoundedMotionFrame(
                  pngOf({pngChunk("IHDR", pngHeaderData(0xFFFFFFFF, 0xFFFFFFFF)), idat, iend}), 160,
                  std::numeric_limits<int>::max(), 12'000'000);
            }),
            MotionDetectionFailure::imageDimensionsExceeded);
  // A real image of exactly 12,000,000 pixels must decode, so the limit itself is allowed. Low
  // JPEG quality keeps the encoded bytes few.
  const QImage big = flatMotionImage(4000, 3000, Qt::black);
  EXPECT_EQ(decodeDefault(encodeMotionTestImage(big, "jpeg", 10)).width(), 160);
  // A header that claims another size than the pixels hold is refused after decoding.
  QByteArray lying = encodeMotionTestImage(flatMotionImage(10, 10, Qt::white), "png");
  // Offset 16 follows the 8-byte signature and the chunk's length and type, so this raises the
  // claimed width from 10 to 11. The CRC is now stale, but the header inspection does not notice
  // that, as the structure cases show, so the refusal comes from the decoding step.
  qToBigEndian<quint32>(11, lying.data() + 16);
  EXPECT_EQ(analysisFailureOf([&] { (void)decodeDefault(lying); }), MotionDetectionFailure::decodeFailed);
}

TEST(MotionFrameAnalyzerTest, ByteChecksConcurrentAnalysesAndTheWorkerThread) {
  MotionFrameAnalyzer analyzer;
  const MotionDetectionConfig config;
  EXPECT_EQ(analysisFailureOf(analyzer.analyze(QByteArray(), config)), MotionDetectionFailure::emptyFrame);
  // One byte over 8 MiB (8,388,608), the limit that the default configuration sets.
  EXPECT_EQ(analysisFailureOf(analyzer.analyze(QByteArray(8'388'609, 'x'), config)),
            MotionDetectionFailure::encodedFrameTooLarge);
  // No worker thread exists until an analysis needs one, so a null pointer here proves that both
  // refusals were made on the calling side.
  EXPECT_EQ(analyzer.workerThreadForTesting(), nullptr) << "the byte checks never touch the worker";
  // The bytes are no image, so a complaint about the format, and not about the size, shows that
  // they got as far as the header inspection.
  EXPECT_EQ(analysisFailureOf(analyzer.analyze(QByteArray(8'388'608, 'x'), config)),
            MotionDetectionFailure::unsupportedImageFormat)
      << "a frame of exactly the limit reaches the worker";
  ASSERT_NE(analyzer.workerThreadForTesting(), nullptr);
  EXPECT_NE(analyzer.workerThreadForTesting(), static_cast<const void *>(QThread::currentThread()));
  EXPECT_EQ(static_cast<const QThread *>(analyzer.workerThreadForTesting())->objectName(),
            QStringLiteral("quillfence-motion-frame-decoder"));

  // QCoro tasks start when called, so all three analyses are under way before the first wait. The
  // malformed one must not disturb the two beside it, and each task must receive its own result.
  auto big = analyzer.analyze(encodeMotionTestImage(flatMotionImage(1920, 1080, Qt::white), "png"), config);
  auto small = analyzer.analyze(encodeMotionTestImage(flatMotionImage(32, 24, Qt::black), "jpeg"), config);
  auto broken = analyzer.analyze(QByteArray("\xFF\xD8\x00\x00\xFF\xD9", 6), config);
  const auto first = waitForTask(std::move(big));
  const auto second = waitForTask(std::move(small));
  EXPECT_EQ(first.width(), 160);
  EXPECT_EQ(static_cast<std::uint8_t>(first.readOnlyLuminance()[0]), 255);
  // Under the longest side of 160 an image is not enlarged, so the width stays 32.
  EXPECT_EQ(second.width(), 32);
  EXPECT_EQ(second.format(), MotionEncodedImageFormat::jpeg);
  EXPECT_EQ(analysisFailureOf(std::move(broken)), MotionDetectionFailure::malformedImage);
  waitForTask(analyzer.dispose());
}

TEST(MotionFrameAnalyzerTest, DisposeFailsPendingAndLaterAnalyses) {
  MotionFrameAnalyzer analyzer;
  const MotionDetectionConfig config;
  // A large image makes it likely that the decoder is still busy when dispose() is called on the
  // next line. No event loop runs between the two calls.
  auto pending = analyzer.analyze(encodeMotionTestImage(flatMotionImage(3000, 2000, Qt::white), "png"), config);
  auto disposing = analyzer.dispose();
  // The pending analysis must end with a failure of its own and must not be left waiting, whatever
  // the worker has finished by then.
  EXPECT_EQ(analysisFailureOf(std::move(pending)), MotionDetectionFailure::disposed);
  waitForTask(std::move(disposing));
  EXPECT_EQ(analysisFailureOf(analyzer.analyze(QByteArray("x"), config)), MotionDetectionFailure::disposed);
  // A second disposal must complete as well, so owners need not track whether one was made.
  waitForTask(analyzer.dispose());
}

TEST(MotionFrameAnalyzerTest, DestroyedWithoutDisposeJoinsItsWorker) {
  const MotionDetectionConfig config;
  {
    MotionFrameAnalyzer analyzer;
    // Finishing one analysis first makes sure that the worker thread exists before the analyser is
    // destroyed.
    EXPECT_EQ(
        waitForTask(analyzer.analyze(encodeMotionTestImage(flatMotionImage(8, 8, Qt::black), "png"), config)).width(),
        8);
    // Declared after the analyser, so this task handle is destroyed first, and the analyser then
    // goes while its decode may still be running.
    auto pending = analyzer.analyze(encodeMotionTestImage(flatMotionImage(640, 480, Qt::white), "png"), config);
    (void)pending;
  }
  // Nothing of the destroyed analyser runs on: a later one works as usual.
  MotionFrameAnalyzer next;
  // A fresh analyser starts a worker of its own, so this also fails if the earlier teardown left
  // something behind that blocks a new one.
  EXPECT_EQ(waitForTask(next.analyze(encodeMotionTestImage(flatMotionImage(8, 8, Qt::black), "png"), config)).width(),
            8);
  waitForTask(next.dispose());
}

}  // namespace
}  // namespace qf
