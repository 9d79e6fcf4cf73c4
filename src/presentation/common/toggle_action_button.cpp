#include "presentation/common/toggle_action_button.h"

#include <QSignalBlocker>

namespace qf {

ToggleActionButton::ToggleActionButton(QWidget *parent) : QPushButton(parent) {
  setCheckable(true);
  // A click changes no state (nextCheckState), and setSelected() is silent: a state change that
  // reaches here came from outside, as assistive technology's toggle. The state goes back to the
  // inputs' and the toggle acts as a click.
  connect(this, &QAbstractButton::toggled, this, [this] {
    {
      const QSignalBlocker block(this);
      setChecked(selected_);
    }
    click();
  });
}

void ToggleActionButton::setSelected(bool selected) {
  selected_ = selected;
  const QSignalBlocker block(this);
  setChecked(selected);
}

}  // namespace qf
