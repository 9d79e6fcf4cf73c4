#pragma once
// The one-bit file that says an opt-in to motion notifications exists, beside the keychain record
// of the choice: it survives a keychain erasure, so the two can be checked against each other. Over
// the application-support file latch; its failures are translated member for member. UI thread only.
#include "core/coded_exception.h"
#include "security/local/exact_record_app_support_latch.h"

#include <QCoroTask>

namespace qf {

enum class MotionPushOptInLatchState { absent, enabled };
enum class MotionPushOptInLatchFailure { invalidState, storageUnavailable, mutationUnconfirmed };

const char *motionPushOptInLatchFailureName(MotionPushOptInLatchFailure failure) noexcept;

class MotionPushOptInLatchException : public CodedException<MotionPushOptInLatchFailure> {
 public:
  explicit MotionPushOptInLatchException(MotionPushOptInLatchFailure failure)
      : CodedException("MotionPushOptInLatchException", failure, motionPushOptInLatchFailureName(failure)) {}
};

class MotionPushOptInLatch {
 public:
  virtual ~MotionPushOptInLatch() = default;
  virtual QCoro::Task<MotionPushOptInLatchState> load() = 0;
  virtual QCoro::Task<> storeEnabled() = 0;
  virtual QCoro::Task<> clear() = 0;
};

class IoMotionPushOptInLatch final : public MotionPushOptInLatch {
 public:
  explicit IoMotionPushOptInLatch(
      ExactRecordAppSupportLatch latch = ExactRecordAppSupportLatch(kMotionPushOptInLatchPath));

  QCoro::Task<MotionPushOptInLatchState> load() override;
  QCoro::Task<> storeEnabled() override;
  QCoro::Task<> clear() override;

 private:
  ExactRecordAppSupportLatch latch_;
};

}  // namespace qf
