#pragma once
// The real account client stack over one secret store, as the composition root wires it: identity
// repository, owner and review attempt vaults, enrollment and session vaults, and the account
// service with a client factory that trusts only the given authorities. Destroying the stack and
// building a new one over the same keychain file is a restart of the client objects. Test-only.
#include "network/controlplane/control_plane_account_service.h"
#include "network/transport/bounded_json_http_client.h"
#include "platform/keychain/keychain.h"
#include "security/store/platform_secret_store.h"

#include <QList>
#include <QSslCertificate>
#include <QUrl>

#include <chrono>
#include <memory>

namespace qf::testing {

class ControlPlaneClientStack {
 public:
  ControlPlaneClientStack(std::unique_ptr<Keychain> keychain, QString origin, QList<QSslCertificate> authorities,
                          std::chrono::milliseconds requestTimeout = kBoundedJsonExchangeBudget)
      : store(std::move(keychain)),
        identities(store),
        ownerAttempts(store),
        enrollments(store),
        sessions(store),
        reviewAttempts(store),
        service(
            identities, ownerAttempts, enrollments, sessions, reviewAttempts, [this] { return makeClient(); },
            [this]() -> QCoro::Task<bool> { co_return installationClear; }),
        origin_(std::move(origin)),
        authorities_(std::move(authorities)),
        requestTimeout_(requestTimeout) {}

  const QString &origin() const { return origin_; }

  std::unique_ptr<ControlPlaneApiClient> makeClient() {
    ++clientsMade;
    ControlPlaneApiClientOptions options;
    options.httpClient = BoundedJsonHttpClient::withTrustedAuthorities(authorities_);
    options.requestTimeout = requestTimeout_;
    return std::make_unique<ControlPlaneApiClient>(false, QUrl(origin_), origin_, std::move(options));
  }

  // The owner request of this device's key with the label "Quillfence device".
  QCoro::Task<ControlPlaneOwnerBootstrapRequest> ownerRequest(QString displayName, QString spaceName,
                                                              QString timeZone) {
    const AccountDeviceIdentity identity = co_await identities.loadOrCreate();
    co_return ControlPlaneOwnerBootstrapRequest(
        displayName, spaceName, timeZone,
        controlPlanePublicKeyInputFromIdentity(identity, QStringLiteral("Quillfence device")));
  }

  PlatformSecretStore store;
  AccountDeviceIdentityRepository identities;
  AccountBootstrapAttemptVault ownerAttempts;
  AccountEnrollmentVault enrollments;
  AccountSessionVault sessions;
  AccountReviewBootstrapAttemptVault reviewAttempts;
  ControlPlaneAccountService service;
  bool installationClear = true;
  int clientsMade = 0;

 private:
  QString origin_;
  QList<QSslCertificate> authorities_;
  std::chrono::milliseconds requestTimeout_;
};

}  // namespace qf::testing
