// The deployment configuration rules as an outside suite sees them through the conformance probe.
#include "support/probe_session.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

// iceJson is a string that itself holds JSON, hence the escaped quotes in the TURN request.
// Replies are compared whole, so an extra or missing key fails as surely as a wrong value.
TEST(ConfigurationProbeTest, ValidatesThroughTheProbe) {
  testing::ProbeSession probe;
  EXPECT_EQ(
      probe.ask(
          R"({"op":"config.validate","serverUrl":"https://cams.quillfence.net:8443","allowInsecure":false,"iceJson":"[]"})"),
      (Json{{"ok", true}, {"authenticationOrigin", "https://cams.quillfence.net:8443"}}));
  // A loopback http server gives no HTTPS origin to derive, so the reply carries the key with null
  // instead of leaving it out.
  EXPECT_EQ(
      probe.ask(R"({"op":"config.validate","serverUrl":"http://127.0.0.1:8080","allowInsecure":true,"iceJson":"[]"})"),
      (Json{{"ok", true}, {"authenticationOrigin", nullptr}}));
  EXPECT_EQ(
      probe.ask(R"({"op":"config.validate","serverUrl":"http://localhost:8080","allowInsecure":true,"iceJson":"[]"})"),
      (Json{{"ok", false},
            {"message", "Cleartext signaling is restricted to loopback. Use HTTPS for LAN or remote servers."}}));
  EXPECT_EQ(probe.ask(R"({"op":"config.validate","serverUrl":"https://a.net:0","allowInsecure":false,"iceJson":"[]"})"),
            (Json{{"ok", false}, {"message", "The server URL port is invalid."}}));
  EXPECT_EQ(
      probe.ask(
          R"({"op":"config.validate","serverUrl":"https://a.net","allowInsecure":false,"iceJson":"[{\"urls\":\"turn:a.net\"}]"})"),
      (Json{{"ok", false}, {"message", "TURN entry 0 requires both username and credential."}}));
  // An unreadable request is not a configuration answer.
  EXPECT_EQ(probe.ask(R"({"op":"config.validate","serverUrl":"https://a.net"})").value("ok", true), false);
}

}  // namespace
}  // namespace qf
