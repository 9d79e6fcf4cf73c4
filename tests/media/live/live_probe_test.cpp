// The budget split through the real qf-probe binary, as an outside conformance suite drives it.
#include "support/probe_session.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(LiveProbe, AllocatesProfilesInDemandOrder) {
  testing::ProbeSession probe;
  // Both viewers ask for full, which would cost 2 x 2,500,000 bit/s. The primary one is raised
  // first despite its later admission order, so kitchen stays at saver and the total is 2,950,000.
  // The reply lists peers in the order of the demands, not in the order they were raised.
  EXPECT_EQ(
      probe.ask(
          R"({"op":"live.allocateProfiles","demands":[)"
          R"({"peerKey":"kitchen","priority":"standard","maximumProfile":"full","recommendedProfile":"full","admissionOrder":0},)"
          R"({"peerKey":"phone","priority":"primary","maximumProfile":"full","recommendedProfile":"full","admissionOrder":3}]})"),
      Json::parse(R"({"ok":true,"profiles":[{"peerKey":"kitchen","profile":"saver"},
                                                  {"peerKey":"phone","profile":"full"}]})"));
  // An empty list is a valid request with an empty answer; leaving the key out altogether is a bad
  // request, as the next test checks.
  EXPECT_EQ(probe.ask(R"({"op":"live.allocateProfiles","demands":[]})"), Json::parse(R"({"ok":true,"profiles":[]})"));
  // A differing admission order does not make two demands with one key distinct. The refusal comes
  // under "code", whereas a malformed request is answered under "error".
  EXPECT_EQ(
      probe.ask(
          R"({"op":"live.allocateProfiles","demands":[)"
          R"({"peerKey":"a","priority":"standard","maximumProfile":"full","recommendedProfile":"full","admissionOrder":0},)"
          R"({"peerKey":"a","priority":"standard","maximumProfile":"full","recommendedProfile":"full","admissionOrder":1}]})"),
      Json::parse(R"({"ok":false,"code":"duplicate_peer_key"})"));
}

TEST(LiveProbe, RefusesMalformedDemands) {
  testing::ProbeSession probe;
  const Json badRequest = Json::parse(R"({"ok":false,"error":"bad_request"})");
  // Each request breaks one rule: demands missing or not an array, a field missing, an unknown
  // priority or profile, a fractional order, a numeric key, an unexpected field.
  const char *requests[] = {
      R"({"op":"live.allocateProfiles"})",
      R"({"op":"live.allocateProfiles","demands":{}})",
      R"({"op":"live.allocateProfiles","demands":[{"peerKey":"a","priority":"standard","maximumProfile":"full","recommendedProfile":"full"}]})",
      R"({"op":"live.allocateProfiles","demands":[{"peerKey":"a","priority":"urgent","maximumProfile":"full","recommendedProfile":"full","admissionOrder":0}]})",
      R"({"op":"live.allocateProfiles","demands":[{"peerKey":"a","priority":"standard","maximumProfile":"ultra","recommendedProfile":"full","admissionOrder":0}]})",
      R"({"op":"live.allocateProfiles","demands":[{"peerKey":"a","priority":"standard","maximumProfile":"full","recommendedProfile":"full","admissionOrder":0.5}]})",
      R"({"op":"live.allocateProfiles","demands":[{"peerKey":1,"priority":"standard","maximumProfile":"full","recommendedProfile":"full","admissionOrder":0}]})",
      R"({"op":"live.allocateProfiles","demands":[{"peerKey":"a","priority":"standard","maximumProfile":"full","recommendedProfile":"full","admissionOrder":0,"extra":1}]})",
  };
  for (const char *request : requests) EXPECT_EQ(probe.ask(request), badRequest) << request;
}

}  // namespace
}  // namespace qf
