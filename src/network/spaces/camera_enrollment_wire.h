#pragma once
// What an owner sends to enroll a camera's key in a Space and what enrollment and revocation answer:
// the request with its canonical intent text (what a durable attempt stores and rebuilds the request
// from), the enrollment result and the revocation. Immutable; every failure is a
// ControlPlaneProtocolException. Printed forms show revisions and flags only. Any thread.
#include "core/strict_json.h"
#include "network/wire/canonical_p256_public_key.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>

namespace qf {

class CameraDeviceIdentity;

inline constexpr const char *kCameraKeyLabel = "Quillfence camera key";

// The camera identity's public key and fingerprint, labelled "Quillfence camera key".
ControlPlanePublicKeyInput controlPlanePublicKeyInputFromCameraIdentity(const CameraDeviceIdentity &identity);

class ControlPlaneCameraEnrollmentRequest {
 public:
  // "invalid_camera_name" unless the name is enrollment text; "invalid_idempotency_key" unless the key
  // is canonical base64url of 32 bytes.
  ControlPlaneCameraEnrollmentRequest(QString name, ControlPlanePublicKeyInput deviceKey,
                                      std::optional<QString> idempotencyKey = std::nullopt);
  static ControlPlaneCameraEnrollmentRequest fromPublicIdentity(const QByteArray &fingerprintSha256,
                                                                const QString &label, const QString &name,
                                                                const QByteArray &publicKeySpki);
  static ControlPlaneCameraEnrollmentRequest fromIdentity(const CameraDeviceIdentity &identity, const QString &name);
  // Exactly the compact text canonicalIntentPayload() writes ("invalid_intent_payload"; a name that
  // is not enrollment text is "invalid_camera_name").
  static ControlPlaneCameraEnrollmentRequest fromCanonicalIntentPayload(const QString &text);

  const QString &name() const { return name_; }
  const ControlPlanePublicKeyInput &deviceKey() const { return deviceKey_; }
  const std::optional<QString> &idempotencyKey() const { return idempotencyKey_; }
  ControlPlaneCameraEnrollmentRequest withIdempotencyKey(const QString &key) const;

  // {"name","deviceKey":{"publicKeySpki","fingerprintSha256","label"}}.
  Json intentJson() const;
  QString canonicalIntentPayload() const;
  // "idempotencyKey" first, then the intent's members ("missing_idempotency_key" without a key).
  Json toJson() const;
  std::string printed() const;

 private:
  QString name_;
  ControlPlanePublicKeyInput deviceKey_;
  std::optional<QString> idempotencyKey_;
};

class ControlPlaneCameraEnrollmentResult {
 public:
  ControlPlaneCameraEnrollmentResult(QString cameraId, QString deviceKeyId, QString spaceId, QString name,
                                     qint64 revision);
  const QString &cameraId() const { return cameraId_; }
  const QString &deviceKeyId() const { return deviceKeyId_; }
  const QString &spaceId() const { return spaceId_; }
  const QString &name() const { return name_; }
  qint64 revision() const { return revision_; }
  std::string printed() const;

 private:
  QString cameraId_;
  QString deviceKeyId_;
  QString spaceId_;
  QString name_;
  qint64 revision_;
};

class ControlPlaneCameraRevocation {
 public:
  ControlPlaneCameraRevocation(QString spaceId, QString cameraId, qint64 cameraRevision, bool replayed);
  const QString &spaceId() const { return spaceId_; }
  const QString &cameraId() const { return cameraId_; }
  qint64 cameraRevision() const { return cameraRevision_; }
  bool replayed() const { return replayed_; }
  std::string printed() const;

 private:
  QString spaceId_;
  QString cameraId_;
  qint64 cameraRevision_;
  bool replayed_;
};

// The enrollment answer must name the requested Space and exactly the request's name
// ("camera_enrollment_scope_mismatch").
ControlPlaneCameraEnrollmentResult parseCameraEnrollmentResult(const Json &response, const QString &spaceId,
                                                               const QString &requestedName);
// 1 to 2,147,483,646: the terminal revision is one more ("invalid_camera_revision").
void validateExpectedCameraRevision(qint64 expectedCameraRevision);
// The revocation answer must echo the Space and camera, say "revoked" and carry the expected
// revision plus one ("camera_revocation_scope_mismatch").
ControlPlaneCameraRevocation parseCameraRevocation(const Json &response, const QString &spaceId,
                                                   const QString &cameraId, qint64 expectedCameraRevision);

}  // namespace qf
