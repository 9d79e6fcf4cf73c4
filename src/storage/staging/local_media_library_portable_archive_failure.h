#pragma once
// The failure model of the media library's portable archive service (export, import, staging).
// Values are declared in the order the archive settings map to their messages; the printed form
// carries the value and the two counts only.
#include "core/coded_exception.h"

#include <QString>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qf {

enum class LocalMediaLibraryPortableArchiveFailure {
  invalidInput,
  encryptionUnavailable,
  sourceUnavailable,
  sourceIntegrityFailed,
  archiveOperationFailed,
  metadataRejected,
  stagingUnavailable,
  destinationFull,
  importFailed,
  stagingCleanupFailed,
};

std::string localMediaLibraryPortableArchiveFailureName(LocalMediaLibraryPortableArchiveFailure failure);

class LocalMediaLibraryPortableArchiveException : public CodedException<LocalMediaLibraryPortableArchiveFailure> {
 public:
  explicit LocalMediaLibraryPortableArchiveException(LocalMediaLibraryPortableArchiveFailure failure,
                                                     std::int64_t importedCount = 0, std::int64_t skippedCount = 0);
  std::int64_t importedCount() const { return importedCount_; }
  std::int64_t skippedCount() const { return skippedCount_; }
  // "LocalMediaLibraryPortableArchiveException(<name>; imported: <a>, skipped: <b>, details: [REDACTED])",
  // also what().
  QString toString() const;

 private:
  std::int64_t importedCount_;
  std::int64_t skippedCount_;
};

}  // namespace qf
