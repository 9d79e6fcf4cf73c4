/*
 * Pins the limits of the single values that travel on the control plane: identifiers, access
 * tokens, revisions, timestamps, token expiries, origins, labels and byte lists. Most checks are
 * probed on both sides of a limit. Validators that take a code must refuse with that code, while
 * those for access tokens, token expiries, origins and device labels bring their own. Refusals are
 * observed through wireRefusalOf, so "accepted" means that the check raised nothing.
 */
#include "network/wire/control_plane_wire_values.h"

#include "network/wire/control_plane_protocol_exception.h"
#include "wire_refusal.h"

#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <vector>

namespace qf {
namespace {

// The refusal's code, or "accepted" when the action raised nothing.

TEST(ControlPlaneWireValues, IdentifiersAndTokensHaveFixedLengths) {
  // 22 characters carry 132 bits: the 16 bytes of an identifier and four unused bits, which must
  // be zero. That is why a final B is refused below.
  EXPECT_EQ(validateControlPlaneIdentifier(QString(22, u'A'), "invalid_space_id"), QByteArray(16, '\0'));
  EXPECT_EQ(testing::wireRefusalOf([] { validateControlPlaneIdentifier(QString(43, u'A'), "invalid_space_id"); }),
            "invalid_space_id");
  EXPECT_EQ(
      testing::wireRefusalOf([] { validateControlPlaneIdentifier(QString(21, u'A') + u'B', "invalid_space_id"); }),
      "invalid_space_id");
  // A token is 43 characters for 32 bytes. The two kinds cannot be swapped, since each validator
  // refuses the other's length.
  EXPECT_EQ(validateControlPlaneAccessToken(QString(43, u'A')).size(), 32);
  EXPECT_EQ(testing::wireRefusalOf([] { validateControlPlaneAccessToken(QString(22, u'A')); }), "invalid_access_token");
}

TEST(ControlPlaneWireValues, RevisionsAndTimestampsHaveLowerAndUpperBounds) {
  // The accepted range runs from 1 to 2147483647, the largest signed 32-bit value. The parameters
  // are 64 bits wide so that 2147483648 arrives intact and can be refused.
  for (const qint64 ok : {qint64(1), qint64(2147483647)}) {
    EXPECT_EQ(testing::wireRefusalOf([&] { detail::validateRevision(ok, "invalid_revision"); }), "accepted");
  }
  for (const qint64 bad : {qint64(0), qint64(-1), qint64(2147483648)}) {
    EXPECT_EQ(testing::wireRefusalOf([&] { detail::validateRevision(bad, "invalid_revision"); }), "invalid_revision");
  }
  EXPECT_EQ(testing::wireRefusalOf([] { validateControlPlaneTimestamp(1, "invalid_created_at"); }), "accepted");
  EXPECT_EQ(testing::wireRefusalOf([] { validateControlPlaneTimestamp(0, "invalid_created_at"); }),
            "invalid_created_at");
  // The instant is the same in this check and the next; what decides is that the expiry is
  // expressed in UTC. A default-constructed, invalid QDateTime is refused as well.
  EXPECT_EQ(
      testing::wireRefusalOf([] { detail::validateTokenExpiry(QDateTime::fromMSecsSinceEpoch(5, Qt::LocalTime)); }),
      "invalid_token_expiry");
  EXPECT_EQ(testing::wireRefusalOf([] { detail::validateTokenExpiry(QDateTime::fromMSecsSinceEpoch(5, Qt::UTC)); }),
            "accepted");
  EXPECT_EQ(testing::wireRefusalOf([] { detail::validateTokenExpiry(QDateTime()); }), "invalid_token_expiry");
}

TEST(ControlPlaneWireValues, AuthenticationOriginHasOneWrittenForm) {
  // An origin must already be in its one written form, because the check refuses variants instead
  // of normalising them. Port 443 is the https default, so writing it out is a second spelling of
  // the same origin, as are a trailing slash and an upper-case host.
  const std::vector<std::pair<QString, bool>> cases = {
      {QStringLiteral("https://auth.example.com"), true},
      {QStringLiteral("https://auth.example.com:8443"), true},
      {QStringLiteral("https://127.0.0.1:9443"), true},
      {QStringLiteral("https://auth.example.com:443"), false},
      {QStringLiteral("https://auth.example.com/"), false},
      {QStringLiteral("https://Auth.example.com"), false},
      {QStringLiteral("https://auth.example.com/login"), false},
      {QStringLiteral("https://auth.example.com?x=1"), false},
      {QStringLiteral("https://auth.example.com#f"), false},
      {QStringLiteral("https://user@auth.example.com"), false},
      {QStringLiteral("http://auth.example.com"), false},
      {QStringLiteral("https://"), false},
      {QStringLiteral("https://auth.example.com:"), false},
      {QStringLiteral(" https://auth.example.com"), false},
      {QString(), false},
  };
  for (const auto &[text, accepted] : cases) {
    // The lambda captures this plain copy; capturing the structured binding itself depends on
    // C++20 support in the compiler.
    const QString origin = text;
    EXPECT_EQ(testing::wireRefusalOf([&] { validateControlPlaneAuthenticationOrigin(origin); }),
              accepted ? "accepted" : "invalid_authentication_origin")
        << text.toStdString();
  }
}

TEST(ControlPlaneWireValues, TextsAndLabelsAreSafeAndBounded) {
  EXPECT_EQ(testing::wireRefusalOf([] { validateControlPlaneDeviceLabel(QStringLiteral("Kitchen camera")); }),
            "accepted");
  // A label may have up to 128 characters; 129 is the first length refused.
  EXPECT_EQ(testing::wireRefusalOf([] { validateControlPlaneDeviceLabel(QString(128, u'a')); }), "accepted");
  EXPECT_EQ(testing::wireRefusalOf([] { validateControlPlaneDeviceLabel(QString(129, u'a')); }),
            "invalid_device_label");
  EXPECT_EQ(testing::wireRefusalOf([] { validateControlPlaneDeviceLabel(QStringLiteral("bad\nlabel")); }),
            "invalid_device_label");
  // Empty text is refused with the code the caller passes.
  EXPECT_EQ(testing::wireRefusalOf([] { detail::validateText(QString(), "invalid_display_name"); }),
            "invalid_display_name");
}

TEST(ControlPlaneWireValues, ByteCopiesAndBigIntegers) {
  const std::vector<int> bytes = {1, 2, 255};
  // The values become one byte each in the same order. A single value above 255 refuses the whole
  // list.
  EXPECT_EQ(detail::copyValidatedBytes(bytes, "invalid_nonce"), QByteArray::fromHex("0102ff"));
  const std::vector<int> bad = {1, 256};
  EXPECT_EQ(testing::wireRefusalOf([&] { detail::copyValidatedBytes(bad, "invalid_nonce"); }), "invalid_nonce");
  // No bytes at all decode to zero rather than to a refusal.
  EXPECT_EQ(detail::decodeUnsignedBigInt({}), Botan::BigInt(0));
  // The first byte is the most significant: 01 00 is 1 * 256 + 0.
  const std::vector<std::uint8_t> be = {0x01, 0x00};
  EXPECT_EQ(detail::decodeUnsignedBigInt(be), Botan::BigInt(256));
}

}  // namespace
}  // namespace qf
