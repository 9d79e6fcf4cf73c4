#pragma once
// A widget that assistive technology reads as one element: its accessible name stands for everything
// inside it, it reports no children, and every widget inside it reads as invisible. Mark the widget
// before anything asks for its accessible interface (Qt keeps an interface for the life of its
// widget). UI thread only.
#include <QWidget>

#include <functional>

namespace qf {

void makeAccessibleLeaf(QWidget *widget);

// A widget that assistive technology does not read, with everything inside it: it reads as
// invisible, without a name or children. For texts that a named container already speaks for, beside
// controls of that container that stay reachable. Mark it before its interface is asked for, as above.
void hideFromAccessibility(QWidget *widget);

// A leaf that assistive technology reads and uses as one on/off toggle: `checked` gives its state,
// `enabled` whether it may be used, and its toggle (or press) action runs `toggle` while enabled.
struct AccessibleToggle {
  std::function<bool()> checked;
  std::function<bool()> enabled;
  std::function<void()> toggle;
};
void makeAccessibleToggleLeaf(QWidget *widget, AccessibleToggle toggle);
// The same for a widget being constructed, whose interface nothing has asked for yet: nothing is asked
// now either, so the widget placed inside a leaf later still reads as invisible there.
void makeNewAccessibleToggleLeaf(QWidget *widget, AccessibleToggle toggle);
// Tells assistive technology that a toggle leaf's state (checked, enabled) may have changed.
void announceAccessibleToggleState(QWidget *widget);

}  // namespace qf
