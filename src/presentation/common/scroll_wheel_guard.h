#pragma once
// Keeps the mouse wheel for scrolling inside scroll areas: a control that takes the wheel (a combo
// box, spin box or slider) takes it only while it has the keyboard focus; otherwise the wheel scrolls
// the nearest scroll area around it, as a person turning the wheel over a long panel expects, and the
// control's value stays. Installed once on the application. UI thread only.
#include <QObject>

namespace qf {

class ScrollWheelGuard : public QObject {
  Q_OBJECT

 public:
  explicit ScrollWheelGuard(QObject *parent = nullptr) : QObject(parent) {}

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;
};

}  // namespace qf
