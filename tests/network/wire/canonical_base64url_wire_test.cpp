/*
 * Checks that the Base64url functions report refusals as the wire's own exception type. Both
 * decoders must hand back the code their caller passed in, while the integer encoder uses one
 * fixed code. Every refusal goes through wireRefusalOf, which yields the exception's code, or
 * "accepted" if nothing was raised.
 */
#include "network/wire/canonical_base64url.h"

#include "network/wire/control_plane_protocol_exception.h"
#include "wire_refusal.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace qf {
namespace {

TEST(CanonicalBase64UrlWire, IntegerValuesOutsideAByteAreRefused) {
  const std::vector<int> good = {0, 255};
  // Both ends of the byte range pass: 00 ff splits into 0, 15 and 60, which are A, P and 8.
  EXPECT_EQ(canonicalBase64Url(std::span<const int>(good)), QStringLiteral("AP8"));
  for (const int bad : {256, -1}) {
    const std::vector<int> values = {1, bad};
    EXPECT_EQ(testing::wireRefusalOf([&] { canonicalBase64Url(std::span<const int>(values)); }),
              "invalid_binary_value");
  }
}

// The wire forms accept what the encoding accepts and refuse with the wire's exception and the
// caller's code.
TEST(CanonicalBase64UrlWire, RefusalsCarryTheCallersCodeAsAProtocolFailure) {
  EXPECT_EQ(decodeCanonicalBase64Url(QStringLiteral("-_8"), "invalid_x", 2), QByteArray::fromHex("fbff"));
  EXPECT_EQ(decodeCanonicalBase64UrlSecret(QString(43, u'A'), "invalid_key", 32), SecretBytes(32, 0));
  struct Case {
    // Printed when the case fails, since several cases expect the same code.
    std::string name;
    std::function<void()> call;
    std::string code;
  };
  // Each decoder has a length case and a case about the form of the text. The two decoders are
  // given different codes, so a code fixed inside them would fail here.
  const std::vector<Case> refused = {
      {"bytes, wrong length", [] { decodeCanonicalBase64Url(QString(22, u'A'), "invalid_camera_id", 32); },
       "invalid_camera_id"},
      {"bytes, padded", [] { decodeCanonicalBase64Url(QStringLiteral("Zg=="), "invalid_camera_id", 1); },
       "invalid_camera_id"},
      {"secret, unused bits", [] { decodeCanonicalBase64UrlSecret(QString(42, u'A') + u'B', "invalid_key", 32); },
       "invalid_key"},
      {"secret, wrong length", [] { decodeCanonicalBase64UrlSecret(QString(43, u'A'), "invalid_key", 16); },
       "invalid_key"},
  };
  // The call is stored unevaluated in the table and runs inside wireRefusalOf, where its exception
  // can be caught.
  for (const Case &c : refused) EXPECT_EQ(testing::wireRefusalOf(c.call), c.code) << c.name;
}

}  // namespace
}  // namespace qf
