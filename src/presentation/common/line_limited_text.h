#pragma once
// A wrapped plain text held to a number of lines: shown at the label's width in at most `maxLines`
// lines, the last one ending in "…" when the text needs more, and laid out again whenever the label is
// resized. The whole text stays the label's accessible name, so nothing is lost to a screen reader.
#include <QLabel>
#include <QString>

namespace qf {

void setLineLimitedText(QLabel *label, const QString &text, int maxLines);

// The text as it would be shown in `maxLines` lines of `width` pixels in `font`.
QString lineLimitedText(const QString &text, const QFont &font, int width, int maxLines);

}  // namespace qf
