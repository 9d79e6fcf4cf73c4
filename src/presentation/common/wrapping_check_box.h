#pragma once
// A check box whose label wraps onto more lines when the box is narrower than the label's one line (a
// narrow dialog, a larger text scale), rather than being cut or holding its window wide: as tall as the
// wrapped label needs at its width, never narrower than its longest word, the indicator beside the
// label where the style puts it (and its icon, where one is set, between the two). Where the one line
// fits it is an ordinary check box. Its text stays the label.
// UI thread only.
#include <QCheckBox>

namespace qf {

class WrappingCheckBox : public QCheckBox {
  Q_OBJECT

 public:
  explicit WrappingCheckBox(const QString &text, QWidget *parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  bool hitButton(const QPoint &position) const override;

 private:
  // The room left of the label: the indicator and its gap, and the icon and its gap where one is set.
  int indicatorRoom() const;
  int iconRoom() const;
  int wrappedTextHeight(int width) const;
};

}  // namespace qf
