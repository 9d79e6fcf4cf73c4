#pragma once
// Encoded test frames made with Qt's own writers: flat colours, a rectangle at a chosen place on a
// grey background, and hand-assembled PNG and JPEG containers for the header checks.
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QtEndian>

#include <zlib.h>

namespace qf::testing {

inline QByteArray encodeMotionTestImage(const QImage &image, const char *format, int quality = -1) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format, quality);
  return bytes;
}

inline QImage flatMotionImage(int width, int height, QColor colour) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(colour);
  return image;
}

// A grey frame with a white rectangle whose top-left corner is at (x, y) in normalised coordinates.
inline QImage rectangleMotionImage(int width, int height, double x, double y, double w = 0.2, double h = 0.2) {
  QImage image = flatMotionImage(width, height, QColor(60, 60, 60));
  QPainter painter(&image);
  painter.fillRect(QRectF(x * width, y * height, w * width, h * height), Qt::white);
  return image;
}

inline QByteArray pngChunk(const char *type, const QByteArray &data) {
  QByteArray chunk;
  char length[4];
  qToBigEndian<quint32>(static_cast<quint32>(data.size()), length);
  chunk.append(length, 4);
  chunk.append(type, 4);
  chunk.append(data);
  const QByteArray crcInput = QByteArray(type, 4) + data;
  char crc[4];
  qToBigEndian<quint32>(
      static_cast<quint32>(::crc32(0, reinterpret_cast<const Bytef *>(crcInput.constData()), crcInput.size())), crc);
  chunk.append(crc, 4);
  return chunk;
}

inline QByteArray pngHeaderData(quint32 width, quint32 height) {
  QByteArray data(13, '\0');
  qToBigEndian<quint32>(width, data.data());
  qToBigEndian<quint32>(height, data.data() + 4);
  data[8] = 8;  // bit depth
  data[9] = 0;  // grey
  return data;
}

inline QByteArray pngSignature() { return QByteArray("\x89PNG\r\n\x1a\n", 8); }

// A PNG container of the given chunks (no pixels are valid unless IDAT says so).
inline QByteArray pngOf(std::initializer_list<QByteArray> chunks) {
  QByteArray bytes = pngSignature();
  for (const auto &c : chunks) bytes.append(c);
  return bytes;
}

inline QByteArray jpegSegment(quint8 marker, const QByteArray &payload) {
  QByteArray segment;
  segment.append(char(0xFF));
  segment.append(char(marker));
  const quint16 length = static_cast<quint16>(payload.size() + 2);
  segment.append(char(length >> 8));
  segment.append(char(length & 0xFF));
  segment.append(payload);
  return segment;
}

inline QByteArray jpegFrameHeader(quint8 marker, quint16 width, quint16 height) {
  QByteArray payload;
  payload.append(char(8));
  payload.append(char(height >> 8));
  payload.append(char(height & 0xFF));
  payload.append(char(width >> 8));
  payload.append(char(width & 0xFF));
  payload.append(char(1));
  payload.append(QByteArray("\x01\x11\x00", 3));
  return jpegSegment(marker, payload);
}

}  // namespace qf::testing
