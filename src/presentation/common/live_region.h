#pragma once
// Live regions: a text that assistive technology reads out as soon as it is shown or changes, without
// the person moving to it. Qt Widgets has no live-region property, so the widget is named with the
// text and an alert and a name change are sent for it, which a screen reader reads. UI thread only.
#include <QString>

class QWidget;

namespace qf {

// Names `widget` with `text`, marks it as a live region and announces the text now.
void announceLiveRegion(QWidget *widget, const QString &text);

}  // namespace qf
