/*
 * Pins the unpadded URL-safe Base64 codec in both directions: bytes or integer values to text, and
 * text back to QByteArray or SecretBytes. The decoders take the text, a refusal code and the byte
 * length the caller expects, and a refused text raises a ControlPlaneProtocolException carrying
 * that code. Refusal tests pass the call through one helper that turns the exception into its
 * code, so a call that wrongly succeeds shows up as "accepted" in the failed comparison.
 */
#include "network/wire/canonical_base64url.h"

#include "network/wire/control_plane_protocol_exception.h"

#include <gtest/gtest.h>

#include <vector>

namespace qf {
namespace {

// An exception of another type is not caught here, so it escapes and fails the test instead of
// passing for a refusal.
std::string codeOf(const std::function<void()> &call) {
  try {
    call();
  } catch (const ControlPlaneProtocolException &error) {
    return error.code();
  }
  return "accepted";
}

TEST(CanonicalBase64Url, EncodesUnpaddedUrlSafe) {
  EXPECT_EQ(canonicalBase64Url(QByteArray(16, '\0')), QString(22, u'A'));
  // The bits of fb ff split into 111110, 111111 and 1111 padded with 00, which are 62, 63 and 60:
  // the two URL-safe characters and then 8.
  EXPECT_EQ(canonicalBase64Url(QByteArray::fromHex("fbff")), QStringLiteral("-_8"));
  EXPECT_EQ(canonicalBase64Url(QByteArray("f")), QStringLiteral("Zg"));
  EXPECT_EQ(canonicalBase64Url(QByteArray("fo")), QStringLiteral("Zm8"));
  EXPECT_EQ(canonicalBase64Url(QByteArray("foo")), QStringLiteral("Zm9v"));
  EXPECT_EQ(canonicalBase64Url(QByteArray()), QString());
}

TEST(CanonicalBase64Url, IntegerValuesOutsideAByteAreRefused) {
  const std::vector<int> good = {0, 255};
  EXPECT_EQ(canonicalBase64Url(std::span<const int>(good)), QStringLiteral("AP8"));
  // The nearest values on either side of 0 to 255. A plain narrowing cast would turn them into 0
  // and 255 and hide the error.
  for (const int bad : {256, -1}) {
    const std::vector<int> values = {1, bad};
    EXPECT_EQ(codeOf([&] { canonicalBase64Url(std::span<const int>(values)); }), "invalid_binary_value");
  }
}

TEST(CanonicalBase64Url, DecodesOnlyTheCanonicalTextOfTheExpectedLength) {
  EXPECT_EQ(decodeCanonicalBase64Url(QString(22, u'A'), "invalid_x", 16), QByteArray(16, '\0'));
  EXPECT_EQ(decodeCanonicalBase64Url(QStringLiteral("-_8"), "invalid_x", 2), QByteArray::fromHex("fbff"));
  struct Case {
    QString text;
    qsizetype length;
  };
  const std::vector<Case> refused = {
      {QString(22, u'A'), 32},                       // wrong length
      {QString(21, u'A') + u'B', 16},                // non-zero unused bits
      {QString(), 0},                                // empty
      {QString(22, u'A') + QStringLiteral("=="), 16},  // padded
      {QStringLiteral("Zm9v+A"), 4},                 // standard alphabet
      {QStringLiteral("Zm9v/A"), 4},
      {QStringLiteral("Zm9 v"), 3},                  // space
      {QStringLiteral("Zm9vZ"), 3},                  // 4k+1 characters
      {QStringLiteral("Zm9v\u00e9A"), 4},            // outside ASCII
  };
  // Apart from the wrong-length and empty cases, the length given fits what the text would
  // otherwise hold, so it does not cause the refusal: six characters carry 36 bits, hence 4 bytes.
  for (const Case &c : refused) {
    EXPECT_EQ(codeOf([&] { decodeCanonicalBase64Url(c.text, "invalid_camera_id", c.length); }), "invalid_camera_id")
        << c.text.toStdString();
  }
}

TEST(CanonicalBase64Url, SecretDecodingFollowsTheSameRules) {
  // 43 characters carry 258 bits, which is 32 bytes and two unused bits. A final A leaves those
  // bits zero; a final B sets one and is refused.
  const SecretBytes secret = decodeCanonicalBase64UrlSecret(QString(43, u'A'), "invalid_key", 32);
  EXPECT_EQ(secret, SecretBytes(32, 0));
  EXPECT_EQ(codeOf([] { decodeCanonicalBase64UrlSecret(QString(42, u'A') + u'B', "invalid_key", 32); }),
            "invalid_key");
  EXPECT_EQ(codeOf([] { decodeCanonicalBase64UrlSecret(QString(43, u'A'), "invalid_key", 16); }), "invalid_key");
}

TEST(CanonicalBase64Url, RoundTripsEveryLength) {
  QByteArray bytes;
  for (int n = 1; n < 100; ++n) {
    // The cast wraps the product to one byte, so bytes above 127 occur too. Lengths 1 to 99 cover
    // every remainder modulo 3, and with it each form of the final group.
    bytes.append(static_cast<char>(n * 37));
    EXPECT_EQ(decodeCanonicalBase64Url(canonicalBase64Url(bytes), "invalid_x", bytes.size()), bytes);
  }
}

}  // namespace
}  // namespace qf
