/*
 * Checks the three cleanup limits together: a default-constructed policy, all zeros, fails, and a
 * value equal to its cap passes.
 */
#include "domain/media/media_retention_policy.h"

#include "domain/media/media_library_exception.h"

namespace qf {

void MediaRetentionPolicy::validate() const {
  if (maxAge.count() <= 0 || maxAge > kMaxAge || maxItems < 1 || maxItems > kMaxItems || maxTotalBytes < 1 ||
      maxTotalBytes > kMaxTotalBytes) {
    throwMediaLibraryFailure(MediaLibraryFailureCode::invalidInput);
  }
}

}  // namespace qf
