/*
 * Wires the modules of one runtime together and forwards lifecycle calls to them. Construction
 * passes each module references to the ones built before it, so the order of the statements is the
 * dependency order. One shared lifetime record carries the disposed and deletion flags, which the
 * root reads and which modules consult for themselves. Disposal and the account-deletion stages go
 * through the teardown, while cache cleanup, the push port and erasure reads go straight to their
 * module.
 */
#include "app/services/quillfence_services.h"

#include "app/services/quillfence_services_accounts.h"
#include "app/services/quillfence_services_alerts.h"
#include "app/services/quillfence_services_push.h"
#include "app/services/quillfence_services_camera.h"
#include "app/services/quillfence_services_clients.h"
#include "app/services/quillfence_services_durable_camera.h"
#include "app/services/quillfence_services_cloud_media.h"
#include "app/services/quillfence_services_live.h"
#include "app/services/quillfence_services_media.h"
#include "app/services/quillfence_services_pairing.h"
#include "app/services/quillfence_services_records.h"
#include "app/services/quillfence_services_teardown.h"
#include "core/async/shared_operation.h"
#include "platform/keychain/secret_service_keychain.h"
#include "security/local/app_lock_policy_latch.h"
#include "security/local/private_app_support_files.h"
#include "security/store/platform_secret_store.h"

namespace qf {

namespace {

// The by-value parameter lives in the coroutine frame and so keeps the root alive while settled()
// is awaited. With a reference, the root could be destroyed under the work being waited for.
QCoro::Task<> destroyWhenSettled(std::shared_ptr<QuillfenceServices> services) { co_await services->settled(); }

}  // namespace

// Differs from the public constructor only in choosing the keychain and the latch; both are handed
// on and end up with the security records.
std::unique_ptr<QuillfenceServices> QuillfenceServices::production(const QuillfenceConfiguration &configuration,
                                                                   QuillfenceServicesOptions options) {
  auto keychain = std::make_unique<SecretServiceKeychain>();
  auto latch = std::make_unique<IoAppLockPolicyLatch>(ExactRecordAppSupportLatch(kAppLockPolicyLatchPath));
  return std::make_unique<QuillfenceServices>(configuration, std::move(keychain), std::move(latch), std::move(options));
}

QuillfenceServices::QuillfenceServices(QuillfenceConfiguration configuration, std::unique_ptr<Keychain> keychain,
                                       std::unique_ptr<AppLockPolicyLatch> appLockPolicyLatch,
                                       QuillfenceServicesOptions options)
    : configuration_(std::move(configuration)), lifetime_(std::make_shared<QuillfenceServicesLifetime>()) {
  // Checked before any module exists, so contradictory options fail without opening a store or
  // starting an engine.
  if (options.mediaBaseDirectory && options.fixedMediaBaseDirectory) {
    throw std::invalid_argument(services_messages::kOnlyOneMediaBaseDirectory);
  }
  // Comes first because the media runtime needs its secret store and most later modules take the
  // records. If a later step throws, the destructor does not run, but the members already built
  // are still released in reverse order.
  records_ =
      std::make_unique<QuillfenceSecurityRecords>(configuration_, std::move(keychain), std::move(appLockPolicyLatch));
  clients_ = std::make_unique<QuillfenceServiceClients>(configuration_, options.trustedAuthorities, lifetime_,
                                                        options.httpSettleBound);
  media_ = std::make_unique<QuillfenceMediaRuntime>(options, records_->secretStore(), lifetime_);
  accounts_ = std::make_unique<QuillfenceAccountServices>(configuration_, *records_, *clients_, *media_, lifetime_);
  pairing_ = std::make_unique<QuillfencePairingServices>(*records_, *clients_, *accounts_);
  live_ = std::make_unique<QuillfenceLiveSessions>(configuration_, *clients_, *media_, lifetime_);
  cameraMode_ = std::make_unique<QuillfenceCameraModeServices>(*records_, *media_, lifetime_);
  durableCameraLive_ = std::make_unique<QuillfenceDurableCameraLive>(configuration_, *clients_, *live_, *accounts_,
                                                                     *media_, lifetime_, options.durableCameraTimers);
  // The alert services get a callback instead of a path, so the cache directory is asked for when
  // needed. The raw pointer holds because media_ is declared before motionAlerts_ and is therefore
  // destroyed after it.
  QuillfenceMediaRuntime *media = media_.get();
  motionAlerts_ = std::make_unique<QuillfenceMotionAlertServices>(
      configuration_, *records_, *clients_, *accounts_, [media] { return media->cloudPlaybackCacheDirectory(); },
      lifetime_);
  cloudMedia_ = std::make_unique<QuillfenceCloudMediaServices>(configuration_, *records_, *clients_, *media_,
                                                               *accounts_, lifetime_);
  motionPush_ = std::make_unique<QuillfenceMotionPushServices>(configuration_, *records_, *clients_, *accounts_,
                                                               *media_, lifetime_, options.nativePushLayer);
  // Built last because it refers to seven of the modules above, and declared last so that it is
  // destroyed before them.
  teardown_ = std::make_unique<QuillfenceServicesTeardown>(
      QuillfenceServicesTeardown::Modules{*records_, *clients_, *media_, *accounts_, *live_, *motionAlerts_,
                                          *motionPush_},
      lifetime_);
}

// Defined here, where every module's type is complete.
QuillfenceServices::~QuillfenceServices() = default;

bool QuillfenceServices::isDisposed() const { return lifetime_->disposed; }

void QuillfenceServices::dispose() { teardown_->dispose(); }

QCoro::Task<> QuillfenceServices::settled() { return teardown_->settled(); }

void QuillfenceServices::releaseWhenSettled(std::unique_ptr<QuillfenceServices> services) {
  if (!services) return;
  // Work stops within this call, before the wait begins; only the destruction is deferred.
  services->dispose();
  // Shared ownership lets both the starting lambda and the coroutine hold the root, which is
  // destroyed when the last copy goes.
  std::shared_ptr<QuillfenceServices> shared(std::move(services));
  SharedOperation<>::start([shared] { return destroyWhenSettled(shared); });
}

QCoro::Task<> QuillfenceServices::quiesceMediaProducersForAccountDeletion() {
  return teardown_->quiesceMediaProducersForAccountDeletion();
}

QCoro::Task<> QuillfenceServices::scrubTemporaryFrameResidue() { return media_->scrubTemporaryFrameResidue(); }

void QuillfenceServices::reconcileCloudPlaybackCaches() { media_->reconcileCloudPlaybackCaches(); }

QCoro::Task<> QuillfenceServices::quiesceForAccountDeletion() { return teardown_->quiesceForAccountDeletion(); }

// While this flag is set, the account services also answer that the installation is not clear,
// which they report to the control-plane account service.
bool QuillfenceServices::accountDeletionQuiesceInFlight() const { return lifetime_->deletionQuiesceInFlight; }

QCoro::Task<> QuillfenceServices::closePlatformPushPortAfterAccountDeletionVerification() {
  return motionPush_->closePlatformPushPort();
}

QCoro::Task<> QuillfenceServices::withAccountDeletionSecretVerification(
    std::function<QCoro::Task<>(SecretStoreErasureLease &)> action) {
  return records_->withVerifiedErasureReads(std::move(action));
}

}  // namespace qf
