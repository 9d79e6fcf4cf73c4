#include "presentation/common/panel_over_window.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QPointer>

namespace qf {
namespace {

bool isInput(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::TabletMove:
    case QEvent::ContextMenu:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop: return true;
    default: return false;
  }
}

bool isPress(QEvent::Type type) {
  return type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick || type == QEvent::TouchBegin ||
         type == QEvent::TabletPress;
}

// Holds the input of one window while its panel shows; a child of the panel, so it goes with it.
class WindowInputHold final : public QObject {
 public:
  WindowInputHold(QDialog *panel, QWidget *window) : QObject(panel), panel_(panel), window_(window) {
    qApp->installEventFilter(this);
  }

  bool eventFilter(QObject *watched, QEvent *event) override {
    if (!panel_ || !window_ || !panel_->isVisible() || !isInput(event->type())) return false;
    // A shortcut or action is known by the widget it belongs to.
    QObject *owner = watched;
    while (owner && !owner->isWidgetType()) owner = owner->parent();
    auto *widget = static_cast<QWidget *>(owner);
    if (!widget || widget->window() != window_) return false;
    if (isPress(event->type())) {
      panel_->raise();
      panel_->activateWindow();
    }
    event->accept();
    return true;
  }

 private:
  // Widgets only: the hold may hear events while the panel is being destroyed.
  QPointer<QWidget> panel_;
  QPointer<QWidget> window_;
};

}  // namespace

void showPanelOverWindow(QDialog *dialog) {
  QWidget *parent = dialog->parentWidget();
  dialog->setWindowModality(Qt::NonModal);
  if (parent) new WindowInputHold(dialog, parent->window());
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
}

}  // namespace qf
