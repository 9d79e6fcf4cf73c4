/*
 * Loads, updates and resets the motion-detection profiles through one JSON file, whose stored form
 * comes from the document functions. Each operation passes the file's task through one wrapper
 * that rethrows a file failure as this store's exception.
 */
#include "storage/preferences/motion_detection_preferences_store.h"

#include "storage/preferences/motion_detection_preferences_document.h"

namespace qf {
namespace {

QCoro::Task<MotionDetectionPreferences> translateMotionStoreFailures(QCoro::Task<MotionDetectionPreferences> task) {
  std::optional<AtomicJsonPreferencesFailure> failure;
  try {
    MotionDetectionPreferences value = co_await std::move(task);
    co_return value;
  } catch (const AtomicJsonPreferencesException &error) {
    failure = error.failure();
  }
  // Only the catch leads here, so failure is set. The cast keeps the number, so both enums must
  // list their failures in the same order.
  throw MotionDetectionPreferencesException(static_cast<MotionDetectionPreferencesFailure>(static_cast<int>(*failure)));
}

}  // namespace

MotionDetectionPreferencesStore::MotionDetectionPreferencesStore(MediaLibraryFileSystem *fileSystem)
    : file_(fileSystem, QStringLiteral("motion_detection_profiles.json"), kMaxBytes,
            MotionDetectionPreferences::defaults(), decodeMotionDetectionPreferences,
            encodeMotionDetectionPreferences) {}

QCoro::Task<MotionDetectionPreferences> MotionDetectionPreferencesStore::load() {
  return translateMotionStoreFailures(file_.load());
}

QCoro::Task<MotionDetectionPreferences> MotionDetectionPreferencesStore::saveProfile(MotionDetectionLens lens,
                                                                                     MotionDetectionProfile profile) {
  return translateMotionStoreFailures(
      file_.update([lens, profile = std::move(profile)](const MotionDetectionPreferences &current) {
        return current.copyWithProfile(lens, profile);
      }));
}

QCoro::Task<MotionDetectionPreferences> MotionDetectionPreferencesStore::reset() {
  return translateMotionStoreFailures(file_.reset());
}

}  // namespace qf
