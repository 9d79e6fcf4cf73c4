/*
 * Chains the quiesce calls of several services into one step, awaiting each before the next,
 * skipping null entries and passing the list as a parameter so it survives suspension.
 */
#include "network/account_deletion/account_deletion_quiesce.h"

namespace qf {

std::function<QCoro::Task<>()> quiesceAllForAccountDeletion(std::vector<AccountDeletionQuiescent *> services) {
  return [services]() {
    return [](std::vector<AccountDeletionQuiescent *> targets) -> QCoro::Task<> {
      for (AccountDeletionQuiescent *service : targets) {
        if (service == nullptr) continue;
        auto stopping = service->quiesceForAccountDeletion();
        co_await std::move(stopping);
      }
    }(services);
  };
}

}  // namespace qf
