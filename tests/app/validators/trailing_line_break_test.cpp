// Every validator of identifiers, tokens, codes and names accepts its value exactly: the same value
// followed by a line feed, a carriage return and line feed, or a carriage return alone is refused
// (a bare `$` anchor would let the first two through). One table across the areas, each row through
// the validator's public entry point.
#include "app/configuration/quillfence_configuration.h"
#include "app/configuration/server_uri.h"
#include "core/async/wait_for_task.h"
#include "core/encoding/canonical_base64url.h"
#include "core/encoding/canonical_identifiers.h"
#include "core/safe_display_text.h"
#include "domain/media/media_library_constraints.h"
#include "domain/motion/motion_detection_zone.h"
#include "domain/pairing/pairing_values.h"
#include "domain/pairing/utc_micros.h"
#include "media/live/remote_camera_control.h"
#include "media/playback/saved_clip_player.h"
#include "network/camera_enrollment/camera_enrollment_transcripts.h"
#include "network/controlplane/bootstrap_wire.h"
#include "domain/ice/quillfence_ice_server.h"
#include "network/pairing/pair_ice_lease.h"
#include "network/pairing/pairing_api_exception.h"
#include "network/signaling/signaling_message_codec.h"
#include "network/transfer/account_device_transfer_transcripts.h"
#include "network/transport/bounded_json_http.h"
#include "network/wire/control_plane_wire_values.h"
#include "pairing/payload/pairing_transfer_payload.h"
#include "platform/keychain/in_memory_keychain.h"
#include "presentation/motion_settings/motion_settings_fields.h"
#include "security/camera/camera_connection_session.h"
#include "security/local/installation_identity_repository.h"
#include "security/recovery/account_recovery_encoding.h"
#include "security/store/platform_secret_store.h"
#include "storage/archive/portable_archive_transaction.h"
#include "storage/playback/playback_http.h"
#include "webrtc/engine/ice_servers.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace qf {
namespace {

// Both samples are unpadded base64url, and their lengths matter. The identifier's 22 characters
// hold 16 bytes: five groups of four give 15, and the last two characters give one more. The
// token's 43 characters hold 32 bytes: ten groups give 30, and the last three give two more. A
// sample of another length would be refused before its line ending mattered.
const QString kIdentifier = QStringLiteral("AAECAwQFBgcICQoLDA0ODw");
const QString kToken = QStringLiteral("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA");

// True when `check` returns without throwing.
bool passes(const std::function<void()> &check) {
  // Any exception counts as a refusal, whatever its type or cause. A false result therefore means
  // something just because the table test first shows that the same check passes with the
  // unmodified sample.
  try {
    check();
    return true;
  } catch (...) {
    return false;
  }
}

std::string utf8(const QString &text) { return text.toStdString(); }

// Shared by the audience row and the port row. The other settings are held at fixed values, so
// with one argument kept valid the verdict follows the other.
bool configurationAccepts(const QString &serverUrl, const QString &controlPlaneAudience) {
  QuillfenceDeploymentValues build;
  build.controlPlaneAudience = controlPlaneAudience;
  build.liveSignalingAudience = QStringLiteral("quillfence-live-signaling");
  build.iceServersJson = "[]";
  return passes([&] { QuillfenceConfiguration::fromStrings(serverUrl, false, "[]", build); });
}

bool iceListAccepts(const QString &url) {
  return passes([&] { QuillfenceIceServer::parseJsonArray(utf8(QStringLiteral("[{\"urls\":\"%1\"}]").arg(url))); });
}

// The URL is put into a Json value directly instead of being parsed from text, so a line break in
// it arrives at iceServerUris unchanged.
bool engineIceAccepts(const QString &url) {
  return passes([&] { gst::iceServerUris(Json{{"urls", utf8(url)}}); });
}

// Each call gets a new in-memory keychain, so no key carries over from one sample to the next.
// waitForTask runs the write to its end inside passes, which is where a failure of the task is
// turned into a refusal.
bool keychainKeyAccepted(const QString &key) {
  PlatformSecretStore store(std::make_unique<InMemoryKeychain>());
  return passes([&] { waitForTask(store.write(key, SecretBytes{1})); });
}

bool storedInstallationIdAccepted(const QString &id) {
  PlatformSecretStore store(std::make_unique<InMemoryKeychain>());
  const QByteArray bytes = id.toUtf8();
  // The write stays outside passes on purpose: the key is valid, and a failure to store the bytes
  // must surface as a test error, not be mistaken for a refused id. What is judged is the later
  // read, when loadOrCreate finds the bytes already stored.
  waitForTask(store.write(QString::fromLatin1(kInstallationIdentityKey), SecretBytes(bytes.begin(), bytes.end())));
  InstallationIdentityRepository repository(store);
  return passes([&] { waitForTask(repository.loadOrCreate()); });
}

bool pairingOfferAccepts(const QString &expiresAt) {
  // A raw line break inside a JSON string makes the document malformed, and the decoder would
  // refuse it for that reason alone. Writing the breaks as JSON escapes keeps the document valid,
  // so the expiry field itself contains the break once decoded. For example, a value ending in a
  // line feed is written with a backslash and the letter n.
  const QString document =
      QStringLiteral(R"({"version":1,"pairId":"abcdefgh12345678ABCDEFGH","pairingSecret":"%1","expiresAt":"%2"})")
          .arg(kIdentifier, QString(expiresAt)
                                .replace(QLatin1Char('\n'), QStringLiteral("\\n"))
                                .replace(QLatin1Char('\r'), QStringLiteral("\\r")));
  return passes([&] { PairingTransferPayload::decode(document); });
}

bool signalingNonceAccepted(const QString &nonce) {
  const SignalingMessageCodec codec;
  return passes([&] {
    // The nonce goes through the JSON writer rather than string concatenation, so a break inside
    // it is escaped and the message remains parseable. The codec then sees the break as part of
    // the nonce.
    codec.decode(QString::fromStdString(writeCanonicalJson(Json{{"type", "ping"}, {"nonce", utf8(nonce)}})));
  });
}

bool enrollmentRelayAccepted(const QString &relaySessionId) {
  // The private scalar is fixed, which gives the same key on each call. The public key and the
  // fingerprint passed below both come from it and so agree with each other, leaving the relay
  // session id as the one argument that varies.
  QByteArray scalar(32, 0x31);
  scalar[0] = 0x13;
  const AccountDeviceIdentity key = AccountDeviceIdentity::fromPrivateScalar(byteView(scalar));
  return passes([&] {
    CameraEnrollmentRequestTranscript(QStringLiteral("pair_0123456789abcdefABCD"), relaySessionId,
                                      canonicalBase64Url(QByteArray(32, '\x05')), QStringLiteral("camera-1"),
                                      QStringLiteral("Porch"), QStringLiteral("Porch key"), key.publicKeySpki(),
                                      key.fingerprintSha256());
  });
}

bool connectionAudienceAccepted(const QString &audience) {
  return passes([&] {
    const QByteArray token = kToken.toLatin1();
    // Identifiers, token and time are constants here, so the audience decides whether construction
    // succeeds. The token bytes are copied into a new SecretBytes for each attempt.
    CameraConnectionSession(kIdentifier, kIdentifier, kIdentifier, kIdentifier, SecretBytes(token.begin(), token.end()),
                            audience, 1797163200000LL);
  });
}

bool pairingErrorCodeKept(const QString &code) {
  // This parser returns an error object for the response, so acceptance is judged by comparison: a
  // valid code comes back unchanged, and a refused one shows up as a different code.
  const Json body{{"error", {{"code", utf8(code)}, {"message", "m"}}}};
  return parsePairingApiError(404, body, {}).code() == utf8(code);
}

bool retryAfterKept(const QString &seconds) {
  // The body is a well-formed rate limit error in each call, and the header value alone varies. A
  // refused header leaves retryAfter empty while the error is still produced.
  const Json body{{"error", {{"code", "rate_limited"}, {"message", "m"}}}};
  return parsePairingApiError(429, body, {{"retry-after", utf8(seconds)}}).retryAfter().has_value();
}

// One line of the table. The text in valid must be accepted as it stands, because the refused
// variants are made by appending to it. The function gives a plain verdict, which lets validators
// that throw, return a bool or return an optional share one loop.
struct Row {
  const char *validator;
  QString valid;
  std::function<bool(const QString &)> accepts;
};

std::vector<Row> rows() {
  using C = MediaLibraryConstraints;
  // Validators that throw are wrapped in passes, those returning a bool are called directly, and
  // those returning an optional are tested with has_value. A new row needs a sample its validator
  // accepts and a call in which nothing but that sample varies; otherwise the refusals could come
  // from another argument.
  return {
      // core
      {"decodeIdentifier", kIdentifier, [](const QString &t) { return passes([&] { decodeIdentifier(t, "x"); }); }},
      {"decodeAccessToken", kToken, [](const QString &t) { return passes([&] { decodeAccessToken(t, "x"); }); }},
      {"decodeBase64UrlBytes", kIdentifier,
       [](const QString &t) { return passes([&] { decodeBase64UrlBytes(t, "x", 16); }); }},
      {"isSafeDisplayText (a name)", QStringLiteral("Front door"),
       [](const QString &t) { return isSafeDisplayText(t, 128, 128); }},
      {"isSafeIanaTimeZoneName", QStringLiteral("Europe/Berlin"),
       [](const QString &t) { return isSafeIanaTimeZoneName(t); }},
      // domain
      {"isPairId", QStringLiteral("abcdefgh12345678"), [](const QString &t) { return isPairId(t); }},
      {"validatePairId", QStringLiteral("abcdefgh12345678"),
       [](const QString &t) { return passes([&] { validatePairId(t); }); }},
      {"validateDeviceId", QStringLiteral("viewer-device-1"),
       [](const QString &t) { return passes([&] { validateDeviceId(t); }); }},
      {"validateConfirmationCode", QStringLiteral("123456"),
       [](const QString &t) { return passes([&] { validateConfirmationCode(t); }); }},
      {"isConfirmationCode", QStringLiteral("123456"), [](const QString &t) { return isConfirmationCode(t); }},
      {"validatePairingSecret", kIdentifier,
       [](const QString &t) { return passes([&] { validatePairingSecret(t); }); }},
      {"validateProof", kToken, [](const QString &t) { return passes([&] { validateProof(t); }); }},
      {"validateAccessToken (pair credential)", kToken,
       [](const QString &t) { return passes([&] { validateAccessToken(t); }); }},
      {"parseRfc3339Utc", QStringLiteral("2026-12-13T12:00:00Z"),
       [](const QString &t) { return parseRfc3339Utc(t).has_value(); }},
      {"MotionDetectionZone::isValidId", QStringLiteral("zone-1"),
       [](const QString &t) { return MotionDetectionZone::isValidId(t); }},
      {"media item id", QStringLiteral("m_") + QString(32, QLatin1Char('a')),
       [](const QString &t) { return C::isValidId(t); }},
      {"media camera id", QStringLiteral("camera-1"), [](const QString &t) { return C::isValidCameraId(t); }},
      {"media digest", QString(64, QLatin1Char('a')), [](const QString &t) { return C::isValidSha256Digest(t); }},
      {"media key id", QString(32, QLatin1Char('0')), [](const QString &t) { return C::isValidEncryptionKeyId(t); }},
      {"imported camera id", QStringLiteral("portable-import:") + QString(64, QLatin1Char('a')),
       [](const QString &t) { return isPortableArchiveImportedCameraId(t); }},
      // security
      {"keychain key", QStringLiteral("quillfence.a.v1"), keychainKeyAccepted},
      {"installation id", QStringLiteral("qf_") + kToken, storedInstallationIdAccepted},
      {"camera connection audience", QStringLiteral("quillfence-control-plane"), connectionAudienceAccepted},
      {"recovery base64url", kIdentifier,
       [](const QString &t) { return passes([&] { decodeCanonicalRecoveryBase64Url(t, 16); }); }},
      // network
      {"validateControlPlaneIdentifier", kIdentifier,
       [](const QString &t) { return passes([&] { validateControlPlaneIdentifier(t, "x"); }); }},
      {"validateControlPlaneAccessToken", kToken,
       [](const QString &t) { return passes([&] { validateControlPlaneAccessToken(t); }); }},
      {"validateControlPlaneDeviceLabel", QStringLiteral("Kitchen tablet"),
       [](const QString &t) { return passes([&] { validateControlPlaneDeviceLabel(t); }); }},
      {"isSafeBoundedJsonAudience", QStringLiteral("quillfence-control-plane"),
       [](const QString &t) { return isSafeBoundedJsonAudience(t); }},
      {"review user name", QStringLiteral("reviewer@example.test"),
       [](const QString &t) {
         // The password is held at one well-formed value, so the user name decides the result.
         const QByteArray password = kToken.toLatin1();
         return passes(
             [&] { validateControlPlaneReviewAccessCredentials(t, SecretBytes(password.begin(), password.end())); });
       }},
      {"pair id of a relay lease", QStringLiteral("abcdefgh12345678ABCDEFGH"),
       [](const QString &t) { return passes([&] { pairIceSessionId(t); }); }},
      {"transfer relay session id", kIdentifier,
       [](const QString &t) { return passes([&] { transfer_detail::validateTransferRelaySessionId(t); }); }},
      {"enrollment relay session id", kIdentifier, enrollmentRelayAccepted},
      {"pairing service error code", QStringLiteral("pair_not_found"), pairingErrorCodeKept},
      {"pairing service retry-after", QStringLiteral("30"), retryAfterKept},
      {"ICE server port", QStringLiteral("stun:stun.example.net:3478"), iceListAccepts},
      {"signalling nonce", QStringLiteral("hb-1"), signalingNonceAccepted},
      // pairing
      {"pairing offer expiry", QStringLiteral("2026-12-13T12:00:00Z"), pairingOfferAccepts},
      {"manual pairing key", QStringLiteral("QFK1.L.abcdefgh12345678ABCDEFGH.AAECAwQFBgcICQoLDA0ODw.hp1hdjwg00"),
       [](const QString &t) { return passes([&] { PairingTransferPayload::decode(t); }); }},
      // webrtc
      {"engine ICE server URL", QStringLiteral("stun:stun.example.net:3478"), engineIceAccepts},
      // storage
      {"archive transaction token", QString(32, QLatin1Char('a')),
       [](const QString &t) { return archive_txn::isToken(t); }},
      {"playback range", QStringLiteral("bytes=0-9"),
       [](const QString &t) { return playback_http::resolveRange({t.toLatin1()}, 100).has_value(); }},
      // media
      {"remote camera command id", kIdentifier,
       [](const QString &t) { return remote_camera_control::isValidCommandId(t); }},
      // presentation
      {"motion percent", QStringLiteral("12.5"),
       [](const QString &t) { return parseMotionPercentText(t).has_value(); }},
      {"motion integer", QStringLiteral("12"),
       [](const QString &t) { return parseMotionIntegerText(t, 0, 100).has_value(); }},
      // app
      {"control-plane audience", QStringLiteral("quillfence-control-plane"),
       [](const QString &t) { return configurationAccepts(QStringLiteral("https://control.example.net"), t); }},
      {"server URL port", QStringLiteral("8443"),
       [](const QString &t) {
         // The sample is the port alone and is appended last, so the added break directly follows
         // the digits: 8443 plus a line feed ends the URL with both. The audience is held at its
         // valid value.
         return configurationAccepts(QStringLiteral("https://control.example.net:") + t,
                                     QStringLiteral("quillfence-control-plane"));
       }},
      {"server URL scheme", QStringLiteral("https"),
       [](const QString &t) {
         // Here the break falls in the middle of the text, between the scheme and the colon. A
         // parser that trimmed it would still return a value, so the parsed scheme is also
         // compared with the sample. The first operand guards the dereference in the second, which
         // is skipped when parsing fails.
         return ServerUri::parse(t + QStringLiteral("://control.example.net")).has_value() &&
                ServerUri::parse(t + QStringLiteral("://control.example.net"))->scheme == t;
       }},
  };
}

TEST(TrailingLineBreakTest, EveryValidatorRefusesItsValueWithATrailingLineBreak) {
  for (const Row &row : rows()) {
    // Attaches the validator's name to each failure in this iteration, since the assertions below
    // are the same for all rows.
    SCOPED_TRACE(row.validator);
    // This positive check comes first because the refusals prove nothing without it: a broken
    // sample or a changed fixed argument would be refused with or without a line break.
    EXPECT_TRUE(row.accepts(row.valid)) << "the valid sample is refused";
    for (const char *tail : {"\n", "\r\n", "\r"}) {
      // The nested choice prints the tail as visible escapes. For the two-character tail, tail[1]
      // is a line feed and so non-zero. For the others, tail[1] is the terminating zero, which is
      // still within the literal, and tail[0] tells them apart: a lone carriage return fails both
      // tests and takes the last branch.
      EXPECT_FALSE(row.accepts(row.valid + QLatin1String(tail))) << "accepted with "
                                                                 << (tail[1]           ? "\\r\\n"
                                                                     : tail[0] == '\n' ? "\\n"
                                                                                       : "\\r");
    }
  }
}

}  // namespace
}  // namespace qf
