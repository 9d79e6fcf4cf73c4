#pragma once
// Draws one QR code (libqrencode, byte mode, level M): dark square modules on white, edge to edge
// inside a white rounded tile with a 14 margin, square, at most 270 wide. A text libqrencode cannot
// encode draws an empty white tile. UI thread only.
#include <QImage>
#include <QString>
#include <QWidget>

namespace qf {

// The QR code of `text` as a black-on-white image, `moduleSize` pixels per module and a four-module
// quiet zone; a null image when the text cannot be encoded.
QImage renderQrCodeImage(const QString &text, int moduleSize);

class QrCodeView : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMaxSide = 270;
  static constexpr int kMargin = 14;

  explicit QrCodeView(const QString &text, QWidget *parent = nullptr);

  QSize sizeHint() const override { return {kMaxSide, kMaxSide}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return qMin(width, kMaxSide); }

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  QImage modules_;  // one pixel per module, no quiet zone
};

}  // namespace qf
