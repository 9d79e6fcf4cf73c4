/*
 * Holds what motion push registration needs and lends it to each coordinator. The port, the opt-in
 * latch and the three vaults are built at once, while the client, service and transport wait for
 * the first coordinator, so an installation without an authentication origin makes no push client.
 * Teardown has two separate parts: closing the client, and closing the port through one operation
 * that concurrent callers share.
 */
#include "app/services/quillfence_services_push.h"

#include "app/services/quillfence_services_accounts.h"
#include "app/services/quillfence_services_clients.h"
#include "app/services/quillfence_services_media.h"
#include "app/services/quillfence_services_records.h"
#include "network/controlplane/control_plane_account_service.h"
#include "push/client/motion_push_client.h"
#include "push/coordinator/motion_push_registration_coordinator.h"
#include "push/port/platform_push_port.h"
#include "push/vault/motion_push_opt_in_latch.h"
#include "push/vault/motion_push_preference_vault.h"
#include "push/vault/motion_push_registration_attempt_vault.h"
#include "push/vault/motion_push_registration_state_vault.h"
#include "security/account/account_session.h"
#include "security/identity/account_device_identity_repository.h"
#include "security/store/platform_secret_store.h"

namespace qf {

QuillfenceMotionPushServices::QuillfenceMotionPushServices(
    const QuillfenceConfiguration &configuration, QuillfenceSecurityRecords &records, QuillfenceServiceClients &clients,
    QuillfenceAccountServices &accounts, QuillfenceMediaRuntime &media,
    std::shared_ptr<const QuillfenceServicesLifetime> lifetime, std::shared_ptr<NativePushLayer> nativeLayer)
    : records_(records),
      clients_(clients),
      accounts_(accounts),
      lifetime_(std::move(lifetime)),
      originConfigured_(configuration.authenticationOriginText().has_value()) {
  // A given native layer is wrapped in the method-channel port; without one the production port is
  // made.
  if (nativeLayer) {
    port_ = std::make_unique<MethodChannelPlatformPushPort>(std::move(nativeLayer));
  } else {
    port_ = createProductionPlatformPushPort();
  }
  // The latch gets a function, not a path, so the media runtime is asked for its directory when
  // the latch calls it.
  QuillfenceMediaRuntime *runtime = &media;
  latch_ = std::make_unique<IoMotionPushOptInLatch>(
      ExactRecordAppSupportLatch(kMotionPushOptInLatchPath, [runtime] { return runtime->mediaBaseDirectory(); }));
  // The preference vault takes a reference to the latch, so the latch has to be built first.
  preferences_ = std::make_unique<MotionPushPreferenceVault>(records_.secretStore(), *latch_);
  attempts_ = std::make_unique<MotionPushRegistrationAttemptVault>(records_.secretStore());
  states_ = std::make_unique<MotionPushRegistrationStateVault>(records_.secretStore());
}

// The completion callback of a port close holds its own share of this flag and reads it before
// touching any member.
QuillfenceMotionPushServices::~QuillfenceMotionPushServices() { *alive_ = false; }

std::unique_ptr<MotionPushRegistrationCoordinator>
QuillfenceMotionPushServices::createMotionPushRegistrationCoordinator() {
  // Called first so that a disposed root or a missing origin throws before a coordinator exists.
  ControlPlaneMotionPushRegistrationTransport &transport = loadTransport();
  AccountSessionVault *sessions = &records_.accountSessionVault();
  AccountDeviceIdentityRepository *identities = &records_.accountDeviceIdentityRepository();
  return std::make_unique<MotionPushRegistrationCoordinator>(
      *port_, transport, *preferences_, *latch_, *attempts_, *states_,
      [sessions, identities] { return loadMotionPushRegistrationScope(*sessions, *identities); });
}

ControlPlaneMotionPushRegistrationTransport &QuillfenceMotionPushServices::loadTransport() {
  // Checked on each call, even when the transport is already made, so a disposed root hands out no
  // cached one.
  lifetime_->requireLive();
  if (!originConfigured_) throw QuillfenceServicesStateError(services_messages::kOriginRequired);
  // The transport is assigned last and marks the whole chain as built: a throw midway leaves it
  // null, and the next call builds again.
  if (!transport_) {
    client_ = clients_.createMotionPushClient();
    AccountSessionVault *sessions = &records_.accountSessionVault();
    AccountDeviceIdentityRepository *identities = &records_.accountDeviceIdentityRepository();
    ControlPlaneAccountService *account = &accounts_.controlPlaneAccountService();
    // Session, enrollment authentication and identity are passed as callbacks, so they are fetched
    // when the service asks, not fixed at first use.
    service_ = std::make_unique<ControlPlaneMotionPushRegistrationService>(
        *client_, [sessions] { return sessions->load(); }, [account] { return account->authenticateEnrollment(); },
        [identities] { return identities->loadExisting(); });
    transport_ = std::make_unique<ControlPlaneMotionPushRegistrationTransport>(*service_);
  }
  return *transport_;
}

void QuillfenceMotionPushServices::closeClient() {
  if (client_) client_->close();
}

bool QuillfenceMotionPushServices::clientClosed() const { return client_ && client_->isClosed(); }

QCoro::Task<> QuillfenceMotionPushServices::closePlatformPushPort() {
  // This is a plain function, not a coroutine, so the check and the assignment below happen during
  // the call, before the returned task is awaited.
  if (portClose_) return portClose_->result();
  PlatformPushPort *port = port_.get();
  // A close that failed is forgotten, so that the next request (a retried account-deletion clean-up,
  // or disposal) tries again; one in flight or done is shared.
  SharedOperation<> closing;
  // Stored before the run, so a close that fails at once still finds itself here and is cleared.
  portClose_ = closing;
  std::shared_ptr<bool> alive = alive_;
  // If the first close fails, portClose_ is emptied and a second call starts afresh; if that one
  // succeeds, a third call gets its result. The sameAs test keeps a late failure from clearing a
  // newer close, and the alive flag is tested before any member is read.
  closing.run([port] { return port->close(); },
              [this, alive, closing](bool failed) {
                if (failed && *alive && portClose_ && portClose_->sameAs(closing)) portClose_.reset();
              });
  return closing.result();
}

}  // namespace qf
