#pragma once
// How this viewer looks at a live camera's video: zoom between 1 and 4 times around a focal point,
// a pan that keeps the zoomed picture covering the viewport, quarter-turn rotation and a viewer-only
// low-light lift. Nothing here reaches the camera, the stream, snapshots or recordings.
// UI thread only.
#include <QObject>
#include <QPointF>
#include <QRgb>
#include <QSizeF>
#include <QString>

#include <array>

namespace qf {

enum class ViewerLowLightLevel { off, gentle, balanced, strong };

// "Off", "Gentle", "Balanced", "Strong".
QString viewerLowLightLabel(ViewerLowLightLevel level);
// The next level, wrapping from strong to off.
ViewerLowLightLevel nextViewerLowLightLevel(ViewerLowLightLevel level);

// The 4x5 colour matrix of a level, row by row (R, G, B, A rows; last column an offset in 0..255).
std::array<double, 20> viewerLowLightMatrix(ViewerLowLightLevel level);
// One pixel through the level's matrix; alpha unchanged.
QRgb applyViewerLowLight(QRgb pixel, ViewerLowLightLevel level);
// The factor on R, G and B; each level maps white to white, so the offset is 255 * (1 - factor).
double viewerLowLightFactor(ViewerLowLightLevel level);

struct LiveVideoPresentation {
  double scale = 1.0;
  QPointF pan;
  int quarterTurns = 0;
  ViewerLowLightLevel lowLightLevel = ViewerLowLightLevel::off;
  bool operator==(const LiveVideoPresentation &) const = default;
};

inline constexpr double kMinLiveZoom = 1.0;
inline constexpr double kMaxLiveZoom = 4.0;

// The pan kept within plus or minus extent * (scale - 1) / 2 on each axis; zero for an empty viewport.
QPointF clampLivePan(QPointF pan, QSizeF viewport, double scale);

class LiveVideoPresentationController : public QObject {
  Q_OBJECT

 public:
  explicit LiveVideoPresentationController(QObject *parent = nullptr);

  const LiveVideoPresentation &value() const { return value_; }
  QSizeF viewport() const { return viewport_; }
  bool isDisposed() const { return disposed_; }

  void reset(bool resetLowLight, bool notify = true);
  void setLowLightLevel(ViewerLowLightLevel level);
  void cycleLowLightLevel();
  void rotate();
  void zoomBy(double delta);
  void zoomAt(QPointF focalPoint, double targetScale);
  void setTransform(QPointF pan, double scale);
  // Called from layout: a pan the new size clamps is stored at once and announced after the frame.
  void setViewport(QSizeF size);
  void handleDoubleTap(QPointF localPosition);
  // A vertical delta below zero (scrolling up) zooms in by 1.2, above zero out; zero does nothing.
  void handleWheel(double verticalDelta, QPointF localPosition);
  void handleScaleStart(QPointF focalPoint);
  void handleScaleUpdate(QPointF focalPoint, double scaleFactor);
  // From now on every request is ignored and nothing is announced.
  void dispose();

 signals:
  void stateChanged();

 private:
  void setValue(const LiveVideoPresentation &value);

  LiveVideoPresentation value_;
  QSizeF viewport_{0, 0};
  double gestureStartScale_ = 1.0;
  QPointF gestureStartPan_;
  QPointF gestureStartFocalPoint_;
  bool notifyScheduled_ = false;
  bool disposed_ = false;
};

enum class LiveViewVisibility { foreground, visibleUnfocused, pictureInPicture, hidden };

// The visibility a live view acts on for an application state. Without a desktop picture-in-picture
// the suspended state always hides the view.
LiveViewVisibility classifyLiveViewVisibility(bool pictureInPictureOwnsVideo, Qt::ApplicationState state);

}  // namespace qf
