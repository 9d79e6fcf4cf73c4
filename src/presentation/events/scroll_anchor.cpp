#include "presentation/events/scroll_anchor.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QCursor>
#include <QEvent>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWidget>

namespace qf {
namespace {

constexpr char kKeyProperty[] = "qfScrollAnchorKey";
constexpr char kKeeperName[] = "qf-scroll-anchor";
// Wrapped texts settle their heights over a few turns of the event loop; the place is kept over as
// many turns after the last rebuild.
constexpr int kSettlingTurns = 3;

QString keyOf(const QWidget *widget) { return widget->property(kKeyProperty).toString(); }

int topIn(const QWidget *widget, const QWidget *viewport) { return widget->mapTo(viewport, QPoint(0, 0)).y(); }

// The place one scroll area keeps: the widget looked at and where it stood in the view when the
// first of a run of rebuilds began. Rebuilds that follow while it is kept keep the same place; the
// person scrolling ends it.
class ScrollAnchorKeeper final : public QObject {
 public:
  explicit ScrollAnchorKeeper(QScrollArea *scroll) : QObject(scroll), scroll_(scroll) {
    setObjectName(QLatin1String(kKeeperName));
    connect(scroll->verticalScrollBar(), &QScrollBar::actionTriggered, this, [this] { turnsLeft_ = 0; });
    // The content grown to its wrapped texts' height a turn later moves the anchor again.
    scroll->widget()->installEventFilter(this);
  }

  bool eventFilter(QObject *watched, QEvent *event) override {
    if (turnsLeft_ > 0 && watched == scroll_->widget() && event->type() == QEvent::Resize) {
      QTimer::singleShot(0, this, [this] {
        if (turnsLeft_ > 0) correct();
      });
    }
    return false;
  }

  static ScrollAnchorKeeper *of(QScrollArea *scroll) {
    auto *keeper = scroll->findChild<ScrollAnchorKeeper *>(QLatin1String(kKeeperName), Qt::FindDirectChildrenOnly);
    return keeper ? keeper : new ScrollAnchorKeeper(scroll);
  }

  void hold(QWidget *changing) {
    if (turnsLeft_ > 0) {
      turnsLeft_ = kSettlingTurns;
      return;
    }
    QWidget *viewport = scroll_->viewport();
    QWidget *content = scroll_->widget();
    QScrollBar *bar = scroll_->verticalScrollBar();
    QPoint at = viewport->mapFromGlobal(QCursor::pos());
    if (!viewport->rect().contains(at)) {
      // A page at its top with the pointer elsewhere lets the new content show.
      if (bar->value() <= bar->minimum()) return;
      at = QPoint(viewport->width() / 2, 0);
    }
    QWidget *hit = content->childAt(content->mapFrom(viewport, at));
    if (!hit) return;
    key_.clear();
    widget_ = hit;
    for (QWidget *up = hit; up && up != content; up = up->parentWidget()) {
      if (!keyOf(up).isEmpty()) {
        widget_ = up;
        key_ = keyOf(up);
        break;
      }
    }
    // Replaced by the rebuild and not named: the block itself keeps its place.
    if (key_.isEmpty() && (hit == changing || changing->isAncestorOf(hit))) widget_ = changing;
    top_ = topIn(widget_, viewport);
    turnsLeft_ = kSettlingTurns;
    QTimer::singleShot(0, this, [this] { restore(); });
  }

 private:
  QWidget *shownAnchor() const {
    if (widget_ && widget_->isVisible()) return widget_;
    if (key_.isEmpty()) return nullptr;
    for (QWidget *candidate : scroll_->widget()->findChildren<QWidget *>()) {
      if (candidate->isVisible() && keyOf(candidate) == key_) return candidate;
    }
    return nullptr;
  }

  // Scrolls by as much as the anchor moved in the view; false when it is gone.
  bool correct() {
    if (!scroll_->widget()) return false;
    // The rebuilt content laid out now, and the scroll area sized to it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QWidget *now = shownAnchor();
    if (!now) return false;
    QScrollBar *bar = scroll_->verticalScrollBar();
    const int shift = topIn(now, scroll_->viewport()) - top_;
    if (shift != 0) bar->setValue(bar->value() + shift);
    return true;
  }

  void restore() {
    if (turnsLeft_ <= 0) return;
    if (!correct()) {
      turnsLeft_ = 0;
      return;
    }
    if (--turnsLeft_ > 0) QTimer::singleShot(0, this, [this] { restore(); });
  }

  QScrollArea *scroll_;
  QPointer<QWidget> widget_;
  QString key_;
  int top_ = 0;
  int turnsLeft_ = 0;
};

QScrollArea *enclosingScroll(const QWidget *widget) {
  for (QWidget *up = widget->parentWidget(); up; up = up->parentWidget()) {
    if (auto *scroll = qobject_cast<QScrollArea *>(up)) return scroll;
  }
  return nullptr;
}

}  // namespace

void setScrollAnchorKey(QWidget *widget, const QString &key) {
  widget->setProperty(kKeyProperty,
                      QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex()));
}

void holdScrollAnchorDuring(QWidget *changing) {
  QScrollArea *scroll = enclosingScroll(changing);
  if (!scroll || !scroll->widget() || !scroll->isVisible() || !changing->isVisible()) return;
  ScrollAnchorKeeper::of(scroll)->hold(changing);
}

}  // namespace qf
