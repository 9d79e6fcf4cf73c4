#pragma once
// The App Lock policy latch: the file "security/app_lock_policy_latch_v1.json" that says App Lock is
// on, kept beside the keychain value so that a keychain erasure cannot switch App Lock off.
#include "core/coded_exception.h"
#include "security/local/exact_record_app_support_latch.h"

namespace qf {

enum class AppLockPolicyLatchState { absent, enabled };
enum class AppLockPolicyLatchFailure { invalidState, storageUnavailable, mutationUnconfirmed };

const char *appLockPolicyLatchFailureName(AppLockPolicyLatchFailure failure) noexcept;

// Printed "AppLockPolicyLatchException(<failure>)".
class AppLockPolicyLatchException : public CodedException<AppLockPolicyLatchFailure> {
 public:
  explicit AppLockPolicyLatchException(AppLockPolicyLatchFailure failure)
      : CodedException("AppLockPolicyLatchException", failure, appLockPolicyLatchFailureName(failure)) {}
};

class AppLockPolicyLatch {
 public:
  virtual ~AppLockPolicyLatch() = default;
  virtual QCoro::Task<AppLockPolicyLatchState> load() = 0;
  virtual QCoro::Task<> storeEnabled() = 0;
  virtual QCoro::Task<> clear() = 0;
};

// Latch failures become AppLockPolicyLatchException with the failure of the same name; any other
// error passes through.
class IoAppLockPolicyLatch final : public AppLockPolicyLatch {
 public:
  explicit IoAppLockPolicyLatch(ExactRecordAppSupportLatch latch = ExactRecordAppSupportLatch(kAppLockPolicyLatchPath));

  QCoro::Task<AppLockPolicyLatchState> load() override;
  QCoro::Task<> storeEnabled() override;
  QCoro::Task<> clear() override;

 private:
  ExactRecordAppSupportLatch latch_;
};

}  // namespace qf
