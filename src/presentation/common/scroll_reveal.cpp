#include "presentation/common/scroll_reveal.h"

#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QWidget>

namespace qf {

void revealInScrollAreas(QWidget *widget) {
  QPointer<QWidget> shown(widget);
  // On the next turn: the layouts place the widget first.
  QTimer::singleShot(0, widget, [shown] {
    if (!shown || !shown->isVisible()) return;
    for (QWidget *above = shown->parentWidget(); above; above = above->parentWidget()) {
      if (auto *area = qobject_cast<QScrollArea *>(above)) area->ensureWidgetVisible(shown, 0, 16);
    }
  });
}

}  // namespace qf
