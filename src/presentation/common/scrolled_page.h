#pragma once
// Re-rendering a scrolled page without moving it under the person: the new page takes the old one's
// place and the vertical offset comes back once the new page is laid out tall enough for it (its
// height settles over a few turns of the event loop), unless the person scrolls first. A new page that
// settles shorter than the offset (a message gone from near its end) stands as far down as it goes,
// never back at its top. UI thread only.
class QScrollArea;
class QWidget;

namespace qf {

// Where the page stands: the offset still to be brought back, else the scroll bar's.
int scrolledPageOffset(const QScrollArea *scroll);
// Puts `page` in the scroll area (the old page is deleted later) and brings back `offset`.
void replaceScrolledPage(QScrollArea *scroll, QWidget *page, int offset);

}  // namespace qf
