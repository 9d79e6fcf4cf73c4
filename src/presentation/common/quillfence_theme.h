#pragma once
// The application's single dark theme: fixed colour roles, the type scale and the component styles
// (fields, buttons, tooltips, dividers). Built once, on first use; UI thread only.
#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

class QApplication;
class QLabel;
class QWidget;

namespace qf {

// Colour roles; screens take every colour from here.
namespace theme_colors {
inline constexpr QRgb kAccent = qRgb(0x5F, 0xE0, 0xC0);  // ready states, selection, focus
inline constexpr QRgb kOnAccent = qRgb(0x00, 0x20, 0x19);
inline constexpr QRgb kInformation = qRgb(0x78, 0xA6, 0xFF);  // viewer role, information, priority
inline constexpr QRgb kOnInformation = qRgb(0x07, 0x17, 0x2E);
inline constexpr QRgb kFieldFill = qRgb(0x19, 0x22, 0x33);  // text fields, tooltips
inline constexpr QRgb kOnFieldFill = qRgb(0x5F, 0xE0, 0xC0);
inline constexpr QRgb kError = qRgb(0xFF, 0x66, 0x75);
inline constexpr QRgb kOnError = qRgb(0x2D, 0x00, 0x08);
inline constexpr QRgb kWarning = qRgb(0xF4, 0xB8, 0x60);      // attention; used directly by screens
inline constexpr QRgb kCardSurface = qRgb(0x11, 0x17, 0x22);  // cards, navigation bar and rail
inline constexpr QRgb kStrongText = qRgb(0xF5, 0xF7, 0xFA);
inline constexpr QRgb kMutedText = qRgb(0xAF, 0xBA, 0xC9);
inline constexpr QRgb kOutline = qRgb(0x2A, 0x35, 0x47);  // borders and dividers
inline constexpr QRgb kWindowBackground = qRgb(0x08, 0x0B, 0x10);

// What the roles are drawn on and with, so that every pair can be held to its contrast (text 4.5:1,
// large text and icons 3:1): each tone is drawn as text or icon on each surface; each fill carries
// its content colour; pills and status boxes tint a surface with their tone at these opacities.
inline constexpr QRgb kTextTones[] = {kStrongText, kMutedText, kAccent, kInformation, kWarning, kError};
inline constexpr QRgb kSurfaces[] = {kWindowBackground, kCardSurface, kFieldFill};
struct FillAndContent {
  QRgb fill;
  QRgb content;
};
inline constexpr FillAndContent kFillsAndContent[] = {
    {kAccent, kOnAccent}, {kInformation, kOnInformation}, {kError, kOnError}, {kFieldFill, kOnFieldFill}};
inline constexpr double kPillTintAlpha = 0.14;    // a status pill's fill; its label is strong text
inline constexpr double kStatusTintAlpha = 0.08;  // an inline status box's fill; its text is its tone

// Indicators and disabled content, each held to 3:1 (a control's boundary and an icon): an unticked
// check box's or radio button's outline, a ticked one's fill, both on every surface, and the mark on
// that fill; a disabled indicator's outline and fill on every surface and its mark on that fill; a
// disabled control's icon (drawn as its text is) on every surface and on a disabled button's fill.
inline constexpr QRgb kIndicatorOutline = kMutedText;
inline constexpr QRgb kIndicatorChecked = kAccent;
inline constexpr QRgb kIndicatorMark = kOnAccent;
inline constexpr QRgb kDisabledIndicator = qRgb(0x6E, 0x7A, 0x8C);
inline constexpr QRgb kDisabledIndicatorMark = kWindowBackground;
inline constexpr QRgb kDisabledContent = kMutedText;
inline constexpr QRgb kDisabledFill = kOutline;
struct NonTextPair {
  const char *what;
  QRgb foreground;
  QRgb background;  // 0: on every surface
};
inline constexpr NonTextPair kNonTextPairs[] = {
    {"unticked indicator outline", kIndicatorOutline, 0},
    {"ticked indicator fill", kIndicatorChecked, 0},
    {"ticked indicator mark", kIndicatorMark, kIndicatorChecked},
    {"disabled indicator", kDisabledIndicator, 0},
    {"disabled indicator mark", kDisabledIndicatorMark, kDisabledIndicator},
    {"disabled icon", kDisabledContent, 0},
    {"disabled icon on a disabled button", kDisabledContent, kDisabledFill},
};
}  // namespace theme_colors

enum class QuillfenceTextStyle {
  displaySmall,    // bold, letter spacing -1.0
  headlineMedium,  // bold, letter spacing -0.4
  titleLarge,      // bold
  titleMedium,     // semi-bold
  bodyLarge,
  bodyMedium,  // muted colour
  labelLarge,  // bold
  labelSmall,  // bold, pills
};

class QuillfenceTheme {
 public:
  // The family every text is drawn in.
  static constexpr const char *kFontFamily = "DejaVu Sans";
  // The base body size in pixels: the text scale factor is measured against it.
  static constexpr int kBodyPixelSize = 14;
  // A push button with this property set shows its icon alone, without the text's side padding.
  static constexpr const char *kIconOnlyProperty = "iconOnly";

  static const QuillfenceTheme &dark();

  const QPalette &palette() const { return palette_; }
  const QString &styleSheet() const { return styleSheet_; }
  // A text style's font, sized against the application's font: a text scale set there (a larger base
  // than kBodyPixelSize) reaches every style in the same proportion; at the base size the sizes are as
  // designed.
  QFont font(QuillfenceTextStyle style) const;
  // A designed text size in pixels at the application's current text scale.
  static int scaledPixelSize(int designedPixels);
  QColor textColor(QuillfenceTextStyle style) const;

  // Makes this the application's only theme: Fusion style with the theme's indicators
  // (QuillfenceStyle), palette, base font (with its packaged fallback families) and component styles.
  void applyTo(QApplication &application) const;
  // Sets a label's font and colour for a text style.
  void styleLabel(QLabel *label, QuillfenceTextStyle style) const;

 private:
  QuillfenceTheme();
  QFont fontAtDesignedSize(QuillfenceTextStyle style) const;

  QFont baseFont_;
  QPalette palette_;
  QString styleSheet_;
};

// How much larger than the theme's base size the application's text is drawn (1.0 by default).
double textScaleFactor();

}  // namespace qf
