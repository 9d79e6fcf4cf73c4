/*
 * Paints the renderer's latest frame, or shows the placeholder while there is none. Renderer
 * signals and resizes lead to refresh, which updates the placeholder and schedules a repaint;
 * paintEvent then places the frame using contentRect.
 */
#include "webrtc/channel/rtc_video_view.h"

#include <QPainter>

#include <algorithm>

namespace qf {

RTCVideoView::RTCVideoView(RTCVideoRenderer *renderer, RTCVideoViewObjectFit objectFit, bool mirror,
                           QWidget *placeholder, QWidget *parent)
    : QWidget(parent), renderer_(renderer), objectFit_(objectFit), mirror_(mirror), placeholder_(placeholder) {
  // The view now owns the placeholder. Changing the parent hides a widget, so the refresh below
  // has to set its visibility.
  if (placeholder_) placeholder_->setParent(this);
  if (renderer_) {
    connect(renderer_, &RTCVideoRenderer::valueChanged, this, &RTCVideoView::refresh);
    connect(renderer_, &RTCVideoRenderer::frameChanged, this, &RTCVideoView::refresh);
  }
  refresh();
}

// For 640x480 in an 800x800 area the box is 1066.7x800. Contain scales by 0.75 to 800x600 at (0,
// 100); cover scales by 1 and starts at x = -133.3. At 90 degrees the box is 600x800.
QRectF RTCVideoView::contentRect(const RTCVideoValue &value, RTCVideoViewObjectFit objectFit, QSizeF area) {
  const bool rotated = value.rotation == 90 || value.rotation == 270;
  double aspect = 1.0;
  if (value.width != 0.0 && value.height != 0.0)
    aspect = rotated ? value.height / value.width : value.width / value.height;
  const double boxHeight = area.height();
  const double boxWidth = aspect * boxHeight;
  if (boxWidth <= 0.0 || boxHeight <= 0.0) return {};
  const double scaleX = area.width() / boxWidth;
  const double scaleY = area.height() / boxHeight;
  const double scale = objectFit == RTCVideoViewObjectFit::RTCVideoViewObjectFitContain ? std::min(scaleX, scaleY)
                                                                                        : std::max(scaleX, scaleY);
  const QSizeF size(boxWidth * scale, boxHeight * scale);
  return QRectF(QPointF((area.width() - size.width()) / 2.0, (area.height() - size.height()) / 2.0), size);
}

bool RTCVideoView::hasPicture() const {
  return renderer_ && renderer_->textureId().has_value() && renderer_->srcObject() != nullptr;
}

void RTCVideoView::refresh() {
  if (placeholder_) {
    placeholder_->setGeometry(rect());
    // hasPicture comes first, so a renderer already destroyed is not dereferenced.
    placeholder_->setVisible(!hasPicture() || renderer_->currentFrame().isNull());
  }
  update();
}

void RTCVideoView::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  refresh();
}

void RTCVideoView::paintEvent(QPaintEvent *) {
  if (!hasPicture() || renderer_->currentFrame().isNull()) return;
  QPainter painter(this);
  painter.setClipRect(rect());
  const RTCVideoValue &value = renderer_->value();
  QRectF target = contentRect(value, objectFit_, QSizeF(size()));
  // With the origin at the centre, mirroring and rotation pivot there. The later rotate applies to
  // the image first, so the mirror stays left to right on screen.
  painter.translate(target.center());
  if (mirror_) painter.scale(-1.0, 1.0);
  painter.rotate(value.rotation);
  const bool rotated = value.rotation == 90 || value.rotation == 270;
  // The target is already upright: for a 600x800 target at 90 degrees, the image is drawn as
  // 800x600 and turned into it.
  QSizeF drawn = rotated ? target.size().transposed() : target.size();
  painter.drawImage(QRectF(QPointF(-drawn.width() / 2.0, -drawn.height() / 2.0), drawn), renderer_->currentFrame());
}

}  // namespace qf
