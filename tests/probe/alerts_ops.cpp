// Probe operations of motion alerts: a publish attempt's transcript and signed body built by the real
// records, and a feed answer decoded by the real client reader.
#include "core/json_fields.h"
#include "network/motion_alerts/motion_alert_client.h"
#include "network/motion_alerts/motion_alert_wire.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "probe/probe_registry.h"
#include "security/identity/camera_device_identity.h"

#include <optional>

namespace qf::probe::alerts_ops {
namespace {

// A missing member or one of another JSON type ends as ProbeBadRequest, so a malformed probe
// request stays apart from a refusal by the code under test.
QString textOf(const Json &object, const char *key) { return requireField<QString>(object, key, ProbeBadRequest()); }
qint64 integerOf(const Json &object, const char *key) { return requireField<qint64>(object, key, ProbeBadRequest()); }

// bytesOf compares against this exact spelling: the URL-safe alphabet with no trailing '='.
QString encodedOf(const QByteArray &bytes) {
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Canonical unpadded base64url of any length; the empty text is zero bytes.
QByteArray bytesOf(const Json &object, const char *key) {
  const QString text = textOf(object, key);
  // The alphabet is checked before decoding because QByteArray::fromBase64 skips foreign
  // characters by default, so stray ones would silently vanish.
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (!((u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'-' || u == u'_')) {
      throw ProbeBadRequest();
    }
  }
  const QByteArray bytes = QByteArray::fromBase64(text.toLatin1(), QByteArray::Base64UrlEncoding);
  // Encoding the bytes again catches texts that decode but are not canonical. "AB" decodes to the
  // single byte 0x00, which encodes as "AA", so it is a bad request; a lone "A" gives no bytes and
  // fails as well.
  if (encodedOf(bytes) != text) throw ProbeBadRequest();
  return bytes;
}

Json refusal(const std::string &code) { return Json{{"ok", false}, {"code", code}}; }

// Reads the whole request first, then loads the camera key, and only then lets the real record
// judge the field values. A request with both an unusable key and unacceptable fields is therefore
// a bad request, not a protocol refusal.
Json publication(const Json &request) {
  const Json &fields = requireField<JsonObject>(request, "attempt", ProbeBadRequest());
  ControlPlaneMotionAlertPublishAttempt::Fields f;
  f.audience = textOf(fields, "audience");
  f.cameraId = textOf(fields, "cameraId");
  f.cameraRevision = integerOf(fields, "cameraRevision");
  f.deviceFingerprintSha256 = bytesOf(fields, "deviceFingerprintSha256");
  f.deviceKeyId = textOf(fields, "deviceKeyId");
  f.eventKeyDigestSha256 = bytesOf(fields, "eventKeyDigestSha256");
  f.occurredAtUtc = QDateTime::fromMSecsSinceEpoch(integerOf(fields, "occurredAtEpochMs"), Qt::UTC);
  f.origin = textOf(fields, "origin");
  f.spaceId = textOf(fields, "spaceId");
  const QByteArray scalar = bytesOf(request, "cameraPrivateScalar");
  // Optional so that the identity can be built inside the try block below and still be alive when
  // the body is signed.
  std::optional<CameraDeviceIdentity> camera;
  try {
    camera.emplace(AccountDeviceIdentity::fromPrivateScalar(byteView(scalar)));
  } catch (const std::exception &) {
    // A scalar that cannot be loaded is a fault of the request, so it must not look like one of
    // the protocol codes answered below.
    throw ProbeBadRequest();
  }
  try {
    // Only a ControlPlaneProtocolException from restoring or signing becomes an answer with a
    // code; other exceptions leave this function.
    const auto attempt = ControlPlaneMotionAlertPublishAttempt::restore(f);
    const Json body = attempt.createSignedBody(*camera);
    return Json{{"ok", true},
                {"transcript", encodedOf(attempt.transcriptBytes()).toStdString()},
                {"signedBody", encodedOf(writeCanonicalJsonBytes(body)).toStdString()}};
  } catch (const ControlPlaneProtocolException &error) {
    return refusal(error.code());
  }
}

Json alertJson(const ControlPlaneMotionAlert &alert) {
  // Stays null for an alert without media, so the encryptedMedia member is present in each
  // answered alert.
  Json media = nullptr;
  if (alert.encryptedMedia()) {
    media = Json{{"assetId", alert.encryptedMedia()->assetId().toStdString()},
                 {"availableAtEpochMs", alert.encryptedMedia()->availableAtEpochMs()}};
  }
  return Json{{"alertId", alert.alertId().toStdString()},
              {"cameraId", alert.cameraId().toStdString()},
              {"cameraRevision", alert.cameraRevision()},
              {"occurredAtEpochMs", alert.occurredAtEpochMs()},
              {"recordedAtEpochMs", alert.recordedAtEpochMs()},
              {"cursor", alert.cursor().wireValue().toStdString()},
              {"encryptedMedia", media}};
}

Json feedDecode(const Json &request) {
  const std::string text = requireField<std::string>(request, "answer", ProbeBadRequest());
  const QString spaceId = textOf(request, "spaceId");
  const qint64 limit = integerOf(request, "limit");
  const qint64 now = integerOf(request, "nowEpochMs");
  // Keeps the later cast to int from changing the value. Zero and negative limits pass on purpose:
  // -5 reaches the decoder, while 2000000 is a bad request.
  if (limit < -1'000'000 || limit > 1'000'000) throw ProbeBadRequest();
  // Absent and null both mean that there is no cursor; a number, object, array or boolean is a bad
  // request.
  const Json *afterValue = optionalField<JsonValue>(request, "after", ProbeBadRequest());
  if (afterValue && !afterValue->is_null() && !afterValue->is_string()) throw ProbeBadRequest();
  try {
    // The cursor is parsed inside the try block so that its protocol refusal is answered with a
    // code. It comes before the answer text, so a refused cursor wins over invalid JSON.
    std::optional<ControlPlaneMotionAlertCursor> after;
    if (afterValue && afterValue->is_string())
      after = ControlPlaneMotionAlertCursor::fromWire(textOf(request, "after"));
    const std::optional<Json> answer = parseStrictJson(text);
    // Covers text that does not parse as well as a top level that is not an object, such as [].
    if (!answer || !answer->is_object()) return refusal("invalid_json");
    const auto feed = decodeMotionAlertFeed(*answer, spaceId, after, static_cast<int>(limit), now);
    Json alerts = Json::array();
    for (const ControlPlaneMotionAlert &alert : feed.alerts()) alerts.push_back(alertJson(alert));
    return Json{{"ok", true},
                {"spaceId", feed.spaceId().toStdString()},
                {"alerts", alerts},
                {"nextCursor", feed.nextCursor() ? Json(feed.nextCursor()->wireValue().toStdString()) : Json(nullptr)}};
  } catch (const ControlPlaneProtocolException &error) {
    return refusal(error.code());
  }
}

QF_PROBE_OPERATION("alerts.publication", publication);
QF_PROBE_OPERATION("alerts.feed.decode", feedDecode);

}  // namespace
}  // namespace qf::probe::alerts_ops
