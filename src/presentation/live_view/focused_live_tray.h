#pragma once
// The floating control tray of focus mode: one error line over a row of round icon controls (remote
// audio, low light, zoom out and in, rotate, reset, snapshot, press-and-hold talk, record) enabled by
// the same rules as the viewer controls card, and a spoken status of the presentation. Built once;
// setInputs redraws it. UI thread only.
#include "presentation/live_view/viewer_controls_card.h"

#include <QFrame>

class QLabel;
class QPushButton;

namespace qf {

class TalkControl;
class ToggleActionButton;

class FocusedLiveTray : public QFrame {
  Q_OBJECT

 public:
  static constexpr int kMaxWidth = 920;

  // Uses the actions' chooseLowLightLevel as "next level".
  explicit FocusedLiveTray(ViewerControlsActions actions, QWidget *parent = nullptr);

  void setInputs(const ViewerControlsInputs &inputs);
  TalkControl *talkControl() const { return talk_; }
  // "Full-screen live view. 1.0 times zoom. …"
  QString presentationStatus() const;

 private:
  ViewerControlsActions actions_;
  QLabel *error_;
  std::vector<ToggleActionButton *> controls_;
  TalkControl *talk_;
  QWidget *status_;
};

}  // namespace qf
