/*
 * Builds the request that enrolls a camera under a name and public key, and checks the answers to
 * enrollment and revocation. A request begins as an intent, name plus key, which can be written as
 * canonical text and read back later. An idempotency key is added through a copy and must be
 * present before toJson can produce the body to send. The answer parsers compare the echoed values
 * with the caller's before building a result, and the constructors then validate the fields.
 */
#include "network/spaces/camera_enrollment_wire.h"

#include "network/spaces/authorized_camera_snapshot.h"
#include "network/spaces/spaces_wire_fields.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/identity/camera_device_identity.h"

namespace qf {
namespace {

// Rebuilds the key from the nested object of a stored intent. The shape and types are checked
// before any decoding, all under a single error code.
ControlPlanePublicKeyInput enrollmentKeyFromIntent(const Json &deviceKey) {
  const ControlPlaneProtocolException invalid("invalid_intent_payload");
  requireExactKeys(deviceKey, {"publicKeySpki", "fingerprintSha256", "label"}, invalid);
  const QString spki = requireField<QString>(deviceKey, "publicKeySpki", invalid);
  const QString fingerprint = requireField<QString>(deviceKey, "fingerprintSha256", invalid);
  const QString label = requireField<QString>(deviceKey, "label", invalid);
  try {
    // 32 and 91 are the lengths after decoding; before any padding that is 43 and 122 characters
    // of text.
    return ControlPlanePublicKeyInput(decodeCanonicalBase64Url(fingerprint, "invalid_intent_payload", 32), label,
                                      decodeCanonicalBase64Url(spki, "invalid_intent_payload", 91));
  } catch (const ControlPlaneProtocolException &) {
    // The key's constructor can throw codes of its own. Replacing them means a caller reading an
    // intent sees "invalid_intent_payload" for any protocol error in the key; other exception
    // types pass through.
    throw invalid;
  }
}

}  // namespace

// The label is a fixed constant here, whereas fromPublicIdentity lets the caller choose it.
ControlPlanePublicKeyInput controlPlanePublicKeyInputFromCameraIdentity(const CameraDeviceIdentity &identity) {
  return ControlPlanePublicKeyInput(identity.fingerprintSha256(), QString::fromLatin1(kCameraKeyLabel),
                                    identity.publicKeySpki());
}

ControlPlaneCameraEnrollmentRequest::ControlPlaneCameraEnrollmentRequest(QString name,
                                                                         ControlPlanePublicKeyInput deviceKey,
                                                                         std::optional<QString> idempotencyKey)
    : name_(std::move(name)), deviceKey_(std::move(deviceKey)), idempotencyKey_(std::move(idempotencyKey)) {
  validateControlPlaneEnrollmentText(name_);
  // An absent key is allowed at this stage, but one that is present must decode to 32 bytes. The
  // decoded bytes are not kept.
  if (idempotencyKey_) decodeCanonicalBase64Url(*idempotencyKey_, "invalid_idempotency_key", 32);
}

ControlPlaneCameraEnrollmentRequest ControlPlaneCameraEnrollmentRequest::fromPublicIdentity(
    const QByteArray &fingerprintSha256, const QString &label, const QString &name, const QByteArray &publicKeySpki) {
  return ControlPlaneCameraEnrollmentRequest(name, ControlPlanePublicKeyInput(fingerprintSha256, label, publicKeySpki));
}

ControlPlaneCameraEnrollmentRequest ControlPlaneCameraEnrollmentRequest::fromIdentity(
    const CameraDeviceIdentity &identity, const QString &name) {
  return ControlPlaneCameraEnrollmentRequest(name, controlPlanePublicKeyInputFromCameraIdentity(identity));
}

// Rewrites the parsed JSON and compares it with the input, so one intent has just one accepted
// text. A payload with a space after a colon parses well, but is rewritten without it and refused.
// The name is validated by the request's constructor, outside the translation that key errors get,
// so a bad name keeps its own code.
ControlPlaneCameraEnrollmentRequest ControlPlaneCameraEnrollmentRequest::fromCanonicalIntentPayload(
    const QString &text) {
  const ControlPlaneProtocolException invalid("invalid_intent_payload");
  const auto decoded = parseStrictJson(text.toUtf8());
  // The empty result has to be ruled out first, because the second test dereferences it.
  if (!decoded || !decoded->is_object()) throw invalid;
  requireExactKeys(*decoded, {"name", "deviceKey"}, invalid);
  // Only the exact text this system writes is accepted: same member order, no whitespace.
  if (QString::fromStdString(writeCanonicalJson(*decoded)) != text) throw invalid;
  const QString name = requireField<QString>(*decoded, "name", invalid);
  ControlPlanePublicKeyInput key = enrollmentKeyFromIntent(requireField<JsonObject>(*decoded, "deviceKey", invalid));
  // The request comes back without an idempotency key, so withIdempotencyKey has to follow before
  // toJson.
  return ControlPlaneCameraEnrollmentRequest(name, std::move(key));
}

// Leaves this request unchanged and returns a validated copy; a key that was already set is
// replaced.
ControlPlaneCameraEnrollmentRequest ControlPlaneCameraEnrollmentRequest::withIdempotencyKey(const QString &key) const {
  return ControlPlaneCameraEnrollmentRequest(name_, deviceKey_, key);
}

// Leaves out the idempotency key, so the intent text stays the same whichever key is used to send
// it. The members must match the key list in fromCanonicalIntentPayload, or text written here
// could no longer be read back.
Json ControlPlaneCameraEnrollmentRequest::intentJson() const {
  Json intent = Json::object();
  intent["name"] = name_.toStdString();
  intent["deviceKey"] = deviceKey_.toJson();
  return intent;
}

QString ControlPlaneCameraEnrollmentRequest::canonicalIntentPayload() const {
  return QString::fromStdString(writeCanonicalJson(intentJson()));
}

Json ControlPlaneCameraEnrollmentRequest::toJson() const {
  if (!idempotencyKey_) throw ControlPlaneProtocolException("missing_idempotency_key");
  Json body = Json::object();
  body["idempotencyKey"] = idempotencyKey_->toStdString();
  // Kept in a named variable because items() only refers to the object; looping over a temporary's
  // items would leave that reference dangling. No member can overwrite "idempotencyKey", as the
  // intent holds just "name" and "deviceKey".
  const Json intent = intentJson();
  for (const auto &[key, value] : intent.items()) body[key] = value;
  return body;
}

// Constant text, so it does not even show whether an idempotency key has been set.
std::string ControlPlaneCameraEnrollmentRequest::printed() const {
  return "ControlPlaneCameraEnrollmentRequest(idempotencyKey: [REDACTED], name: [REDACTED], deviceKey: [REDACTED], "
         "role: camera)";
}

ControlPlaneCameraEnrollmentResult::ControlPlaneCameraEnrollmentResult(QString cameraId, QString deviceKeyId,
                                                                       QString spaceId, QString name, qint64 revision)
    : cameraId_(std::move(cameraId)),
      deviceKeyId_(std::move(deviceKeyId)),
      spaceId_(std::move(spaceId)),
      name_(std::move(name)),
      revision_(revision) {
  validateControlPlaneIdentifier(cameraId_, "invalid_camera_id");
  validateControlPlaneIdentifier(deviceKeyId_, "invalid_device_key_id");
  validateControlPlaneIdentifier(spaceId_, "invalid_space_id");
  validateControlPlaneEnrollmentText(name_);
  detail::validateRevision(revision_, "invalid_camera_revision");
}

std::string ControlPlaneCameraEnrollmentResult::printed() const {
  return "ControlPlaneCameraEnrollmentResult(cameraId: [REDACTED], deviceKeyId: [REDACTED], spaceId: [REDACTED], "
         "name: [REDACTED], revision: " +
         std::to_string(revision_) + ", role: camera)";
}

ControlPlaneCameraRevocation::ControlPlaneCameraRevocation(QString spaceId, QString cameraId, qint64 cameraRevision,
                                                           bool replayed)
    : spaceId_(std::move(spaceId)),
      cameraId_(std::move(cameraId)),
      cameraRevision_(cameraRevision),
      replayed_(replayed) {
  validateControlPlaneIdentifier(spaceId_, "invalid_space_id");
  validateControlPlaneIdentifier(cameraId_, "invalid_camera_id");
  detail::validateRevision(cameraRevision_, "invalid_camera_revision");
}

std::string ControlPlaneCameraRevocation::printed() const {
  return "ControlPlaneCameraRevocation(spaceId: [REDACTED], cameraId: [REDACTED], cameraRevision: " +
         std::to_string(cameraRevision_) + ", replayed: " + (replayed_ ? "true" : "false") + ")";
}

ControlPlaneCameraEnrollmentResult parseCameraEnrollmentResult(const Json &response, const QString &spaceId,
                                                               const QString &requestedName) {
  spaces_wire::requireShape(response, {"cameraId", "deviceKeyId", "spaceId", "name", "revision"});
  const QString echoedSpace = requireText(response, "spaceId", 64, invalidWireField);
  const QString name = requireText(response, "name", 256, invalidWireField);
  // The name must come back exactly as requested: "Door" answered as "door" is refused.
  if (echoedSpace != spaceId || name != requestedName) {
    throw ControlPlaneProtocolException("camera_enrollment_scope_mismatch");
  }
  // Camera id and device key id are assigned by the answer, so there is nothing to compare them
  // with; the constructor checks only their form.
  return ControlPlaneCameraEnrollmentResult(requireText(response, "cameraId", 64, invalidWireField),
                                            requireText(response, "deviceKeyId", 64, invalidWireField), echoedSpace,
                                            name, spaces_wire::integer(response, "revision"));
}

// The upper bound is exclusive because a revocation raises the revision by one: with a maximum of
// M, M - 1 is accepted and becomes M, while M has no successor. parseCameraRevocation adds the one
// without calling this check, so its argument has to be in this range already.
void validateExpectedCameraRevision(qint64 expectedCameraRevision) {
  if (expectedCameraRevision < 1 || expectedCameraRevision >= kMaxControlPlaneRevision) {
    throw ControlPlaneProtocolException("invalid_camera_revision");
  }
}

ControlPlaneCameraRevocation parseCameraRevocation(const Json &response, const QString &spaceId,
                                                   const QString &cameraId, qint64 expectedCameraRevision) {
  spaces_wire::requireShape(response, {"spaceId", "cameraId", "status", "cameraRevision", "replayed"});
  const QString echoedSpace = requireText(response, "spaceId", 64, invalidWireField);
  const QString echoedCamera = requireText(response, "cameraId", 64, invalidWireField);
  const qint64 revision = spaces_wire::integer(response, "cameraRevision");
  // The answer must carry the next revision: when 4 was expected before the revocation, only 5
  // passes, and 4 or 6 is a mismatch. This holds for a replayed answer as well, since "replayed"
  // is only reported and never relaxes the comparison.
  if (echoedSpace != spaceId || echoedCamera != cameraId ||
      requireField<QString>(response, "status", invalidWireField) != QStringLiteral("revoked") ||
      revision != expectedCameraRevision + 1) {
    throw ControlPlaneProtocolException("camera_revocation_scope_mismatch");
  }
  return ControlPlaneCameraRevocation(echoedSpace, echoedCamera, revision, spaces_wire::flag(response, "replayed"));
}

}  // namespace qf
