#pragma once
// The one place that runs automatic library clean-up passes: at start-up, after each commit (with
// the new item preserved) and hourly. Requests are coalesced: each preserved item gets a pass of
// its own, every unspecific request queued meanwhile shares one further pass. An orphan purge that
// a pass failed or left unfinished is owed to the next pass until one reports nothing left. No
// failure of the library or the preferences store reaches a caller. UI thread.
#include "storage/library/local_media_library.h"
#include "storage/preferences/media_retention_preferences_store.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qf {

class RetentionMaintenanceDrain;

struct RetentionMaintenancePassResult {
  // Orphaned library files are known or suspected to remain: the next pass purges first.
  bool orphanPurgeNeeded = false;
};

// One pass over a library, run alone on the store's retention lane so that it never overlaps
// another pass or a policy change: an owed purge, then the saved policy when enabled, then one
// more purge when the enforcement left files behind.
QCoro::Task<RetentionMaintenancePassResult> runRetentionMaintenancePass(LocalMediaLibrary *library,
                                                                        MediaRetentionPreferencesStore *store,
                                                                        std::optional<QString> preserveItemId,
                                                                        bool purgeOwnedOrphans);

class QuillfenceRetentionMaintenanceCoordinator {
 public:
  using PassRunner =
      std::function<QCoro::Task<RetentionMaintenancePassResult>(std::optional<QString> preserveItemId, bool purge)>;

  explicit QuillfenceRetentionMaintenanceCoordinator(PassRunner runPass);
  // Both must outlive the coordinator's last pass (settle() before closing them).
  static std::unique_ptr<QuillfenceRetentionMaintenanceCoordinator> forLibrary(LocalMediaLibrary *library,
                                                                               MediaRetentionPreferencesStore *store);
  QuillfenceRetentionMaintenanceCoordinator(const QuillfenceRetentionMaintenanceCoordinator &) = delete;
  QuillfenceRetentionMaintenanceCoordinator &operator=(const QuillfenceRetentionMaintenanceCoordinator &) = delete;

  // Completes, never with a failure, once a pass covering this request has ended.
  QCoro::Task<> run(std::optional<QString> preserveItemId = std::nullopt, bool purgeOwnedOrphans = false);
  // Completes when nothing is queued and no drain runs.
  QCoro::Task<> settle();

  bool orphanPurgePending() const;

 private:
  friend class RetentionMaintenanceDrain;
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace qf
