// Every colour pair the theme draws reaches its contrast (WCAG 2: 4.5:1 for text, 3:1 for large text,
// icons and a control's boundary), computed from the theme itself: every tone on every surface, every
// fill with its content colour, the tinted pills and status boxes, the check box and radio button
// indicators (unticked, ticked and disabled) and the icons of disabled controls, the palette's text roles on their
// backgrounds in every colour group, and every foreground and background of the component styles, read from the style
// sheet the theme applies. A pair added to any of them is checked without touching this table.
#include "presentation/common/quillfence_theme.h"
#include "support/text_contrast.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace qf {
namespace {

using testing::blendedOver;
using testing::contrastRatio;

struct ThemeColorPair {
  QString what;
  QColor foreground;
  QColor background;
  double needed;
};

constexpr double kTextContrast = 4.5;
constexpr double kIconContrast = 3.0;

QString hexOf(QRgb rgb) { return QColor::fromRgb(rgb).name(); }

std::vector<ThemeColorPair> rolePairs() {
  using namespace theme_colors;
  std::vector<ThemeColorPair> pairs;
  for (const QRgb surface : kSurfaces) {
    for (const QRgb tone : kTextTones) {
      pairs.push_back({QStringLiteral("text %1 on surface %2").arg(hexOf(tone), hexOf(surface)), QColor::fromRgb(tone),
                       QColor::fromRgb(surface), kTextContrast});
      // A pill or status box of that tone on that surface: a pill's label is strong text, its icon or
      // dot the tone; a status box writes in its tone.
      const QColor pill = blendedOver(QColor::fromRgb(tone), kPillTintAlpha, QColor::fromRgb(surface));
      pairs.push_back({QStringLiteral("pill label on %1 pill over %2").arg(hexOf(tone), hexOf(surface)),
                       QColor::fromRgb(kStrongText), pill, kTextContrast});
      pairs.push_back({QStringLiteral("pill icon %1 over %2").arg(hexOf(tone), hexOf(surface)), QColor::fromRgb(tone),
                       pill, kIconContrast});
      const QColor status = blendedOver(QColor::fromRgb(tone), kStatusTintAlpha, QColor::fromRgb(surface));
      pairs.push_back({QStringLiteral("status text %1 over %2").arg(hexOf(tone), hexOf(surface)), QColor::fromRgb(tone),
                       status, kTextContrast});
    }
  }
  for (const FillAndContent &fill : kFillsAndContent) {
    pairs.push_back({QStringLiteral("content %1 on fill %2").arg(hexOf(fill.content), hexOf(fill.fill)),
                     QColor::fromRgb(fill.content), QColor::fromRgb(fill.fill), kTextContrast});
  }
  // Indicators and disabled icons: boundaries and glyphs, held to the icon contrast.
  for (const NonTextPair &pair : kNonTextPairs) {
    const QString what = QString::fromLatin1(pair.what);
    if (pair.background != 0) {
      pairs.push_back({QStringLiteral("%1 %2 on %3").arg(what, hexOf(pair.foreground), hexOf(pair.background)),
                       QColor::fromRgb(pair.foreground), QColor::fromRgb(pair.background), kIconContrast});
      continue;
    }
    for (const QRgb surface : kSurfaces) {
      pairs.push_back({QStringLiteral("%1 %2 on surface %3").arg(what, hexOf(pair.foreground), hexOf(surface)),
                       QColor::fromRgb(pair.foreground), QColor::fromRgb(surface), kIconContrast});
    }
  }
  return pairs;
}

std::vector<ThemeColorPair> palettePairs(const QPalette &palette) {
  struct RolePair {
    QPalette::ColorRole foreground;
    QPalette::ColorRole background;
    const char *what;
  };
  const RolePair roles[] = {
      {QPalette::WindowText, QPalette::Window, "window text"},
      {QPalette::WindowText, QPalette::AlternateBase, "window text on the alternate base"},
      {QPalette::Text, QPalette::Base, "field text"},
      {QPalette::PlaceholderText, QPalette::Base, "placeholder"},
      {QPalette::ButtonText, QPalette::Button, "button text"},
      {QPalette::HighlightedText, QPalette::Highlight, "selected text"},
      {QPalette::ToolTipText, QPalette::ToolTipBase, "tooltip"},
      {QPalette::Link, QPalette::Window, "link"},
      {QPalette::Link, QPalette::Base, "link in a field"},
  };
  const std::pair<QPalette::ColorGroup, const char *> groups[] = {
      {QPalette::Active, "active"}, {QPalette::Inactive, "inactive"}, {QPalette::Disabled, "disabled"}};
  std::vector<ThemeColorPair> pairs;
  for (const auto &[group, groupName] : groups) {
    for (const RolePair &role : roles) {
      pairs.push_back(
          {QStringLiteral("palette %1 %2").arg(QString::fromLatin1(groupName), QString::fromLatin1(role.what)),
           palette.color(group, role.foreground), palette.color(group, role.background), kTextContrast});
    }
  }
  return pairs;
}

// The colours one rule of the style sheet sets.
struct StyleRule {
  QString selector;
  std::optional<QColor> foreground;
  std::optional<QColor> background;  // none: not set; an invalid colour: transparent
  std::optional<QColor> selectionForeground;
  std::optional<QColor> selectionBackground;
};

std::optional<QColor> styleProperty(const QString &declarations, const QString &name) {
  const QRegularExpression pattern(
      QStringLiteral("(?:^|[;\\s])%1\\s*:\\s*([^;]+)").arg(QRegularExpression::escape(name)));
  const auto match = pattern.match(declarations);
  if (!match.hasMatch()) return std::nullopt;
  const QString value = match.captured(1).trimmed();
  if (value == QStringLiteral("transparent")) return QColor();
  return QColor::fromString(value);
}

std::vector<StyleRule> styleRules(const QString &sheet) {
  std::vector<StyleRule> rules;
  static const QRegularExpression block(QStringLiteral("([^{}]+)\\{([^{}]*)\\}"));
  for (auto it = block.globalMatch(sheet); it.hasNext();) {
    const auto match = it.next();
    const QString declarations = match.captured(2);
    for (const QString &selector : match.captured(1).split(QLatin1Char(','))) {
      rules.push_back({selector.trimmed(), styleProperty(declarations, QStringLiteral("color")),
                       styleProperty(declarations, QStringLiteral("background")),
                       styleProperty(declarations, QStringLiteral("selection-color")),
                       styleProperty(declarations, QStringLiteral("selection-background-color"))});
    }
  }
  return rules;
}

// The widget type a selector styles ("QPushButton:flat:disabled" styles a QPushButton) and the states
// and properties it asks for (":flat", ":disabled").
QString baseSelector(const QString &selector) {
  static const QRegularExpression type(QStringLiteral("^[A-Za-z]+"));
  return type.match(selector).captured(0);
}

QStringList qualifiers(const QString &selector) {
  static const QRegularExpression qualifier(QStringLiteral(":[A-Za-z-]+|\\[[^\\]]*\\]"));
  QStringList found;
  for (auto it = qualifier.globalMatch(selector); it.hasNext();) found << it.next().captured(0);
  return found;
}

// What a widget in the state of `rule` is drawn with: each property from the most specific rule of
// its type whose states it is in (a later rule winning a tie), as the style sheet cascades.
std::optional<QColor> cascaded(const std::vector<StyleRule> &rules, const StyleRule &rule,
                               std::optional<QColor> StyleRule::*property) {
  std::optional<QColor> value;
  int specificity = -1;
  const QStringList wanted = qualifiers(rule.selector);
  for (const StyleRule &candidate : rules) {
    if (baseSelector(candidate.selector) != baseSelector(rule.selector) || !(candidate.*property)) continue;
    const QStringList asked = qualifiers(candidate.selector);
    const bool applies =
        std::all_of(asked.cbegin(), asked.cend(), [&wanted](const QString &q) { return wanted.contains(q); });
    if (applies && asked.size() >= specificity) {
      specificity = static_cast<int>(asked.size());
      value = candidate.*property;
    }
  }
  return value;
}

// Each rule's foreground on its background, both as the style sheet cascades them; a background left
// transparent or translucent (or unset throughout) is drawn over every surface in turn. Divider rules
// colour lines, not text, and are left out.
std::vector<ThemeColorPair> styleSheetPairs(const QString &sheet) {
  const std::vector<StyleRule> rules = styleRules(sheet);
  std::vector<ThemeColorPair> pairs;
  const auto add = [&pairs](const QString &what, const QColor &foreground, const std::optional<QColor> &background) {
    if (background && background->isValid() && background->alpha() == 255) {
      pairs.push_back({what, foreground, *background, kTextContrast});
      return;
    }
    for (const QRgb surface : theme_colors::kSurfaces) {
      QColor behind = QColor::fromRgb(surface);
      if (background && background->isValid()) {
        behind = blendedOver(QColor(background->rgb()), background->alphaF(), behind);
      }
      pairs.push_back({what + QStringLiteral(" over ") + hexOf(surface), foreground, behind, kTextContrast});
    }
  };
  for (const StyleRule &rule : rules) {
    if (rule.selector.contains(QStringLiteral("frameShape"))) continue;
    if (rule.foreground || rule.background) {
      if (const auto foreground = cascaded(rules, rule, &StyleRule::foreground)) {
        add(rule.selector, *foreground, cascaded(rules, rule, &StyleRule::background));
      }
    }
    if (rule.selectionForeground && rule.selectionBackground) {
      add(rule.selector + QStringLiteral(" selection"), *rule.selectionForeground, rule.selectionBackground);
    }
  }
  return pairs;
}

TEST(QuillfenceThemeContrastTest, EveryPairTheThemeDrawsReachesItsContrast) {
  const QuillfenceTheme &theme = QuillfenceTheme::dark();
  std::vector<ThemeColorPair> pairs = rolePairs();
  for (auto &pair : palettePairs(theme.palette())) pairs.push_back(std::move(pair));
  const std::vector<ThemeColorPair> styled = styleSheetPairs(theme.styleSheet());
  // The sheet's colours are all read: the buttons, fields and tooltips it styles.
  ASSERT_GE(styled.size(), 10U);
  for (const ThemeColorPair &pair : styled) pairs.push_back(pair);

  QStringList failing;
  for (const ThemeColorPair &pair : pairs) {
    ASSERT_TRUE(pair.foreground.isValid() && pair.background.isValid()) << pair.what.toStdString();
    const double ratio = contrastRatio(pair.foreground, pair.background);
    if (ratio < pair.needed) {
      failing << QStringLiteral("%1: %2 on %3 is %4:1, needs %5:1")
                     .arg(pair.what, pair.foreground.name(), pair.background.name())
                     .arg(ratio, 0, 'f', 2)
                     .arg(pair.needed, 0, 'f', 1);
    }
  }
  EXPECT_TRUE(failing.isEmpty()) << failing.join(QLatin1Char('\n')).toStdString();
}

// The measure itself, against the contrast of black on white and of the theme's two text colours
// on the mint accent (white on mint is what a row drawn on a filled button showed).
TEST(QuillfenceThemeContrastTest, TheRatioIsTheWcagOne) {
  EXPECT_NEAR(contrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
  EXPECT_NEAR(contrastRatio(Qt::white, Qt::white), 1.0, 1e-9);
  EXPECT_NEAR(contrastRatio(QColor::fromRgb(theme_colors::kStrongText), QColor::fromRgb(theme_colors::kAccent)), 1.52,
              0.01);
  EXPECT_NEAR(contrastRatio(QColor::fromRgb(theme_colors::kOnAccent), QColor::fromRgb(theme_colors::kAccent)), 10.58,
              0.01);
}

}  // namespace
}  // namespace qf
