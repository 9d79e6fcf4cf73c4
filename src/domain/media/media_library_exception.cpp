/*
 * Maps each failure code to the fixed text that MediaLibraryException prints.
 */
#include "domain/media/media_library_exception.h"

namespace qf {

// Returns string literals, so the pointer stays valid for the whole run and the caller must not
// free it. The text ends up in what(), so renaming one changes printed output.
const char *mediaLibraryFailureCodeName(MediaLibraryFailureCode code) {
  // Without a default label, compilers that warn about unhandled enumerators can point out a new
  // code that lacks a name here.
  switch (code) {
    case MediaLibraryFailureCode::invalidInput: return "invalidInput";
    case MediaLibraryFailureCode::manifestCorrupt: return "manifestCorrupt";
    case MediaLibraryFailureCode::capacityExceeded: return "capacityExceeded";
    case MediaLibraryFailureCode::assetMissing: return "assetMissing";
    case MediaLibraryFailureCode::assetEmpty: return "assetEmpty";
    case MediaLibraryFailureCode::assetTooLarge: return "assetTooLarge";
    case MediaLibraryFailureCode::assetIntegrityFailed: return "assetIntegrityFailed";
    case MediaLibraryFailureCode::unsupportedFormat: return "unsupportedFormat";
    case MediaLibraryFailureCode::idGenerationFailed: return "idGenerationFailed";
    case MediaLibraryFailureCode::pathRejected: return "pathRejected";
    case MediaLibraryFailureCode::storageReadFailed: return "storageReadFailed";
    case MediaLibraryFailureCode::storageWriteFailed: return "storageWriteFailed";
    case MediaLibraryFailureCode::storageMoveFailed: return "storageMoveFailed";
    case MediaLibraryFailureCode::storageDeleteFailed: return "storageDeleteFailed";
    case MediaLibraryFailureCode::storageListFailed: return "storageListFailed";
  }
  // Reached just for a value outside the enumerators, such as one cast from an integer; the caller
  // then still gets a non-null text.
  return "invalidInput";
}

}  // namespace qf
