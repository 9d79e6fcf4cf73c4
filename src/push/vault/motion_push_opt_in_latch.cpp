/*
 * Forwards each latch operation to the file latch and rethrows that latch's exceptions in this
 * module's own type, so callers such as the preference vault catch a single exception class. Every
 * method has the same shape: start the task, await it, translate a failure. Exceptions of other
 * types pass through untouched.
 */
#include "push/vault/motion_push_opt_in_latch.h"

namespace qf {
namespace {

// Pairs the enumerators by name, not by casting, so reordering either enum cannot turn one failure
// into another.
MotionPushOptInLatchException translatedLatchFailure(const ExactRecordAppSupportLatchException &error) {
  switch (error.failure()) {
    case ExactRecordAppSupportLatchFailure::invalidState:
      return MotionPushOptInLatchException(MotionPushOptInLatchFailure::invalidState);
    case ExactRecordAppSupportLatchFailure::storageUnavailable:
      return MotionPushOptInLatchException(MotionPushOptInLatchFailure::storageUnavailable);
    case ExactRecordAppSupportLatchFailure::mutationUnconfirmed:
      return MotionPushOptInLatchException(MotionPushOptInLatchFailure::mutationUnconfirmed);
  }
  // Reached only by a value outside the enumerators. It counts as unavailable storage, because
  // invalidState would make the preference vault report a broken latch.
  return MotionPushOptInLatchException(MotionPushOptInLatchFailure::storageUnavailable);
}

}  // namespace

const char *motionPushOptInLatchFailureName(MotionPushOptInLatchFailure failure) noexcept {
  switch (failure) {
    case MotionPushOptInLatchFailure::invalidState: return "invalidState";
    case MotionPushOptInLatchFailure::storageUnavailable: return "storageUnavailable";
    case MotionPushOptInLatchFailure::mutationUnconfirmed: return "mutationUnconfirmed";
  }
  return "storageUnavailable";
}

IoMotionPushOptInLatch::IoMotionPushOptInLatch(ExactRecordAppSupportLatch latch) : latch_(std::move(latch)) {}

QCoro::Task<MotionPushOptInLatchState> IoMotionPushOptInLatch::load() {
  try {
    auto loading = latch_.load();
    const auto state = co_await std::move(loading);
    // Anything but enabled reads as absent, so a state added to the file latch later would read as
    // absent until it is mapped here.
    co_return state == ExactRecordAppSupportLatchState::enabled ? MotionPushOptInLatchState::enabled
                                                                : MotionPushOptInLatchState::absent;
  } catch (const ExactRecordAppSupportLatchException &error) {
    throw translatedLatchFailure(error);
  }
}

QCoro::Task<> IoMotionPushOptInLatch::storeEnabled() {
  try {
    auto storing = latch_.storeEnabled();
    co_await std::move(storing);
  } catch (const ExactRecordAppSupportLatchException &error) {
    throw translatedLatchFailure(error);
  }
}

QCoro::Task<> IoMotionPushOptInLatch::clear() {
  try {
    auto clearing = latch_.clear();
    co_await std::move(clearing);
  } catch (const ExactRecordAppSupportLatchException &error) {
    throw translatedLatchFailure(error);
  }
}

}  // namespace qf
