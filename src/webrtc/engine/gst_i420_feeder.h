#pragma once
// A hub sink for an encoder's appsrc: each BGRx picture is converted to I420 here, on the streaming
// thread that pushes it, into a buffer of the feeder's own pool (a steady stream allocates none),
// with the matrix and range GStreamer gives I420 at that size (BT.601 up to 576 lines, BT.709 above),
// so the encoder's pipeline converts nothing. Pictures the conversion does not take (not BGRx, an odd
// size, another colorimetry, a matrix beyond BT.709) go as they are, through appSrcFeeder, for the
// pipeline's own converter. The appsrc is given the caps of what it is fed at each change.
#include "webrtc/engine/media_track_hub.h"

namespace qf::gst {

MediaTrackHub::Sink i420AppSrcFeeder(GstElement *appsrc);

}  // namespace qf::gst
