#pragma once
// A chip a person turns on and off (a permission, a weekday, a schedule choice) whose state shows
// without reading its colour: on, it is filled with the accent and carries a check mark before its
// text; off, it is an outlined chip with no mark, its text in the strong text colour. Disabled, it
// keeps its shape in muted colours. Its accessible state is the check box's "checked". UI thread only.
#include <QPushButton>

namespace qf {

// A checkable chip keyed `key`; its check mark follows its checked state.
QPushButton *toggleChip(const QString &text, const QString &key, QWidget *parent = nullptr);

}  // namespace qf
