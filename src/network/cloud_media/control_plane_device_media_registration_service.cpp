/*
 * Registers the device's media key through a sequence that can be broken off at any step and
 * resumed by the next call. It loads the identity, then the stored state; a state for the same
 * account and device key ends the work early. Otherwise it obtains an attempt, sends the request
 * under that attempt's key, stores the resulting state and last of all removes the attempt. That
 * order matters, because the attempt must outlive everything that could still fail.
 */
#include "network/cloud_media/control_plane_device_media_registration_service.h"

#include "core/constant_time_bytes.h"
#include "network/event_media/control_plane_encrypted_event_media_client.h"
#include "security/cloud_media/cloud_media_identity_vault.h"

#include <memory>

namespace qf {
namespace {

// The identity copy of one call, destroyed when the call ends on every path.
struct IdentityCopy {
  std::unique_ptr<CloudMediaIdentity> identity;
  // The pointer is still null when loading the identity throws, hence the test.
  ~IdentityCopy() {
    if (identity) identity->destroy();
  }
};

// Used once to compute the digest stored with the attempt and once for the request that is sent.
// Sharing the builder keeps the two identical as long as the arguments are.
ControlPlaneDeviceMediaKeyRegistrationAttempt registrationRequest(const QString &accountId, const QString &deviceKeyId,
                                                                  const QString &idempotencyKey,
                                                                  const CloudMediaIdentity &identity,
                                                                  const QString &origin) {
  return ControlPlaneDeviceMediaKeyRegistrationAttempt(accountId, deviceKeyId, idempotencyKey, origin,
                                                       identity.publicKey(), identity.publicKeyFingerprintSha256());
}

}  // namespace

ControlPlaneDeviceMediaRegistrationService::ControlPlaneDeviceMediaRegistrationService(
    ControlPlaneEncryptedEventMediaClient &client, CloudMediaIdentityVault &identities,
    DeviceMediaKeyRegistrationAttemptVault &attempts, DeviceMediaKeyRegistrationStateVault &states,
    QString authenticationOrigin)
    : client_(client),
      identities_(identities),
      attempts_(attempts),
      states_(states),
      authenticationOrigin_(std::move(authenticationOrigin)) {}

QCoro::Task<DeviceMediaKeyRegistrationState> ControlPlaneDeviceMediaRegistrationService::ensureRegistered(
    SecretBytes accessToken, QString accountId, QString deviceKeyId, const AccountDeviceIdentity &accountDevice) {
  // The token and ids are copied into the closure because the work may start after earlier calls
  // on the chain. The account device is held by reference and must stay alive until the returned
  // task finishes.
  auto running = chain_.run([this, accessToken, accountId, deviceKeyId, &accountDevice] {
    return ensureRegisteredNow(accessToken, accountId, deviceKeyId, accountDevice);
  });
  co_return co_await std::move(running);
}

QCoro::Task<DeviceMediaKeyRegistrationState> ControlPlaneDeviceMediaRegistrationService::ensureRegisteredNow(
    SecretBytes accessToken, QString accountId, QString deviceKeyId, const AccountDeviceIdentity &accountDevice) {
  IdentityCopy copy;
  auto loading = identities_.loadOrCreate();
  copy.identity = co_await std::move(loading);
  const CloudMediaIdentity &identity = *copy.identity;

  auto loadingState = states_.load();
  const std::optional<DeviceMediaKeyRegistrationState> existing = co_await std::move(loadingState);
  if (existing && existing->hasScope(accountId, deviceKeyId)) {
    // A state for this scope but another key means the stored identity has changed since
    // registration. The call stops here, before any attempt is created or request sent.
    if (!constantTimeBytesEqual(existing->publicKeyFingerprintSha256(), identity.publicKeyFingerprintSha256())) {
      throw DeviceMediaKeyRegistrationStateException("registration_state_scope_mismatch");
    }
    // Covers a run that ended after the state was stored but before its attempt was removed.
    auto clearing = clearLeftoverAttempt(accountId, deviceKeyId);
    co_await std::move(clearing);
    co_return *existing;
  }

  const QString origin = authenticationOrigin_;
  // The captures are references to this coroutine's own variables. They stay valid because this
  // frame is suspended, not destroyed, while the attempt vault calls back.
  const auto digestFor = [&](const QString &key) {
    return registrationRequest(accountId, deviceKeyId, key, identity, origin).requestDigestSha256(accountDevice);
  };
  auto preparing =
      attempts_.loadOrCreate(accountId, origin, deviceKeyId, identity.publicKeyFingerprintSha256(), digestFor);
  const DeviceMediaKeyRegistrationAttempt attempt = co_await std::move(preparing);
  auto registering = client_.registerDeviceMediaKey(
      accessToken, registrationRequest(accountId, deviceKeyId, attempt.idempotencyKey(), identity, origin),
      accountDevice);
  const ControlPlaneDeviceMediaKeyRegistration registration = co_await std::move(registering);
  const ControlPlaneDeviceMediaKeyRegistrationFields &fields = registration.fields();
  const DeviceMediaKeyRegistrationState state(fields.accountId, fields.deviceKeyId, fields.recipientMediaKeyId,
                                              fields.mediaKeyRevision, fields.publicKeyFingerprintSha256,
                                              fields.createdAtUtc);
  // A state found here belongs to another account or device key. It is swapped out only if it is
  // still the one read above; with no state at all, a plain store is enough.
  if (existing) {
    auto replacing = states_.replace(*existing, state);
    co_await std::move(replacing);
  } else {
    auto storing = states_.store(state);
    co_await std::move(storing);
  }
  // Comes after the state is stored. If storing fails, the attempt remains and the next call
  // reuses its idempotency key.
  auto completing = attempts_.complete(attempt.idempotencyKey());
  co_await std::move(completing);
  co_return state;
}

// Best effort: an attempt left behind by a registration whose state is already stored.
QCoro::Task<> ControlPlaneDeviceMediaRegistrationService::clearLeftoverAttempt(const QString &accountId,
                                                                               const QString &deviceKeyId) {
  try {
    std::optional<DeviceMediaKeyRegistrationAttempt> leftover;
    // C++ does not allow co_await inside a catch handler, so the handler just sets this flag and
    // the removal happens after it.
    bool corrupt = false;
    try {
      auto loading = attempts_.load();
      leftover = co_await std::move(loading);
    } catch (const DeviceMediaKeyRegistrationAttemptException &error) {
      // Other codes go on to the outer handler, which drops them. Exceptions of other types leave
      // the function.
      if (error.code() != "stored_media_key_registration_attempt_corrupt") throw;
      corrupt = true;
    }
    if (corrupt) {
      auto discarding = attempts_.discardCorrupt();
      co_await std::move(discarding);
      co_return;
    }
    const DeviceMediaKeyRegistrationScope scope{accountId, deviceKeyId, authenticationOrigin_};
    // Removes an attempt of this scope or one without a scope, as version 1 records give. An
    // attempt for another account, device key or origin stays, since it may still be needed to
    // resume that registration.
    if (leftover && (!leftover->scope() || *leftover->scope() == scope)) {
      auto completing = attempts_.complete(leftover->idempotencyKey());
      co_await std::move(completing);
    }
  } catch (const DeviceMediaKeyRegistrationAttemptException &) {
    // The registration stands; the attempt is cleared on a later call.
  }
}

}  // namespace qf
