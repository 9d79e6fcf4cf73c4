#pragma once
// Video samples as Qt images, and images as PNG bytes.
#include <gst/gst.h>
#include <gst/video/video.h>

#include <QByteArray>
#include <QImage>

namespace qf::gst {

// A copy of the sample's picture; null for a sample that is not BGRx video or cannot be mapped.
QImage imageFromSample(GstSample *sample);

// The sample's picture for a stream of pictures, without a copy: the image reads the sample's memory in
// place and holds its buffer, mapped, until the last copy of the image goes; the buffer then goes back
// to its pool to be filled again, so a steady stream neither copies nor allocates a picture. Nothing
// writes into a buffer somebody holds, so each picture stays whole while it is shown; the image is read
// only, and a holder that writes into it writes into a copy of its own. Null as imageFromSample. Any
// thread; the last copy may go on any thread.
QImage imageOverSample(GstSample *sample);

// Empty when the image cannot be encoded.
QByteArray pngOf(const QImage &image);

}  // namespace qf::gst
