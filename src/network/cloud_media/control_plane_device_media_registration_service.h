#pragma once
// Makes sure this device's cloud media public key is registered with the control plane for the
// signed-in account and device key, exactly once, so that cameras can seal event keys to it. The
// confirmed registration is kept in the state vault and returned without a request while it still
// names the stored identity; a registration that no longer matches the identity is refused
// ("registration_state_scope_mismatch"), never silently replaced. A new registration is first
// recorded as an attempt, so a crash or time-out resends the same signed request under the same
// idempotency key. Calls run one at a time on the service's own chain; a failed call does not
// block the next. Nothing is retried here. UI thread only; everything it holds outlives it.
#include "network/cloud_media/device_media_key_registration_records.h"

#include "core/secret_bytes.h"
#include "core/serial_operation_queue.h"

#include <QString>

#include <QCoroTask>

namespace qf {

class AccountDeviceIdentity;
class CloudMediaIdentityVault;
class ControlPlaneEncryptedEventMediaClient;

class ControlPlaneDeviceMediaRegistrationService {
 public:
  ControlPlaneDeviceMediaRegistrationService(ControlPlaneEncryptedEventMediaClient &client,
                                             CloudMediaIdentityVault &identities,
                                             DeviceMediaKeyRegistrationAttemptVault &attempts,
                                             DeviceMediaKeyRegistrationStateVault &states,
                                             QString authenticationOrigin);

  QCoro::Task<DeviceMediaKeyRegistrationState> ensureRegistered(SecretBytes accessToken, QString accountId,
                                                                QString deviceKeyId,
                                                                const AccountDeviceIdentity &accountDevice);

 private:
  QCoro::Task<DeviceMediaKeyRegistrationState> ensureRegisteredNow(SecretBytes accessToken, QString accountId,
                                                                   QString deviceKeyId,
                                                                   const AccountDeviceIdentity &accountDevice);
  QCoro::Task<> clearLeftoverAttempt(const QString &accountId, const QString &deviceKeyId);

  ControlPlaneEncryptedEventMediaClient &client_;
  CloudMediaIdentityVault &identities_;
  DeviceMediaKeyRegistrationAttemptVault &attempts_;
  DeviceMediaKeyRegistrationStateVault &states_;
  QString authenticationOrigin_;
  SerialOperationQueue chain_;
};

}  // namespace qf
