#pragma once
// How many columns a section that rebuilds its grid on a resize keeps. A page's vertical scroll bar comes
// and goes as the page's content grows and shrinks, and with it the section's width changes by the bar's
// extent; a section whose width sits at a column threshold would otherwise take more columns when the
// bar goes, lose the bar's room again as its rebuilt content shows the bar, and rebuild for ever. So a
// resize that only gave back up to a scroll bar's room keeps the columns the section had; a narrowing
// always takes its columns at once. Pure; any thread.

namespace qf {

// Wider than any scroll bar the theme draws, with the room of its frame.
inline constexpr int kScrollBarRoom = 24;

// `current` columns were laid out at `laidOutWidth`; `wanted` is what the rule gives at `width`.
inline int steadyColumns(int current, int laidOutWidth, int wanted, int width) {
  if (current > 0 && wanted > current && width > laidOutWidth && width - laidOutWidth <= kScrollBarRoom) {
    return current;
  }
  return wanted;
}

}  // namespace qf
