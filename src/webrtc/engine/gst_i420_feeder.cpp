/*
 * The sink built here reads the caps of each sample and, when they differ from the last ones it
 * saw, decides how the pictures travel: converted to I420 and handed to pushUntimed, or unchanged
 * through a sink made by appSrcFeeder. That decision, the buffer pool and the remembered caps sit
 * in one state shared by the sink's copies. A sample without caps or a buffer, or a picture that
 * fails to convert, is dropped without changing the decision.
 */
#include "webrtc/engine/gst_i420_feeder.h"

#include "webrtc/engine/i420_conversion.h"

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <memory>
#include <optional>

namespace qf::gst {

namespace {

// The I420 form of a track's pictures and the pool its buffers come from.
struct I420Output {
  GstVideoInfo input{};  // the track's pictures
  GstVideoInfo info{};
  YuvMatrix matrix = YuvMatrix::bt601;
  GstRef<GstBufferPool> pool;
  // An active pool keeps its idle buffers, so it is deactivated before the reference goes.
  // i420OutputFor empties `pool` when activation failed, which skips this step.
  ~I420Output() {
    if (pool) gst_buffer_pool_set_active(pool.get(), FALSE);
  }
};

// Only the 16-235 range with a BT.601 or BT.709 matrix has a counterpart here; nullopt makes
// i420OutputFor give up, and the pictures then go unconverted.
std::optional<YuvMatrix> matrixOf(const GstVideoColorimetry &colorimetry) {
  if (colorimetry.range != GST_VIDEO_COLOR_RANGE_16_235) return std::nullopt;
  if (colorimetry.matrix == GST_VIDEO_COLOR_MATRIX_BT709) return YuvMatrix::bt709;
  if (colorimetry.matrix == GST_VIDEO_COLOR_MATRIX_BT601) return YuvMatrix::bt601;
  return std::nullopt;
}

// Null when the conversion does not take pictures of these caps.
std::unique_ptr<I420Output> i420OutputFor(GstCaps *caps) {
  GstVideoInfo input;
  // I420 keeps one chroma sample for two by two pixels, so both sides must be even: 640x360
  // passes, 641x360 does not. An input range left unknown passes too; a stated 16-235 does not.
  if (!gst_video_info_from_caps(&input, caps) || GST_VIDEO_INFO_FORMAT(&input) != GST_VIDEO_FORMAT_BGRx ||
      GST_VIDEO_INFO_WIDTH(&input) % 2 != 0 || GST_VIDEO_INFO_HEIGHT(&input) % 2 != 0 ||
      input.colorimetry.range == GST_VIDEO_COLOR_RANGE_16_235 || GST_VIDEO_INFO_IS_INTERLACED(&input)) {
    return nullptr;
  }
  auto output = std::make_unique<I420Output>();
  output->input = input;
  // What GStreamer's converter would make of these pictures for caps that name only the format.
  if (!gst_video_info_set_format(&output->info, GST_VIDEO_FORMAT_I420, GST_VIDEO_INFO_WIDTH(&input),
                                 GST_VIDEO_INFO_HEIGHT(&input))) {
    return nullptr;
  }
  const auto matrix = matrixOf(output->info.colorimetry);
  if (!matrix) return nullptr;
  output->matrix = *matrix;
  output->info.chroma_site = GST_VIDEO_CHROMA_SITE_JPEG;  // each chroma sample centred on its four pixels
  // gst_video_info_set_format fills in defaults (square pixels, rate 0/1), so the input's pixel
  // shape and frame rate are copied over before the caps are made from `info`.
  GST_VIDEO_INFO_PAR_N(&output->info) = GST_VIDEO_INFO_PAR_N(&input);
  GST_VIDEO_INFO_PAR_D(&output->info) = GST_VIDEO_INFO_PAR_D(&input);
  GST_VIDEO_INFO_FPS_N(&output->info) = GST_VIDEO_INFO_FPS_N(&input);
  GST_VIDEO_INFO_FPS_D(&output->info) = GST_VIDEO_INFO_FPS_D(&input);
  const GstCapsRef outputCaps(gst_video_info_to_caps(&output->info));
  output->pool = GstRef<GstBufferPool>(gst_video_buffer_pool_new());
  GstStructure *config = gst_buffer_pool_get_config(output->pool.get());
  // The two zeros mean no buffers made in advance and no upper limit, so acquiring does not wait
  // for the encoder to give one back.
  gst_buffer_pool_config_set_params(config, outputCaps.get(), static_cast<guint>(GST_VIDEO_INFO_SIZE(&output->info)), 0,
                                    0);
  if (!gst_buffer_pool_set_config(output->pool.get(), config) ||
      !gst_buffer_pool_set_active(output->pool.get(), TRUE)) {
    output->pool = {};
    return nullptr;
  }
  return output;
}

// The picture converted into a buffer of the output's pool; null when it cannot be.
GstBuffer *convertedPicture(GstBuffer *buffer, I420Output &output) {
  GstBufferRef converted;
  // The holder owns the buffer until release() at the end, so an early return gives it back to the
  // pool.
  if (gst_buffer_pool_acquire_buffer(output.pool.get(), converted.out(), nullptr) != GST_FLOW_OK) return nullptr;
  GstVideoFrame source{};
  if (!gst_video_frame_map(&source, &output.input, buffer, GST_MAP_READ)) return nullptr;
  GstVideoFrame target{};
  if (!gst_video_frame_map(&target, &output.info, converted.get(), GST_MAP_WRITE)) {
    gst_video_frame_unmap(&source);
    return nullptr;
  }
  const BgrxPicture picture{static_cast<const std::uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&source, 0)),
                            GST_VIDEO_FRAME_PLANE_STRIDE(&source, 0), GST_VIDEO_FRAME_WIDTH(&source),
                            GST_VIDEO_FRAME_HEIGHT(&source)};
  const I420Planes planes{
      static_cast<std::uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&target, 0)), GST_VIDEO_FRAME_PLANE_STRIDE(&target, 0),
      static_cast<std::uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&target, 1)), GST_VIDEO_FRAME_PLANE_STRIDE(&target, 1),
      static_cast<std::uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&target, 2)), GST_VIDEO_FRAME_PLANE_STRIDE(&target, 2)};
  convertBgrxToI420(picture, planes, output.matrix);
  // Both mappings end before the buffer leaves, so whoever receives it does not find it still
  // mapped for writing.
  gst_video_frame_unmap(&target);
  gst_video_frame_unmap(&source);
  return converted.release();
}

}  // namespace

MediaTrackHub::Sink i420AppSrcFeeder(GstElement *appsrc) {
  struct Feeder {
    GstRef<GstElement> appsrc;
    GstCapsRef caps;                     // the track's, at the last change
    std::unique_ptr<I420Output> output;  // null: the pictures go as they are
    MediaTrackHub::Sink asTheyAre;       // a fresh one at each change to pictures that go as they are
  };
  // The unique_ptr makes Feeder impossible to copy; behind a shared pointer, the closure can be
  // copied and its copies still see the same caps and output.
  auto feeder = std::make_shared<Feeder>(Feeder{GstRef<GstElement>::borrow(appsrc), {}, nullptr, {}});
  return [feeder](GstSample *sample) {
    GstCaps *caps = gst_sample_get_caps(sample);
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    if (caps == nullptr || buffer == nullptr) return;
    if (!feeder->caps || !gst_caps_is_equal(feeder->caps.get(), caps)) {
      // The caps are remembered even when the conversion refuses them, so they are not examined
      // again for each following picture.
      feeder->caps = GstCapsRef::borrow(caps);
      feeder->output = i420OutputFor(caps);
      feeder->asTheyAre = feeder->output ? MediaTrackHub::Sink() : appSrcFeeder(feeder->appsrc.get());
      if (feeder->output) {
        const GstCapsRef given(gst_video_info_to_caps(&feeder->output->info));
        // The new caps reach the appsrc before the first picture converted under them.
        gst_app_src_set_caps(GST_APP_SRC(feeder->appsrc.get()), given.get());
      }
    }
    if (!feeder->output) {
      feeder->asTheyAre(sample);
      return;
    }
    GstBuffer *pushed = convertedPicture(buffer, *feeder->output);
    if (pushed == nullptr) return;
    pushUntimed(feeder->appsrc.get(), pushed);
  };
}

}  // namespace qf::gst
