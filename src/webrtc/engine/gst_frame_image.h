#pragma once
// Pictures of a track as Qt images: a BGRx sample copied into a QImage (RGB32 has the same byte
// order), and a PNG of it for captureFrame. Any thread; the image owns its pixels.
#include <gst/gst.h>

#include <QByteArray>
#include <QImage>

namespace qf::gst {

// Null for a sample that is not BGRx video or cannot be mapped.
QImage imageFromSample(GstSample *sample);

// Empty when the image cannot be encoded.
QByteArray pngOf(const QImage &image);

}  // namespace qf::gst
