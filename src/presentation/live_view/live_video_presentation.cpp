/*
 * Turns viewer input into one presentation value of zoom, pan, rotation and low-light level.
 * Zooms, drags and key pans end in setTransform, which limits them and passes the result to
 * setValue; that stores it and emits stateChanged if it differs. reset and setViewport write the
 * value themselves. Pan limits come from the viewport, so setViewport has to run before a zoomed
 * picture can be panned: with an empty viewport the pan is clamped to zero.
 */
#include "presentation/live_view/live_video_presentation.h"

#include <QTimer>

#include <algorithm>
#include <cmath>

namespace qf {

QString viewerLowLightLabel(ViewerLowLightLevel level) {
  switch (level) {
    case ViewerLowLightLevel::off: return QStringLiteral("Off");
    case ViewerLowLightLevel::gentle: return QStringLiteral("Gentle");
    case ViewerLowLightLevel::balanced: return QStringLiteral("Balanced");
    case ViewerLowLightLevel::strong: return QStringLiteral("Strong");
  }
  return QStringLiteral("Off");
}

ViewerLowLightLevel nextViewerLowLightLevel(ViewerLowLightLevel level) {
  switch (level) {
    case ViewerLowLightLevel::off: return ViewerLowLightLevel::gentle;
    case ViewerLowLightLevel::gentle: return ViewerLowLightLevel::balanced;
    case ViewerLowLightLevel::balanced: return ViewerLowLightLevel::strong;
    case ViewerLowLightLevel::strong: return ViewerLowLightLevel::off;
  }
  return ViewerLowLightLevel::off;
}

double viewerLowLightFactor(ViewerLowLightLevel level) {
  switch (level) {
    case ViewerLowLightLevel::off: return 1.0;
    case ViewerLowLightLevel::gentle: return 243.0 / 255.0;
    case ViewerLowLightLevel::balanced: return 227.0 / 255.0;
    case ViewerLowLightLevel::strong: return 207.0 / 255.0;
  }
  return 1.0;
}

std::array<double, 20> viewerLowLightMatrix(ViewerLowLightLevel level) {
  const double factor = viewerLowLightFactor(level);
  // Gentle gives 12, balanced 28 and strong 255 - 207 = 48; rounding removes floating-point error.
  // White stays white, as 207 + 48 = 255 shows for strong.
  const double offset = std::round(255.0 * (1.0 - factor));
  return {factor, 0,      0,      0, offset,  //
          0,      factor, 0,      0, offset,  //
          0,      0,      factor, 0, offset,  //
          0,      0,      0,      1, 0};
}

QRgb applyViewerLowLight(QRgb pixel, ViewerLowLightLevel level) {
  const std::array<double, 20> m = viewerLowLightMatrix(level);
  const double in[4] = {double(qRed(pixel)), double(qGreen(pixel)), double(qBlue(pixel)), double(qAlpha(pixel))};
  int out[4];
  for (int row = 0; row < 4; ++row) {
    // Starts from the row's offset in its fifth column. A channel of 100 at strong gives 48 + 100
    // * 207 / 255 = 129.2, stored as 129.
    double sum = m[row * 5 + 4];
    for (int column = 0; column < 4; ++column) sum += m[row * 5 + column] * in[column];
    out[row] = std::clamp(static_cast<int>(std::lround(sum)), 0, 255);
  }
  return qRgba(out[0], out[1], out[2], out[3]);
}

QPointF clampLivePan(QPointF pan, QSizeF viewport, double scale) {
  if (viewport.width() <= 0 || viewport.height() <= 0) return {};
  // At scale 2 an 800 wide viewport allows a pan of 400 either way. The scale must be at least 1,
  // since a negative limit would hand std::clamp a low bound above its high one.
  const double limitX = viewport.width() * (scale - 1.0) / 2.0;
  const double limitY = viewport.height() * (scale - 1.0) / 2.0;
  return {std::clamp(pan.x(), -limitX, limitX), std::clamp(pan.y(), -limitY, limitY)};
}

LiveVideoPresentationController::LiveVideoPresentationController(QObject *parent) : QObject(parent) {}

void LiveVideoPresentationController::setValue(const LiveVideoPresentation &value) {
  if (disposed_ || value == value_) return;
  value_ = value;
  emit stateChanged();
}

void LiveVideoPresentationController::reset(bool resetLowLight, bool notify) {
  if (disposed_) return;
  LiveVideoPresentation target;
  target.lowLightLevel = resetLowLight ? ViewerLowLightLevel::off : value_.lowLightLevel;
  if (target == value_) return;
  value_ = target;
  // The surface reports its size again at the next layout.
  viewport_ = QSizeF(0, 0);
  if (notify) emit stateChanged();
}

void LiveVideoPresentationController::setLowLightLevel(ViewerLowLightLevel level) {
  if (level == value_.lowLightLevel) return;
  LiveVideoPresentation next = value_;
  next.lowLightLevel = level;
  setValue(next);
}

void LiveVideoPresentationController::cycleLowLightLevel() {
  setLowLightLevel(nextViewerLowLightLevel(value_.lowLightLevel));
}

void LiveVideoPresentationController::rotate() {
  LiveVideoPresentation next = value_;
  // A fourth turn returns to 0. The zoom is kept, while the pan goes back to the centre.
  next.quarterTurns = (value_.quarterTurns + 1) % 4;
  next.pan = QPointF();
  setValue(next);
}

void LiveVideoPresentationController::zoomBy(double delta) {
  zoomAt(QPointF(viewport_.width() / 2, viewport_.height() / 2), value_.scale + delta);
}

void LiveVideoPresentationController::zoomAt(QPointF focalPoint, double targetScale) {
  // Limited before the pan is worked out: at scale 4 a target of 6 would otherwise move the
  // picture although the zoom cannot change.
  const double s = std::clamp(targetScale, kMinLiveZoom, kMaxLiveZoom);
  const QPointF centre(viewport_.width() / 2, viewport_.height() / 2);
  // In an 800 wide viewport a focal point at 600 makes d 200; zooming from 1 to 2 with no pan then
  // gives 200 - 200 * 2 = -200.
  const QPointF d = focalPoint - centre;
  // The picture point under the focal point stays under it.
  const QPointF pan = d - (d - value_.pan) * (s / value_.scale);
  setTransform(pan, s);
}

void LiveVideoPresentationController::setTransform(QPointF pan, double scale) {
  const double s = std::clamp(scale, kMinLiveZoom, kMaxLiveZoom);
  const QPointF clamped = s > 1.0 ? clampLivePan(pan, viewport_, s) : QPointF();
  if (std::abs(s - value_.scale) < 0.001 && clamped == value_.pan) return;
  LiveVideoPresentation next = value_;
  next.scale = s;
  next.pan = clamped;
  setValue(next);
}

void LiveVideoPresentationController::setViewport(QSizeF size) {
  if (disposed_ || size == viewport_) return;
  viewport_ = size;
  const QPointF clamped = clampLivePan(value_.pan, viewport_, value_.scale);
  if (clamped == value_.pan) return;
  // Written directly, since setValue would emit at once, in the middle of layout.
  value_.pan = clamped;
  if (notifyScheduled_) return;
  notifyScheduled_ = true;
  // Layout is running: announce once, after this frame.
  QTimer::singleShot(0, this, [this] {
    notifyScheduled_ = false;
    if (!disposed_) emit stateChanged();
  });
}

void LiveVideoPresentationController::handleDoubleTap(QPointF localPosition) {
  if (value_.scale > 1.01) {
    // Also undoes the rotation; the low-light level stays.
    reset(false);
  } else {
    zoomAt(localPosition, 2.0);
  }
}

void LiveVideoPresentationController::handleWheel(double verticalDelta, QPointF localPosition) {
  if (verticalDelta == 0) return;
  // Just the sign of the delta counts, so a large step zooms no more than a small one.
  const double factor = verticalDelta < 0 ? 1.2 : 1.0 / 1.2;
  zoomAt(localPosition, value_.scale * factor);
}

void LiveVideoPresentationController::handleScaleStart(QPointF focalPoint) {
  gestureStartScale_ = value_.scale;
  gestureStartPan_ = value_.pan;
  gestureStartFocalPoint_ = focalPoint;
}

void LiveVideoPresentationController::handleScaleUpdate(QPointF focalPoint, double scaleFactor) {
  const double s = std::clamp(gestureStartScale_ * scaleFactor, kMinLiveZoom, kMaxLiveZoom);
  const QPointF centre(viewport_.width() / 2, viewport_.height() / 2);
  // Measured from the state at the gesture's start, so steps do not accumulate error. With a
  // factor of 1, a start pan of 50 and a drag from 300 to 330, the pan becomes 80.
  const QPointF pan =
      (focalPoint - centre) - ((gestureStartFocalPoint_ - centre) - gestureStartPan_) * (s / gestureStartScale_);
  setTransform(pan, s);
}

void LiveVideoPresentationController::dispose() { disposed_ = true; }

LiveViewVisibility classifyLiveViewVisibility(bool pictureInPictureOwnsVideo, Qt::ApplicationState state) {
  switch (state) {
    case Qt::ApplicationActive: return LiveViewVisibility::foreground;
    case Qt::ApplicationInactive: return LiveViewVisibility::visibleUnfocused;
    case Qt::ApplicationHidden:
    case Qt::ApplicationSuspended:
      // Picture-in-picture makes no difference to an active or inactive application; its view
      // counts as on screen either way.
      return pictureInPictureOwnsVideo ? LiveViewVisibility::pictureInPicture : LiveViewVisibility::hidden;
  }
  return LiveViewVisibility::hidden;
}

}  // namespace qf
