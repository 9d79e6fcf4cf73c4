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

QString keyOf(const QWidget *widget) { return widget->property(kKeyProperty).toString(); }

int topIn(const QWidget *widget, const QWidget *viewport) { return widget->mapTo(viewport, QPoint(0, 0)).y(); }

// The place one scroll area keeps: the widget looked at and where it stood in the view when a rebuild
// began. Every later resize of the content (wrapped texts settle their heights over several turns of the
// event loop, and the page grows to them later still, later yet on a loaded machine) puts it back; the
// next rebuild first puts it back, then takes the place of what is looked at then. The person scrolling,
// anything else moving the view, or the anchor going away ends it.
class ScrollAnchorKeeper final : public QObject {
 public:
  explicit ScrollAnchorKeeper(QScrollArea *scroll) : QObject(scroll), scroll_(scroll), content_(scroll->widget()) {
    setObjectName(QLatin1String(kKeeperName));
    QScrollBar *bar = scroll->verticalScrollBar();
    connect(bar, &QScrollBar::actionTriggered, this, [this] { release(); });
    connect(bar, &QScrollBar::valueChanged, this, [this] {
      if (!correcting_) release();
    });
    content_->installEventFilter(this);
  }

  // Compares against the content it watches, never asks the scroll area: the content's last events
  // come while the scroll area is already being destroyed around it.
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() == QEvent::Resize && holding_ && watched == content_) {
      QTimer::singleShot(0, this, [this] { restore(); });
    }
    return false;
  }

  static ScrollAnchorKeeper *of(QScrollArea *scroll) {
    auto *keeper = scroll->findChild<ScrollAnchorKeeper *>(QLatin1String(kKeeperName), Qt::FindDirectChildrenOnly);
    return keeper ? keeper : new ScrollAnchorKeeper(scroll);
  }

  void hold(QWidget *changing) {
    if (content_ != scroll_->widget()) {
      content_ = scroll_->widget();
      content_->installEventFilter(this);
    }
    // What an earlier rebuild moved is back in its place before the place of what is looked at now is
    // taken.
    restore();
    release();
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
    holding_ = true;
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

  // Scrolls by as much as the anchor moved in the view; the hold ends when the anchor is gone.
  void restore() {
    if (!holding_ || !scroll_->widget()) return;
    correcting_ = true;
    // The rebuilt content laid out now, and the scroll area sized to it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QWidget *now = shownAnchor();
    QScrollBar *bar = scroll_->verticalScrollBar();
    if (now) {
      const int shift = topIn(now, scroll_->viewport()) - top_;
      if (shift != 0) bar->setValue(bar->value() + shift);
    }
    correcting_ = false;
    if (!now) release();
  }

  void release() { holding_ = false; }

  QScrollArea *scroll_;
  QPointer<QWidget> content_;
  QPointer<QWidget> widget_;
  QString key_;
  int top_ = 0;
  bool holding_ = false;
  bool correcting_ = false;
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
