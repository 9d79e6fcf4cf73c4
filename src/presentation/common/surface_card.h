#pragma once
// A rounded card with a thin outline border, filled with its colour (the card surface by default),
// holding one child inside the insets its caller gives. With an onTap action the whole card responds
// to presses and to Space/Enter. UI thread only.
#include <QColor>
#include <QFrame>
#include <QMargins>
#include <QString>

#include <functional>
#include <optional>

namespace qf {

class SurfaceCard : public QFrame {
  Q_OBJECT

 public:
  static constexpr int kCornerRadius = 20;

  SurfaceCard(QWidget *child, QMargins insets, QWidget *parent = nullptr);

  void setOnTap(std::function<void()> onTap);
  void setSemanticLabel(const QString &label);
  void setColor(std::optional<QColor> color);
  // The fill when it is not the card surface.
  const std::optional<QColor> &color() const { return color_; }
  QWidget *child() const { return child_; }

 protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;

 private:
  QWidget *child_;
  std::function<void()> onTap_;
  std::optional<QColor> color_;
  bool pressed_ = false;
};

// A widget that centres `content` in the available space, at most maxWidth wide and as wide as it may
// be below that, so that wrapped text inside gets its full height. Vertically it stands in the middle,
// or, with Qt::AlignTop, at the top (a page that starts with its heading).
QWidget *centeredColumn(QWidget *content, int maxWidth, QMargins margins = QMargins(24, 24, 24, 24),
                        Qt::Alignment vertical = Qt::AlignVCenter);

}  // namespace qf
