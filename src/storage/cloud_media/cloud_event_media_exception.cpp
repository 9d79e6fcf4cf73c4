/*
 * Maps each container failure to the fixed text that the exception's constructor passes on for its
 * printed form.
 */
#include "storage/cloud_media/cloud_event_media_exception.h"

namespace qf {

const char *cloudEventMediaContainerFailureName(CloudEventMediaContainerFailure failure) noexcept {
  using F = CloudEventMediaContainerFailure;
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a failure is added.
  switch (failure) {
    case F::invalidInput: return "invalidInput";
    case F::sourceUnavailable: return "sourceUnavailable";
    case F::sourceChanged: return "sourceChanged";
    case F::sourceReadFailed: return "sourceReadFailed";
    case F::destinationUnavailable: return "destinationUnavailable";
    case F::containerCorrupt: return "containerCorrupt";
    case F::authenticationFailed: return "authenticationFailed";
    case F::rangeTooLarge: return "rangeTooLarge";
    case F::sessionClosed: return "sessionClosed";
    case F::cancelled: return "cancelled";
    case F::cryptographicFailure: return "cryptographicFailure";
  }
  // Answers for a value cast from outside the enumeration, since this function may not throw.
  return "cryptographicFailure";
}

}  // namespace qf
