#pragma once
// Failures of the media master key vault and of its in-memory keys. Printed without details.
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

class MediaEncryptionKeyVaultException : public std::exception {
 public:
  explicit MediaEncryptionKeyVaultException(MediaEncryptionKeyVaultFailure failure);
  MediaEncryptionKeyVaultFailure failure() const noexcept { return failure_; }
  // "MediaEncryptionKeyVaultException(<failure>; details: [REDACTED])"
  const char *what() const noexcept override { return text_.c_str(); }

 private:
  MediaEncryptionKeyVaultFailure failure_;
  std::string text_;
};

}  // namespace qf
