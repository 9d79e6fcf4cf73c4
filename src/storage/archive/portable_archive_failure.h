#pragma once
// The closed failure vocabularies of the portable archive: the archive code's own failures, and
// the transfer flow's. Callers branch on the value, never on text; the printed forms carry the
// value's name only, never a path, size or message.
#include "core/coded_exception.h"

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

class PortableEncryptedMediaArchiveException : public CodedException<PortableEncryptedMediaArchiveFailure> {
 public:
  explicit PortableEncryptedMediaArchiveException(PortableEncryptedMediaArchiveFailure failure)
      : CodedException("PortableEncryptedMediaArchiveException", failure, portableArchiveFailureName(failure),
                       PrintedDetails::redacted) {}
  // "PortableEncryptedMediaArchiveException(<name>; details: [REDACTED])", also what().
  QString toString() const { return QString::fromStdString(describe()); }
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

class QuillfencePortableArchiveTransferException : public CodedException<QuillfencePortableArchiveTransferFailure> {
 public:
  explicit QuillfencePortableArchiveTransferException(QuillfencePortableArchiveTransferFailure failure)
      : CodedException("QuillfencePortableArchiveTransferException", failure,
                       portableArchiveTransferFailureName(failure), PrintedDetails::redacted) {}
  // "QuillfencePortableArchiveTransferException(<name>; details: [REDACTED])", also what().
  QString toString() const { return QString::fromStdString(describe()); }
};

}  // namespace qf
