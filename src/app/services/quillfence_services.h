#pragma once
// The composition root of one runtime: a thin owner of the feature modules that build, own and close
// every vault, service and factory of this installation over one secret store. It builds them in a
// fixed order (security records, clients, media runtime, account services, pairing, live sessions,
// Camera Mode, motion alerts, motion push, the teardown), destroys them in reverse, and holds the root's lifecycle:
// dispose() stops its work at once and for good, settled() awaits what dispose() left running, and the two
// account-deletion stages bring it to rest. A feature adds a module here, or a member of one, with its
// step in the teardown. Parts of features that are not built on this installation are not members.
// UI thread only.
#include "app/configuration/quillfence_configuration.h"
#include "app/services/quillfence_services_lifetime.h"
#include "app/services/quillfence_services_options.h"

#include <QCoroTask>

#include <functional>
#include <memory>

namespace qf {

class AppLockPolicyLatch;
class Keychain;
class QuillfenceAccountServices;
class QuillfenceCameraModeServices;
class QuillfenceDurableCameraLive;
class QuillfenceLiveSessions;
class QuillfenceMediaRuntime;
class QuillfenceCloudMediaServices;
class QuillfenceMotionAlertServices;
class QuillfenceMotionPushServices;
class QuillfencePairingServices;
class QuillfenceSecurityRecords;
class QuillfenceServiceClients;
class QuillfenceServicesTeardown;
class SecretStoreErasureLease;

class QuillfenceServices {
 public:
  // The production root: a secret store over the desktop's Secret Service and the App Lock policy
  // latch in the application-support directory.
  static std::unique_ptr<QuillfenceServices> production(const QuillfenceConfiguration &configuration,
                                                        QuillfenceServicesOptions options = {});

  // Builds every module in order; a failing step propagates and leaves nothing behind.
  QuillfenceServices(QuillfenceConfiguration configuration, std::unique_ptr<Keychain> keychain,
                     std::unique_ptr<AppLockPolicyLatch> appLockPolicyLatch, QuillfenceServicesOptions options = {});
  ~QuillfenceServices();
  QuillfenceServices(const QuillfenceServices &) = delete;
  QuillfenceServices &operator=(const QuillfenceServices &) = delete;

  const QuillfenceConfiguration &configuration() const { return configuration_; }

  // --- The modules ---
  QuillfenceSecurityRecords &records() const { return *records_; }
  QuillfenceServiceClients &clients() const { return *clients_; }
  QuillfenceMediaRuntime &media() const { return *media_; }
  QuillfenceAccountServices &accounts() const { return *accounts_; }
  QuillfencePairingServices &pairing() const { return *pairing_; }
  QuillfenceLiveSessions &live() const { return *live_; }
  QuillfenceCameraModeServices &cameraMode() const { return *cameraMode_; }
  QuillfenceDurableCameraLive &durableCameraLive() const { return *durableCameraLive_; }
  QuillfenceMotionAlertServices &motionAlerts() const { return *motionAlerts_; }
  QuillfenceCloudMediaServices &cloudMedia() const { return *cloudMedia_; }
  QuillfenceMotionPushServices &motionPush() const { return *motionPush_; }

  // --- Disposal and account-deletion quiesce ---
  bool isDisposed() const;
  // Returns at once; the asynchronous parts finish on their own (see settled()). Only the first call acts.
  void dispose();
  // Completes when the work dispose() started has ended, whatever its outcome. The root must stay
  // alive until then.
  QCoro::Task<> settled();
  // Disposes `services` and destroys it once it has settled (for owners that cannot wait).
  static void releaseWhenSettled(std::unique_ptr<QuillfenceServices> services);
  // First stage: disposes the root and closes every media producer; "service_quiesce_incomplete" on a
  // failure, after which a new call tries again.
  QCoro::Task<> quiesceMediaProducersForAccountDeletion();
  QCoro::Task<> scrubTemporaryFrameResidue();
  // Removes the viewer's cloud playback caches that no live session holds (a crash's leftovers);
  // throws when one could not go.
  void reconcileCloudPlaybackCaches();
  // Second stage: brings identities, the durable camera service, media and finally the secret store to
  // rest; single flight; "service_quiesce_incomplete" when any step failed (the store then stays open).
  QCoro::Task<> quiesceForAccountDeletion();
  bool accountDeletionQuiesceInFlight() const;
  // Runs `action` under the secret store's verified-erasure reads.
  QCoro::Task<> withAccountDeletionSecretVerification(std::function<QCoro::Task<>(SecretStoreErasureLease &)> action);
  // Closes the platform push port once the erase was verified (single flight; disposal closes it too).
  QCoro::Task<> closePlatformPushPortAfterAccountDeletionVerification();

 private:
  QuillfenceConfiguration configuration_;
  std::shared_ptr<QuillfenceServicesLifetime> lifetime_;

  // Modules in construction order; C++ destroys them in reverse, so the records (and the secret store
  // under them) go last and the media runtime's engine goes before the account services.
  std::unique_ptr<QuillfenceSecurityRecords> records_;
  std::unique_ptr<QuillfenceServiceClients> clients_;
  std::unique_ptr<QuillfenceMediaRuntime> media_;
  std::unique_ptr<QuillfenceAccountServices> accounts_;
  std::unique_ptr<QuillfencePairingServices> pairing_;
  std::unique_ptr<QuillfenceLiveSessions> live_;
  std::unique_ptr<QuillfenceCameraModeServices> cameraMode_;
  std::unique_ptr<QuillfenceDurableCameraLive> durableCameraLive_;
  std::unique_ptr<QuillfenceMotionAlertServices> motionAlerts_;
  std::unique_ptr<QuillfenceCloudMediaServices> cloudMedia_;
  std::unique_ptr<QuillfenceMotionPushServices> motionPush_;
  std::unique_ptr<QuillfenceServicesTeardown> teardown_;
};

}  // namespace qf
