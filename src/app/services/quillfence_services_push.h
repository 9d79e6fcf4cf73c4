#pragma once
// Motion push as the composition root builds it: the platform push port (on this desktop the native
// layer answers that push is unsupported; closed once, after the account deletion's verified erase or
// at disposal), the opt-in latch (beside the App Lock latch, under the media base
// directory), the preference, attempt and registration state vaults over the root's secret store, and, only when an
// authentication origin is configured, the motion-push client with its registration service, made on first use
// (the first coordinator) and kept. Each coordinator made here
// is owned and closed by its caller (the application's push runtime) before the root goes. UI thread only.
#include "app/configuration/quillfence_configuration.h"
#include "app/services/quillfence_services_lifetime.h"

#include "core/async/shared_operation.h"

#include <QCoroTask>

#include <memory>
#include <optional>

namespace qf {

class ControlPlaneMotionPushClient;
class ControlPlaneMotionPushRegistrationService;
class ControlPlaneMotionPushRegistrationTransport;
class IoMotionPushOptInLatch;
class MotionPushPreferenceVault;
class MotionPushRegistrationAttemptVault;
class MotionPushRegistrationCoordinator;
class MotionPushRegistrationStateVault;
class NativePushLayer;
class PlatformPushPort;
class QuillfenceAccountServices;
class QuillfenceMediaRuntime;
class QuillfenceSecurityRecords;
class QuillfenceServiceClients;

class QuillfenceMotionPushServices {
 public:
  QuillfenceMotionPushServices(const QuillfenceConfiguration &configuration, QuillfenceSecurityRecords &records,
                               QuillfenceServiceClients &clients, QuillfenceAccountServices &accounts,
                               QuillfenceMediaRuntime &media,
                               std::shared_ptr<const QuillfenceServicesLifetime> lifetime,
                               std::shared_ptr<NativePushLayer> nativeLayer = nullptr);
  ~QuillfenceMotionPushServices();
  QuillfenceMotionPushServices(const QuillfenceMotionPushServices &) = delete;
  QuillfenceMotionPushServices &operator=(const QuillfenceMotionPushServices &) = delete;

  bool available() const { return originConfigured_; }
  // Whether the motion-push client has been made (by the first coordinator).
  bool clientLoaded() const { return client_ != nullptr; }
  PlatformPushPort &platformPushPort() const { return *port_; }
  // A new registration coordinator over the root's port, vaults and client; the caller closes it
  // before the root is disposed. Fails without an authentication origin or once the root is disposed.
  std::unique_ptr<MotionPushRegistrationCoordinator> createMotionPushRegistrationCoordinator();

  // Teardown: later requests of the client fail at once.
  void closeClient();
  // Whether the teardown closed the client (false before it was made).
  bool clientClosed() const;
  // Closes the port: every caller awaits the close in flight, and one that succeeded is not repeated;
  // one that failed is forgotten, so a later call tries again. Both coordinators over it must be
  // closed first.
  QCoro::Task<> closePlatformPushPort();

 private:
  // The client, its registration service and their transport, made once; fails without an
  // authentication origin or once the root is disposed.
  ControlPlaneMotionPushRegistrationTransport &loadTransport();

  QuillfenceSecurityRecords &records_;
  QuillfenceServiceClients &clients_;
  QuillfenceAccountServices &accounts_;
  std::shared_ptr<const QuillfenceServicesLifetime> lifetime_;
  bool originConfigured_;
  std::unique_ptr<PlatformPushPort> port_;
  std::unique_ptr<IoMotionPushOptInLatch> latch_;
  std::unique_ptr<MotionPushPreferenceVault> preferences_;
  std::unique_ptr<MotionPushRegistrationAttemptVault> attempts_;
  std::unique_ptr<MotionPushRegistrationStateVault> states_;
  std::unique_ptr<ControlPlaneMotionPushClient> client_;
  std::unique_ptr<ControlPlaneMotionPushRegistrationService> service_;
  std::unique_ptr<ControlPlaneMotionPushRegistrationTransport> transport_;
  std::optional<SharedOperation<>> portClose_;
  // Cleared when this goes: a close that settles later must not touch it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qf
