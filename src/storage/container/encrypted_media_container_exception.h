#pragma once
// The one failure type of the local encrypted media container (writer and read session), and the
// validated description of a container file. Printed forms never show digests or key ids.
#include "core/coded_exception.h"

#include <QString>

#include <cstdint>
#include <exception>
#include <string>

namespace qf {

enum class EncryptedMediaContainerFailure {
  invalidInput,
  entropyUnavailable,
  sourceUnavailable,
  sourceReadFailed,
  destinationUnavailable,
  sourceChanged,
  containerCorrupt,
  unsupportedFormatVersion,
  authenticationFailed,
  snapshotTooLarge,
  rangeTooLarge,
  sessionClosed,
  cryptographicFailure,
};

const char *encryptedMediaContainerFailureName(EncryptedMediaContainerFailure failure);

// what() is "EncryptedMediaContainerException(<failure>; details: [REDACTED])".
class EncryptedMediaContainerException : public CodedException<EncryptedMediaContainerFailure, std::exception> {
 public:
  explicit EncryptedMediaContainerException(EncryptedMediaContainerFailure failure)
      : CodedException("EncryptedMediaContainerException", failure, encryptedMediaContainerFailureName(failure),
                       PrintedDetails::redacted) {}
};

// What leaves the writer and the read session: container failures pass, a wrong tag is
// authenticationFailed, a file-system error `fileSystemFailure` (the operation's own code), anything
// else cryptographicFailure.
EncryptedMediaContainerException containerFailureOf(std::exception_ptr error,
                                                    EncryptedMediaContainerFailure fileSystemFailure);

[[noreturn]] inline void throwContainerFailure(EncryptedMediaContainerFailure failure) {
  throw EncryptedMediaContainerException(failure);
}

struct EncryptedMediaContainerMetadata {
  int formatVersion = 1;
  std::int64_t plaintextLength = 0;
  QString plaintextSha256;  // 64 lower-case hex digits
  std::int64_t storedByteLength = 0;
  QString storedSha256;  // 64 lower-case hex digits
  std::int64_t chunkCount = 0;
  QString keyId;  // 32 lower-case hex digits
  bool operator==(const EncryptedMediaContainerMetadata &) const = default;
  QString toString() const;
};

}  // namespace qf
