#include "presentation/common/text_fallback_fonts.h"

#include "presentation/common/quillfence_theme.h"

#include <QFont>
#include <QFontDatabase>
#include <QRawFont>

#include <algorithm>
#include <map>

namespace qf {
namespace {

// Asked first: emoji, then the one family that covers Chinese, Japanese and Korean (little else the
// text family lacks), then Noto's sans families and its others (Naskh, looped Thai and Lao).
constexpr const char *kEmojiFamily = "Noto Color Emoji";
constexpr const char *kIdeographFamily = "Droid Sans Fallback";
// Asked last: the scripts Noto's interface fonts leave out, Ethiopic and Tibetan.
constexpr const char *kScriptFamilies[] = {"Abyssinica SIL", "Tibetan Machine Uni"};
const QString kNotoPrefix = QStringLiteral("Noto ");
const QString kNotoSansPrefix = QStringLiteral("Noto Sans");

// One family's own glyphs, without any fallback; invalid when the family is not installed.
const QRawFont &ownGlyphs(const QString &family) {
  static std::map<QString, QRawFont> fonts;
  auto found = fonts.find(family);
  if (found == fonts.end()) {
    QFont font(family);
    font.setStyleStrategy(QFont::NoFontMerging);
    QRawFont raw = QRawFont::fromFont(font);
    if (raw.familyName().compare(family, Qt::CaseInsensitive) != 0) raw = QRawFont();
    found = fonts.emplace(family, raw).first;
  }
  return found->second;
}

bool drawn(char32_t codePoint, const QStringList &families) {
  return std::any_of(families.begin(), families.end(), [codePoint](const QString &family) {
    const QRawFont &font = ownGlyphs(family);
    return font.isValid() && font.supportsCharacter(codePoint);
  });
}

}  // namespace

QStringList textFallbackFamilies() {
  const QStringList installed = QFontDatabase::families();
  QStringList families;
  for (const char *first : {kEmojiFamily, kIdeographFamily}) {
    if (installed.contains(QString::fromLatin1(first))) families << QString::fromLatin1(first);
  }
  QStringList sans;
  QStringList others;
  for (const QString &family : installed) {
    if (!family.startsWith(kNotoPrefix) || families.contains(family)) continue;
    (family.startsWith(kNotoSansPrefix) ? sans : others) << family;
  }
  sans.sort();
  others.sort();
  QStringList scripts;
  for (const char *family : kScriptFamilies) {
    if (installed.contains(QString::fromLatin1(family))) scripts << QString::fromLatin1(family);
  }
  return families + sans + others + scripts;
}

void registerTextFallbackFonts() {
  const QString textFamily = QString::fromLatin1(QuillfenceTheme::kFontFamily);
  QFont::removeSubstitutions(textFamily);
  QFont::insertSubstitutions(textFamily, textFallbackFamilies());
}

bool packagedFontsDraw(const QString &text) {
  static const QStringList families =
      QStringList(QString::fromLatin1(QuillfenceTheme::kFontFamily)) + textFallbackFamilies();
  const QList<uint> codePoints = text.toUcs4();
  return std::all_of(codePoints.begin(), codePoints.end(),
                     [](uint codePoint) { return QChar::isSpace(codePoint) || drawn(codePoint, families); });
}

}  // namespace qf
