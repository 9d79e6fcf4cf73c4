#pragma once
// The one failure of the cloud event media container "QFCLOUD1", writer and read session alike. The
// printed form names the failure only: "CloudEventMediaContainerException(<failure>; details:
// [REDACTED])". Any thread.
#include "core/coded_exception.h"

namespace qf {

enum class CloudEventMediaContainerFailure {
  invalidInput,
  sourceUnavailable,
  sourceChanged,
  sourceReadFailed,
  destinationUnavailable,
  containerCorrupt,
  authenticationFailed,
  rangeTooLarge,
  sessionClosed,
  cancelled,
  cryptographicFailure,
};

const char *cloudEventMediaContainerFailureName(CloudEventMediaContainerFailure failure) noexcept;

class CloudEventMediaContainerException : public CodedException<CloudEventMediaContainerFailure> {
 public:
  explicit CloudEventMediaContainerException(CloudEventMediaContainerFailure failure)
      : CodedException("CloudEventMediaContainerException", failure, cloudEventMediaContainerFailureName(failure),
                       PrintedDetails::redacted) {}
};

[[noreturn]] inline void throwCloudMediaFailure(CloudEventMediaContainerFailure failure) {
  throw CloudEventMediaContainerException(failure);
}

}  // namespace qf
