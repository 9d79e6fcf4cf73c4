#pragma once
// Finds texts and icons a window draws too faintly: the window is rendered once, and every visible,
// enabled label, button text and icon is held against the colour most of its own area shows (what
// stands behind it) by the WCAG 2 contrast ratio: 4.5:1 for text, 3:1 for large text (24 px, or
// 18.66 px bold) and for icons. A disabled control's text is exempt, as WCAG exempts inactive
// components; its icon is not (a disabled button must still show what it would do), and neither is a
// check box's or radio button's indicator, enabled or not, whose outline or fill must stand 3:1 from
// what surrounds it. Each finding names the text, its widget, the two colours and the ratio.
#include "presentation/common/icon_source.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QColor>
#include <QCoreApplication>
#include <QFontInfo>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QRadioButton>
#include <QPointer>
#include <QScrollBar>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace qf::testing {

// The WCAG 2 relative luminance of an opaque sRGB colour.
inline double relativeLuminance(const QColor &color) {
  const auto linear = [](double channel) {
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(color.redF()) + 0.7152 * linear(color.greenF()) + 0.0722 * linear(color.blueF());
}

// The WCAG 2 contrast ratio of two opaque colours, from 1 to 21.
inline double contrastRatio(const QColor &a, const QColor &b) {
  const double la = relativeLuminance(a);
  const double lb = relativeLuminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// `over` at `alpha` on the opaque `under`, as a painter composes it.
inline QColor blendedOver(const QColor &over, double alpha, const QColor &under) {
  return QColor::fromRgbF(static_cast<float>(alpha * over.redF() + (1 - alpha) * under.redF()),
                          static_cast<float>(alpha * over.greenF() + (1 - alpha) * under.greenF()),
                          static_cast<float>(alpha * over.blueF() + (1 - alpha) * under.blueF()));
}

// Large text in WCAG's sense: at least 24 px, or at least 18.66 px and bold.
inline bool isLargeText(const QFont &font) {
  const double pixels = QFontInfo(font).pixelSize();
  return pixels >= 24 || (pixels >= 18.66 && font.weight() >= QFont::Bold);
}

namespace text_contrast_detail {

// The pixel value counted most often.
inline QRgb mostCounted(const QHash<QRgb, int> &counts) {
  QRgb best = 0;
  int most = -1;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    if (it.value() > most) {
      most = it.value();
      best = it.key();
    }
  }
  return best;
}

// The colour most pixels of `area` show apart from the foreground's own (a filled icon may cover
// more of its square than its background does).
inline QColor dominantColor(const QImage &image, const QRect &area, const QColor &foreground) {
  QHash<QRgb, int> counts;
  const QRect within = area.intersected(image.rect());
  for (int y = within.top(); y <= within.bottom(); ++y) {
    for (int x = within.left(); x <= within.right(); ++x) {
      const QRgb pixel = image.pixel(x, y) | 0xFF000000U;
      const int distance = std::abs(qRed(pixel) - foreground.red()) + std::abs(qGreen(pixel) - foreground.green()) +
                           std::abs(qBlue(pixel) - foreground.blue());
      if (distance >= 24) ++counts[pixel];
    }
  }
  return QColor::fromRgb(mostCounted(counts));
}

// The colour of `area` that stands out most from `behind`, among those drawn on at least `least`
// pixels (an outline, a mark, a glyph), and its contrast against `behind`.
inline std::pair<QColor, double> mostDistinct(const QImage &image, const QRect &area, const QColor &behind, int least) {
  QHash<QRgb, int> counts;
  const QRect within = area.intersected(image.rect());
  for (int y = within.top(); y <= within.bottom(); ++y) {
    for (int x = within.left(); x <= within.right(); ++x) ++counts[image.pixel(x, y) | 0xFF000000U];
  }
  QColor best = behind;
  double contrast = 1.0;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    if (it.value() < least) continue;
    const double ratio = contrastRatio(QColor::fromRgb(it.key()), behind);
    if (ratio > contrast) {
      contrast = ratio;
      best = QColor::fromRgb(it.key());
    }
  }
  return {best, contrast};
}

// The colour of an icon's solid core in the mode it is drawn in (its most opaque pixels), composed over
// `behind`; nothing when the icon draws nothing.
inline std::optional<QColor> iconCore(const QIcon &icon, QSize size, QIcon::Mode mode, const QColor &behind) {
  const QImage image = icon.pixmap(size, 2.0, mode).toImage().convertToFormat(QImage::Format_ARGB32);
  QHash<QRgb, int> counts;
  int opaque = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) opaque = std::max(opaque, qAlpha(image.pixel(x, y)));
  }
  if (opaque == 0) return std::nullopt;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb pixel = image.pixel(x, y);
      if (qAlpha(pixel) >= opaque) ++counts[pixel];
    }
  }
  const QRgb core = mostCounted(counts);
  return blendedOver(QColor::fromRgb(core), qAlpha(core) / 255.0, behind);
}

inline bool shownEnabled(const QWidget *widget, const QWidget *window) {
  return widget->isVisibleTo(window) && widget->isEnabled() && widget->width() > 0 && widget->height() > 0 &&
         !widget->graphicsEffect();
}

}  // namespace text_contrast_detail

// Every visible, enabled text and icon of `window` below its contrast, one finding per widget.
inline QStringList lowContrastTexts(QWidget *window) {
  using namespace text_contrast_detail;
  const QImage shot = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
  // The grab is at the device pixel ratio; areas are measured in the widgets' own pixels.
  const double ratio = shot.devicePixelRatio();
  QStringList findings;
  const auto check = [&](const QWidget *widget, const QString &text, const QColor &foreground, double needed) {
    const QRect area(widget->mapTo(window, QPoint(0, 0)) * ratio, widget->size() * ratio);
    // Drawn only in part (scrolled away, cut by an ancestor or the window): what is not drawn cannot be
    // measured; a cut text is the text-fit check's finding.
    if (!shot.rect().contains(area) || widget->visibleRegion().boundingRect() != widget->rect()) return;
    const QColor behind = dominantColor(shot, area, foreground);
    const double contrast = contrastRatio(foreground, behind);
    if (contrast + 1e-9 < needed) {
      findings << QStringLiteral("\"%1\" (%2 %3): %4 on %5 is %6:1, needs %7:1")
                      .arg(text, QString::fromLatin1(widget->metaObject()->className()), widget->objectName(),
                           foreground.name(), behind.name())
                      .arg(contrast, 0, 'f', 2)
                      .arg(needed, 0, 'f', 1);
    }
  };
  // The drawn part of a widget's area, in the grab's pixels; empty when it is drawn only in part.
  const auto drawnArea = [&](const QWidget *widget) -> QRect {
    const QRect area(widget->mapTo(window, QPoint(0, 0)) * ratio, widget->size() * ratio);
    if (!shot.rect().contains(area) || widget->visibleRegion().boundingRect() != widget->rect()) return {};
    return area;
  };
  for (const QWidget *widget : window->findChildren<QWidget *>()) {
    const auto *button = qobject_cast<const QAbstractButton *>(widget);
    if (!button || !button->isVisibleTo(window) || button->width() <= 0 || button->height() <= 0) continue;
    bool dimmed = false;
    for (const QWidget *a = button; a && a != window; a = a->parentWidget()) dimmed = dimmed || a->graphicsEffect();
    const QRect area = drawnArea(button);
    if (dimmed || area.isEmpty()) continue;
    // What most of the control's area shows: its fill, or the surface it stands on.
    const QColor behind = dominantColor(shot, area, QColor(0xFF, 0x00, 0xFF));
    if (qobject_cast<const QCheckBox *>(button) || qobject_cast<const QRadioButton *>(button)) {
      // The indicator against what surrounds the control: its outline, or its fill when ticked.
      QStyleOptionButton option;
      option.initFrom(button);
      const QStyle::SubElement element =
          qobject_cast<const QCheckBox *>(button) ? QStyle::SE_CheckBoxIndicator : QStyle::SE_RadioButtonIndicator;
      const QRect indicator = button->style()->subElementRect(element, &option, button);
      const QRect drawn(area.topLeft() + indicator.topLeft() * ratio, indicator.size() * ratio);
      const auto [color, contrast] = mostDistinct(shot, drawn, behind, std::max(4, drawn.width()));
      if (contrast + 1e-9 < 3.0) {
        findings << QStringLiteral("indicator of \"%1\" (%2 %3): %4 on %5 is %6:1, needs 3.0:1")
                        .arg(button->text(), QString::fromLatin1(button->metaObject()->className()),
                             button->objectName(), color.name(), behind.name())
                        .arg(contrast, 0, 'f', 2);
      }
    } else if (!button->icon().isNull() && !button->iconSize().isEmpty()) {
      // The icon in the mode it is drawn in (a disabled button's too) against the button's own fill.
      const QIcon::Mode mode = button->isEnabled() ? QIcon::Normal : QIcon::Disabled;
      const std::optional<QColor> core = iconCore(button->icon(), button->iconSize(), mode, behind);
      if (core && contrastRatio(*core, behind) + 1e-9 < 3.0) {
        findings << QStringLiteral("icon %1 of \"%2\" (%3 %4%5): %6 on %7 is %8:1, needs 3.0:1")
                        .arg(button->property("iconName").toString(),
                             button->text().isEmpty() ? button->accessibleName() : button->text(),
                             QString::fromLatin1(button->metaObject()->className()), button->objectName(),
                             button->isEnabled() ? QString() : QStringLiteral(", disabled"), core->name(),
                             behind.name())
                        .arg(contrastRatio(*core, behind), 0, 'f', 2);
      }
    }
  }
  for (const QWidget *widget : window->findChildren<QWidget *>()) {
    if (!shownEnabled(widget, window)) continue;
    bool hiddenAncestor = false;
    for (const QWidget *a = widget->parentWidget(); a && a != window; a = a->parentWidget()) {
      if (a->graphicsEffect()) hiddenAncestor = true;
    }
    if (hiddenAncestor) continue;
    if (const auto *label = qobject_cast<const QLabel *>(widget)) {
      if (label->text().trimmed().isEmpty() || !label->pixmap().isNull()) continue;
      check(label, label->text(), label->palette().color(QPalette::Active, label->foregroundRole()),
            isLargeText(label->font()) ? 3.0 : 4.5);
    } else if (const auto *button = qobject_cast<const QAbstractButton *>(widget)) {
      if (button->text().trimmed().isEmpty()) continue;
      check(button, button->text(), button->palette().color(QPalette::Active, QPalette::ButtonText),
            isLargeText(button->font()) ? 3.0 : 4.5);
    } else if (const auto *icon = qobject_cast<const IconView *>(widget)) {
      if (icon->color().alpha() < 255) continue;
      check(icon, icon->iconName(), icon->color(), 3.0);
    }
  }
  return findings;
}

// The same check over every stretch of `window`'s pages: each scroll area that scrolls vertically is
// stepped from its top to its bottom a page at a time (and put back), so that what lies below the fold
// is drawn and measured too. Each finding once.
inline QStringList lowContrastTextsThroughout(QWidget *window) {
  QStringList findings = lowContrastTexts(window);
  // A page that rebuilds while it is stepped (a load that lands) takes its scroll areas with it.
  QList<QPointer<QAbstractScrollArea>> areas;
  for (QAbstractScrollArea *area : window->findChildren<QAbstractScrollArea *>()) areas.append(area);
  for (const QPointer<QAbstractScrollArea> &area : areas) {
    if (area.isNull() || !area->isVisibleTo(window) || area->verticalScrollBar()->maximum() <= 0) continue;
    QPointer<QScrollBar> bar = area->verticalScrollBar();
    const int start = bar->value();
    for (int value = 0;; value = std::min(bar->maximum(), value + std::max(1, bar->pageStep()))) {
      bar->setValue(value);
      QCoreApplication::processEvents();
      for (const QString &finding : lowContrastTexts(window)) {
        if (!findings.contains(finding)) findings << finding;
      }
      if (bar.isNull() || value == bar->maximum()) break;
    }
    if (!bar.isNull()) bar->setValue(start);
  }
  return findings;
}

}  // namespace qf::testing
