// GStreamer's start deferred at launch: nothing starts until the process asks for it or an engine
// operation needs GStreamer, and then the operation waits for the start. This runs in a process of
// its own, since GStreamer starts once per process.
#include "webrtc/engine/gst_runtime.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include "core/async/wait_for_task.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>

namespace qf {
namespace {

TEST(GstDeferredStartTest, AnEngineBuiltBeforeTheStartBeginsItWithItsFirstOperation) {
  gst::deferGstreamerStart();
  ASSERT_TRUE(gst::gstreamerStartsInBackground());
  // The process entry's start, still waiting out its pause, holds no operation back.
  gst::startGstreamerInBackgroundAfter(std::chrono::hours(1));
  GstWebRtcEngine engine{{GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false}};
  QCoreApplication::processEvents();
  EXPECT_FALSE(gst::gstreamerStartBegun()) << "building an engine must not start GStreamer";
  EXPECT_FALSE(gst::isGstreamerReady());

  const Json stream =
      waitForTask(engine.invokeMethod(QStringLiteral("getUserMedia"), Json{{"constraints", Json{{"video", true}}}}));
  EXPECT_TRUE(gst::gstreamerStartBegun());
  EXPECT_TRUE(gst::isGstreamerReady());
  EXPECT_TRUE(stream.is_object() && stream.contains("videoTracks") && stream["videoTracks"].size() == 1u)
      << stream.dump();
  // Asked again once it has run, the start does nothing.
  gst::startGstreamerInBackground();
  gst::joinGstreamerStart();
  EXPECT_TRUE(gst::isGstreamerReady());
}

}  // namespace
}  // namespace qf
