/*
 * Hides a window's contents behind an overlay child and takes the overlay away only for the
 * generation of the latest covering. The window is covered from construction on, and again
 * whenever it is hidden or minimized or the application is hidden or suspended. Each covering
 * raises the generation, so a number obtained from prepareReveal() before such an event is refused
 * afterwards.
 */
#include "platform/privacy_cover/window_overlay_privacy_cover.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPainter>

namespace qf {
namespace {

constexpr QRgb kCoverColor = qRgb(0x08, 0x0B, 0x10);

// Paints an opaque fill but is not flagged opaque, so the window's contents are still painted beneath
// it in every frame: a reveal shows a frame that was drawn while the cover was up.
class CoverOverlay : public QWidget {
 public:
  explicit CoverOverlay(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("native-privacy-cover"));
    setFocusPolicy(Qt::NoFocus);
  }

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgb(kCoverColor));
  }
};

}  // namespace

WindowOverlayPrivacyCover::WindowOverlayPrivacyCover(QWidget *window)
    : QObject(window), window_(window), overlay_(new CoverOverlay(window)) {
  overlay_->setGeometry(window->rect());
  window->installEventFilter(this);
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
          &WindowOverlayPrivacyCover::onApplicationStateChanged);
  cover();
}

WindowOverlayPrivacyCover::~WindowOverlayPrivacyCover() {
  if (window_) window_->removeEventFilter(this);
}

std::optional<qint64> WindowOverlayPrivacyCover::prepareReveal() {
  if (!covered_) return std::nullopt;
  return generation_;
}

bool WindowOverlayPrivacyCover::completeReveal(qint64 generation) {
  // If prepareReveal() gave 4 and the window was then minimized, generation_ is at least 5 and
  // completing 4 leaves the cover up.
  if (!covered_ || generation != generation_ || !overlay_) return false;
  covered_ = false;
  overlay_->hide();
  return true;
}

// The generation rises even when the cover is already up, which voids a reveal in progress.
void WindowOverlayPrivacyCover::cover() {
  ++generation_;
  covered_ = true;
  if (!overlay_ || !window_) return;
  overlay_->setGeometry(window_->rect());
  overlay_->show();
  overlay_->raise();
}

bool WindowOverlayPrivacyCover::eventFilter(QObject *watched, QEvent *event) {
  if (watched == window_) {
    switch (event->type()) {
      case QEvent::Resize:
        if (overlay_) overlay_->setGeometry(window_->rect());
        break;
      case QEvent::Hide: cover(); break;
      case QEvent::WindowStateChange:
        if (window_->isMinimized()) cover();
        break;
      // Queued, so that the raise happens after the new child has taken its place among the
      // siblings.
      case QEvent::ChildAdded:
        // Content added later goes beneath the cover.
        if (covered_ && overlay_) QMetaObject::invokeMethod(overlay_, &QWidget::raise, Qt::QueuedConnection);
        break;
      default: break;
    }
  }
  return false;
}

void WindowOverlayPrivacyCover::onApplicationStateChanged(Qt::ApplicationState state) {
  // Merely becoming inactive, as when another application gets the focus, does not cover the
  // window.
  if (state == Qt::ApplicationHidden || state == Qt::ApplicationSuspended) cover();
}

}  // namespace qf
