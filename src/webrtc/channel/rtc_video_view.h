#pragma once
// Draws a renderer's picture inside the widget: the box is as tall as the widget and as wide as the
// picture's aspect ratio allows (1 while a dimension is 0), then centred and scaled to contain or
// cover the widget, clipped to it, optionally mirrored. Without a texture and a source it shows
// the placeholder. Holds no state of its own beyond its settings.
#include "webrtc/channel/rtc_video_renderer.h"

#include <QPointer>
#include <QRectF>
#include <QWidget>

namespace qf {

enum class RTCVideoViewObjectFit { RTCVideoViewObjectFitContain, RTCVideoViewObjectFitCover };

class RTCVideoView : public QWidget {
  Q_OBJECT

 public:
  RTCVideoView(RTCVideoRenderer *renderer, RTCVideoViewObjectFit objectFit, bool mirror, QWidget *placeholder = nullptr,
               QWidget *parent = nullptr);

  // The rectangle the picture occupies in an area of the given size, before clipping.
  static QRectF contentRect(const RTCVideoValue &value, RTCVideoViewObjectFit objectFit, QSizeF area);

 protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

 private:
  bool hasPicture() const;
  void refresh();

  QPointer<RTCVideoRenderer> renderer_;
  RTCVideoViewObjectFit objectFit_;
  bool mirror_;
  QPointer<QWidget> placeholder_;
};

}  // namespace qf
