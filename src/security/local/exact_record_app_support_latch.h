#pragma once
// A one-state file latch in the application-support directory: the file either holds exactly
// {"version":1,"state":"enabled"} or is absent. It survives a keychain erasure, so a policy that must
// not switch itself off silently is remembered in two places. Every operation on one path runs on
// that path's process-wide queue and confirms a mutation by reading the file back. UI thread only.
#include "core/coded_exception.h"
#include "security/local/private_app_support_files.h"

#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <stdexcept>

namespace qf {

inline constexpr char kAppLockPolicyLatchPath[] = "security/app_lock_policy_latch_v1.json";
inline constexpr char kMotionPushOptInLatchPath[] = "security/motion_push_opt_in_latch_v1.json";
inline constexpr qint64 kExactRecordLatchMaxBytes = 256;
inline constexpr char kExactRecordLatchEnabledText[] = R"({"version":1,"state":"enabled"})";

enum class ExactRecordAppSupportLatchState { absent, enabled };
enum class ExactRecordAppSupportLatchFailure { invalidState, storageUnavailable, mutationUnconfirmed };

const char *exactRecordAppSupportLatchFailureName(ExactRecordAppSupportLatchFailure failure) noexcept;

// Printed "ExactRecordAppSupportLatchException(<failure>)".
class ExactRecordAppSupportLatchException : public CodedException<ExactRecordAppSupportLatchFailure> {
 public:
  explicit ExactRecordAppSupportLatchException(ExactRecordAppSupportLatchFailure failure)
      : CodedException("ExactRecordAppSupportLatchException", failure, exactRecordAppSupportLatchFailureName(failure)) {
  }
};

class ExactRecordAppSupportLatch {
 public:
  using DirectoryProvider = std::function<QString()>;
  using FileSystemFactory = std::function<std::unique_ptr<AppSupportFileSystem>(const QString &absoluteRoot)>;

  // By default the latch lives under quillfenceMediaBaseDirectory() in a PrivateAppSupportFileSystem.
  explicit ExactRecordAppSupportLatch(QString relativePath, DirectoryProvider directoryProvider = {},
                                      FileSystemFactory fileSystemFactory = {});

  QCoro::Task<ExactRecordAppSupportLatchState> load();
  QCoro::Task<> storeEnabled();
  QCoro::Task<> clear();

  const QString &relativePath() const { return relativePath_; }

 private:
  std::unique_ptr<AppSupportFileSystem> openFileSystem() const;
  ExactRecordAppSupportLatchState read(AppSupportFileSystem &files) const;
  std::optional<ExactRecordAppSupportLatchState> readAfterAmbiguousMutation(AppSupportFileSystem &files) const;

  DirectoryProvider directoryProvider_;
  FileSystemFactory fileSystemFactory_;
  QString relativePath_;
};

}  // namespace qf
