#pragma once
// The camera side of motion alerts against the local service: the real client, a scope loader over
// the enrolled camera (which a test may re-enrol or un-enrol) and the durable outbox over a
// file-backed keychain that a "restarted" outbox reads again. Test-only.
#include "motion_alert_fixture.h"
#include "network/motion_alerts/motion_alert_outbox.h"
#include "security/store/platform_secret_store.h"

#include <functional>
#include <memory>
#include <optional>

namespace qf::testing {

template <typename T>
QCoro::Task<std::optional<T>> ready(T value) {
  co_return std::move(value);
}

class MotionAlertCameraRig : public MotionAlertFixture {
 protected:
  void SetUp() override {
    MotionAlertFixture::SetUp();
    keychainPath_ = dir_.filePath("camera.json");
    restart();
  }

  // A fresh set of camera objects over the same keychain file, as after a crash.
  void restart() {
    outbox_.reset();
    loader_.reset();
    client_ = client([this] { return nowMs(); });
    store_ = std::make_unique<PlatformSecretStore>(std::make_unique<FileBackedKeychain>(keychainPath_));
    loader_ = std::make_unique<QuillfenceCameraMotionAlertRuntimeScopeLoader>(
        [this]() -> QCoro::Task<std::optional<CameraEnrollment>> {
          if (!enrolled_) co_return std::nullopt;
          co_return enrollment();
        },
        [this] { return ready<CameraDeviceIdentity>(*camera_); });
    outbox_ = std::make_unique<QuillfenceCameraMotionAlertOutbox>(
        server_.origin(), *loader_, *store_,
        [this](ControlPlaneMotionAlertPublishAttempt a, const CameraDeviceIdentity &identity) {
          if (beforeSend_) beforeSend_();
          return client_->publish(std::move(a), identity);
        },
        [this] { return nowMs(); });
  }

  qint64 nowMs() const { return server_.nowEpochMs() + clockOffsetMs_; }

  CameraEnrollment enrollment() const {
    return CameraEnrollment(accountId_, spaceId_, cameraId_, revision_, cameraDeviceKeyId_,
                            camera_->fingerprintSha256(), QByteArray(32, intent_));
  }
  QuillfenceCameraMotionAlertRuntimeScope scope() { return *waitForTask(loader_->load()); }

  ControlPlaneMotionAlertPublishAttempt attemptAged(qint64 ageMs) const {
    return client_->createPublishAttempt(cameraId_, revision_, camera_->fingerprintSha256(), cameraDeviceKeyId_,
                                         QDateTime::fromMSecsSinceEpoch(nowMs() - ageMs, Qt::UTC), spaceId_);
  }

  std::optional<Json> stored() {
    auto value = waitForTask(store_->read(QString::fromLatin1(QuillfenceCameraMotionAlertOutbox::kStorageKey)));
    if (!value) return std::nullopt;
    return parseStrictJson(QByteArray(reinterpret_cast<const char *>(value->data()), value->size()));
  }
  int storedCount() {
    const auto value = stored();
    return value ? static_cast<int>((*value)["attempts"].size()) : 0;
  }
  int serverAlerts() { return static_cast<int>(server_.motionAlerts().alertsOf(spaceId_).size()); }

  QString keychainPath_;
  std::unique_ptr<ControlPlaneMotionAlertClient> client_;
  std::unique_ptr<PlatformSecretStore> store_;
  std::unique_ptr<QuillfenceCameraMotionAlertRuntimeScopeLoader> loader_;
  std::unique_ptr<QuillfenceCameraMotionAlertOutbox> outbox_;
  qint64 clockOffsetMs_ = 0;
  qint64 revision_ = 1;
  char intent_ = 'i';
  bool enrolled_ = true;
  // Runs as each attempt is handed to the client.
  std::function<void()> beforeSend_;
};

}  // namespace qf::testing
