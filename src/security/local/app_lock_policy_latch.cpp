/*
 * Adapts the general file latch to the App Lock interface: the coroutines forward to the wrapped
 * latch and turn its state or exception into the App Lock counterpart. They share one shape,
 * awaiting the inner task inside a try block and rethrowing its latch exceptions through
 * translated(). Queueing, file access and read-back confirmation stay in the wrapped latch, so
 * nothing is retried or cached here.
 */
#include "security/local/app_lock_policy_latch.h"

#include <string>

namespace qf {
namespace {

AppLockPolicyLatchException translated(const ExactRecordAppSupportLatchException &error) {
  switch (error.failure()) {
    case ExactRecordAppSupportLatchFailure::invalidState:
      return AppLockPolicyLatchException(AppLockPolicyLatchFailure::invalidState);
    case ExactRecordAppSupportLatchFailure::storageUnavailable:
      return AppLockPolicyLatchException(AppLockPolicyLatchFailure::storageUnavailable);
    case ExactRecordAppSupportLatchFailure::mutationUnconfirmed:
      return AppLockPolicyLatchException(AppLockPolicyLatchFailure::mutationUnconfirmed);
  }
  // Reached only by a value outside the enumerators. It must not become invalidState, the one
  // failure that AppLockPreferencesVault::readEnabled rethrows from its repair step.
  return AppLockPolicyLatchException(AppLockPolicyLatchFailure::storageUnavailable);
}

}  // namespace

const char *appLockPolicyLatchFailureName(AppLockPolicyLatchFailure failure) noexcept {
  switch (failure) {
    case AppLockPolicyLatchFailure::invalidState: return "invalidState";
    case AppLockPolicyLatchFailure::storageUnavailable: return "storageUnavailable";
    case AppLockPolicyLatchFailure::mutationUnconfirmed: return "mutationUnconfirmed";
  }
  return "storageUnavailable";
}

IoAppLockPolicyLatch::IoAppLockPolicyLatch(ExactRecordAppSupportLatch latch) : latch_(std::move(latch)) {}

QCoro::Task<AppLockPolicyLatchState> IoAppLockPolicyLatch::load() {
  try {
    auto loading = latch_.load();
    // The await has to stay inside the try: handing the inner task straight to the caller would
    // let its exception escape untranslated.
    const auto state = co_await std::move(loading);
    // Foreign file content never arrives here as absent, because the inner latch throws
    // invalidState for it.
    co_return state == ExactRecordAppSupportLatchState::enabled ? AppLockPolicyLatchState::enabled
                                                                : AppLockPolicyLatchState::absent;
  } catch (const ExactRecordAppSupportLatchException &error) {
    throw translated(error);
  }
}

QCoro::Task<> IoAppLockPolicyLatch::storeEnabled() {
  try {
    auto storing = latch_.storeEnabled();
    co_await std::move(storing);
  } catch (const ExactRecordAppSupportLatchException &error) {
    throw translated(error);
  }
}

QCoro::Task<> IoAppLockPolicyLatch::clear() {
  try {
    auto clearing = latch_.clear();
    co_await std::move(clearing);
  } catch (const ExactRecordAppSupportLatchException &error) {
    throw translated(error);
  }
}

}  // namespace qf
