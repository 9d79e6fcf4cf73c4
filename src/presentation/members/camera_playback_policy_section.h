#pragma once
// The owner's "Future encrypted playback" card on the Members page: one switch per accepted member
// and camera grant of the Space, shown 50 rows at a time, each change confirmed before the controller
// sends it. The card binds the controller to its Space id when it is built and whenever its inputs
// change, and renders the controller's state on every change; it never disposes the controller. UI
// thread only.
#include "presentation/members/camera_playback_policy_controller.h"

#include <QPointer>
#include <QWidget>

class QVBoxLayout;

namespace qf {

class CameraPlaybackPolicySection : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kPageRows = 50;

  CameraPlaybackPolicySection(CameraPlaybackPolicyController *controller, QString spaceId, QWidget *parent = nullptr);

  // Moves the card to another controller or Space: the rows shown start again at 50 and the
  // controller is configured anew; the same inputs change nothing.
  void setInputs(CameraPlaybackPolicyController *controller, QString spaceId);
  int visibleRows() const { return visibleRows_; }

 private:
  void configure();
  void handleControllerChanged();
  void render();
  QWidget *policyRow(int index, const MemberCameraPlaybackPolicy &policy, bool switchable);
  void confirmChange(const MemberCameraPlaybackPolicy &policy, bool playbackAllowed);

  QPointer<CameraPlaybackPolicyController> controller_;
  QString spaceId_;
  int visibleRows_ = kPageRows;
  QVBoxLayout *content_ = nullptr;
};

}  // namespace qf
