#pragma once
// Turns a mouse wheel over every combo box, spin box and slider of a scrolled page the way a person's
// wheel arrives: delivered to the widget under the pointer as an input event of the window system, so
// the toolkit's own handling (which hands a wheel-focus control the focus before anything else sees
// the turn) takes part. For each control shown and enabled inside a scroll area that can scroll: the
// area is scrolled to bring it into view, the focus is put elsewhere, one notch turns over its centre,
// and what changed is noted: the control's value, its focus, and whether the area scrolled. Needs
// QtTest (its spontaneous-event helper).
#include "support/test_helpers.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringList>
#include <QWheelEvent>
#include <QWidget>
#include <QtTest/qtestspontaneevent.h>

#include <chrono>

namespace qf::testing {

namespace wheel_turns_detail {

inline QString valueOf(const QWidget *control) {
  if (auto *box = qobject_cast<const QComboBox *>(control)) return box->currentText();
  if (auto *spin = qobject_cast<const QAbstractSpinBox *>(control)) return spin->text();
  if (auto *slider = qobject_cast<const QAbstractSlider *>(control)) return QString::number(slider->value());
  return {};
}

inline QScrollArea *scrollAreaAround(const QWidget *control) {
  for (QWidget *parent = control->parentWidget(); parent; parent = parent->parentWidget()) {
    if (auto *area = qobject_cast<QScrollArea *>(parent)) {
      if (area->verticalScrollBar()->maximum() > 0) return area;
    }
  }
  return nullptr;
}

inline QString nameOf(const QWidget *control) {
  return control->objectName().isEmpty() ? QString::fromLatin1(control->metaObject()->className())
                                         : control->objectName();
}

}  // namespace wheel_turns_detail

struct WheelTurns {
  QStringList turnedOver;  // the controls the wheel turned over, by name
  QStringList changed;     // what a turn changed, or where the page did not scroll
};

// One notch over `target` at `local`, as the window system delivers it.
inline void turnWheelAt(QWidget *target, QPointF local, int angleY) {
  QWheelEvent wheel(local, target->mapToGlobal(local), QPoint(), QPoint(0, angleY), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QSpontaneKeyEvent::setSpontaneous(&wheel);
  qApp->notify(target, &wheel);
}

inline WheelTurns turnWheelOverEveryControl(QWidget *page) {
  using namespace wheel_turns_detail;
  WheelTurns turns;
  // Held loosely: a page may build its rows again while the wheel turns.
  QList<QPointer<QWidget>> controls;
  for (QWidget *widget : page->findChildren<QWidget *>()) {
    const bool takesWheel = qobject_cast<QComboBox *>(widget) || qobject_cast<QAbstractSpinBox *>(widget) ||
                            (qobject_cast<QAbstractSlider *>(widget) && !qobject_cast<QScrollBar *>(widget));
    if (takesWheel && widget->isVisible() && widget->isEnabled() && scrollAreaAround(widget)) controls.append(widget);
  }
  for (const QPointer<QWidget> &control : controls) {
    if (!control || !control->isVisible()) continue;
    const QString name = nameOf(control);
    QScrollArea *area = scrollAreaAround(control);
    if (!area) continue;
    // In view, and at rest there: wrapped texts above it settle their heights over a few turns of the
    // event loop, later on a loaded machine.
    QPoint last(-1, -1);
    processUntil(
        [&] {
          if (!control) return true;
          area->ensureWidgetVisible(control, 0, 0);
          QApplication::processEvents();
          const QPoint centre = control->mapTo(area->viewport(), control->rect().center());
          const bool settled = centre == last && area->viewport()->rect().contains(centre);
          last = centre;
          return settled;
        },
        std::chrono::seconds(10));
    if (!control) continue;
    // Focus on the page, not on the control: the wheel is only passing over it.
    area->setFocus(Qt::OtherFocusReason);
    QApplication::processEvents();
    QScrollBar *bar = area->verticalScrollBar();
    const int scrolled = bar->value();
    // Towards the side the page can still move to.
    const int angleY = scrolled < bar->maximum() ? -120 : 120;
    const QString before = valueOf(control);
    QWidget *window = control->window();
    const QPoint centre = control->rect().center();
    QWidget *target = window->childAt(control->mapTo(window, centre));
    if (target != control && !control->isAncestorOf(target)) {
      turns.changed.append(name + QStringLiteral(": covered by ") +
                           (target ? nameOf(target) : QStringLiteral("nothing")));
      continue;
    }
    turns.turnedOver.append(name);
    turnWheelAt(target, target->mapFrom(control, QPointF(centre)), angleY);
    processUntil([] { return false; }, std::chrono::milliseconds(30));
    if (!control) {
      turns.changed.append(name + QStringLiteral(": was made again"));
      continue;
    }
    if (valueOf(control) != before) {
      turns.changed.append(name + QStringLiteral(": ") + before + QStringLiteral(" became ") + valueOf(control));
    }
    if (control->hasFocus()) turns.changed.append(name + QStringLiteral(": took the focus"));
    if (bar->value() == scrolled) turns.changed.append(name + QStringLiteral(": the page did not scroll"));
  }
  return turns;
}

}  // namespace qf::testing
