#pragma once
// Keeps the mouse wheel for scrolling inside scroll areas: a control that takes the wheel (a combo
// box, spin box or slider) takes it only while it has the keyboard focus, given by a click or a key;
// otherwise the wheel scrolls the nearest scroll area around it that can scroll, as a person turning
// the wheel over a long panel expects, and the control's value stays. The toolkit would hand such a
// control the focus on the wheel itself (its wheel focus policy) before any filter sees the turn, so
// the guard takes wheel focus away from each of them: the ones that exist when it is made, and every
// one polished after. Installed once on the application, before its windows. UI thread only.
#include <QObject>

namespace qf {

class ScrollWheelGuard : public QObject {
  Q_OBJECT

 public:
  explicit ScrollWheelGuard(QObject *parent = nullptr);

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;
};

}  // namespace qf
