#pragma once
// A wall tile's video: the remote renderer's latest frame drawn to cover a black box (cropped, never
// mirrored, without smoothing, since four tiles draw at once), and a small progress ring until the
// first frame. It keeps the renderer's shared image (no copy) and ignores pointer input. UI thread
// only.
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QTimer;

namespace qf {

class RTCVideoRenderer;

// Makes a tile's video view of a renderer, parented to `parent`.
using MonitorWallVideoBuilder =
    std::function<QWidget *(QWidget *parent, RTCVideoRenderer *renderer, const QString &cameraId)>;

class MonitorWallVideoView : public QWidget {
  Q_OBJECT

 public:
  MonitorWallVideoView(RTCVideoRenderer *renderer, const QString &cameraId, QWidget *parent = nullptr);

  RTCVideoRenderer *renderer() const { return renderer_; }
  bool hasFrame() const;
  // Frames painted so far.
  int paintedFrames() const { return painted_; }

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  QPointer<RTCVideoRenderer> renderer_;
  QTimer *spinner_ = nullptr;
  int spin_ = 0;
  int painted_ = 0;
};

// "monitor-wall-rtc-video-<camera id>" over the renderer.
QWidget *defaultMonitorWallVideoBuilder(QWidget *parent, RTCVideoRenderer *renderer, const QString &cameraId);

}  // namespace qf
