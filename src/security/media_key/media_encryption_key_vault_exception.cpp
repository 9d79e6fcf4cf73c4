/*
 * Maps each failure code to a fixed text of the same spelling, which the exception class passes to
 * its base for printing.
 */
#include "security/media_key/media_encryption_key_vault_exception.h"

namespace qf {

const char *mediaEncryptionKeyVaultFailureName(MediaEncryptionKeyVaultFailure failure) {
  switch (failure) {
    case MediaEncryptionKeyVaultFailure::secureStorageUnavailable: return "secureStorageUnavailable";
    case MediaEncryptionKeyVaultFailure::recordCorrupt: return "recordCorrupt";
    case MediaEncryptionKeyVaultFailure::writeConflict: return "writeConflict";
    case MediaEncryptionKeyVaultFailure::entropyUnavailable: return "entropyUnavailable";
    case MediaEncryptionKeyVaultFailure::invalidKeyMaterial: return "invalidKeyMaterial";
    case MediaEncryptionKeyVaultFailure::keyMissingForExistingMedia: return "keyMissingForExistingMedia";
    case MediaEncryptionKeyVaultFailure::keyDestroyed: return "keyDestroyed";
  }
  // Reached only by a value outside the named enumerators, so callers still get a valid string.
  // Without a default label, compilers can warn when a new enumerator has no case.
  return "secureStorageUnavailable";
}

}  // namespace qf
