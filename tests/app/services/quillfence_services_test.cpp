// The composition root over real vaults and services: a real Secret Service (gnome-keyring on a
// private bus) for construction, an in-memory keychain where a test must hold keychain calls, and a
// temporary directory for the latches and the deletion marker.
#include "app/services/quillfence_services.h"

#include "core/async/wait_for_task.h"
#include "media/frame_capture/frame_capture_coordinator.h"
#include "media/recording/media_producer_registry.h"
#include "network/account_deletion/account_deletion_local_cleanup.h"
#include "network/controlplane/control_plane_api_client.h"
#include "platform/keychain/in_memory_keychain.h"
#include "platform/keychain/secret_service_keychain.h"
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
  return QuillfenceConfiguration(
      QUrl(withOrigin ? QStringLiteral("https://127.0.0.1:48443") : QStringLiteral("http://127.0.0.1:48443")),
      !withOrigin, std::nullopt, QStringLiteral("quillfence-control-plane"),
      QStringLiteral("quillfence-live-signaling"), {});
}

// One root over an in-memory keychain whose items and calls the test can see.
struct ServicesRig {
  explicit ServicesRig(bool withOrigin = true) {
    auto memory = std::make_unique<InMemoryKeychain>();
    keychain = memory.get();
    QuillfenceServicesOptions options;
    options.fixedMediaBaseDirectory = directory.path();
    options.cameraHealthOnSystemBus = false;
    const QString base = directory.path();
    services = std::make_unique<QuillfenceServices>(servicesConfiguration(withOrigin), std::move(memory),
                                                    std::make_unique<IoAppLockPolicyLatch>(ExactRecordAppSupportLatch(
                                                        kAppLockPolicyLatchPath, [base] { return base; })),
                                                    std::move(options));
  }
  ~ServicesRig() {
    if (!services) return;
    services->dispose();
    waitForTask(services->settled());
  }

  QTemporaryDir directory;
  InMemoryKeychain *keychain = nullptr;
  std::unique_ptr<QuillfenceServices> services;
};

template <typename Call>
std::string stateErrorOf(Call call) {
  try {
    call();
  } catch (const QuillfenceServicesStateError &error) {
    return error.what();
  }
  return "no error";
}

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
  ++*closes;
  co_await services->secretStore().write(QStringLiteral("quillfence.test.last_commit"), testing::secretOf("committed"));
  released.succeed();
}

// A producer whose first close fails.
QCoro::Task<> failFirstCloseThenRelease(int *attempts, SharedOperation<> released) {
  if (++*attempts == 1) throw std::runtime_error("still writing");
  released.succeed();
  co_return;
}

class QuillfenceServicesSecretServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::PrivateSecretService::missingToolReason().isEmpty()) return;
    service = new testing::PrivateSecretService();
    started = service->start();
  }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }
  void SetUp() override {
    const QString missing = testing::PrivateSecretService::missingToolReason();
    if (!missing.isEmpty()) GTEST_SKIP() << "Secret Service tests need " << missing.toStdString();
    ASSERT_TRUE(started) << service->failureReason().toStdString();
  }

  static inline testing::PrivateSecretService *service = nullptr;
  static inline bool started = false;
};

TEST_F(QuillfenceServicesSecretServiceTest, ARootKeepsItsRecordsInTheKeychainAndAFreshRootFindsThem) {
  QTemporaryDir directory;
  const QString base = directory.path();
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
  const QString installationId = waitForTask(first->installationIdentityRepository().loadOrCreate()).deviceId();
  waitForTask(first->appLockPreferencesVault().setEnabled(true));
  // Neither record keeps the installation from a review bootstrap.
  EXPECT_TRUE(waitForTask(first->installationIsClear()));
  first->dispose();
  waitForTask(first->settled());
  EXPECT_EQ(first->secretStore().nativeCallsInFlight(), 0);
  EXPECT_FALSE(waitForTask(first->installationIsClear()));
  first.reset();

  auto second = buildRoot();
  EXPECT_EQ(waitForTask(second->installationIdentityRepository().loadOrCreate()).deviceId(), installationId);
  EXPECT_TRUE(waitForTask(second->appLockPreferencesVault().loadEnabled()));
  // The policy latch lives in the given directory, beside the media of this installation.
  EXPECT_TRUE(QFileInfo::exists(base + "/" + kAppLockPolicyLatchPath));
  second->dispose();
  waitForTask(second->settled());
}

TEST(QuillfenceServicesTest, EveryRecordOfAnAccountCameraViewerOrPairKeepsTheInstallationFromReview) {
  ASSERT_EQ(installationClearCheckKeys().size(), 15u);
  for (const QString &key : installationClearCheckKeys()) {
    ServicesRig rig;
    EXPECT_TRUE(waitForTask(rig.services->installationIsClear()));
    rig.keychain->items()[key] = testing::secretOf("stored");
    EXPECT_FALSE(waitForTask(rig.services->installationIsClear())) << key.toStdString();
  }
  // The deletion marker counts too: a deletion is still being cleaned up.
  ServicesRig marked;
  waitForTask(marked.services->accountDeletionLocalCleanup().markCommitted());
  EXPECT_FALSE(waitForTask(marked.services->installationIsClear()));
  // A review attempt on record is what the recovery and transfer services must refuse.
  ServicesRig review;
  EXPECT_FALSE(waitForTask(review.services->reviewEnrollmentConflict()));
  review.keychain->items()[QString::fromLatin1(kReviewBootstrapAttemptKey)] = testing::secretOf("attempt");
  EXPECT_TRUE(waitForTask(review.services->reviewEnrollmentConflict()));
}

TEST(QuillfenceServicesTest, ControlPlaneClientsNeedAnOriginAndALiveRoot) {
  ServicesRig withoutOrigin(false);
  ASSERT_FALSE(withoutOrigin.services->configuration().authenticationOrigin());
  EXPECT_EQ(stateErrorOf([&] { withoutOrigin.services->createControlPlaneClient(); }),
            services_messages::kOriginRequired);

  ServicesRig rig;
  std::unique_ptr<ControlPlaneApiClient> client = rig.services->createControlPlaneClient();
  EXPECT_EQ(client->baseUri().host(), "127.0.0.1");
  EXPECT_NE(client.get(), rig.services->createControlPlaneClient().get());
  client->close();
  rig.services->dispose();
  rig.services->dispose();
  EXPECT_TRUE(rig.services->isDisposed());
  EXPECT_EQ(stateErrorOf([&] { rig.services->createControlPlaneClient(); }), services_messages::kDisposed);

  QTemporaryDir directory;
  QuillfenceServicesOptions both;
  both.fixedMediaBaseDirectory = directory.path();
  both.mediaBaseDirectory = [&directory] { return directory.path(); };
  try {
    QuillfenceServices services(servicesConfiguration(true), std::make_unique<InMemoryKeychain>(),
                                std::make_unique<IoAppLockPolicyLatch>(), std::move(both));
    FAIL() << "two media base-directory providers were accepted";
  } catch (const std::invalid_argument &error) {
    EXPECT_STREQ(error.what(), services_messages::kOnlyOneMediaBaseDirectory);
  }
}

TEST(QuillfenceServicesTest, DisposalClosesEveryMediaProducerOnceWhileTheVaultsAreStillThere) {
  ServicesRig rig;
  QuillfenceServices &services = *rig.services;
  int closes = 0;
  SharedOperation<> released;
  // The producer writes while it closes: the store must still be alive then.
  services.mediaProducerRegistry().registerProducer(
      [&services, &closes, released] { return commitThenRelease(&services, &closes, released); }, released);
  services.dispose();
  services.dispose();
  waitForTask(services.settled());
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(services.mediaProducerRegistry().admissionClosed());
  EXPECT_TRUE(services.frameCaptureCoordinator().isQuiesced());
  EXPECT_EQ(rig.keychain->items().count(QStringLiteral("quillfence.test.last_commit")), 1u);
  // Disposal never quiesces the keychain: only an account deletion does.
  EXPECT_FALSE(services.secretStore().isQuiesced());
}

TEST(QuillfenceServicesTest, TheDeletionQuiesceIsSharedAndDrainsKeychainCallsBeforeQuiescingTheStore) {
  ServicesRig rig;
  QuillfenceServices &services = *rig.services;
  KeychainCallGate gate;
  rig.keychain->setBeforeCall([gate](const KeychainCall &) { return gate.wait(); });
  // An installation id being created holds a keychain call open.
  auto identity = SharedOperation<InstallationIdentity>::start(
      [&services] { return services.installationIdentityRepository().loadOrCreate(); });
  ASSERT_TRUE(testing::processUntil([&] { return rig.keychain->callsInFlight() == 1; }));
  QCoro::Task<> first = services.quiesceForAccountDeletion();
  QCoro::Task<> second = services.quiesceForAccountDeletion();
  EXPECT_TRUE(services.accountDeletionQuiesceInFlight());
  EXPECT_EQ(stateErrorOf([&] { services.createControlPlaneClient(); }), services_messages::kDisposed);
  EXPECT_FALSE(waitForTask(services.installationIsClear()));
  gate.release();
  waitForTask(std::move(first));
  waitForTask(std::move(second));
  EXPECT_TRUE(services.secretStore().isQuiesced());
  EXPECT_EQ(services.secretStore().nativeCallsInFlight(), 0);
  EXPECT_TRUE(services.mediaProducerRegistry().admissionClosed());
  EXPECT_FALSE(services.accountDeletionQuiesceInFlight());
}

TEST(QuillfenceServicesTest, AProducerThatWillNotCloseLeavesTheKeychainOpenAndIsTriedAgain) {
  ServicesRig rig;
  QuillfenceServices &services = *rig.services;
  int attempts = 0;
  SharedOperation<> released;
  services.mediaProducerRegistry().registerProducer(
      [&attempts, released] { return failFirstCloseThenRelease(&attempts, released); }, released);
  EXPECT_EQ(quiesceCodeOf(services.quiesceMediaProducersForAccountDeletion()), services_messages::kQuiesceIncomplete);
  EXPECT_TRUE(services.isDisposed());
  EXPECT_EQ(quiesceCodeOf(services.quiesceForAccountDeletion()), "completed");
  EXPECT_EQ(attempts, 2);
  EXPECT_TRUE(services.secretStore().isQuiesced());

  ServicesRig stuck;
  SharedOperation<> never;
  stuck.services->mediaProducerRegistry().registerProducer(
      []() -> QCoro::Task<> { throw std::runtime_error("cannot close"); }, never);
  EXPECT_EQ(quiesceCodeOf(stuck.services->quiesceForAccountDeletion()), services_messages::kQuiesceIncomplete);
  EXPECT_FALSE(stuck.services->secretStore().isQuiesced());
  never.succeed();
}

}  // namespace
}  // namespace qf
