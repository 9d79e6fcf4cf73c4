/*
 * Decides whether a text may be displayed by decoding its UTF-16 into code points and refusing it
 * if one is a noncharacter or falls in a fixed table of ranges. The trimming and length rules sit
 * on top of that test. Time zone names go another way: they are split at slashes and matched
 * against a small ASCII alphabet, without the table.
 */
#include "core/safe_display_text.h"

#include <QRegularExpression>

#include <utility>

namespace qf {
namespace {

// Both ends are inclusive. The table is scanned from the start, so its order carries no meaning.
constexpr std::pair<char32_t, char32_t> kUnsafeRanges[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},     {0x00AD, 0x00AD},   {0x0300, 0x036F},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},     {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x115F, 0x1160},   {0x17B4, 0x17B5},     {0x180B, 0x180F},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},
    {0x200B, 0x200F},   {0x2028, 0x202E},     {0x2060, 0x206F},   {0x20D0, 0x20FF},   {0x2800, 0x2800},
    {0x3164, 0x3164},   {0xD800, 0xDFFF},     {0xE000, 0xF8FF},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},     {0xFFF9, 0xFFFB},   {0xFFFD, 0xFFFD},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F},   {0x1BCA0, 0x1BCAF}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD}, {0xFDD0, 0xFDEF},
};

// Code points as written, with every unpaired UTF-16 surrogate kept as itself so it is refused.
QList<char32_t> codePoints(const QString &text) {
  QList<char32_t> out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t unit = text.at(i).unicode();
    // The i + 1 test keeps the look-ahead inside the text. The pair D83D DE00 becomes the one code
    // point 0x1F600, and the extra ++i skips its second half.
    if (QChar::isHighSurrogate(unit) && i + 1 < text.size() && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
      out.append(QChar::surrogateToUcs4(unit, text.at(i + 1).unicode()));
      ++i;
    } else {
      out.append(unit);
    }
  }
  return out;
}

}  // namespace

bool isUnsafeDisplayCodePoint(char32_t codePoint) {
  // The mask drops the lowest bit and the plane, so 0x1FFFE and 0x1FFFF both give 0xFFFE.
  if ((codePoint & 0xFFFE) == 0xFFFE) return true;  // U+xxFFFE and U+xxFFFF are noncharacters
  for (const auto &[first, last] : kUnsafeRanges) {
    if (codePoint >= first && codePoint <= last) return true;
  }
  return false;
}

bool containsUnsafeDisplayCodePoint(const QString &text) {
  for (char32_t codePoint : codePoints(text)) {
    if (isUnsafeDisplayCodePoint(codePoint)) return true;
  }
  return false;
}

bool isSafeDisplayText(const QString &text, int maxBytes, std::optional<int> maxRunes) {
  const int runeLimit = maxRunes.value_or(maxBytes);
  if (text.isEmpty()) return false;
  if (text.trimmed() != text) return false;
  if (maxBytes <= 0 || runeLimit <= 0) return false;
  const QList<char32_t> points = codePoints(text);
  // A code point takes at least one UTF-8 byte, so when maxRunes is left out the byte limit
  // decides.
  if (points.size() > runeLimit) return false;
  if (text.toUtf8().size() > maxBytes) return false;
  for (char32_t codePoint : points) {
    if (isUnsafeDisplayCodePoint(codePoint)) return false;
  }
  return true;
}

bool isQuillfenceEnrollmentText(const QString &text) { return isSafeDisplayText(text, 128, 128); }

bool isSafeIanaTimeZoneName(const QString &text) {
  static const QRegularExpression segmentPattern(
      QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9._+-]+")));
  if (text.isEmpty() || text.trimmed() != text) return false;
  const QStringList segments = text.split(QLatin1Char('/'));
  for (const QString &segment : segments) {
    // The pattern admits dots, so "." and ".." need their own refusal. An empty segment comes from
    // a leading, trailing or doubled slash.
    if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..")) return false;
    if (!segmentPattern.match(segment).hasMatch()) return false;
  }
  return true;
}

}  // namespace qf
