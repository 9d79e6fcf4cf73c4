#pragma once
// Direct pairing over the root's pairing-service clients and pair credential vault: a pairing
// controller per pairing screen, and the revocation of a stored pair. UI thread only; the records and
// the clients outlive the module and every controller it makes.
#include "domain/pairing/pair_credential.h"

#include <QString>

#include <QCoroTask>

#include <memory>
#include <stdexcept>

namespace qf {

class PairingController;
class QuillfenceSecurityRecords;
class QuillfenceServiceClients;

// The pair is revoked at the pairing service but may still be stored on this device.
class PairRevocationLocalCleanupException : public std::runtime_error {
 public:
  PairRevocationLocalCleanupException() : std::runtime_error("local cleanup unconfirmed") {}
  // "PairRevocationLocalCleanupException(local cleanup unconfirmed)"
  QString toString() const;
};

class QuillfencePairingServices {
 public:
  QuillfencePairingServices(QuillfenceSecurityRecords &records, const QuillfenceServiceClients &clients);

  // A new controller owned by the caller, over a fresh pairing client for each of its exchanges.
  std::unique_ptr<PairingController> createPairingController() const;
  // Revokes the pair at the pairing service, then forgets it locally; a local deletion that cannot be
  // confirmed is PairRevocationLocalCleanupException.
  QCoro::Task<> revokePairCredential(PairCredential credential);

 private:
  QuillfenceSecurityRecords &records_;
  const QuillfenceServiceClients &clients_;
};

}  // namespace qf
