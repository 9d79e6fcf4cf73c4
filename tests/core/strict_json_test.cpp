#include "core/strict_json.h"

#include "core/json_fields.h"

#include <gtest/gtest.h>

namespace {

using qf::Json;
using qf::parseStrictJson;

TEST(StrictJsonTest, RefusesWhatALaxReaderWouldAccept) {
  const std::vector<std::string> refused = {
      R"({"a":1,"a":1})",          // duplicate key
      R"({"x":{"a":1,"a":2}})",    // duplicate key in a nested object
      "{\"a\":\"\xC3\"}",          // truncated UTF-8 sequence
      "{\"a\":\"\xED\xA0\x80\"}",  // surrogate encoded as UTF-8
      "{\"a\":\"\xC0\xAF\"}",      // overlong encoding
      R"({"a":"\ud800"})",         // lone high surrogate escape
      R"({"a":"\udc00x"})",        // lone low surrogate escape
      R"({"a":1} )"
      "x",                              // trailing data
      R"({"a":1}{"b":2})",              // two documents
      "\xEF\xBB\xBF{}",                 // byte-order mark
      R"({"a":18446744073709551616})",  // integer beyond 64 bits
      R"({"a":-9223372036854775809})",  // integer below 64 bits
      R"({"a":01})",                    // leading zero
      R"({"a":NaN})",
      "{\"a\":\"tab\there\"}",  // raw control character
      "",
      std::string(R"({"type":"ping","nonce":"hb-1"})") + '\0',  // NUL ends the lexer's input
      std::string(R"({"type":"ping","nonce":"hb-1"})") + '\0' + "anything",
      std::string("{\"a\":\"x") + '\0' + "\"}",  // raw NUL inside a string
      std::string(1, '\0') + "{}",
      std::string("1") + '\0' + "2",
      std::string(qf::kMaxJsonDepth + 1, '[') + std::string(qf::kMaxJsonDepth + 1, ']'),
  };
  for (const auto &text : refused) {
    EXPECT_FALSE(parseStrictJson(text).has_value()) << text;
  }
}

TEST(StrictJsonTest, KeepsIntegersExactAndApartFromReals) {
  const auto parsed = parseStrictJson(
      R"({"big":9223372036854775807,"neg":-9223372036854775808,"u":18446744073709551615,"r":1.0,"e":1e2})");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE((*parsed)["big"].is_number_integer());
  EXPECT_EQ((*parsed)["big"].get<std::int64_t>(), INT64_MAX);
  EXPECT_EQ((*parsed)["neg"].get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ((*parsed)["u"].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_TRUE((*parsed)["r"].is_number_float());
  EXPECT_TRUE((*parsed)["e"].is_number_float());
  EXPECT_EQ(qf::exactField<qint64>(*parsed, "big"), INT64_MAX);
  EXPECT_FALSE(qf::exactField<qint64>(*parsed, "r").has_value());
  EXPECT_FALSE(qf::exactField<qint64>(*parsed, "u").has_value());
}

TEST(StrictJsonTest, WriterIsCompactAndKeepsKeyOrder) {
  const auto parsed = parseStrictJson(" { \"z\" : [ 1 , 2.5 , \"\xC3\xA9\\n\" ] , \"a\" : { } , \"m\" : null } ");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(qf::writeCanonicalJson(*parsed), "{\"z\":[1,2.5,\"\xC3\xA9\\n\"],\"a\":{},\"m\":null}");
  // Re-reading the canonical text gives the same text again.
  EXPECT_EQ(qf::writeCanonicalJson(*parseStrictJson(qf::writeCanonicalJson(*parsed))), qf::writeCanonicalJson(*parsed));
}

TEST(StrictJsonTest, ExactKeysAndExactFields) {
  const auto parsed = parseStrictJson(R"({"a":"x","b":true,"c":3})");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(qf::hasExactKeys(*parsed, {"c", "a", "b"}));
  EXPECT_FALSE(qf::hasExactKeys(*parsed, {"a", "b"}));
  EXPECT_FALSE(qf::hasExactKeys(*parsed, {"a", "b", "d"}));
  EXPECT_EQ(qf::exactField<QString>(*parsed, "a"), QStringLiteral("x"));
  EXPECT_FALSE(qf::exactField<QString>(*parsed, "b").has_value());
  EXPECT_EQ(qf::exactField<bool>(*parsed, "b"), true);
  EXPECT_FALSE(qf::exactField<bool>(*parsed, "c").has_value());
}

}  // namespace
