#pragma once
// A screen that draws its page anew on every change of its state would take a button away in the middle
// of a press on it: a click ends on the button it began on (a mouse's release; an assistive tool's press
// holds the button down for a tenth of a second before it clicks), so a page replaced in between takes
// the click with it and the press does nothing. Such a screen asks first, and while a button of its page
// is held down its redraw waits until the press has ended, once the click's own work has run. UI thread
// only.
#include <QObject>
#include <QTimer>

#include <functional>

class QWidget;

namespace qf {

class RedrawAfterPress final : public QObject {
 public:
  RedrawAfterPress(QObject *parent, std::function<void()> redraw);

  // Whether a button inside `page` is held down; when so, `redraw` runs again once none is.
  bool defers(const QWidget *page);

 private:
  std::function<void()> redraw_;
  QTimer again_;
};

}  // namespace qf
