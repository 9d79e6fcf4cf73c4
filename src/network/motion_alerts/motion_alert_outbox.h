#pragma once
// The camera's durable motion-alert outbox: every publish attempt is stored in the keychain before
// it is sent and removed only after a definite outcome, so a time-out, a dropped connection or a
// restart in between leaves it stored, and recoverPending() delivers it again under the same record
// id (the server answers a repeat as a replay, so one motion is one alert). A stored attempt is
// short-lived: an alert older than 299 s is never sent. At most 8 attempts, one keychain record of
// at most 24,576 bytes, every change read back. Every operation of every outbox runs one after
// another on the record's lane. UI thread only.
#include "core/coded_exception.h"
#include "network/motion_alerts/motion_alert_client.h"
#include "network/motion_alerts/motion_alert_wire.h"
#include "security/camera/camera_enrollment.h"
#include "security/identity/camera_device_identity.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace qf {

class CameraDeviceIdentityRepository;
class SecretStore;

enum class QuillfenceMotionAlertOutboxFailure {
  invalidInput,
  secureStorageUnavailable,
  recordCorrupt,
  writeConflict,
  outboxFull,
  scopeUnavailable,
  retryableDelivery,
  ambiguousDelivery,
  definitiveRejection,
  expired,
};
std::string_view motionAlertOutboxFailureName(QuillfenceMotionAlertOutboxFailure failure);

// what(): "QuillfenceMotionAlertOutboxException(<failure>; details: [REDACTED])". details() is the
// server's code behind a delivery failure, when a server answered.
class QuillfenceMotionAlertOutboxException : public CodedException<QuillfenceMotionAlertOutboxFailure> {
 public:
  explicit QuillfenceMotionAlertOutboxException(QuillfenceMotionAlertOutboxFailure failure,
                                                std::optional<std::string> details = std::nullopt);
  const std::optional<std::string> &details() const noexcept { return details_; }

 private:
  std::optional<std::string> details_;
};

// The camera enrollment the outbox works for, with its identity; made only by a scope loader.
class QuillfenceCameraMotionAlertRuntimeScope {
 public:
  const CameraEnrollment &enrollment() const { return enrollment_; }
  const CameraDeviceIdentity &identity() const { return identity_; }
  const std::shared_ptr<const int> &owner() const { return owner_; }
  std::string toString() const { return "QuillfenceCameraMotionAlertRuntimeScope(scope: [REDACTED])"; }

 private:
  friend class QuillfenceCameraMotionAlertRuntimeScopeLoader;
  QuillfenceCameraMotionAlertRuntimeScope(CameraEnrollment enrollment, CameraDeviceIdentity identity,
                                          std::shared_ptr<const int> owner)
      : enrollment_(std::move(enrollment)), identity_(std::move(identity)), owner_(std::move(owner)) {}
  CameraEnrollment enrollment_;
  CameraDeviceIdentity identity_;
  std::shared_ptr<const int> owner_;
};

class QuillfenceCameraMotionAlertRuntimeScopeLoader {
 public:
  using EnrollmentLoader = std::function<QCoro::Task<std::optional<CameraEnrollment>>()>;
  using IdentityLoader = std::function<QCoro::Task<std::optional<CameraDeviceIdentity>>()>;

  QuillfenceCameraMotionAlertRuntimeScopeLoader(EnrollmentLoader loadEnrollment, IdentityLoader loadIdentity);
  // The current durable camera enrollment with its identity, only when their fingerprints agree;
  // any storage error is secureStorageUnavailable.
  QCoro::Task<std::optional<QuillfenceCameraMotionAlertRuntimeScope>> load();
  const std::shared_ptr<const int> &owner() const { return owner_; }

 private:
  EnrollmentLoader loadEnrollment_;
  IdentityLoader loadIdentity_;
  std::shared_ptr<const int> owner_ = std::make_shared<const int>(0);
};

struct QuillfenceMotionAlertOutboxRecoveryReport {
  int pendingCount = 0;
};

// One stored attempt (the keychain form's fields).
struct MotionAlertOutboxRecord {
  QString attemptId;
  QString accountId;
  QString spaceId;
  QString cameraId;
  qint64 cameraRevision = 0;
  QString deviceKeyId;
  QByteArray deviceFingerprintSha256;
  QByteArray enrollmentIntentDigestSha256;
  QByteArray eventKeyDigestSha256;
  qint64 occurredAtEpochMs = 0;
  QString origin;
  QString audience;
  qint64 createdAtEpochMs = 0;
  qint64 expiresAtEpochMs = 0;

  // Checks the invariants, the derived id included; recordCorrupt otherwise.
  void validate() const;
  ControlPlaneMotionAlertPublishAttempt attempt() const;
  QString derivedAttemptId() const;
  Json toJson() const;
  static MotionAlertOutboxRecord fromJson(const Json &record);
  bool identicalTo(const MotionAlertOutboxRecord &other) const;
};

class QuillfenceCameraMotionAlertOutbox {
 public:
  static constexpr const char *kStorageKey = "quillfence.motion_alert.outbox.v1";
  static constexpr int kCapacity = 8;
  static constexpr qint64 kLifetimeMs = 300'000;
  static constexpr qint64 kSkewMs = 30'000;
  static constexpr qint64 kLifetimeStepMs = 1'000;

  using PublishOperation = std::function<QCoro::Task<ControlPlaneMotionAlertPublication>(
      ControlPlaneMotionAlertPublishAttempt, const CameraDeviceIdentity &)>;

  // invalidInput for an authentication origin that cannot bind an attempt. `nowEpochMs` is the UTC
  // clock (the wall clock when empty).
  QuillfenceCameraMotionAlertOutbox(QString authenticationOrigin, QuillfenceCameraMotionAlertRuntimeScopeLoader &scopes,
                                    SecretStore &store, PublishOperation publish,
                                    std::function<qint64()> nowEpochMs = {});
  ~QuillfenceCameraMotionAlertOutbox();

  // Stores (or reuses) the attempt's record and delivers it. A failure is the server's
  // ControlPlaneMotionAlertApiException when one lies behind it, else the outbox exception.
  QCoro::Task<ControlPlaneMotionAlertPublication> publishAttempt(ControlPlaneMotionAlertPublishAttempt attempt,
                                                                 QuillfenceCameraMotionAlertRuntimeScope scope);
  QCoro::Task<QuillfenceMotionAlertOutboxRecoveryReport> recoverPending();
  QCoro::Task<> revokePending();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qf
