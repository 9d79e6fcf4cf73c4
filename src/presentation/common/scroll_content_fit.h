#pragma once
// Keeps a resizable scroll area's content as tall as its wrapped text needs at the current width.
// Qt sizes the content by its height-for-width only when the scroll area itself is resized; rows
// rebuilt inside the content (a longer status, a new notice) would otherwise be squeezed into the old
// height. Call after setWidget(); UI thread only.
class QScrollArea;

namespace qf {

void keepScrollContentFitted(QScrollArea *scroll);

}  // namespace qf
