#pragma once
// Keeps what the person looks at in place while a block of a scrolled page is rebuilt: the widget
// under the pointer (or, with the pointer elsewhere on a page scrolled down, the one at the top of the
// view) keeps its place on screen once the rebuilt content is laid out, so that cards arriving above
// it do not push it away. A page at its top with the pointer elsewhere lets the new content show.
// UI thread only.
#include <QString>

class QWidget;

namespace qf {

// Call right before `changing`, a widget inside a vertical scroll area, rebuilds its content. What is
// pointed at inside `changing` is found again after the rebuild by its anchor key; without one the
// block itself keeps its place.
void holdScrollAnchorDuring(QWidget *changing);
// Names what a rebuilt widget shows (for example an alert, by its id), so that its successor takes its
// place. The widget keeps only a digest of the key: no identifier lies in what the screen holds.
void setScrollAnchorKey(QWidget *widget, const QString &key);

}  // namespace qf
