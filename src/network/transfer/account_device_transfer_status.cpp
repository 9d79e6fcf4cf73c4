/*
 * Translates transfer states to and from their wire names, parses the server's status answer and
 * builds the signed proof that goes with a status request. For an answer,
 * parseAccountDeviceTransferStatus checks shape and texts, and the result's constructor decides
 * which ids and reason belong to the status. For a request,
 * AccountDeviceTransferStatusProof::create signs the transcript's bytes and toJson lays out the
 * body. On the receiving side, received rebuilds the proof from its parts and verify, a separate
 * call, recomputes the bytes and checks the signature.
 */
#include "network/transfer/account_device_transfer_status.h"

#include "core/json_fields.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_wire_values.h"
#include "security/identity/account_device_identity.h"
#include "security/identity/control_plane_signature.h"

#include <QRegularExpression>

#include <array>
#include <utility>

namespace qf {
namespace {

// Both directions of the translation search this table, so a new status needs its own row. Without
// one it would be written as an empty text and refused when read.
constexpr std::array<std::pair<ControlPlaneAccountDeviceTransferStatus, const char *>, 5> kTransferStatusNames = {{
    {ControlPlaneAccountDeviceTransferStatus::absent, "absent"},
    {ControlPlaneAccountDeviceTransferStatus::unobserved, "unobserved"},
    {ControlPlaneAccountDeviceTransferStatus::pending, "pending"},
    {ControlPlaneAccountDeviceTransferStatus::activated, "activated"},
    {ControlPlaneAccountDeviceTransferStatus::invalidated, "invalidated"},
}};

// The comparison with these names is exact and case-sensitive: "expired" is accepted, "Expired" is
// not.
constexpr std::array<std::pair<ControlPlaneDeviceTransferInvalidationReason, const char *>, 4> kReasonWires = {{
    {ControlPlaneDeviceTransferInvalidationReason::sourceRevoked, "source_revoked"},
    {ControlPlaneDeviceTransferInvalidationReason::sourceDeviceRevoked, "source_device_revoked"},
    {ControlPlaneDeviceTransferInvalidationReason::expired, "expired"},
    {ControlPlaneDeviceTransferInvalidationReason::clockRegression, "clock_regression"},
}};

void checkStatusOriginAndAudience(const QString &origin, const QString &audience) {
  transfer_detail::asTransferProtocol([&] { validateControlPlaneAuthenticationOrigin(origin); });
  static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9._:-]{1,128}\\z"));
  // Only one audience passes the equality test; its 24 characters also fit the pattern's limit of
  // 128. The \z anchor matches at the very end only, so a trailing line break is not accepted.
  if (!pattern.match(audience).hasMatch() || audience != QStringLiteral("quillfence-control-plane")) {
    throw AccountDeviceTransferProtocolException("invalid_audience");
  }
}

}  // namespace

QString controlPlaneAccountDeviceTransferStatusWire(ControlPlaneAccountDeviceTransferStatus status) {
  for (const auto &[value, wire] : kTransferStatusNames) {
    if (value == status) return QString::fromLatin1(wire);
  }
  // Reached only for a value that has no row in the table, such as one cast from an integer.
  return {};
}

ControlPlaneAccountDeviceTransferStatus controlPlaneAccountDeviceTransferStatusFromWire(const QString &wire) {
  for (const auto &[value, name] : kTransferStatusNames) {
    if (wire == QLatin1String(name)) return value;
  }
  // An unknown name is an error and is not mapped to a default, so a status this code does not
  // know cannot pass for "absent" or "pending".
  throw ControlPlaneProtocolException("invalid_device_transfer_status");
}

QString controlPlaneDeviceTransferInvalidationReasonWire(ControlPlaneDeviceTransferInvalidationReason reason) {
  for (const auto &[value, wire] : kReasonWires) {
    if (value == reason) return QString::fromLatin1(wire);
  }
  return {};
}

ControlPlaneDeviceTransferInvalidationReason controlPlaneDeviceTransferInvalidationReasonFromWire(const QString &wire) {
  for (const auto &[value, name] : kReasonWires) {
    if (wire == QLatin1String(name)) return value;
  }
  throw ControlPlaneProtocolException("invalid_device_transfer_invalidation_reason");
}

std::string printedTransferStatus(ControlPlaneAccountDeviceTransferStatus status) {
  return "ControlPlaneAccountDeviceTransferStatus." + controlPlaneAccountDeviceTransferStatusWire(status).toStdString();
}

ControlPlaneAccountDeviceTransferStatusResult::ControlPlaneAccountDeviceTransferStatusResult(
    std::optional<QString> destinationDeviceKeyId, std::optional<ControlPlaneDeviceTransferInvalidationReason> reason,
    ControlPlaneAccountDeviceTransferStatus status, std::optional<QString> transferId)
    : status_(status),
      transferId_(std::move(transferId)),
      destinationDeviceKeyId_(std::move(destinationDeviceKeyId)),
      reason_(reason) {
  using Status = ControlPlaneAccountDeviceTransferStatus;
  // Pending and activated need both ids and no reason, invalidated needs both ids and a reason,
  // absent and unobserved take none of them.
  const bool carriesIds = status_ == Status::pending || status_ == Status::activated || status_ == Status::invalidated;
  const bool carriesReason = status_ == Status::invalidated;
  // Comparing with != refuses a surplus value as well as a missing one. For a pending status with
  // a reason, has_value() is true and carriesReason is false, so the result is rejected.
  if (transferId_.has_value() != carriesIds || destinationDeviceKeyId_.has_value() != carriesIds ||
      reason_.has_value() != carriesReason) {
    throw ControlPlaneProtocolException("device_transfer_status_scope_mismatch");
  }
  if (transferId_) validateControlPlaneIdentifier(*transferId_, "invalid_transfer_id");
  if (destinationDeviceKeyId_) {
    validateControlPlaneIdentifier(*destinationDeviceKeyId_, "invalid_destination_device_key_id");
  }
}

// The status and reason come from the fixed tables and may be shown. The ids print as redacted
// even when they are absent.
std::string ControlPlaneAccountDeviceTransferStatusResult::printed() const {
  return "ControlPlaneAccountDeviceTransferStatusResult(status: " +
         controlPlaneAccountDeviceTransferStatusWire(status_).toStdString() +
         ", transferId: [REDACTED], destinationDeviceKeyId: [REDACTED], reason: " +
         (reason_ ? controlPlaneDeviceTransferInvalidationReasonWire(*reason_).toStdString() : std::string("none")) +
         ")";
}

// Each field is checked on its own here; whether the fields fit together is left to the
// constructor. An "invalidated" answer with a null reason gets through the parsing and then fails
// with "device_transfer_status_scope_mismatch".
ControlPlaneAccountDeviceTransferStatusResult parseAccountDeviceTransferStatus(const Json &response) {
  requireExactKeys(response, {"status", "transferId", "destinationDeviceKeyId", "reason"},
                   ControlPlaneProtocolException("unexpected_response_shape"));
  const ControlPlaneProtocolException invalidStatus("invalid_device_transfer_status");
  const auto status =
      controlPlaneAccountDeviceTransferStatusFromWire(requireField<QString>(response, "status", invalidStatus));
  auto transferId = nullableText(response, "transferId", 64, invalidWireField);
  auto destinationDeviceKeyId = nullableText(response, "destinationDeviceKeyId", 64, invalidWireField);
  const ControlPlaneProtocolException invalidReason("invalid_device_transfer_invalidation_reason");
  const auto reasonText = nullableField<QString>(response, "reason", invalidReason);
  std::optional<ControlPlaneDeviceTransferInvalidationReason> reason;
  if (reasonText) reason = controlPlaneDeviceTransferInvalidationReasonFromWire(*reasonText);
  return ControlPlaneAccountDeviceTransferStatusResult(std::move(destinationDeviceKeyId), reason, status,
                                                       std::move(transferId));
}

AccountDeviceTransferStatusTranscript::AccountDeviceTransferStatusTranscript(AccountDeviceTransferIntent intent,
                                                                             QString origin, QString audience)
    : intent_(std::move(intent)), origin_(std::move(origin)), audience_(std::move(audience)) {
  // The check reads the members because the parameters have been moved from by now.
  checkStatusOriginAndAudience(origin_, audience_);
}

// This byte sequence is what gets signed, so the order, the encoding and the leading label are
// part of the protocol. A change to any of them makes existing signatures fail in verify. The
// request id goes in as its decoded bytes, not as text.
QByteArray AccountDeviceTransferStatusTranscript::transcriptBytes() const {
  transfer_detail::TransferTranscriptWriter writer("quillfence-account-device-transfer-status-v1");
  writer.bytes(transfer_detail::decodeTransferRequestId(intent_.requestId()))
      .text(intent_.deviceLabel())
      .text(QString::fromLatin1(kTransferDeviceKind))
      .text(QString::fromLatin1(kTransferDeviceAssurance))
      .bytes(intent_.publicKeySpki())
      .bytes(intent_.fingerprintSha256())
      .bytes(intent_.digestSha256())
      .text(QStringLiteral("account_device_transfer.status"))
      .text(origin_)
      .text(audience_);
  return writer.result();
}

std::string AccountDeviceTransferStatusTranscript::printed() const {
  return "AccountDeviceTransferStatusTranscript(intent: [REDACTED], origin: [REDACTED], audience: [REDACTED])";
}

// Checks the form of the signature only, not whether it matches the transcript. For an ECDSA
// signature (r, s) the pair (r, n - s) verifies too, and accepting just the low s leaves one valid
// form.
AccountDeviceTransferStatusProof::AccountDeviceTransferStatusProof(AccountDeviceTransferStatusTranscript transcript,
                                                                   QByteArray signature)
    : transcript_(std::move(transcript)), signature_(signature.constData(), signature.size()) {
  if (!isControlPlaneRawLowSP256Signature(signature_))
    throw AccountDeviceTransferProtocolException("invalid_signature");
}

AccountDeviceTransferStatusProof AccountDeviceTransferStatusProof::create(const AccountDeviceIdentity &identity,
                                                                          const AccountDeviceTransferIntent &intent,
                                                                          const QString &origin) {
  // verify takes the public key from the intent, so a signature by any other identity would yield
  // a proof that fails there. The mismatch is reported before anything is signed.
  if (!intent.isHeldBy(identity)) throw AccountDeviceTransferProtocolException("destination_identity_mismatch");
  AccountDeviceTransferStatusTranscript transcript(intent, origin);
  // The signature has to be made before the transcript is moved into the proof on the next line.
  const QByteArray signature = identity.sign(transcript.transcriptBytes());
  return AccountDeviceTransferStatusProof(std::move(transcript), signature);
}

// Succeeds for any well-formed signature, even one made with a different key. Nothing is proven
// until verify has returned true.
AccountDeviceTransferStatusProof AccountDeviceTransferStatusProof::received(AccountDeviceTransferIntent intent,
                                                                            QString origin, QByteArray signature) {
  return AccountDeviceTransferStatusProof(AccountDeviceTransferStatusTranscript(std::move(intent), std::move(origin)),
                                          std::move(signature));
}

// The key comes from the transcript's own intent, so true means that its holder signed exactly
// these fields. It does not tell whether that key belongs to a particular account.
bool AccountDeviceTransferStatusProof::verify() const {
  return verifyControlPlaneRawLowSP256Signature(transcript_.transcriptBytes(), transcript_.intent().publicKeySpki(),
                                                signature_);
}

// The origin and audience are sent as the same text that was signed, because the receiver needs
// identical values to arrive at the same transcript bytes.
Json AccountDeviceTransferStatusProof::toJson() const {
  Json body = Json::object();
  body["deviceKey"] = transcript_.intent().toDeviceKeyJson();
  body["intentDigestSha256"] = canonicalBase64Url(transcript_.intent().digestSha256()).toStdString();
  body["origin"] = transcript_.origin().toStdString();
  body["audience"] = transcript_.audience().toStdString();
  body["signature"] = canonicalBase64Url(signature_).toStdString();
  return body;
}

std::string AccountDeviceTransferStatusProof::printed() const {
  return "AccountDeviceTransferStatusProof(intent: [REDACTED], origin: [REDACTED], audience: [REDACTED], signature: "
         "[REDACTED])";
}

}  // namespace qf
