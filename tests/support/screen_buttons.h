#pragma once
// Driving a screen's buttons by object name, the way a user can: a button that is missing or
// disabled cannot be pressed, so the press reports false instead of firing the handler anyway.
#include <QAbstractButton>
#include <QString>
#include <QWidget>

namespace qf::testing {

inline QAbstractButton *namedButton(const QWidget *screen, const char *name) {
  return screen->findChild<QAbstractButton *>(QString::fromLatin1(name));
}

// Clicks the named button when it exists and is enabled; false otherwise.
inline bool clickEnabledButton(const QWidget *screen, const char *name) {
  QAbstractButton *found = namedButton(screen, name);
  if (!found || !found->isEnabled()) return false;
  found->click();
  return true;
}

}  // namespace qf::testing
