#pragma once
// Cloud encrypted event media as the composition root builds it. On a camera: one share controller
// per Camera Mode visit over its own cloud port (the production port when an authentication origin
// is configured, else the unavailable port), whose clips come from the media context's library and
// whose ciphertext cache lives under the media root. On a viewer: this device's media key registered
// with the control plane once per account and device key, so that cameras can seal for it. UI thread
// only; everything here outlives the controllers it makes (the station awaits their close).
#include "app/configuration/quillfence_configuration.h"
#include "app/services/quillfence_services_lifetime.h"

#include <QCoroTask>

#include <memory>

namespace qf {

class CameraEncryptedMotionClipShareController;
class QuillfenceAccountServices;
class QuillfenceMediaRuntime;
class QuillfenceSecurityRecords;
class QuillfenceServiceClients;

class QuillfenceCloudMediaServices {
 public:
  QuillfenceCloudMediaServices(const QuillfenceConfiguration &configuration, QuillfenceSecurityRecords &records,
                               QuillfenceServiceClients &clients, QuillfenceMediaRuntime &media,
                               QuillfenceAccountServices &accounts,
                               std::shared_ptr<const QuillfenceServicesLifetime> lifetime);
  ~QuillfenceCloudMediaServices();
  QuillfenceCloudMediaServices(const QuillfenceCloudMediaServices &) = delete;
  QuillfenceCloudMediaServices &operator=(const QuillfenceCloudMediaServices &) = delete;

  // Camera Mode's share controller; its close closes its port.
  std::unique_ptr<CameraEncryptedMotionClipShareController> createEncryptedMotionClipShareController();

  // Registers this device's media key for the signed-in account and device key; a confirmed
  // registration is answered from the keychain without a request. Nothing without an authentication
  // origin or an account enrollment.
  QCoro::Task<> ensureViewerMediaKeyRegistered();

 private:
  const QuillfenceConfiguration &configuration_;
  QuillfenceSecurityRecords &records_;
  QuillfenceServiceClients &clients_;
  QuillfenceMediaRuntime &media_;
  QuillfenceAccountServices &accounts_;
  std::shared_ptr<const QuillfenceServicesLifetime> lifetime_;
};

}  // namespace qf
