#pragma once
// What a permanent account deletion asks of the rest of the installation before local data is
// erased: every service with background work (push, live sessions, recording, retention, …)
// implements this and stops for good; the composition root gathers them into the one quiesce step
// the deletion service runs. UI thread only.

#include <QCoroTask>

#include <functional>
#include <vector>

namespace qf {

class AccountDeletionQuiescent {
 public:
  virtual ~AccountDeletionQuiescent() = default;
  // Stops the service's background work for good; completes when nothing of it runs any more.
  virtual QCoro::Task<> quiesceForAccountDeletion() = 0;
};

// The two caller steps of a deletion: `quiesce` before any local data is erased, `afterSecureErase`
// right after the keychain was erased and verified. Either may be empty.
struct AccountDeletionSteps {
  std::function<QCoro::Task<>()> quiesce;
  std::function<QCoro::Task<>()> afterSecureErase;
};

// One quiesce step over several services, quiesced in the order given; the first failure stops it.
// The services must outlive every step made from them.
std::function<QCoro::Task<>()> quiesceAllForAccountDeletion(std::vector<AccountDeletionQuiescent *> services);

}  // namespace qf
