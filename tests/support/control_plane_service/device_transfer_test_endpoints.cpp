/*
 * Plays the server side of moving an account to a new device in memory, so that client code can be
 * tested against it. A signed-in source device creates, revokes or reconciles a transfer, while
 * the destination device, which has no token yet, polls and activates by signing a transcript
 * rebuilt here from the stored record. Requests enter at handle, which routes them by path to one
 * method each. Those methods share two maps, transfers by id and transfer ids by account and
 * idempotency key, and the second must name only entries of the first. Expiry is applied when a
 * request touches a transfer.
 */
#include "control_plane_service/device_transfer_test_endpoints.h"
#include "core/json_fields.h"

#include "control_plane_service/control_plane_test_service.h"
#include "control_plane_service/service_state_store.h"
#include "core/secure_random_bytes.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "security/crypto/sha256.h"

#include <QtEndian>

#include <stdexcept>

#include <botan/bigint.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/pubkey.h>

namespace qf::testing {
namespace {

// The same value is sent in the activation answer, signed in both transcripts and compared in the
// status request, so changing it alters each of those at once.
const char *const kTransferAudience = "quillfence-control-plane";

// Sixteen random bytes, the size that ServiceTranscript::id demands when it decodes an id again. A
// different size here would make the activation transcript throw.
QString transferServiceId() { return canonicalBase64Url(secureRandomBytes(16)); }

// Reads a base64url field that must decode to exactly the given number of bytes. A missing field
// and a decoding failure both end as an empty optional, so callers can refuse a bad request
// without handling exceptions.
std::optional<QByteArray> transferBytesField(const Json &object, const char *key, qsizetype length) {
  const auto text = exactField<QString>(object, key);
  if (!text) return std::nullopt;
  try {
    // The decoder reports bad text or a wrong length by throwing, which is turned into an empty
    // result below so that it does not escape the request handler.
    return decodeCanonicalBase64Url(*text, "invalid", length);
  } catch (const ControlPlaneProtocolException &) {
    return std::nullopt;
  }
}

// Transcript fields written independently of the client's builder, so a layout fault on either side
// shows as a refused proof.
struct ServiceTranscript {
  // The label is closed by a zero byte, so that no label can run on into the first field and
  // proofs for different purposes start with different bytes.
  explicit ServiceTranscript(const char *label) : bytes(label) { bytes.append('\0'); }
  // Writes a four-byte big-endian length and then the bytes. The text "viewer" becomes 00 00 00 06
  // followed by its six bytes. Without the length, the neighbours "ab", "c" and "a", "bc" would
  // give the same transcript.
  ServiceTranscript &lengthPrefixed(const QByteArray &value) {
    char length[4];
    qToBigEndian<quint32>(static_cast<quint32>(value.size()), length);
    bytes.append(length, 4).append(value);
    return *this;
  }
  ServiceTranscript &text(const QString &value) { return lengthPrefixed(value.toUtf8()); }
  // Signs the 16 raw bytes of an id and not its text. It throws on an id that does not decode to
  // that size, so the caller must pass only ids that were set and checked.
  ServiceTranscript &id(const QString &value) { return lengthPrefixed(decodeCanonicalBase64Url(value, "invalid", 16)); }
  // A number takes a fixed eight big-endian bytes with no length before it. The value 1 is written
  // as seven zero bytes and then 01.
  ServiceTranscript &number(qint64 value) {
    char raw[8];
    qToBigEndian<qint64>(value, raw);
    bytes.append(raw, 8);
    return *this;
  }
  QByteArray bytes;
};

// Condenses what the destination asked for into one digest, computed the same way when the
// transfer is created and when its status is polled. The request id must already be known to
// decode to 32 bytes, since the decoder throws otherwise; both callers check it first. The kind is
// a constant because readTransferDeviceKey admits no other.
QByteArray intentTranscriptDigest(const QString &requestId, const QString &label, const QByteArray &spki,
                                  const QByteArray &fingerprint) {
  ServiceTranscript t("quillfence-account-device-transfer-intent-v1");
  t.lengthPrefixed(decodeCanonicalBase64Url(requestId, "invalid", 32)).text(label).text(QStringLiteral("viewer"));
  t.lengthPrefixed(spki).lengthPrefixed(fingerprint);
  return sha256(t.bytes);
}

// Checks an ECDSA signature over P-256 with SHA-256, given as r and s of 32 bytes each. The
// message is passed unhashed, because the verifier hashes it itself. Each failure, including an
// exception from Botan for a point that is not on the curve, ends as false.
bool verifyTransferSignature(const QByteArray &publicKeySpki, const QByteArray &message, const QByteArray &signature) {
  try {
    static const Botan::EC_Group group("secp256r1");
    // The sizes must be checked before the pointer arithmetic below, which reads at fixed offsets.
    if (publicKeySpki.size() != 91 || signature.size() != 64) return false;
    // In this encoding of a P-256 key the uncompressed point is the tail: 26 bytes of header and
    // 65 bytes of point make up the 91 checked above.
    const auto *point = reinterpret_cast<const std::uint8_t *>(publicKeySpki.constData()) + 26;
    const Botan::PointGFp q = group.OS2ECP(point, 65);
    const auto *raw = reinterpret_cast<const std::uint8_t *>(signature.constData());
    const Botan::BigInt r(raw, 32);
    const Botan::BigInt s(raw + 32, 32);
    // Both numbers must be in range, and s must lie in the lower half of the group order. For any
    // valid pair (r, s), the pair (r, order - s) verifies too, so this leaves one accepted form.
    // With a toy order of 11 the limit is 5: s = 5 passes, and its twin 6 is refused.
    if (r.is_zero() || s.is_zero() || r >= group.get_order() || s > (group.get_order() >> 1)) return false;
    Botan::ECDSA_PublicKey key(group, q);
    Botan::PK_Verifier verifier(key, "EMSA1(SHA-256)");
    return verifier.verify_message(reinterpret_cast<const std::uint8_t *>(message.constData()),
                                   static_cast<std::size_t>(message.size()), raw, 64);
  } catch (const std::exception &) {
    return false;
  }
}

// Holds decoded values that have passed readTransferDeviceKey; kind and assurance are left out
// because only one value of each gets through.
struct TransferDeviceKey {
  QByteArray spki;
  QByteArray fingerprint;
  QString label;
};

// The device key of a transfer request: exactly its five keys, a viewer key with software
// protection, and a fingerprint that is the key's digest.
std::optional<TransferDeviceKey> readTransferDeviceKey(const Json &body) {
  const auto found = body.find("deviceKey");
  // The lookup result is tested first, since the iterator may not be dereferenced when the key is
  // absent.
  if (found == body.end() ||
      !hasExactKeys(*found, {"publicKeySpki", "fingerprintSha256", "label", "kind", "assurance"})) {
    return std::nullopt;
  }
  const auto spki = transferBytesField(*found, "publicKeySpki", 91);
  const auto fingerprint = transferBytesField(*found, "fingerprintSha256", 32);
  const auto label = exactField<QString>(*found, "label");
  // A field that could not be read is an empty optional, which compares unequal to the expected
  // text, so the kind and assurance comparisons also cover absent values. The digest comes last
  // because it needs both decoded fields.
  if (!spki || !fingerprint || !label || label->isEmpty() ||
      exactField<QString>(*found, "kind") != QStringLiteral("viewer") ||
      exactField<QString>(*found, "assurance") != QStringLiteral("software_protected") ||
      sha256(*spki) != *fingerprint) {
    return std::nullopt;
  }
  return TransferDeviceKey{*spki, *fingerprint, *label};
}

ServiceResponse malformedTransferRequest() { return serviceError(400, "invalid_request", "The request is malformed."); }

// Describes a device as seen by the caller: isCurrent depends on the device key behind the
// caller's token, so the same device gives different objects to different callers. A device that
// was not revoked carries an explicit null and not a missing key.
Json deviceObject(const ControlPlaneTestService::AccountDeviceKey &key, const QString &currentDeviceKeyId) {
  return Json{{"deviceKeyId", key.deviceKeyId.toStdString()},
              {"label", key.label.toStdString()},
              {"kind", key.kind.toStdString()},
              {"assurance", key.assurance.toStdString()},
              {"fingerprintSha256", canonicalBase64Url(key.fingerprint).toStdString()},
              {"createdAtEpochMs", key.createdAtMs},
              {"revokedAtEpochMs", key.revokedAtMs ? Json(*key.revokedAtMs) : Json(nullptr)},
              {"isCurrent", key.deviceKeyId == currentDeviceKeyId}};
}

}  // namespace

// Registers one endpoint object under the devices path and lets the other prefixes forward to it,
// so that all paths work on the same transfers. The service owns the object, and the returned
// reference is usable only as long as the service keeps it.
DeviceTransferTestEndpoints &DeviceTransferTestEndpoints::addTo(ControlPlaneTestService &service) {
  auto &group = service.addEndpointGroup(QStringLiteral("/v1/control-plane/accounts/self/devices"),
                                         std::make_unique<DeviceTransferTestEndpoints>(service));
  // The other paths of the group, each routed on its own so that other groups keep theirs under
  // "/v1/control-plane/accounts/self".
  for (const char *prefix :
       {"/v1/control-plane/accounts/self/device-transfers", "/v1/control-plane/accounts/self/device-transfer-attempts",
        "/v1/control-plane/device-transfers", "/v1/control-plane/device-transfer-intents"}) {
    service.addEndpointGroup(QString::fromLatin1(prefix), std::make_unique<ServiceEndpointRoute>(group));
  }
  return group;
}

// Returns the stored state, or a null string for an unknown id. It does not apply expiry, so a
// transfer that is past its time still reads as pending until a request touches it.
QString DeviceTransferTestEndpoints::transferState(const QString &transferId) const {
  const auto found = transfers_.find(transferId);
  return found == transfers_.end() ? QString() : found->second.state;
}

// Lets a test end a pending transfer without moving the clock. An unknown transfer or one already
// settled is left as it is, so an activation cannot be undone this way.
void DeviceTransferTestEndpoints::expireTransfer(const QString &transferId) {
  const auto found = transfers_.find(transferId);
  if (found == transfers_.end() || found->second.state != QStringLiteral("pending")) return;
  found->second.state = QStringLiteral("invalidated");
  found->second.reason = QStringLiteral("expired");
}

// There is no timer, so each method that judges a pending state calls this first. The limit itself
// counts as expired: with expiresAtMs at 5000, the transfer is pending at 4999 and invalidated at
// 5000. Settled transfers keep their state and reason.
void DeviceTransferTestEndpoints::expireIfDue(Transfer &transfer) {
  if (transfer.state == QStringLiteral("pending") && transfer.expiresAtMs <= service_.nowEpochMs()) {
    transfer.state = QStringLiteral("invalidated");
    transfer.reason = QStringLiteral("expired");
  }
}

// Serves the two destination paths before looking at the bearer token, because those callers prove
// themselves by signature. Everything else needs a token that the service can resolve to an
// account and device key.
ServiceResponse DeviceTransferTestEndpoints::handle(const ServiceRequest &request) {
  const QStringList parts = request.path.split(QLatin1Char('/'));
  // ["", "v1", "control-plane", <group>, ...]
  if (parts.size() < 4) return serviceError(404, "invalid_request", "Unknown endpoint.");
  Json body;
  if (parts[3] == QStringLiteral("device-transfers")) {
    // A path such as /v1/control-plane/device-transfers/ID/activate splits into six parts, the
    // first of them empty because of the leading slash. The id is then part 4 and the action part
    // 5.
    if (parts.size() != 6 || parts[5] != QStringLiteral("activate")) {
      return serviceError(404, "invalid_request", "Unknown endpoint.");
    }
    if (auto refused = refuseUnlessJsonPost(request, body)) return *refused;
    return activateTransfer(parts[4], body);
  }
  if (parts[3] == QStringLiteral("device-transfer-intents")) {
    if (parts.size() != 6 || parts[5] != QStringLiteral("status")) {
      return serviceError(404, "invalid_request", "Unknown endpoint.");
    }
    if (auto refused = refuseUnlessJsonPost(request, body)) return *refused;
    return intentStatus(parts[4], body);
  }
  const auto principal = request.bearer ? service_.principalOfToken(*request.bearer) : std::nullopt;
  if (!principal) return serviceError(401, "invalid_credential", "The access token is unknown or expired.");
  // Dropping five parts removes the empty one, "v1", "control-plane", "accounts" and "self", so
  // the account handler sees ["devices", "ID"] for a device lookup. A shorter path yields an empty
  // list, which that handler refuses.
  return handleAccount(request, Principal{principal->first, principal->second}, parts.mid(5));
}

// Routes requests whose token is already resolved. The principal passed on is what limits the
// methods below to the caller's own account.
ServiceResponse DeviceTransferTestEndpoints::handleAccount(const ServiceRequest &request, const Principal &principal,
                                                           const QStringList &parts) {
  Json body;
  const auto unknown = [] { return serviceError(404, "invalid_request", "Unknown endpoint."); };
  if (parts.isEmpty()) return unknown();
  if (parts[0] == QStringLiteral("devices")) {
    if (parts.size() == 1 && request.method == "GET") return listDevices(principal);
    if (parts.size() == 2 && request.method == "GET") return lookUpDevice(principal, parts[1]);
    if (parts.size() == 3 && parts[2] == QStringLiteral("revoke")) {
      if (auto refused = refuseUnlessJsonPost(request, body)) return *refused;
      // A revocation is fully described by its path and token, so a body with content is refused
      // and not ignored.
      if (!body.empty()) return malformedTransferRequest();
      return revokeDevice(principal, parts[1]);
    }
    return unknown();
  }
  if (parts[0] == QStringLiteral("device-transfers")) {
    // Every path in this branch takes a JSON POST, so the method and body are checked once before
    // the remaining parts are compared.
    if (auto refused = refuseUnlessJsonPost(request, body)) return *refused;
    if (parts.size() == 1) return createTransfer(principal, body);
    if (parts.size() == 3 && parts[2] == QStringLiteral("revoke")) {
      if (!body.empty()) return malformedTransferRequest();
      return revokeTransfer(principal, parts[1]);
    }
    return unknown();
  }
  if (parts.size() == 2 && parts[0] == QStringLiteral("device-transfer-attempts") &&
      parts[1] == QStringLiteral("reconcile")) {
    if (auto refused = refuseUnlessJsonPost(request, body)) return *refused;
    return reconcileTransfer(principal, body);
  }
  return unknown();
}

namespace {

// Keeps the ids and the nonce as the text that was sent, since they are stored, compared and
// returned in that form.
struct TransferCreation {
  QString idempotencyKey;
  QString homeSpaceId;
  QString requestId;
  QString activationNonce;
  TransferDeviceKey key;
};

// Shared by creation and reconciliation, so that both accept exactly the same body and its stored
// text can be compared between them.
std::optional<TransferCreation> readTransferCreation(const Json &body) {
  if (!hasExactKeys(body, {"idempotencyKey", "homeSpaceId", "requestId", "activationNonce", "deviceKey"})) {
    return std::nullopt;
  }
  const auto key = readTransferDeviceKey(body);
  // The decoded bytes are dropped, as only their length matters here. Having passed, these four
  // fields are known to be present, which is why the optionals below are dereferenced without
  // another test.
  if (!key || !transferBytesField(body, "idempotencyKey", 32) || !transferBytesField(body, "homeSpaceId", 16) ||
      !transferBytesField(body, "requestId", 32) || !transferBytesField(body, "activationNonce", 32)) {
    return std::nullopt;
  }
  return TransferCreation{*exactField<QString>(body, "idempotencyKey"), *exactField<QString>(body, "homeSpaceId"),
                          *exactField<QString>(body, "requestId"), *exactField<QString>(body, "activationNonce"), *key};
}

}  // namespace

// Gives the destination each value that activationTranscript signs, so that it can build the same
// message. Only replayed is outside the signature, because it differs between the first answer and
// a repeated one.
Json DeviceTransferTestEndpoints::activationJson(const QString &transferId, const Transfer &t, bool replayed) const {
  return Json{{"transferId", transferId.toStdString()},
              {"accountId", t.accountId.toStdString()},
              {"homeSpaceId", t.homeSpaceId.toStdString()},
              {"sourceDeviceKeyId", t.sourceDeviceKeyId.toStdString()},
              {"sourceFingerprintSha256", canonicalBase64Url(t.sourceFingerprint).toStdString()},
              {"destinationDeviceKeyId", t.destinationDeviceKeyId.toStdString()},
              {"destinationPublicKeySpki", canonicalBase64Url(t.destinationSpki).toStdString()},
              {"destinationFingerprintSha256", canonicalBase64Url(t.destinationFingerprint).toStdString()},
              {"destinationLabel", t.destinationLabel.toStdString()},
              {"destinationKind", "viewer"},
              {"destinationAssurance", "software_protected"},
              {"intentDigestSha256", canonicalBase64Url(t.intentDigest).toStdString()},
              {"action", "account_device_transfer.activate"},
              {"origin", service_.origin().toStdString()},
              {"audience", kTransferAudience},
              {"activationNonce", t.activationNonce.toStdString()},
              {"createdAtEpochMs", t.createdAtMs},
              {"expiresAtEpochMs", t.expiresAtMs},
              {"replayed", replayed}};
}

// The order and encoding of the fields are the signed message, so moving, adding or dropping one
// makes existing clients fail. It also throws for a record whose ids were not set, which
// activateTransfer rules out beforehand.
QByteArray DeviceTransferTestEndpoints::activationTranscript(const QString &transferId, const Transfer &t) const {
  ServiceTranscript s("quillfence-account-device-transfer-activate-v1");
  s.id(transferId).id(t.accountId).id(t.homeSpaceId).id(t.sourceDeviceKeyId).lengthPrefixed(t.sourceFingerprint);
  s.id(t.destinationDeviceKeyId).lengthPrefixed(t.destinationSpki).lengthPrefixed(t.destinationFingerprint);
  s.text(t.destinationLabel).text(QStringLiteral("viewer")).text(QStringLiteral("software_protected"));
  s.lengthPrefixed(t.intentDigest).text(QStringLiteral("account_device_transfer.activate")).text(service_.origin());
  s.text(QString::fromLatin1(kTransferAudience)).lengthPrefixed(decodeCanonicalBase64Url(t.activationNonce, "x", 32));
  s.number(t.createdAtMs).number(t.expiresAtMs);
  return s.bytes;
}

// Opens a transfer, or answers a repeated request with the one already open. Nothing is stored
// until all refusals are past, so a refused creation leaves its idempotency key free.
ServiceResponse DeviceTransferTestEndpoints::createTransfer(const Principal &principal, const Json &body) {
  const auto creation = readTransferCreation(body);
  if (!creation) return malformedTransferRequest();
  if (creation->homeSpaceId != service_.homeSpaceOf(principal.accountId)) {
    return serviceError(403, "forbidden", "Only the home Space's owner may transfer the account.");
  }
  // The canonical form is compared in place of the raw body, so a retry that only orders its keys
  // differently still counts as the same request.
  const std::string text = writeCanonicalJson(body);
  const auto slot = std::make_pair(principal.accountId, creation->idempotencyKey);
  // This lookup comes before the device checks so that a retry is judged by its own transfer.
  // After an activation the destination key belongs to the account, and a retry would otherwise be
  // told of a key conflict instead of a transfer that is no longer pending.
  if (const auto known = byIdempotencyKey_.find(slot); known != byIdempotencyKey_.end()) {
    // Indexing relies on each idempotency key naming a stored transfer; a missing one would be
    // silently created here with empty fields.
    Transfer &transfer = transfers_[known->second];
    if (transfer.requestText != text) {
      return serviceError(409, "idempotency_conflict", "The key was used for another request.");
    }
    expireIfDue(transfer);
    if (transfer.state != QStringLiteral("pending")) {
      return serviceError(409, "device_transfer_not_pending", "The transfer is no longer pending.");
    }
    return ServiceResponse{201, activationJson(known->second, transfer, true), {}};
  }
  for (const auto &device : service_.accountDevices(principal.accountId)) {
    if (device.publicKeySpki == creation->key.spki) {
      return serviceError(409, "conflict", "This device key already belongs to the account.");
    }
  }
  // The token alone is not enough: the source must still be an unrevoked device, and its
  // fingerprint is copied into the transfer so that the destination signs it.
  const auto source = service_.accountDevice(principal.deviceKeyId);
  if (!source || source->revokedAtMs) return serviceError(401, "invalid_credential", "The device is revoked.");
  Transfer transfer;
  transfer.accountId = principal.accountId;
  transfer.homeSpaceId = creation->homeSpaceId;
  transfer.sourceDeviceKeyId = principal.deviceKeyId;
  transfer.sourceFingerprint = source->fingerprint;
  // The destination's id is fixed now, before the device exists, because the activation signature
  // covers it and the status answer reports it. The device is added under this id only on
  // activation.
  transfer.destinationDeviceKeyId = transferServiceId();
  transfer.destinationSpki = creation->key.spki;
  transfer.destinationFingerprint = creation->key.fingerprint;
  transfer.destinationLabel = creation->key.label;
  transfer.requestId = creation->requestId;
  transfer.intentDigest =
      intentTranscriptDigest(creation->requestId, creation->key.label, creation->key.spki, creation->key.fingerprint);
  transfer.activationNonce = creation->activationNonce;
  transfer.createdAtMs = service_.nowEpochMs();
  transfer.expiresAtMs = transfer.createdAtMs + kTransferLifetimeMs;
  transfer.requestText = text;
  const QString transferId = transferServiceId();
  // Both maps are written together: the first serves activation and revocation by id, the second
  // finds the transfer again for a retry or a reconciliation.
  transfers_[transferId] = transfer;
  byIdempotencyKey_[slot] = transferId;
  return ServiceResponse{201, activationJson(transferId, transfer, false), {}};
}

// Ends a pending transfer at the wish of the account. Any device of the account may do this, since
// only the account is compared, and another account's transfer gets the same answer as an unknown
// one.
ServiceResponse DeviceTransferTestEndpoints::revokeTransfer(const Principal &principal, const QString &transferId) {
  const auto found = transfers_.find(transferId);
  if (found == transfers_.end() || found->second.accountId != principal.accountId) {
    return serviceError(404, "device_transfer_not_found", "Unknown transfer.");
  }
  Transfer &transfer = found->second;
  // Expiry goes first, so a transfer that is past its time is reported as no longer pending and
  // keeps the reason "expired".
  expireIfDue(transfer);
  // Only the reason written by this method or by a reconciliation counts as a repeat. A transfer
  // ended by expiry or by revoking its source device is answered with a conflict.
  const bool replay =
      transfer.state == QStringLiteral("invalidated") && transfer.reason == QStringLiteral("source_revoked");
  if (transfer.state != QStringLiteral("pending") && !replay) {
    return serviceError(409, "device_transfer_not_pending", "The transfer is no longer pending.");
  }
  transfer.state = QStringLiteral("invalidated");
  transfer.reason = QStringLiteral("source_revoked");
  return ServiceResponse{200,
                         Json{{"transferId", transferId.toStdString()},
                              {"status", "invalidated"},
                              {"reason", "source_revoked"},
                              {"replayed", replay}},
                         {}};
}

// Lets a source that lost the answer to its creation learn how the attempt ended. After a
// successful call the attempt is either activated or invalidated, so the source can start afresh
// under a new key.
ServiceResponse DeviceTransferTestEndpoints::reconcileTransfer(const Principal &principal, const Json &body) {
  const auto creation = readTransferCreation(body);
  if (!creation) return malformedTransferRequest();
  if (creation->homeSpaceId != service_.homeSpaceOf(principal.accountId)) {
    return serviceError(403, "forbidden", "Only the home Space's owner may transfer the account.");
  }
  const auto slot = std::make_pair(principal.accountId, creation->idempotencyKey);
  auto known = byIdempotencyKey_.find(slot);
  if (known == byIdempotencyKey_.end()) {
    // An attempt the server never saw is settled for good: a later creation under the key is refused.
    Transfer tombstone;
    // Only the account, a destination id, the outcome and the request text are filled in. With no
    // request id or destination key, the record is matched by neither the status poll nor an
    // activation.
    tombstone.accountId = principal.accountId;
    tombstone.destinationDeviceKeyId = transferServiceId();
    tombstone.state = QStringLiteral("invalidated");
    tombstone.reason = QStringLiteral("source_revoked");
    tombstone.requestText = writeCanonicalJson(body);
    const QString transferId = transferServiceId();
    transfers_[transferId] = tombstone;
    // The iterator now points at the new entry, so the code below treats a fresh record and a
    // known one alike. The text comparison that follows holds for the fresh one.
    known = byIdempotencyKey_.emplace(slot, transferId).first;
  }
  Transfer &transfer = transfers_[known->second];
  if (transfer.requestText != writeCanonicalJson(body)) {
    return serviceError(409, "idempotency_conflict", "The key was used for another request.");
  }
  // Applied before the settlement below, so that a transfer that ran out keeps "expired" as its
  // reason and is not reported as revoked by the source.
  expireIfDue(transfer);
  // The source settles its attempt: a transfer still pending ends here.
  if (transfer.state == QStringLiteral("pending")) {
    // An activated transfer does not come here and is reported as it is, since its device already
    // belongs to the account.
    transfer.state = QStringLiteral("invalidated");
    transfer.reason = QStringLiteral("source_revoked");
  }
  return ServiceResponse{
      200,
      Json{{"status", transfer.state.toStdString()},
           {"transferId", known->second.toStdString()},
           {"destinationDeviceKeyId", transfer.destinationDeviceKeyId.toStdString()},
           {"reason", transfer.reason.isEmpty() ? Json(nullptr) : Json(transfer.reason.toStdString())}},
      {}};
}

// Adds the destination device to the account once its key has signed the stored transfer. The
// proof is checked before the state, so a caller without the key gets the same refusal whether the
// transfer is unknown, pending or settled.
ServiceResponse DeviceTransferTestEndpoints::activateTransfer(const QString &transferId, const Json &body) {
  const auto rejected = [] { return serviceError(401, "authentication_failed", "The activation proof was rejected."); };
  if (!hasExactKeys(body, {"nonce", "signature"})) return malformedTransferRequest();
  const auto nonce = exactField<QString>(body, "nonce");
  const auto signature = transferBytesField(body, "signature", 64);
  const auto found = transfers_.find(transferId);
  if (!nonce || !signature || found == transfers_.end()) return rejected();
  Transfer &transfer = found->second;
  // The order matters: a record that reconciliation made for an unseen attempt has no destination
  // key and stops at the first test, before its unset ids reach the transcript, whose decoding
  // would throw.
  if (transfer.destinationSpki.isEmpty() || *nonce != transfer.activationNonce ||
      !verifyTransferSignature(transfer.destinationSpki, activationTranscript(transferId, transfer), *signature)) {
    return rejected();
  }
  expireIfDue(transfer);
  // An activation whose answer was lost can be repeated with a valid proof, even after the expiry
  // time, because expiry touches only pending transfers. It gets the same ids back with replayed
  // set, and the device is not added twice.
  const bool replay = transfer.state == QStringLiteral("activated");
  if (transfer.state != QStringLiteral("pending") && !replay) {
    return serviceError(409, "device_transfer_not_pending", "The transfer is no longer pending.");
  }
  if (!replay) {
    // Revoking a device through this group already ends its pending transfers. This check also
    // covers a source that was revoked or removed in the service by another route.
    const auto source = service_.accountDevice(transfer.sourceDeviceKeyId);
    if (!source || source->revokedAtMs) {
      transfer.state = QStringLiteral("invalidated");
      transfer.reason = QStringLiteral("source_device_revoked");
      return serviceError(409, "device_transfer_not_pending", "The transfer is no longer pending.");
    }
    transfer.state = QStringLiteral("activated");
    transfer.activationSignature = *signature;
    // The device takes over the id promised at creation, and its creation time is the moment of
    // activation, not that of the transfer.
    service_.addAccountDevice(ControlPlaneTestService::AccountDeviceKey{
        transfer.destinationDeviceKeyId, transfer.accountId, transfer.destinationSpki, transfer.destinationFingerprint,
        transfer.destinationLabel, QStringLiteral("viewer"), QStringLiteral("software_protected"),
        service_.nowEpochMs(), std::nullopt});
  }
  return ServiceResponse{201,
                         Json{{"accountId", transfer.accountId.toStdString()},
                              {"deviceKeyId", transfer.destinationDeviceKeyId.toStdString()},
                              {"homeSpaceId", transfer.homeSpaceId.toStdString()},
                              {"replayed", replay}},
                         {}};
}

// Tells the destination how its request stands before it knows any transfer id. It finds the
// transfer by the request id in the path and proves its right to ask by signing with the key it
// presents.
ServiceResponse DeviceTransferTestEndpoints::intentStatus(const QString &requestId, const Json &body) {
  if (!hasExactKeys(body, {"deviceKey", "intentDigestSha256", "origin", "audience", "signature"}) ||
      !transferBytesField(Json{{"r", requestId.toStdString()}}, "r", 32)) {
    return malformedTransferRequest();
  }
  const auto key = readTransferDeviceKey(body);
  const auto digest = transferBytesField(body, "intentDigestSha256", 32);
  const auto signature = transferBytesField(body, "signature", 64);
  if (!key || !digest || !signature) return malformedTransferRequest();
  // The digest is computed again from the presented key and label, so a client that builds its
  // intent differently is refused here and not at the later activation.
  const QByteArray expectedDigest = intentTranscriptDigest(requestId, key->label, key->spki, key->fingerprint);
  if (*digest != expectedDigest || exactField<QString>(body, "origin") != service_.origin() ||
      exactField<QString>(body, "audience") != QString::fromLatin1(kTransferAudience)) {
    return serviceError(401, "authentication_failed", "The status proof was rejected.");
  }
  // The label differs from that of the activation transcript, so a signature made for a status
  // poll is not accepted as an activation.
  ServiceTranscript t("quillfence-account-device-transfer-status-v1");
  t.lengthPrefixed(decodeCanonicalBase64Url(requestId, "x", 32)).text(key->label).text(QStringLiteral("viewer"));
  t.text(QStringLiteral("software_protected")).lengthPrefixed(key->spki).lengthPrefixed(key->fingerprint);
  t.lengthPrefixed(expectedDigest).text(QStringLiteral("account_device_transfer.status")).text(service_.origin());
  t.text(QString::fromLatin1(kTransferAudience));
  if (!verifyTransferSignature(key->spki, t.bytes, *signature)) {
    return serviceError(401, "authentication_failed", "The status proof was rejected.");
  }
  for (auto &[transferId, transfer] : transfers_) {
    // Both the request id and the key must match, so knowing another device's request id does not
    // reveal its transfer.
    if (transfer.requestId != requestId || transfer.destinationSpki != key->spki) continue;
    expireIfDue(transfer);
    return ServiceResponse{
        200,
        Json{{"status", transfer.state.toStdString()},
             {"transferId", transferId.toStdString()},
             {"destinationDeviceKeyId", transfer.destinationDeviceKeyId.toStdString()},
             {"reason", transfer.reason.isEmpty() ? Json(nullptr) : Json(transfer.reason.toStdString())}},
        {}};
  }
  // No transfer was ever created for this intent: the source has not asked yet.
  return ServiceResponse{
      200,
      Json{{"status", "unobserved"}, {"transferId", nullptr}, {"destinationDeviceKeyId", nullptr}, {"reason", nullptr}},
      {}};
}

ServiceResponse DeviceTransferTestEndpoints::listDevices(const Principal &principal) {
  // Created as an array from the start, because a default Json value would be written as null when
  // there are no devices.
  Json devices = Json::array();
  for (const auto &key : service_.accountDevices(principal.accountId)) {
    devices.push_back(deviceObject(key, principal.deviceKeyId));
  }
  return ServiceResponse{200, Json{{"devices", devices}}, {}};
}

// A device of another account gets the same answer as an unknown one, so its existence is not
// disclosed.
ServiceResponse DeviceTransferTestEndpoints::lookUpDevice(const Principal &principal, const QString &deviceKeyId) {
  const auto key = service_.accountDevice(deviceKeyId);
  if (!key || key->accountId != principal.accountId) {
    return serviceError(404, "device_not_found", "Unknown device.");
  }
  return ServiceResponse{200, deviceObject(*key, principal.deviceKeyId), {}};
}

// Revokes another device of the caller's account. The caller's own device and cameras are refused,
// and repeating a revocation succeeds with replayed set.
ServiceResponse DeviceTransferTestEndpoints::revokeDevice(const Principal &principal, const QString &deviceKeyId) {
  const auto key = service_.accountDevice(deviceKeyId);
  if (!key || key->accountId != principal.accountId) return serviceError(404, "device_not_found", "Unknown device.");
  if (deviceKeyId == principal.deviceKeyId) {
    return serviceError(409, "current_device_revoke_forbidden", "A device cannot revoke itself.");
  }
  if (key->kind == QStringLiteral("camera")) {
    return serviceError(409, "device_not_revocable", "Cameras leave through their own revocation.");
  }
  // Read before the revocation below, so that the answer tells whether the device was already
  // revoked when the request came in.
  const bool replay = key->revokedAtMs.has_value();
  service_.revokeAccountDevice(deviceKeyId);
  // Transfers the revoked key started can no longer be activated.
  for (auto &[id, transfer] : transfers_) {
    // Activated transfers are passed over, so devices that the revoked one brought in earlier stay
    // in the account.
    if (transfer.sourceDeviceKeyId == deviceKeyId && transfer.state == QStringLiteral("pending")) {
      transfer.state = QStringLiteral("invalidated");
      transfer.reason = QStringLiteral("source_device_revoked");
    }
  }
  return ServiceResponse{
      200, Json{{"deviceKeyId", deviceKeyId.toStdString()}, {"status", "revoked"}, {"replayed", replay}}, {}};
}

// Both maps are cleared of the account together. A leftover idempotency key would name a missing
// transfer, and restoreState refuses such a state.
void DeviceTransferTestEndpoints::eraseAccount(const ServiceErasedAccount &account) {
  std::erase_if(transfers_, [&](const auto &entry) { return entry.second.accountId == account.accountId; });
  std::erase_if(byIdempotencyKey_, [&](const auto &entry) { return entry.first.first == account.accountId; });
}

// Transfers keep their request text, so a creation or reconciliation repeated after a restart still
// replays or conflicts. The idempotency keys are keyed by (account, key) and written as a list of
// entries carrying both with the transfer id.
Json DeviceTransferTestEndpoints::state() const {
  namespace field = service_state;
  // Explicit object and array values keep an empty state readable as {} and [] rather than null.
  Json transfers = Json::object();
  for (const auto &[transferId, t] : transfers_) {
    transfers[field::text(transferId)] = Json{{"accountId", field::text(t.accountId)},
                                              {"homeSpaceId", field::text(t.homeSpaceId)},
                                              {"sourceDeviceKeyId", field::text(t.sourceDeviceKeyId)},
                                              {"sourceFingerprint", field::bytes(t.sourceFingerprint)},
                                              {"destinationDeviceKeyId", field::text(t.destinationDeviceKeyId)},
                                              {"destinationSpki", field::bytes(t.destinationSpki)},
                                              {"destinationFingerprint", field::bytes(t.destinationFingerprint)},
                                              {"destinationLabel", field::text(t.destinationLabel)},
                                              {"requestId", field::text(t.requestId)},
                                              {"intentDigest", field::bytes(t.intentDigest)},
                                              {"activationNonce", field::text(t.activationNonce)},
                                              {"createdAtMs", t.createdAtMs},
                                              {"expiresAtMs", t.expiresAtMs},
                                              {"state", field::text(t.state)},
                                              {"reason", field::text(t.reason)},
                                              {"requestText", t.requestText},
                                              {"activationSignature", field::bytes(t.activationSignature)}};
  }
  Json keys = Json::array();
  // Keys are written along with the transfers they name, in the same call, which gives
  // restoreState a consistent pair to check.
  for (const auto &[slot, transferId] : byIdempotencyKey_) {
    keys.push_back(Json{{"accountId", field::text(slot.first)},
                        {"idempotencyKey", field::text(slot.second)},
                        {"transferId", field::text(transferId)}});
  }
  return Json{{"transfers", std::move(transfers)}, {"byIdempotencyKey", std::move(keys)}};
}

// Reads into local maps and replaces the members only at the end, so an exception from a missing
// or broken entry leaves the current state untouched. If keptKey reports no transfers for this
// layout, both maps end up empty.
void DeviceTransferTestEndpoints::restoreState(const Json &state, ServiceStateLayout layout) {
  namespace field = service_state;
  std::map<QString, Transfer> transfers;
  std::map<std::pair<QString, QString>, QString> byIdempotencyKey;
  if (keptKey(state, layout, "transfers")) {
    for (const auto &[transferId, entry] : state.at("transfers").items()) {
      Transfer t;
      t.accountId = field::readText(entry, "accountId");
      t.homeSpaceId = field::readText(entry, "homeSpaceId");
      t.sourceDeviceKeyId = field::readText(entry, "sourceDeviceKeyId");
      t.sourceFingerprint = field::readBytes(entry, "sourceFingerprint");
      t.destinationDeviceKeyId = field::readText(entry, "destinationDeviceKeyId");
      t.destinationSpki = field::readBytes(entry, "destinationSpki");
      t.destinationFingerprint = field::readBytes(entry, "destinationFingerprint");
      t.destinationLabel = field::readText(entry, "destinationLabel");
      t.requestId = field::readText(entry, "requestId");
      t.intentDigest = field::readBytes(entry, "intentDigest");
      t.activationNonce = field::readText(entry, "activationNonce");
      t.createdAtMs = entry.at("createdAtMs").get<qint64>();
      t.expiresAtMs = entry.at("expiresAtMs").get<qint64>();
      t.state = field::readText(entry, "state");
      t.reason = field::readText(entry, "reason");
      t.requestText = entry.at("requestText").get<std::string>();
      t.activationSignature = field::readBytes(entry, "activationSignature");
      transfers[QString::fromStdString(transferId)] = std::move(t);
    }
    // Must come after the transfers are read, since each key is checked against them.
    for (const Json &entry : state.at("byIdempotencyKey")) {
      const QString transferId = field::readText(entry, "transferId");
      // A repeated request reads the transfer its key names.
      if (!transfers.contains(transferId)) throw std::runtime_error("An idempotency key names no transfer.");
      const auto slot = std::make_pair(field::readText(entry, "accountId"), field::readText(entry, "idempotencyKey"));
      // Emplace keeps the first entry and reports the second, whereas plain assignment would let a
      // repeated key silently change which transfer it names.
      if (!byIdempotencyKey.emplace(slot, transferId).second) {
        throw std::runtime_error("An idempotency key is listed twice.");
      }
    }
  }
  transfers_ = std::move(transfers);
  byIdempotencyKey_ = std::move(byIdempotencyKey);
}

// The comparison, the keeping and the putting back all go through records(), so state that is left
// out of it takes part in none of the three.
bool DeviceTransferTestEndpoints::recordsChanged() { return committedRecords_.differ(records()); }
void DeviceTransferTestEndpoints::keepCommittedRecords() { committedRecords_.keep(records()); }
void DeviceTransferTestEndpoints::putBackCommittedRecords() { committedRecords_.putBack(records()); }

}  // namespace qf::testing
