// The probe's cloud media operations as an outside suite drives them: a container written by
// cloudmedia.encrypt opens with cloudmedia.open, the descriptor overrides reach sourceChanged, the
// manifest and range refusals answer their codes, and eventmedia.transcript answers the builder's
// bytes and refusals.
#include "support/probe_session.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

#include <string>

namespace qf::cloud_media_probe_test {
namespace {

using testing::ProbeSession;

// Written as a JSON fragment so that it can be pasted unchanged into both the encrypt request and
// the manifest; the two must agree for the container to open.
const std::string kScope =
    R"({"spaceId":"AAECAwQFBgcICQoLDA0ODw","cameraId":"EBESExQVFhcYGRobHB0eHw","cameraRevision":7,)"
    R"("alertId":"ICEiIyQlJicoKSorLC0uLw","assetNonce":"MDEyMzQ1Njc4OTo7PD0-Pw","occurredAtEpochMs":1700000000123})";
const std::string kKey = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI";  // 32 bytes of 0x42

// The probe refuses padded text as a bad request, so the padding is left off here.
std::string b64(const QByteArray &bytes) {
  return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

// A valid MP4 top level of `length` bytes.
QByteArray clip(int length) {
  // A 16-byte ftyp box and a 24-byte moov box, whose size 0x18 counts its 8-byte header and 16
  // bytes of filler.
  QByteArray out = QByteArray::fromHex("00000010667479706973736f6d000000") + QByteArray::fromHex("000000186d6f6f76") +
                   QByteArray(16, 'm');
  // The mdat box takes what is left, and its size field includes its own 8 header bytes. For
  // clip(3000), 3000 - 40 = 2960, written as 00000b90 and followed by 2,952 bytes of filler. The
  // length must be at least 48.
  const int rest = length - out.size();
  out += QByteArray::fromHex(QByteArray::number(rest, 16).rightJustified(8, '0')) + "mdat" + QByteArray(rest - 8, 'z');
  return out;
}

// The extra text is put in just before the closing brace, so it must start with a comma.
std::string encrypt(ProbeSession &probe, const std::string &plaintext, const std::string &extra = "") {
  return "{\"op\":\"cloudmedia.encrypt\",\"eventKey\":\"" + kKey + "\",\"scope\":" + kScope + ",\"plaintext\":\"" +
         plaintext + "\",\"includeContainer\":true" + extra + "}";
}

TEST(CloudMediaProbeTest, EncryptThenOpenGivesThePlaintextBack) {
  ProbeSession probe;
  const QByteArray plaintext = clip(3000);
  const Json made = probe.ask(encrypt(probe, b64(plaintext)));
  // An ASSERT, since the manifest below is built from fields that a refusal would not carry.
  ASSERT_EQ(made["ok"], true) << writeCanonicalJson(made);
  EXPECT_EQ(made["ciphertextByteLength"], 1'049'648);
  EXPECT_EQ(made["chunkCount"], 1);
  // Length and digests come from the encrypt answer, so the opening is checked against what the
  // writer reported.
  const std::string manifest = "{\"scope\":" + kScope + ",\"ciphertextByteLength\":1049648,\"ciphertextSha256\":" +
                               writeCanonicalJson(made["ciphertextSha256"]) +
                               ",\"eventKeyDigestSha256\":" + writeCanonicalJson(made["eventKeyDigestSha256"]) + "}";
  // Left without its closing brace so that each request below can add its own fields to the same
  // container.
  const std::string open = "{\"op\":\"cloudmedia.open\",\"eventKey\":\"" + kKey + "\",\"manifest\":" + manifest +
                           ",\"container\":" + writeCanonicalJson(made["container"]);
  const Json opened = probe.ask(open + "}");
  ASSERT_EQ(opened["ok"], true) << writeCanonicalJson(opened);
  EXPECT_EQ(opened["plaintext"], b64(plaintext));
  // The clip's own length comes back, not that of the padded 1 MiB chunk.
  EXPECT_EQ(opened["plaintextByteLength"], 3000);
  EXPECT_EQ(opened["chunkCount"], 1);
  // The end is exclusive: 2999 to 3000 is the last byte alone.
  EXPECT_EQ(probe.ask(open + R"(,"range":{"start":2999,"end":3000}})")["plaintext"], b64(plaintext.right(1)));
  // A range ending one byte past the clip is refused, not shortened to fit.
  EXPECT_EQ(probe.ask(open + R"(,"range":{"start":0,"end":3001}})"),
            Json::parse(R"({"ok":false,"code":"rangeTooLarge"})"));
  // Leaving out the validation yields a refusal and no plaintext, even though this container is
  // good.
  EXPECT_EQ(probe.ask(open + R"(,"validate":false})"), Json::parse(R"({"ok":false,"code":"authenticationFailed"})"));
  // One byte below and, in the next request, one above the manifest's 1,049,648: a source of the
  // wrong length is refused although the container's bytes are unchanged.
  EXPECT_EQ(probe.ask(open + R"(,"sourceByteLength":1049647})"),
            Json::parse(R"({"ok":false,"code":"authenticationFailed"})"));
  EXPECT_EQ(probe.ask(open + R"(,"sourceByteLength":1049649})"),
            Json::parse(R"({"ok":false,"code":"authenticationFailed"})"));

  // Not an MP4: the validator's own refusal.
  const Json plain = probe.ask(encrypt(probe, b64(QByteArray(100, 'x'))));
  const std::string plainManifest =
      "{\"scope\":" + kScope +
      ",\"ciphertextByteLength\":1049648,\"ciphertextSha256\":" + writeCanonicalJson(plain["ciphertextSha256"]) +
      ",\"eventKeyDigestSha256\":" + writeCanonicalJson(plain["eventKeyDigestSha256"]) + "}";
  EXPECT_EQ(probe.ask("{\"op\":\"cloudmedia.open\",\"eventKey\":\"" + kKey + "\",\"manifest\":" + plainManifest +
                      ",\"container\":" + writeCanonicalJson(plain["container"]) + "}"),
            Json::parse(R"({"ok":false,"code":"invalidMp4Container"})"));
}

// Two shapes of answer are kept apart: "code" when a well-formed request is refused by the
// operation, "error" with bad_request when the request itself cannot be read.
TEST(CloudMediaProbeTest, RefusalsAnswerTheirCodes) {
  ProbeSession probe;
  const std::string plaintext = b64(clip(100));
  // Revision 8 is valid in itself but differs from the scope's 7. Revision 0 further down is out
  // of range and so gives invalidInput instead.
  EXPECT_EQ(probe.ask(encrypt(probe, plaintext, R"(,"descriptor":{"cameraRevision":8})")),
            Json::parse(R"({"ok":false,"code":"sourceChanged"})"));
  // One byte more than the 100 the clip has.
  EXPECT_EQ(probe.ask(encrypt(probe, plaintext, R"(,"descriptor":{"byteLength":101})")),
            Json::parse(R"({"ok":false,"code":"sourceChanged"})"));
  EXPECT_EQ(probe.ask(encrypt(probe, plaintext,
                              R"(,"descriptor":{"plaintextSha256":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})")),
            Json::parse(R"({"ok":false,"code":"sourceChanged"})"));
  EXPECT_EQ(probe.ask(encrypt(probe, plaintext, R"(,"descriptor":{"cameraRevision":0})")),
            Json::parse(R"({"ok":false,"code":"invalidInput"})"));
  // An empty clip is readable as a request, but its length of 0 is below the smallest a descriptor
  // takes.
  EXPECT_EQ(probe.ask(encrypt(probe, "")), Json::parse(R"({"ok":false,"code":"invalidInput"})"));
  // Padding is refused as malformed rather than ignored.
  EXPECT_EQ(probe.ask(encrypt(probe, plaintext + "=")), Json::parse(R"({"ok":false,"error":"bad_request"})"));
  // A number in quotes is not converted.
  EXPECT_EQ(probe.ask(encrypt(probe, plaintext, R"(,"descriptor":{"cameraRevision":"8"})")),
            Json::parse(R"({"ok":false,"error":"bad_request"})"));
  const std::string generated = "{\"op\":\"cloudmedia.encrypt\",\"eventKey\":\"" + kKey + "\",\"scope\":" + kScope +
                                ",\"includeContainer\":false,\"generatedPlaintextByteLength\":";
  // 127 MiB + 1: the request is well formed, but the clip is one byte over the limit.
  EXPECT_EQ(probe.ask(generated + "133169153}"), Json::parse(R"({"ok":false,"code":"invalidInput"})"));
  // 128 MiB + 1 is beyond what the request field itself accepts, so it is refused before any clip
  // is considered.
  EXPECT_EQ(probe.ask(generated + "134217729}"), Json::parse(R"({"ok":false,"error":"bad_request"})"));
  EXPECT_EQ(probe.ask(generated + "-1}"), Json::parse(R"({"ok":false,"error":"bad_request"})"));
  // Given and generated plaintext exclude each other; neither takes precedence.
  EXPECT_EQ(probe.ask(generated + "1,\"plaintext\":\"AA\"}"), Json::parse(R"({"ok":false,"error":"bad_request"})"));
  // One byte more than a chunk, so two chunks.
  const Json made = probe.ask(generated + "1048577}");
  EXPECT_EQ(made["chunkCount"], 2);
  EXPECT_FALSE(made.contains("container"));
}

// Under a 2 MiB file-size limit a 3 MiB clip cannot be sealed: the writer refuses as on a full disk
// and the probe answers the next request, where the limit's signal used to end it half written.
TEST(CloudMediaProbeTest, AFileSizeLimitIsTheFullDiskRefusal) {
  ProbeSession probe(2 * 1024 * 1024);
  const std::string encrypt = "{\"op\":\"cloudmedia.encrypt\",\"eventKey\":\"" + kKey + "\",\"scope\":" + kScope +
                              ",\"includeContainer\":false,\"generatedPlaintextByteLength\":";
  // The container would need 3,146,832 bytes against a limit of 2,097,152.
  EXPECT_EQ(probe.ask(encrypt + "3145728}"), Json::parse(R"({"ok":false,"code":"destinationUnavailable"})"));
  EXPECT_TRUE(probe.isRunning());
  // A small clip still fills one whole chunk, so its file is 1,049,648 bytes, which fits under the
  // limit. The refusal therefore left the probe able to write.
  EXPECT_EQ(probe.ask(encrypt + "1024}")["chunkCount"], 1);
}

TEST(CloudMediaProbeTest, TranscriptsAnswerTheBuildersBytesAndRefusals) {
  ProbeSession probe;
  // Takes both digests as raw bytes of any length, so that wrong widths reach the builder instead
  // of being stopped here.
  const auto hpkeAad = [&probe](const QByteArray &eventKeyDigest, const QByteArray &recipientSetDigest) {
    return probe.ask(R"({"op":"eventmedia.transcript","kind":"hpkeAad","fields":{"eventKeyDigestSha256":")" +
                     b64(eventKeyDigest) + R"(","recipientSetDigestSha256":")" + b64(recipientSetDigest) + "\"}}");
  };
  // A 37-byte label, a zero byte and two 32-byte digests: 102 bytes. The digests carry no length
  // of their own, so their fixed widths are what separates them.
  EXPECT_EQ(hpkeAad(QByteArray(32, 'e'), QByteArray(32, 'r')),
            (Json{{"ok", true},
                  {"transcript", b64(QByteArray("quillfence-encrypted-event-key-aad-v1") + '\0' + QByteArray(32, 'e') +
                                     QByteArray(32, 'r'))}}));
  // The same 64 bytes split another way are refused, never laid out as the same transcript.
  EXPECT_EQ(hpkeAad(QByteArray(33, 'e'), QByteArray(31, 'r')),
            Json::parse(R"({"ok":false,"code":"invalid_event_key_digest"})"));
  // The first digest is valid here, so the code must name the second one.
  EXPECT_EQ(hpkeAad(QByteArray(32, 'e'), QByteArray()),
            Json::parse(R"({"ok":false,"code":"invalid_recipient_set_digest"})"));
  // Stops before the last field, so that each request can supply its own cameraRevision and close
  // both objects.
  const std::string readiness =
      R"({"op":"eventmedia.transcript","kind":"recipientReadiness","fields":{"spaceId":"AAECAwQFBgcICQoLDA0ODw",)"
      R"("cameraId":"EBESExQVFhcYGRobHB0eHw","deviceKeyId":"ICEiIyQlJicoKSorLC0uLw","origin":"https://a.example",)";
  // A negative integer is readable JSON, so the transcript builder refuses it with its own code;
  // the quoted "1" below fails earlier, as a bad request.
  EXPECT_EQ(probe.ask(readiness + R"("cameraRevision":-1}})"),
            Json::parse(R"({"ok":false,"code":"invalid_transcript_integer"})"));
  EXPECT_EQ(probe.ask(readiness + R"("cameraRevision":"1"}})"), Json::parse(R"({"ok":false,"error":"bad_request"})"));
  // An unknown kind is a fault of the request, not a refusal by a builder.
  EXPECT_EQ(probe.ask(R"({"op":"eventmedia.transcript","kind":"nope","fields":{}})"),
            Json::parse(R"({"ok":false,"error":"bad_request"})"));
  // "AAAA" is proper base64url but decodes to 3 bytes, not 32, so it passes the reading of the
  // request and is refused for its width.
  const Json digest = probe.ask(
      R"({"op":"eventmedia.transcript","kind":"recipientSetDigest","fields":{"spaceId":"AAECAwQFBgcICQoLDA0ODw",)"
      R"("cameraId":"AAECAwQFBgcICQoLDA0ODw","alertId":"AAECAwQFBgcICQoLDA0ODw","assetId":"AAECAwQFBgcICQoLDA0ODw",)"
      R"("cameraRevision":1,"eventKeyDigestSha256":"AAAA","ciphertextSha256":"","recipients":[]}})");
  EXPECT_EQ(digest, Json::parse(R"({"ok":false,"code":"invalid_event_key_digest"})"));
}

}  // namespace
}  // namespace qf::cloud_media_probe_test
