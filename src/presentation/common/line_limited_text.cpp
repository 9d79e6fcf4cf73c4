#include "presentation/common/line_limited_text.h"

#include <QEvent>
#include <QFontMetrics>
#include <QTextLayout>

namespace qf {
namespace {

constexpr char kFullText[] = "qfLineLimitedText";
constexpr char kMaxLines[] = "qfLineLimitedLines";

void relayout(QLabel *label) {
  const QString text = label->property(kFullText).toString();
  const int width = label->contentsRect().width();
  label->setText(width > 0 ? lineLimitedText(text, label->font(), width, label->property(kMaxLines).toInt()) : text);
}

class LineLimitFilter : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() == QEvent::Resize || event->type() == QEvent::FontChange) {
      relayout(static_cast<QLabel *>(watched));
    }
    return false;
  }
};

}  // namespace

QString lineLimitedText(const QString &text, const QFont &font, int width, int maxLines) {
  if (maxLines < 1 || width < 1) return text;
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);  // as a word-wrapping label breaks
  layout.setTextOption(option);
  layout.beginLayout();
  int lines = 0;
  int lastStart = 0;
  bool more = false;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    if (lines == maxLines) {
      more = true;
      break;
    }
    lastStart = line.textStart();
    ++lines;
    // A word longer than the line (a name without spaces) would run past the label's edge, where a
    // label aligned to its end shows only its last letters: the line is the last one, cut within it.
    if (line.naturalTextWidth() > width) {
      more = true;
      break;
    }
  }
  layout.endLayout();
  if (!more) return text;
  const QString rest = text.mid(lastStart).simplified();
  const QString last = QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
  return text.left(lastStart) + last;
}

void setLineLimitedText(QLabel *label, const QString &text, int maxLines) {
  if (!label->property(kFullText).isValid()) label->installEventFilter(new LineLimitFilter(label));
  label->setProperty(kFullText, text);
  label->setProperty(kMaxLines, maxLines);
  label->setAccessibleName(text);
  relayout(label);
}

}  // namespace qf
