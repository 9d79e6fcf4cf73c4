/*
 * Holds the checks and the printable forms of the values that transfer steps hand to their
 * callers. Constructors move their arguments into members and then validate the members, so a bad
 * value throws and no object comes to exist. The printed forms write out boolean flags only and
 * replace everything else with a fixed marker, which keeps identifiers, proofs and digests out of
 * logs. A field added to one of these types should follow the same rule.
 */
#include "network/transfer/account_device_transfer_results.h"

#include "core/constant_time_bytes.h"
#include "domain/pairing/pairing_values.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_wire_values.h"

namespace qf {
namespace {

std::string transferFlag(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string ControlPlaneCreatedAccountDeviceTransfer::printed() const {
  return "ControlPlaneCreatedAccountDeviceTransfer(activation: [REDACTED], replayed: " + transferFlag(replayed_) + ")";
}

// The checks read the members because the parameters have already been moved from. They run in
// order and the first failure wins: if the account and home space identifiers are both malformed,
// the caller sees "invalid_account_id".
ControlPlaneActivatedAccountDeviceTransfer::ControlPlaneActivatedAccountDeviceTransfer(QString accountId,
                                                                                       QString deviceKeyId,
                                                                                       QString homeSpaceId,
                                                                                       bool replayed)
    : accountId_(std::move(accountId)),
      deviceKeyId_(std::move(deviceKeyId)),
      homeSpaceId_(std::move(homeSpaceId)),
      replayed_(replayed) {
  validateControlPlaneIdentifier(accountId_, "invalid_account_id");
  validateControlPlaneIdentifier(deviceKeyId_, "invalid_device_key_id");
  validateControlPlaneIdentifier(homeSpaceId_, "invalid_home_space_id");
}

std::string ControlPlaneActivatedAccountDeviceTransfer::printed() const {
  return "ControlPlaneActivatedAccountDeviceTransfer(accountId: [REDACTED], deviceKeyId: [REDACTED], homeSpaceId: "
         "[REDACTED], replayed: " +
         transferFlag(replayed_) + ")";
}

AccountDeviceTransferPairScope::AccountDeviceTransferPairScope(QString pairId, QString relaySessionId,
                                                               QString localPairDeviceId, QString peerPairDeviceId)
    : pairId_(std::move(pairId)),
      relaySessionId_(std::move(relaySessionId)),
      localPairDeviceId_(std::move(localPairDeviceId)),
      peerPairDeviceId_(std::move(peerPairDeviceId)) {
  // These rules belong to pairing and throw its failures, so they run inside the wrapper; a check
  // placed outside it would reach callers as a different exception type.
  transfer_detail::asTransferProtocol([&] {
    validatePairId(pairId_);
    transfer_detail::validateTransferRelaySessionId(relaySessionId_);
    validateDeviceId(localPairDeviceId_);
    validateDeviceId(peerPairDeviceId_);
  });
}

std::string AccountDeviceTransferPairScope::printed() const {
  return "AccountDeviceTransferPairScope(pairId: [REDACTED], relaySessionId: [REDACTED], localPairDeviceId: "
         "[REDACTED], peerPairDeviceId: [REDACTED])";
}

// The digest is built from pointer and size, which makes QByteArray copy the bytes, so this scope
// does not share a buffer with the caller's array.
AccountDeviceTransferTerminalScope::AccountDeviceTransferTerminalScope(QString requestId, QString transferId,
                                                                       QString destinationDeviceKeyId,
                                                                       QByteArray receiptDigestSha256)
    : requestId_(std::move(requestId)),
      transferId_(std::move(transferId)),
      destinationDeviceKeyId_(std::move(destinationDeviceKeyId)),
      receiptDigest_(receiptDigestSha256.constData(), receiptDigestSha256.size()) {
  // The size is checked before the identifiers and has a service failure of its own. An empty
  // digest or one of 31 bytes is refused here, so later comparisons work on 32 bytes.
  if (receiptDigest_.size() != 32) throw AccountDeviceTransferServiceException("invalid_receipt_digest");
  // Only the check matters: the request id has to decode to 32 bytes, but it is kept and compared
  // as text.
  decodeCanonicalBase64Url(requestId_, "invalid_device_transfer_request_id", 32);
  validateControlPlaneIdentifier(transferId_, "invalid_transfer_id");
  validateControlPlaneIdentifier(destinationDeviceKeyId_, "invalid_destination_device_key_id");
}

// The digest is compared in its own statement, ahead of the && chain, so it runs even when an
// identifier differs. All four values must match; the same transfer with another receipt digest is
// a different scope.
bool AccountDeviceTransferTerminalScope::hasSameScope(const AccountDeviceTransferTerminalScope &other) const {
  const bool sameDigest = constantTimeBytesEqual(receiptDigest_, other.receiptDigest_);
  return requestId_ == other.requestId_ && transferId_ == other.transferId_ &&
         destinationDeviceKeyId_ == other.destinationDeviceKeyId_ && sameDigest;
}

// The text is the same for every scope, so two different scopes cannot be told apart by their
// printed form; use hasSameScope for that.
std::string AccountDeviceTransferTerminalScope::printed() const {
  return "AccountDeviceTransferTerminalScope(requestId: [REDACTED], transferId: [REDACTED], destinationDeviceKeyId: "
         "[REDACTED], receiptDigestSha256: [REDACTED])";
}

std::string PreparedAccountDeviceTransferRequest::printed() const {
  return "PreparedAccountDeviceTransferRequest(transcript: [REDACTED], destinationProof: [REDACTED], isRecovery: " +
         transferFlag(isRecovery) + ", didRestartAfterInvalidation: " + transferFlag(didRestartAfterInvalidation) + ")";
}

std::string AuthorizedAccountDeviceTransferReceipt::printed() const {
  return "AuthorizedAccountDeviceTransferReceipt(activation: [REDACTED], transcript: [REDACTED], sourceProof: "
         "[REDACTED], isRecovery: " +
         transferFlag(isRecovery) + ")";
}

// The two flags are independent and printed separately: one is the server's replay answer, the
// other marks a recovery.
std::string ActivatedAccountDeviceTransfer::printed() const {
  return "ActivatedAccountDeviceTransfer(terminalScope: [REDACTED], serverReplayed: " + transferFlag(serverReplayed) +
         ", isRecovery: " + transferFlag(isRecovery) + ")";
}

}  // namespace qf
