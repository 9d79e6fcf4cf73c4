// GStreamer started in the background at launch: an engine built meanwhile returns at once, and its
// operations wait for the start instead. This runs in a process of its own, since GStreamer starts
// once per process.
#include "webrtc/engine/gst_runtime.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include "core/async/wait_for_task.h"
#include "webrtc/channel/webrtc_engine_channel.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(GstBackgroundStartTest, EngineOperationsWaitForTheStartAndAClosedEngineRefusesAfterIt) {
  // A registry file of its own makes the start scan every plugin, as a fresh profile's does, so the
  // start is still running while the engines below are built.
  QTemporaryDir registry;
  ASSERT_TRUE(registry.isValid());
  qputenv("GST_REGISTRY", registry.filePath(QStringLiteral("registry.bin")).toUtf8());
  gst::startGstreamerInBackground();
  ASSERT_TRUE(gst::gstreamerStartsInBackground());

  auto closed = std::make_unique<GstWebRtcEngine>(
      GstWebRtcEngineConfiguration{GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false});
  GstWebRtcEngine engine{{GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false}};
  ASSERT_FALSE(gst::isGstreamerReady()) << "building an engine must not wait for the plugin scan";

  auto refused = closed->invokeMethod(QStringLiteral("getSources"), Json());
  closed.reset();
  // Capture builds a pipeline, so it needs GStreamer itself.
  const Json stream =
      waitForTask(engine.invokeMethod(QStringLiteral("getUserMedia"), Json{{"constraints", Json{{"video", true}}}}));
  EXPECT_TRUE(gst::isGstreamerReady());
  EXPECT_TRUE(stream.is_object() && stream.contains("videoTracks") && stream["videoTracks"].size() == 1u)
      << stream.dump();
  try {
    waitForTask(std::move(refused));
    ADD_FAILURE() << "an operation of an engine closed while GStreamer started must not run";
  } catch (const WebRtcPlatformException &error) {
    EXPECT_EQ(error.code(), "engine_unavailable");
  }
  gst::joinGstreamerStart();
}

}  // namespace
}  // namespace qf
