/*
 * Paints one camera's latest frame, or a turning arc while there is none. A timer turns the arc
 * and asks for repaints until the renderer reports a frame; after that the renderer's frameChanged
 * signal drives the painting.
 */
#include "presentation/monitor_wall/monitor_wall_video_view.h"

#include "presentation/common/quillfence_theme.h"
#include "webrtc/channel/rtc_video_renderer.h"

#include <QPainter>
#include <QTimer>

namespace qf {

namespace {

constexpr int kRingSize = 30;
constexpr int kRingStroke = 3;
constexpr int kSpinIntervalMs = 80;

}  // namespace

MonitorWallVideoView::MonitorWallVideoView(RTCVideoRenderer *renderer, const QString &cameraId, QWidget *parent)
    : QWidget(parent), renderer_(renderer) {
  setObjectName(QStringLiteral("monitor-wall-rtc-video-") + cameraId);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  spinner_ = new QTimer(this);
  spinner_->setInterval(kSpinIntervalMs);
  connect(spinner_, &QTimer::timeout, this, [this] {
    // Twelve steps of 30 degrees, 80 ms apart, make one turn in 960 ms.
    spin_ = (spin_ + 1) % 12;
    update();
  });
  if (renderer_) {
    connect(renderer_, &RTCVideoRenderer::frameChanged, this, [this] {
      if (hasFrame()) spinner_->stop();
      update();
    });
  }
  if (!hasFrame()) spinner_->start();
}

// The guarded pointer becomes null when the renderer is destroyed, so painting falls back to the
// arc instead of reading a deleted object.
bool MonitorWallVideoView::hasFrame() const { return renderer_ && !renderer_->currentFrame().isNull(); }

void MonitorWallVideoView::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
  if (!hasFrame()) {
    const QRect ring(width() / 2 - kRingSize / 2, height() / 2 - kRingSize / 2, kRingSize, kRingSize);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(theme_colors::kAccent), kRingStroke, Qt::SolidLine, Qt::RoundCap));
    const int inset = kRingStroke / 2 + 1;
    // Qt counts arc angles in sixteenths of a degree, and a negative start turns clockwise: step 3
    // starts at -90 degrees. The 270 degree sweep leaves a quarter open.
    painter.drawArc(ring.adjusted(inset, inset, -inset, -inset), -spin_ * 30 * 16, 270 * 16);
    return;
  }
  const QImage &frame = renderer_->currentFrame();
  // Cover: the frame fills the box and the overflow is cropped around the centre.
  const double scale =
      std::max(static_cast<double>(width()) / frame.width(), static_cast<double>(height()) / frame.height());
  const QSizeF drawn(frame.width() * scale, frame.height() * scale);
  // A 640 by 480 frame in a 320 by 200 box is scaled by 0.5 to 320 by 240 and starts at y = -20,
  // losing 20 pixels at the top and bottom.
  const QRectF target((width() - drawn.width()) / 2.0, (height() - drawn.height()) / 2.0, drawn.width(),
                      drawn.height());
  painter.drawImage(target, frame);
  // Passes that draw only the arc return earlier and are not counted.
  ++painted_;
}

QWidget *defaultMonitorWallVideoBuilder(QWidget *parent, RTCVideoRenderer *renderer, const QString &cameraId) {
  return new MonitorWallVideoView(renderer, cameraId, parent);
}

}  // namespace qf
