#pragma once
// The video surface of a libmpv saved-clip player: an OpenGL widget that lets libmpv draw the current
// picture into it through libmpv's render API, fitted and centred on black. The render context is
// made when the widget first gets its GL context and freed (with that context current) when the
// player is disposed or the widget goes, whichever comes first. UI thread only.
#include "media/playback/libmpv_video_controller.h"

#include <QOpenGLWidget>

#include <memory>

namespace qf {

class SavedClipVideoView : public QOpenGLWidget {
  Q_OBJECT

 public:
  SavedClipVideoView(std::shared_ptr<LibmpvVideoController> controller, QWidget *parent);
  ~SavedClipVideoView() override;

 protected:
  void initializeGL() override;
  void paintGL() override;

 private:
  std::shared_ptr<LibmpvVideoController> controller_;
};

}  // namespace qf
