/*
 * Starts a local service, bootstraps an owner's account and space through the real client stack,
 * then registers a camera directly with the server. That order matters, because the camera is
 * added under the account and space ids the bootstrap returns. Tests build a client from here,
 * make attempts from the camera's ids and send them to the same server, whose clock dates them.
 * Refusals come back as short strings, so that a test can compare them in one line.
 */
#pragma once
// One owner installation against the local service with an enrolled camera whose P-256 key is held
// here, and the motion-alert client of either side. Test-only.
#include "control_plane_service/control_plane_test_service.h"
#include "core/async/wait_for_task.h"
#include "network/motion_alerts/motion_alert_client.h"
#include "network/transport/bounded_json_http_client.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "security/identity/camera_device_identity.h"
#include "support/control_plane_client_stack.h"
#include "support/file_backed_keychain.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace qf::testing {

// Base64url without padding: 16 bytes become 22 characters and no "=".
inline QString alertB64(const QByteArray &bytes) {
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The code of the motion-alert failure `run` throws, prefixed "api:", "protocol:" or "other:".
inline std::string motionAlertFailure(const std::function<void()> &run) {
  try {
    run();
  } catch (const ControlPlaneMotionAlertApiException &failure) {
    return "api:" + failure.code();
  } catch (const ControlPlaneProtocolException &failure) {
    return "protocol:" + failure.code();
  } catch (const std::exception &failure) {
    return std::string("other:") + failure.what();
  }
  // The value tests compare with when they expect `run` to succeed.
  return "none";
}

class MotionAlertFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.listen());
    ASSERT_TRUE(dir_.isValid());
    owner_ =
        std::make_unique<ControlPlaneClientStack>(std::make_unique<FileBackedKeychain>(dir_.filePath("owner.json")),
                                                  server_.origin(), server_.trustedAuthorities());
    const auto request = waitForTask(owner_->ownerRequest("Ada", "Home", "UTC"));
    const AccountEnrollment enrollment = waitForTask(owner_->service.bootstrapOwnerOrResume(request));
    accountId_ = enrollment.accountId();
    spaceId_ = enrollment.spaceId();
    // A fixed scalar, so the camera has the same key and fingerprint in every run.
    QByteArray scalar(32, 'c');
    scalar[0] = 0x17;
    camera_ = std::make_unique<CameraDeviceIdentity>(AccountDeviceIdentity::fromPrivateScalar(byteView(scalar)));
    // The server receives only the public half; the private key stays in `camera_`, which signs
    // the publishes.
    std::tie(cameraId_, cameraDeviceKeyId_) = server_.spaces().addCamera(
        spaceId_, accountId_, "Porch", camera_->publicKeySpki(), camera_->fingerprintSha256());
  }

  // Without `now`, the option is left as an empty function. Tests that shift time pass their own
  // clock.
  std::unique_ptr<ControlPlaneMotionAlertClient> client(std::function<qint64()> now = {}) const {
    ControlPlaneMotionAlertClientOptions options;
    options.httpClient = BoundedJsonHttpClient::withTrustedAuthorities(server_.trustedAuthorities());
    options.nowEpochMs = std::move(now);
    return std::make_unique<ControlPlaneMotionAlertClient>(false, server_.baseUri(), server_.origin(),
                                                           std::move(options));
  }

  // Each call makes a new attempt, even for the same age. To test a replay, keep the returned
  // object and send it again.
  ControlPlaneMotionAlertPublishAttempt attempt(const ControlPlaneMotionAlertClient &c, qint64 ageMs = 1'000) const {
    return c.createPublishAttempt(cameraId_, 1, camera_->fingerprintSha256(), cameraDeviceKeyId_,
                                  QDateTime::fromMSecsSinceEpoch(server_.nowEpochMs() - ageMs, Qt::UTC), spaceId_);
  }

  SecretBytes accessToken() { return waitForTask(owner_->service.authenticateEnrollment()).accessToken(); }

  // The limit is part of the path, so it must equal that of the fetch whose faults or requests are
  // meant.
  QString feedPath(int limit = 100) const {
    return QStringLiteral("/v1/control-plane/spaces/%1/motion-alerts?limit=%2").arg(spaceId_).arg(limit);
  }
  QString publishPath() const {
    return QStringLiteral("/v1/control-plane/spaces/%1/cameras/%2/motion-alerts").arg(spaceId_, cameraId_);
  }

  // Declared ahead of `owner_` and so destroyed after it, as the owner's stack is built on this
  // server and on a file in `dir_`.
  ControlPlaneTestService server_;
  QTemporaryDir dir_;
  std::unique_ptr<ControlPlaneClientStack> owner_;
  std::unique_ptr<CameraDeviceIdentity> camera_;
  QString accountId_;
  QString spaceId_;
  QString cameraId_;
  QString cameraDeviceKeyId_;
};

}  // namespace qf::testing
