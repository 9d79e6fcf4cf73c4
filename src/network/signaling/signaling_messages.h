/*
 * Carries each signalling message as a plain fields struct wrapped in a polymorphic class, so code
 * that holds only a SignalingMessage pointer can encode, print and check it. The virtual calls
 * forward to the free functions wireObject, printedFields and validateFields, and the compiler
 * picks the overload by the fields type. Construction checks nothing: validate must be called
 * separately, with `inbound` false for a message built on this device and true for a received one.
 * A new message type needs an enumerator with its wire text, a fields struct, the three overloads
 * and an alias.
 */
#pragma once
// The nineteen messages of the paired signalling channel. Every message is immutable and owns its
// fields (byte fields are copied in); `origin` is set only by the codec on a decoded message. Printed
// forms never show identifiers, keys, proofs or peer texts. Any thread.
#include "core/coded_exception.h"
#include "core/strict_json.h"
#include "domain/pairing/pairing_types.h"
#include "network/spaces/viewer_live_media_policy.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// A refusal of the signalling codec; the code is a short snake_case text.
class SignalingProtocolException : public CodedException<std::string> {
 public:
  // Explicit, so a bare string does not turn into an exception unnoticed. The class name is handed
  // over as text because the printed form starts with it; renaming the class means changing this
  // literal too.
  explicit SignalingProtocolException(std::string code) : CodedException("SignalingProtocolException", code) {}
  // "SignalingProtocolException(<code>)".
  const std::string &printed() const noexcept { return describe(); }
};

// The sender of a relayed message as the relay reports it.
struct SignalingOrigin {
  // Kept exactly as the relay reports it, because the check of an inbound transfer receipt
  // compares it with the receipt's sourcePairDeviceId.
  QString deviceId;
  // Has no default value. Give both members when building an origin, as in SignalingOrigin{id,
  // role}, since a default-initialised object would hold an indeterminate role.
  PairingRole role;
  // Both members must match: the same device id under another role is a different origin.
  bool operator==(const SignalingOrigin &) const = default;
  // "SignalingOrigin(deviceId: [REDACTED], role: <role>)".
  std::string printed() const;
};

// What the relay says the session may do; live view is always included.
struct SignalingPermissionClaims {
  // Both flags start false, so default claims grant live view alone. With only cameraControl set,
  // the wire list is live_view, camera_control; the same two texts in reverse order are refused by
  // fromWire.
  bool talk = false;
  bool cameraControl = false;
  bool operator==(const SignalingPermissionClaims &) const = default;
  // "live_view", then "talk", then "camera_control" when granted.
  std::vector<QString> toWireList() const;
  // Exactly the list toWireList() would write, else "invalid_permission_claims".
  static SignalingPermissionClaims fromWire(const Json &value);
  std::string printed() const;
};

// Declaration order has an effect: ControlCapabilitiesFields keeps these values in a std::set,
// which iterates in this order, so switchLens comes out before setVideoQuality however they were
// inserted.
enum class CameraControlOperation { switchLens, setTorch, setSensorZoom, setVideoQuality };
enum class CameraControlVideoProfile { saver, balanced, full };
enum class CameraControlResultStatus { applied, rejected, unsupported, failed };

QString cameraControlOperationWire(CameraControlOperation operation);
// The result is optional so that text naming no operation can be reported without an exception;
// test it before use.
std::optional<CameraControlOperation> cameraControlOperationFromWire(const QString &text);
QString cameraControlVideoProfileWire(CameraControlVideoProfile profile);
QString cameraControlResultStatusWire(CameraControlResultStatus status);

// The aliases at the end of this header tie each value to one fields struct. The enrollment and
// transfer families both run request, receipt, ack, commit: the camera role sends the first and
// third, the viewer role the second and fourth.
enum class SignalingMessageType {
  peerReady,
  offer,
  answer,
  ice,
  hangup,
  controlCapabilities,
  controlCommand,
  controlResult,
  cameraEnrollmentRequest,
  cameraEnrollmentReceipt,
  cameraEnrollmentAck,
  cameraEnrollmentCommit,
  accountDeviceTransferRequest,
  accountDeviceTransferReceipt,
  accountDeviceTransferAck,
  accountDeviceTransferCommit,
  ping,
  pong,
  error
};

// Hides the fields type from code that only passes messages along. To read the fields, compare
// kind() with the kKind of an alias and cast to that alias; a cast to an alias of another kind
// would be undefined behaviour.
class SignalingMessage {
 public:
  // Needed because localCopy() hands out a pointer to this base: deleting a derived message
  // through it without a virtual destructor would be undefined behaviour.
  virtual ~SignalingMessage() = default;
  // Returns a reference into the message, so it must not be kept longer than the message itself.
  const std::optional<SignalingOrigin> &origin() const { return origin_; }
  virtual SignalingMessageType kind() const = 0;
  // The wire "type" text.
  QString type() const;
  // The object the codec encodes, "type" first, optional keys left out when absent.
  virtual Json toWireObject() const = 0;
  virtual std::string printed() const = 0;
  // The per-type checks; `inbound` adds the origin and sender-role rules. Throws
  // SignalingProtocolException.
  virtual void validate(bool inbound) const = 0;
  // The same fields without an origin: what a device builds to send them itself.
  virtual std::unique_ptr<SignalingMessage> localCopy() const = 0;

 protected:
  // The one place where an origin can be given. The member is private and has no setter, so a
  // message cannot be relabelled as coming from another peer after it is built.
  explicit SignalingMessage(std::optional<SignalingOrigin> origin) : origin_(std::move(origin)) {}
  // Reduces the origin to one of two fixed words before it reaches a print function, so the peer's
  // device id and role cannot slip into the text.
  std::string originText() const { return origin_ ? "authenticated-peer" : "local"; }

 private:
  std::optional<SignalingOrigin> origin_;
};

QString signalingMessageTypeWire(SignalingMessageType type);
std::optional<SignalingMessageType> signalingMessageTypeFromWire(std::string_view text);

// The three parts are independent. Absent permissions are not the same as permissions with both
// flags false: the first leaves the key out, the second writes a list holding live_view.
struct PeerReadyFields {
  std::optional<QString> relaySessionId;
  std::optional<SignalingPermissionClaims> permissions;
  std::optional<ViewerLiveMediaPolicy> mediaPolicy;
};
// Shared shape of offer and answer. The two structs derived from it add no fields, yet they are
// separate types, and that is what gives each its own overloads and its own wire type.
struct SessionDescriptionFields {
  QString sdp;
  // Absent and 0 are different states, so test has_value() and do not use 0 to mean "none".
  std::optional<qint64> iceGeneration;
};
struct OfferFields : SessionDescriptionFields {};
struct AnswerFields : SessionDescriptionFields {};
struct IceFields {
  QString candidate;
  std::optional<QString> sdpMid;
  std::optional<qint64> sdpMLineIndex;
  std::optional<qint64> iceGeneration;
};
// An absent reason and an empty text are separate states; only the absent one leaves the key out.
struct HangupFields {
  std::optional<QString> reason;
};
struct ControlCapabilitiesFields {
  QString sessionId;
  // Being a set, it drops a repeated operation silently: inserting setTorch twice leaves one
  // entry.
  std::set<CameraControlOperation> availableCommands;
};
// One struct serves the four operations, and its type does not link the optional arguments to
// `operation`. An unset `enabled` differs from false, so the sender must choose the operation and
// fill in its argument deliberately.
struct ControlCommandFields {
  QString sessionId;
  QString commandId;
  CameraControlOperation operation = CameraControlOperation::switchLens;
  std::optional<bool> enabled;
  std::optional<double> zoom;
  std::optional<CameraControlVideoProfile> profile;
};
// `status` starts as applied, so code that builds a result has to set it on each path; a forgotten
// assignment would report success.
struct ControlResultFields {
  QString sessionId;
  QString commandId;
  CameraControlOperation operation = CameraControlOperation::switchLens;
  CameraControlResultStatus status = CameraControlResultStatus::applied;
};
// Opens the enrollment exchange. The requestId recurs in the receipt, ack and commit, but
// validation sees one message at a time, so matching the steps is work for the code that follows
// the exchange.
struct CameraEnrollmentRequestFields {
  QString sessionId;
  QString requestId;
  QString cameraName;
  QString keyLabel;
  QByteArray publicKeySpki;
  QByteArray fingerprintSha256;
  QByteArray cameraProof;
};
// Carries the owner's key in full beside its fingerprint. The other fingerprint comes without a
// key, so validation can test its length but cannot recompute it.
struct CameraEnrollmentReceiptFields {
  QString sessionId;
  QString requestId;
  QString accountId;
  QString spaceId;
  QString cameraId;
  // The default 0 is refused by validation, so a receipt whose revision was never filled in does
  // not pass.
  qint64 cameraRevision = 0;
  QString deviceKeyId;
  QByteArray fingerprintSha256;
  QByteArray enrollmentIntentDigestSha256;
  QByteArray ownerPublicKeySpki;
  QByteArray ownerFingerprintSha256;
  QByteArray ownerProof;
};
// Refers to the receipt by digest and does not repeat its contents. Shares its first four members
// by name with the commit struct, and template helpers rely on those names.
struct CameraEnrollmentAckFields {
  QString sessionId;
  QString requestId;
  QString cameraId;
  QByteArray receiptDigestSha256;
  QByteArray cameraProof;
};
struct CameraEnrollmentCommitFields {
  QString sessionId;
  QString requestId;
  QString cameraId;
  QByteArray receiptDigestSha256;
  QByteArray ownerProof;
};
// Comes from the device that is to receive account access, which takes the camera role in this
// pairing even though `kind` must be "viewer".
struct AccountDeviceTransferRequestFields {
  QString sessionId;
  QString requestId;
  QString deviceLabel;
  QString kind;
  QByteArray publicKeySpki;
  QByteArray fingerprintSha256;
  QByteArray intentDigestSha256;
  QByteArray destinationProof;
};
// Describes both ends of the transfer, source and destination, each with a key id, a public key
// and a fingerprint. Validation requires the two ends to differ in key id and in fingerprint.
struct AccountDeviceTransferReceiptFields {
  QString sessionId;
  QString requestId;
  QString transferId;
  QString accountId;
  QString homeSpaceId;
  QString sourceDeviceKeyId;
  QByteArray sourceFingerprintSha256;
  QString destinationDeviceKeyId;
  QByteArray destinationPublicKeySpki;
  QByteArray destinationFingerprintSha256;
  QString destinationLabel;
  QString destinationKind;
  QString destinationAssurance;
  QByteArray intentDigestSha256;
  QString action;
  // Shares its name with SignalingMessage::origin() but is unrelated to it: this one is a field
  // the peer sends, the other is the relay's report.
  QString origin;  // the authentication origin the new device activates against
  QString audience;
  QByteArray activationNonce;
  // Both times start at 0 and validation wants the creation time above 0, so unfilled stamps are
  // refused.
  qint64 createdAtEpochMs = 0;
  qint64 expiresAtEpochMs = 0;
  QString sourcePairDeviceId;
  QByteArray sourcePublicKeySpki;
  QByteArray sourceProof;
};
// Unlike the enrollment ack and commit, these steps hold no proof of their own; the receipt digest
// is what ties them to a receipt.
struct AccountDeviceTransferHandshakeFields {
  QString sessionId;
  QString requestId;
  QString transferId;
  QString destinationDeviceKeyId;
  QByteArray receiptDigestSha256;
};
struct AccountDeviceTransferAckFields : AccountDeviceTransferHandshakeFields {};
struct AccountDeviceTransferCommitFields : AccountDeviceTransferHandshakeFields {};
// Base of ping and pong, kept as two derived types so that the overloads can tell them apart.
struct NonceFields {
  QString nonce;
};
struct PingFields : NonceFields {};
struct PongFields : NonceFields {};
struct SignalingErrorFields {
  QString code;
  QString message;
  bool retryable = false;
};

// Per-type wire object ("type" first), printed form and validation pass.
Json wireObject(const PeerReadyFields &f);
// Here `origin` is the fixed word from originText(), not the peer's id; validateFields gets the
// full origin because it has to compare role and device.
std::string printedFields(const PeerReadyFields &f, const std::string &origin);
void validateFields(const PeerReadyFields &f, const std::optional<SignalingOrigin> &origin, bool inbound);
Json wireObject(const OfferFields &f);
std::string printedFields(const OfferFields &f, const std::string &origin);
void validateFields(const OfferFields &f, const std::optional<SignalingOrigin> &origin, bool inbound);
Json wireObject(const AnswerFields &f);
std::string printedFields(const AnswerFields &f, const std::string &origin);
void validateFields(const AnswerFields &f, const std::optional<SignalingOrigin> &origin, bool inbound);
Json wireObject(const IceFields &f);
std::string printedFields(const IceFields &f, const std::string &origin);
void validateFields(const IceFields &f, const std::optional<SignalingOrigin> &origin, bool inbound);
Json wireObject(const HangupFields &f);
std::string printedFields(const HangupFields &f, const std::string &origin);
void validateFields(const HangupFields &f, const std::optional<SignalingOrigin> &origin, bool inbound);
Json wireObject(const ControlCapabilitiesFields &f);
std::string printedFields(const ControlCapabilitiesFields &f, const std::string &origin);
void validateFields(const ControlCapabilitiesFields &f, const std::optional<SignalingOrigin> &origin, bool inbound);
Json wireObject(const ControlCommandFields &f);
std::string printedFields(const ControlCommandFields &f, const std::string &origin);
void validateFields(const ControlCommandFields &f, const std::optional<SignalingOrigin> &origin, bool inbound);
Json wireObject(const ControlResultFields &f);
std::string printedFields(const ControlResultFields &f, const std::string &origin);
void validateFields(const ControlResultFields &f, const std::optional<SignalingOrigin> &origin, bool inbound);
Json wireObject(const CameraEnrollmentRequestFields &f);
std::string printedFields(const CameraEnrollmentRequestFields &f, const std::string &origin);
void validateFields(const CameraEnrollmentRequestFields &f, const std::optional<SignalingOrigin> &origin, bool inbound);
Json wireObject(const CameraEnrollmentReceiptFields &f);
std::string printedFields(const CameraEnrollmentReceiptFields &f, const std::string &origin);
void validateFields(const CameraEnrollmentReceiptFields &f, const std::optional<SignalingOrigin> &origin, bool inbound);
Json wireObject(const CameraEnrollmentAckFields &f);
std::string printedFields(const CameraEnrollmentAckFields &f, const std::string &origin);
void validateFields(const CameraEnrollmentAckFields &f, const std::optional<SignalingOrigin> &origin, bool inbound);
Json wireObject(const CameraEnrollmentCommitFields &f);
std::string printedFields(const CameraEnrollmentCommitFields &f, const std::string &origin);
void validateFields(const CameraEnrollmentCommitFields &f, const std::optional<SignalingOrigin> &origin, bool inbound);
Json wireObject(const AccountDeviceTransferRequestFields &f);
std::string printedFields(const AccountDeviceTransferRequestFields &f, const std::string &origin);
void validateFields(const AccountDeviceTransferRequestFields &f, const std::optional<SignalingOrigin> &origin,
                    bool inbound);
Json wireObject(const AccountDeviceTransferReceiptFields &f);
std::string printedFields(const AccountDeviceTransferReceiptFields &f, const std::string &origin);
void validateFields(const AccountDeviceTransferReceiptFields &f, const std::optional<SignalingOrigin> &origin,
                    bool inbound);
Json wireObject(const AccountDeviceTransferAckFields &f);
std::string printedFields(const AccountDeviceTransferAckFields &f, const std::string &origin);
void validateFields(const AccountDeviceTransferAckFields &f, const std::optional<SignalingOrigin> &origin,
                    bool inbound);
Json wireObject(const AccountDeviceTransferCommitFields &f);
std::string printedFields(const AccountDeviceTransferCommitFields &f, const std::string &origin);
void validateFields(const AccountDeviceTransferCommitFields &f, const std::optional<SignalingOrigin> &origin,
                    bool inbound);
Json wireObject(const PingFields &f);
std::string printedFields(const PingFields &f, const std::string &origin);
void validateFields(const PingFields &f, const std::optional<SignalingOrigin> &origin, bool inbound);
Json wireObject(const PongFields &f);
std::string printedFields(const PongFields &f, const std::string &origin);
void validateFields(const PongFields &f, const std::optional<SignalingOrigin> &origin, bool inbound);
Json wireObject(const SignalingErrorFields &f);
std::string printedFields(const SignalingErrorFields &f, const std::string &origin);
void validateFields(const SignalingErrorFields &f, const std::optional<SignalingOrigin> &origin, bool inbound);

// One class per type over its fields struct: `OfferMessage({.sdp = ...})`, read with fields().
template <typename Fields, SignalingMessageType Kind>
class SignalingMessageOf : public SignalingMessage {
 public:
  // Takes both arguments by value and moves them in, so a caller may hand over temporaries without
  // an extra copy. Leaving out the origin marks the message as local.
  explicit SignalingMessageOf(Fields fields, std::optional<SignalingOrigin> origin = std::nullopt)
      : SignalingMessage(std::move(origin)), fields_(std::move(fields)) {}
  // Static, so the kind can be read from the alias without an object, for example to test kind()
  // before a cast.
  static constexpr SignalingMessageType kKind = Kind;
  SignalingMessageType kind() const override { return Kind; }
  const Fields &fields() const { return fields_; }
  Json toWireObject() const override { return wireObject(fields_); }
  std::string printed() const override { return printedFields(fields_, originText()); }
  void validate(bool inbound) const override { validateFields(fields_, origin(), inbound); }
  // Passes the fields alone and so relies on the constructor's default of no origin. Adding the
  // origin here would make a message this device sends look like one from a peer.
  std::unique_ptr<SignalingMessage> localCopy() const override { return std::make_unique<SignalingMessageOf>(fields_); }

 private:
  Fields fields_;
};

using PeerReadyMessage = SignalingMessageOf<PeerReadyFields, SignalingMessageType::peerReady>;
using OfferMessage = SignalingMessageOf<OfferFields, SignalingMessageType::offer>;
using AnswerMessage = SignalingMessageOf<AnswerFields, SignalingMessageType::answer>;
using IceMessage = SignalingMessageOf<IceFields, SignalingMessageType::ice>;
using HangupMessage = SignalingMessageOf<HangupFields, SignalingMessageType::hangup>;
using CameraControlCapabilitiesMessage =
    SignalingMessageOf<ControlCapabilitiesFields, SignalingMessageType::controlCapabilities>;
using CameraControlCommandMessage = SignalingMessageOf<ControlCommandFields, SignalingMessageType::controlCommand>;
using CameraControlResultMessage = SignalingMessageOf<ControlResultFields, SignalingMessageType::controlResult>;
using CameraEnrollmentRequestMessage =
    SignalingMessageOf<CameraEnrollmentRequestFields, SignalingMessageType::cameraEnrollmentRequest>;
using CameraEnrollmentReceiptMessage =
    SignalingMessageOf<CameraEnrollmentReceiptFields, SignalingMessageType::cameraEnrollmentReceipt>;
using CameraEnrollmentAckMessage =
    SignalingMessageOf<CameraEnrollmentAckFields, SignalingMessageType::cameraEnrollmentAck>;
using CameraEnrollmentCommitMessage =
    SignalingMessageOf<CameraEnrollmentCommitFields, SignalingMessageType::cameraEnrollmentCommit>;
using AccountDeviceTransferRequestMessage =
    SignalingMessageOf<AccountDeviceTransferRequestFields, SignalingMessageType::accountDeviceTransferRequest>;
using AccountDeviceTransferReceiptMessage =
    SignalingMessageOf<AccountDeviceTransferReceiptFields, SignalingMessageType::accountDeviceTransferReceipt>;
using AccountDeviceTransferAckMessage =
    SignalingMessageOf<AccountDeviceTransferAckFields, SignalingMessageType::accountDeviceTransferAck>;
using AccountDeviceTransferCommitMessage =
    SignalingMessageOf<AccountDeviceTransferCommitFields, SignalingMessageType::accountDeviceTransferCommit>;
using PingMessage = SignalingMessageOf<PingFields, SignalingMessageType::ping>;
using PongMessage = SignalingMessageOf<PongFields, SignalingMessageType::pong>;
using SignalingErrorMessage = SignalingMessageOf<SignalingErrorFields, SignalingMessageType::error>;

}  // namespace qf
