#pragma once
// The ordered teardown of one composition root over its modules: disposal, which stops what can stop
// at once and settles the media activity on its own, and the two account-deletion quiesce stages (the
// media producers first; then identities, the durable camera service, media and at last the secret
// store). Each of them sets the root's disposed flag for good. A module with work to stop gets its step
// here, in the order below. UI thread only; the modules outlive the teardown and its operations.
#include "app/services/quillfence_services_lifetime.h"

#include <QCoroTask>

#include <memory>

namespace qf {

class QuillfenceAccountServices;
class QuillfenceLiveSessions;
class QuillfenceMediaRuntime;
class QuillfenceMotionAlertServices;
class QuillfenceMotionPushServices;
class QuillfenceSecurityRecords;
class QuillfenceServiceClients;

class QuillfenceServicesTeardown {
 public:
  struct Modules {
    QuillfenceSecurityRecords &records;
    QuillfenceServiceClients &clients;
    QuillfenceMediaRuntime &media;
    QuillfenceAccountServices &accounts;
    QuillfenceLiveSessions &live;
    QuillfenceMotionAlertServices &alerts;
    QuillfenceMotionPushServices &push;
  };

  QuillfenceServicesTeardown(Modules modules, std::shared_ptr<QuillfenceServicesLifetime> lifetime);

  // Returns at once; only the first call acts, also after an account-deletion stage disposed the root
  // (one that failed or never ran its drain may have left work open): closes the pairing clients
  // waiting for a relay lease, the motion-alert and motion-push clients and the platform push port
  // (joining a close that succeeded, trying again one that failed), drops the durable camera's presence
  // token and refuses its operations that have not begun, cancels the retention timer and starts
  // settling the media activity (producers, then every owned media context), whose failure is not the
  // caller's.
  void dispose();
  // Completes when the work that dispose() and the quiesce stages started has ended, whatever its
  // outcome; after dispose(), also once the root's HTTP clients are closed (their last exchanges get
  // the settle bound to end) and the durable camera operations begun before have ended, so that no
  // network thread of the root, nor anything reading its records, outlives it.
  QCoro::Task<> settled();
  // First stage: disposes the root and closes every media producer; "service_quiesce_incomplete" on a
  // failure, after which a new call tries again.
  QCoro::Task<> quiesceMediaProducersForAccountDeletion();
  // Second stage: brings identities and the durable camera service to rest, closes the motion-alert
  // and motion-push clients, then media and finally the secret store; single flight;
  // "service_quiesce_incomplete" when any step failed (the store then stays open).
  QCoro::Task<> quiesceForAccountDeletion();

  struct State;

 private:
  // What every stage does first, at once.
  void stopImmediateWork();
  void closeClients();
  QCoro::Task<> settleMediaActivity();
  QCoro::Task<> runDeletionDrain();

  Modules modules_;
  std::shared_ptr<QuillfenceServicesLifetime> lifetime_;
  std::shared_ptr<State> state_;
};

}  // namespace qf
