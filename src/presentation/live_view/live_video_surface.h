#pragma once
// Draws the remote camera's latest frame through this viewer's presentation: fitted inside the
// surface, rotated, zoomed and panned, and lifted by the low-light level. A frame is kept as the
// renderer's shared image (no copy) and painted once per update. Wheel, double click, drag and the
// keys + - 0 R L and the arrows change the presentation while the surface is interactive; the size is
// reported to the controller on every layout. UI thread only.
#include "presentation/live_view/live_video_presentation.h"

#include <QImage>
#include <QPointer>
#include <QWidget>

namespace qf {

class LiveVideoSurface : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char *kKey = "live-video-surface";
  static constexpr double kKeyboardPanStep = 40;

  explicit LiveVideoSurface(LiveVideoPresentationController *presentation, QWidget *parent = nullptr);

  // The latest frame; a null image shows black.
  void setFrame(const QImage &frame);
  const QImage &frame() const { return frame_; }
  // Zoom, pan, rotation and low light follow input only while remote video is shown.
  void setInteractive(bool interactive);
  bool isInteractive() const { return interactive_; }
  // Where the frame lands on the surface under the current presentation.
  QTransform frameTransform() const;
  // False for a second surface of the same presentation (the video-only picture-in-picture form),
  // whose size must not move the viewport or the pan.
  void setReportsViewport(bool reports);

 protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void showEvent(QShowEvent *event) override;
  void wheelEvent(QWheelEvent *event) override;
  void mouseDoubleClickEvent(QMouseEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;

 private:
  QPointer<LiveVideoPresentationController> presentation_;
  QImage frame_;
  bool interactive_ = false;
  bool reportsViewport_ = true;
  void reportViewport();
};

}  // namespace qf
