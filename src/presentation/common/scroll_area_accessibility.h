#pragma once
// How assistive technology reads a scroll area: its viewport, then the containers of the scroll bars
// that show and the corner widget that shows, as the toolkit lists them, but an index outside that list
// reads as no child. The toolkit's own reading indexes its list unchecked, and the list shrinks when a
// scroll bar hides: a screen reader asking for a child by the index it read a moment before then
// crashes the application. Installed once per process, before any scroll area is read. UI thread only.

namespace qf {

void installScrollAreaAccessibility();

}  // namespace qf
