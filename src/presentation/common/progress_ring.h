#pragma once
// A circular progress spinner: an arc turning on a faint track, `diameter` pixels square, in one
// colour. It is a busy QProgressBar underneath, so assistive technology reads it as progress; it
// turns only while shown. UI thread only.
#include <QColor>
#include <QElapsedTimer>
#include <QProgressBar>

class QAbstractButton;
class QPainter;
class QTimer;

namespace qf {

// Draws one frame of the turning arc inside `circle`, `elapsedMs` after the spinner started.
void paintProgressArc(QPainter &painter, const QRectF &circle, const QColor &color, qreal strokeWidth,
                      qint64 elapsedMs);

// Shows a small turning ring in place of a button's icon while `busy`, and gives the icon back after.
// The button's "busy" property tells which it shows.
void setButtonBusy(QAbstractButton *button, bool busy, const QColor &color);

class ProgressRing : public QProgressBar {
  Q_OBJECT

 public:
  explicit ProgressRing(int diameter = 24, qreal strokeWidth = 3, QColor color = QColor(), QWidget *parent = nullptr);

  int diameter() const { return diameter_; }
  qreal strokeWidth() const { return strokeWidth_; }
  const QColor &color() const { return color_; }

  QSize sizeHint() const override { return {diameter_, diameter_}; }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent *event) override;
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;

 private:
  int diameter_;
  qreal strokeWidth_;
  QColor color_;
  QTimer *timer_;
  QElapsedTimer clock_;
};

}  // namespace qf
