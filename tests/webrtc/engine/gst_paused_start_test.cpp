// GStreamer's start asked for after a pause, as the process entry asks for it once the first screen
// has been drawn: nothing begins while the pause runs, the start begins by itself once it has passed.
// This runs in a process of its own, since GStreamer starts once per process.
#include "webrtc/engine/gst_runtime.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <chrono>

namespace qf {
namespace {

using namespace std::chrono_literals;

TEST(GstPausedStartTest, TheStartBeginsOnlyOnceThePauseHasPassed) {
  gst::deferGstreamerStart();
  QElapsedTimer clock;
  clock.start();
  gst::startGstreamerInBackgroundAfter(1s);
  while (clock.elapsed() < 200) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_FALSE(gst::gstreamerStartBegun()) << "the start began before its pause had passed";

  while (!gst::gstreamerStartBegun() && clock.elapsed() < 10'000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  EXPECT_TRUE(gst::gstreamerStartBegun()) << "the start did not begin after its pause";
  EXPECT_GE(clock.elapsed(), 1000);
  gst::joinGstreamerStart();
  EXPECT_TRUE(gst::isGstreamerReady());
}

}  // namespace
}  // namespace qf
