#pragma once
// The video surface of a libmpv saved-clip player: a plain widget that lets libmpv draw the current
// picture through its software render API into an image the size of the widget (fitted and centred on
// black by libmpv), which it then paints. No graphics card, GL context or native window is needed, so
// clips play on machines without GPU acceleration (virtual machines, remote desktops) and embedding
// the view never makes its window recreate itself for another surface type. The render context is
// made with the widget, before the player loads its clip, and freed when the player is disposed or the
// widget goes, whichever comes first. UI thread only.
#include "media/playback/libmpv_video_controller.h"

#include <QImage>
#include <QWidget>

#include <memory>

namespace qf {

class SavedClipVideoView : public QWidget {
  Q_OBJECT

 public:
  SavedClipVideoView(std::shared_ptr<LibmpvVideoController> controller, QWidget *parent);
  ~SavedClipVideoView() override;

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  void createRender();

  std::shared_ptr<LibmpvVideoController> controller_;
  QImage frame_;
};

}  // namespace qf
