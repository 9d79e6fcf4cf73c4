#pragma once
// A checkable push button whose checked look shows what its inputs say, never what a hand just did.
// Every way of using it runs its clicked() once and leaves the checked state where setSelected() put
// it: a pointer click, the keyboard, and assistive technology's toggle action alike (a screen reader
// offers a checkable button only that toggle, which sets the state directly instead of clicking).
// UI thread only.
#include <QPushButton>

namespace qf {

class ToggleActionButton : public QPushButton {
  Q_OBJECT

 public:
  explicit ToggleActionButton(QWidget *parent = nullptr);

  // The checked state the inputs give; emits nothing.
  void setSelected(bool selected);
  bool selected() const { return selected_; }

 protected:
  void nextCheckState() override {}

 private:
  bool selected_ = false;
};

}  // namespace qf
