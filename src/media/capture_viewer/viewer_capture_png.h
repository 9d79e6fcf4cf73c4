#pragma once
// The check a viewer snapshot's frame must pass before it is saved: one still PNG, walked chunk by
// chunk with every CRC verified, a sane header (1 to 32,768 pixels each way, no unknown compression or
// filter, interlace 0 or 1), no animation, one unbroken run of image data that is not empty, and
// nothing after the end chunk. At most 4,096 chunks are walked. Pure; any thread.
#include <QByteArray>

#include <optional>

namespace qf {

struct ViewerCapturePngDimensions {
  int width = 0;
  int height = 0;
  bool operator==(const ViewerCapturePngDimensions &) const = default;
};

// The picture's size, or nothing when the bytes fail any rule above.
std::optional<ViewerCapturePngDimensions> inspectViewerCapturePng(const QByteArray &png);

}  // namespace qf
