#pragma once
// A press under way for a while, made as a person or an assistive tool makes it: begun on a button, ended
// on the button of that name the screen shows by then (a mouse's release lands on whatever lies under
// it). An assistive tool's press holds the button down for a moment and then clicks by itself. For a
// screen that may draw itself anew in between. Needs Qt6::Test.
#include <QAbstractButton>
#include <QAccessible>
#include <QTest>

#include <functional>
#include <vector>

namespace qf::testing {

struct HeldPress {
  const char *name;
  std::function<void(QAbstractButton *)> begin;
  std::function<void(QAbstractButton *)> end;
};

inline std::vector<HeldPress> heldPresses() {
  return {
      {"an assistive tool's press",
       [](QAbstractButton *button) {
         QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(button);
         if (accessible && accessible->actionInterface()) {
           accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
         }
       },
       [](QAbstractButton *) {}},
      {"a mouse held down", [](QAbstractButton *button) { QTest::mousePress(button, Qt::LeftButton); },
       [](QAbstractButton *button) {
         if (button) QTest::mouseRelease(button, Qt::LeftButton);
       }},
  };
}

}  // namespace qf::testing
