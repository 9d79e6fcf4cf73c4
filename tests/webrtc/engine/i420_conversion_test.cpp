// BGRx pictures to I420 for the encoders: every sample within one level of the standard's own
// formulas (BT.601 and BT.709, limited range) and of GStreamer's converter, whatever the row's length;
// and the encoder's feeder, which hands the encoder I420 from buffers of its own pool and passes on
// as they are the pictures the conversion does not take.
#include "webrtc/engine/i420_conversion.h"

#include "webrtc/engine/gst_i420_feeder.h"
#include "webrtc/engine/gst_pipeline.h"
#include "webrtc/engine/gst_runtime.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

namespace qf::gst {
namespace {

// Components from 0 to 255, in the order they are spoken; in BGRx memory they lie the other way
// round.
struct Rgb {
  int r, g, b;
};

// The standard's formulas in real numbers (ITU-R BT.601 and BT.709: Kr, Kb; limited range).
struct Yuv {
  double y, u, v;
};
Yuv exactYuv(Rgb c, YuvMatrix matrix) {
  const double kr = matrix == YuvMatrix::bt709 ? 0.2126 : 0.299;
  const double kb = matrix == YuvMatrix::bt709 ? 0.0722 : 0.114;
  const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
  // Green takes what red and blue leave of 1: 0.587 in BT.601 and 0.7152 in BT.709. Grey therefore
  // keeps its value as luma and has no chroma.
  const double luma = kr * r + (1 - kr - kb) * g + kb * b;
  return {16 + 219 * luma, 128 + 224 * (b - luma) / (2 * (1 - kb)), 128 + 224 * (r - luma) / (2 * (1 - kr))};
}

// Holds a BGRx picture and the I420 planes converted from it, without padding between rows. A
// chroma plane has half the width and half the height: 64x6 needs 384 luma samples and 32 * 3 = 96
// in each of u and v. The halves are integer divisions, so both sides must be even.
struct Picture {
  int width, height;
  std::vector<std::uint8_t> bgrx, y, u, v;
  Picture(int w, int h) : width(w), height(h), bgrx(4 * w * h), y(w * h), u((w / 2) * (h / 2)), v((w / 2) * (h / 2)) {}
  void set(int x, int row, Rgb c) {
    std::uint8_t *p = &bgrx[4 * (row * width + x)];
    // Bytes are written as blue, green, red, and `at` reads them back in the same layout.
    p[0] = static_cast<std::uint8_t>(c.b), p[1] = static_cast<std::uint8_t>(c.g), p[2] = static_cast<std::uint8_t>(c.r);
    p[3] = 0xA5;  // whatever x holds is not read
  }
  Rgb at(int x, int row) const {
    const std::uint8_t *p = &bgrx[4 * (row * width + x)];
    return {p[2], p[1], p[0]};
  }
  void convert(YuvMatrix matrix) {
    // The strides follow from the unpadded rows: four bytes a pixel for the source, one a sample
    // for luma, and half the width for each chroma plane.
    convertBgrxToI420({bgrx.data(), 4 * width, width, height},
                      {y.data(), width, u.data(), width / 2, v.data(), width / 2}, matrix);
  }
};

TEST(I420Conversion, EverySampleIsWithinOneLevelOfTheStandardsFormulas) {
  // A fixed seed gives the same pictures on each run, so a failure can be reproduced.
  std::mt19937 random(110);
  std::uniform_int_distribution<int> level(0, 255);
  for (const YuvMatrix matrix : {YuvMatrix::bt601, YuvMatrix::bt709}) {
    for (const int width : {2, 8, 14, 64, 70}) {  // rows of whole eights, and ends that are not
      SCOPED_TRACE(::testing::Message() << "matrix " << static_cast<int>(matrix) << ", width " << width);
      // Width 2 holds no whole eight, 14 is one eight and six over, and 70 is eight eights and six
      // over. Six rows make three rows of chroma.
      Picture picture(width, 6);
      for (int row = 0; row < picture.height; ++row) {
        for (int x = 0; x < width; ++x) picture.set(x, row, {level(random), level(random), level(random)});
      }
      // The extremes too: black, white and the primaries.
      for (const Rgb extreme : {Rgb{0, 0, 0}, Rgb{255, 255, 255}, Rgb{255, 0, 0}, Rgb{0, 255, 0}, Rgb{0, 0, 255}}) {
        // Fills the top left block of two by two pixels, so the first chroma sample comes from one
        // pure colour and reaches its extreme instead of being averaged with random neighbours.
        // The rest of the picture stays random and is checked again each time.
        picture.set(0, 0, extreme), picture.set(1, 0, extreme), picture.set(0, 1, extreme), picture.set(1, 1, extreme);
        picture.convert(matrix);
        for (int row = 0; row < picture.height; ++row) {
          for (int x = 0; x < width; ++x) {
            ASSERT_NEAR(picture.y[row * width + x], exactYuv(picture.at(x, row), matrix).y, 1.0) << x << "," << row;
          }
        }
        for (int row = 0; row < picture.height / 2; ++row) {
          for (int x = 0; x < width / 2; ++x) {
            // A chroma sample stands for a block of two by two pixels: the one at x 1, row 0
            // covers columns 2 and 3 of rows 0 and 1. The formulas are linear, so the mean of the
            // four exact values equals the value of the mean colour, and it does not matter which
            // of the two the conversion averages.
            Yuv mean{0, 0, 0};
            for (const auto &[dx, dy] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}}) {
              const Yuv each = exactYuv(picture.at(2 * x + dx, 2 * row + dy), matrix);
              mean.u += each.u / 4, mean.v += each.v / 4;
            }
            ASSERT_NEAR(picture.u[row * (width / 2) + x], mean.u, 1.0) << x << "," << row;
            ASSERT_NEAR(picture.v[row * (width / 2) + x], mean.v, 1.0) << x << "," << row;
          }
        }
      }
    }
  }
}

TEST(I420Conversion, AnOddWidthOrHeightIsRefused) {
  // Sized for a full 9x9 picture, with chroma rounded up to 5 * 5 = 25 samples. The refusal must
  // therefore come from the odd side itself and not from a lack of room.
  std::vector<std::uint8_t> pixels(4 * 9 * 9), y(81), u(25), v(25);
  // One side is odd at a time, so the width and the height are shown to be checked separately.
  for (const auto &[width, height] : {std::pair{9, 8}, {8, 9}}) {
    EXPECT_THROW(convertBgrxToI420({pixels.data(), 36, width, height}, {y.data(), 9, u.data(), 5, v.data(), 5},
                                   YuvMatrix::bt601),
                 std::invalid_argument);
  }
}

// GStreamer's own converter, as the encoder's pipeline used it, on a picture of one colour.
Yuv gstreamerYuv(Rgb colour, int width, int height) {
  GstVideoInfo in, out;
  // Setting a format and size also fills in GStreamer's default colorimetry for that size. This is
  // how the right matrix is chosen here without being passed in.
  gst_video_info_set_format(&in, GST_VIDEO_FORMAT_BGRx, width, height);
  gst_video_info_set_format(&out, GST_VIDEO_FORMAT_I420, width, height);
  GstBuffer *source = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&in), nullptr);
  GstBuffer *target = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&out), nullptr);
  GstVideoFrame a, b;
  gst_video_frame_map(&a, &in, source, GST_MAP_WRITE);
  for (int row = 0; row < height; ++row) {
    // The row step comes from the mapped frame and not from 4 * width, since GStreamer decides the
    // plane's stride.
    auto *line =
        static_cast<std::uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&a, 0)) + row * GST_VIDEO_FRAME_PLANE_STRIDE(&a, 0);
    for (int x = 0; x < width; ++x) {
      line[4 * x] = static_cast<std::uint8_t>(colour.b), line[4 * x + 1] = static_cast<std::uint8_t>(colour.g);
      line[4 * x + 2] = static_cast<std::uint8_t>(colour.r), line[4 * x + 3] = 0;
    }
  }
  gst_video_frame_map(&b, &out, target, GST_MAP_WRITE);
  GstVideoConverter *converter = gst_video_converter_new(&in, &out, nullptr);
  gst_video_converter_frame(converter, &a, &b);
  gst_video_converter_free(converter);
  // The picture has one colour throughout, so the first sample of each plane speaks for the whole
  // plane.
  const Yuv yuv{static_cast<double>(static_cast<std::uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&b, 0))[0]),
                static_cast<double>(static_cast<std::uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&b, 1))[0]),
                static_cast<double>(static_cast<std::uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&b, 2))[0])};
  gst_video_frame_unmap(&a);
  gst_video_frame_unmap(&b);
  gst_buffer_unref(source);
  gst_buffer_unref(target);
  return yuv;
}

// Builds a tightly packed picture of one colour with matching caps. The caps name no colorimetry,
// so whoever reads them falls back on the default for the size.
GstSampleRef bgrxSample(Rgb colour, int width, int height) {
  GstCaps *caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT, width,
                                      "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
  GstBuffer *buffer = gst_buffer_new_allocate(nullptr, static_cast<gsize>(4 * width * height), nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  for (int pixel = 0; pixel < width * height; ++pixel) {
    map.data[4 * pixel] = static_cast<guint8>(colour.b), map.data[4 * pixel + 1] = static_cast<guint8>(colour.g);
    map.data[4 * pixel + 2] = static_cast<guint8>(colour.r), map.data[4 * pixel + 3] = 0;
  }
  gst_buffer_unmap(buffer, &map);
  // The sample takes references of its own to the buffer and the caps, so the local ones are
  // dropped below; the GstSampleRef holds the sample itself.
  GstSampleRef sample(gst_sample_new(buffer, caps, nullptr, nullptr));
  gst_buffer_unref(buffer);
  gst_caps_unref(caps);
  return sample;
}

class I420FeederTest : public ::testing::Test {
 protected:
  // Runs once before the first test of this suite, since caps, buffers and pipelines need
  // GStreamer to be initialised.
  static void SetUpTestSuite() { ensureGstreamerReady(); }
};

// The encoder is fed what GStreamer's converter would have made, at a size GStreamer gives BT.601
// (576 lines and fewer) and at one it gives BT.709, the caps saying which.
TEST_F(I420FeederTest, TheEncoderGetsI420AsGStreamersConverterMakesIt) {
  struct Case {
    int width, height;
    const char *colorimetry;
  };
  for (const Case size : {Case{64, 48, "bt601"}, Case{1280, 720, "bt709"}}) {
    // With sync=false the sink hands over a sample as soon as it arrives and does not wait for its
    // timestamp on the clock.
    GstPipeline receiving =
        GstPipeline::fromDescription("appsrc name=src format=time do-timestamp=true ! appsink name=sink sync=false");
    ASSERT_TRUE(receiving.play());
    MediaTrackHub hub(QStringLiteral("cam"), QStringLiteral("video"), QStringLiteral("c"));
    hub.addSink(i420AppSrcFeeder(receiving.byName("src")));
    const std::vector<Rgb> colours{{0, 0, 0}, {255, 255, 255}, {200, 30, 60}, {20, 180, 90}, {128, 128, 128}};
    // The five pictures are pushed before the first is pulled. A pool buffer refilled while its
    // picture was still queued would therefore turn up below with a later colour.
    for (const Rgb colour : colours) hub.push(bgrxSample(colour, size.width, size.height).get());
    for (const Rgb colour : colours) {
      SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height << " " << colour.r << "," << colour.g << ","
                                        << colour.b);
      // Samples come out in the order they were pushed, so the second loop runs over the same
      // colours. Null after ten seconds means that a picture went missing.
      GstSample *arrived = gst_app_sink_try_pull_sample(GST_APP_SINK(receiving.byName("sink")), 10 * GST_SECOND);
      ASSERT_NE(arrived, nullptr);
      GstVideoInfo info;
      ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(arrived)));
      EXPECT_EQ(GST_VIDEO_INFO_FORMAT(&info), GST_VIDEO_FORMAT_I420);
      EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), size.width);
      gchar *colorimetry = gst_video_colorimetry_to_string(&info.colorimetry);
      EXPECT_STREQ(colorimetry, size.colorimetry);
      g_free(colorimetry);
      GstVideoFrame frame;
      ASSERT_TRUE(gst_video_frame_map(&frame, &info, gst_sample_get_buffer(arrived), GST_MAP_READ));
      // Computed at the same size as the picture under test, because the size decides which matrix
      // GStreamer uses.
      const Yuv expected = gstreamerYuv(colour, size.width, size.height);
      const int lastRow = size.height - 1;
      // Luma is read at the last pixel of the last row, for instance row 719, column 1279, and
      // chroma at the first sample. A conversion that stopped short of the end or used a wrong
      // stride would show at the far corner.
      EXPECT_NEAR(static_cast<std::uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(
                      &frame, 0))[lastRow * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0) + size.width - 1],
                  expected.y, 1.0);
      EXPECT_NEAR(static_cast<std::uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 1))[0], expected.u, 1.0);
      EXPECT_NEAR(static_cast<std::uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 2))[0], expected.v, 1.0);
      gst_video_frame_unmap(&frame);
      gst_sample_unref(arrived);
    }
    receiving.stop();
  }
}

// A steady stream fills the same few buffers again; a picture of an odd size goes as it is (the
// encoder's pipeline converts it), and the next even one is converted again.
TEST_F(I420FeederTest, ASteadyStreamReusesItsBuffersAndOddPicturesGoAsTheyAre) {
  GstPipeline receiving =
      GstPipeline::fromDescription("appsrc name=src format=time do-timestamp=true ! appsink name=sink sync=false");
  ASSERT_TRUE(receiving.play());
  MediaTrackHub hub(QStringLiteral("cam"), QStringLiteral("video"), QStringLiteral("c"));
  hub.addSink(i420AppSrcFeeder(receiving.byName("src")));
  auto *sink = GST_APP_SINK(receiving.byName("sink"));
  // Pulls the next picture and returns its format, with UNKNOWN standing for one that did not
  // arrive. When given a set, it also notes the address of the buffer's memory, which serves
  // purely as an identity and is not read through.
  auto formatOfNext = [&](std::set<const void *> *memories) {
    GstSample *arrived = gst_app_sink_try_pull_sample(sink, 10 * GST_SECOND);
    if (arrived == nullptr) return GST_VIDEO_FORMAT_UNKNOWN;
    GstVideoInfo info;
    gst_video_info_from_caps(&info, gst_sample_get_caps(arrived));
    if (memories != nullptr) memories->insert(gst_buffer_peek_memory(gst_sample_get_buffer(arrived), 0));
    // Giving the sample back is what lets its buffer return to the pool, so this has to happen
    // before the next picture is pushed.
    gst_sample_unref(arrived);
    return GST_VIDEO_INFO_FORMAT(&info);
  };
  std::set<const void *> memories;
  for (int picture = 0; picture < 20; ++picture) {
    hub.push(bgrxSample({10, 20, 30}, 64, 48).get());
    ASSERT_EQ(formatOfNext(&memories), GST_VIDEO_FORMAT_I420);
  }
  // Two and not one, because a GStreamer sink keeps its last sample by default, so the previous
  // buffer can still be in use when the next picture is filled.
  EXPECT_LE(memories.size(), 2u) << "a buffer for every picture";

  // Both sides are odd, so the conversion would refuse this picture; it has to arrive in its
  // original format instead of being dropped.
  hub.push(bgrxSample({10, 20, 30}, 63, 47).get());
  EXPECT_EQ(formatOfNext(nullptr), GST_VIDEO_FORMAT_BGRx);
  hub.push(bgrxSample({10, 20, 30}, 64, 48).get());
  // The stream's format has now gone from I420 to BGRx and back, so the caps must follow the
  // pictures in both directions.
  EXPECT_EQ(formatOfNext(nullptr), GST_VIDEO_FORMAT_I420);
  receiving.stop();
}

}  // namespace
}  // namespace qf::gst
