/*
 * Names the container's failure codes and folds whatever was thrown inside the container code into
 * the one exception type its callers see. The conversion rethrows a captured exception and lets
 * the catch clauses choose the code, so container failures keep theirs while crypto and
 * file-system errors are translated. The metadata text gives lengths and counts but puts a fixed
 * marker where digests and key id would stand.
 */
#include "storage/container/encrypted_media_container_exception.h"

#include "platform/filesystem/file_system_error.h"
#include "security/crypto/crypto_error.h"

namespace qf {

const char *encryptedMediaContainerFailureName(EncryptedMediaContainerFailure failure) {
  switch (failure) {
    case EncryptedMediaContainerFailure::invalidInput: return "invalidInput";
    case EncryptedMediaContainerFailure::entropyUnavailable: return "entropyUnavailable";
    case EncryptedMediaContainerFailure::sourceUnavailable: return "sourceUnavailable";
    case EncryptedMediaContainerFailure::sourceReadFailed: return "sourceReadFailed";
    case EncryptedMediaContainerFailure::destinationUnavailable: return "destinationUnavailable";
    case EncryptedMediaContainerFailure::sourceChanged: return "sourceChanged";
    case EncryptedMediaContainerFailure::containerCorrupt: return "containerCorrupt";
    case EncryptedMediaContainerFailure::unsupportedFormatVersion: return "unsupportedFormatVersion";
    case EncryptedMediaContainerFailure::authenticationFailed: return "authenticationFailed";
    case EncryptedMediaContainerFailure::snapshotTooLarge: return "snapshotTooLarge";
    case EncryptedMediaContainerFailure::rangeTooLarge: return "rangeTooLarge";
    case EncryptedMediaContainerFailure::sessionClosed: return "sessionClosed";
    case EncryptedMediaContainerFailure::cryptographicFailure: return "cryptographicFailure";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "cryptographicFailure";
}

QString EncryptedMediaContainerMetadata::toString() const {
  return QStringLiteral(
             "EncryptedMediaContainerMetadata(formatVersion: %1, plaintextLength: %2, storedByteLength: %3, "
             "chunkCount: %4, digests: [REDACTED], keyId: [REDACTED])")
      .arg(formatVersion)
      .arg(plaintextLength)
      .arg(storedByteLength)
      .arg(chunkCount);
}

// `error` must hold an exception, since rethrowing a null pointer is undefined. The result is
// returned, not thrown, so the caller chooses where to throw it.
EncryptedMediaContainerException containerFailureOf(std::exception_ptr error,
                                                    EncryptedMediaContainerFailure fileSystemFailure) {
  try {
    std::rethrow_exception(error);
  } catch (const EncryptedMediaContainerException &failure) {
    return failure;
  } catch (const CryptoError &failure) {
    // Only a failed tag check keeps its meaning; other crypto failures share one code.
    return EncryptedMediaContainerException(failure.failure() == CryptoFailure::authenticationFailed
                                                ? EncryptedMediaContainerFailure::authenticationFailed
                                                : EncryptedMediaContainerFailure::cryptographicFailure);
  } catch (const FileSystemError &) {
    return EncryptedMediaContainerException(fileSystemFailure);
  } catch (...) {
    // Also takes in failures unrelated to cryptography, such as std::bad_alloc.
    return EncryptedMediaContainerException(EncryptedMediaContainerFailure::cryptographicFailure);
  }
}

}  // namespace qf
