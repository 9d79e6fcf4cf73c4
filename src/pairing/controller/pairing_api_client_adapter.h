#pragma once
// The pairing controller's view of the pairing service: the four flow calls and close, forwarded
// unchanged to one PairingApiClient made for one flow. Virtual so a test can stand in for the service.
#include "network/pairing/pairing_api_client.h"

#include <memory>

namespace qf {

class PairingApiClientAdapter {
 public:
  explicit PairingApiClientAdapter(std::unique_ptr<PairingApiClient> client);
  virtual ~PairingApiClientAdapter();

  virtual QCoro::Task<PairingOffer> createOffer(QString deviceId, QString cameraProof, PairingPurpose purpose);
  virtual QCoro::Task<PairingJoinResult> joinOffer(QString pairId, QString deviceId, QString pairingSecret,
                                                   QString viewerProof, PairingPurpose purpose);
  virtual QCoro::Task<PairingConfirmationResult> confirm(QString pairId, QString deviceId, PairingRole role,
                                                         QString proof, QString confirmationCode,
                                                         PairingPurpose purpose);
  virtual QCoro::Task<PairingConfirmationResult> pollStatus(QString pairId, QString deviceId, PairingRole role,
                                                            QString proof, PairingPurpose purpose);
  virtual void close();

 protected:
  PairingApiClientAdapter() = default;

 private:
  std::unique_ptr<PairingApiClient> client_;
};

}  // namespace qf
