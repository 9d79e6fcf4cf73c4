#pragma once
// Finds fixed texts a window cuts: a visible label, button or status pill whose text needs more room
// than its widget has (measured with the widget's own font metrics; a button showing its spoken name cut
// at its end with "…" needs the room of what it shows), and a visible one that an
// ancestor clips (a scroll area may hide what is scrolled away vertically, never what lies beyond its
// sides when it cannot scroll sideways). Each finding names the text, its widget and the two sizes.
// A control without text (an icon button, a chooser, a field) counts as cut when an ancestor or the
// window clips it; a wrapped text counts as cut when its room is so narrow that it breaks one word a
// line; a page (a scroll area that scrolls vertically) counts as cut when it also scrolls sideways,
// since what lies beyond its sides is then out of a person's sight. Strips that scroll only sideways
// are lists by design.
// Also finds blank controls (blankControls): a visible button or pill whose drawing shows nothing but
// its own fill and outline, no text, icon or painted glyph that a person could see.
#include "presentation/common/break_anywhere_label.h"
#include "presentation/common/status_pill.h"
#include "support/test_helpers.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QSize>
#include <QStringList>
#include <QTextDocument>
#include <QToolButton>
#include <QWidget>

#include <chrono>
#include <cmath>
#include <span>

namespace qf::testing {

namespace text_fit_detail {

inline QString describe(const QWidget *widget, const QString &text) {
  return QStringLiteral("\"%1\" (%2 %3)")
      .arg(text, QString::fromLatin1(widget->metaObject()->className()), widget->objectName());
}

// Plain text of a label, rich text reduced to its characters.
inline QString plainText(const QLabel *label) {
  if (label->textFormat() == Qt::PlainText ||
      (label->textFormat() == Qt::AutoText && !Qt::mightBeRichText(label->text())))
    return label->text();
  QTextDocument document;
  document.setHtml(label->text());
  return document.toPlainText();
}

inline int ceilAdvance(const QFontMetricsF &metrics, const QString &text) {
  return static_cast<int>(std::ceil(metrics.horizontalAdvance(text)));
}

// The room a label's text needs against the room it has; empty when it fits.
inline QString labelCut(const QLabel *label) {
  const QString text = plainText(label);
  if (text.trimmed().isEmpty() || label->pixmap().isNull() == false) return {};
  const QRect room =
      label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(), -label->margin());
  const int width = room.width() - std::max(0, label->indent());
  const QFontMetricsF metrics(label->font());
  if (label->wordWrap()) {
    // Every word must fit the width (a token label breaks anywhere), and the wrapped lines the height.
    const bool breaksAnywhere = qobject_cast<const BreakAnywhereLabel *>(label) != nullptr;
    for (const QString &word : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
      if (!breaksAnywhere && ceilAdvance(metrics, word) > width + 1)
        return QStringLiteral("word \"%1\" needs %2 px, has %3").arg(word).arg(ceilAdvance(metrics, word)).arg(width);
    }
    const int needed = label->heightForWidth(label->width());
    if (needed > label->height() + 1)
      return QStringLiteral("needs %1 px of height at width %2, has %3")
          .arg(needed)
          .arg(label->width())
          .arg(label->height());
    if (!breaksAnywhere) {
      // Squeezed beside its neighbours: a text of four words or more broken over three lines or more
      // while no two of its words fit its width side by side, so that it reads one word a line ("• Porch
      // / camera: / Live / view"). Bullets and lone signs count as no word.
      const int lines = static_cast<int>(std::lround(
          (needed - label->contentsMargins().top() - label->contentsMargins().bottom() - 2 * label->margin()) /
          metrics.lineSpacing()));
      QStringList words;
      for (const QString &word : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
        if (word.size() > 1) words << word;
      }
      bool pairFits = false;
      for (qsizetype i = 0; i + 1 < words.size() && !pairFits; ++i) {
        pairFits = ceilAdvance(metrics, words[i] + QLatin1Char(' ') + words[i + 1]) <= width + 1;
      }
      if (lines >= 3 && words.size() >= 4 && !pairFits)
        return QStringLiteral("breaks one word a line: %1 lines at width %2").arg(lines).arg(width);
    }
    return {};
  }
  const QStringList lines = text.split(QLatin1Char('\n'));
  int widest = 0;
  for (const QString &line : lines) widest = std::max(widest, ceilAdvance(metrics, line));
  if (widest > width + 1) return QStringLiteral("needs %1 px of width, has %2").arg(widest).arg(width);
  const int height = static_cast<int>(std::ceil(metrics.height() + (lines.size() - 1) * metrics.lineSpacing()));
  if (height > room.height() + 1) return QStringLiteral("needs %1 px of height, has %2").arg(height).arg(room.height());
  return {};
}

inline QString buttonCut(const QAbstractButton *button) {
  if (button->text().trimmed().isEmpty()) return {};
  if (button->hasHeightForWidth()) {
    // A button whose label wraps: its longest word must fit, and the lines its width wraps into.
    if (button->minimumSizeHint().width() > button->width() + 1)
      return QStringLiteral("needs %1 px of width, has %2").arg(button->minimumSizeHint().width()).arg(button->width());
    const int wrapped = button->heightForWidth(button->width());
    if (wrapped > button->height() + 1)
      return QStringLiteral("needs %1 px of height at width %2, has %3")
          .arg(wrapped)
          .arg(button->width())
          .arg(button->height());
    return {};
  }
  // A name cut at its end by design (the whole of it is what the button speaks) asks for the room of
  // the whole name: what it draws is what must fit.
  const QString spoken = button->accessibleName();
  const bool elidedName = button->text().endsWith(QChar(0x2026)) && spoken != button->text() &&
                          spoken.startsWith(button->text().chopped(1));
  QSize needed = button->sizeHint();
  if (elidedName) {
    if (const auto *push = qobject_cast<const QPushButton *>(button)) needed = push->QPushButton::sizeHint();
    if (const auto *tool = qobject_cast<const QToolButton *>(button)) needed = tool->QToolButton::sizeHint();
  }
  if (needed.width() > button->width() + 1)
    return QStringLiteral("needs %1 px of width, has %2").arg(needed.width()).arg(button->width());
  const int textHeight = static_cast<int>(std::ceil(QFontMetricsF(button->font()).height()));
  if (textHeight > button->height())
    return QStringLiteral("needs %1 px of height, has %2").arg(textHeight).arg(button->height());
  return {};
}

inline QString pillCut(const StatusPill *pill) {
  if (pill->shownText() != pill->label())
    return QStringLiteral("shows \"%1\" at width %2, needs %3")
        .arg(pill->shownText())
        .arg(pill->width())
        .arg(pill->sizeHint().width());
  if (pill->height() < pill->sizeHint().height())
    return QStringLiteral("height %1 of %2").arg(pill->height()).arg(pill->sizeHint().height());
  return {};
}

// How an ancestor clips `widget`: empty when every ancestor up to `window` shows it whole.
inline QString ancestorClip(const QWidget *widget, const QWidget *window) {
  const QRect own(QPoint(0, 0), widget->size());
  for (const QWidget *ancestor = widget->parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
    const QRect area(widget->mapTo(ancestor, QPoint(0, 0)), widget->size());
    const QRect shown = area.intersected(ancestor->rect());
    bool verticalScroll = false;
    if (const auto *scroll = qobject_cast<const QAbstractScrollArea *>(ancestor->parentWidget());
        scroll && scroll->viewport() == ancestor) {
      verticalScroll = scroll->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
      if (scroll->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff) return {};
    }
    const bool cutSideways = shown.left() > area.left() || shown.right() < area.right();
    const bool cutVertically = shown.top() > area.top() || shown.bottom() < area.bottom();
    if (cutSideways || (cutVertically && !verticalScroll)) {
      if (shown.isEmpty() && verticalScroll) return {};
      return QStringLiteral("clipped by %1 %2: %3x%4 of %5x%6 shown")
          .arg(QString::fromLatin1(ancestor->metaObject()->className()), ancestor->objectName())
          .arg(shown.width())
          .arg(shown.height())
          .arg(own.width())
          .arg(own.height());
    }
    // What a scroll area scrolls away is reachable; nothing above it is asked.
    if (verticalScroll) return {};
    if (ancestor == window) break;
  }
  return {};
}

// Whether the middle of a control's drawing holds anything besides its dominant colour: a text, an
// icon or a glyph it paints, in a colour a person can tell from its fill. The middle keeps away from
// the outline and rounded corners, so that a pill with nothing in it counts as blank.
inline bool drawsContent(const QWidget *widget) {
  const QImage image = const_cast<QWidget *>(widget)->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  const int insetX = std::max(2, std::min(image.width(), image.height()) / 4);
  const int insetY = std::max(2, image.height() / 4);
  const QRect middle = image.rect().adjusted(insetX, insetY, -insetX, -insetY);
  if (middle.isEmpty()) return true;
  QHash<QRgb, int> counts;
  for (int y = middle.top(); y <= middle.bottom(); ++y) {
    for (int x = middle.left(); x <= middle.right(); ++x) ++counts[image.pixel(x, y)];
  }
  QRgb fill = 0;
  int most = -1;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    if (it.value() > most) {
      most = it.value();
      fill = it.key();
    }
  }
  const auto distance = [fill](QRgb pixel) {
    return std::max({std::abs(qRed(pixel) - qRed(fill)), std::abs(qGreen(pixel) - qGreen(fill)),
                     std::abs(qBlue(pixel) - qBlue(fill)), std::abs(qAlpha(pixel) - qAlpha(fill))});
  };
  constexpr int kVisibleDifference = 48;
  constexpr int kContentPixels = 6;
  int content = 0;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    if (distance(it.key()) > kVisibleDifference) content += it.value();
  }
  return content >= kContentPixels;
}

}  // namespace text_fit_detail

// Every visible control in `window` drawn without content: a button (push, tool, check or switch), a
// status pill, or a label styled as a pill, whose drawing shows neither text nor icon nor a painted
// glyph, for example an icon drawn in its own fill colour. One finding per control, named by its class,
// object name and accessible name.
inline QStringList blankControls(const QWidget *window) {
  using namespace text_fit_detail;
  QStringList findings;
  for (const QWidget *widget : window->findChildren<QWidget *>()) {
    if (!widget->isVisibleTo(window) || widget->width() <= 0 || widget->height() <= 0) continue;
    const auto *label = qobject_cast<const QLabel *>(widget);
    const bool pill = qobject_cast<const StatusPill *>(widget) != nullptr ||
                      (label && widget->styleSheet().contains(QStringLiteral("border-radius")));
    if (!pill && !qobject_cast<const QAbstractButton *>(widget)) continue;
    if (drawsContent(widget)) continue;
    findings << describe(widget, widget->accessibleName()) + QStringLiteral(": drawn with neither text nor icon");
  }
  return findings;
}

// Every visible page in `window` (a scroll area that scrolls vertically) that also scrolls sideways.
inline QStringList sidewaysScrolls(const QWidget *window) {
  using namespace text_fit_detail;
  QStringList findings;
  for (const QScrollArea *area : window->findChildren<QScrollArea *>()) {
    if (!area->isVisibleTo(window) || area->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOff) continue;
    const int beyond = area->horizontalScrollBar()->maximum();
    if (beyond <= 0) continue;
    const QWidget *content = area->widget();
    findings << describe(area, QStringLiteral("page")) +
                    QStringLiteral(": scrolls sideways by %1 px, its content %2 wide in %3")
                        .arg(beyond)
                        .arg(content ? content->width() : 0)
                        .arg(area->viewport()->width());
  }
  return findings;
}

namespace text_fit_detail {

// Whether `above` is drawn over `below`: of the two children of their nearest common ancestor that hold
// them, the one holding `above` comes later in the stacking order. False when one holds the other.
inline bool drawnOver(const QWidget *above, const QWidget *below) {
  for (const QWidget *holder = above; holder; holder = holder->parentWidget()) {
    if (holder == below) return false;
  }
  for (const QWidget *holder = below; holder; holder = holder->parentWidget()) {
    if (holder == above) return false;
  }
  const QWidget *aboveChild = above;
  for (const QWidget *ancestor = above->parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
    const QWidget *belowChild = below;
    while (belowChild && belowChild->parentWidget() != ancestor) belowChild = belowChild->parentWidget();
    if (belowChild) {
      const QObjectList &stack = ancestor->children();
      return stack.indexOf(const_cast<QWidget *>(aboveChild)) > stack.indexOf(const_cast<QWidget *>(belowChild));
    }
    aboveChild = ancestor;
  }
  return false;
}

// The part of `widget` that its ancestors leave on screen, in the coordinates of its own window.
inline QRect shownArea(const QWidget *widget) {
  const QWidget *window = widget->window();
  QRect shown(widget->mapTo(window, QPoint(0, 0)), widget->size());
  for (const QWidget *ancestor = widget->parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
    shown &= QRect(ancestor->mapTo(window, QPoint(0, 0)), ancestor->size());
    if (ancestor == window) break;
  }
  return shown;
}

// Where a label draws its text, in the coordinates of its own window: its lines as its alignment
// places them.
inline QRect labelTextArea(const QLabel *label) {
  const QRect room =
      label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(), -label->margin());
  int flags = static_cast<int>(QStyle::visualAlignment(label->layoutDirection(), label->alignment()));
  if (label->wordWrap()) flags |= Qt::TextWordWrap;
  const QRect drawn = QFontMetrics(label->font()).boundingRect(room, flags, plainText(label));
  return QRect(label->mapTo(label->window(), drawn.topLeft()), drawn.size()) & shownArea(label);
}

}  // namespace text_fit_detail

// Every visible label in `window` whose text a visible button drawn over it covers (a message with its
// action laid on top of its words), one finding per label and button.
inline QStringList overlappedTexts(const QWidget *window) {
  using namespace text_fit_detail;
  QStringList findings;
  const QList<QAbstractButton *> buttons = window->findChildren<QAbstractButton *>();
  for (const QLabel *label : window->findChildren<QLabel *>()) {
    if (!label->isVisibleTo(window) || plainText(label).trimmed().isEmpty() || !label->pixmap().isNull()) continue;
    const QRect text = labelTextArea(label);
    if (text.isEmpty()) continue;
    for (const QAbstractButton *button : buttons) {
      if (button->window() != label->window() || !button->isVisibleTo(window) || !drawnOver(button, label)) continue;
      const QRect covered = text & shownArea(button);
      if (covered.isEmpty()) continue;
      findings << describe(label, plainText(label)) +
                      QStringLiteral(": covered by %1 over %2x%3 px of its text")
                          .arg(describe(button, button->text().isEmpty() ? button->accessibleName() : button->text()))
                          .arg(covered.width())
                          .arg(covered.height());
    }
  }
  return findings;
}

// Every visible fixed text in `window` that is cut or covered by a button drawn over it, every control
// without text that is clipped, and every page that scrolls sideways, one finding per widget.
inline QStringList cutTexts(const QWidget *window) {
  using namespace text_fit_detail;
  QStringList findings;
  for (const QWidget *widget : window->findChildren<QWidget *>()) {
    if (!widget->isVisibleTo(window) || widget->width() <= 0 || widget->height() <= 0) continue;
    QString text;
    QString cut;
    if (const auto *pill = qobject_cast<const StatusPill *>(widget)) {
      text = pill->label();
      cut = pillCut(pill);
    } else if (const auto *label = qobject_cast<const QLabel *>(widget)) {
      text = plainText(label);
      cut = labelCut(label);
    } else if (const auto *button = qobject_cast<const QAbstractButton *>(widget)) {
      text = button->text();
      cut = buttonCut(button);
    } else if (qobject_cast<const QComboBox *>(widget) || qobject_cast<const QLineEdit *>(widget)) {
      // Their texts scroll or elide by design; the control itself must be whole on screen.
      text.clear();
    } else {
      continue;
    }
    if (text.trimmed().isEmpty()) {
      if (qobject_cast<const QLabel *>(widget) || qobject_cast<const StatusPill *>(widget)) continue;
      // An icon button, a chooser or a field: clipped by an ancestor or the window, it is out of reach.
      const QString clip = ancestorClip(widget, window);
      if (!clip.isEmpty()) {
        const QString name = !widget->accessibleName().isEmpty() ? widget->accessibleName() : widget->toolTip();
        findings << describe(widget, name) + QStringLiteral(": ") + clip;
      }
      continue;
    }
    if (cut.isEmpty()) cut = ancestorClip(widget, window);
    if (!cut.isEmpty()) findings << describe(widget, text) + QStringLiteral(": ") + cut;
  }
  findings << overlappedTexts(window);
  findings << sidewaysScrolls(window);
  return findings;
}

// How `root` draws a name: empty when a visible label that speaks `name` (its accessible name) shows it
// from its start, whole or cut at its end with "…", within the label's room; else what is wrong.
inline QString nameDrawingFault(const QWidget *root, const QString &name) {
  using namespace text_fit_detail;
  for (const QLabel *label : root->findChildren<QLabel *>()) {
    if (!label->isVisibleTo(root) || label->accessibleName() != name) continue;
    const QString whole = name.simplified();
    const QString shown = plainText(label).simplified();
    const bool elided = shown != whole && shown.endsWith(QChar(0x2026));
    const QString kept = elided ? shown.chopped(1).trimmed() : shown;
    if (kept.isEmpty() || (elided ? !whole.startsWith(kept) : shown != whole)) {
      return QStringLiteral("drawn as \"") + shown + QStringLiteral("\"");
    }
    // A label that its name made wider than the screen holding it is cut at that screen's edge.
    const QRect placed(label->mapTo(root, QPoint(0, 0)), label->size());
    if (!root->rect().contains(placed)) {
      return describe(label, shown) +
             QStringLiteral(": runs past its screen's edge, at %1 of %2 px").arg(placed.right() + 1).arg(root->width());
    }
    const QString cut = labelCut(label);
    return cut.isEmpty() ? QString() : describe(label, shown) + QStringLiteral(": ") + cut;
  }
  return QStringLiteral("no visible label speaks the name");
}

// Deletes the widgets a screen replaced and handed to deleteLater() while the test itself (not an event
// loop) resized or changed it: the running application deletes them once the event that replaced them
// returns, before anything is painted, but a nested loop of a test never does, and they would count as
// drawn.
inline void flushDeferredDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// Resizes `window` to each size, lets its layouts settle for `settle`, and lists what stays cut,
// each finding prefixed by `where` and the size. Layouts that depend on the width rebuild on the
// resize, and live screens rebuild rows as their state moves: a text counts as cut when it stays cut
// once they have settled.
inline QStringList cutTextsAtSizes(QWidget *window, std::span<const QSize> sizes, const QString &where,
                                   std::chrono::milliseconds settle) {
  using namespace std::chrono_literals;
  QStringList findings;
  for (const QSize size : sizes) {
    window->resize(size);
    processUntil([&] { return window->size() == size; }, 2s);
    processUntil([] { return false; }, settle);
    if (window->size() != size) {
      // The content holds the window wider or taller than a person's window may be.
      findings << QStringLiteral("%1 at %2x%3: the window stays %4x%5 (its least size %6x%7)")
                      .arg(where)
                      .arg(size.width())
                      .arg(size.height())
                      .arg(window->width())
                      .arg(window->height())
                      .arg(window->minimumSizeHint().width())
                      .arg(window->minimumSizeHint().height());
    }
    QStringList cut;
    processUntil(
        [&] {
          flushDeferredDeletes();
          cut = cutTexts(window);
          return cut.isEmpty();
        },
        3s);
    for (const QString &finding : cut) {
      findings << QStringLiteral("%1 at %2x%3: %4").arg(where).arg(size.width()).arg(size.height()).arg(finding);
    }
  }
  return findings;
}

}  // namespace qf::testing
