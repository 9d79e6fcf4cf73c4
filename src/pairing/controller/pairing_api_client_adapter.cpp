/*
 * Each flow call is a plain function, not a coroutine: it moves its string arguments into the
 * owned client and returns the client's task as it is, so results and exceptions reach the
 * awaiting caller untouched.
 */
#include "pairing/controller/pairing_api_client_adapter.h"

namespace qf {

// Takes sole ownership of the client. The flow calls use it without a null check, so only a
// subclass that overrides them may leave it empty.
PairingApiClientAdapter::PairingApiClientAdapter(std::unique_ptr<PairingApiClient> client)
    : client_(std::move(client)) {}

PairingApiClientAdapter::~PairingApiClientAdapter() = default;

QCoro::Task<PairingOffer> PairingApiClientAdapter::createOffer(QString deviceId, QString cameraProof,
                                                               PairingPurpose purpose) {
  return client_->createOffer(std::move(deviceId), std::move(cameraProof), purpose);
}

QCoro::Task<PairingJoinResult> PairingApiClientAdapter::joinOffer(QString pairId, QString deviceId,
                                                                  QString pairingSecret, QString viewerProof,
                                                                  PairingPurpose purpose) {
  return client_->joinOffer(std::move(pairId), std::move(deviceId), std::move(pairingSecret), std::move(viewerProof),
                            purpose);
}

QCoro::Task<PairingConfirmationResult> PairingApiClientAdapter::confirm(QString pairId, QString deviceId,
                                                                        PairingRole role, QString proof,
                                                                        QString confirmationCode,
                                                                        PairingPurpose purpose) {
  return client_->confirm(std::move(pairId), std::move(deviceId), role, std::move(proof), std::move(confirmationCode),
                          purpose);
}

QCoro::Task<PairingConfirmationResult> PairingApiClientAdapter::pollStatus(QString pairId, QString deviceId,
                                                                           PairingRole role, QString proof,
                                                                           PairingPurpose purpose) {
  return client_->pollStatus(std::move(pairId), std::move(deviceId), role, std::move(proof), purpose);
}

void PairingApiClientAdapter::close() {
  // The protected default constructor leaves client_ null, so a subclass that overrides just the
  // flow calls can still be closed through this method.
  if (client_) client_->close();
}

}  // namespace qf
