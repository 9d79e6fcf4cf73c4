#pragma once
// Failures of the media master key vault and of its in-memory keys. Printed without details.
#include "core/coded_exception.h"

#include <exception>
#include <string>

namespace qf {

enum class MediaEncryptionKeyVaultFailure {
  secureStorageUnavailable,
  recordCorrupt,
  writeConflict,
  entropyUnavailable,
  invalidKeyMaterial,
  keyMissingForExistingMedia,
  keyDestroyed,
};

const char *mediaEncryptionKeyVaultFailureName(MediaEncryptionKeyVaultFailure failure);

// Printed "MediaEncryptionKeyVaultException(<failure>; details: [REDACTED])".
class MediaEncryptionKeyVaultException : public CodedException<MediaEncryptionKeyVaultFailure, std::exception> {
 public:
  explicit MediaEncryptionKeyVaultException(MediaEncryptionKeyVaultFailure failure)
      : CodedException("MediaEncryptionKeyVaultException", failure, mediaEncryptionKeyVaultFailureName(failure),
                       PrintedDetails::redacted) {}
};

}  // namespace qf
