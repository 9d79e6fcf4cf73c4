#pragma once
// A label for one long token (a pairing key, an identifier): it wraps between any two characters, so
// that a narrow window shows the token whole over several lines instead of cutting its end. The lines
// are balanced: drawn in the narrowest width that needs no more lines, so the last line never holds a
// lone character a person typing the token could miss. Its text stays the token itself. Plain text
// only; UI thread only.
#include <QLabel>
#include <QStringList>

namespace qf {

class BreakAnywhereLabel : public QLabel {
  Q_OBJECT

 public:
  explicit BreakAnywhereLabel(const QString &text = QString(), QWidget *parent = nullptr);

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // The lines the text is drawn in, given `width` pixels of content.
  QStringList lines(int width) const;

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  QRect textBounds(int width) const;
  // The narrowest width within `width` that wraps the text into as few lines as `width` does.
  int balancedWidth(int width) const;
};

// A sentence that may hold a long token (an account identifier): it wraps between words, and breaks a
// word only where that word alone is wider than the line, so a narrow window shows the sentence whole
// without cutting the token's end. Plain text only; UI thread only.
class SentenceTokenLabel : public BreakAnywhereLabel {
  Q_OBJECT

 public:
  explicit SentenceTokenLabel(const QString &text = QString(), QWidget *parent = nullptr);

  int heightForWidth(int width) const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  // Lays the text out in `width` pixels; draws it at `origin` with `painter` when given. Its height.
  int layOut(int width, QPainter *painter = nullptr, QPointF origin = {}) const;
};

}  // namespace qf
