// The snapshot frame check against PNGs built chunk by chunk, their CRCs computed with zlib: the
// boundaries of every rule, a PNG Qt encodes, and the forms a frame must never take (animated,
// damaged, split image data, trailing bytes, too many chunks).
#include "media/capture_viewer/viewer_capture_png.h"

#include <QBuffer>
#include <QImage>

#include <zlib.h>

#include <gtest/gtest.h>

#include <vector>

namespace qf {
namespace {

// Builds PNG byte streams from hand-made chunks and checks which of them inspectViewerCapturePng
// accepts, and with what dimensions. pngBigEndian supplies the four-byte numbers, pngChunk wraps
// data in a length, type and CRC, and pngOf joins finished chunks behind the signature. Because
// pngChunk computes a matching CRC for whatever it is given, a case built this way breaks just the
// rule it names. Damage to finished bytes comes from withByteFlipped instead. A second test feeds
// in what Qt's own encoder writes.
QByteArray pngBigEndian(quint32 value) {
  QByteArray out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
  return out;
}

// The CRC covers the type and the data but not the length, so the two are joined first and the
// length is put in front afterwards. Empty data gives the smallest chunk, 12 bytes.
QByteArray pngChunk(const char *type, const QByteArray &data) {
  const QByteArray typeAndData = QByteArray(type, 4) + data;
  const auto crc = static_cast<quint32>(
      crc32(0L, reinterpret_cast<const Bytef *>(typeAndData.constData()), static_cast<uInt>(typeAndData.size())));
  return pngBigEndian(static_cast<quint32>(data.size())) + typeAndData + pngBigEndian(crc);
}

// Makes 13 data bytes, so the whole chunk is 25 bytes long. The last three parameters default to 0
// and let a case set one method byte out of range while the CRC still matches.
QByteArray pngHeader(quint32 width, quint32 height, char compression = 0, char filter = 0, char interlace = 0) {
  QByteArray data = pngBigEndian(width) + pngBigEndian(height);
  data += char(8);  // bit depth
  data += char(2);  // colour type
  data += compression;
  data += filter;
  data += interlace;
  return pngChunk("IHDR", data);
}

const QByteArray kPngSignature("\x89PNG\r\n\x1a\n", 8);

QByteArray pngOf(const std::vector<QByteArray> &chunks) {
  QByteArray out = kPngSignature;
  for (const QByteArray &chunk : chunks) out += chunk;
  return out;
}

// Twenty 'x' bytes are no valid zlib stream, so the accepted cases also show that the check does
// not depend on the pixels decoding.
const QByteArray kImageData = pngChunk("IDAT", QByteArray(20, 'x'));
const QByteArray kEnd = pngChunk("IEND", QByteArray());

// Works on its own copy, so the shared valid picture stays intact for the other cases. Flipping
// the lowest bit guarantees a different byte, whatever was there.
QByteArray withByteFlipped(QByteArray bytes, qsizetype at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  return bytes;
}

TEST(ViewerCapturePngTest, AcceptsOneStillPictureAndRefusesEveryOtherForm) {
  const QByteArray valid = pngOf({pngHeader(64, 48), kImageData, kEnd});
  std::vector<QByteArray> manyChunks{pngHeader(2, 2), kImageData};
  // Header, image data and 4093 text chunks make 4095, and the end chunk brings that to 4096. The
  // copy taken below gets one more text chunk, hence 4097.
  for (int i = 0; i < 4093; ++i) manyChunks.push_back(pngChunk("tEXt", QByteArray("a")));
  std::vector<QByteArray> tooManyChunks = manyChunks;
  tooManyChunks.push_back(pngChunk("tEXt", QByteArray("a")));
  manyChunks.push_back(kEnd);
  tooManyChunks.push_back(kEnd);

  // The flipped offsets follow the layout of the valid picture: signature at 0 to 7, header chunk
  // at 8 to 32, image data chunk at 33 to 64, end chunk at 65 to 76. So 8 + 8 + 13 + 3 = 32 is the
  // last header CRC byte, 64 the last image data CRC byte, and 46 lies inside the image data
  // itself.
  const struct {
    const char *name;
    QByteArray png;
    std::optional<ViewerCapturePngDimensions> expected;
  } cases[] = {
      {"one image data chunk", valid, ViewerCapturePngDimensions{64, 48}},
      {"57 bytes with empty image data", pngOf({pngHeader(1, 1), pngChunk("IDAT", {}), kEnd}), std::nullopt},
      {"two image data chunks in a row", pngOf({pngHeader(3, 4), kImageData, kImageData, kEnd}),
       ViewerCapturePngDimensions{3, 4}},
      {"a text chunk before and after the image data",
       pngOf({pngHeader(3, 4), pngChunk("tEXt", "a"), kImageData, pngChunk("tEXt", "b"), kEnd}),
       ViewerCapturePngDimensions{3, 4}},
      {"image data split by another chunk",
       pngOf({pngHeader(3, 4), kImageData, pngChunk("tEXt", "a"), kImageData, kEnd}), std::nullopt},
      {"32,768 pixels wide", pngOf({pngHeader(32768, 1), kImageData, kEnd}), ViewerCapturePngDimensions{32768, 1}},
      {"32,769 pixels wide", pngOf({pngHeader(32769, 1), kImageData, kEnd}), std::nullopt},
      {"32,769 pixels high", pngOf({pngHeader(1, 32769), kImageData, kEnd}), std::nullopt},
      {"no pixels wide", pngOf({pngHeader(0, 1), kImageData, kEnd}), std::nullopt},
      {"interlaced", pngOf({pngHeader(5, 5, 0, 0, 1), kImageData, kEnd}), ViewerCapturePngDimensions{5, 5}},
      {"interlace method 2", pngOf({pngHeader(5, 5, 0, 0, 2), kImageData, kEnd}), std::nullopt},
      {"compression method 1", pngOf({pngHeader(5, 5, 1), kImageData, kEnd}), std::nullopt},
      {"filter method 1", pngOf({pngHeader(5, 5, 0, 1), kImageData, kEnd}), std::nullopt},
      {"a wrong header CRC", withByteFlipped(valid, 8 + 8 + 13 + 3), std::nullopt},
      {"a wrong image data CRC", withByteFlipped(valid, 8 + 25 + 8 + 20 + 3), std::nullopt},
      {"a wrong end CRC", withByteFlipped(valid, valid.size() - 1), std::nullopt},
      {"damaged pixels", withByteFlipped(valid, 8 + 25 + 8 + 5), std::nullopt},
      {"a byte after the end", valid + QByteArray(1, '\0'), std::nullopt},
      {"no end chunk", pngOf({pngHeader(3, 4), kImageData, pngChunk("tEXt", "a")}), std::nullopt},
      {"an end chunk with data", pngOf({pngHeader(3, 4), kImageData, pngChunk("IEND", "x")}), std::nullopt},
      {"no image data", pngOf({pngHeader(3, 4), pngChunk("tEXt", QByteArray(30, 'a')), kEnd}), std::nullopt},
      {"an animation control chunk", pngOf({pngHeader(3, 4), pngChunk("acTL", QByteArray(8, '\0')), kImageData, kEnd}),
       std::nullopt},
      {"a second header", pngOf({pngHeader(3, 4), kImageData, pngHeader(3, 4), kEnd}), std::nullopt},
      {"image data before the header", pngOf({kImageData, pngHeader(3, 4), kEnd}), std::nullopt},
      {"a header of 12 bytes", pngOf({pngChunk("IHDR", pngHeader(3, 4).mid(8, 12)), kImageData, kEnd}), std::nullopt},
      {"another signature", QByteArray("\x89PNG\r\n\x1a\x0b", 8) + valid.mid(8), std::nullopt},
      {"a chunk length past the end", pngOf({pngHeader(3, 4), pngBigEndian(0xFFFFFFF0u) + "IDAT"}), std::nullopt},
      {"4,096 chunks", pngOf(manyChunks), ViewerCapturePngDimensions{2, 2}},
      {"4,097 chunks", pngOf(tooManyChunks), std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inspectViewerCapturePng(c.png), c.expected);
  }
}

TEST(ViewerCapturePngTest, AcceptsWhatQtEncodes) {
  // Unequal sides make a swap of width and height show up.
  QImage image(321, 123, QImage::Format_RGB32);
  image.fill(qRgb(10, 200, 30));
  QByteArray encoded;
  QBuffer buffer(&encoded);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(image.save(&buffer, "PNG"));
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(inspectViewerCapturePng(encoded), (ViewerCapturePngDimensions{321, 123}));
  // One missing byte cuts into the CRC of the end chunk, so the same picture must now be refused.
  EXPECT_EQ(inspectViewerCapturePng(encoded.left(encoded.size() - 1)), std::nullopt);
}

}  // namespace
}  // namespace qf
