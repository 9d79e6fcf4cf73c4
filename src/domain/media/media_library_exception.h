#pragma once
// The single failure type of the media library and everything below it. It carries only a code:
// never a message, path or identifier, so it is safe to print. Callers branch on failureCode().
#include "core/coded_exception.h"

#include <exception>
#include <string>

namespace qf {

enum class MediaLibraryFailureCode {
  invalidInput,
  manifestCorrupt,
  capacityExceeded,
  assetMissing,
  assetEmpty,
  assetTooLarge,
  assetIntegrityFailed,
  unsupportedFormat,
  idGenerationFailed,
  pathRejected,
  storageReadFailed,
  storageWriteFailed,
  storageMoveFailed,
  storageDeleteFailed,
  storageListFailed,
};

const char *mediaLibraryFailureCodeName(MediaLibraryFailureCode code);

// what() is "MediaLibraryException(<code>)".
class MediaLibraryException : public CodedException<MediaLibraryFailureCode, std::exception> {
 public:
  explicit MediaLibraryException(MediaLibraryFailureCode code)
      : CodedException("MediaLibraryException", code, mediaLibraryFailureCodeName(code)) {}
  MediaLibraryFailureCode failureCode() const noexcept { return failure(); }
};

[[noreturn]] inline void throwMediaLibraryFailure(MediaLibraryFailureCode code) { throw MediaLibraryException(code); }

// Failures of the disk itself (write, move, delete, capacity), after which the work may be retried later
// rather than treated as a broken item.
inline bool isStorageOrCapacityFailure(const MediaLibraryException &e) {
  const MediaLibraryFailureCode code = e.failureCode();
  return code == MediaLibraryFailureCode::storageWriteFailed || code == MediaLibraryFailureCode::storageMoveFailed ||
         code == MediaLibraryFailureCode::storageDeleteFailed || code == MediaLibraryFailureCode::capacityExceeded;
}

}  // namespace qf
