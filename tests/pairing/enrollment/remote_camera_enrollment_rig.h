/*
 * Builds two devices against one local test server, pairs them and gives each an enrollment
 * controller. SetUp starts the server before it builds the devices, because each takes the
 * server's origin and trusted authorities in its constructor, and then signs the owner in. A test
 * calls pairForEnrollment and passes the credentials and two channels to makeControllers, then
 * starts both sides itself, or has startIntercepted do all of that over the in-process relay. The
 * callbacks given to the controllers write the fixture's counters, so disposeControllers has to
 * finish while the fixture is alive.
 */
#pragma once
// Two installations for remote camera enrollment, each with its own keychain file and keys, over the
// local service: the control plane over the real client and, for the channel, either the real relay
// or an in-process relay that adds the sender's origin like the real one and lets a test alter a
// message in flight.
#include "pairing/enrollment/remote_camera_enrollment_controller.h"

#include "control_plane_service/control_plane_test_service.h"
#include "core/async/wait_for_task.h"
#include "network/durable_camera/camera_revocation_service.h"
#include "network/durable_camera/control_plane_durable_camera_service.h"
#include "network/pairing/pairing_api_client.h"
#include "network/wire/canonical_base64url.h"
#include "pairing/intercepting_signaling_relay.h"
#include "security/camera/camera_connection_session.h"
#include "security/camera/camera_enrollment_attempt.h"
#include "security/camera/camera_revocation_attempt.h"
#include "security/camera/local_camera_decommission_attempt.h"
#include "security/camera/viewer_live_session_attempt.h"
#include "security/crypto/sha256.h"
#include "security/identity/camera_device_identity_repository.h"
#include "support/camera_record_vaults.h"
#include "support/control_plane_client_stack.h"
#include "support/control_plane_outcome.h"
#include "support/file_backed_keychain.h"
#include "support/test_helpers.h"

#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

namespace qf::testing {

// The outcome of a port call: its own failures by code, the others as the control-plane helper names them.
template <typename T>
inline std::string enrollmentPortOutcome(QCoro::Task<T> task) {
  // Text from the helper, such as "ok" or "api:...", passes through unchanged. Only a
  // RemoteCameraEnrollmentException that leaves it gets the prefix, so a refused proof reads
  // "port:invalid_camera_proof".
  try {
    return controlPlaneOutcome(std::move(task));
  } catch (const RemoteCameraEnrollmentException &error) {
    return "port:" + error.code();
  }
}

// 43 characters is the unpadded base64url length of 32 bytes: 43 * 6 = 258 bits, two more than
// needed. The closing 'A' leaves those two spare bits zero, which keeps the text canonical.
inline const QString kEnrollmentProof = QString(42, QLatin1Char('Q')) + QLatin1Char('A');

// One installation: its keychain file, the account stack and the camera records over it.
struct EnrollmentDevice {
  // The lambdas capture this, so a device must stay at its address; the fixture therefore holds
  // its devices by unique_ptr and swaps the pointers, not the objects.
  EnrollmentDevice(const QString &keychainPath, testing::ControlPlaneTestService &server)
      : stack(std::make_unique<testing::FileBackedKeychain>(keychainPath), server.origin(),
              server.trustedAuthorities()),
        vaults(stack.store),
        durable(vaults.durableDependencies(stack, [this] { return stack.makeClient(); })),
        cameraPort(vaults.cameraIdentities, vaults.enrollments, vaults.connections,
                   [this] { return stack.makeClient(); }),
        ownerPort(durable, stack.identities) {}

  // Members are initialised in this order: the vaults need the stack's store, durable needs both,
  // and the ports need vaults, durable and stack. Reordering them would use members before they
  // exist.
  ControlPlaneClientStack stack;
  CameraRecordVaults vaults;
  ControlPlaneDurableCameraService durable;
  SecureRemoteCameraEnrollmentCameraPort cameraPort;
  ControlPlaneRemoteCameraEnrollmentOwnerPort ownerPort;
};

// The in-process relay over the enrollment channel, for the pair the test set up.
class InterceptingEnrollmentRelay : public InterceptingSignalingRelay<RemoteCameraEnrollmentSignaling> {
 public:
  // 22 characters is the unpadded base64url length of 16 bytes; the last one carries four spare
  // bits, which 'A' leaves zero.
  InterceptingEnrollmentRelay() : InterceptingSignalingRelay(QString(21, 'z') + "A") {}
  // The camera's channel drops and comes back, as after a network change.
  void reconnectCamera() { reconnect(PairingRole::camera); }
  // Filled by startIntercepted from the camera's credential, for tests that build a receipt by
  // hand; a relay constructed directly leaves it empty.
  QString pairId;
};

class RemoteCameraEnrollmentRig : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT here skips the test body but still runs TearDown, which is why
    // disposeControllers checks its pointers for null.
    ASSERT_TRUE(server_.listen());
    ASSERT_TRUE(dir_.isValid());
    owner_ = std::make_unique<EnrollmentDevice>(dir_.filePath("owner.json"), server_);
    camera_ = std::make_unique<EnrollmentDevice>(dir_.filePath("camera.json"), server_);
    auto request =
        waitForTask(owner_->stack.ownerRequest(QStringLiteral("Ada"), QStringLiteral("Home"), QStringLiteral("UTC")));
    // Only the owner's device gets an account. The camera's device starts without one and gains
    // its records through the enrollment under test.
    waitForTask(owner_->stack.service.bootstrapOwnerOrResume(request));
    session_ = waitForTask(owner_->stack.service.authenticateEnrollment());
    PairingApiClientOptions options;
    options.httpClient = BoundedJsonHttpClient::withTrustedAuthorities(server_.trustedAuthorities());
    pairing_ = std::make_unique<PairingApiClient>(false, server_.baseUri(), std::move(options));
  }

  // A confirmed pairing for camera enrollment: the camera's and the viewer's credentials.
  std::pair<PairCredential, PairCredential> pairForEnrollment() {
    // Every call below must carry the same purpose. The viewer confirms first and fetches its
    // credential by polling once the camera has confirmed too; the camera, confirming second,
    // finds its credential in that reply.
    const auto purpose = PairingPurpose::cameraEnrollment;
    const auto offer = waitForTask(pairing_->createOffer(QStringLiteral("qf_camera"), kEnrollmentProof, purpose));
    const auto joined = waitForTask(
        pairing_->joinOffer(offer.pairId, QStringLiteral("qf_owner"), offer.pairingSecret, kEnrollmentProof, purpose));
    waitForTask(pairing_->confirm(offer.pairId, QStringLiteral("qf_owner"), PairingRole::viewer, kEnrollmentProof,
                                  joined.confirmationCode, purpose));
    const auto camera = waitForTask(pairing_->confirm(offer.pairId, QStringLiteral("qf_camera"), PairingRole::camera,
                                                      kEnrollmentProof, joined.confirmationCode, purpose));
    const auto viewer = waitForTask(
        pairing_->pollStatus(offer.pairId, QStringLiteral("qf_owner"), PairingRole::viewer, kEnrollmentProof, purpose));
    // The order is camera first, viewer second, and makeControllers relies on it. Both optionals
    // must be filled by now.
    return {*camera.credential, *viewer.credential};
  }

  std::unique_ptr<RemoteCameraEnrollmentSignaling> relaySignaling(const PairCredential &credential) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(server_.trustedAuthorities());
    SignalingClientCollaborators collaborators;
    collaborators.socketFactory = nativeSignalingSocketFactory(tls);
    // A constant in place of a random draw keeps the client's behaviour the same from run to run.
    collaborators.randomUnit = [] { return 0.5; };
    return std::make_unique<NativeRemoteCameraEnrollmentSignaling>(
        std::make_unique<SignalingClient>(server_.baseUri(), credential, false, std::move(collaborators)));
  }

  // Takes ownership of both channels and only builds the controllers; the caller starts them. The
  // revocation callbacks count calls and do not contact the pairing service.
  void makeControllers(std::unique_ptr<RemoteCameraEnrollmentSignaling> cameraChannel,
                       std::unique_ptr<RemoteCameraEnrollmentSignaling> ownerChannel,
                       const std::pair<PairCredential, PairCredential> &credentials,
                       const QString &cameraName = QStringLiteral("Porch")) {
    cameraController_ = RemoteCameraEnrollmentController::camera(
        cameraName, camera_->cameraPort, credentials.first, QStringLiteral("Porch key"),
        [this]() -> QCoro::Task<> {
          ++cameraRevocations_;
          co_return;
        },
        std::move(cameraChannel));
    ownerController_ = RemoteCameraEnrollmentController::viewer(
        credentials.second, owner_->ownerPort,
        [this]() -> QCoro::Task<> {
          ++ownerRevocations_;
          if (failOwnerRevocation_) throw std::runtime_error("pairing service unreachable");
          co_return;
        },
        std::move(ownerChannel));
  }

  // Starts both sides over the in-process relay.
  InterceptingEnrollmentRelay &startIntercepted() {
    // Replaces the relay and both controllers of an earlier round, so a test that calls this again
    // disposes the old controllers first. The returned reference lasts until the next call.
    relay_ = std::make_unique<InterceptingEnrollmentRelay>();
    const auto credentials = pairForEnrollment();
    relay_->pairId = credentials.first.pairId();
    makeControllers(relay_->end(credentials.first.deviceId(), PairingRole::camera),
                    relay_->end(credentials.second.deviceId(), PairingRole::viewer), credentials);
    waitForTask(cameraController_->start());
    waitForTask(ownerController_->start());
    return *relay_;
  }

  bool reaches(RemoteCameraEnrollmentController &controller, RemoteCameraEnrollmentPhase phase) {
    return testing::processUntil([&] { return controller.state().phase == phase; });
  }

  // May be called repeatedly, since a reset pointer is skipped; tests use it mid-way to end a
  // round. Disposing can itself call the revocation callbacks, so the counters may rise here.
  void disposeControllers() {
    if (cameraController_) waitForTask(cameraController_->dispose());
    if (ownerController_) waitForTask(ownerController_->dispose());
    cameraController_.reset();
    ownerController_.reset();
  }

  void TearDown() override { disposeControllers(); }

  // Destruction runs in reverse order: controllers go first, then the relay, the devices, the
  // directory with their keychain files, and last the server they talk to.
  testing::ControlPlaneTestService server_;
  QTemporaryDir dir_;
  std::unique_ptr<EnrollmentDevice> owner_;
  std::unique_ptr<EnrollmentDevice> camera_;
  std::optional<AccountSession> session_;
  std::unique_ptr<PairingApiClient> pairing_;
  std::unique_ptr<InterceptingEnrollmentRelay> relay_;
  std::unique_ptr<RemoteCameraEnrollmentController> cameraController_;
  std::unique_ptr<RemoteCameraEnrollmentController> ownerController_;
  // These add up over the whole test; startIntercepted does not reset them.
  int cameraRevocations_ = 0;
  int ownerRevocations_ = 0;
  bool failOwnerRevocation_ = false;
};

}  // namespace qf::testing
