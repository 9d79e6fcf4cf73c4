#include "presentation/members/members_scroll_place.h"

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>

namespace qf {
namespace {

// How long the place is held while the rebuilt rows take their height (wrapped texts first come short).
constexpr int kHoldMs = 1000;
// What is brought into sight keeps this much of the page around it.
constexpr int kSightMargin = 12;

int topOf(const QWidget *card, const QScrollArea *scroll) { return card->mapTo(scroll->widget(), QPoint(0, 0)).y(); }

}  // namespace

MembersScrollPlace::MembersScrollPlace(QScrollArea *scroll, QWidget *column)
    : QObject(scroll), scroll_(scroll), column_(column), expiry_(new QTimer(this)) {
  expiry_->setSingleShot(true);
  expiry_->setInterval(kHoldMs);
  connect(expiry_, &QTimer::timeout, this, [this] { place_.reset(); });
  QScrollBar *bar = scroll_->verticalScrollBar();
  connect(bar, &QScrollBar::rangeChanged, this, [this] { apply(); });
  // The person's own scrolling ends the hold.
  connect(bar, &QScrollBar::actionTriggered, this, [this] { place_.reset(); });
}

void MembersScrollPlace::hold() {
  QWidget *focused = QApplication::focusWidget();
  if (focused && scroll_->widget()->isAncestorOf(focused)) scroll_->setFocus(Qt::OtherFocusReason);
  // A place still held from the rebuild before (its rows not yet tall again) is the place to keep.
  if (place_) return;
  const int position = scroll_->verticalScrollBar()->value();
  Place place{QString(), 0, position};
  // The highest named card that starts in the view, else the one the top of the view cuts (children
  // are not kept in page order).
  std::optional<int> best;
  const auto rank = [position](int top) { return top >= position ? top : top + (1 << 24); };
  for (QWidget *card :
       position > 0 ? column_->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly) : QList<QWidget *>()) {
    const int top = topOf(card, scroll_);
    if (!card->isVisible() || card->objectName().isEmpty() || top + card->height() <= position) continue;
    if (best && *best <= rank(top)) continue;
    best = rank(top);
    place = Place{card->objectName(), top - position, position};
  }
  place_ = place;
  expiry_->start();
}

void MembersScrollPlace::restore() { apply(); }

void MembersScrollPlace::keepInSight(const QString &name) {
  place_ = Place{name, 0, scroll_->verticalScrollBar()->value(), true};
  expiry_->start();
  apply();
}

void MembersScrollPlace::apply() {
  if (!place_) return;
  QScrollBar *bar = scroll_->verticalScrollBar();
  if (place_->inSight) {
    QWidget *shown = column_->findChild<QWidget *>(place_->cardName);
    if (!shown) return;
    // Moved as little as brings it whole into the view; its top first where it is taller than the view.
    const int top = topOf(shown, scroll_) - kSightMargin;
    const int bottom = topOf(shown, scroll_) + shown->height() + kSightMargin;
    const int view = scroll_->viewport()->height();
    int target = bar->value();
    if (bottom - target > view) target = bottom - view;
    if (top < target) target = top;
    bar->setValue(std::clamp(target, 0, bar->maximum()));
    return;
  }
  int target = place_->position;
  QWidget *card = place_->cardName.isEmpty()
                      ? nullptr
                      : column_->findChild<QWidget *>(place_->cardName, Qt::FindDirectChildrenOnly);
  if (card) target = topOf(card, scroll_) - place_->offset;
  bar->setValue(std::clamp(target, 0, bar->maximum()));
}

}  // namespace qf
