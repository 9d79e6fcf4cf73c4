#pragma once
// The retention limits the user chose, kept in "retention_preferences.json" in the media root, and
// the coordinator that keeps a retention policy change and a maintenance pass from interleaving.
// load stays outside the coordinator; save, reset and serializePolicyChange go through it. A
// coordinated operation receives a context; handing it to a nested save or reset runs that call at
// once instead of queueing it behind the operation that made it. UI thread.
#include "core/coded_exception.h"
#include "core/serial_operation_queue.h"
#include "domain/media/media_retention_policy.h"
#include "storage/preferences/atomic_json_preferences_file.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace qf {

enum class MediaRetentionPreferencesFailure {
  invalidInput,
  storeCorrupt,
  storageUnavailable,
  saveUnconfirmed,
  resetUnconfirmed,
};

std::string_view mediaRetentionPreferencesFailureName(MediaRetentionPreferencesFailure failure);

class MediaRetentionPreferencesException : public CodedException<MediaRetentionPreferencesFailure> {
 public:
  explicit MediaRetentionPreferencesException(MediaRetentionPreferencesFailure failure)
      : CodedException("MediaRetentionPreferencesException", failure, mediaRetentionPreferencesFailureName(failure)) {}
};

// Not validated on construction: the store checks the bounds when it reads and saves.
struct MediaRetentionPreferences {
  bool enabled = false;
  std::int64_t maxAgeDays = 30;
  std::int64_t maxItems = 500;
  std::int64_t maxTotalBytes = 5'368'709'120;

  MediaRetentionPreferences copyWith(std::optional<bool> enabled, std::optional<std::int64_t> maxAgeDays,
                                     std::optional<std::int64_t> maxItems,
                                     std::optional<std::int64_t> maxTotalBytes) const;
  // The policy of maxAgeDays whole days, for enabled and disabled preferences alike. An age far
  // beyond the policy's bound gives one microsecond over it instead of an overflowed duration, so
  // that validate() still refuses it.
  MediaRetentionPolicy policy() const {
    using std::chrono::microseconds;
    constexpr std::int64_t kDayMicros = 86'400'000'000;
    const std::int64_t boundDays = MediaRetentionPolicy::kMaxAge.count() / kDayMicros;
    const microseconds age = maxAgeDays > boundDays ? MediaRetentionPolicy::kMaxAge + microseconds(1)
                             : maxAgeDays < 0       ? microseconds(-1)
                                                    : microseconds(maxAgeDays * kDayMicros);
    return MediaRetentionPolicy{age, maxItems, maxTotalBytes};
  }
  bool operator==(const MediaRetentionPreferences &) const = default;
};

// Throws MediaRetentionPreferencesException(invalidInput) for a value outside the stored bounds.
void requireStorableRetentionPreferences(const MediaRetentionPreferences &preferences);
Json encodeMediaRetentionPreferences(const MediaRetentionPreferences &preferences);
// Exact key set and types; any refusal throws.
MediaRetentionPreferences decodeMediaRetentionPreferences(const Json &document);

class MediaRetentionOperationCoordinator {
 public:
  // The mark of code running inside one of this coordinator's operations.
  class Context {
   public:
    bool belongsTo(const MediaRetentionOperationCoordinator &coordinator) const { return owner_ == &coordinator; }

   private:
    friend class MediaRetentionOperationCoordinator;
    explicit Context(const MediaRetentionOperationCoordinator *owner) : owner_(owner) {}
    const MediaRetentionOperationCoordinator *owner_;
  };

  // Runs `operation` after every operation queued before it, or at once when `within` is this
  // coordinator's context. Its failure reaches the caller and does not block the queue.
  template <typename T>
  QCoro::Task<T> run(std::function<QCoro::Task<T>(Context)> operation, const Context *within = nullptr) {
    if (within != nullptr && within->belongsTo(*this)) return operation(*within);
    return queue_.run([operation = std::move(operation), context = Context(this)] { return operation(context); });
  }

 private:
  SerialOperationQueue queue_;
};

class MediaRetentionPreferencesStore {
 public:
  static constexpr std::int64_t kMaxBytes = 1024;

  explicit MediaRetentionPreferencesStore(MediaLibraryFileSystem *fileSystem);

  QCoro::Task<MediaRetentionPreferences> load();
  // invalidInput for an out-of-bounds value, before the file is touched.
  QCoro::Task<> save(MediaRetentionPreferences preferences,
                     const MediaRetentionOperationCoordinator::Context *within = nullptr);
  QCoro::Task<MediaRetentionPreferences> reset(const MediaRetentionOperationCoordinator::Context *within = nullptr);

  template <typename T>
  QCoro::Task<T> serializePolicyChange(
      std::function<QCoro::Task<T>(MediaRetentionOperationCoordinator::Context)> change) {
    return coordinator_.run<T>(std::move(change));
  }

  MediaRetentionOperationCoordinator &coordinator() { return coordinator_; }

 private:
  AtomicJsonPreferencesFile<MediaRetentionPreferences> file_;
  MediaRetentionOperationCoordinator coordinator_;
};

}  // namespace qf
