/*
 * Paints the latest frame and passes input on to the presentation controller, keeping no zoom or
 * pan of its own. A wheel, key or mouse event changes the controller's value, its stateChanged
 * signal schedules a repaint, and paintEvent reads the value again to place the frame. The
 * controller needs the surface's size for its limits, so the size is reported on layout and again
 * before painting and before a double click, press or key is handled.
 */
#include "presentation/live_view/live_video_surface.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

namespace qf {

LiveVideoSurface::LiveVideoSurface(LiveVideoPresentationController *presentation, QWidget *parent)
    : QWidget(parent), presentation_(presentation) {
  setObjectName(QString::fromLatin1(kKey));
  // Qt does not clear the background with this attribute, so paintEvent has to fill the whole
  // widget itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  if (presentation_) {
    connect(presentation_, &LiveVideoPresentationController::stateChanged, this, qOverload<>(&QWidget::update));
  }
}

void LiveVideoSurface::setFrame(const QImage &frame) {
  frame_ = frame;
  update();
}

void LiveVideoSurface::setInteractive(bool interactive) { interactive_ = interactive; }

QTransform LiveVideoSurface::frameTransform() const {
  QTransform transform;
  if (frame_.isNull() || width() <= 0 || height() <= 0) return transform;
  const LiveVideoPresentation value = presentation_ ? presentation_->value() : LiveVideoPresentation{};
  const bool sideways = value.quarterTurns % 2 == 1;
  const double frameW = sideways ? frame_.height() : frame_.width();
  const double frameH = sideways ? frame_.width() : frame_.height();
  // A 1920 by 1080 frame turned once counts as 1080 wide and 1920 high, so in an 800 by 600
  // surface the fit is min(0.74, 0.3125) = 0.3125.
  const double fit = std::min(width() / frameW, height() / frameH);
  // Qt applies the last call to a point first: centre the frame on the origin, turn, scale, then
  // move. The pan comes after the scale and is thus in surface pixels, as clampLivePan expects.
  transform.translate(width() / 2.0 + value.pan.x(), height() / 2.0 + value.pan.y());
  transform.scale(value.scale * fit, value.scale * fit);
  transform.rotate(90.0 * value.quarterTurns);
  transform.translate(-frame_.width() / 2.0, -frame_.height() / 2.0);
  return transform;
}

void LiveVideoSurface::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
  // A reset forgets the viewport until the next layout: report it before placing the frame.
  reportViewport();
  if (frame_.isNull()) return;
  const ViewerLowLightLevel level = presentation_ ? presentation_->value().lowLightLevel : ViewerLowLightLevel::off;
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.setTransform(frameTransform());
  const QRect source = frame_.rect();
  if (level != ViewerLowLightLevel::off) {
    // The low-light matrix scales by f and adds 255 * (1 - f): the frame at opacity f over white.
    painter.fillRect(source, Qt::white);
    // Set after the white fill, which must be opaque. At strong a black pixel then shows as 255 -
    // 207 = 48.
    painter.setOpacity(viewerLowLightFactor(level));
  }
  painter.drawImage(source, frame_);
}

void LiveVideoSurface::setReportsViewport(bool reports) { reportsViewport_ = reports; }

void LiveVideoSurface::reportViewport() {
  if (presentation_ && reportsViewport_) presentation_->setViewport(QSizeF(size()));
}

void LiveVideoSurface::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  reportViewport();
}

void LiveVideoSurface::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  reportViewport();
}

void LiveVideoSurface::wheelEvent(QWheelEvent *event) {
  if (!presentation_ || !interactive_) return;
  // Qt's delta is positive when scrolling up; the controller counts up as negative.
  presentation_->handleWheel(-event->angleDelta().y(), event->position());
  event->accept();
}

void LiveVideoSurface::mouseDoubleClickEvent(QMouseEvent *event) {
  if (!presentation_ || !interactive_) return;
  reportViewport();
  presentation_->handleDoubleTap(event->position());
}

void LiveVideoSurface::mousePressEvent(QMouseEvent *event) {
  setFocus(Qt::MouseFocusReason);
  if (presentation_) {
    reportViewport();
    // Recorded even while not interactive, so a drag that becomes allowed with the button held has
    // this press as its start.
    presentation_->handleScaleStart(event->position());
  }
}

void LiveVideoSurface::mouseMoveEvent(QMouseEvent *event) {
  if (!presentation_ || !interactive_ || !(event->buttons() & Qt::LeftButton)) return;
  presentation_->handleScaleUpdate(event->position(), 1.0);
}

void LiveVideoSurface::keyPressEvent(QKeyEvent *event) {
  if (!presentation_ || !interactive_) {
    QWidget::keyPressEvent(event);
    return;
  }
  reportViewport();
  const LiveVideoPresentation value = presentation_->value();
  switch (event->key()) {
    case Qt::Key_Plus:
    case Qt::Key_Equal: presentation_->zoomBy(0.5); break;
    case Qt::Key_Minus: presentation_->zoomBy(-0.5); break;
    case Qt::Key_0: presentation_->reset(false); break;
    case Qt::Key_R: presentation_->rotate(); break;
    case Qt::Key_L: presentation_->cycleLowLightLevel(); break;
    // Left moves the picture right to show more of its left side. At scale 1 setTransform forces
    // the pan to zero, so the arrows change nothing.
    case Qt::Key_Left: presentation_->setTransform(value.pan + QPointF(kKeyboardPanStep, 0), value.scale); break;
    case Qt::Key_Right: presentation_->setTransform(value.pan - QPointF(kKeyboardPanStep, 0), value.scale); break;
    case Qt::Key_Up: presentation_->setTransform(value.pan + QPointF(0, kKeyboardPanStep), value.scale); break;
    case Qt::Key_Down: presentation_->setTransform(value.pan - QPointF(0, kKeyboardPanStep), value.scale); break;
    // Returns before accept, so an unused key can go on to the parent widget.
    default: QWidget::keyPressEvent(event); return;
  }
  event->accept();
}

}  // namespace qf
