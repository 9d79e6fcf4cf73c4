/*
 * Pins down which texts may be shown as names, enrollment texts and time zone names. A text must
 * pass limits on its length as well as rules on its characters, so most refusals here break a
 * single rule. The code point table tests the character rule by itself, with accepted neighbours
 * close to refused ranges.
 */
#include "core/safe_display_text.h"

#include <gtest/gtest.h>

namespace {

TEST(SafeDisplayTextTest, RulesForNames) {
  EXPECT_TRUE(qf::isSafeDisplayText(QStringLiteral("Front door"), 128));
  EXPECT_TRUE(qf::isSafeDisplayText(QStringLiteral("K\u00fcche"), 128));
  EXPECT_FALSE(qf::isSafeDisplayText(QString(), 128));
  EXPECT_FALSE(qf::isSafeDisplayText(QStringLiteral(" Front"), 128));
  EXPECT_FALSE(qf::isSafeDisplayText(QStringLiteral("Front\n"), 128));
  EXPECT_FALSE(qf::isSafeDisplayText(QStringLiteral("Front\u200b"), 128));
  // The accent is a separate combining mark here; the precomposed letter in the second check above
  // is accepted.
  EXPECT_FALSE(qf::isSafeDisplayText(QStringLiteral("Cafe\u0301"), 128));
  EXPECT_FALSE(qf::isSafeDisplayText(QStringLiteral("a\u202eb"), 128));
  EXPECT_FALSE(qf::isSafeDisplayText(QString(129, QLatin1Char('a')), 128));
  EXPECT_FALSE(qf::isSafeDisplayText(QStringLiteral("abc"), 0));
  // The third argument is a further limit: three letters fit the 10 but not the 2.
  EXPECT_FALSE(qf::isSafeDisplayText(QStringLiteral("abc"), 10, 2));
  EXPECT_FALSE(qf::isSafeDisplayText(QString(QChar(0xD800)) + QLatin1Char('a'), 128));  // lone surrogate
  // Two surrogates that form a pair are one valid character, unlike the lone one above.
  EXPECT_TRUE(qf::isSafeDisplayText(QStringLiteral("\U0001F600 cam"), 128));
}

TEST(SafeDisplayTextTest, EnrollmentTextLimits) {
  EXPECT_TRUE(qf::isQuillfenceEnrollmentText(QString(128, QLatin1Char('a'))));
  EXPECT_FALSE(qf::isQuillfenceEnrollmentText(QString(43, QChar(0x20AC))));  // 129 bytes
  // 42 characters of three bytes make 126, within the 128 bytes that 43 exceed.
  EXPECT_TRUE(qf::isQuillfenceEnrollmentText(QString(42, QChar(0x20AC))));
}

TEST(SafeDisplayTextTest, UnsafeCodePointTable) {
  for (char32_t unsafe : {0x00u, 0x1Fu, 0x7Fu, 0x9Fu, 0xADu, 0x0301u, 0x061Cu, 0x200Du, 0x2066u, 0xFE0Fu, 0xFEFFu,
                          0xFFFDu, 0xE000u, 0x1FFFEu, 0x10FFFFu, 0xFDD0u, 0xE0001u, 0x1D173u, 0xFFFFu}) {
    EXPECT_TRUE(qf::isUnsafeDisplayCodePoint(unsafe)) << std::hex << static_cast<unsigned>(unsafe);
  }
  // 0x20 and 0xA0 directly follow refused control ranges; 0xFDCF and 0xFDF0 enclose the
  // noncharacters that start at 0xFDD0.
  for (char32_t safe : {0x20u, 0x41u, 0xA0u, 0xE9u, 0x0370u, 0x20ACu, 0x1F600u, 0xFDCFu, 0xFDF0u}) {
    EXPECT_FALSE(qf::isUnsafeDisplayCodePoint(safe)) << std::hex << static_cast<unsigned>(safe);
  }
}

TEST(SafeDisplayTextTest, TimeZoneNames) {
  EXPECT_TRUE(qf::isSafeIanaTimeZoneName(QStringLiteral("America/Argentina/Buenos_Aires")));
  EXPECT_TRUE(qf::isSafeIanaTimeZoneName(QStringLiteral("Etc/GMT+5")));
  EXPECT_TRUE(qf::isSafeIanaTimeZoneName(QStringLiteral("UTC")));
  EXPECT_FALSE(qf::isSafeIanaTimeZoneName(QStringLiteral("Europe//Berlin")));
  EXPECT_FALSE(qf::isSafeIanaTimeZoneName(QStringLiteral("Europe/../etc")));
  EXPECT_FALSE(qf::isSafeIanaTimeZoneName(QStringLiteral("Europe/Berlin ")));
  // Has its own check because the end anchor of a regular expression may match before a final
  // newline.
  EXPECT_FALSE(qf::isSafeIanaTimeZoneName(QStringLiteral("Europe/Berlin\n")));
  EXPECT_FALSE(qf::isSafeIanaTimeZoneName(QString()));
}

}  // namespace
