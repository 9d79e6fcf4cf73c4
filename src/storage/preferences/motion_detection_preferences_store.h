#pragma once
// The motion-detection profile of each camera lens, kept in "motion_detection_profiles.json" in the
// media root (at most 64 KiB). Saving one lens's profile is a read-modify-write on the file's
// queue, so saves for the two lenses both survive. Failures are MotionDetectionPreferencesException
// with the file's failure of the same name. UI thread.
#include "domain/motion/motion_detection_preferences.h"
#include "storage/preferences/atomic_json_preferences_file.h"

namespace qf {

class MotionDetectionPreferencesStore {
 public:
  static constexpr std::int64_t kMaxBytes = 65'536;

  explicit MotionDetectionPreferencesStore(MediaLibraryFileSystem *fileSystem);

  QCoro::Task<MotionDetectionPreferences> load();
  // The preferences that were saved and confirmed.
  QCoro::Task<MotionDetectionPreferences> saveProfile(MotionDetectionLens lens, MotionDetectionProfile profile);
  // Removes both lenses' profiles; the defaults.
  QCoro::Task<MotionDetectionPreferences> reset();

 private:
  AtomicJsonPreferencesFile<MotionDetectionPreferences> file_;
};

}  // namespace qf
