#include "presentation/common/redraw_after_press.h"

#include <QAbstractButton>
#include <QWidget>

namespace qf {
namespace {

// Often enough that the page follows its state without a lag a person sees; a press is rarely held
// longer than a few of these.
constexpr int kHeldPressCheckMs = 20;

bool pressHeldInside(const QWidget *page) {
  for (const QAbstractButton *button : page->findChildren<QAbstractButton *>()) {
    if (button->isDown()) return true;
  }
  return false;
}

}  // namespace

RedrawAfterPress::RedrawAfterPress(QObject *parent, std::function<void()> redraw)
    : QObject(parent), redraw_(std::move(redraw)) {
  again_.setSingleShot(true);
  again_.setInterval(kHeldPressCheckMs);
  // Looked at again rather than told by the button: a press can end without a signal (the focus
  // leaving a button held down by the space bar), and a click's own work runs first this way too.
  connect(&again_, &QTimer::timeout, this, [this] { redraw_(); });
}

bool RedrawAfterPress::defers(const QWidget *page) {
  if (!page || !pressHeldInside(page)) return false;
  again_.start();
  return true;
}

}  // namespace qf
