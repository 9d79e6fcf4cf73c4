// Two pairing controllers, a camera and a viewer, each over its own keychain, installation identity
// and credential vault, pair through the local pairing service over real TLS on loopback. Time runs
// on one virtual UTC clock that the service shares; the controllers' waits advance it.
#include "pairing/controller/pairing_controller.h"

#include "app/registry/paired_device_registry.h"
#include "control_plane_service/control_plane_test_service.h"
#include "core/async/wait_for_task.h"
#include "platform/keychain/in_memory_keychain.h"
#include "security/store/platform_secret_store.h"

#include <QTimer>

#include <functional>
#include <optional>

#include <QCoroTimer>

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono;
using testing::ControlPlaneFault;
using testing::ControlPlaneTestService;

// Thrown from a plain function: GCC 12 miscompiles a throw of a temporary with members inside a
// coroutine body.
[[noreturn]] void keychainFails(KeychainFailure failure) { throw KeychainException(failure); }

// The start lies on a whole second. One case below rewrites ".000Z" in an expiry text, which would
// match nothing if the clock carried a fraction of a second.
constexpr qint64 kStartMs = 1797163200000LL;

// One installation: its keychain, identity, vault and a pairing controller.
struct Device {
  // Builds the parts in the order they depend on each other: the store takes the keychain, the
  // repository and the vault use the store, and the controller uses both of them. Two callbacks
  // capture this object's address, so a Device must stay where it was built; device() therefore
  // creates it on the heap.
  Device(ControlPlaneTestService &service, const UtcClock &clock, PairingDelay delay) {
    auto owned = std::make_unique<InMemoryKeychain>();
    // The address is taken before ownership moves into the store, so that a test can still plant
    // items or failures in the keychain.
    keychain = owned.get();
    store = std::make_unique<PlatformSecretStore>(std::move(owned));
    identities = std::make_unique<InstallationIdentityRepository>(*store);
    vault = std::make_unique<PairCredentialVault>(*store, clock);
    PairingControllerOptions options;
    options.utcNow = clock;
    options.delay = std::move(delay);
    // These authorities and the base address are copied into the client factory below, so each
    // client it makes trusts the test service's TLS certificate.
    auto authorities = service.trustedAuthorities();
    const QUrl base = service.baseUri();
    controller = std::make_unique<PairingController>(
        [this, authorities, base] {
          // Counts a client each time the controller asks for one. Tests read it to tell a flow
          // that was reused, or refused early, from one that started anew.
          ++clientsMade;
          PairingApiClientOptions clientOptions;
          clientOptions.httpClient = BoundedJsonHttpClient::withTrustedAuthorities(authorities);
          return std::make_unique<PairingApiClientAdapter>(
              std::make_unique<PairingApiClient>(false, base, std::move(clientOptions)));
        },
        *vault, *identities, std::move(options));
    // The connection ends when the controller is destroyed, which happens before the counter it
    // increments goes away.
    QObject::connect(controller.get(), &PairingController::stateChanged, [this] { ++notifications; });
  }

  const PairingState &state() const { return controller->state(); }

  // Not owned: the store holds the keychain, so this pointer is good for as long as the store
  // lives.
  InMemoryKeychain *keychain = nullptr;
  std::unique_ptr<PlatformSecretStore> store;
  std::unique_ptr<InstallationIdentityRepository> identities;
  std::unique_ptr<PairCredentialVault> vault;
  // Declared after the store, the identities and the vault, hence destroyed before them. Keep this
  // order, because the controller is built on those objects.
  std::unique_ptr<PairingController> controller;
  int clientsMade = 0;
  int notifications = 0;
};

// Suspends the caller for one pass through the event loop, so that queued events and other
// coroutines get to run. The timer lives in the coroutine's frame and cannot fire before the
// co_await, since firing needs the event loop.
QCoro::Task<> nextTurn() {
  QTimer timer;
  timer.setSingleShot(true);
  timer.start(0);
  co_await timer;
}

// Holds the service and the single clock that the service, the controllers and the vaults read.
// The clock moves when a test calls advance() or when a controller's wait passes through wait(),
// so minutes of polling cost hardly any real time and deadlines can be checked to the microsecond.
class PairingControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.listen());
    // The service counts in milliseconds and the fixture in microseconds; the division drops any
    // fraction of a millisecond.
    service_.setNowEpochMs([this] { return nowUs_ / 1000; });
  }

  UtcClock clock() {
    // Reads the clock at each call, so a controller built earlier sees later advances.
    return [this] { return utcFromEpochMicros(nowUs_); };
  }

  // Advances the shared clock by the wait, unless the test holds waits; ends early on cancellation.
  PairingDelay virtualDelay() {
    // This lambda is not itself a coroutine. It hands the fixture to a static function as an
    // argument, which is copied into the coroutine's frame; a coroutine lambda would reach its
    // captures through the lambda object, and that might be gone by the time the wait resumes.
    return [this](milliseconds duration, std::shared_ptr<PairingCancellation> cancellation) -> QCoro::Task<> {
      return wait(this, duration, std::move(cancellation));
    };
  }
  static QCoro::Task<> wait(PairingControllerTest *self, milliseconds duration,
                            std::shared_ptr<PairingCancellation> cancellation) {
    // Recorded before the wait begins, so a test can see that a wait was requested even while it
    // is still held.
    self->waits_.push_back(duration);
    if (self->holdWaits_) {
      // A held wait sits on a real one-hour timer and leaves the virtual clock alone. In practice
      // it ends because the test cancels the flow.
      auto held = timerPairingDelay(hours(1), cancellation);
      co_await std::move(held);
      co_return;
    }
    // The clock moves before the hook runs, so a hook that compares times sees the moment at which
    // the wait ended.
    self->nowUs_ += duration_cast<microseconds>(duration).count();
    if (self->onWait_) self->onWait_();
    // Gives the event loop a turn even though the time has already passed. Without it a polling
    // loop would run on without yielding here, and the other device would get less chance to act
    // between polls.
    auto turn = nextTurn();
    co_await std::move(turn);
  }

  std::unique_ptr<Device> device() { return std::make_unique<Device>(service_, clock(), virtualDelay()); }

  // Unlike a wait, this records nothing in waits_ and does not run onWait_.
  void advance(seconds by) { nowUs_ += duration_cast<microseconds>(by).count(); }

  // The camera offers, the viewer joins with `text(payload)`, the camera sees the join.
  void offerAndJoin(Device &camera, Device &viewer, PairingPurpose purpose, bool useManualKey) {
    // The order is fixed: the viewer needs the payload from the camera's offer, and the camera
    // learns of the join when it asks the service again. Both sides end in awaitingConfirmation
    // with nothing confirmed yet.
    waitForTask(camera.controller->createCameraOffer(purpose));
    ASSERT_EQ(camera.state().phase, PairingPhase::awaitingConfirmation);
    ASSERT_TRUE(camera.state().transferPayload.has_value());
    const auto &payload = *camera.state().transferPayload;
    waitForTask(viewer.controller->joinViewer(useManualKey ? payload.manualKey() : payload.encoded(), purpose));
    ASSERT_EQ(viewer.state().phase, PairingPhase::awaitingConfirmation);
    waitForTask(camera.controller->refreshPeerJoin());
    ASSERT_TRUE(camera.state().peerJoined);
  }

  void confirmBoth(Device &camera, Device &viewer) {
    // Both confirmations are started before either is awaited, as a QCoro task runs as soon as it
    // is called. Each side polls until the other has confirmed; awaiting the camera alone first
    // would let its polls use up the virtual time and end in expiry.
    auto cameraConfirming = camera.controller->confirmSas();
    auto viewerConfirming = viewer.controller->confirmSas();
    waitForTask(std::move(cameraConfirming));
    waitForTask(std::move(viewerConfirming));
  }

  // The shared virtual time in microseconds since the epoch.
  qint64 nowUs_ = kStartMs * 1000;
  // While true, waits stay open and time stands still, which lets a test look at a controller in
  // the middle of a pause.
  bool holdWaits_ = false;
  // Every wait requested so far by any device of the test. Nothing clears it, so back() is the
  // latest one.
  std::vector<milliseconds> waits_;
  // Runs after each virtual wait has moved the clock.
  std::function<void()> onWait_;
  // Declared after nowUs_, so it is destroyed while the clock value that its callback reads still
  // exists.
  ControlPlaneTestService service_;
};

TEST_F(PairingControllerTest, CameraAndViewerPairThroughTheQrTextAndTheManualKey) {
  const struct {
    const char *name;
    PairingPurpose purpose;
    bool manualKey;
  } cases[] = {
      {"live pairing by QR text", PairingPurpose::legacyLive, false},
      {"live pairing by manual key", PairingPurpose::legacyLive, true},
      {"camera enrollment by manual key", PairingPurpose::cameraEnrollment, true},
      {"device transfer by QR text", PairingPurpose::accountDeviceTransfer, false},
  };
  // New devices for each case, so the vault counts below start from empty. The service and the
  // clock carry on from the case before.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto camera = device();
    auto viewer = device();
    offerAndJoin(*camera, *viewer, c.purpose, c.manualKey);
    // Both screens show the same six-digit code, issued by the service.
    ASSERT_TRUE(camera->state().sas.has_value());
    // Equality is checked between the two devices and then the length, so two equal but malformed
    // codes would fail as well.
    EXPECT_EQ(camera->state().sas, viewer->state().sas);
    EXPECT_EQ(camera->state().sas->size(), 6);
    EXPECT_TRUE(camera->state().canUserConfirm());
    EXPECT_TRUE(viewer->state().canUserConfirm());
    EXPECT_EQ(camera->state().pairId, viewer->state().pairId);

    confirmBoth(*camera, *viewer);
    // Both sides must reach the same end, so they are held to the same checks. The roles, which
    // differ, are compared after the loop.
    for (Device *side : {camera.get(), viewer.get()}) {
      const PairingState &state = side->state();
      ASSERT_EQ(state.phase, PairingPhase::paired) << state.toString().toStdString();
      ASSERT_TRUE(state.credential.has_value());
      EXPECT_EQ(state.credential->pairId(), *state.pairId);
      EXPECT_EQ(state.credential->purpose(), c.purpose);
      EXPECT_EQ(state.expiresAt, state.credential->expiresAt());
      // Once paired, the offer's payload must be gone from the state.
      EXPECT_FALSE(state.transferPayload.has_value());
      // The state's text form must not reveal the credential. The raw token bytes are read as text
      // and searched for in it.
      EXPECT_FALSE(state.toString().contains(
          QString::fromUtf8(reinterpret_cast<const char *>(state.credential->accessToken().data()),
                            static_cast<qsizetype>(state.credential->accessToken().size()))));
      // Only a live pairing's credential is kept, and exactly the one in the state.
      const auto stored = waitForTask(side->vault->loadAll());
      // Credentials of the other purposes are handed over in the state alone, so for them the
      // vault must stay empty.
      if (c.purpose == PairingPurpose::legacyLive) {
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_TRUE(stored[0].sameAs(*state.credential));
      } else {
        EXPECT_TRUE(stored.empty());
      }
    }
    EXPECT_EQ(camera->state().credential->role(), PairingRole::camera);
    EXPECT_EQ(viewer->state().credential->role(), PairingRole::viewer);
  }
}

// Each block is one way for a flow to fail, with its own devices but the same service and clock. A
// block that changes a service setting has to put it back for the blocks after it.
TEST_F(PairingControllerTest, RefusedAndExpiredFlowsEndInTheirStates) {
  {
    SCOPED_TRACE("a wrong code: the camera was shown another code than the viewer");
    auto camera = device();
    auto viewer = device();
    waitForTask(camera->controller->createCameraOffer(PairingPurpose::legacyLive));
    waitForTask(viewer->controller->joinViewer(camera->state().transferPayload->encoded(), PairingPurpose::legacyLive));
    const QString real = *viewer->state().sas;
    // Picks a code that is certain to differ: 000000, or 000001 in the one case where the real
    // code is 000000.
    const QString forged = real == QStringLiteral("000000") ? QStringLiteral("000001") : QStringLiteral("000000");
    service_.injectFault(
        QStringLiteral("/v1/pairs/%1/status").arg(*camera->state().pairId),
        ControlPlaneFault::mutating([forged](Json &json) { json["confirmationCode"] = forged.toStdString(); }));
    // The fault was injected before this call, so the status answer read here carries the forged
    // code and the camera shows it as if it were real.
    waitForTask(camera->controller->refreshPeerJoin());
    EXPECT_EQ(camera->state().sas, forged);
    // The camera confirms a code the service did not issue and is rejected. The viewer confirms
    // the real one but has no partner, so its polls move the clock on until it expires.
    confirmBoth(*camera, *viewer);
    EXPECT_EQ(camera->state().phase, PairingPhase::error);
    EXPECT_EQ(camera->state().failure, PairingFailure::rejected);
    EXPECT_EQ(camera->state().errorMessage, QStringLiteral("The confirmation could not be verified."));
    // The viewer waited for a camera that never confirmed: polling ends 30 s past its deadline.
    EXPECT_EQ(viewer->state().phase, PairingPhase::expired);
    EXPECT_EQ(viewer->state().failure, PairingFailure::expired);
    EXPECT_EQ(viewer->state().errorMessage, QStringLiteral("This pairing offer has expired."));
    EXPECT_TRUE(waitForTask(camera->vault->loadAll()).empty());
    EXPECT_TRUE(waitForTask(viewer->vault->loadAll()).empty());
  }
  {
    SCOPED_TRACE("an offer the service let expire");
    // 60 s is shorter than the controller's own limit of 120 s, so here the service's expiry is
    // the one that counts.
    service_.pairing().setOfferLifetimeMs(60000);
    auto camera = device();
    auto viewer = device();
    waitForTask(camera->controller->createCameraOffer(PairingPurpose::legacyLive));
    // A server expiry within 120 s is the deadline itself.
    EXPECT_EQ(epochMicros(*camera->state().expiresAt), nowUs_ + 60000000);
    // One second past the 60 s lifetime. The service shares the clock, so the offer has expired
    // for it and for the camera alike.
    advance(seconds(61));
    waitForTask(viewer->controller->joinViewer(camera->state().transferPayload->encoded(), PairingPurpose::legacyLive));
    EXPECT_EQ(viewer->state().phase, PairingPhase::expired);
    EXPECT_EQ(viewer->state().failure, PairingFailure::expired);
    waitForTask(camera->controller->refreshPeerJoin());
    EXPECT_EQ(camera->state().phase, PairingPhase::expired);
    // Restores 300 s for the remaining blocks. The next one needs a lifetime above 120 s to show
    // that the local limit applies.
    service_.pairing().setOfferLifetimeMs(300000);
  }
  {
    SCOPED_TRACE("a local deadline passed while the service still held the offer");
    auto camera = device();
    waitForTask(camera->controller->createCameraOffer(PairingPurpose::legacyLive));
    // The service gives 300 s; the flow never gets more than 120 s.
    EXPECT_EQ(epochMicros(*camera->state().expiresAt), nowUs_ + 120000000);
    const int requestsBefore = static_cast<int>(service_.requests().size());
    // Exactly the deadline, not a moment past it: an offer counts as expired once the time equals
    // expiresAt.
    advance(seconds(120));
    waitForTask(camera->controller->refreshPeerJoin());
    EXPECT_EQ(camera->state().phase, PairingPhase::expired);
    // An unchanged request count shows that the camera decided by its own clock and did not ask
    // the service.
    EXPECT_EQ(static_cast<int>(service_.requests().size()), requestsBefore);
  }
  {
    SCOPED_TRACE("a reused offer");
    auto camera = device();
    auto viewer = device();
    auto intruder = device();
    waitForTask(camera->controller->createCameraOffer(PairingPurpose::legacyLive));
    const QString text = camera->state().transferPayload->encoded();
    waitForTask(viewer->controller->joinViewer(text, PairingPurpose::legacyLive));
    // The same text a second time. The second joiner is rejected, and the viewer that joined first
    // keeps its place.
    waitForTask(intruder->controller->joinViewer(text, PairingPurpose::legacyLive));
    EXPECT_EQ(intruder->state().phase, PairingPhase::error);
    EXPECT_EQ(intruder->state().failure, PairingFailure::rejected);
    EXPECT_EQ(intruder->state().errorMessage, QStringLiteral("This pairing offer has already been used."));
    EXPECT_EQ(viewer->state().phase, PairingPhase::awaitingConfirmation);
  }
  {
    SCOPED_TRACE("a pasted key of another purpose is refused before any request");
    auto camera = device();
    auto viewer = device();
    waitForTask(camera->controller->createCameraOffer(PairingPurpose::cameraEnrollment));
    // The count is taken beforehand and compared afterwards, to show that the refused key caused
    // no join request.
    const int joinsBefore = service_.requestCount(QStringLiteral("/v1/pairs/%1/join").arg(*camera->state().pairId));
    waitForTask(
        viewer->controller->joinViewer(camera->state().transferPayload->manualKey(), PairingPurpose::legacyLive));
    EXPECT_EQ(viewer->state().phase, PairingPhase::error);
    EXPECT_EQ(viewer->state().failure, PairingFailure::invalidPayload);
    EXPECT_EQ(viewer->state().errorMessage, QStringLiteral("The pairing code is invalid."));
    EXPECT_EQ(service_.requestCount(QStringLiteral("/v1/pairs/%1/join").arg(*camera->state().pairId)), joinsBefore);
    // The controller did not even ask for a client, so the purpose was checked before any network
    // object was made.
    EXPECT_EQ(viewer->clientsMade, 0);
  }
  {
    SCOPED_TRACE("an unreachable service");
    auto camera = device();
    // The fault sits on the path that creates the offer, so the flow fails at its first request
    // and reports a network failure rather than a rejection.
    service_.injectFault(QStringLiteral("/v1/pairs"), ControlPlaneFault::of(ControlPlaneFault::Kind::dropBeforeCommit));
    waitForTask(camera->controller->createCameraOffer(PairingPurpose::legacyLive));
    EXPECT_EQ(camera->state().phase, PairingPhase::error);
    EXPECT_EQ(camera->state().failure, PairingFailure::network);
    EXPECT_EQ(camera->state().errorMessage, QStringLiteral("The pairing service could not be reached."));
  }
  {
    SCOPED_TRACE("a join answer for another expiry");
    auto camera = device();
    auto viewer = device();
    waitForTask(camera->controller->createCameraOffer(PairingPurpose::legacyLive));
    service_.injectFault(QStringLiteral("/v1/pairs/%1/join").arg(*camera->state().pairId),
                         ControlPlaneFault::mutating([](Json &json) {
                           QString expiry = QString::fromStdString(json["expiresAt"].get<std::string>());
                           // Moves the expiry by one millisecond. The answer is still well formed,
                           // but it no longer agrees with the expiry in the payload the viewer was
                           // given, and that alone makes it a protocol failure.
                           expiry.replace(QStringLiteral(".000Z"), QStringLiteral(".001Z"));
                           json["expiresAt"] = expiry.toStdString();
                         }));
    waitForTask(viewer->controller->joinViewer(camera->state().transferPayload->encoded(), PairingPurpose::legacyLive));
    EXPECT_EQ(viewer->state().phase, PairingPhase::error);
    EXPECT_EQ(viewer->state().failure, PairingFailure::protocol);
    EXPECT_EQ(viewer->state().errorMessage, QStringLiteral("The pairing service returned an invalid response."));
  }
  {
    SCOPED_TRACE("a vault that cannot store the credential");
    auto camera = device();
    auto viewer = device();
    offerAndJoin(*camera, *viewer, PairingPurpose::legacyLive, false);
    // Installed after the join, so the earlier steps run on a working keychain. It fails calls for
    // the credentials key and lets others through.
    camera->keychain->setBeforeCall([](const KeychainCall &call) -> QCoro::Task<> {
      if (call.key == QString::fromLatin1(kPairCredentialsStorageKey)) {
        keychainFails(KeychainFailure::unavailable);
      }
      co_return;
    });
    confirmBoth(*camera, *viewer);
    EXPECT_EQ(camera->state().phase, PairingPhase::error);
    EXPECT_EQ(camera->state().failure, PairingFailure::persistence);
    EXPECT_EQ(camera->state().errorMessage, QStringLiteral("The paired credential could not be stored securely."));
    // The viewer still pairs. A failure to store on the camera does not undo the other side, which
    // has its own vault.
    EXPECT_EQ(viewer->state().phase, PairingPhase::paired);
  }
}

// One character of the key changed as a person mistypes it: the last one of a field.
QString mistyped(const QString &key, int field) {
  QStringList fields = key.split(QLatin1Char('.'));
  // Fields are counted from 0 between the dots. The chosen one must not be empty, because back()
  // needs a character to read.
  QString &text = fields[field];
  const QChar last = text.back();
  // The replacement always differs from the original: a 1 becomes 2, and any other character
  // becomes 1.
  text.back() = last == QLatin1Char('1') ? QLatin1Char('2') : QLatin1Char('1');
  return fields.join(QLatin1Char('.'));
}

TEST_F(PairingControllerTest, AMistypedKeyLeavesTheOfferOpenForTheRightOne) {
  const struct {
    const char *name;
    // Index of the dot-separated field to alter: 3 is the secret and 4 the expiry.
    int field;
    bool sent;  // whether the key's own checks let the mistyped key reach the service
  } cases[] = {
      {"the expiry's last character: the service accepts the join, the viewer refuses its answer", 4, true},
      {"the secret's last character: a non-canonical secret is refused before anything is sent", 3, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto camera = device();
    auto viewer = device();
    waitForTask(camera->controller->createCameraOffer(PairingPurpose::legacyLive));
    const QString key = camera->state().transferPayload->manualKey();
    QString wrong = mistyped(key, c.field);
    if (c.field == 3) {
      // A last secret character whose two spare bits are set.
      QStringList fields = key.split(QLatin1Char('.'));
      // B has the value 1 and C the value 2, so the last two bits are 01 or 10 and never both
      // zero. Picking the one that is not already there guarantees a changed key, which replaces
      // the one from mistyped().
      fields[3].back() = fields[3].back() == QLatin1Char('B') ? QLatin1Char('C') : QLatin1Char('B');
      wrong = fields.join(QLatin1Char('.'));
    }
    const QString joinPath = QStringLiteral("/v1/pairs/%1/join").arg(*camera->state().pairId);
    waitForTask(viewer->controller->joinViewer(wrong, PairingPurpose::legacyLive));
    EXPECT_EQ(viewer->state().phase, PairingPhase::error);
    // A mistake the key's own checks can see is an invalid payload. One they cannot see surfaces
    // later, as an answer that does not fit the key.
    EXPECT_EQ(viewer->state().failure, c.sent ? PairingFailure::protocol : PairingFailure::invalidPayload);
    EXPECT_EQ(service_.requestCount(joinPath), c.sent ? 1 : 0);
    // The camera is never shown a code for the abandoned join, and its confirmation waits for a viewer.
    waitForTask(camera->controller->refreshPeerJoin());
    // Holds in both cases, including the one where the service did receive a join: the camera
    // keeps its offer open and still has the payload to show.
    EXPECT_EQ(camera->state().phase, PairingPhase::awaitingConfirmation);
    EXPECT_FALSE(camera->state().peerJoined);
    EXPECT_FALSE(camera->state().sas.has_value());
    EXPECT_FALSE(camera->state().canUserConfirm());
    EXPECT_TRUE(camera->state().transferPayload.has_value());

    // The right key then joins, both see one code and pair.
    waitForTask(viewer->controller->joinViewer(key, PairingPurpose::legacyLive));
    // The same viewer controller goes from error to a new join, so a failed attempt does not have
    // to be followed by a new controller.
    ASSERT_EQ(viewer->state().phase, PairingPhase::awaitingConfirmation) << viewer->state().toString().toStdString();
    waitForTask(camera->controller->refreshPeerJoin());
    ASSERT_TRUE(camera->state().canUserConfirm());
    EXPECT_EQ(camera->state().sas, viewer->state().sas);
    confirmBoth(*camera, *viewer);
    EXPECT_EQ(camera->state().phase, PairingPhase::paired);
    EXPECT_EQ(viewer->state().phase, PairingPhase::paired);
    // Neither the abandoned join nor the refused key may leave the pair locked at the service.
    EXPECT_FALSE(service_.pairing().isLocked(*camera->state().pairId));
  }
}

TEST_F(PairingControllerTest, PairingTheSameTwoDevicesAgainReplacesTheirLink) {
  auto camera = device();
  auto viewer = device();
  auto otherViewer = device();
  // Runs one complete live pairing and returns its pair id, by which the service is later asked
  // whether that link was revoked.
  const auto pairLive = [&](Device &a, Device &b) {
    offerAndJoin(a, b, PairingPurpose::legacyLive, true);
    confirmBoth(a, b);
    EXPECT_EQ(a.state().phase, PairingPhase::paired);
    EXPECT_EQ(b.state().phase, PairingPhase::paired);
    return *a.state().pairId;
  };
  // Three pairings with the same camera. The third repeats the two devices of the first, so it
  // must revoke the first link and leave the second alone. The Device objects are reused on
  // purpose, as a new one would have its own keychain and hence another identity.
  const QString first = pairLive(*camera, *viewer);
  const QString other = pairLive(*camera, *otherViewer);
  EXPECT_FALSE(service_.pairing().isRevoked(first)) << "another viewer is another link";
  const QString again = pairLive(*camera, *viewer);
  EXPECT_TRUE(service_.pairing().isRevoked(first));
  EXPECT_FALSE(service_.pairing().isRevoked(other));
  EXPECT_FALSE(service_.pairing().isRevoked(again));
  // A pairing of the same two devices for another purpose leaves the live link alone.
  offerAndJoin(*camera, *viewer, PairingPurpose::cameraEnrollment, true);
  confirmBoth(*camera, *viewer);
  EXPECT_FALSE(service_.pairing().isRevoked(again));
}

TEST_F(PairingControllerTest, PollingGoesOnThirtySecondsPastTheDeadline) {
  const qint64 start = nowUs_;
  // Turns an offset from the start of the test into a value that compares directly with nowUs_.
  const auto at = [start](seconds offset) { return start + duration_cast<microseconds>(offset).count(); };
  auto camera = device();
  auto viewer = device();
  waitForTask(camera->controller->createCameraOffer(PairingPurpose::legacyLive));
  EXPECT_EQ(epochMicros(*camera->state().expiresAt), at(seconds(120)));
  // The viewer joins late; the camera confirms at once, the viewer only after the camera's deadline.
  advance(seconds(100));
  waitForTask(viewer->controller->joinViewer(camera->state().transferPayload->encoded(), PairingPurpose::legacyLive));
  waitForTask(camera->controller->refreshPeerJoin());
  // Keeps the task that the hook starts, so it stays alive and can be awaited after the camera is
  // done. It also marks that the viewer has already been started.
  std::optional<QCoro::Task<>> viewerConfirming;
  onWait_ = [&] {
    // Runs inside the camera's own waits. At 135 s the camera's 120 s deadline has passed but its
    // polling, which lasts to 150 s, has not ended. The check for an existing task keeps later
    // waits from confirming twice.
    if (!viewerConfirming && nowUs_ >= at(seconds(135))) viewerConfirming.emplace(viewer->controller->confirmSas());
  };
  waitForTask(camera->controller->confirmSas());
  // Guards the dereference below: if the camera had stopped polling before 135 s, the hook would
  // not have started the viewer.
  ASSERT_TRUE(viewerConfirming.has_value());
  waitForTask(std::move(*viewerConfirming));
  // The hook refers to locals of the first half, and the second half needs plain waits in which
  // nobody confirms.
  onWait_ = nullptr;
  EXPECT_EQ(camera->state().phase, PairingPhase::paired) << camera->state().toString().toStdString();
  EXPECT_EQ(viewer->state().phase, PairingPhase::paired);
  EXPECT_GT(nowUs_, at(seconds(120)));
  EXPECT_EQ(waitForTask(camera->vault->loadAll()).size(), 1u);

  // Without the viewer, the camera's polls stop exactly 30 s past its deadline.
  auto lonely = device();
  auto absent = device();
  // The clock has moved on by now, so the second half measures from its own start.
  const qint64 second = nowUs_;
  waitForTask(lonely->controller->createCameraOffer(PairingPurpose::legacyLive));
  waitForTask(absent->controller->joinViewer(lonely->state().transferPayload->encoded(), PairingPurpose::legacyLive));
  waitForTask(lonely->controller->refreshPeerJoin());
  waitForTask(lonely->controller->confirmSas());
  EXPECT_EQ(lonely->state().phase, PairingPhase::expired);
  // 120 s to the deadline plus 30 s of further polling. The match can be exact because only
  // virtual waits move the clock; real network time does not count.
  EXPECT_EQ(nowUs_, second + duration_cast<microseconds>(seconds(150)).count());
}

TEST_F(PairingControllerTest, ARevokedPairLeavesNoUsableLink) {
  auto camera = device();
  auto viewer = device();
  offerAndJoin(*camera, *viewer, PairingPurpose::legacyLive, false);
  confirmBoth(*camera, *viewer);
  ASSERT_EQ(camera->state().phase, PairingPhase::paired);

  // Each registry reads the vault its device's controller wrote to, so refresh() finds the stored
  // link without a hand-over from the controller.
  PairedDeviceRegistry cameraDevices(*camera->vault, clock());
  PairedDeviceRegistry viewerDevices(*viewer->vault, clock());
  waitForTask(cameraDevices.refresh());
  waitForTask(viewerDevices.refresh());
  ASSERT_EQ(cameraDevices.state().cameraCredentials().size(), 1u);
  ASSERT_EQ(viewerDevices.state().viewerCredentials().size(), 1u);

  // The camera revokes at the service, then forgets the pair locally.
  PairingApiClientOptions options;
  // A client separate from the controllers, which therefore learn nothing of the revocation
  // through it.
  options.httpClient = BoundedJsonHttpClient::withTrustedAuthorities(service_.trustedAuthorities());
  PairingApiClient client(false, service_.baseUri(), std::move(options));
  waitForTask(client.revokePair(*camera->state().credential));
  // Deletes from the camera's vault. The viewer has its own and still holds its copy, which is
  // what the last step uses.
  waitForTask(cameraDevices.deletePair(*camera->state().pairId));
  EXPECT_EQ(cameraDevices.state().phase, PairedDeviceRegistryPhase::ready);
  EXPECT_TRUE(cameraDevices.state().credentials().empty());
  EXPECT_TRUE(waitForTask(camera->vault->loadAll()).empty());
  // The viewer's stored credential is refused by the service from now on.
  const auto viewerStored = waitForTask(viewer->vault->loadAll());
  ASSERT_EQ(viewerStored.size(), 1u);
  try {
    waitForTask(client.revokePair(viewerStored[0]));
    // Reached only if the call did not throw; without it an accepted credential would pass
    // unnoticed.
    ADD_FAILURE() << "a revoked pair's credential was accepted";
  } catch (const PairingApiException &failure) {
    EXPECT_EQ(failure.code(), "invalid_credential");
    EXPECT_EQ(failure.message(), "This protected device link is no longer valid.");
  }
}

TEST_F(PairingControllerTest, RateLimitedPeerChecksPauseAndWaitsEndOnCancel) {
  auto camera = device();
  waitForTask(camera->controller->createCameraOffer(PairingPurpose::legacyLive));
  const QString statusPath = QStringLiteral("/v1/pairs/%1/status").arg(*camera->state().pairId);
  // Builds an answer that limits the rate and names the given number of seconds to wait.
  const auto limit = [](const char *retryAfter) {
    ControlPlaneFault fault = ControlPlaneFault::of(ControlPlaneFault::Kind::rateLimit);
    fault.retryAfter = retryAfter;
    return fault;
  };

  // Keeps the pause open, so that the repeated checks below fall within it.
  holdWaits_ = true;
  service_.injectFault(statusPath, limit("10"));
  // Returns although the wait is held: the pause runs on its own and does not block the caller.
  // The offer stays open and only a message is shown.
  waitForTask(camera->controller->refreshPeerJoin());
  EXPECT_EQ(camera->state().phase, PairingPhase::awaitingConfirmation);
  EXPECT_EQ(camera->state().errorMessage, QStringLiteral("The other device could not be checked yet. Try again."));
  ASSERT_EQ(waits_.size(), 1u);
  EXPECT_EQ(waits_.back(), seconds(10));
  // While the pause runs, however often the screen asks, nothing is sent.
  const int sent = service_.requestCount(statusPath);
  for (int i = 0; i < 3; ++i) waitForTask(camera->controller->refreshPeerJoin());
  EXPECT_EQ(service_.requestCount(statusPath), sent);

  // Cancelling ends the held pause at once and returns to idle.
  camera->controller->cancel();
  EXPECT_EQ(camera->state().phase, PairingPhase::idle);
  // Lets the cancelled wait finish unwinding before the next offer starts.
  waitForTask(nextTurn());

  // A shorter retry-after still pauses for the poll interval.
  waitForTask(camera->controller->createCameraOffer(PairingPurpose::legacyLive));
  // The new offer has another pair id, so statusPath no longer fits and the path is built again.
  service_.injectFault(QStringLiteral("/v1/pairs/%1/status").arg(*camera->state().pairId), limit("2"));
  waitForTask(camera->controller->refreshPeerJoin());
  // The pause is the longer of the two times: the service asked for 2 s, the poll interval is 4 s,
  // so the wait is 4 s. Above, 10 s exceeded the interval and was used as given.
  EXPECT_EQ(waits_.back(), seconds(4));
  camera->controller->cancel();
}

TEST_F(PairingControllerTest, CancelAndDisposeStopEverythingAtOnce) {
  auto camera = device();
  auto viewer = device();
  offerAndJoin(*camera, *viewer, PairingPurpose::legacyLive, false);
  // The camera confirms first and then waits for the viewer between polls.
  holdWaits_ = true;
  // Not awaited yet, because it cannot finish while waits are held. The loop runs the event loop
  // until the controller has requested its first wait, which shows that it has sent its
  // confirmation and is now between polls.
  auto confirming = camera->controller->confirmSas();
  while (waits_.empty()) waitForTask(nextTurn());
  EXPECT_EQ(camera->state().phase, PairingPhase::waitingForPeer);
  camera->controller->cancel();
  EXPECT_EQ(camera->state().phase, PairingPhase::idle);
  // The cancelled task still has to run to its end; awaiting it shows that cancelling releases it
  // in spite of the held wait.
  waitForTask(std::move(confirming));
  // The viewer's confirmation pairs at the service; the cancelled camera takes no notice.
  holdWaits_ = false;
  waitForTask(viewer->controller->confirmSas());
  EXPECT_EQ(viewer->state().phase, PairingPhase::paired);
  // One more turn, so that a late reaction of the cancelled camera would have had a chance to
  // appear before the checks.
  waitForTask(nextTurn());
  EXPECT_EQ(camera->state().phase, PairingPhase::idle);
  EXPECT_TRUE(waitForTask(camera->vault->loadAll()).empty());

  // After dispose every operation completes at once and no listener hears of it.
  camera->controller->dispose();
  // Both counts are read after dispose(), so a notification sent by dispose() itself would not
  // disturb the comparison.
  const int heard = camera->notifications;
  const int clients = camera->clientsMade;
  waitForTask(camera->controller->createCameraOffer(PairingPurpose::legacyLive));
  // This text is not a valid key and would normally end in an error state. After dispose it must
  // leave the state idle.
  waitForTask(camera->controller->joinViewer(QStringLiteral("x"), PairingPurpose::legacyLive));
  waitForTask(camera->controller->refreshPeerJoin());
  waitForTask(camera->controller->confirmSas());
  camera->controller->cancel();
  EXPECT_EQ(camera->notifications, heard);
  EXPECT_EQ(camera->clientsMade, clients);
  EXPECT_EQ(camera->state().phase, PairingPhase::idle);

  // A second offer for the same purpose while one waits is the same offer.
  auto again = device();
  waitForTask(again->controller->createCameraOffer(PairingPurpose::legacyLive));
  const QString first = *again->state().pairId;
  waitForTask(again->controller->createCameraOffer(PairingPurpose::legacyLive));
  EXPECT_EQ(*again->state().pairId, first);
  // Still one client after two calls, so the second call joined the waiting flow and did not open
  // another that merely looks the same.
  EXPECT_EQ(again->clientsMade, 1);
  // Another purpose replaces the flow.
  waitForTask(again->controller->createCameraOffer(PairingPurpose::cameraEnrollment));
  EXPECT_NE(*again->state().pairId, first);
  EXPECT_EQ(again->clientsMade, 2);
}

TEST_F(PairingControllerTest, UnreadableLinksAreShownAndResetOnlyOnRequest) {
  auto camera = device();
  // A lone brace is not complete JSON. It is written straight into the keychain, since the vault
  // would not store such a value itself.
  camera->keychain->items()[QString::fromLatin1(kPairCredentialsStorageKey)] = SecretBytes{'{'};
  PairedDeviceRegistry registry(*camera->vault, clock());
  int heard = 0;
  QObject::connect(&registry, &PairedDeviceRegistry::stateChanged, [&heard] { ++heard; });
  waitForTask(registry.refresh());
  EXPECT_EQ(registry.state().phase, PairedDeviceRegistryPhase::error);
  EXPECT_TRUE(registry.state().canResetCorruptCredentials);
  EXPECT_EQ(registry.state().errorMessage,
            QStringLiteral("Stored protected-device links are unreadable. Reset the local links, then pair affected "
                           "devices again."));
  EXPECT_EQ(registry.state().toString(),
            QStringLiteral("PairedDeviceRegistryState(phase: PairedDeviceRegistryPhase.error, credentials: none, "
                           "errorMessage: Stored protected-device links are unreadable. Reset the local links, then "
                           "pair affected devices again.)"));
  // The reset goes ahead because the last refresh found the stored links unreadable. It clears
  // them and leaves an empty, ready registry.
  waitForTask(registry.resetCorruptCredentials());
  EXPECT_EQ(registry.state().phase, PairedDeviceRegistryPhase::ready);
  EXPECT_FALSE(registry.state().canResetCorruptCredentials);
  EXPECT_TRUE(registry.state().credentials().empty());
  // With nothing unreadable, a reset does nothing.
  const int before = heard;
  waitForTask(registry.resetCorruptCredentials());
  EXPECT_EQ(heard, before);

  // A failing keychain is the other fixed message.
  camera->keychain->setBeforeCall([](const KeychainCall &) -> QCoro::Task<> {
    keychainFails(KeychainFailure::unavailable);
    // Not reached, since the call above throws, but the co_return is what makes this lambda a
    // coroutine; without it the exception would be thrown directly to the caller instead of
    // through the task.
    co_return;
  });
  waitForTask(registry.refresh());
  EXPECT_EQ(registry.state().errorMessage, QStringLiteral("Secure paired-device data is unavailable on this device."));
  // A keychain that fails says nothing about its contents, so the registry must not offer to erase
  // them.
  EXPECT_FALSE(registry.state().canResetCorruptCredentials);

  // Refreshes without a mutation between them share one load; only the newest load publishes.
  camera->keychain->setBeforeCall({});
  // All three are started before any is awaited, so that they overlap. The one asked for after a
  // mutation must not rely on a load begun before it, which could have read old data.
  auto first = registry.refresh();
  auto second = registry.refresh();
  auto fresh = registry.refreshAfterMutation();
  waitForTask(std::move(first));
  waitForTask(std::move(second));
  waitForTask(std::move(fresh));
  // A successful load also clears the error left by the failing keychain.
  EXPECT_EQ(registry.state().phase, PairedDeviceRegistryPhase::ready);

  registry.dispose();
  // Read after dispose(), so that only notifications from the refresh below would raise it. That
  // refresh still completes, but it leaves the phase at disposed.
  const int atDispose = heard;
  waitForTask(registry.refresh());
  EXPECT_EQ(registry.state().phase, PairedDeviceRegistryPhase::disposed);
  EXPECT_EQ(heard, atDispose);
}

}  // namespace
}  // namespace qf
