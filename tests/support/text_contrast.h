#pragma once
// Finds texts and icons a window draws too faintly: the window is rendered once, and every visible,
// enabled label, button text and icon is held against the colour most of its own area shows (what
// stands behind it) by the WCAG 2 contrast ratio: 4.5:1 for text, 3:1 for large text (24 px, or
// 18.66 px bold) and for icons. A disabled control is exempt, as WCAG exempts inactive components.
// Each finding names the text, its widget, the two colours and the ratio.
#include "presentation/common/icon_source.h"

#include <QAbstractButton>
#include <QColor>
#include <QFontInfo>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QStringList>
#include <QWidget>

#include <cmath>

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
  QRgb best = 0;
  int most = -1;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    if (it.value() > most) {
      most = it.value();
      best = it.key();
    }
  }
  return QColor::fromRgb(best);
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

}  // namespace qf::testing
