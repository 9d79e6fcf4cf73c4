/*
 * Converts the media retention limits to and from JSON, checks their bounds and moves them through
 * one small preferences file. Saving checks the bounds first and then replaces the file inside a
 * coordinator operation; reset goes through the coordinator too, while loading reads the file
 * directly. Tasks of the file layer are wrapped so that its failures come out as this store's
 * exception. Decoding applies the same bounds check as saving.
 */
#include "storage/preferences/media_retention_preferences_store.h"

#include "core/json_fields.h"

#include <array>

namespace qf {
namespace {

// 2^40 bytes, which is 1 TiB; the limit itself is still accepted.
constexpr std::int64_t kMaxRetentionTotalBytes = 1'099'511'627'776;

[[noreturn]] void refuseRetentionValue() {
  throw MediaRetentionPreferencesException(MediaRetentionPreferencesFailure::invalidInput);
}

// The cast carries the bare number over, so both enums must list the same failures in the same
// order. Number 3, for example, arrives here as saveUnconfirmed.
MediaRetentionPreferencesFailure retentionFailureOf(AtomicJsonPreferencesFailure failure) {
  return static_cast<MediaRetentionPreferencesFailure>(static_cast<int>(failure));
}

// The file's failures become the store's failure of the same name; others pass unchanged.
template <typename T>
QCoro::Task<T> translateRetentionFailures(QCoro::Task<T> task) {
  std::optional<AtomicJsonPreferencesFailure> failure;
  try {
    // A void task yields nothing to store in a variable, so it needs a branch of its own.
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return;
    } else {
      T value = co_await std::move(task);
      co_return value;
    }
  } catch (const AtomicJsonPreferencesException &error) {
    failure = error.failure();
  }
  // Reached only through the catch, since both branches of the try return; failure therefore holds
  // a value here.
  throw MediaRetentionPreferencesException(retentionFailureOf(*failure));
}

// The preferences come by value, so the coroutine keeps its own copy while the file is written.
// The result of the replace is dropped, which gives the Task<> that run<void> expects.
QCoro::Task<> saveRetentionThroughFile(AtomicJsonPreferencesFile<MediaRetentionPreferences> *file,
                                       MediaRetentionPreferences preferences) {
  auto replacing = translateRetentionFailures(file->replace(preferences));
  (void)co_await std::move(replacing);
}

}  // namespace

// The enumerator's number is the index, so the names must follow the order of the enum: 0 gives
// invalidInput, 4 gives resetUnconfirmed. A new enumerator needs an entry here as well.
std::string_view mediaRetentionPreferencesFailureName(MediaRetentionPreferencesFailure failure) {
  static constexpr std::array<std::string_view, 5> names = {"invalidInput", "storeCorrupt", "storageUnavailable",
                                                            "saveUnconfirmed", "resetUnconfirmed"};
  return names[static_cast<std::size_t>(failure)];
}

// An empty argument keeps the current value. On the defaults, passing only maxAgeDays 7 gives 7
// days and still 500 items. No bounds are checked here.
MediaRetentionPreferences MediaRetentionPreferences::copyWith(std::optional<bool> enabled,
                                                              std::optional<std::int64_t> maxAgeDays,
                                                              std::optional<std::int64_t> maxItems,
                                                              std::optional<std::int64_t> maxTotalBytes) const {
  return MediaRetentionPreferences{enabled.value_or(this->enabled), maxAgeDays.value_or(this->maxAgeDays),
                                   maxItems.value_or(this->maxItems), maxTotalBytes.value_or(this->maxTotalBytes)};
}

// Both ends of each range are allowed: 1 to 3650 days, 1 to 4999 items, 1 MiB to 1 TiB. The limits
// are checked even when enabled is false.
void requireStorableRetentionPreferences(const MediaRetentionPreferences &p) {
  if (p.maxAgeDays < 1 || p.maxAgeDays > 3650 || p.maxItems < 1 || p.maxItems > 4999 || p.maxTotalBytes < 1'048'576 ||
      p.maxTotalBytes > kMaxRetentionTotalBytes) {
    refuseRetentionValue();
  }
}

// The keys must match the set the decoder demands, so a new field has to be added in both
// functions.
Json encodeMediaRetentionPreferences(const MediaRetentionPreferences &p) {
  Json document = Json::object();
  document["version"] = 1;
  document["enabled"] = p.enabled;
  document["maxAgeDays"] = p.maxAgeDays;
  document["maxItems"] = p.maxItems;
  document["maxTotalBytes"] = p.maxTotalBytes;
  return document;
}

// A wrong shape or version throws storeCorrupt, but a well-formed document with maxItems 5000
// throws invalidInput, because the bounds check picks its own failure.
MediaRetentionPreferences decodeMediaRetentionPreferences(const Json &document) {
  const MediaRetentionPreferencesException corrupt(MediaRetentionPreferencesFailure::storeCorrupt);
  requireExactKeys(document, {"version", "enabled", "maxAgeDays", "maxItems", "maxTotalBytes"}, corrupt);
  if (requireField<qint64>(document, "version", corrupt) != 1) throw corrupt;
  MediaRetentionPreferences preferences{
      requireField<bool>(document, "enabled", corrupt), requireField<qint64>(document, "maxAgeDays", corrupt),
      requireField<qint64>(document, "maxItems", corrupt), requireField<qint64>(document, "maxTotalBytes", corrupt)};
  requireStorableRetentionPreferences(preferences);
  return preferences;
}

MediaRetentionPreferencesStore::MediaRetentionPreferencesStore(MediaLibraryFileSystem *fileSystem)
    : file_(fileSystem, QStringLiteral("retention_preferences.json"), kMaxBytes, MediaRetentionPreferences{},
            decodeMediaRetentionPreferences, encodeMediaRetentionPreferences) {}

QCoro::Task<MediaRetentionPreferences> MediaRetentionPreferencesStore::load() {
  return translateRetentionFailures(file_.load());
}

QCoro::Task<> MediaRetentionPreferencesStore::save(MediaRetentionPreferences preferences,
                                                   const MediaRetentionOperationCoordinator::Context *within) {
  // Runs before anything is queued. As this is a coroutine, the exception reaches the caller when
  // the returned task is awaited.
  requireStorableRetentionPreferences(preferences);
  // The operation may start later, after others in the queue. It therefore holds a copy of the
  // preferences and a pointer to the file, and the store must outlive it.
  auto *file = &file_;
  auto saving = coordinator_.run<void>(
      [file, preferences](MediaRetentionOperationCoordinator::Context) {
        return saveRetentionThroughFile(file, preferences);
      },
      within);
  co_await std::move(saving);
}

QCoro::Task<MediaRetentionPreferences> MediaRetentionPreferencesStore::reset(
    const MediaRetentionOperationCoordinator::Context *within) {
  auto *file = &file_;
  return coordinator_.run<MediaRetentionPreferences>(
      [file](MediaRetentionOperationCoordinator::Context) { return translateRetentionFailures(file->reset()); },
      within);
}

}  // namespace qf
