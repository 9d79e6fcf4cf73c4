#pragma once
// The viewer-only low-light lift as an effect on any drawn widget: the widget's picture goes through
// the level's colour matrix (each colour channel scaled by the factor, plus 255 times one minus it;
// alpha unchanged, so what is transparent stays so). Nothing reaches a camera, a stream or a
// capture. UI thread only.
#include "presentation/live_view/live_video_presentation.h"

#include <QGraphicsEffect>

namespace qf {

class ViewerLowLightFilter : public QGraphicsEffect {
  Q_OBJECT

 public:
  explicit ViewerLowLightFilter(ViewerLowLightLevel level, QObject *parent = nullptr);
  ViewerLowLightLevel level() const { return level_; }
  void setLevel(ViewerLowLightLevel level);

 protected:
  void draw(QPainter *painter) override;

 private:
  ViewerLowLightLevel level_;
};

}  // namespace qf
