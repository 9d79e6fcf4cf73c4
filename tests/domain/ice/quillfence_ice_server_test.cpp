/*
 * Checks the parser for ICE server lists, from the size of the text down to single URLs. Most
 * tests pass a text to refusalOf() and compare the message it returns, where an empty one means
 * accepted. Messages are compared in full, so they show which check refused the input and in what
 * order the checks run. They name an entry by its index from zero and never repeat the input.
 */
#include "domain/ice/quillfence_ice_server.h"

#include <gtest/gtest.h>

#include <string>

namespace qf {
namespace {

// The message of the refusal, or "" when the text parses.
std::string refusalOf(const std::string &text, bool requireCredentialEntries = false) {
  // The flag chooses the way in: text goes through the whole parser with its size check, while the
  // stricter form starts from a decoded value.
  try {
    if (requireCredentialEntries) {
      const auto decoded = parseStrictJson(text);
      // Matches no expected message, so a typing error in a test's JSON is not mistaken for a
      // refusal by the parser.
      if (!decoded) return "test input is not JSON";
      QuillfenceIceServer::parseObjectValue(*decoded, true);
    } else {
      QuillfenceIceServer::parseJsonArray(text);
    }
    return "";
  } catch (const QuillfenceIceConfigurationException &error) {
    // Only configuration errors become a message; another exception passes through and fails the
    // test.
    return error.what();
  }
}

// `urls` is inserted as JSON, so the caller brings the quotes or brackets. This lets one helper
// build both the single text and the array form.
std::string turnEntry(const std::string &urls) { return R"({"urls":)" + urls + R"(,"username":"u","credential":"c"})"; }

TEST(QuillfenceIceServerTest, AcceptsStunAndTurnEntries) {
  const auto servers = QuillfenceIceServer::parseJsonArray(
      R"([{"urls":"stun:stun.example.net:3478"},)"
      R"({"urls":["turn:198.51.100.7:3478?transport=udp","turns:[2001:db8::1]:5349?transport=tcp","stun:relay.example.net."],)"
      R"("username":"1700000000:abc","credential":"s3cret"}])");
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].urls(), QStringList{"stun:stun.example.net:3478"});
  EXPECT_FALSE(servers[0].hasTurnUrl());
  EXPECT_FALSE(servers[0].username().has_value());
  EXPECT_EQ(servers[0].toString(), "QuillfenceIceServer(urlCount: 1, schemes: [stun], authentication: none)");
  EXPECT_EQ(servers[1].urls().size(), 3);
  EXPECT_TRUE(servers[1].hasTurnUrl());
  // The schemes come sorted, not in the order of the URLs, which are turn, turns and stun.
  EXPECT_EQ(servers[1].schemes(), (QStringList{"stun", "turn", "turns"}));
  EXPECT_EQ(servers[1].username(), QString("1700000000:abc"));
  // ASSERT and not EXPECT, because the next line dereferences the optional.
  ASSERT_TRUE(servers[1].credential().has_value());
  // The credential is a sequence of bytes and not a QString, so it is compared through its
  // iterators.
  EXPECT_EQ(std::string(servers[1].credential()->begin(), servers[1].credential()->end()), "s3cret");
  // Neither URLs nor secrets appear in the printed form.
  EXPECT_EQ(servers[1].toString(),
            "QuillfenceIceServer(urlCount: 3, schemes: [stun, turn, turns], authentication: configured)");
  // An empty list is a valid configuration without servers.
  EXPECT_TRUE(QuillfenceIceServer::parseJsonArray("[]").empty());
}

TEST(QuillfenceIceServerTest, SizeLimitIsCheckedOnUtf8BytesBeforeDecoding) {
  // A valid array padded with white space to exactly the limit parses; one byte more is refused even
  // though the extra byte would not be valid JSON either.
  const std::string text = "[" + std::string(QuillfenceIceServer::kMaxJsonBytes - 2, ' ') + "]";
  EXPECT_EQ(refusalOf(text), "");
  EXPECT_EQ(refusalOf(text + "x"), "ICE server configuration exceeds the size limit.");
  // Multi-byte characters count as bytes, not characters.
  std::string accented = R"([{"urls":"stun:a.example.net","x":")";
  while (accented.size() < QuillfenceIceServer::kMaxJsonBytes - 1) accented += "\xC3\xA9";
  accented += R"("}])";
  EXPECT_EQ(refusalOf(accented), "ICE server configuration exceeds the size limit.");
}

TEST(QuillfenceIceServerTest, RefusesListsWithFixedMessages) {
  const std::string stun = R"({"urls":"stun:a.example.net"})";
  std::string nine = "[";
  // The comma goes in front of each entry but the first, since strict JSON accepts no stray comma.
  for (int i = 0; i < 9; ++i) nine += (i ? "," : "") + stun;
  nine += "]";
  // The rows go from the whole text to the list, then to an entry and its fields. A repeated
  // "urls" key fails as invalid JSON, before any entry is looked at. The NUL bytes are added
  // through std::string(1, '\0') because a plain literal would be cut off there. In the row with a
  // good first entry the message names entry 1.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"[", "ICE server configuration is not valid JSON."},
      {R"([{"urls":"stun:a.example.net","urls":"stun:b.example.net"}])", "ICE server configuration is not valid JSON."},
      {"[] []", "ICE server configuration is not valid JSON."},
      {"[" + stun + "]" + std::string(1, '\0') + "x", "ICE server configuration is not valid JSON."},
      {"[" + stun + "]" + std::string(1, '\0'), "ICE server configuration is not valid JSON."},
      {R"({"urls":"stun:a.example.net"})", "ICE server configuration must be a JSON array."},
      {nine, "ICE server configuration contains too many entries."},
      {R"(["stun:a.example.net"])", "ICE server entry 0 must be a JSON object."},
      {"[" + stun + R"(,{"urls":"stun:a.example.net","priority":1}])",
       "ICE server entry 1 contains unsupported fields."},
      {R"([{"urls":7}])", "ICE server entry 0 requires a URL or URL array."},
      {R"([{}])", "ICE server entry 0 requires a URL or URL array."},
      {R"([{"urls":[]}])", "ICE server entry 0 has an invalid URL count."},
      {R"([{"urls":["stun:a.net","stun:b.net","stun:c.net","stun:d.net","stun:e.net"]}])",
       "ICE server entry 0 has an invalid URL count."},
      {R"([{"urls":["stun:a.net",3]}])", "ICE server entry 0 contains a non-string URL."},
      {R"([{"urls":["stun:a.net","stun:b.net","stun:a.net"]}])", "ICE server entry 0 contains duplicate URLs."},
      {R"([{"urls":"stun:a.net","username":"u","credential":"c"}])",
       "STUN-only entry 0 must not contain authentication."},
      {R"([{"urls":["stun:a.net","turn:b.net"],"username":"u"}])",
       "TURN entry 0 requires both username and credential."},
      {R"([{"urls":"turn:b.net","username":"","credential":"c"}])",
       "ICE server entry 0 contains invalid authentication."},
      {R"([{"urls":"turn:b.net","username":null,"credential":"c"}])",
       "ICE server entry 0 contains invalid authentication."},
      {R"([{"urls":"turn:b.net","username":"u","credential":"c\td"}])",
       "ICE server entry 0 contains invalid authentication."},
      {R"([{"urls":"turn:b.net","username":"u","credential":")" + std::string(513, 'c') + R"("}])",
       "ICE server entry 0 contains invalid authentication."},
      {R"([{"urls":"turn:b.net","username":")" + std::string(257, 'u') + R"(","credential":"c"}])",
       "ICE server entry 0 contains invalid authentication."},
  };
  for (const auto &c : cases) EXPECT_EQ(refusalOf(c.text), c.message) << c.text;
  // The largest accepted lengths, 256 for the user name and 512 for the credential; the table
  // above refuses each with one more.
  EXPECT_EQ(refusalOf(R"([{"urls":"turn:b.net","username":")" + std::string(256, 'u') + R"(","credential":")" +
                      std::string(512, 'c') + R"("}])"),
            "");
}

TEST(QuillfenceIceServerTest, ValidatesEachUrl) {
  // The rows follow the stages of the check: length, stray characters and a missing scheme, the
  // scheme itself, the endpoint, then the query. Limits are tested from both sides: port 65535
  // passes and 65536 does not, a host label of 63 letters passes and one of 64 does not. The
  // scheme is compared with its case, so "STUN:" is unsupported.
  const struct {
    std::string url;
    std::string message;  // "" when accepted
  } cases[] = {
      {"stun:stun.example.net", ""},
      {"stuns:stun.example.net:5349", ""},
      {"stun:192.0.2.1:3478", ""},
      {"stun:[::1]:3478", ""},
      {"stun:[2001:db8::1]", ""},
      {"stun:host.example.net.", ""},
      {"turns:relay.example.net:443?transport=tcp", ""},
      {"turn:relay.example.net", ""},
      {"", "ICE server entry 0 contains an invalid URL length."},
      {"stun:" + std::string(508, 'a'), "ICE server entry 0 contains an invalid URL length."},
      {" stun:a.net", "ICE server entry 0 contains an invalid URL."},
      {"stun:a.net ", "ICE server entry 0 contains an invalid URL."},
      {"stun:a.\u0001net", "ICE server entry 0 contains an invalid URL."},
      {":a.net", "ICE server entry 0 contains an invalid URL."},
      {"stunhost", "ICE server entry 0 contains an invalid URL."},
      {"STUN:a.net", "ICE server entry 0 uses an unsupported URL scheme."},
      {"http:a.net", "ICE server entry 0 uses an unsupported URL scheme."},
      {"stun:a.net?", "ICE server entry 0 contains an invalid endpoint."},
      {"stun:", "ICE server entry 0 contains an invalid endpoint."},
      {"stun://a.net", "ICE server entry 0 contains an invalid endpoint."},
      {"stun:a.net#x", "ICE server entry 0 contains an invalid endpoint."},
      {"stun:[::1]:", "ICE server entry 0 contains an invalid endpoint."},
      {"stun:::1", "ICE server entry 0 contains an invalid endpoint."},
      {"stun:[]", "ICE server entry 0 contains an invalid endpoint."},
      {"stun:[:::::]", "ICE server entry 0 contains an invalid endpoint."},
      {"stun:user@a.net", "ICE server entry 0 contains an invalid endpoint."},
      {"stun:a.net:0", "ICE server entry 0 contains an invalid endpoint."},
      {"stun:a.net:65536", "ICE server entry 0 contains an invalid endpoint."},
      {"stun:a.net:03478", "ICE server entry 0 contains an invalid endpoint."},
      {"stun:a.net:65535", ""},
      {"stun:1.2.3.256", "ICE server entry 0 contains an invalid endpoint."},
      {"stun:1.2.3.01", "ICE server entry 0 contains an invalid endpoint."},
      {"stun:1.2.3", "ICE server entry 0 contains an invalid endpoint."},
      {"stun:-a.net", "ICE server entry 0 contains an invalid endpoint."},
      {"stun:" + std::string(64, 'a') + ".net", "ICE server entry 0 contains an invalid endpoint."},
      {"stun:" + std::string(63, 'a') + ".net", ""},
      {"stun:a..net", "ICE server entry 0 contains an invalid endpoint."},
      {"stun:a_b.net", "ICE server entry 0 contains an invalid endpoint."},
      {"stun:a.net?transport=udp", "STUN entry 0 must not contain query parameters."},
      {"turn:a.net?transport=sctp", "TURN entry 0 has an invalid transport query."},
      {"turn:a.net?transport=udp&x=1", "TURN entry 0 has an invalid transport query."},
      {"turns:a.net?transport=udp", "Secure TURN entry 0 cannot use UDP transport."},
  };
  for (const auto &c : cases) {
    // True for "turns:" too. TURN entries need a user name and credential while STUN entries must
    // not have them, so the wrong wrapping would be refused before the URL message under test.
    const bool turn = c.url.rfind("turn", 0) == 0;
    // dump() adds the quotes and escapes the control character, so the JSON stays valid and the
    // URL check is the one that meets it.
    const std::string urlJson = Json(c.url).dump();
    const std::string text = turn ? "[" + turnEntry(urlJson) + "]" : R"([{"urls":)" + urlJson + "}]";
    EXPECT_EQ(refusalOf(text), c.message) << c.url;
  }
}

TEST(QuillfenceIceServerTest, CredentialEntriesAreRequiredForServerIssuedLists) {
  EXPECT_EQ(refusalOf("[" + turnEntry(R"(["turn:a.net"])") + "]", true), "");
  // With the flag set even a single URL has to stand in an array.
  EXPECT_EQ(refusalOf("[" + turnEntry(R"("turn:a.net")") + "]", true), "ICE server entry 0 requires a URL array.");
  // The entry must then have the credential fields as well, so a STUN entry, fine in the ordinary
  // form, fails on its set of fields before its URL matters.
  EXPECT_EQ(refusalOf(R"([{"urls":["stun:a.net"]}])", true), "ICE server entry 0 contains unsupported fields.");
  // The deployment list is parsed without the requirement: a single URL text is fine there.
  EXPECT_EQ(refusalOf("[" + turnEntry(R"("turn:a.net")") + "]"), "");
}

}  // namespace
}  // namespace qf
