/*
 * Pins the byte layout of the transcripts that devices sign and the rules for accepting signatures
 * over them. A transcript is a label closed by a zero byte, then the fields in call order: bytes
 * and text with a 4-byte big-endian length in front, integers as 8 big-endian bytes without one.
 * The builder is filled by chained calls and emptied by takeBytes, and the result goes to sign or
 * verify as it is. Any change to this layout would make signatures by existing devices fail.
 */
#include "security/identity/control_plane_signature.h"
#include "security/identity/control_plane_transcript_builder.h"

#include "security/identity/account_device_identity.h"
#include "support/test_bytes.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using qf::ControlPlaneTranscriptBuilder;
using qf::ControlPlaneTranscriptFormatError;

TEST(ControlPlaneTranscriptBuilderTest, LaysOutEachFieldKind) {
  struct Case {
    const char *name;
    std::function<void(ControlPlaneTranscriptBuilder &)> build;
    // Hex of everything after the label and its zero byte, so rows show only the fields.
    const char *expectedAfterLabel;
  };
  // Lengths count encoded bytes, not characters: "é" is one character but gives 00000002 followed
  // by c3a9. Empty fields still write their zero length, so leaving a field empty differs from
  // leaving it out.
  const Case cases[] = {
      {"label only", [](auto &) {}, ""},
      {"bytes", [](auto &b) { b.addBytes(qf::testing::hexBytes("a1b2c3")); }, "00000003a1b2c3"},
      {"empty bytes", [](auto &b) { b.addBytes(QByteArray()); }, "00000000"},
      {"ascii text", [](auto &b) { b.addText("Front"); }, "0000000546726f6e74"},
      {"utf-8 text counts bytes", [](auto &b) { b.addText(QString::fromUtf8("é")); }, "00000002c3a9"},
      {"empty text", [](auto &b) { b.addText(QString()); }, "00000000"},
      {"zero", [](auto &b) { b.addSignedInt64(0); }, "0000000000000000"},
      {"epoch milliseconds", [](auto &b) { b.addSignedInt64(1700000000123LL); }, "0000018bcfe5687b"},
      {"largest integer", [](auto &b) { b.addSignedInt64(9223372036854775807LL); }, "7fffffffffffffff"},
      {"fields in call order",
       [](auto &b) {
         b.addSignedInt64(7);
         b.addText("ab");
         b.addBytes(qf::testing::hexBytes("ff"));
       },
       "0000000000000007"
       "000000026162"
       "00000001ff"},
  };
  // The zero byte is appended separately because a QByteArray made from a C string stops at the
  // first zero.
  const QByteArray labelBytes = QByteArray("quillfence-test-v1") + '\0';
  for (const Case &c : cases) {
    ControlPlaneTranscriptBuilder builder(QStringLiteral("quillfence-test-v1"));
    c.build(builder);
    EXPECT_EQ(builder.takeBytes(), labelBytes + qf::testing::hexBytes(c.expectedAfterLabel)) << c.name;
  }
  // The free function uses the same form as addText: the length 8, then the eight letters.
  EXPECT_EQ(qf::controlPlaneLengthPrefixedText(QStringLiteral("audience")),
            qf::testing::hexBytes("00000008") + "audience");
}

TEST(ControlPlaneTranscriptBuilderTest, BuildsATransferIntentLayoutFieldByField) {
  // The intent transcript of a device transfer: request id, label, kind, key, fingerprint.
  const QByteArray requestId(32, '\x01');
  // 91 bytes is the size of an encoded P-256 public key and appears as 0000005b in the expected
  // prefix.
  const QByteArray spki(91, '\x02');
  const QByteArray fingerprint(32, '\x03');
  const QByteArray bytes = ControlPlaneTranscriptBuilder(QStringLiteral("quillfence-account-device-transfer-intent-v1"))
                               .addBytes(requestId)
                               .addText(QStringLiteral("Kitchen"))
                               .addText(QStringLiteral("viewer"))
                               .addBytes(spki)
                               .addBytes(fingerprint)
                               .takeBytes();
  const QByteArray expected =
      QByteArray("quillfence-account-device-transfer-intent-v1") + '\0' + qf::testing::hexBytes("00000020") +
      requestId + qf::testing::hexBytes("00000007") + "Kitchen" + qf::testing::hexBytes("00000006") + "viewer" +
      qf::testing::hexBytes("0000005b") + spki + qf::testing::hexBytes("00000020") + fingerprint;
  EXPECT_EQ(bytes, expected);
  // The label takes 44 bytes plus its zero. Each later field adds 4 for its length: 32 + 4, 7 + 4,
  // 6 + 4, 91 + 4 and 32 + 4, for 233 in all.
  EXPECT_EQ(bytes.size(), 45 + 36 + 11 + 10 + 95 + 36);
}

TEST(ControlPlaneTranscriptBuilderTest, RefusesAnEmptyLabelAndNegativeIntegers) {
  EXPECT_THROW(ControlPlaneTranscriptBuilder{QString()}, ControlPlaneTranscriptFormatError);
  ControlPlaneTranscriptBuilder builder(QStringLiteral("label"));
  EXPECT_THROW(builder.addSignedInt64(-1), ControlPlaneTranscriptFormatError);
  // The smallest 64-bit value cannot be negated without overflow, so it is tried as well as -1.
  EXPECT_THROW(builder.addSignedInt64(std::numeric_limits<qint64>::min()), ControlPlaneTranscriptFormatError);
  // A refused field leaves the transcript as it was.
  EXPECT_EQ(builder.takeBytes(), QByteArray("label") + '\0');
}

TEST(ControlPlaneSignatureTest, AcceptsOnlyLowSSignaturesOfTheKeysPoint) {
  const qf::AccountDeviceIdentity identity = qf::AccountDeviceIdentity::fromPrivateScalar(
      qf::byteView(qf::testing::hexBytes("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721")));
  const QByteArray transcript =
      ControlPlaneTranscriptBuilder(QStringLiteral("quillfence-device-auth-v1")).addSignedInt64(1).takeBytes();
  const QByteArray signature = identity.sign(transcript);
  const QByteArray spki = identity.publicKeySpki();
  // The form check looks at the signature alone; verification also needs the transcript and the
  // key.
  EXPECT_TRUE(qf::isControlPlaneRawLowSP256Signature(signature));
  EXPECT_TRUE(qf::verifyControlPlaneRawLowSP256Signature(transcript, spki, signature));

  // RFC 6979's "sample" signature as printed there: valid ECDSA, but high s.
  const QByteArray highS = qf::testing::hexBytes(
      "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
      "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
  // Refused on its form alone, before any message or key comes into play.
  EXPECT_FALSE(qf::isControlPlaneRawLowSP256Signature(highS));
  EXPECT_FALSE(qf::verifyControlPlaneRawLowSP256Signature(QByteArray("sample"), spki, highS));
  // Same message and key with the low s is accepted, so the refusal above is due to s and nothing
  // else.
  EXPECT_TRUE(
      qf::verifyControlPlaneRawLowSP256Signature(QByteArray("sample"), spki, identity.sign(QByteArray("sample"))));

  QByteArray otherMessage = transcript;
  // The transcript ends in the integer 1, so changing its last byte turns the signed value into 2.
  otherMessage[otherMessage.size() - 1] = '\x02';
  QByteArray offCurve = spki;
  // y starts at byte 59, so this alters y and leaves the prefix and x intact.
  offCurve[60] = static_cast<char>(offCurve[60] ^ 4);
  EXPECT_FALSE(qf::verifyControlPlaneRawLowSP256Signature(otherMessage, spki, signature));
  EXPECT_FALSE(qf::verifyControlPlaneRawLowSP256Signature(transcript, offCurve, signature));
  // Skipping 26 bytes leaves the bare 65-byte point, which is refused although it is the right
  // point.
  EXPECT_FALSE(qf::verifyControlPlaneRawLowSP256Signature(transcript, spki.mid(26), signature));
  EXPECT_FALSE(qf::verifyControlPlaneRawLowSP256Signature(transcript, spki, signature.left(63)));
  // Zero is out of range for r, and in the next line for s, even though the other half comes from
  // a valid signature.
  EXPECT_FALSE(qf::verifyControlPlaneRawLowSP256Signature(transcript, spki, QByteArray(32, '\0') + signature.mid(32)));
  EXPECT_FALSE(qf::verifyControlPlaneRawLowSP256Signature(transcript, spki, signature.left(32) + QByteArray(32, '\0')));
}

}  // namespace
