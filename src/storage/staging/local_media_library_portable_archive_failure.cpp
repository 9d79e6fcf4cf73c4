/*
 * Turns a portable archive failure into an exception that carries its code, its name and the
 * import counts. The constructor builds the printed text once and hands it to the base class, so
 * toString() only converts what describe() returns.
 */
#include "storage/staging/local_media_library_portable_archive_failure.h"

namespace qf {
namespace {

// The bracketed word is fixed text, so no path or cause gets into the message. For importFailed
// with 3 and 1 the middle reads "importFailed; imported: 3, skipped: 1".
std::string printed(LocalMediaLibraryPortableArchiveFailure failure, std::int64_t imported, std::int64_t skipped) {
  return "LocalMediaLibraryPortableArchiveException(" + localMediaLibraryPortableArchiveFailureName(failure) +
         "; imported: " + std::to_string(imported) + ", skipped: " + std::to_string(skipped) + ", details: [REDACTED])";
}

}  // namespace

std::string localMediaLibraryPortableArchiveFailureName(LocalMediaLibraryPortableArchiveFailure failure) {
  using F = LocalMediaLibraryPortableArchiveFailure;
  switch (failure) {
    case F::invalidInput: return "invalidInput";
    case F::encryptionUnavailable: return "encryptionUnavailable";
    case F::sourceUnavailable: return "sourceUnavailable";
    case F::sourceIntegrityFailed: return "sourceIntegrityFailed";
    case F::archiveOperationFailed: return "archiveOperationFailed";
    case F::metadataRejected: return "metadataRejected";
    case F::stagingUnavailable: return "stagingUnavailable";
    case F::destinationFull: return "destinationFull";
    case F::importFailed: return "importFailed";
    case F::stagingCleanupFailed: return "stagingCleanupFailed";
  }
  // Reached only by a value outside the enumerators, which a cast can produce; it is named
  // importFailed.
  return "importFailed";
}

LocalMediaLibraryPortableArchiveException::LocalMediaLibraryPortableArchiveException(
    LocalMediaLibraryPortableArchiveFailure failure, std::int64_t importedCount, std::int64_t skippedCount)
    : CodedException(failure, localMediaLibraryPortableArchiveFailureName(failure),
                     ExceptionText{printed(failure, importedCount, skippedCount)}),
      importedCount_(importedCount),
      skippedCount_(skippedCount) {}

QString LocalMediaLibraryPortableArchiveException::toString() const { return QString::fromStdString(describe()); }

}  // namespace qf
