// Every text of every control-plane answer is read as it was sent: each endpoint runs once through the
// real client against the local HTTPS service, its answer is kept, and then the same request is
// answered again with that answer once per text in it (at any depth) with U+FEFF in front. Each must
// be refused as a protocol failure: a leading byte order mark never passes as the canonical value.
#include "control_plane_service/control_plane_test_service.h"
#include "core/async/wait_for_task.h"
#include "core/secure_random_bytes.h"
#include "network/account_devices/account_device_inventory.h"
#include "network/controlplane/account_deletion_wire.h"
#include "network/controlplane/bootstrap_wire.h"
#include "network/controlplane/camera_live_endpoints.h"
#include "network/controlplane/control_plane_api_client.h"
#include "network/controlplane/device_authentication.h"
#include "network/controlplane/space_camera_endpoints.h"
#include "network/household/control_plane_sharing_endpoints.h"
#include "network/wire/canonical_base64url.h"
#include "security/crypto/sha256.h"
#include "security/account/account_enrollment.h"
#include "security/account/account_session.h"
#include "security/identity/camera_device_identity.h"
#include "support/control_plane_client_stack.h"
#include "support/file_backed_keychain.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qf {
namespace {

using testing::ControlPlaneClientStack;
using testing::ControlPlaneFault;
using testing::ControlPlaneTestService;

using ReaderCall = std::function<QCoro::Task<void>(ControlPlaneApiClient &)>;

// The three bytes of U+FEFF in UTF-8. They are invisible when printed, so a reader that strips or
// ignores them would accept a text that differs from what was sent.
const std::string kReaderByteOrderMark = "\xEF\xBB\xBF";

// The pointers of every text in a document, depth first.
void collectReaderTexts(const Json &value, const Json::json_pointer &at, std::vector<Json::json_pointer> &out) {
  // Numbers, booleans and nulls are passed over, and so are the names of members. For
  // {"a":"x","b":[{"c":"y"},1]} the result is /a and /b/0/c.
  if (value.is_string()) out.push_back(at);
  if (value.is_object()) {
    for (const auto &item : value.items()) collectReaderTexts(item.value(), at / item.key(), out);
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) collectReaderTexts(value[i], at / i, out);
  }
}

// Always gives the same key for the same last byte and another key for another byte. The tests use
// 7, 9 and 3 to get separate identities without storing any.
AccountDeviceIdentity readerDeviceIdentity(char last) {
  QByteArray scalar(32, '\x11');
  scalar[31] = last;
  return AccountDeviceIdentity::fromPrivateScalar(byteView(scalar));
}

// Wraps the same kind of key for use as a camera, which signs its own challenges and not those of
// the account.
CameraDeviceIdentity readerCameraIdentity(char last) { return CameraDeviceIdentity(readerDeviceIdentity(last)); }

// A fresh idempotency key on every call. A test that repeats a request has to keep the value,
// since calling this again would make it a different request.
QString readerKey() { return canonicalBase64Url(secureRandomBytes(32)); }

// Starts every test with an enrolled owner and a live session. The endpoints are then called
// through the wire functions on separate clients, so the service's own stored state does not come
// between a test and the answer it is looking at.
class ControlPlaneTextReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.listen());
    ASSERT_TRUE(dir_.isValid());
    stack_ = std::make_unique<ControlPlaneClientStack>(
        std::make_unique<testing::FileBackedKeychain>(dir_.filePath("keychain.json")), server_.origin(),
        server_.trustedAuthorities());
    auto request =
        waitForTask(stack_->ownerRequest(QStringLiteral("Ada"), QStringLiteral("Home"), QStringLiteral("UTC")));
    // Enrollment has to come before authentication, which signs in with the enrolled device.
    owner_ = waitForTask(stack_->service.bootstrapOwnerOrResume(request));
    session_ = waitForTask(stack_->service.authenticateEnrollment());
  }

  // "ok", "protocol:<code>" or "other:<what>" for one call on a client of its own.
  std::string outcome(const ReaderCall &call) {
    auto client = stack_->makeClient();
    try {
      // The caller holds `call` until the wait is over. That matters because the captures of a
      // coroutine lambda live in the lambda object and not in the coroutine, which may be
      // suspended meanwhile.
      waitForTask(call(*client));
      return "ok";
    } catch (const ControlPlaneProtocolException &error) {
      // Only a refusal while reading the answer gets this prefix. A status refused by the server
      // or a network failure ends up under "other:", so it cannot pass for a refused text.
      return "protocol:" + error.code();
    } catch (const std::exception &error) {
      return std::string("other:") + error.what();
    }
  }

  // Runs `call` with the service's own answer kept, replays that answer unchanged (it must still be
  // accepted), then once per text with a byte order mark in front of it. Returns the kept answer.
  Json expectEveryTextRefused(const char *endpoint, const QString &path, int status, const ReaderCall &call) {
    // Filled by the fault's callback, which copies the answer and leaves it unchanged, so the
    // first call has to succeed. The callback holds a reference to this variable and runs while
    // outcome() is waiting.
    Json answer;
    server_.injectFault(path, ControlPlaneFault::mutating([&answer](Json &json) { answer = json; }));
    EXPECT_EQ(outcome(call), "ok") << endpoint;
    // Control run: the same bytes sent as a replacement have to be accepted. Without it, a fault
    // in the replaying itself would make every marked answer fail and the test would pass for the
    // wrong reason.
    server_.injectFault(path, ControlPlaneFault::replacing(status, writeCanonicalJsonBytes(answer)));
    EXPECT_EQ(outcome(call), "ok") << endpoint << ": the kept answer replays";
    std::vector<Json::json_pointer> texts;
    collectReaderTexts(answer, Json::json_pointer(), texts);
    // Without a text the loop below would check nothing and still pass.
    EXPECT_FALSE(texts.empty()) << endpoint;
    for (const auto &text : texts) {
      // Starts from the kept answer each time, so exactly one text is marked and a refusal belongs
      // to that text. An answer with five texts leads to seven calls: the original, the replay and
      // five marked ones.
      Json marked = answer;
      marked[text] = kReaderByteOrderMark + marked[text].get<std::string>();
      server_.injectFault(path, ControlPlaneFault::replacing(status, writeCanonicalJsonBytes(marked)));
      const std::string got = outcome(call);
      // Tests for the prefix only. Which protocol code a field gives depends on the field and is
      // not fixed here.
      EXPECT_EQ(got.rfind("protocol:", 0), 0u) << endpoint << " " << text.to_string() << ": " << got;
    }
    return answer;
  }

  // Reads the session, so it can be used only once SetUp has authenticated.
  QString spacePath(const QString &rest = {}) const {
    return QStringLiteral("/v1/control-plane/spaces/") + session_->spaceId() + rest;
  }

  ControlPlaneTestService server_;
  QTemporaryDir dir_;
  std::unique_ptr<ControlPlaneClientStack> stack_;
  // Optional because both values come from exchanges that run in SetUp, after the fixture has been
  // constructed.
  std::optional<AccountEnrollment> owner_;
  std::optional<AccountSession> session_;
};

TEST_F(ControlPlaneTextReaderTest, AccountEndpointsRefuseEveryMarkedText) {
  // Another installation's key sets up an account of its own.
  const ControlPlaneOwnerBootstrapRequest request(
      QStringLiteral("Grace"), QStringLiteral("Flat"), QStringLiteral("UTC"),
      controlPlanePublicKeyInputFromIdentity(readerDeviceIdentity(7), QStringLiteral("Laptop")), readerKey());
  // The request carries its idempotency key, so every repetition inside the helper is the same
  // request and not one more account.
  expectEveryTextRefused(
      "bootstrapOwner", QStringLiteral("/v1/control-plane/owner/bootstrap"), 201,
      [request](ControlPlaneApiClient &client) -> QCoro::Task<void> { co_await bootstrapOwner(client, request); });

  const QString accountId = session_->accountId();
  const QString deviceKeyId = session_->deviceKeyId();
  expectEveryTextRefused("createAuthenticationChallenge", QStringLiteral("/v1/control-plane/auth/challenges"), 201,
                         [accountId, deviceKeyId](ControlPlaneApiClient &client) -> QCoro::Task<void> {
                           co_await createAuthenticationChallenge(client, accountId, deviceKeyId);
                         });

  // The helper returns raw JSON, but a proof needs a parsed challenge, so one more is fetched here
  // without a fault.
  auto challenge = waitForTask(createAuthenticationChallenge(*stack_->makeClient(), accountId, deviceKeyId));
  const auto identity = waitForTask(stack_->identities.loadOrCreate());
  // Signed with the installation's stored key, the one the account was enrolled with. One proof
  // serves all the calls, since only the first has to yield an answer of the service's own; the
  // later answers are replaced.
  const auto proof = challenge.createProof(identity);
  expectEveryTextRefused("redeemAuthenticationChallenge", QStringLiteral("/v1/control-plane/auth/tokens"), 201,
                         [proof](ControlPlaneApiClient &client) -> QCoro::Task<void> {
                           co_await redeemAuthenticationChallenge(client, proof);
                         });

  const AccountSession session = *session_;
  expectEveryTextRefused("accountDeviceInventory", QStringLiteral("/v1/control-plane/accounts/self/devices"), 200,
                         [session](ControlPlaneApiClient &client) -> QCoro::Task<void> {
                           co_await accountDeviceInventory(client, session);
                         });
  // Faults are matched by path, so the path given here has to contain the same device key as the
  // call.
  expectEveryTextRefused("accountDeviceById", QStringLiteral("/v1/control-plane/accounts/self/devices/") + deviceKeyId,
                         200, [session, deviceKeyId](ControlPlaneApiClient &client) -> QCoro::Task<void> {
                           co_await accountDeviceById(client, session, deviceKeyId);
                         });

  // A second device key of the account, to be revoked from this one.
  const QByteArray spki = readerDeviceIdentity(9).publicKeySpki();
  const QString otherKey = canonicalBase64Url(secureRandomBytes(16));
  // Entered directly into the service's records, which avoids a second enrollment. The digest has
  // to be that of the same public key, as in a record made the regular way.
  server_.addAccountDevice({otherKey, accountId, spki, sha256(spki), QStringLiteral("Tablet"), QStringLiteral("viewer"),
                            QStringLiteral("software_protected"), server_.nowEpochMs(), std::nullopt});
  // It is the added key that is revoked. Revoking the session's own device would take away the
  // access that the next endpoint needs.
  expectEveryTextRefused("revokeAccountDevice",
                         QStringLiteral("/v1/control-plane/accounts/self/devices/") + otherKey + "/revoke", 200,
                         [session, otherKey](ControlPlaneApiClient &client) -> QCoro::Task<void> {
                           co_await revokeAccountDevice(client, session, otherKey);
                         });

  expectEveryTextRefused("sharingSnapshot", spacePath(QStringLiteral("/sharing")), 200,
                         [session](ControlPlaneApiClient &client) -> QCoro::Task<void> {
                           co_await sharingSnapshot(client, session, session.spaceId());
                         });
}

// Follows one camera through its life, because each step needs something from an earlier one:
// enrollment gives the identifiers, the challenges give proofs, the redeemed proofs give tokens,
// and the live session gives the identifier to revoke. Steps can't be reordered freely.
TEST_F(ControlPlaneTextReaderTest, SpaceCameraAndLiveEndpointsRefuseEveryMarkedText) {
  const AccountSession session = *session_;
  const CameraDeviceIdentity identity = readerCameraIdentity(3);
  // The key is fixed in the request here, so the repeated calls and the parsed enrollment below
  // all ask for the same camera.
  const auto enrollRequest = ControlPlaneCameraEnrollmentRequest::fromIdentity(identity, QStringLiteral("Porch"))
                                 .withIdempotencyKey(readerKey());
  expectEveryTextRefused("enrollCamera", spacePath(QStringLiteral("/cameras")), 201,
                         [session, enrollRequest](ControlPlaneApiClient &client) -> QCoro::Task<void> {
                           co_await enrollCamera(client, session.accessToken(), enrollRequest, session.spaceId());
                         });
  const auto camera =
      waitForTask(enrollCamera(*stack_->makeClient(), session.accessToken(), enrollRequest, session.spaceId()));

  expectEveryTextRefused(
      "accessibleSpaces", QStringLiteral("/v1/control-plane/spaces"), 200,
      [session](ControlPlaneApiClient &client) -> QCoro::Task<void> { co_await accessibleSpaces(client, session); });

  // Both scopes name the same account, camera, revision and key and differ only in the action. The
  // action decides which of the two redemptions the resulting proof is meant for.
  const auto scopeOf = [&](const char *action) {
    return CameraChallengeScope{owner_->accountId(), camera.spaceId(),     camera.cameraId(),
                                camera.revision(),   camera.deviceKeyId(), QString::fromLatin1(action)};
  };
  // Presence and connection use the same two paths. A fault applies to the next request on its
  // path, whatever that request is for, so one endpoint has to be finished before the next begins.
  const QString challengePath = QStringLiteral("/v1/control-plane/live/camera/challenges");
  const QString tokenPath = QStringLiteral("/v1/control-plane/live/camera/tokens");
  const CameraChallengeScope presenceScope = scopeOf(kCameraPresenceAction);
  expectEveryTextRefused("createCameraAuthenticationChallenge", challengePath, 201,
                         [presenceScope](ControlPlaneApiClient &client) -> QCoro::Task<void> {
                           co_await createCameraAuthenticationChallenge(client, presenceScope);
                         });
  // Signed with the camera's key, not with the account device's key.
  const auto presenceProof =
      waitForTask(createCameraAuthenticationChallenge(*stack_->makeClient(), presenceScope)).createProof(identity);
  // The answer is kept because it contains the token for the presence call. It is the service's
  // unchanged answer, so the token in it was really issued.
  const Json presenceAnswer =
      expectEveryTextRefused("redeemCameraPresenceAuthenticationChallenge", tokenPath, 201,
                             [presenceProof](ControlPlaneApiClient &client) -> QCoro::Task<void> {
                               co_await redeemCameraPresenceAuthenticationChallenge(client, presenceProof);
                             });
  const QByteArray presenceText = QByteArray::fromStdString(presenceAnswer["cameraPresenceToken"].get<std::string>());
  const SecretBytes presenceToken(presenceText.begin(), presenceText.end());
  expectEveryTextRefused("publishCameraPresence", spacePath("/cameras/" + camera.cameraId() + "/presence"), 200,
                         [camera, presenceToken](ControlPlaneApiClient &client) -> QCoro::Task<void> {
                           co_await publishCameraPresence(client, camera.spaceId(), camera.cameraId(),
                                                          camera.revision(), presenceToken,
                                                          ControlPlaneCameraPresenceStatus::ready, std::nullopt);
                         });

  expectEveryTextRefused("authorizedCameraSnapshot", spacePath(QStringLiteral("/cameras")), 200,
                         [session](ControlPlaneApiClient &client) -> QCoro::Task<void> {
                           co_await authorizedCameraSnapshot(client, session.accessToken(), session.spaceId());
                         });

  // Holds one idempotency key for all repetitions, as the enrollment request does.
  const ViewerLiveSessionRequest viewerRequest{camera.spaceId(),
                                               camera.cameraId(),
                                               readerKey(),
                                               LiveViewerPriority::primary,
                                               ViewerLiveSessionMode::focused,
                                               false};
  const Json viewerAnswer =
      expectEveryTextRefused("createViewerLiveSession", spacePath("/cameras/" + camera.cameraId() + "/live-sessions"),
                             201, [session, viewerRequest](ControlPlaneApiClient &client) -> QCoro::Task<void> {
                               co_await createViewerLiveSession(client, session, viewerRequest);
                             });
  // Names the session in the path of the revocation below.
  const QString sessionId = QString::fromStdString(viewerAnswer["sessionId"].get<std::string>());

  const CameraChallengeScope connectionScope = scopeOf(kCameraConnectionAction);
  // The presence proof cannot be used again here: the action is part of the challenge, so the
  // connection needs a challenge and a proof of its own.
  const auto connectionProof =
      waitForTask(createCameraAuthenticationChallenge(*stack_->makeClient(), connectionScope)).createProof(identity);
  const Json connectionAnswer =
      expectEveryTextRefused("redeemCameraAuthenticationChallenge", tokenPath, 201,
                             [connectionProof](ControlPlaneApiClient &client) -> QCoro::Task<void> {
                               co_await redeemCameraAuthenticationChallenge(client, connectionProof);
                             });
  const QByteArray connectionText =
      QByteArray::fromStdString(connectionAnswer["cameraConnectionToken"].get<std::string>());
  const SecretBytes connectionToken(connectionText.begin(), connectionText.end());
  // Authorized by the camera's connection token and not by the account session. It comes after the
  // viewer has created a session and before that session is revoked, while there is a credential
  // to fetch.
  expectEveryTextRefused("retrieveCameraLiveSessionCredential",
                         QStringLiteral("/v1/control-plane/live/cameras/%1/session-credential").arg(camera.cameraId()),
                         201, [camera, connectionToken](ControlPlaneApiClient &client) -> QCoro::Task<void> {
                           co_await retrieveCameraLiveSessionCredential(client, connectionToken, camera.cameraId(),
                                                                        camera.deviceKeyId(), camera.spaceId());
                         });
  expectEveryTextRefused(
      "revokeViewerLiveSession", spacePath("/cameras/" + camera.cameraId() + "/live-sessions/" + sessionId + "/revoke"),
      200, [session, camera, sessionId](ControlPlaneApiClient &client) -> QCoro::Task<void> {
        co_await revokeViewerLiveSession(client, session, camera.spaceId(), camera.cameraId(), sessionId);
      });
  expectEveryTextRefused("cancelCameraConnection",
                         QStringLiteral("/v1/control-plane/live/cameras/%1/connection-cancel").arg(camera.cameraId()),
                         200, [camera, connectionToken](ControlPlaneApiClient &client) -> QCoro::Task<void> {
                           co_await cancelCameraConnection(client, connectionToken, camera.cameraId());
                         });
  // Comes last because the calls before it address this camera. The revision is the one received
  // at enrollment.
  expectEveryTextRefused("revokeCamera", spacePath("/cameras/" + camera.cameraId() + "/revoke"), 200,
                         [session, camera](ControlPlaneApiClient &client) -> QCoro::Task<void> {
                           co_await revokeCamera(client, session, camera.cameraId(), camera.revision(),
                                                 camera.spaceId());
                         });
}

TEST_F(ControlPlaneTextReaderTest, DeletionEndpointsRefuseEveryMarkedText) {
  const SecretBytes token = session_->accessToken();
  // Shared by both deletion calls, so they speak of the same deletion.
  const QString key = readerKey();
  const QString deletionPath = QStringLiteral("/v1/control-plane/accounts/self/deletion");
  // Abandoning is tried first, while the account and its token are still usable; no deletion has
  // been requested yet, and the service must answer all the same.
  expectEveryTextRefused("abandonAccountDeletion", deletionPath + QStringLiteral("/abandon"), 200,
                         [token, key](ControlPlaneApiClient &client) -> QCoro::Task<void> {
                           co_await abandonAccountDeletion(client, token, key);
                         });
  // The final step, since it removes the account that the session belongs to. Note that this
  // function takes the key before the token, the reverse of the call above.
  expectEveryTextRefused(
      "deleteAccount", deletionPath, 200,
      [token, key](ControlPlaneApiClient &client) -> QCoro::Task<void> { co_await deleteAccount(client, key, token); });
}

}  // namespace
}  // namespace qf
