#pragma once
// Focus mode: the live video alone on black over the whole live view, edge to edge, with a round exit
// button at its top right that takes the keyboard focus on open and is disabled once leaving. It fades in over 140 ms
// (ease-out cubic) and out over 180 ms (ease-in cubic); Escape or F without Alt, Control or Meta, the exit button and a
// back request all ask to leave, once. It shares the live view's presentation controller, so zoom, pan, rotation and
// low light stay as they were. Emits exited() after its fade, then deletes itself. UI thread only.
#include "presentation/live_view/live_video_surface.h"

#include <QPointer>
#include <QPropertyAnimation>
#include <QWidget>

class QGraphicsOpacityEffect;
class QPushButton;

namespace qf {

class FocusedLiveView : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char *kKey = "paired-live-focus-mode";
  static constexpr int kFadeInMs = 140;
  static constexpr int kFadeOutMs = 180;
  static constexpr int kExitSize = 48;
  static constexpr int kExitMargin = 12;

  // Covers `host` and follows its size.
  FocusedLiveView(QWidget *host, LiveVideoPresentationController *presentation, const QString &cameraLabel);

  LiveVideoSurface *surface() const { return surface_; }
  QPushButton *exitButton() const { return exit_; }
  // Floats `tray` (made a child) over the bottom of the video: centred, at most maxWidth wide, 12 from
  // the sides and 58 from the bottom.
  void setTray(QWidget *tray, int maxWidth);
  QWidget *tray() const { return tray_; }
  bool exitRequested() const { return exitRequested_; }
  void requestExit();

 signals:
  void exited();

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

 private:
  bool handleKey(QKeyEvent *event);
  void placeExit();
  void placeTray();

  LiveVideoSurface *surface_;
  QPushButton *exit_;
  QGraphicsOpacityEffect *opacity_;
  QPropertyAnimation fade_;
  bool exitRequested_ = false;
  QPointer<QWidget> tray_;
  int trayMaxWidth_ = 0;
};

}  // namespace qf
