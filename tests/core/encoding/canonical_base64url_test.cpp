/*
 * Exercises unpadded URL-safe base64 in both directions, for ordinary byte arrays and for secret
 * bytes, and the fixed-length identifier and token decoders. Decoding is strict: each byte string
 * has one accepted text, and anything else throws an EncodingException carrying the code the
 * caller passed in. The refused texts live in one shared table that is run through the QByteArray
 * decoder and both secret decoders, so the three are held to the same rules.
 */
#include "core/encoding/canonical_base64url.h"

#include "core/encoding/canonical_identifiers.h"
#include "core/encoding/encoding_exception.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace qf {
namespace {

// Turns a call's outcome into a comparable string. Only EncodingException is caught; another
// exception type escapes and fails the test instead of passing as a refusal.
std::string codeOf(const std::function<void()> &call) {
  try {
    call();
  } catch (const EncodingException &error) {
    return error.code();
  }
  return "accepted";
}

// A view without a copy. Passing a temporary string works only while the full expression runs, so
// the result must not be stored from one.
std::span<const std::uint8_t> bytesOf(const std::string &text) {
  return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

TEST(CanonicalBase64Url, EncodesUnpaddedUrlSafe) {
  EXPECT_EQ(canonicalBase64Url(QByteArray(16, '\0')), QString(22, u'A'));
  // fb ff is 111110 111111 1111 in six-bit groups; the last is filled with zeros to 111100, giving
  // 62, 63 and 60, which are '-', '_' and '8'.
  EXPECT_EQ(canonicalBase64Url(QByteArray::fromHex("fbff")), QStringLiteral("-_8"));
  EXPECT_EQ(canonicalBase64Url(QByteArray("f")), QStringLiteral("Zg"));
  EXPECT_EQ(canonicalBase64Url(QByteArray("fo")), QStringLiteral("Zm8"));
  EXPECT_EQ(canonicalBase64Url(QByteArray("foo")), QStringLiteral("Zm9v"));
  EXPECT_EQ(canonicalBase64Url(QByteArray()), QString());
}

TEST(CanonicalBase64Url, SecretEncodingWritesTheSameTextIntoSecretBytes) {
  const SecretBytes secret = {0xfb, 0xff, 0x00, 0x66};
  const SecretBytes text = canonicalBase64UrlSecret(secret);
  EXPECT_EQ(std::string(text.begin(), text.end()), canonicalBase64Url(secret).toStdString());
  EXPECT_EQ(std::string(text.begin(), text.end()), "-_8AZg");
}

// Each refused text, as a text and as ASCII bytes (where it has a byte form), with its length.
struct Refusal {
  QString text;
  // The decoded length the caller asks for. Apart from the wrong-length row it agrees with the
  // text's size, so the length check alone cannot explain the refusal: six characters hold 36
  // bits, hence 4 bytes.
  qsizetype length;
};

// In the row ending in B, 22 characters carry 132 bits for 128 bits of data, and B (000001) sets
// one of the four spare bits. Accepting it would give the same 16 zero bytes a second spelling.
// The empty text is refused even when zero bytes are expected, although encoding an empty array
// yields an empty string.
const std::vector<Refusal> &refusals() {
  static const std::vector<Refusal> cases = {
      {QString(22, u'A'), 32},                         // wrong length
      {QString(21, u'A') + u'B', 16},                  // non-zero unused bits
      {QString(), 0},                                  // empty
      {QString(22, u'A') + QStringLiteral("=="), 16},  // padded
      {QStringLiteral("Zm9v+A"), 4},                   // standard alphabet
      {QStringLiteral("Zm9v/A"), 4},
      {QStringLiteral("Zm9 v"), 3},        // space
      {QStringLiteral("Zm9vZ"), 3},        // 4k+1 characters
      {QStringLiteral("Zm9v\u00e9A"), 4},  // outside ASCII
      {QStringLiteral("Zm9v\u0141A"), 4},  // a code unit whose low byte is in the alphabet
  };
  return cases;
}

TEST(CanonicalBase64Url, DecodesOnlyTheCanonicalTextOfTheExpectedLength) {
  EXPECT_EQ(decodeBase64UrlBytes(QString(22, u'A'), "invalid_x", 16), QByteArray(16, '\0'));
  EXPECT_EQ(decodeBase64UrlBytes(QStringLiteral("-_8"), "invalid_x", 2), QByteArray::fromHex("fbff"));
  for (const Refusal &c : refusals()) {
    EXPECT_EQ(codeOf([&] { decodeBase64UrlBytes(c.text, "invalid_camera_id", c.length); }), "invalid_camera_id")
        << c.text.toStdString();
  }
}

TEST(CanonicalBase64Url, SecretDecodingFollowsTheSameRulesForTextsAndBytes) {
  EXPECT_EQ(decodeBase64UrlSecret(QString(43, u'A'), "invalid_key", 32), SecretBytes(32, 0));
  EXPECT_EQ(decodeBase64UrlSecret(bytesOf(std::string(43, 'A')), "invalid_key", 32), SecretBytes(32, 0));
  for (const Refusal &c : refusals()) {
    const auto length = static_cast<std::size_t>(c.length);
    // The view picks the text overload, which sees UTF-16 units; the byte overload is tried below
    // on the same row.
    EXPECT_EQ(codeOf([&] { decodeBase64UrlSecret(QStringView(c.text), "invalid_key", length); }), "invalid_key")
        << c.text.toStdString();
    // The UTF-8 bytes of the same text: a non-ASCII character becomes bytes of 0x80 and above.
    const std::string utf8 = c.text.toStdString();
    EXPECT_EQ(codeOf([&] { decodeBase64UrlSecret(bytesOf(utf8), "invalid_key", length); }), "invalid_key") << utf8;
  }
  // A NUL byte inside the text is not an end marker.
  EXPECT_EQ(codeOf([] { decodeBase64UrlSecret(bytesOf(std::string("Zm9v\0A", 6)), "invalid_key", 4); }), "invalid_key");
}

TEST(CanonicalBase64Url, RoundTripsEveryLength) {
  QByteArray bytes;
  for (int n = 1; n < 100; ++n) {
    // Growing by one byte per round covers lengths 1 to 99 and so all three remainders modulo 3,
    // which decide the number of spare bits. The cast keeps the low eight bits: n = 7 gives 259,
    // stored as 3.
    bytes.append(static_cast<char>(n * 37));
    EXPECT_EQ(decodeBase64UrlBytes(canonicalBase64Url(bytes), "invalid_x", bytes.size()), bytes);
    const SecretBytes secret(bytes.begin(), bytes.end());
    EXPECT_EQ(decodeBase64UrlSecret(canonicalBase64UrlSecret(secret), "invalid_x", secret.size()), secret);
  }
}

TEST(CanonicalIdentifiers, IdentifiersAndTokensHaveFixedLengths) {
  // Identifiers are 16 bytes, so 22 characters; tokens are 32 bytes, so 43 characters with two
  // spare bits.
  EXPECT_EQ(decodeIdentifier(QString(22, u'A'), "invalid_space_id"), QByteArray(16, '\0'));
  EXPECT_EQ(decodeAccessToken(QString(43, u'A'), "invalid_access_token"), QByteArray(32, '\0'));
  EXPECT_EQ(decodeAccessTokenSecret(bytesOf(std::string(43, 'A')), "invalid_access_token"), SecretBytes(32, 0));
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string code;
  };
  // The last row is 42 letters plus one byte, the right 43 in total, so only the value of that
  // byte can cause the refusal.
  const std::vector<Case> refused = {
      {"identifier of token length", [] { decodeIdentifier(QString(43, u'A'), "invalid_space_id"); },
       "invalid_space_id"},
      {"identifier with unused bits", [] { decodeIdentifier(QString(21, u'A') + u'B', "invalid_space_id"); },
       "invalid_space_id"},
      {"token of identifier length", [] { decodeAccessToken(QString(22, u'A'), "invalid_access_token"); },
       "invalid_access_token"},
      {"token bytes of identifier length",
       [] { decodeAccessTokenSecret(bytesOf(std::string(22, 'A')), "invalid_encoding"); }, "invalid_encoding"},
      {"token bytes outside ASCII",
       [] { decodeAccessTokenSecret(bytesOf(std::string(42, 'A') + "\xc3"), "invalid_encoding"); }, "invalid_encoding"},
  };
  for (const Case &c : refused) EXPECT_EQ(codeOf(c.call), c.code) << c.name;
}

// Since what() is the same for different codes, callers must use code() to tell refusals apart.
TEST(EncodingException, MessageIsFixedAndCarriesNoInput) {
  const EncodingException first("invalid_a");
  const EncodingException second("invalid_b");
  EXPECT_STREQ(first.what(), second.what());
  EXPECT_EQ(std::string(first.what()).find("invalid_a"), std::string::npos);
}

}  // namespace
}  // namespace qf
