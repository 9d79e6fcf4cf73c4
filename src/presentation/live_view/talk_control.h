#pragma once
// The push-to-talk control: the microphone opens only while a pointer holds the button (a long
// press), and closes when it is released or the press is cancelled; a plain click never toggles it.
// Without a pointer (the keyboard, assistive activation) the button toggles talk. Icon-only in the
// focus tray, labelled in the viewer controls. Whether talk may start comes from the live state.
// UI thread only.
#include "media/live/live_peer_state.h"
#include "presentation/common/toggle_action_button.h"

#include <QTimer>

#include <functional>

namespace qf {

class TalkControl : public ToggleActionButton {
  Q_OBJECT

 public:
  TalkControl(const QString &key, bool compact, std::function<void()> onStart, std::function<void()> onStop,
              QWidget *parent = nullptr);

  // Clears both pointer flags, without a stop, when the control stops being enabled.
  void setInputs(const LivePeerState &state, bool disabled);
  bool controlEnabled() const { return enabled_; }
  bool pointerTalking() const { return pointerTalking_; }

  // "Talking", "Opening mic", "Stopping" or "Talk".
  static QString labelFor(const LivePeerState &state);
  static QString tooltipFor(const LivePeerState &state);
  static bool enabledFor(const LivePeerState &state, bool disabled);

 protected:
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void hideEvent(QHideEvent *event) override;
  bool event(QEvent *event) override;

 private:
  void startPointerTalk();
  void stopPointerTalk();
  void cancelPointer();
  void toggleTalk();
  void render();

  bool compact_;
  std::function<void()> onStart_;
  std::function<void()> onStop_;
  LivePeerState state_;
  bool disabled_ = false;
  bool enabled_ = false;
  bool pointerActivated_ = false;
  bool pointerTalking_ = false;
  QPoint pressPosition_;
  QTimer longPress_;
};

}  // namespace qf
