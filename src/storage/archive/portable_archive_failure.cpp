/*
 * Maps the two failure enums to text in two steps: a switch gives the bare name, and toString puts
 * the enum's type name and a dot in front of it. The exception classes pass the bare name to their
 * base, so both printed forms share one spelling per value. A value outside the enumerators still
 * gets a fixed name.
 */
#include "storage/archive/portable_archive_failure.h"

namespace qf {
std::string portableArchiveFailureName(PortableEncryptedMediaArchiveFailure failure) {
  using F = PortableEncryptedMediaArchiveFailure;
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when one is added.
  switch (failure) {
    case F::invalidInput: return "invalidInput";
    case F::destinationUnavailable: return "destinationUnavailable";
    case F::destinationExists: return "destinationExists";
    case F::sourceUnavailable: return "sourceUnavailable";
    case F::sourceReadFailed: return "sourceReadFailed";
    case F::sourceChanged: return "sourceChanged";
    case F::archiveCorrupt: return "archiveCorrupt";
    case F::authenticationFailed: return "authenticationFailed";
    case F::cryptographicFailure: return "cryptographicFailure";
    case F::kdfParametersRejected: return "kdfParametersRejected";
    case F::passphraseRejected: return "passphraseRejected";
    case F::entropyUnavailable: return "entropyUnavailable";
    case F::extractionFailed: return "extractionFailed";
    case F::extractionCollision: return "extractionCollision";
  }
  // Reached for a number cast to the enum without matching an enumerator; without this return the
  // function would run off its end, which is undefined behaviour.
  return "archiveCorrupt";
}

QString toString(PortableEncryptedMediaArchiveFailure failure) {
  return QStringLiteral("PortableEncryptedMediaArchiveFailure.") +
         QString::fromStdString(portableArchiveFailureName(failure));
}

std::string portableArchiveTransferFailureName(QuillfencePortableArchiveTransferFailure failure) {
  using F = QuillfencePortableArchiveTransferFailure;
  switch (failure) {
    case F::shareDismissed: return "shareDismissed";
    case F::archiveTooLarge: return "archiveTooLarge";
    case F::privateStagingUnavailable: return "privateStagingUnavailable";
    case F::privateCleanupFailed: return "privateCleanupFailed";
    case F::destinationAlreadyExists: return "destinationAlreadyExists";
  }
  // The same fallback for the transfer failures, with a name from their own vocabulary.
  return "privateStagingUnavailable";
}

QString toString(QuillfencePortableArchiveTransferFailure failure) {
  return QStringLiteral("QuillfencePortableArchiveTransferFailure.") +
         QString::fromStdString(portableArchiveTransferFailureName(failure));
}

}  // namespace qf
