#pragma once
// A label for one long token (a pairing key, an identifier): it wraps between any two characters, so
// that a narrow window shows the token whole over several lines instead of cutting its end. Its text
// stays the token itself. Plain text only; UI thread only.
#include <QLabel>

namespace qf {

class BreakAnywhereLabel : public QLabel {
  Q_OBJECT

 public:
  explicit BreakAnywhereLabel(const QString &text = QString(), QWidget *parent = nullptr);

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  QRect textBounds(int width) const;
};

}  // namespace qf
