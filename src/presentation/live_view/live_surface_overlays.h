#pragma once
// What the live view draws over its video surface, as children of the surface kept on top of it and
// placed again on every resize: the phase as a status pill at the top left, the camera label with the
// remote-audio state along the bottom, and, without video, the phase's title and message centred in
// the surface. None of them takes input. UI thread only.
#include "presentation/live_view/live_phase_presentation.h"

#include <QObject>
#include <QPointer>

class QLabel;
class QWidget;

namespace qf {

class IconView;
class ProgressRing;
class StatusPill;

struct LiveSurfaceOverlayState {
  LivePhasePresentation phase;
  QString phaseKey;  // the live phase's name
  QString cameraLabel;
  bool video = false;
  bool remoteAudioAvailable = false;
  bool remoteAudioMuted = false;
};

class LiveSurfaceOverlays : public QObject {
  Q_OBJECT

 public:
  explicit LiveSurfaceOverlays(QWidget *surface);

  void render(const LiveSurfaceOverlayState &state);
  // Where the camera label's row lies along the surface's bottom, in the surface's coordinates.
  QRect captionGeometry() const;
  // How tall a surface `width` wide must be to show the phase's title and message whole between the
  // status pill and the camera label; 0 while video is shown.
  int neededHeight(int width) const;

  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void place();

  QPointer<QWidget> surface_;
  QPointer<StatusPill> status_;
  QWidget *bottomRow_;
  QLabel *cameraLabel_;
  QLabel *audio_;
  QWidget *stateMessage_;
  QLabel *stateTitle_;
  QLabel *stateText_;
  ProgressRing *stateProgress_;
  IconView *stateIcon_;
  QString cameraText_;
};

}  // namespace qf
