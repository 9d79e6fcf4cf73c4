#pragma once
// The observable object behind the retention card of the Settings page. It loads the saved cleanup
// preferences, keeps an editable draft beside them, computes on request what the draft would delete
// now, and applies a reviewed draft only after the person confirmed exactly that preview: it deletes
// what the preview announced (inside the store's retention lane, so never beside a maintenance
// pass), checks that the deletion matched the preview, and only then saves the policy. Every
// outcome becomes a state with a fixed message. One immutable state, replaced whole; stateChanged()
// after each replacement and none after close() or dispose(). UI thread only; the library and the
// store outlive the controller's operations.
#include "core/async/shared_operation.h"
#include "domain/media/media_library_item.h"
#include "storage/library/media_library_results.h"
#include "storage/library/media_retention_selection.h"
#include "storage/preferences/media_retention_preferences_store.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace qf {

class LocalMediaLibrary;

enum class LocalMediaRetentionStatus { idle, loading, ready, previewing, applying, failure };
enum class LocalMediaRetentionFailure {
  corruptPreferences,
  corruptMediaIndex,
  storageUnavailable,
  deletionUnconfirmed,
  saveUnconfirmed,
  resetUnconfirmed,
};
enum class RetentionApplyOutcome { applied, reviewUpdated, unconfirmed, failed };

QString localMediaRetentionFailureMessage(LocalMediaRetentionFailure failure);
// Bounds of the editable values.
bool retentionPreferencesWithinBounds(const MediaRetentionPreferences &preferences);

// What a draft would do at one instant.
struct MediaRetentionPreview {
  MediaRetentionPreferences preferences;
  QDateTime evaluatedAtUtc;
  std::int64_t itemsToDelete = 0;
  std::int64_t bytesToDelete = 0;
  std::int64_t itemsRemaining = 0;
  std::int64_t bytesRemaining = 0;
  std::int64_t protectedItems = 0;
  std::int64_t protectedBytesExcluded = 0;
  QSet<QString> deletionIds;

  static MediaRetentionPreview ofSelection(const MediaRetentionPreferences &preferences, const QDateTime &at,
                                           const MediaRetentionSelection &selection);
  static MediaRetentionPreview disabled(const MediaRetentionPreferences &preferences, const QDateTime &at,
                                        const QList<MediaLibraryItem> &items);
};

struct LocalMediaRetentionState {
  LocalMediaRetentionStatus status = LocalMediaRetentionStatus::idle;
  MediaRetentionPreferences saved;
  MediaRetentionPreferences draft;
  // Shared so that the apply can tell the very preview it was started for.
  std::shared_ptr<const MediaRetentionPreview> preview;
  std::optional<LocalMediaRetentionFailure> failure;
  std::optional<QString> message;

  bool isDirty() const { return !(saved == draft); }
  bool isBusy() const {
    return status == LocalMediaRetentionStatus::loading || status == LocalMediaRetentionStatus::previewing ||
           status == LocalMediaRetentionStatus::applying;
  }
};

// What the controller uses, bound at construction.
struct LocalMediaRetentionOperations {
  std::function<QCoro::Task<QList<MediaLibraryItem>>()> listItems;
  std::function<QCoro::Task<MediaRetentionSelection>(MediaRetentionPolicy, QDateTime)> preview;
  std::function<QCoro::Task<MediaDeletionResult>(MediaRetentionPolicy, QDateTime, QSet<QString>)> enforce;
  std::function<QCoro::Task<MediaRetentionPreferences>()> load;
  std::function<QCoro::Task<>(MediaRetentionPreferences, const MediaRetentionOperationCoordinator::Context *)> save;
  std::function<QCoro::Task<MediaRetentionPreferences>()> reset;
  // Runs the change as one exclusive operation of the store's retention lane.
  std::function<QCoro::Task<RetentionApplyOutcome>(
      std::function<QCoro::Task<RetentionApplyOutcome>(MediaRetentionOperationCoordinator::Context)>)>
      serializePolicyChange;
  std::function<QDateTime()> nowUtc;
};

// Over the library, the store and the system clock.
LocalMediaRetentionOperations localMediaRetentionOperations(LocalMediaLibrary &library,
                                                            MediaRetentionPreferencesStore &store);

class LocalMediaRetentionController : public QObject {
  Q_OBJECT

 public:
  LocalMediaRetentionController(LocalMediaLibrary &library, MediaRetentionPreferencesStore &store,
                                QObject *parent = nullptr);
  explicit LocalMediaRetentionController(LocalMediaRetentionOperations operations, QObject *parent = nullptr);
  ~LocalMediaRetentionController() override;

  const LocalMediaRetentionState &state() const { return state_; }

  QCoro::Task<> ensureLoaded();
  QCoro::Task<> load();
  void setEnabled(bool enabled);
  void setMaxAgeDays(std::int64_t days);
  void setMaxItems(std::int64_t items);
  void setMaxTotalBytes(std::int64_t bytes);
  void discardDraft();
  QCoro::Task<std::optional<MediaRetentionPreview>> previewChanges();
  QCoro::Task<RetentionApplyOutcome> applyPreview();
  QCoro::Task<> resetCorruptPreferences();
  // Stops publishing and completes once an apply in progress has ended; later calls share it.
  QCoro::Task<> close();
  void dispose();
  bool isClosed() const { return closed_; }

  // Starters for screens, which start no work of their own.
  void requestEnsureLoaded();
  void requestLoad();
  void requestResetCorruptPreferences();
  // Previews the draft, asks `confirm` about that preview (a screen's dialog; false when the screen
  // is gone), applies it only on yes and hands the outcome to `finished`.
  void requestReviewAndApply(std::function<QCoro::Task<bool>(MediaRetentionPreview)> confirm,
                             std::function<void(RetentionApplyOutcome)> finished);

 signals:
  void stateChanged();

 private:
  struct Apply;
  QCoro::Task<> reviewAndApply(std::function<QCoro::Task<bool>(MediaRetentionPreview)> confirm,
                               std::function<void(RetentionApplyOutcome)> finished);
  void publish(LocalMediaRetentionState state);
  void edit(const MediaRetentionPreferences &candidate);
  LocalMediaRetentionState failureState(std::exception_ptr error, std::optional<MediaRetentionPreferences> saved = {},
                                        std::optional<MediaRetentionPreferences> draft = {}) const;
  LocalMediaRetentionState readyState(const MediaRetentionPreferences &saved, const MediaRetentionPreferences &draft,
                                      std::shared_ptr<const MediaRetentionPreview> preview, QString message) const;
  QCoro::Task<MediaRetentionPreview> computePreview(MediaRetentionPreferences draft, QDateTime at);
  QCoro::Task<RetentionApplyOutcome> runApply(std::shared_ptr<Apply> apply);
  QCoro::Task<RetentionApplyOutcome> applyWithinPolicyTransaction(std::shared_ptr<Apply> apply,
                                                                  MediaRetentionOperationCoordinator::Context context);
  QCoro::Task<RetentionApplyOutcome> reconcileEnforcementFailure(std::shared_ptr<Apply> apply);
  QCoro::Task<RetentionApplyOutcome> reconcileSaveFailure(std::shared_ptr<Apply> apply, MediaDeletionResult deletion,
                                                          std::exception_ptr saveError);
  QCoro::Task<RetentionApplyOutcome> publishStalePreview(std::shared_ptr<Apply> apply);
  void publishApplied(const Apply &apply, const MediaDeletionResult &deletion);

  LocalMediaRetentionOperations operations_;
  LocalMediaRetentionState state_;
  std::optional<SharedOperation<RetentionApplyOutcome>> applying_;
  std::optional<SharedOperation<>> closing_;
  bool closed_ = false;
};

}  // namespace qf
