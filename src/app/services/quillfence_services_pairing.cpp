#include "app/services/quillfence_services_pairing.h"

#include "app/services/quillfence_services_clients.h"
#include "app/services/quillfence_services_records.h"
#include "network/pairing/pairing_api_client.h"
#include "pairing/controller/pairing_api_client_adapter.h"
#include "pairing/controller/pairing_controller.h"
#include "platform/keychain/keychain.h"
#include "security/local/installation_identity_repository.h"
#include "security/pairing/pair_credential_vault.h"

namespace qf {

QString PairRevocationLocalCleanupException::toString() const {
  return QStringLiteral("PairRevocationLocalCleanupException(local cleanup unconfirmed)");
}

QuillfencePairingServices::QuillfencePairingServices(QuillfenceSecurityRecords &records,
                                                     const QuillfenceServiceClients &clients)
    : records_(records), clients_(clients) {}

std::unique_ptr<PairingController> QuillfencePairingServices::createPairingController() const {
  const QuillfenceServiceClients *clients = &clients_;
  return std::make_unique<PairingController>(
      [clients] { return std::make_unique<PairingApiClientAdapter>(clients->createPairingClient()); },
      records_.pairCredentialVault(), records_.installationIdentityRepository());
}

QCoro::Task<> QuillfencePairingServices::revokePairCredential(PairCredential credential) {
  const QString pairId = credential.pairId();
  {
    std::unique_ptr<PairingApiClient> client = clients_.createPairingClient();
    std::exception_ptr failure;
    try {
      co_await client->revokePair(std::move(credential));
    } catch (...) {
      failure = std::current_exception();
    }
    client->close();
    if (failure) std::rethrow_exception(failure);
  }
  try {
    co_await records_.pairCredentialVault().deletePair(pairId);
  } catch (const PairCredentialVaultMutationUnconfirmedException &) {
    throw PairRevocationLocalCleanupException();
  } catch (const KeychainException &) {
    throw PairRevocationLocalCleanupException();
  }
}

}  // namespace qf
