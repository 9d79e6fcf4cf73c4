// Drives the real qf-probe binary over its standard input, as an outside conformance suite would.
#include "support/probe_session.h"

#include <gtest/gtest.h>

namespace {

using qf::Json;
using qf::testing::ProbeSession;

TEST(ProbeTest, AnswersEachLineAndSurvivesBadRequests) {
  ProbeSession probe;
  EXPECT_EQ(probe.ask(R"({"op":"json.canonical","text":"{ \"b\" : 1, \"a\" : [true, null] }"})"),
            Json::parse(R"({"ok":true,"text":"{\"b\":1,\"a\":[true,null]}"})"));
  EXPECT_EQ(probe.ask("not json"), Json::parse(R"({"ok":false,"error":"bad_request"})"));
  // A request line is read whole: NUL and anything after a request make the line malformed.
  EXPECT_EQ(probe.ask(std::string(R"({"op":"json.canonical","text":"{}"})") + '\0' + "x"),
            Json::parse(R"({"ok":false,"error":"bad_request"})"));
  EXPECT_EQ(probe.ask(R"({"op":"no.such.op"})"), Json::parse(R"({"ok":false,"error":"bad_request"})"));
  EXPECT_EQ(probe.ask(R"({"op":"json.canonical"})"), Json::parse(R"({"ok":false,"error":"bad_request"})"));
  EXPECT_EQ(probe.ask(R"({"op":"json.canonical","text":"{\"a\":1,\"a\":2}"})"), Json::parse(R"({"ok":false})"));
  EXPECT_EQ(probe.ask(R"({"op":"display.safe","text":"Front door","maxBytes":128,"maxRunes":128})"),
            Json::parse(R"({"ok":true,"safe":true})"));
  EXPECT_EQ(probe.ask(R"({"op":"display.safe","text":"Front door\u200b","maxBytes":128,"maxRunes":128})"),
            Json::parse(R"({"ok":true,"safe":false})"));
  // The probe reads a text as sent: a leading byte order mark, escaped or raw, is judged, not dropped.
  EXPECT_EQ(probe.ask(R"({"op":"display.safe","text":"\ufeffFront door","maxBytes":128,"maxRunes":128})"),
            Json::parse(R"({"ok":true,"safe":false})"));
  EXPECT_EQ(probe.ask("{\"op\":\"display.safe\",\"text\":\"\xEF\xBB\xBF"
                      "Front door\",\"maxBytes\":128,\"maxRunes\":128}"),
            Json::parse(R"({"ok":true,"safe":false})"));
}

}  // namespace
