// The wire operations of the conformance probe, through the real binary.
#include "support/probe_session.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(WireProbe, Base64UrlEncodeAndDecode) {
  testing::ProbeSession probe;
  // The whole answer is compared, so an extra or missing member fails the test too.
  EXPECT_EQ(probe.ask(R"({"op":"base64url.encode","hex":"fbff"})"), (Json{{"ok", true}, {"text", "-_8"}}));
  EXPECT_EQ(probe.ask(R"({"op":"base64url.decode","text":"-_8","length":2})"), (Json{{"ok", true}, {"hex", "fbff"}}));
  // The request carries no refusal code, and the probe answers the three decoding failures below
  // with this one: unused bits that are set, padding, and a length of 3 for a text holding 2
  // bytes.
  const Json refused{{"ok", false}, {"code", "invalid_binary_value"}};
  EXPECT_EQ(probe.ask(R"({"op":"base64url.decode","text":"AAAAAAAAAAAAAAAAAAAAAB","length":16})"), refused);
  EXPECT_EQ(probe.ask(R"({"op":"base64url.decode","text":"-_8=","length":2})"), refused);
  EXPECT_EQ(probe.ask(R"({"op":"base64url.decode","text":"-_8","length":3})"), refused);
}

TEST(WireProbe, P256SpkiAndOrigin) {
  testing::ProbeSession probe;
  const std::string spki =
      "3059301306072a8648ce3d020106082a8648ce3d030107034200"
      "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
      "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
  const Json accepted = probe.ask(R"({"op":"p256.spki","hex":")" + spki + "\"}");
  EXPECT_EQ(accepted["ok"], true);
  // 64 characters is the length of a 32-byte digest in hexadecimal.
  EXPECT_EQ(accepted["fingerprint"].get<std::string>().size(), 64u);
  // 180 of the 182 hex digits are kept and 00 replaces the last byte. The key keeps its 91 bytes,
  // so it is refused for its point and not for its length.
  EXPECT_EQ(probe.ask(R"({"op":"p256.spki","hex":")" + spki.substr(0, 180) + "00\"}"),
            (Json{{"ok", false}, {"code", "invalid_public_key"}}));
  // The same origin is accepted with a non-default port and refused with a trailing slash.
  EXPECT_EQ(probe.ask(R"({"op":"origin.validate","text":"https://a.example:8443"})"), (Json{{"ok", true}}));
  EXPECT_EQ(probe.ask(R"({"op":"origin.validate","text":"https://a.example/"})"),
            (Json{{"ok", false}, {"code", "invalid_authentication_origin"}}));
}

}  // namespace
}  // namespace qf
