// The strict field reader over documents from the strict JSON reader: each type accepts exactly its
// own JSON form, and every refusal throws the caller's own failure, given as an object or a callable.
#include "core/json_fields.h"

#include "core/epoch_milliseconds.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace qf {
namespace {

// The text tells the failure a test handed in from another object of the same type. It has no
// exception base class, so only a handler that names it, or a catch-all, receives it.
struct FieldFailure {
  std::string which;
};

// Going through the strict reader means a mistyped test document throws here, instead of leaving
// the checks to run on something else.
Json document(std::string_view text) { return parseStrictJsonOrThrow(text); }

// "ok", "failure" (the caller's own) or "other" for what reading `key` as T under each flavour gave.
template <typename T>
std::string outcome(const std::function<void()> &read) {
  // T takes no part in the body and cannot be deduced from `read`, so each caller spells it out.
  // The callable returns void: only the way it ended is reported, and tests that care about the
  // value read it separately.
  try {
    read();
    return "ok";
  } catch (const FieldFailure &failure) {
    // A FieldFailure with another text gives "wrong failure", which no table below expects, so a
    // reader that throws its own instance is noticed.
    return failure.which == "mine" ? "failure" : "wrong failure";
  } catch (...) {
    return "other";
  }
}

const Json kDoc =
    document(R"({"text":"h\u00e9","int":-7,"big":9223372036854775807,"huge":9223372036854775808,"real":1.0,)"
             R"("exp":1e3,"flag":false,"obj":{"a":1},"list":[1],"nil":null})");

// One row for each key and one column for each type, so an accidental conversion shows up as a
// single wrong cell.
TEST(JsonFieldsTest, EachTypeAcceptsOnlyItsOwnJsonForm) {
  struct Case {
    const char *key;
    // Expected outcome of requireField for QString, std::string, qint64, bool, double, object, array.
    std::array<const char *, 7> required;
  };
  const char *ok = "ok";
  const char *no = "failure";
  // A JSON integer also passes as a double, which is why "int" and "big" have two accepted
  // columns. The reverse does not hold: "exp" is worth exactly 1000 and is still refused as
  // qint64.
  const Case cases[] = {
      {"text", {ok, ok, no, no, no, no, no}},
      {"int", {no, no, ok, no, ok, no, no}},
      {"big", {no, no, ok, no, ok, no, no}},
      {"huge", {no, no, no, no, ok, no, no}},  // beyond 64 signed bits: never an integer
      {"real", {no, no, no, no, ok, no, no}},  // "1.0" stays a real
      {"exp", {no, no, no, no, ok, no, no}},
      {"flag", {no, no, no, ok, no, no, no}},
      {"obj", {no, no, no, no, no, ok, no}},
      {"list", {no, no, no, no, no, no, ok}},
      {"nil", {no, no, no, no, no, no, no}},
      {"absent", {no, no, no, no, no, no, no}},
  };
  const FieldFailure mine{"mine"};
  for (const Case &c : cases) {
    // The calls stand in the column order of `required`, because the comparison below pairs them
    // by index. For "huge" only index 4, the double, is "ok". A type added here needs the same
    // place in every row.
    const std::array<std::string, 7> got{
        outcome<QString>([&] { requireField<QString>(kDoc, c.key, mine); }),
        outcome<std::string>([&] { requireField<std::string>(kDoc, c.key, mine); }),
        outcome<qint64>([&] { requireField<qint64>(kDoc, c.key, mine); }),
        outcome<bool>([&] { requireField<bool>(kDoc, c.key, mine); }),
        outcome<double>([&] { requireField<double>(kDoc, c.key, mine); }),
        outcome<JsonObject>([&] { requireField<JsonObject>(kDoc, c.key, mine); }),
        outcome<JsonArray>([&] { requireField<JsonArray>(kDoc, c.key, mine); }),
    };
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.required[i]) << c.key << " as type #" << i;
  }
  // The table looked only at acceptance, so the values themselves are compared from here on.
  EXPECT_EQ(requireField<QString>(kDoc, "text", mine), QString::fromUtf8("h\xc3\xa9"));
  // A leading byte order mark is a character of the text, not something to drop.
  const Json marked = document(
      "{\"id\":\"\xef\xbb\xbf"
      "abc\",\"escaped\":\"\\ufeffabc\"}");
  EXPECT_EQ(requireField<QString>(marked, "id", mine), QString(QChar(0xFEFF)) + QStringLiteral("abc"));
  EXPECT_EQ(requireField<QString>(marked, "escaped", mine), QString(QChar(0xFEFF)) + QStringLiteral("abc"));
  // A document built in memory can hold an unfinished UTF-8 sequence: it reads as U+FFFD, not as nothing.
  const Json unfinished = {{"id", std::string("abc\xc6")}};
  // Byte C6 opens a two-byte sequence that never gets its second byte. The strict reader refuses
  // such text, so this document is put together by hand.
  EXPECT_EQ(requireField<QString>(unfinished, "id", mine), QStringLiteral("abc") + QChar(QChar::ReplacementCharacter));
  // A detour through double would round 2^63-1 up to 2^63, so this value shows that integers are
  // read directly.
  EXPECT_EQ(requireField<qint64>(kDoc, "big", mine), std::numeric_limits<qint64>::max());
  EXPECT_EQ(requireField<qint64>(kDoc, "int", mine), -7);
  EXPECT_EQ(requireField<double>(kDoc, "exp", mine), 1000.0);
  // Comparing addresses proves that an object is returned by reference into the document and not
  // copied. Such a reference is valid only as long as the document lives.
  EXPECT_EQ(&requireField<JsonObject>(kDoc, "obj", mine), &kDoc["obj"]);
}

TEST(JsonFieldsTest, OptionalFlavoursDifferOnlyInAbsenceAndNull) {
  const FieldFailure mine{"mine"};
  struct Case {
    const char *key;
    const char *optional;          // optionalField<qint64>: absent is nothing
    const char *nullable;          // nullableField<qint64>: null is nothing, absence refused
    const char *optionalNullable;  // optionalNullableField<qint64>: both are nothing
  };
  // "nil" and "absent" are the rows where the flavours part. "real" and "text" show that a present
  // value of the wrong type is refused by all three, never turned into nothing.
  for (const Case &c :
       {Case{"int", "ok", "ok", "ok"}, Case{"nil", "failure", "ok", "ok"}, Case{"absent", "ok", "failure", "ok"},
        Case{"real", "failure", "failure", "failure"}, Case{"text", "failure", "failure", "failure"}}) {
    // Fresh for each row: a read that throws never reaches its assignment, so its slot stays empty
    // and cannot show the value of an earlier row.
    std::optional<qint64> values[3];
    EXPECT_EQ(outcome<qint64>([&] { values[0] = optionalField<qint64>(kDoc, c.key, mine); }), c.optional) << c.key;
    EXPECT_EQ(outcome<qint64>([&] { values[1] = nullableField<qint64>(kDoc, c.key, mine); }), c.nullable) << c.key;
    EXPECT_EQ(outcome<qint64>([&] { values[2] = optionalNullableField<qint64>(kDoc, c.key, mine); }),
              c.optionalNullable)
        << c.key;
    // "ok" alone could hide a null read as 0. Only "int" may leave a value; an accepted null or
    // absence must leave the optional empty.
    for (const auto &value : values) EXPECT_EQ(value.has_value(), std::string(c.key) == "int") << c.key;
  }
  // Arrays and objects come back as pointers into the document, so nothing is nullptr here and not
  // an empty optional.
  EXPECT_EQ(optionalField<JsonArray>(kDoc, "list", mine), &kDoc["list"]);
  EXPECT_EQ(optionalNullableField<JsonArray>(kDoc, "nil", mine), nullptr);
  // nullptr stands for absence only. A container of the wrong kind is refused, or callers would
  // take an object for a missing list.
  EXPECT_EQ(outcome<JsonArray>([&] { optionalField<JsonArray>(kDoc, "obj", mine); }), "failure");
}

TEST(JsonFieldsTest, TheCallersFailureIsThrownFromAnObjectOrACallableAndANonObjectIsRefused) {
  // This callable takes no argument and throws by itself, while the keyed one further down returns
  // the failure for the reader to throw.
  EXPECT_EQ(outcome<bool>([] { requireField<bool>(kDoc, "text", [] { throw FieldFailure{"mine"}; }); }), "failure");
  // A handler that forgets to throw never lets a wrong value through.
  EXPECT_EQ(outcome<bool>([] { requireField<bool>(kDoc, "text", [] {}); }), "other");
  // optionalField is the strictest choice for this check: "flag" is absent from all four
  // documents, and absence alone would be accepted. The refusal therefore comes from the document
  // not being an object.
  for (const char *notObject : {"[]", "1", "\"text\"", "null"}) {
    EXPECT_EQ(outcome<bool>([&] { optionalField<bool>(document(notObject), "flag", FieldFailure{"mine"}); }), "failure")
        << notObject;
  }
  // "b" stands before "a" in the document, so the keys are compared as a set and not by position.
  EXPECT_EQ(outcome<bool>([] {
              requireExactKeys(document(R"({"b":1,"a":2})"), {"a", "b"}, FieldFailure{"mine"});
            }),
            "ok");
  // In turn: a key missing, a key too many, the right number of keys with a wrong name, and no
  // object at all. The third one fails a reader that only compares the count.
  for (const char *wrong : {R"({"a":1})", R"({"a":1,"b":2,"c":3})", R"({"a":1,"c":2})", "[]"}) {
    EXPECT_EQ(outcome<bool>([&] {
                requireExactKeys(document(wrong), {"a", "b"}, FieldFailure{"mine"});
              }),
              "failure")
        << wrong;
  }
}

TEST(JsonFieldsTest, TextsAreBoundedInBytesAndKeepALeadingByteOrderMark) {
  const Json doc =
      document("{\"id\":\"abc\",\"accent\":\"h\u00e9\",\"empty\":\"\",\"marked\":\"\ufeffabc\",\"n\":1,\"nil\":null}");
  // The failure may be made from the key, as "invalid_<key>" readers do.
  const auto keyed = [](std::string_view key) { return FieldFailure{"invalid_" + std::string(key)}; };
  // Returns the failure's own text, so the table can check which key it was made from. Exceptions
  // of another type pass through and fail the test.
  const auto read = [&](const std::function<void()> &step) -> std::string {
    try {
      step();
      return "ok";
    } catch (const FieldFailure &failure) {
      return failure.which;
    }
  };
  struct Case {
    const char *key;
    // Inclusive limit: "id" holds three bytes and passes at 3 but not at 2.
    qsizetype maxBytes;
    const char *required;  // requireText
    const char *optional;  // optionalText: absent is nothing
    const char *nullable;  // nullableText: null is nothing, absence refused
  };
  for (const Case &c : {
           // An empty text is refused by all three readers although it is within its limit: a
           // present text must have content, even where absence is allowed.
           Case{"id", 3, "ok", "ok", "ok"},
           Case{"id", 2, "invalid_id", "invalid_id", "invalid_id"},
           Case{"accent", 3, "ok", "ok", "ok"},  // three UTF-8 bytes, two characters
           Case{"accent", 2, "invalid_accent", "invalid_accent", "invalid_accent"},
           Case{"empty", 8, "invalid_empty", "invalid_empty", "invalid_empty"},
           Case{"marked", 6, "ok", "ok", "ok"},
           Case{"n", 8, "invalid_n", "invalid_n", "invalid_n"},
           Case{"nil", 8, "invalid_nil", "invalid_nil", "ok"},
           Case{"absent", 8, "invalid_absent", "ok", "invalid_absent"},
       }) {
    EXPECT_EQ(read([&] { requireText(doc, c.key, c.maxBytes, keyed); }), c.required) << c.key;
    EXPECT_EQ(read([&] { optionalText(doc, c.key, c.maxBytes, keyed); }), c.optional) << c.key;
    EXPECT_EQ(read([&] { nullableText(doc, c.key, c.maxBytes, keyed); }), c.nullable) << c.key;
  }
  // The mark counts towards the limit: its three bytes and those of "abc" make exactly 6, and it
  // is still there in the result.
  EXPECT_EQ(requireText(doc, "marked", 6, keyed), QString(QChar(0xFEFF)) + QStringLiteral("abc"));
  EXPECT_EQ(requireText(doc, "accent", 3, keyed), QString::fromUtf8("h\xc3\xa9"));
  // With no object to look into, the failure is still made from the requested key.
  EXPECT_EQ(read([] {
              requireField<bool>(document("[]"), "flag",
                                 [](std::string_view key) { return FieldFailure{std::string(key)}; });
            }),
            "flag");
}

TEST(JsonFieldsTest, ExactFieldAnswersNothingInsteadOfRefusing) {
  EXPECT_EQ(exactField<QString>(kDoc, "text"), QString::fromUtf8("h\xc3\xa9"));
  EXPECT_EQ(exactField<qint64>(kDoc, "int"), -7);
  // Compares with an optional that holds false; an empty one is not equal to it. EXPECT_FALSE on
  // has_value() would ask the opposite question.
  EXPECT_EQ(exactField<bool>(kDoc, "flag"), false);
  EXPECT_EQ(exactField<JsonObject>(kDoc, "obj"), &kDoc["obj"]);
  EXPECT_FALSE(exactField<qint64>(kDoc, "real").has_value());
  EXPECT_FALSE(exactField<qint64>(kDoc, "huge").has_value());
  EXPECT_FALSE(exactField<QString>(kDoc, "int").has_value());
  EXPECT_FALSE(exactField<bool>(kDoc, "nil").has_value());
  EXPECT_FALSE(exactField<bool>(kDoc, "absent").has_value());
  EXPECT_EQ(exactField<JsonArray>(kDoc, "obj"), nullptr);
  // A root that is no object gives nothing here, where the require and optional readers throw.
  EXPECT_FALSE(exactField<QString>(document("[\"text\"]"), "text").has_value());
  EXPECT_EQ(exactField<QString>(document("{\"id\":\"\ufeffabc\"}"), "id"),
            QString(QChar(0xFEFF)) + QStringLiteral("abc"));
}

TEST(JsonFieldsTest, EpochMillisecondsArePositiveAndRepresentable) {
  // The upper limit is inclusive: 253'402'300'799'999 is the last millisecond of the year 9999 in
  // UTC, and the next one is refused below.
  for (const qint64 good : {qint64(1), qint64(1'780'000'000'000), qint64(253'402'300'799'999)}) {
    EXPECT_TRUE(isRepresentableEpochMs(good)) << good;
  }
  // Past the year 9999 an instant no longer converts to microseconds without overflow.
  for (const qint64 bad : {qint64(0), qint64(-1), std::numeric_limits<qint64>::min(), qint64(253'402'300'800'000),
                           qint64(9'223'372'036'854'775), std::numeric_limits<qint64>::max()}) {
    EXPECT_FALSE(isRepresentableEpochMs(bad)) << bad;
  }
}

}  // namespace
}  // namespace qf
