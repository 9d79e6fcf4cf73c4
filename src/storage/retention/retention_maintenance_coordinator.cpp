/*
 * Runs clean-up passes over the media library and merges the requests for them. run() queues a
 * request in a shared core and makes sure a drain is active; the drain takes the queue in batches,
 * runs its passes one after another and completes each request once its pass has ended. An owed
 * orphan purge is a flag in the core that a pass takes when it starts and that is set again if
 * work remains. The drain holds the core by shared pointer, so it can finish after the coordinator
 * object is gone.
 */
#include "storage/retention/retention_maintenance_coordinator.h"

#include "core/async/shared_operation.h"

#include <QList>

#include <utility>

namespace qf {

namespace {

// Each stage has its own try block, so a failure ends the pass with a result that says whether a
// purge is still owed, instead of an exception.
QCoro::Task<RetentionMaintenancePassResult> maintenancePassBody(LocalMediaLibrary *library,
                                                                MediaRetentionPreferencesStore *store,
                                                                std::optional<QString> preserveItemId,
                                                                bool purgeOwnedOrphans) {
  // Carries the outcome of the first purge to the later exits: if it left 2 files and retention is
  // disabled, the pass still returns true. Leftover files alone do not stop the enforcement; a
  // purge that throws does.
  bool needed = false;
  if (purgeOwnedOrphans) {
    try {
      auto purging = library->purgeOwnedOrphans();
      const std::int64_t left = co_await purging;
      needed = left > 0;
    } catch (...) {
      // Enforcement waits until the owed purge has succeeded.
      co_return RetentionMaintenancePassResult{true};
    }
  }
  MediaRetentionPreferences preferences;
  try {
    auto loading = store->load();
    preferences = co_await loading;
  } catch (...) {
    // Damaged preferences delete nothing; the settings report the damage.
    co_return RetentionMaintenancePassResult{needed};
  }
  if (!preferences.enabled) co_return RetentionMaintenancePassResult{needed};
  MediaDeletionResult deletion;
  try {
    MediaRetentionEnforcementOptions options;
    options.preserveItemId = std::move(preserveItemId);
    auto enforcing = library->enforceRetention(preferences.policy(), options);
    deletion = co_await enforcing;
  } catch (...) {
    co_return RetentionMaintenancePassResult{needed};
  }
  // Without residual files the first purge's answer stands. With 3 of them a second purge runs,
  // and its newer count replaces that answer; if it throws, files are known to remain, so the
  // result is true.
  if (deletion.residualAssetFiles < 1) co_return RetentionMaintenancePassResult{needed};
  try {
    auto purging = library->purgeOwnedOrphans();
    const std::int64_t left = co_await purging;
    co_return RetentionMaintenancePassResult{left > 0};
  } catch (...) {
    co_return RetentionMaintenancePassResult{true};
  }
}

}  // namespace

QCoro::Task<RetentionMaintenancePassResult> runRetentionMaintenancePass(LocalMediaLibrary *library,
                                                                        MediaRetentionPreferencesStore *store,
                                                                        std::optional<QString> preserveItemId,
                                                                        bool purgeOwnedOrphans) {
  // Not a coroutine lambda: the body's state lives in its own parameters.
  std::function<QCoro::Task<RetentionMaintenancePassResult>(MediaRetentionOperationCoordinator::Context)> pass =
      [library, store, preserveItemId, purgeOwnedOrphans](MediaRetentionOperationCoordinator::Context) {
        return maintenancePassBody(library, store, preserveItemId, purgeOwnedOrphans);
      };
  // No context is passed, so the pass is queued. Awaiting it from inside an operation of the same
  // coordinator would never end, because each would wait for the other.
  auto serialized = store->serializePolicyChange<RetentionMaintenancePassResult>(std::move(pass));
  co_return co_await serialized;
}

struct QuillfenceRetentionMaintenanceCoordinator::Core {
  struct Request {
    std::optional<QString> preserveItemId;
    // Copies stand for the same operation: run() waits on one copy while the drain completes
    // another.
    SharedOperation<> done;
  };

  PassRunner runPass;
  QList<Request> pending;
  std::optional<SharedOperation<>> activeDrain;
  // Tells the completion of a drain whether it is still the active one.
  quint64 drainGeneration = 0;
  bool orphanPurgePending = false;
};

// The drain loop over the coordinator's shared core; it may outlive a call of run().
class RetentionMaintenanceDrain {
 public:
  using Core = QuillfenceRetentionMaintenanceCoordinator::Core;

  static void ensure(const std::shared_ptr<Core> &core) {
    // A running drain looks at the queue again after each batch, so it will pick up the new
    // request.
    if (core->activeDrain) return;
    const quint64 generation = ++core->drainGeneration;
    SharedOperation<> drain;
    // Stored before the loop starts, because the loop may begin its passes at once and a nested
    // call must find the drain already active.
    core->activeDrain = drain;
    // The completion holds the core weakly, since the core itself holds the drain; the loop below
    // keeps it alive while it works.
    std::weak_ptr<Core> weak = core;
    drain.run([core]() { return loop(core); },
              [weak, generation](bool) {
                const auto alive = weak.lock();
                // A completion from an older drain must not clear a newer one: generation 1 does
                // nothing once the core is at 2.
                if (!alive || alive->drainGeneration != generation || !alive->activeDrain) return;
                alive->activeDrain.reset();
                // A request may arrive after the loop's last look at the queue but before this
                // point. Its ensure() returned early, so without a new drain here it would keep
                // waiting.
                if (!alive->pending.isEmpty()) ensure(alive);
              });
  }

  static QCoro::Task<> loop(std::shared_ptr<Core> core) {
    while (!core->pending.isEmpty()) {
      // Takes the whole queue and leaves it empty. Requests that arrive while a pass is awaited go
      // into the next batch and do not disturb this iteration.
      const QList<Core::Request> snapshot = std::exchange(core->pending, {});
      QList<Core::Request> unspecific;
      for (const Core::Request &request : snapshot) {
        // For the queue A, none, B, none this runs a pass for A, one for B, and then a single pass
        // that completes both unspecific requests.
        if (!request.preserveItemId) {
          unspecific.append(request);
          continue;
        }
        auto passing = execute(core, request.preserveItemId);
        co_await passing;
        SharedOperation<> done = request.done;
        done.succeed();
      }
      if (unspecific.isEmpty()) continue;
      auto passing = execute(core, std::nullopt);
      co_await passing;
      for (const Core::Request &request : unspecific) {
        SharedOperation<> done = request.done;
        done.succeed();
      }
    }
  }

  static QCoro::Task<> execute(std::shared_ptr<Core> core, std::optional<QString> preserveItemId) {
    // The flag is taken before the pass starts, so a purge requested during the pass sets it anew
    // and is not lost. Afterwards it is only ever set, never cleared.
    const bool purge = core->orphanPurgePending;
    core->orphanPurgePending = false;
    try {
      auto passing = core->runPass(preserveItemId, purge);
      const RetentionMaintenancePassResult result = co_await passing;
      if (result.orphanPurgeNeeded) core->orphanPurgePending = true;
    } catch (...) {
      // A failed pass still served its requests; only an owed purge survives it.
      if (purge) core->orphanPurgePending = true;
    }
  }
};

QuillfenceRetentionMaintenanceCoordinator::QuillfenceRetentionMaintenanceCoordinator(PassRunner runPass)
    : core_(std::make_shared<Core>()) {
  core_->runPass = std::move(runPass);
}

std::unique_ptr<QuillfenceRetentionMaintenanceCoordinator> QuillfenceRetentionMaintenanceCoordinator::forLibrary(
    LocalMediaLibrary *library, MediaRetentionPreferencesStore *store) {
  return std::make_unique<QuillfenceRetentionMaintenanceCoordinator>(
      [library, store](std::optional<QString> preserveItemId, bool purge) {
        return runRetentionMaintenancePass(library, store, std::move(preserveItemId), purge);
      });
}

QCoro::Task<> QuillfenceRetentionMaintenanceCoordinator::run(std::optional<QString> preserveItemId,
                                                             bool purgeOwnedOrphans) {
  // Keeps the core alive across the wait, even if the coordinator is destroyed meanwhile.
  auto core = core_;
  // The flag and the request must both be in place before ensure(), which may start a pass at
  // once. If a drain is already running, its next pass takes the purge, whichever request that
  // pass serves.
  if (purgeOwnedOrphans) core->orphanPurgePending = true;
  SharedOperation<> done;
  core->pending.append(Core::Request{std::move(preserveItemId), done});
  RetentionMaintenanceDrain::ensure(core);
  auto waiting = done.result();
  co_await waiting;
}

QCoro::Task<> QuillfenceRetentionMaintenanceCoordinator::settle() {
  auto core = core_;
  // Looks again after each wait, because the finished drain may have been followed by a new one.
  while (true) {
    if (core->activeDrain) {
      // A copy is needed because the completion clears activeDrain while this call is still
      // waiting.
      const SharedOperation<> drain = *core->activeDrain;
      try {
        auto waiting = drain.result();
        co_await waiting;
      } catch (...) {
        // A drain absorbs every failure of its passes; nothing to report here.
      }
      continue;
    }
    if (core->pending.isEmpty()) co_return;
    RetentionMaintenanceDrain::ensure(core);
  }
}

// Reads false while a pass is carrying out the owed purge, since execute() takes the flag first;
// the outcome shows only after that pass has ended.
bool QuillfenceRetentionMaintenanceCoordinator::orphanPurgePending() const { return core_->orphanPurgePending; }

}  // namespace qf
