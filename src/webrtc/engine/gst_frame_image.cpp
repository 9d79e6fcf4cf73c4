#include "webrtc/engine/gst_frame_image.h"

#include <gst/video/video.h>

#include <QBuffer>

#include <memory>

namespace qf::gst {

namespace {

// A sample's BGRx video frame, mapped for reading while this lives; not mapped for a sample that is not
// BGRx video or cannot be mapped.
class MappedFrame {
 public:
  explicit MappedFrame(GstSample *sample) {
    GstCaps *caps = gst_sample_get_caps(sample);
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    GstVideoInfo info;
    mapped_ = caps != nullptr && buffer != nullptr && gst_video_info_from_caps(&info, caps) &&
              GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_BGRx &&
              gst_video_frame_map(&frame_, &info, buffer, GST_MAP_READ);
  }
  ~MappedFrame() {
    if (mapped_) gst_video_frame_unmap(&frame_);
  }
  MappedFrame(const MappedFrame &) = delete;
  MappedFrame &operator=(const MappedFrame &) = delete;

  bool mapped() const { return mapped_; }
  // The pixels in place, valid while this lives.
  QImage view() const {
    return QImage(static_cast<const uchar *>(GST_VIDEO_FRAME_PLANE_DATA(&frame_, 0)), GST_VIDEO_FRAME_WIDTH(&frame_),
                  GST_VIDEO_FRAME_HEIGHT(&frame_), GST_VIDEO_FRAME_PLANE_STRIDE(&frame_, 0), QImage::Format_RGB32);
  }

 private:
  GstVideoFrame frame_{};
  bool mapped_ = false;
};

}  // namespace

QImage imageFromSample(GstSample *sample) {
  const MappedFrame mapping(sample);
  if (!mapping.mapped()) return {};
  return mapping.view().copy();  // before the mapping goes
}

QImage imageOverSample(GstSample *sample) {
  auto mapping = std::make_unique<MappedFrame>(sample);
  if (!mapping->mapped()) return {};
  const QImage view = mapping->view();
  // The mapping holds a reference to the buffer (gst_video_frame_map takes one) until the image lets go.
  QImage image(
      view.constBits(), view.width(), view.height(), view.bytesPerLine(), view.format(),
      [](void *held) { delete static_cast<MappedFrame *>(held); }, mapping.get());
  if (image.isNull()) return {};  // Qt took no cleanup: the mapping goes here
  mapping.release();
  return image;
}

QByteArray pngOf(const QImage &image) {
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return {};
  return png;
}

}  // namespace qf::gst
