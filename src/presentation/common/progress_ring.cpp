/*
 * Draws a turning arc whose position depends on elapsed time alone, for a progress widget that
 * repaints itself and for a helper object that swaps rendered frames into a button's icon. Both
 * use a repeating timer to ask for frames and a separate clock to place the arc, so a late tick
 * makes the motion coarser but not slower. The helper is found again by object name among the
 * button's direct children, which tells a later call whether one is running.
 */
#include "presentation/common/progress_ring.h"

#include "presentation/common/quillfence_theme.h"

#include <QAbstractButton>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QTimer>

namespace qf {
namespace {

constexpr int kFrameIntervalMs = 33;
constexpr int kTurnMs = 1100;

// Turns a ring in a button's icon slot; owned by the button, removed when the button is idle again.
class ButtonBusyIcon : public QObject {
 public:
  // The idle icon is captured in the initialiser list, before the first drawFrame() replaces it.
  ButtonBusyIcon(QAbstractButton *button, const QColor &color)
      : QObject(button), button_(button), color_(color), idleIcon_(button->icon()), timer_(new QTimer(this)) {
    setObjectName(QStringLiteral("button-busy-icon"));
    timer_->setInterval(kFrameIntervalMs);
    connect(timer_, &QTimer::timeout, this, &ButtonBusyIcon::drawFrame);
    clock_.start();
    drawFrame();
    timer_->start();
  }

  void finish() {
    timer_->stop();
    if (button_) button_->setIcon(idleIcon_);
  }

 private:
  void drawFrame() {
    if (!button_) return;
    QSize size = button_->iconSize();
    if (size.isEmpty()) size = QSize(18, 18);
    const int side = std::min(size.width(), size.height());
    // Twice the pixels at a device pixel ratio of 2: an 18 px icon is a 36 x 36 pixmap, still
    // painted in coordinates from 0 to 18.
    QPixmap frame(side * 2, side * 2);
    frame.setDevicePixelRatio(2);
    frame.fill(Qt::transparent);
    QPainter painter(&frame);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal stroke = side >= 24 ? 3 : 2;
    paintProgressArc(painter, QRectF(0, 0, side, side).adjusted(stroke, stroke, -stroke, -stroke), color_, stroke,
                     clock_.elapsed());
    painter.end();
    QIcon icon(frame);
    // Without its own disabled pixmap, a button disabled while busy would show a greyed version of
    // the frame.
    icon.addPixmap(frame, QIcon::Disabled);
    button_->setIcon(icon);
  }

  QPointer<QAbstractButton> button_;
  QColor color_;
  QIcon idleIcon_;
  QTimer *timer_;
  QElapsedTimer clock_;
};

}  // namespace

void paintProgressArc(QPainter &painter, const QRectF &circle, const QColor &color, qreal strokeWidth,
                      qint64 elapsedMs) {
  painter.save();
  QColor track = color;
  track.setAlphaF(0.18);
  painter.setPen(QPen(track, strokeWidth));
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(circle);
  // The arc turns once per kTurnMs and breathes between a quarter and three quarters of the circle.
  const double turn = double(elapsedMs % kTurnMs) / kTurnMs;
  // A breath lasts two turns, 2200 ms: the span is 180 degrees at 550 ms, 270 at 1100 ms and 90
  // again at 2200 ms.
  const double breath = double(elapsedMs % (2 * kTurnMs)) / (2 * kTurnMs);
  const double span = 90 + 180 * (breath < 0.5 ? breath * 2 : (1 - breath) * 2);
  painter.setPen(QPen(color, strokeWidth, Qt::SolidLine, Qt::RoundCap));
  // drawArc() takes sixteenths of a degree, counter-clockwise from three o'clock; starting at 90
  // and subtracting makes the arc start at the top and turn clockwise.
  painter.drawArc(circle, qRound((90 - turn * 360) * 16), qRound(-span * 16));
  painter.restore();
}

void setButtonBusy(QAbstractButton *button, bool busy, const QColor &color) {
  auto *current = static_cast<ButtonBusyIcon *>(
      button->findChild<QObject *>(QStringLiteral("button-busy-icon"), Qt::FindDirectChildrenOnly));
  button->setProperty("busy", busy);
  if (busy == (current != nullptr)) return;
  if (busy) {
    new ButtonBusyIcon(button, color);
  } else {
    current->finish();
    // Deleted at once, so that the next call no longer finds it by name.
    delete current;
  }
}

ProgressRing::ProgressRing(int diameter, qreal strokeWidth, QColor color, QWidget *parent)
    : QProgressBar(parent),
      diameter_(diameter),
      strokeWidth_(strokeWidth),
      color_(color.isValid() ? color : QColor::fromRgb(theme_colors::kAccent)),
      timer_(new QTimer(this)) {
  setRange(0, 0);
  setTextVisible(false);
  setFixedSize(diameter_, diameter_);
  timer_->setInterval(kFrameIntervalMs);
  connect(timer_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
  clock_.start();
}

void ProgressRing::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal inset = strokeWidth_ / 2 + 0.5;
  paintProgressArc(painter, QRectF(rect()).adjusted(inset, inset, -inset, -inset), color_, strokeWidth_,
                   clock_.elapsed());
}

void ProgressRing::showEvent(QShowEvent *event) {
  QProgressBar::showEvent(event);
  timer_->start();
}

void ProgressRing::hideEvent(QHideEvent *event) {
  QProgressBar::hideEvent(event);
  timer_->stop();
}

}  // namespace qf
