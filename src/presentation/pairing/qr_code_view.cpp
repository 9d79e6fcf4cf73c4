/*
 * Encodes text into an image with one pixel per module and enlarges it by a whole factor, either
 * into a standalone image or onto a widget's rounded tile. Both paths start from the same module
 * image, whose null value marks a text that could not be encoded and must be checked before its
 * width is used.
 */
#include "presentation/pairing/qr_code_view.h"

#include <QPainter>
#include <QPainterPath>

#include <memory>

#include <qrencode.h>

namespace qf {
namespace {

// One pixel per module, dark modules black; null when libqrencode refuses the text.
QImage qrModuleImage(const QString &text) {
  const QByteArray utf8 = text.toUtf8();
  // Version 0 lets libqrencode choose the smallest symbol that fits, and the byte length is passed
  // separately, so the data needs no terminator. The deleter hands the result back to the library
  // that allocated it.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(utf8.size()), reinterpret_cast<const unsigned char *>(utf8.constData()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return {};
  const int width = code->width;
  QImage image(width, width, QImage::Format_RGB32);
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      // Only the lowest bit of each byte holds the module's color; the other bits describe its
      // role in the symbol.
      const bool dark = (code->data[y * width + x] & 1) != 0;
      image.setPixel(x, y, dark ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
    }
  }
  return image;
}

}  // namespace

QImage renderQrCodeImage(const QString &text, int moduleSize) {
  const QImage modules = qrModuleImage(text);
  if (modules.isNull() || moduleSize < 1) return {};
  constexpr int kQuietModules = 4;
  // The quiet zone counts on both sides: 21 modules at 10 pixels give (21 + 8) * 10 = 290.
  const int side = (modules.width() + 2 * kQuietModules) * moduleSize;
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.drawImage(QRect(kQuietModules * moduleSize, kQuietModules * moduleSize, modules.width() * moduleSize,
                          modules.height() * moduleSize),
                    modules);
  return image;
}

// The text is encoded once and not kept, so a repaint only scales the stored modules.
QrCodeView::QrCodeView(const QString &text, QWidget *parent) : QWidget(parent), modules_(qrModuleImage(text)) {
  setAccessibleName(QStringLiteral("One-time Quillfence pairing QR code"));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  setMinimumSize(220, 220);
  setMaximumWidth(kMaxSide);
}

void QrCodeView::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  const int side = qMin(qMin(width(), height()), kMaxSide);
  const QRect tile((width() - side) / 2, (height() - side) / 2, side, side);
  QPainterPath rounded;
  rounded.addRoundedRect(tile, 16, 16);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillPath(rounded, Qt::white);
  // Leaving here also avoids a division by a zero width below.
  if (modules_.isNull()) return;
  // Whole pixels per module keep every module square and the code sharp for a camera.
  const int inner = side - 2 * kMargin;
  // At a side of 270 the inner width is 242, so 25 modules get 9 pixels each and the code covers
  // 225, centred in the tile. The lower limit of 1 keeps the code from vanishing when there are
  // more modules than pixels.
  const int moduleSize = qMax(1, inner / modules_.width());
  const int drawn = moduleSize * modules_.width();
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter.drawImage(QRect(tile.x() + (side - drawn) / 2, tile.y() + (side - drawn) / 2, drawn, drawn), modules_);
}

}  // namespace qf
