#include "webrtc/engine/gst_frame_image.h"

#include <gst/video/video.h>

#include <QBuffer>

namespace qf::gst {

namespace {

// A mapped video frame, unmapped when it goes.
class MappedFrame {
 public:
  MappedFrame(GstVideoInfo *info, GstBuffer *buffer)
      : mapped_(gst_video_frame_map(&frame_, info, buffer, GST_MAP_READ)) {}
  ~MappedFrame() {
    if (mapped_) gst_video_frame_unmap(&frame_);
  }
  MappedFrame(const MappedFrame &) = delete;
  MappedFrame &operator=(const MappedFrame &) = delete;

  bool mapped() const { return mapped_; }
  GstVideoFrame &frame() { return frame_; }

 private:
  GstVideoFrame frame_{};
  bool mapped_;
};

}  // namespace

QImage imageFromSample(GstSample *sample) {
  GstCaps *caps = gst_sample_get_caps(sample);
  GstBuffer *buffer = gst_sample_get_buffer(sample);
  GstVideoInfo info;
  if (caps == nullptr || buffer == nullptr || !gst_video_info_from_caps(&info, caps) ||
      GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_BGRx) {
    return {};
  }
  MappedFrame mapping(&info, buffer);
  if (!mapping.mapped()) return {};
  GstVideoFrame &frame = mapping.frame();
  const QImage view(static_cast<const uchar *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)), GST_VIDEO_INFO_WIDTH(&info),
                    GST_VIDEO_INFO_HEIGHT(&info), GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), QImage::Format_RGB32);
  return view.copy();  // before the mapping goes
}

QByteArray pngOf(const QImage &image) {
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return {};
  return png;
}

}  // namespace qf::gst
