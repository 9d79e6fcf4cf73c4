// A track's samples fed into another pipeline: the picture arrives whole, and the source's buffer goes
// back to its pool to be filled again once the other pipeline is done with it.
#include "webrtc/engine/media_track_hub.h"

#include "webrtc/engine/gst_pipeline.h"
#include "webrtc/engine/gst_runtime.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

namespace qf::gst {
namespace {

constexpr gsize kPictureBytes = 64 * 48 * 4;

GQuark markQuark() { return g_quark_from_static_string("qf-test-first-picture"); }

TEST(MediaTrackHubFeeder, APictureArrivesWholeAndItsBufferGoesBackToTheSourcesPool) {
  ensureGstreamerReady();
  GstCaps *caps = gst_caps_from_string("video/x-raw,format=BGRx,width=64,height=48,framerate=30/1");
  GstBufferPool *pool = gst_buffer_pool_new();
  GstStructure *config = gst_buffer_pool_get_config(pool);
  gst_buffer_pool_config_set_params(config, caps, kPictureBytes, 0, 0);
  ASSERT_TRUE(gst_buffer_pool_set_config(pool, config));
  ASSERT_TRUE(gst_buffer_pool_set_active(pool, TRUE));

  GstPipeline receiving =
      GstPipeline::fromDescription("appsrc name=src format=time do-timestamp=true ! appsink name=sink sync=false");
  ASSERT_TRUE(receiving.play());
  MediaTrackHub hub(QStringLiteral("cam"), QStringLiteral("video"), QStringLiteral("c"));
  hub.addSink(appSrcFeeder(receiving.byName("src")));

  GstMemory *firstMemory = nullptr;
  for (guint8 fill : {7, 9}) {
    GstBuffer *buffer = nullptr;
    ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool, &buffer, nullptr), GST_FLOW_OK);
    gst_buffer_memset(buffer, 0, fill, kPictureBytes);
    if (firstMemory == nullptr) {
      firstMemory = gst_buffer_peek_memory(buffer, 0);
      gst_mini_object_set_qdata(GST_MINI_OBJECT_CAST(firstMemory), markQuark(), GINT_TO_POINTER(1), nullptr);
    }
    GstSample *sample = gst_sample_new(buffer, caps, nullptr, nullptr);
    gst_buffer_unref(buffer);
    hub.push(sample);  // the second lets go of the first (the hub keeps only the latest)
    gst_sample_unref(sample);
  }
  auto *sink = GST_APP_SINK(receiving.byName("sink"));
  for (guint8 fill : {7, 9}) {
    GstSample *arrived = gst_app_sink_try_pull_sample(sink, 10 * GST_SECOND);
    ASSERT_NE(arrived, nullptr);
    GstBuffer *buffer = gst_sample_get_buffer(arrived);
    ASSERT_EQ(gst_buffer_get_size(buffer), kPictureBytes);
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
    EXPECT_EQ(map.data[0], fill);
    EXPECT_EQ(map.data[kPictureBytes - 1], fill);
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(arrived);
  }

  // The first picture's buffer is the pool's again, with its memory: the pool hands it out next.
  GstBuffer *again = nullptr;
  ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool, &again, nullptr), GST_FLOW_OK);
  EXPECT_NE(gst_mini_object_get_qdata(GST_MINI_OBJECT_CAST(gst_buffer_peek_memory(again, 0)), markQuark()), nullptr)
      << "the pool dropped the first picture's buffer and allocated a fresh one";
  gst_buffer_unref(again);

  receiving.stop();
  gst_buffer_pool_set_active(pool, FALSE);
  gst_object_unref(pool);
  gst_caps_unref(caps);
}

}  // namespace
}  // namespace qf::gst
