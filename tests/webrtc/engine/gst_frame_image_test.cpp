// A video track's pictures as images: a picture shown reads its sample's memory in place, nothing
// writes into a picture somebody still holds, and its buffer goes back to the source's pool, to be
// filled again, once the last holder lets go (a steady stream neither copies nor allocates a picture).
#include "webrtc/engine/gst_frame_image.h"

#include "support/test_helpers.h"
#include "webrtc/engine/gst_runtime.h"
#include "webrtc/engine/gst_texture_renderers.h"
#include "webrtc/engine/media_track_hub.h"

#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <QObject>

#include <memory>
#include <vector>

namespace qf::gst {
namespace {

struct SampleUnref {
  void operator()(GstSample *sample) const { gst_sample_unref(sample); }
};
using Sample = std::unique_ptr<GstSample, SampleUnref>;

GstCaps *videoCaps(int width, int height, const char *format) {
  return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, format, "width", G_TYPE_INT, width, "height",
                             G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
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

// A source's pool of 64 × 48 pictures in `format`, as a capture or decoding pipeline has one.
class PicturePool {
 public:
  static constexpr guint kBuffers = 4;

  explicit PicturePool(const char *format = "BGRx") : caps_(videoCaps(64, 48, format)) {
    GstVideoInfo info;
    gst_video_info_from_caps(&info, caps_);
    size_ = GST_VIDEO_INFO_SIZE(&info);
    GstStructure *config = gst_buffer_pool_get_config(pool_);
    gst_buffer_pool_config_set_params(config, caps_, static_cast<guint>(size_), 0, kBuffers);
    gst_buffer_pool_set_config(pool_, config);
    gst_buffer_pool_set_active(pool_, TRUE);
  }
  ~PicturePool() {
    gst_buffer_pool_set_active(pool_, FALSE);
    gst_object_unref(pool_);
    gst_caps_unref(caps_);
  }
  PicturePool(const PicturePool &) = delete;
  PicturePool &operator=(const PicturePool &) = delete;

  // The pool's next buffer, every byte `fill`, as a sample; `memory` is where its pixels are.
  Sample next(guint8 fill, const guint8 **memory = nullptr) {
    GstBuffer *buffer = nullptr;
    if (gst_buffer_pool_acquire_buffer(pool_, &buffer, nullptr) != GST_FLOW_OK) return nullptr;
    gst_buffer_memset(buffer, 0, fill, size_);
    if (memory != nullptr) *memory = pixels(buffer);
    Sample sample(gst_sample_new(buffer, caps_, nullptr, nullptr));
    gst_buffer_unref(buffer);
    return sample;
  }

  // Whether the buffer whose pixels are at `memory` is the pool's to hand out again (nobody holds it).
  bool hasBack(const guint8 *memory) {
    std::vector<GstBuffer *> free;
    GstBufferPoolAcquireParams params{};
    params.flags = GST_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT;
    GstBuffer *buffer = nullptr;
    while (gst_buffer_pool_acquire_buffer(pool_, &buffer, &params) == GST_FLOW_OK) free.push_back(buffer);
    bool back = false;
    for (GstBuffer *each : free) {
      back = back || pixels(each) == memory;
      gst_buffer_unref(each);
    }
    return back;
  }

 private:
  static const guint8 *pixels(GstBuffer *buffer) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return nullptr;
    const guint8 *data = map.data;
    gst_buffer_unmap(buffer, &map);
    return data;
  }

  GstCaps *caps_;
  GstBufferPool *pool_ = gst_buffer_pool_new();
  gsize size_ = 0;
};

class FrameImageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ensureGstreamerReady(); }
};

TEST_F(FrameImageTest, APictureHeldKeepsItsBufferWholeAndTheLastHolderGivesItBackToThePool) {
  PicturePool pool;
  const guint8 *firstMemory = nullptr;
  QImage first = imageOverSample(pool.next(1, &firstMemory).get());
  ASSERT_EQ(first.size(), QSize(64, 48));
  EXPECT_EQ(first.constBits(), firstMemory) << "the picture is read in place, not copied";
  EXPECT_TRUE(filledWith(first, 1));

  // While the image is held the pool fills other buffers, and the held picture stays as it was.
  const QImage second = imageOverSample(pool.next(2).get());
  EXPECT_NE(second.constBits(), firstMemory);
  EXPECT_TRUE(filledWith(first, 1));
  EXPECT_TRUE(filledWith(second, 2));

  // A copy holds the picture as well; a holder that writes writes into a copy of its own.
  QImage kept = first;
  QImage written = first;
  written.bits()[0] = 9;
  EXPECT_NE(written.constBits(), firstMemory);
  first = QImage();
  EXPECT_FALSE(pool.hasBack(firstMemory)) << "a copy of the image still holds the buffer";
  EXPECT_TRUE(filledWith(kept, 1));

  written = QImage();
  kept = QImage();
  EXPECT_TRUE(pool.hasBack(firstMemory)) << "the last holder gave the buffer back to its pool";
}

TEST_F(FrameImageTest, OnlyBgrxPicturesBecomeImagesAndACopyLetsGoOfTheBufferAtOnce) {
  PicturePool i420("I420");
  EXPECT_TRUE(imageOverSample(i420.next(1).get()).isNull());
  EXPECT_TRUE(imageFromSample(i420.next(1).get()).isNull());

  PicturePool pool;
  const guint8 *memory = nullptr;
  const QImage copied = imageFromSample(pool.next(6, &memory).get());
  EXPECT_TRUE(filledWith(copied, 6));
  EXPECT_NE(copied.constBits(), memory);
  EXPECT_TRUE(pool.hasBack(memory));
}

// A renderer as the live views and Camera Mode's preview have one: the picture it hands to the UI is
// the sample's own memory, and the buffer is the source's again once the UI lets go of the picture.
TEST_F(FrameImageTest, ARendererHandsTheUiTheSamplesOwnPictureAndItsBufferGoesBackOnceLetGo) {
  QObject context;
  std::vector<QImage> shown;
  GstTextureRenderers renderers(
      &context, [](qint64, const Json &) {}, [&](qint64, const QImage &frame) { shown.push_back(frame); });
  auto hub = std::make_shared<MediaTrackHub>(QStringLiteral("cam"), QStringLiteral("video"), QStringLiteral("c"));
  const qint64 texture = renderers.create();
  renderers.setSource(texture, hub);

  PicturePool pool;
  const guint8 *memory = nullptr;
  hub->push(pool.next(3, &memory).get());
  ASSERT_TRUE(testing::processUntil([&] { return !shown.empty(); }));
  EXPECT_EQ(shown.front().constBits(), memory) << "the renderer copied the picture";
  EXPECT_TRUE(filledWith(shown.front(), 3));

  hub->push(pool.next(4).get());  // the hub lets go of the first sample, the UI still holds its picture
  ASSERT_TRUE(testing::processUntil([&] { return shown.size() == 2; }));
  EXPECT_TRUE(filledWith(shown.front(), 3));
  EXPECT_TRUE(filledWith(shown.back(), 4));
  EXPECT_FALSE(pool.hasBack(memory));
  shown.erase(shown.begin());
  EXPECT_TRUE(pool.hasBack(memory)) << "the buffer of a picture nobody holds went back to its pool";
  renderers.clear();
}

}  // namespace
}  // namespace qf::gst
