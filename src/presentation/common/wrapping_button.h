#pragma once
// A push button whose label wraps onto more lines when the button is narrower than the label's one
// line (a narrow column, a larger text scale), rather than being cut: as tall as the wrapped label
// needs at the button's width, and never narrower than its longest word. Where the one line fits it is
// an ordinary push button. The style (the theme) draws its background; the label and icon are laid out
// here. UI thread only.
#include <QFontMetrics>
#include <QPushButton>
#include <QString>

namespace qf {

// The width of the longest word of `text` in `metrics`: the least width a wrapped label can have.
int longestWordWidth(const QFontMetrics &metrics, const QString &text);

class WrappingButton : public QPushButton {
  Q_OBJECT

 public:
  explicit WrappingButton(const QString &text, QWidget *parent = nullptr);

  // As wide as its one line; as tall as its width asks for, so that a layout that keeps a push button
  // at its hinted height keeps every wrapped line.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

 private:
  // The room beside the label: the icon and its gap.
  int iconRoom() const;
  // What the style puts around the label and icon (padding, border, minimum sizes) across.
  int chromeWidth() const;
  // The label's height wrapped to `width` pixels.
  int wrappedTextHeight(int width) const;
};

}  // namespace qf
