/*
 * Holds the application's look: a palette, a style sheet and a set of text styles, coloured from
 * one group of constants. applyTo() installs the first two along with the widget style and the
 * base font; code that shows text then asks font() or styleLabel() for a text style. Sizes are
 * designed in pixels and multiplied by textScaleFactor(), which reads the application's font back,
 * so applyTo() has to run before scaled sizes mean anything. A later change of the application
 * font reaches only fonts requested after it.
 */
#include "presentation/common/quillfence_theme.h"

#include "presentation/common/quillfence_style.h"
#include "presentation/common/text_fallback_fonts.h"

#include <QApplication>
#include <QFontInfo>
#include <QLabel>

#include <algorithm>

namespace qf {
namespace {

QColor color(QRgb rgb) { return QColor::fromRgb(rgb); }

QPalette buildPalette() {
  using namespace theme_colors;
  QPalette palette;
  // All three groups start with the same colours, so a window that loses focus does not change its
  // look. The disabled exceptions further down overwrite part of this and must stay after the
  // loop.
  for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    palette.setColor(group, QPalette::Window, color(kWindowBackground));
    palette.setColor(group, QPalette::WindowText, color(kStrongText));
    palette.setColor(group, QPalette::Base, color(kFieldFill));
    palette.setColor(group, QPalette::AlternateBase, color(kCardSurface));
    palette.setColor(group, QPalette::Text, color(kStrongText));
    palette.setColor(group, QPalette::PlaceholderText, color(kMutedText));
    palette.setColor(group, QPalette::Button, color(kCardSurface));
    palette.setColor(group, QPalette::ButtonText, color(kStrongText));
    palette.setColor(group, QPalette::Highlight, color(kAccent));
    palette.setColor(group, QPalette::HighlightedText, color(kOnAccent));
    palette.setColor(group, QPalette::ToolTipBase, color(kFieldFill));
    palette.setColor(group, QPalette::ToolTipText, color(kStrongText));
    palette.setColor(group, QPalette::Link, color(kInformation));
    palette.setColor(group, QPalette::Mid, color(kOutline));
    palette.setColor(group, QPalette::Dark, color(kOutline));
    palette.setColor(group, QPalette::Light, color(kCardSurface));
    palette.setColor(group, QPalette::Shadow, color(kWindowBackground));
  }
  // Disabled controls read as disabled: muted content, and the accent (a slider's filled groove, a
  // checked box) gives way to the outline colour.
  palette.setColor(QPalette::Disabled, QPalette::WindowText, color(kDisabledContent));
  palette.setColor(QPalette::Disabled, QPalette::Text, color(kDisabledContent));
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, color(kDisabledContent));
  // A disabled selection or filled groove loses the accent, so its text changes as well, from the
  // on-accent colour to the muted one.
  palette.setColor(QPalette::Disabled, QPalette::Highlight, color(kOutline));
  palette.setColor(QPalette::Disabled, QPalette::HighlightedText, color(kMutedText));
  palette.setColor(QPalette::Disabled, QPalette::Base, color(kCardSurface));
  return palette;
}

// Gives #rrggbb without alpha, so a translucent colour cannot go through here.
QString hex(QRgb rgb) { return color(rgb).name(QColor::HexRgb); }

// Component styles beyond the palette: filled fields with outline, focus and error borders; buttons
// with a 48 x 48 touch target and bold labels; tooltips on the field fill. A flat button (a list row,
// a bare icon) is drawn on whatever surface holds it, in strong text, with the faint accent tint as
// its press feedback; a disabled field drops its fill so that it reads as disabled.
QString buildStyleSheet() {
  using namespace theme_colors;
  // The tint needs its alpha in the sheet's text, so it is written as #aarrggbb rather than
  // through hex(). The first arg() call below fills %1 to %9 and the second fills %10 and %11, so
  // a new colour has to keep the numbering and the argument order in step.
  QColor pressTint = color(kAccent);
  pressTint.setAlphaF(0.12F);
  return QStringLiteral(
             "QLineEdit, QPlainTextEdit, QTextEdit { background: %1; color: %2; border: 1px solid %3;"
             " border-radius: 12px; padding: 10px 12px; selection-background-color: %4; selection-color: %5; }"
             "QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus { border: 2px solid %4; }"
             "QLineEdit[error=\"true\"], QPlainTextEdit[error=\"true\"] { border: 2px solid %6; }"
             "QLineEdit:disabled { background: transparent; color: %7; }"
             "QPushButton { min-height: 48px; min-width: 48px; font-weight: 700; border-radius: 24px;"
             " padding: 0 20px; background: %4; color: %5; border: none; }"
             "QPushButton:pressed { background: %8; }"
             "QPushButton:disabled { background: %3; color: %7; }"
             "QPushButton[destructive=\"true\"] { background: %6; color: %9; }"
             "QPushButton[iconOnly=\"true\"] { padding: 0px; }"
             "QPushButton:flat { background: transparent; color: %2; border-radius: 12px; }"
             "QPushButton:flat:pressed { background: %10; }"
             "QPushButton:flat:disabled { background: transparent; color: %7; }"
             "QToolButton { min-height: 44px; min-width: 44px; }"
             "QToolTip { background: %1; color: %2; border: 1px solid %3; }"
             "QFrame[frameShape=\"4\"], QFrame[frameShape=\"5\"] { color: %3; }"
             "QScrollArea { background: transparent; border: none; }"
             "QToolButton::menu-indicator { image: none; width: 0px; }"
             "QMenu { background: %11; color: %2; border: 1px solid %3; border-radius: 12px; padding: 6px; }"
             "QMenu::item { background: transparent; padding: 14px 28px 14px 12px; border-radius: 8px; }"
             "QMenu::item:selected { background: %1; color: %2; }"
             "QMenu::item:disabled { color: %7; }"
             "QMenu::icon { padding-left: 12px; }"
             "QMenu::separator { height: 1px; background: %3; margin: 6px 8px; }")
      .arg(hex(kFieldFill), hex(kStrongText), hex(kOutline), hex(kAccent), hex(kOnAccent), hex(kError), hex(kMutedText),
           color(kAccent).darker(115).name(QColor::HexRgb), hex(kOnError))
      .arg(pressTint.name(QColor::HexArgb), hex(kCardSurface));
}

}  // namespace

QuillfenceTheme::QuillfenceTheme() : palette_(buildPalette()), styleSheet_(buildStyleSheet()) {
  // One named family, installed with the application's packages (fonts-dejavu-core), so texts measure
  // and wrap the same on every machine instead of on whichever fallback a machine happens to have.
  baseFont_.setFamilies({QString::fromLatin1(kFontFamily)});
  // Set in pixels to the very value textScaleFactor() divides by, so the theme's own font counts
  // as a scale of 1.
  baseFont_.setPixelSize(kBodyPixelSize);
}

const QuillfenceTheme &QuillfenceTheme::dark() {
  // Built on the first call and shared from then on, not during static initialisation, when no
  // application object exists yet.
  static const QuillfenceTheme theme;
  return theme;
}

QFont QuillfenceTheme::font(QuillfenceTextStyle style) const {
  QFont font = fontAtDesignedSize(style);
  // The font arrives with its designed size, and this is the one place where the scale is applied
  // to it; scaling in fontAtDesignedSize() too would apply it twice.
  font.setPixelSize(scaledPixelSize(font.pixelSize()));
  return font;
}

int QuillfenceTheme::scaledPixelSize(int designedPixels) {
  // At a scale of 1.5, 14 px becomes 21 and 22 px becomes 33. The lower limit of 1 is there
  // because QFont::setPixelSize() accepts only sizes above zero.
  return std::max(1, qRound(designedPixels * textScaleFactor()));
}

QFont QuillfenceTheme::fontAtDesignedSize(QuillfenceTextStyle style) const {
  // Starting from a copy of the base font gives each style the same family, and styles that set no
  // weight keep the base one.
  QFont font = baseFont_;
  switch (style) {
    case QuillfenceTextStyle::displaySmall:
      font.setPixelSize(36);
      font.setWeight(QFont::Bold);
      // Absolute spacing is in pixels and font() changes only the pixel size, so this stays at -1
      // px when the text is scaled.
      font.setLetterSpacing(QFont::AbsoluteSpacing, -1.0);
      break;
    case QuillfenceTextStyle::headlineMedium:
      font.setPixelSize(28);
      font.setWeight(QFont::Bold);
      font.setLetterSpacing(QFont::AbsoluteSpacing, -0.4);
      break;
    case QuillfenceTextStyle::titleLarge:
      font.setPixelSize(22);
      font.setWeight(QFont::Bold);
      break;
    case QuillfenceTextStyle::titleMedium:
      font.setPixelSize(16);
      font.setWeight(QFont::DemiBold);
      break;
    case QuillfenceTextStyle::bodyLarge: font.setPixelSize(16); break;
    case QuillfenceTextStyle::bodyMedium: font.setPixelSize(14); break;
    case QuillfenceTextStyle::labelLarge:
      font.setPixelSize(14);
      font.setWeight(QFont::Bold);
      break;
    case QuillfenceTextStyle::labelSmall:
      font.setPixelSize(12);
      font.setWeight(QFont::Bold);
      break;
  }
  return font;
}

QColor QuillfenceTheme::textColor(QuillfenceTextStyle style) const {
  // Only bodyMedium is muted; a new style gets strong text unless it is added here.
  return color(style == QuillfenceTextStyle::bodyMedium ? theme_colors::kMutedText : theme_colors::kStrongText);
}

void QuillfenceTheme::applyTo(QApplication &application) const {
  // The style goes first, since setting one can reset the application's palette. The application
  // takes ownership of it.
  application.setStyle(new QuillfenceStyle);
  application.setPalette(palette_);
  application.setFont(baseFont_);
  application.setStyleSheet(styleSheet_);
  registerTextFallbackFonts();
}

void QuillfenceTheme::styleLabel(QLabel *label, QuillfenceTextStyle style) const {
  // The scaled size is fixed at this moment, so a label has to be styled again to follow a later
  // change of text size.
  label->setFont(font(style));
  QPalette palette = label->palette();
  // Without a colour group this sets active, inactive and disabled alike, so a disabled label
  // keeps the same text colour. The label's other palette colours stay as they were.
  palette.setColor(QPalette::WindowText, textColor(style));
  label->setPalette(palette);
}

double textScaleFactor() {
  // The application's base font is set by the theme; a larger one means the user scaled the text.
  const int base = QFontInfo(QApplication::font()).pixelSize();
  // The cast keeps the division from truncating: a base half as large again gives 1.5, not 1. A
  // font that reports no usable size counts as unscaled.
  return base > 0 ? static_cast<double>(base) / QuillfenceTheme::kBodyPixelSize : 1.0;
}

}  // namespace qf
