// The composition root over real vaults and services: a real Secret Service (gnome-keyring on a
// private bus) for construction, an in-memory keychain where a test must hold keychain calls, and a
// temporary directory for the latches and the deletion marker.
#include "app/services/quillfence_services.h"
#include "app/services/quillfence_services_accounts.h"
#include "app/services/quillfence_services_alerts.h"
#include "app/services/quillfence_services_clients.h"
#include "app/services/quillfence_services_media.h"
#include "app/services/quillfence_services_push.h"
#include "app/services/quillfence_services_records.h"

#include "core/async/wait_for_task.h"
#include "media/frame_capture/frame_capture_coordinator.h"
#include "media/recording/media_producer_registry.h"
#include "network/account_deletion/account_deletion_local_cleanup.h"
#include "network/controlplane/control_plane_api_client.h"
#include "presentation/members/camera_playback_policy_controller.h"
#include "platform/keychain/in_memory_keychain.h"
#include "platform/keychain/secret_service_keychain.h"
#include "push/port/scripted_native_push_layer.h"
#include "push/coordinator/motion_push_registration_coordinator.h"
#include "security/local/app_lock_policy_latch.h"
#include "security/local/app_lock_preferences_vault.h"
#include "security/local/installation_identity_repository.h"
#include "security/store/platform_secret_store.h"
#include "support/private_secret_service.h"
#include "support/test_bytes.h"
#include "support/test_helpers.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace qf {
namespace {

// Only a cleartext loopback server has no authentication origin; an HTTPS server is its own.
QuillfenceConfiguration servicesConfiguration(bool withOrigin) {
  // The scheme and the second argument change together: true gives https with false, and false
  // gives http with true. The http form is the one whose authenticationOrigin() is empty.
  return QuillfenceConfiguration(
      QUrl(withOrigin ? QStringLiteral("https://127.0.0.1:48443") : QStringLiteral("http://127.0.0.1:48443")),
      !withOrigin, std::nullopt, QStringLiteral("quillfence-control-plane"),
      QStringLiteral("quillfence-live-signaling"), {});
}

// One root over an in-memory keychain whose items and calls the test can see, and over a scripted
// native push layer when one is given.
struct ServicesRig {
  // Everything the root stores stays inside the rig: keychain items in memory, latches and media
  // in the rig's own directory. Two rigs in one test therefore cannot see each other's records.
  explicit ServicesRig(bool withOrigin = true, std::shared_ptr<NativePushLayer> nativePush = nullptr) {
    auto memory = std::make_unique<InMemoryKeychain>();
    // The raw pointer is taken before the unique_ptr is moved into the root, which owns the
    // keychain from then on. It must not be used once the root is destroyed.
    keychain = memory.get();
    QuillfenceServicesOptions options;
    options.fixedMediaBaseDirectory = directory.path();
    options.cameraHealthOnSystemBus = false;
    options.nativePushLayer = std::move(nativePush);
    const QString base = directory.path();
    services = std::make_unique<QuillfenceServices>(servicesConfiguration(withOrigin), std::move(memory),
                                                    std::make_unique<IoAppLockPolicyLatch>(ExactRecordAppSupportLatch(
                                                        kAppLockPolicyLatchPath, [base] { return base; })),
                                                    std::move(options));
  }
  // Tests that have already disposed the root still pass through here, which works because a
  // repeated dispose() is allowed. Waiting for settled() lets pending closes finish before the
  // members go.
  ~ServicesRig() {
    if (!services) return;
    services->dispose();
    waitForTask(services->settled());
  }

  // Declared before the root so that it is destroyed after it; the root's files are then still in
  // place while the root shuts down.
  QTemporaryDir directory;
  InMemoryKeychain *keychain = nullptr;
  std::unique_ptr<QuillfenceServices> services;
};

// Turns a refusal into its message, so that a test can tell which rule refused: a disposed root or
// a missing origin. Exceptions of other types are not caught and fail the test.
template <typename Call>
std::string stateErrorOf(Call call) {
  try {
    call();
  } catch (const QuillfenceServicesStateError &error) {
    return error.what();
  }
  // Returned when the call succeeds, so a missing refusal shows up as a readable mismatch.
  return "no error";
}

// Runs a quiesce to its end and gives "completed" or the code of the clean-up exception. Other
// exceptions pass through and fail the test.
std::string quiesceCodeOf(QCoro::Task<> task) {
  try {
    waitForTask(std::move(task));
  } catch (const AccountDeletionLocalCleanupException &error) {
    return error.code();
  }
  return "completed";
}

// A producer that commits one last record while it closes.
QCoro::Task<> commitThenRelease(QuillfenceServices *services, int *closes, SharedOperation<> released) {
  // Counted before the first suspension, so a second close would be noticed even while the first
  // is still writing. The parameters are held in the coroutine frame, so the registered lambda
  // need not outlive its call.
  ++*closes;
  co_await services->records().secretStore().write(QStringLiteral("quillfence.test.last_commit"),
                                                   testing::secretOf("committed"));
  // Reported only after the write has completed; whoever waits for the release then knows that the
  // last record is stored.
  released.succeed();
}

// A producer whose first close fails.
QCoro::Task<> failFirstCloseThenRelease(int *attempts, SharedOperation<> released) {
  // The first call throws and leaves the release pending; the second gets past this line and
  // releases. The increment comes before the throw, so failed attempts count too.
  if (++*attempts == 1) throw std::runtime_error("still writing");
  released.succeed();
  // Makes this function a coroutine, so the throw above is kept in the task and reaches whoever
  // awaits it, not the direct caller.
  co_return;
}

// One private Secret Service is shared by the whole suite, so each test adds to the same keychain.
// Where its tools are not installed, the tests are skipped instead of failing.
class QuillfenceServicesSecretServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves the pointer null and the flag false. SetUp asks for the same reason first and skips
    // before it would touch the pointer.
    if (!testing::PrivateSecretService::missingToolReason().isEmpty()) return;
    service = new testing::PrivateSecretService();
    // The result is kept for SetUp, which can fail the test and print the reason.
    started = service->start();
  }
  static void TearDownTestSuite() {
    // Also runs when no service was created; deleting a null pointer does nothing.
    delete service;
    service = nullptr;
  }
  void SetUp() override {
    const QString missing = testing::PrivateSecretService::missingToolReason();
    if (!missing.isEmpty()) GTEST_SKIP() << "Secret Service tests need " << missing.toStdString();
    // Reached only when the tools are present, and in that case the suite set-up has created the
    // service, so failureReason() has an object to call.
    ASSERT_TRUE(started) << service->failureReason().toStdString();
  }

  // Static because the suite set-up and tear-down run without a fixture object, and each test gets
  // a new one.
  static inline testing::PrivateSecretService *service = nullptr;
  static inline bool started = false;
};

// Two roots follow one another over the same Secret Service and directory. They share no objects,
// so what the second finds must have been stored outside the first.
TEST_F(QuillfenceServicesSecretServiceTest, ARootKeepsItsRecordsInTheKeychainAndAFreshRootFindsThem) {
  QTemporaryDir directory;
  const QString base = directory.path();
  // Each call makes new options, a new keychain client and a new latch; only the base directory is
  // the same.
  const auto buildRoot = [&] {
    QuillfenceServicesOptions options;
    options.fixedMediaBaseDirectory = base;
    options.cameraHealthOnSystemBus = false;
    return std::make_unique<QuillfenceServices>(servicesConfiguration(true), std::make_unique<SecretServiceKeychain>(),
                                                std::make_unique<IoAppLockPolicyLatch>(ExactRecordAppSupportLatch(
                                                    kAppLockPolicyLatchPath, [base] { return base; })),
                                                std::move(options));
  };
  auto first = buildRoot();
  const QString installationId =
      waitForTask(first->records().installationIdentityRepository().loadOrCreate()).deviceId();
  waitForTask(first->records().appLockPreferencesVault().setEnabled(true));
  // Neither record keeps the installation from a review bootstrap.
  EXPECT_TRUE(waitForTask(first->accounts().installationIsClear()));
  // The first root is settled before the second is built, so two live roots never write to the
  // same records.
  first->dispose();
  waitForTask(first->settled());
  EXPECT_EQ(first->records().secretStore().nativeCallsInFlight(), 0);
  // The same question was answered true a moment ago and no record has been added: a disposed root
  // does not report a clear installation.
  EXPECT_FALSE(waitForTask(first->accounts().installationIsClear()));
  first.reset();

  auto second = buildRoot();
  // loadOrCreate() would make a new identity if it found none, so an equal id shows that the
  // stored one was loaded.
  EXPECT_EQ(waitForTask(second->records().installationIdentityRepository().loadOrCreate()).deviceId(), installationId);
  EXPECT_TRUE(waitForTask(second->records().appLockPreferencesVault().loadEnabled()));
  // The policy latch lives in the given directory, beside the media of this installation.
  EXPECT_TRUE(QFileInfo::exists(base + "/" + kAppLockPolicyLatchPath));
  second->dispose();
  waitForTask(second->settled());
}

// Checks the key list first, then the effect of each key, and last the two records that are
// treated apart from the list.
TEST(QuillfenceServicesTest, EveryRecordOfAnAccountCameraViewerOrPairKeepsTheInstallationFromReview) {
  // The list is taken from the vaults' own storage keys; these are the records, in the order read.
  const std::vector<QString> expectedKeys = {
      "quillfence.account.space_selection.v1",
      "quillfence.account.device_transfer_source_attempt.v1",
      "quillfence.account.device_transfer_authorization.v1",
      "quillfence.account.recovery_setup_attempt.v1",
      "quillfence.account.recovery_redemption_attempt.v1",
      "quillfence.account.deletion_attempt.v1",
      "quillfence.account.deletion_attempt.quarantine.v1",
      "quillfence.camera.device_identity.v1",
      "quillfence.camera.enrollment_attempt.v1",
      "quillfence.camera.enrollment.v1",
      "quillfence.camera.connection_session.v1",
      "quillfence.camera.revocation_attempt.v1",
      "quillfence.camera.local_decommission.v1",
      "quillfence.viewer.live_session_attempt.v1",
      "quillfence.pair.credentials.v1",
  };
  // Compares content, order and length, so adding, removing or moving a key means changing the
  // expected list as well. It is fatal because the loop below walks this list.
  ASSERT_EQ(installationClearCheckKeys(), expectedKeys);
  EXPECT_EQ(reviewBootstrapAttemptKey(), "quillfence.account.review_bootstrap_attempt.v1");
  // A new rig for each key, so the false answer is caused by that key alone. The check before the
  // insertion shows that the rig began clear.
  for (const QString &key : installationClearCheckKeys()) {
    ServicesRig rig;
    EXPECT_TRUE(waitForTask(rig.services->accounts().installationIsClear()));
    // Put straight into the keychain map, without going through the vault that owns the key.
    rig.keychain->items()[key] = testing::secretOf("stored");
    EXPECT_FALSE(waitForTask(rig.services->accounts().installationIsClear())) << key.toStdString();
  }
  // The deletion marker counts too: a deletion is still being cleaned up.
  ServicesRig marked;
  waitForTask(marked.services->accounts().accountDeletionLocalCleanup().markCommitted());
  EXPECT_FALSE(waitForTask(marked.services->accounts().installationIsClear()));
  // A review attempt on record is what the recovery and transfer services must refuse.
  ServicesRig review;
  // The review attempt key is not in the list above. It drives its own question, which is false on
  // a new root and true once the item exists.
  EXPECT_FALSE(waitForTask(review.services->accounts().reviewEnrollmentConflict()));
  review.keychain->items()[reviewBootstrapAttemptKey()] = testing::secretOf("attempt");
  EXPECT_TRUE(waitForTask(review.services->accounts().reviewEnrollmentConflict()));
}

// Covers two refusals with different messages, then the constructor's own check of its options.
TEST(QuillfenceServicesTest, ControlPlaneClientsNeedAnOriginAndALiveRoot) {
  ServicesRig withoutOrigin(false);
  // Fatal, because the next expectation means something only if this configuration really has no
  // origin.
  ASSERT_FALSE(withoutOrigin.services->configuration().authenticationOrigin());
  EXPECT_EQ(stateErrorOf([&] { withoutOrigin.services->clients().createControlPlaneClient(); }),
            services_messages::kOriginRequired);

  ServicesRig rig;
  std::unique_ptr<ControlPlaneApiClient> client = rig.services->clients().createControlPlaneClient();
  EXPECT_EQ(client->baseUri().host(), "127.0.0.1");
  // The factory makes a new client for each call. The first is still alive here, so the two
  // addresses cannot coincide by reuse.
  EXPECT_NE(client.get(), rig.services->clients().createControlPlaneClient().get());
  client->close();
  // The second call must be harmless. This rig does have an origin, so the refusal below is due to
  // disposal alone.
  rig.services->dispose();
  rig.services->dispose();
  EXPECT_TRUE(rig.services->isDisposed());
  EXPECT_EQ(stateErrorOf([&] { rig.services->clients().createControlPlaneClient(); }), services_messages::kDisposed);

  QTemporaryDir directory;
  QuillfenceServicesOptions both;
  both.fixedMediaBaseDirectory = directory.path();
  // A fixed directory and a provider function are two answers to the same question, so the
  // constructor refuses them together, even though both name the same path here.
  both.mediaBaseDirectory = [&directory] { return directory.path(); };
  try {
    // The constructor throws before an object exists, so there is nothing to dispose or to wait
    // for.
    QuillfenceServices services(servicesConfiguration(true), std::make_unique<InMemoryKeychain>(),
                                std::make_unique<IoAppLockPolicyLatch>(), std::move(both));
    FAIL() << "two media base-directory providers were accepted";
  } catch (const std::invalid_argument &error) {
    EXPECT_STREQ(error.what(), services_messages::kOnlyOneMediaBaseDirectory);
  }
}

// Without an authentication origin the root still makes the future playback controller; it cannot
// reach the server, so its load ends in its failure state.
TEST(QuillfenceServicesTest, ThePlaybackPolicyControllerExistsWithoutAnOriginAndItsLoadFails) {
  ServicesRig rig(false);
  std::unique_ptr<CameraPlaybackPolicyController> controller =
      rig.services->motionAlerts().createCameraPlaybackPolicyController();
  ASSERT_NE(controller, nullptr);
  // The wait ends normally although the load fails: the failure is reported in the state, not
  // thrown to the caller.
  waitForTask(controller->configure(QStringLiteral("space-1")));
  EXPECT_EQ(controller->state().phase, CameraPlaybackPolicyPhase::failure);
  // Configured and failed hold together: the space was accepted, and the policy list stays empty.
  EXPECT_TRUE(controller->state().configured);
  EXPECT_TRUE(controller->state().policies.empty());
  EXPECT_EQ(controller->state().message, QStringLiteral("Future playback policies could not be loaded safely."));
  // The controller is shut down and settled before the root that made it.
  controller->dispose();
  waitForTask(controller->settled());

  rig.services->dispose();
  // A missing origin does not stop this factory, but disposal does.
  EXPECT_EQ(stateErrorOf([&] { rig.services->motionAlerts().createCameraPlaybackPolicyController(); }),
            services_messages::kDisposed);
}

TEST(QuillfenceServicesTest, TheMotionPushClientIsMadeByTheFirstCoordinatorAndKept) {
  ServicesRig rig;
  // The reference is used again after dispose(), which works because the rig still owns the root.
  QuillfenceMotionPushServices &push = rig.services->motionPush();
  EXPECT_TRUE(push.available());
  EXPECT_FALSE(push.clientLoaded()) << "building the root makes no motion-push client";
  // The first round makes the client and the second finds it loaded. Closing a coordinator does
  // not reset the flag.
  for (int coordinator = 0; coordinator < 2; ++coordinator) {
    std::unique_ptr<MotionPushRegistrationCoordinator> made = push.createMotionPushRegistrationCoordinator();
    EXPECT_TRUE(push.clientLoaded());
    waitForTask(made->close());
  }
  rig.services->dispose();
  EXPECT_EQ(stateErrorOf([&] { push.createMotionPushRegistrationCoordinator(); }), services_messages::kDisposed);

  ServicesRig withoutOrigin(false);
  EXPECT_FALSE(withoutOrigin.services->motionPush().available());
  EXPECT_EQ(stateErrorOf([&] { withoutOrigin.services->motionPush().createMotionPushRegistrationCoordinator(); }),
            services_messages::kOriginRequired);
  // The refused call must not leave a client behind.
  EXPECT_FALSE(withoutOrigin.services->motionPush().clientLoaded());

  // Here no client was made before disposal, so this also shows that the disposal check comes
  // before the client is created.
  ServicesRig neverUsed;
  neverUsed.services->dispose();
  EXPECT_EQ(stateErrorOf([&] { neverUsed.services->motionPush().createMotionPushRegistrationCoordinator(); }),
            services_messages::kDisposed);
  EXPECT_FALSE(neverUsed.services->motionPush().clientLoaded());
}

// A producer that still writes while closing shows the order of a disposal: producers first, with
// the store usable until they are done.
TEST(QuillfenceServicesTest, DisposalClosesEveryMediaProducerOnceWhileTheVaultsAreStillThere) {
  ServicesRig rig;
  QuillfenceServices &services = *rig.services;
  int closes = 0;
  SharedOperation<> released;
  // The producer writes while it closes: the store must still be alive then.
  services.media().mediaProducerRegistry().registerProducer(
      [&services, &closes, released] { return commitThenRelease(&services, &closes, released); }, released);
  // Two requests, but one close: the counter below must stay at 1.
  services.dispose();
  services.dispose();
  // dispose() only starts the work. Until this wait ends, the producer may still be writing, and
  // the checks below would be too early.
  waitForTask(services.settled());
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(services.media().mediaProducerRegistry().admissionClosed());
  EXPECT_TRUE(services.media().frameCaptureCoordinator().isQuiesced());
  // The count of 1 shows that the write made during the close reached the keychain.
  EXPECT_EQ(rig.keychain->items().count(QStringLiteral("quillfence.test.last_commit")), 1u);
  // Disposal never quiesces the keychain: only an account deletion does.
  EXPECT_FALSE(services.records().secretStore().isQuiesced());
}

// Holds one keychain call open to make the draining visible: the quiesce has to wait for that
// call, and a second request has to share the first.
TEST(QuillfenceServicesTest, TheDeletionQuiesceIsSharedAndDrainsKeychainCallsBeforeQuiescingTheStore) {
  ServicesRig rig;
  QuillfenceServices &services = *rig.services;
  KeychainCallGate gate;
  // The hook runs before a keychain call and waits on the gate, so calls stay in flight until
  // release().
  rig.keychain->setBeforeCall([gate](const KeychainCall &) { return gate.wait(); });
  // An installation id being created holds a keychain call open.
  auto identity = SharedOperation<InstallationIdentity>::start(
      [&services] { return services.records().installationIdentityRepository().loadOrCreate(); });
  // Runs the event loop until the call has reached the gate. Without this the quiesce could begin
  // with nothing to drain.
  ASSERT_TRUE(testing::processUntil([&] { return rig.keychain->callsInFlight() == 1; }));
  // Both are started before either is awaited, so the second request meets a quiesce that is still
  // running.
  QCoro::Task<> first = services.quiesceForAccountDeletion();
  QCoro::Task<> second = services.quiesceForAccountDeletion();
  EXPECT_TRUE(services.accountDeletionQuiesceInFlight());
  // The root refuses new clients from the start of the quiesce, not only after the drain has
  // finished.
  EXPECT_EQ(stateErrorOf([&] { services.clients().createControlPlaneClient(); }), services_messages::kDisposed);
  EXPECT_FALSE(waitForTask(services.accounts().installationIsClear()));
  // Must come before the waits below: they depend on the held call, which cannot finish while the
  // gate is closed.
  gate.release();
  waitForTask(std::move(first));
  waitForTask(std::move(second));
  EXPECT_TRUE(services.records().secretStore().isQuiesced());
  // The store is quiesced and no native call is left, so the held call was completed and not
  // abandoned.
  EXPECT_EQ(services.records().secretStore().nativeCallsInFlight(), 0);
  EXPECT_TRUE(services.media().mediaProducerRegistry().admissionClosed());
  EXPECT_FALSE(services.accountDeletionQuiesceInFlight());
}

// Two cases: a producer that closes on its second attempt, and one that never does. Only the first
// lets the keychain be quiesced.
TEST(QuillfenceServicesTest, AProducerThatWillNotCloseLeavesTheKeychainOpenAndIsTriedAgain) {
  ServicesRig rig;
  QuillfenceServices &services = *rig.services;
  int attempts = 0;
  SharedOperation<> released;
  services.media().mediaProducerRegistry().registerProducer(
      [&attempts, released] { return failFirstCloseThenRelease(&attempts, released); }, released);
  // The first stage makes attempt 1, which throws, and the failure is reported as an incomplete
  // quiesce.
  EXPECT_EQ(quiesceCodeOf(services.quiesceMediaProducersForAccountDeletion()), services_messages::kQuiesceIncomplete);
  // The failed stage has still disposed the root; a retry continues from there and does not reopen
  // it.
  EXPECT_TRUE(services.isDisposed());
  // The full quiesce calls the remaining producer again. Attempt 2 succeeds, so the counter ends
  // at 2 and the store is closed after it.
  EXPECT_EQ(quiesceCodeOf(services.quiesceForAccountDeletion()), "completed");
  EXPECT_EQ(attempts, 2);
  EXPECT_TRUE(services.records().secretStore().isQuiesced());

  ServicesRig stuck;
  SharedOperation<> never;
  stuck.services->media().mediaProducerRegistry().registerProducer(
      []() -> QCoro::Task<> { throw std::runtime_error("cannot close"); }, never);
  EXPECT_EQ(quiesceCodeOf(stuck.services->quiesceForAccountDeletion()), services_messages::kQuiesceIncomplete);
  // A producer that has not closed may still have something to write, so the store stays open.
  EXPECT_FALSE(stuck.services->records().secretStore().isQuiesced());
  // Released by hand before the rig's destructor disposes the root again and waits for settled().
  never.succeed();
}

// The account-deletion drain closes the motion-alert and motion-push clients. A disposal after a
// stage that disposed the root still closes what that stage left open: after only the first stage
// (the clean-up failed before the drain) the clients, and in either case the push port.
TEST(QuillfenceServicesTest, TheDeletionDrainClosesTheClientsAndALaterDisposalWhatAnEarlierStageLeftOpen) {
  // Both rounds end with the same final checks, so the closing work is complete whichever stage
  // ran before the disposal.
  for (const bool drained : {true, false}) {
    SCOPED_TRACE(drained ? "drained" : "first stage only");
    auto native = std::make_shared<testing::ScriptedNativePushLayer>();
    ServicesRig rig(true, native);
    QuillfenceServices &services = *rig.services;
    // The coordinator is made only to load the push client, then closed. The temporary lives to
    // the end of the statement, so its close can finish.
    waitForTask(services.motionPush().createMotionPushRegistrationCoordinator()->close());
    ASSERT_TRUE(services.motionPush().clientLoaded());
    ASSERT_FALSE(services.motionAlerts().clientClosed());
    if (drained) {
      EXPECT_EQ(quiesceCodeOf(services.quiesceForAccountDeletion()), "completed");
      EXPECT_TRUE(services.motionAlerts().clientClosed());
      EXPECT_TRUE(services.motionPush().clientClosed());
      EXPECT_EQ(native->callCount("close"), 0) << "the port closes only after the verified erase";
    } else {
      // This stage stops the producers and disposes the root but leaves the clients open, which
      // gives the disposal below something to do.
      EXPECT_EQ(quiesceCodeOf(services.quiesceMediaProducersForAccountDeletion()), "completed");
      EXPECT_FALSE(services.motionAlerts().clientClosed());
    }
    // An earlier stage has already disposed the root, so this call must not return early just
    // because of that. The second call must add nothing.
    services.dispose();
    services.dispose();
    waitForTask(services.settled());
    EXPECT_TRUE(services.motionAlerts().clientClosed());
    EXPECT_TRUE(services.motionPush().clientClosed());
    // One close in both rounds, after two disposals.
    EXPECT_EQ(native->callCount("close"), 1);
  }
}

// A push port whose close failed after the verified erase is closed by the next request (a retried
// clean-up); one that closed is not closed again.
TEST(QuillfenceServicesTest, AFailedPushPortCloseIsTriedAgainAndASuccessfulOneIsNotRepeated) {
  auto native = std::make_shared<testing::ScriptedNativePushLayer>();
  // The scripted error answers the first native close, so the first request below fails.
  native->script("close", testing::ScriptedNativePushLayer::Answer::error("native_push_interrupted"));
  ServicesRig rig(true, native);
  QuillfenceServices &services = *rig.services;
  // The failure reaches the caller, who can then ask again.
  EXPECT_ANY_THROW(waitForTask(services.closePlatformPushPortAfterAccountDeletionVerification()));
  // The retry completes, and the request after it finds nothing left to do.
  waitForTask(services.closePlatformPushPortAfterAccountDeletionVerification());
  waitForTask(services.closePlatformPushPortAfterAccountDeletionVerification());
  services.dispose();
  waitForTask(services.settled());
  // Three requests and a disposal give one native call: the failed close is that call, and the
  // retry finishes without another.
  EXPECT_EQ(native->callCount("close"), 1) << "the port itself is closed from its first close on";
}

}  // namespace
}  // namespace qf
