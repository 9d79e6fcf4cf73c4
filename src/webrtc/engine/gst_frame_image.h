#pragma once
// Pictures of a track as Qt images: a BGRx sample copied into a QImage (RGB32 has the same byte
// order), and a PNG of it for captureFrame. Any thread; the image owns its pixels.
#include <gst/gst.h>

#include <QByteArray>
#include <QImage>

#include <array>

namespace qf::gst {

// Null for a sample that is not BGRx video or cannot be mapped.
QImage imageFromSample(GstSample *sample);

// imageFromSample for a stream of pictures: each is copied into an image this handed out before and
// that nobody holds any more, where one of the same size is free, so a steady stream reuses a few
// buffers instead of allocating a frame's worth of memory for every picture. One thread at a time.
class FrameImageRecycler {
 public:
  QImage imageFrom(GstSample *sample);

 private:
  std::array<QImage, 4> kept_;
  std::size_t next_ = 0;  // the slot a new image takes when none is free
};

// Empty when the image cannot be encoded.
QByteArray pngOf(const QImage &image);

}  // namespace qf::gst
