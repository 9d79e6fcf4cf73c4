#pragma once
// The closed failure vocabularies of the portable archive: the archive code's own failures, and
// the transfer flow's. Callers branch on the value, never on text; the printed forms carry the
// value's name only, never a path, size or message.
#include <QString>

#include <stdexcept>
#include <string>

namespace qf {

enum class PortableEncryptedMediaArchiveFailure {
  invalidInput,
  destinationUnavailable,
  destinationExists,
  sourceUnavailable,
  sourceReadFailed,
  sourceChanged,
  archiveCorrupt,
  authenticationFailed,
  cryptographicFailure,
  kdfParametersRejected,
  passphraseRejected,
  entropyUnavailable,
  extractionFailed,
  extractionCollision,
};

// "archiveCorrupt" for PortableEncryptedMediaArchiveFailure::archiveCorrupt.
std::string portableArchiveFailureName(PortableEncryptedMediaArchiveFailure failure);
// "PortableEncryptedMediaArchiveFailure.archiveCorrupt".
QString toString(PortableEncryptedMediaArchiveFailure failure);

class PortableEncryptedMediaArchiveException : public std::runtime_error {
 public:
  explicit PortableEncryptedMediaArchiveException(PortableEncryptedMediaArchiveFailure failure);
  PortableEncryptedMediaArchiveFailure failure() const { return failure_; }
  // "PortableEncryptedMediaArchiveException(<name>; details: [REDACTED])"
  QString toString() const;

 private:
  PortableEncryptedMediaArchiveFailure failure_;
};

enum class QuillfencePortableArchiveTransferFailure {
  shareDismissed,
  archiveTooLarge,
  privateStagingUnavailable,
  privateCleanupFailed,
  destinationAlreadyExists,
};

std::string portableArchiveTransferFailureName(QuillfencePortableArchiveTransferFailure failure);
// "QuillfencePortableArchiveTransferFailure.<name>"
QString toString(QuillfencePortableArchiveTransferFailure failure);

class QuillfencePortableArchiveTransferException : public std::runtime_error {
 public:
  explicit QuillfencePortableArchiveTransferException(QuillfencePortableArchiveTransferFailure failure);
  QuillfencePortableArchiveTransferFailure failure() const { return failure_; }
  // "QuillfencePortableArchiveTransferException(<name>; details: [REDACTED])"
  QString toString() const;

 private:
  QuillfencePortableArchiveTransferFailure failure_;
};

}  // namespace qf
