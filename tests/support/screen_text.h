#pragma once
// Screenshot checks for screens: which texts a window shows (visible labels and buttons), and whether
// the window's rendered image really draws something where a text's widget sits, so that a text
// hidden under another widget or clipped away does not count as shown.
#include <QAbstractButton>
#include <QImage>
#include <QLabel>
#include <QStringList>
#include <QWidget>

#include <map>

namespace qf::testing {

inline QString shownTextOf(const QWidget *widget) {
  if (const auto *label = qobject_cast<const QLabel *>(widget)) return label->text();
  if (const auto *button = qobject_cast<const QAbstractButton *>(widget)) return button->text();
  return {};
}

// The texts of every label and button that is visible inside `window`, in widget order.
inline QStringList visibleTexts(const QWidget *window) {
  QStringList texts;
  for (const QWidget *widget : window->findChildren<QWidget *>()) {
    const QString text = shownTextOf(widget);
    if (!text.isEmpty() && widget->isVisibleTo(window)) texts << text;
  }
  return texts;
}

// True when a visible widget of `window` shows exactly `text` and the screenshot of the window has
// drawn pixels (other than the area's background colour) inside that widget's rectangle.
inline bool screenshotShowsText(QWidget *window, const QString &text, const QImage &shot) {
  for (QWidget *widget : window->findChildren<QWidget *>()) {
    if (shownTextOf(widget) != text || !widget->isVisibleTo(window)) continue;
    const QRect area =
        QRect(widget->mapTo(window, QPoint(0, 0)), widget->size()).intersected(QRect(QPoint(0, 0), shot.size()));
    if (area.width() < 4 || area.height() < 4) continue;
    std::map<QRgb, int> histogram;
    for (int y = area.top(); y <= area.bottom(); ++y) {
      for (int x = area.left(); x <= area.right(); ++x) ++histogram[shot.pixel(x, y)];
    }
    QRgb background = 0;
    int most = -1;
    for (const auto &[colour, count] : histogram) {
      if (count > most) {
        most = count;
        background = colour;
      }
    }
    int inked = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
      for (int x = area.left(); x <= area.right(); ++x) {
        const QRgb pixel = shot.pixel(x, y);
        const int distance = qAbs(qRed(pixel) - qRed(background)) + qAbs(qGreen(pixel) - qGreen(background)) +
                             qAbs(qBlue(pixel) - qBlue(background));
        if (distance > 90) ++inked;
      }
    }
    if (inked >= 2 * text.size()) return true;
  }
  return false;
}

inline bool screenshotShowsText(QWidget *window, const QString &text) {
  return screenshotShowsText(window, text, window->grab().toImage());
}

}  // namespace qf::testing
