#pragma once
// The lifetime of one composition root as its modules see it: the disposed flag that every factory
// and entry point checks (set for good by disposal and by either account-deletion quiesce stage),
// whether an account-deletion drain is running, and the root's state error with its fixed texts.
// Modules share it by pointer, so a continuation can still read it. Also the one way a teardown step
// is run to its end. UI thread only.
#include "core/async/shared_operation.h"

#include <QCoroTask>

#include <stdexcept>

namespace qf {

// A factory or entry point of a disposed or unconfigured root.
class QuillfenceServicesStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

namespace services_messages {
inline constexpr char kDisposed[] = "Quillfence services are disposed.";
inline constexpr char kOriginRequired[] = "A control-plane authentication origin is required for loopback development.";
inline constexpr char kOnlyOneMediaBaseDirectory[] = "Provide only one media base-directory provider.";
inline constexpr char kQuiesceIncomplete[] = "service_quiesce_incomplete";
inline constexpr char kCredentialExpired[] = "The paired-device credential has expired.";
inline constexpr char kMediaBaseDirectoryUnavailable[] = "The media base directory is unavailable.";
inline constexpr char kArchiveStagingRootUnavailable[] = "The private archive staging root is unavailable.";
inline constexpr char kMotionRequiresStream[] = "Motion detection requires an already-active local camera stream.";
inline constexpr char kEventClipsRequireStream[] = "Motion event clips require an already-active local camera stream.";
inline constexpr char kRollingHistoryRequiresStream[] = "Rolling history requires an active local camera stream.";
inline constexpr char kRollingHistoryRequiresSupportedStream[] =
    "Rolling history requires an active supported local camera stream.";
}  // namespace services_messages

struct QuillfenceServicesLifetime {
  // A disposed root is never revived.
  bool disposed = false;
  bool deletionQuiesceInFlight = false;

  // QuillfenceServicesStateError("Quillfence services are disposed.") once disposed.
  void requireLive() const {
    if (disposed) throw QuillfenceServicesStateError(services_messages::kDisposed);
  }
};

namespace detail {

// Runs one teardown step to its end; true when it failed. Teardown steps go on after a failure and
// report it at the end.
inline QCoro::Task<bool> teardownStepFailed(SharedOperation<> step) {
  try {
    co_await step.result();
    co_return false;
  } catch (...) {
    co_return true;
  }
}

}  // namespace detail

}  // namespace qf
