// A video track's pictures as images: a steady stream reuses the images nobody holds any more and never
// writes into one somebody still holds.
#include "webrtc/engine/gst_frame_image.h"
#include "webrtc/engine/gst_runtime.h"

#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <memory>

namespace qf::gst {
namespace {

struct SampleUnref {
  void operator()(GstSample *sample) const { gst_sample_unref(sample); }
};
using Sample = std::unique_ptr<GstSample, SampleUnref>;

// A sample of `width` × `height` pixels in `format` whose every byte is `fill`.
Sample filledSample(int width, int height, guint8 fill, const char *format = "BGRx") {
  GstCaps *caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, format, "width", G_TYPE_INT, width,
                                      "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
  GstVideoInfo info;
  gst_video_info_from_caps(&info, caps);
  GstBuffer *buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
  gst_buffer_memset(buffer, 0, fill, GST_VIDEO_INFO_SIZE(&info));
  Sample sample(gst_sample_new(buffer, caps, nullptr, nullptr));
  gst_buffer_unref(buffer);
  gst_caps_unref(caps);
  return sample;
}

bool filledWith(const QImage &image, guint8 fill) {
  for (int row = 0; row < image.height(); ++row) {
    const uchar *line = image.constScanLine(row);
    for (int byte = 0; byte < image.width() * 4; ++byte) {
      if (line[byte] != fill) return false;
    }
  }
  return true;
}

class FrameImageRecyclerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ensureGstreamerReady(); }
};

TEST_F(FrameImageRecyclerTest, ImagesStillHeldKeepTheirPicturesAndReleasedOnesAreReused) {
  FrameImageRecycler recycler;
  const QImage first = recycler.imageFrom(filledSample(64, 48, 1).get());
  const uchar *firstPixels = first.constBits();
  QImage second = recycler.imageFrom(filledSample(64, 48, 2).get());
  ASSERT_EQ(first.size(), QSize(64, 48));
  EXPECT_TRUE(filledWith(first, 1));
  EXPECT_TRUE(filledWith(second, 2));
  EXPECT_NE(second.constBits(), firstPixels);

  const uchar *secondPixels = second.constBits();
  second = QImage();
  const QImage third = recycler.imageFrom(filledSample(64, 48, 3).get());
  EXPECT_EQ(third.constBits(), secondPixels) << "the released image's memory is used again";
  EXPECT_TRUE(filledWith(third, 3));
  EXPECT_TRUE(filledWith(first, 1));

  // A copy made by whoever took a picture holds it as well.
  const QImage kept = third;
  const QImage fourth = recycler.imageFrom(filledSample(64, 48, 4).get());
  EXPECT_NE(fourth.constBits(), third.constBits());
  EXPECT_TRUE(filledWith(kept, 3));
  EXPECT_TRUE(filledWith(fourth, 4));
}

TEST_F(FrameImageRecyclerTest, ANewSizeGetsANewImageAndOtherSamplesNone) {
  FrameImageRecycler recycler;
  recycler.imageFrom(filledSample(64, 48, 1).get());
  const QImage wider = recycler.imageFrom(filledSample(96, 54, 5).get());
  EXPECT_EQ(wider.size(), QSize(96, 54));
  EXPECT_TRUE(filledWith(wider, 5));
  EXPECT_TRUE(recycler.imageFrom(filledSample(64, 48, 1, "I420").get()).isNull());
  EXPECT_TRUE(imageFromSample(filledSample(64, 48, 1, "I420").get()).isNull());
  EXPECT_TRUE(filledWith(imageFromSample(filledSample(64, 48, 6).get()), 6));
}

}  // namespace
}  // namespace qf::gst
