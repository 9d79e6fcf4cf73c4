/*
 * Serves account recovery over two exchanges, each a challenge followed by a completion. A
 * challenge request stores its intent with a fresh nonce and expiry. The completion must repeat
 * that intent and prove it with signatures over a transcript rebuilt from the stored challenge.
 * Configuring installs a kit for a signed-in account, while redeeming uses up the current kit,
 * adds a device and installs a replacement. Finished answers are kept by idempotency key for
 * replays, and the maps holding all this are saved, restored and erased by account at the end of
 * the file.
 */
#include "control_plane_service/account_recovery_test_endpoints.h"

#include "control_plane_service/service_state_store.h"
#include "core/encoding/canonical_base64url.h"
#include "core/secure_random_bytes.h"
#include "security/crypto/p256.h"
#include "security/crypto/sha256.h"

#include <QtEndian>

#include <set>
#include <stdexcept>

namespace qf::testing {
namespace {

// Gives nothing when the field is absent, is not a string or makes the decoder throw, so callers
// can test presence, type and format in one condition.
std::optional<QByteArray> recoveryFieldBytes(const Json &object, const char *key, qsizetype length) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  try {
    return decodeBase64UrlBytes(QString::fromStdString(found->get<std::string>()), "invalid", length);
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

// The length has to stay 16, because the transcripts decode challenge ids and assigned device key
// ids with that same length.
QString recoveryFreshId() { return canonicalBase64Url(secureRandomBytes(16)); }

// Integers enter the transcripts as eight bytes, most significant first, on every host. Generation
// 1 becomes seven zero bytes and then 01.
void recoveryAppendInt64(QByteArray &out, qint64 value) {
  char bytes[8];
  qToBigEndian<qint64>(value, bytes);
  out.append(bytes, 8);
}

// A four-byte big-endian length goes before the UTF-8 bytes, so neighbouring texts cannot run
// together and still give the same transcript. The length counts bytes, not characters:
// "account_recovery.configure" has 26, so it starts with 00 00 00 1a.
void recoveryAppendText(QByteArray &out, const QString &text) {
  const QByteArray utf8 = text.toUtf8();
  char bytes[4];
  qToBigEndian<quint32>(static_cast<quint32>(utf8.size()), bytes);
  out.append(bytes, 4);
  out.append(utf8);
}

// Call this only once the field is known to exist and to be a string, because the const lookup
// does not handle a missing key and get throws on another type.
QString recoveryText(const Json &object, const char *key) {
  return QString::fromStdString(object[key].get<std::string>());
}

// The bytes of a field the request checks already accepted as base64url.
QByteArray recoveryBytes(const Json &object, const char *key) {
  // fromBase64 skips illegal characters here instead of failing, so it cannot replace the
  // recoveryFieldBytes check that has to come first.
  return QByteArray::fromBase64(recoveryText(object, key).toLatin1(),
                                QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Returns std::string because that is what the JSON values take, unlike QString.
std::string recoveryB64(const QByteArray &bytes) { return canonicalBase64Url(bytes).toStdString(); }

// The key must parse as a P-256 public key, and the fingerprint must be the SHA-256 of the whole
// encoded SPKI, not of the bare curve point.
bool recoveryKeyMatches(const QByteArray &spki, const QByteArray &fingerprint) {
  return P256PublicKey::fromSpki(byteView(spki)).has_value() && sha256(spki) == fingerprint;
}

// Challenge and completion both build their intent from this one list, which is what lets the two
// be compared with plain JSON equality. A name added here also changes the two body sizes expected
// in recoveryIntentOf.
const char *const kRecoveryIntentKeys[] = {"expectedGeneration",
                                           "idempotencyKey",
                                           "recoveryMethodId",
                                           "destinationDeviceKey",
                                           "replacementRecoveryMethodId",
                                           "replacementRecoveryPublicKeySpki",
                                           "replacementRecoveryFingerprintSha256"};

// The recovery intent of a body (without the proof fields), or nothing when it is malformed.
std::optional<Json> recoveryIntentOf(const Json &body, bool withProof) {
  // Copying only the listed names drops the proof fields, so a completion yields the same intent
  // as the challenge request it answers.
  Json intent = Json::object();
  for (const char *key : kRecoveryIntentKeys) {
    if (!body.contains(key)) return std::nullopt;
    intent[key] = body[key];
  }
  // Seven intent fields, plus four proof fields in a completion: challengeId, nonce,
  // recoverySignature and destinationSignature. As the seven are known to be present, the size
  // test rejects surplus fields without naming them. With proof, the caller still has to check
  // that the other four are the right ones.
  const std::size_t expected = withProof ? 11 : 7;
  if (body.size() != expected || !intent["expectedGeneration"].is_number_integer()) return std::nullopt;
  const Json &destination = intent["destinationDeviceKey"];
  // This check comes before the destination's fields are read, so the label lookup and later
  // recoveryText calls find what they need. The label may be any string, even an empty one.
  if (!hasExactKeys(destination, {"publicKeySpki", "fingerprintSha256", "label"}) ||
      !destination["label"].is_string()) {
    return std::nullopt;
  }
  const auto spki = recoveryFieldBytes(destination, "publicKeySpki", 91);
  const auto fingerprint = recoveryFieldBytes(destination, "fingerprintSha256", 32);
  const auto replacementSpki = recoveryFieldBytes(intent, "replacementRecoveryPublicKeySpki", 91);
  const auto replacementFingerprint = recoveryFieldBytes(intent, "replacementRecoveryFingerprintSha256", 32);
  // The two key checks come last because they dereference the optionals tested at the start of the
  // condition.
  if (!spki || !fingerprint || !replacementSpki || !replacementFingerprint ||
      !recoveryFieldBytes(intent, "idempotencyKey", 32) || !recoveryFieldBytes(intent, "recoveryMethodId", 16) ||
      !recoveryFieldBytes(intent, "replacementRecoveryMethodId", 16) || !recoveryKeyMatches(*spki, *fingerprint) ||
      !recoveryKeyMatches(*replacementSpki, *replacementFingerprint)) {
    return std::nullopt;
  }
  return intent;
}

}  // namespace

AccountRecoveryTestEndpoints::AccountRecoveryTestEndpoints(Hooks hooks) : hooks_(std::move(hooks)) {}
AccountRecoveryTestEndpoints::~AccountRecoveryTestEndpoints() = default;

// The route is built on this object, so both prefixes work on the same kits and challenges. This
// group therefore has to outlive the route.
std::unique_ptr<ServiceEndpointGroup> AccountRecoveryTestEndpoints::redemptionRoute() {
  return std::make_unique<ServiceEndpointRoute>(*this);
}

// Zero means that no kit is registered. Configured kits start at 1, so a first configuration names
// 0 as its expected generation.
qint64 AccountRecoveryTestEndpoints::kitGeneration(const QString &accountId) const {
  const auto found = kits_.find(accountId);
  return found == kits_.end() ? 0 : found->second.generation;
}

// Only the status branch looks at the method. The other four handlers turn away anything but a
// JSON POST themselves, and a non-GET request to the bare setup path falls through to the 404.
ServiceResponse AccountRecoveryTestEndpoints::handle(const ServiceRequest &request) {
  const QString setup = QString::fromLatin1(kSetupPrefix);
  const QString redemption = QString::fromLatin1(kRedemptionPrefix);
  if (request.path == setup && request.method == "GET") return status(request);
  if (request.path == setup + "/challenges") return configurationChallenge(request);
  if (request.path == setup + "/complete") return configurationComplete(request);
  if (request.path == redemption + "/challenges") return redemptionChallenge(request);
  if (request.path == redemption + "/complete") return redemptionComplete(request);
  return serviceError(404, "invalid_request", "Unknown endpoint.");
}

// The same action, audience, origin, nonce and times are put into the transcript again on
// completion. A literal changed at a caller of this method must change in the matching completion
// too, or a client signing what it was sent will be refused.
Json AccountRecoveryTestEndpoints::challengeEnvelope(const PendingChallenge &challenge, const QString &challengeId,
                                                     const char *action, const char *audience) const {
  Json envelope = Json::object();
  envelope["challengeId"] = challengeId.toStdString();
  envelope["action"] = action;
  envelope["origin"] = hooks_.origin().toStdString();
  envelope["audience"] = audience;
  envelope["nonce"] = recoveryB64(challenge.nonce);
  envelope["createdAtEpochMs"] = challenge.createdAtMs;
  envelope["expiresAtEpochMs"] = challenge.expiresAtMs;
  return envelope;
}

// An account without a kit is a normal 200 answer with generation 0 and nulls, not an error. The
// client can send that generation back as expectedGeneration.
ServiceResponse AccountRecoveryTestEndpoints::status(const ServiceRequest &request) {
  const auto principal = request.bearer ? hooks_.accountForToken(*request.bearer) : std::nullopt;
  if (!principal) return serviceError(401, "invalid_credential", "The access token is unknown or expired.");
  const auto found = kits_.find(principal->accountId);
  if (found == kits_.end()) {
    return ServiceResponse{200,
                           Json{{"configured", false},
                                {"generation", 0},
                                {"recoveryFingerprintSha256", nullptr},
                                {"configuredAtEpochMs", nullptr}},
                           {}};
  }
  return ServiceResponse{200,
                         Json{{"configured", true},
                              {"generation", found->second.generation},
                              {"recoveryFingerprintSha256", recoveryB64(found->second.fingerprint)},
                              {"configuredAtEpochMs", found->second.configuredAtMs}},
                         {}};
}

ServiceResponse AccountRecoveryTestEndpoints::configurationChallenge(const ServiceRequest &request) {
  Json body;
  if (auto refused = refuseUnlessJsonPost(request, body)) return *refused;
  const auto principal = request.bearer ? hooks_.accountForToken(*request.bearer) : std::nullopt;
  if (!principal) return serviceError(401, "invalid_credential", "The access token is unknown or expired.");
  // The exact key check runs first. The body is not const, so looking up a missing field with []
  // would add a null to it, and the body is later stored as the intent.
  if (!hasExactKeys(body, {"expectedGeneration", "idempotencyKey", "recoveryMethodId", "recoveryPublicKeySpki",
                           "recoveryFingerprintSha256"}) ||
      !body["expectedGeneration"].is_number_integer() || !recoveryFieldBytes(body, "idempotencyKey", 32) ||
      !recoveryFieldBytes(body, "recoveryMethodId", 16)) {
    return serviceError(400, "invalid_request", "The request is malformed.");
  }
  const auto spki = recoveryFieldBytes(body, "recoveryPublicKeySpki", 91);
  const auto fingerprint = recoveryFieldBytes(body, "recoveryFingerprintSha256", 32);
  // A bad key or a fingerprint that does not match it gets its own error code, apart from the
  // general malformed request above.
  if (!spki || !fingerprint || !recoveryKeyMatches(*spki, *fingerprint)) {
    return serviceError(400, "invalid_public_key", "The recovery key is malformed.");
  }
  // Guards against configuring from an outdated view. With no kit, 0 passes; once that
  // configuration completes the generation is 1, and another challenge request still naming 0 gets
  // this 409.
  if (body["expectedGeneration"].get<qint64>() != kitGeneration(principal->accountId)) {
    return serviceError(409, "account_recovery_conflict", "The recovery generation changed.");
  }
  PendingChallenge challenge;
  // The whole body is kept, because completion compares it with its own body less the three proof
  // fields.
  challenge.intent = body;
  challenge.accountId = principal->accountId;
  challenge.deviceKeyId = principal->deviceKeyId;
  // Read once, when the challenge is issued. Completion signs over this stored value, so a
  // revision that changes in between does not alter the transcript the client was given.
  challenge.authRevision = hooks_.authRevisionOf(principal->accountId);
  challenge.nonce = secureRandomBytes(32);
  challenge.createdAtMs = hooks_.now();
  // The challenge lives for 60000 ms, and its last millisecond is excluded: one created at 1000
  // expires at 61000 and is refused at exactly 61000.
  challenge.expiresAtMs = challenge.createdAtMs + 60000;
  const QString challengeId = recoveryFreshId();
  Json answer = challengeEnvelope(challenge, challengeId, "account_recovery.configure", "quillfence-control-plane");
  answer["accountId"] = principal->accountId.toStdString();
  answer["deviceKeyId"] = principal->deviceKeyId.toStdString();
  answer["accountAuthRevision"] = challenge.authRevision;
  answer["expectedGeneration"] = body["expectedGeneration"];
  // The answer carries a digest of the method id, and the transcript uses the same digest in place
  // of the id.
  answer["recoveryMethodIdDigestSha256"] = recoveryB64(sha256(recoveryBytes(body, "recoveryMethodId")));
  answer["recoveryFingerprintSha256"] = recoveryB64(*fingerprint);
  // Each request adds its own entry, so several challenges for one idempotency key can be open
  // together. Used and expired entries stay in the map until the account is erased or the state is
  // restored.
  challenges_[challengeId] = challenge;
  return ServiceResponse{201, answer, {}};
}

// Checks run in a fixed order: body shape, bearer, kept answer, challenge, signature. Nothing is
// changed until the signature has been verified.
ServiceResponse AccountRecoveryTestEndpoints::configurationComplete(const ServiceRequest &request) {
  Json body;
  if (auto refused = refuseUnlessJsonPost(request, body)) return *refused;
  const auto principal = request.bearer ? hooks_.accountForToken(*request.bearer) : std::nullopt;
  if (!principal) return serviceError(401, "invalid_credential", "The access token is unknown or expired.");
  // Eight is the five configuration fields plus challengeId, nonce and signature. The remaining
  // four names are not checked here; the comparison with the stored intent below does that, and
  // their values were validated when the challenge was issued.
  if (body.size() != 8 || !body.contains("challengeId") || !body["challengeId"].is_string() ||
      !recoveryFieldBytes(body, "signature", 64) || !recoveryFieldBytes(body, "nonce", 32) ||
      !recoveryFieldBytes(body, "idempotencyKey", 32)) {
    return serviceError(400, "invalid_request", "The request is malformed.");
  }
  const QString key = recoveryText(body, "idempotencyKey");
  Json intent = body;
  intent.erase("challengeId");
  intent.erase("nonce");
  intent.erase("signature");
  // The kept answer is looked up before the challenge because a finished configuration has already
  // used its challenge. A client that lost the first answer and sends the same request again would
  // otherwise get the 401.
  if (const auto stored = configured_.find(key); stored != configured_.end()) {
    if (stored->second.request != writeCanonicalJson(intent)) {
      return serviceError(409, "idempotency_conflict", "The key was used for another request.");
    }
    // Works on a copy, so the kept answer goes on saying "replayed" false.
    Json replay = stored->second.answer;
    replay["replayed"] = true;
    return ServiceResponse{200, replay, {}};
  }
  const auto found = challenges_.find(recoveryText(body, "challengeId"));
  // One answer serves an unknown, used, expired or mismatched challenge as well as a bad
  // signature, so the caller cannot tell which check failed.
  const ServiceResponse refused =
      serviceError(401, "account_recovery_configuration_failed", "The configuration could not be verified.");
  // The end test must come first, as the other conditions dereference the iterator. A redemption
  // challenge is not accepted here, and the challenge must belong to the bearer's account.
  if (found == challenges_.end() || found->second.used || found->second.redemption || found->second.intent != intent ||
      found->second.accountId != principal->accountId || found->second.expiresAtMs <= hooks_.now() ||
      recoveryBytes(body, "nonce") != found->second.nonce) {
    return refused;
  }
  // This has to be a reference, so that setting the used flag below reaches the stored challenge.
  PendingChallenge &challenge = found->second;
  // The transcript must match the client's byte for byte, so order and encoding are part of the
  // protocol. The zero byte ends the purpose label. Ids, keys, digests and the nonce go in as raw
  // bytes, integers as eight bytes and texts with a length prefix. The account and device key ids
  // supplied by the hooks must be base64url of 16 bytes to decode here.
  QByteArray transcript("quillfence-account-recovery-configure-v1");
  transcript.append('\0');
  transcript.append(decodeBase64UrlBytes(found->first, "invalid", 16));
  transcript.append(decodeBase64UrlBytes(challenge.accountId, "invalid", 16));
  transcript.append(decodeBase64UrlBytes(challenge.deviceKeyId, "invalid", 16));
  recoveryAppendInt64(transcript, challenge.authRevision);
  recoveryAppendInt64(transcript, intent["expectedGeneration"].get<qint64>());
  transcript.append(recoveryBytes(intent, "idempotencyKey"));
  transcript.append(sha256(recoveryBytes(intent, "recoveryMethodId")));
  transcript.append(recoveryBytes(intent, "recoveryPublicKeySpki"));
  transcript.append(recoveryBytes(intent, "recoveryFingerprintSha256"));
  transcript.append(challenge.nonce);
  recoveryAppendText(transcript, QStringLiteral("account_recovery.configure"));
  recoveryAppendText(transcript, hooks_.origin());
  recoveryAppendText(transcript, QStringLiteral("quillfence-control-plane"));
  recoveryAppendInt64(transcript, challenge.createdAtMs);
  recoveryAppendInt64(transcript, challenge.expiresAtMs);
  // The key is looked up at completion, not when the challenge was issued. If the signing device
  // is no longer enrolled by then, the result is empty and the request is refused.
  const QByteArray signer = hooks_.devicePublicKey(challenge.deviceKeyId);
  if (signer.isEmpty() ||
      !verifyP256Signature(byteView(signer), byteView(transcript), byteView(recoveryBytes(body, "signature")))) {
    return refused;
  }
  // Set only after the signature has passed, so a failed attempt leaves the challenge open for
  // another try until it expires.
  challenge.used = true;
  Kit kit;
  // The new generation follows the one the client signed: expected 0 installs generation 1, and
  // expected 1 installs generation 2.
  kit.generation = intent["expectedGeneration"].get<qint64>() + 1;
  kit.methodId = recoveryBytes(intent, "recoveryMethodId");
  kit.publicKeySpki = recoveryBytes(intent, "recoveryPublicKeySpki");
  kit.fingerprint = recoveryBytes(intent, "recoveryFingerprintSha256");
  kit.configuredAtMs = hooks_.now();
  // An account has one kit at a time, so this replaces the earlier one and its key can no longer
  // start a redemption.
  kits_[principal->accountId] = kit;
  Json answer{{"accountId", principal->accountId.toStdString()},
              {"generation", kit.generation},
              {"recoveryMethodIdDigestSha256", recoveryB64(sha256(kit.methodId))},
              {"recoveryFingerprintSha256", recoveryB64(kit.fingerprint)},
              {"configuredAtEpochMs", kit.configuredAtMs},
              {"replayed", false}};
  // Stores the intent without the proof fields, so a retry matches even with another challenge,
  // nonce or signature.
  configured_[key] = Stored{writeCanonicalJson(intent), answer};
  return ServiceResponse{200, answer, {}};
}

// No bearer is asked for, because the kit itself is the credential. An unknown kit still gets a
// normal 201 challenge; it fails only on completion.
ServiceResponse AccountRecoveryTestEndpoints::redemptionChallenge(const ServiceRequest &request) {
  Json body;
  if (auto refused = refuseUnlessJsonPost(request, body)) return *refused;
  const auto intent = recoveryIntentOf(body, false);
  if (!intent) return serviceError(400, "invalid_request", "The request is malformed.");
  const QString key = recoveryText(*intent, "idempotencyKey");
  PendingChallenge challenge;
  challenge.intent = *intent;
  challenge.redemption = true;
  const QByteArray methodId = recoveryBytes(*intent, "recoveryMethodId");
  for (const auto &[accountId, kit] : kits_) {
    // Method id and generation must both match the current kit. A kit that was replaced matches
    // nothing, and the challenge's account id then stays empty.
    if (kit.methodId == methodId && kit.generation == (*intent)["expectedGeneration"].get<qint64>()) {
      challenge.accountId = accountId;
    }
  }
  // A retry of the same redemption keeps the device key id the server assigned first.
  auto assigned = assignedDeviceKeys_.find(key);
  // The id is kept by idempotency key, not by challenge, so two challenges for one redemption name
  // the same destination device. It is signed over, passed to addDevice and returned in the
  // answer, so a retry with a new id would disagree with the device already enrolled.
  if (assigned == assignedDeviceKeys_.end()) assigned = assignedDeviceKeys_.emplace(key, recoveryFreshId()).first;
  challenge.deviceKeyId = assigned->second;
  challenge.nonce = secureRandomBytes(32);
  challenge.createdAtMs = hooks_.now();
  challenge.expiresAtMs = challenge.createdAtMs + 60000;
  const QString challengeId = recoveryFreshId();
  Json answer = challengeEnvelope(challenge, challengeId, "account_recovery.complete", "quillfence-account-recovery");
  answer["destinationDeviceKeyId"] = challenge.deviceKeyId.toStdString();
  answer["expectedGeneration"] = (*intent)["expectedGeneration"];
  answer["recoveryMethodIdDigestSha256"] = recoveryB64(sha256(methodId));
  answer["destinationFingerprintSha256"] = (*intent)["destinationDeviceKey"]["fingerprintSha256"];
  answer["replacementRecoveryMethodIdDigestSha256"] =
      recoveryB64(sha256(recoveryBytes(*intent, "replacementRecoveryMethodId")));
  answer["replacementRecoveryFingerprintSha256"] = (*intent)["replacementRecoveryFingerprintSha256"];
  challenges_[challengeId] = challenge;
  return ServiceResponse{201, answer, {}};
}

// Unlike a configuration, a replay here also needs an open challenge and both signatures, because
// no bearer identifies the caller. A client repeating a finished redemption first asks for a new
// challenge with the same intent.
ServiceResponse AccountRecoveryTestEndpoints::redemptionComplete(const ServiceRequest &request) {
  Json body;
  if (auto refused = refuseUnlessJsonPost(request, body)) return *refused;
  const auto intent = recoveryIntentOf(body, true);
  // With the body size already fixed at 11, finding these four proof fields shows that the body
  // holds nothing else.
  if (!intent || !body.contains("challengeId") || !body["challengeId"].is_string() ||
      !recoveryFieldBytes(body, "nonce", 32) || !recoveryFieldBytes(body, "recoverySignature", 64) ||
      !recoveryFieldBytes(body, "destinationSignature", 64)) {
    return serviceError(400, "invalid_request", "The request is malformed.");
  }
  const ServiceResponse refused = serviceError(401, "account_recovery_failed", "The recovery could not be verified.");
  const QString key = recoveryText(*intent, "idempotencyKey");
  const auto found = challenges_.find(recoveryText(body, "challengeId"));
  // The intent comparison ties the completion to what was challenged, and a configuration
  // challenge is turned away by the redemption flag.
  if (found == challenges_.end() || found->second.used || !found->second.redemption ||
      found->second.intent != *intent || found->second.expiresAtMs <= hooks_.now() ||
      recoveryBytes(body, "nonce") != found->second.nonce) {
    return refused;
  }
  PendingChallenge &challenge = found->second;
  const auto stored = recovered_.find(key);
  // Reached when a key that already completed one redemption was used to get a challenge for a
  // different request.
  if (stored != recovered_.end() && stored->second.request != writeCanonicalJson(*intent)) {
    return serviceError(409, "idempotency_conflict", "The key was used for another request.");
  }
  // The kit that signs: the registered one, or for a replay the one this redemption consumed.
  QByteArray kitKey;
  // Say a kit of generation 1 was redeemed and the account now holds generation 2. The retry still
  // names generation 1, so its challenge found no account, and the old kit's key must come from
  // consumedKitKeys_. For an unknown kit neither branch runs and the key stays empty.
  if (stored != recovered_.end()) {
    kitKey = consumedKitKeys_[key];
  } else if (!challenge.accountId.isEmpty()) {
    kitKey = kits_[challenge.accountId].publicKeySpki;
  }
  const Json &destination = (*intent)["destinationDeviceKey"];
  // Both signatures cover this same tail. It holds the assigned device key id and the replacement
  // kit as well as the destination key, so none of them can be swapped after signing.
  QByteArray tail;
  tail.append(decodeBase64UrlBytes(found->first, "invalid", 16));
  tail.append(decodeBase64UrlBytes(challenge.deviceKeyId, "invalid", 16));
  recoveryAppendInt64(tail, (*intent)["expectedGeneration"].get<qint64>());
  tail.append(recoveryBytes(*intent, "idempotencyKey"));
  tail.append(sha256(recoveryBytes(*intent, "recoveryMethodId")));
  tail.append(recoveryBytes(destination, "publicKeySpki"));
  tail.append(recoveryBytes(destination, "fingerprintSha256"));
  // The label has no fixed size, so it needs the length prefix that the raw fields around it do
  // without.
  recoveryAppendText(tail, recoveryText(destination, "label"));
  tail.append(sha256(recoveryBytes(*intent, "replacementRecoveryMethodId")));
  tail.append(recoveryBytes(*intent, "replacementRecoveryPublicKeySpki"));
  tail.append(recoveryBytes(*intent, "replacementRecoveryFingerprintSha256"));
  tail.append(challenge.nonce);
  recoveryAppendText(tail, QStringLiteral("account_recovery.complete"));
  recoveryAppendText(tail, hooks_.origin());
  recoveryAppendText(tail, QStringLiteral("quillfence-account-recovery"));
  recoveryAppendInt64(tail, challenge.createdAtMs);
  recoveryAppendInt64(tail, challenge.expiresAtMs);
  // The two purpose labels keep the signatures apart: one made by the kit does not verify as the
  // destination's, even though the rest of the bytes are equal.
  const QByteArray authorization = QByteArray("quillfence-account-recovery-authorize-v1") + '\0' + tail;
  const QByteArray destinationTranscript = QByteArray("quillfence-account-recovery-destination-v1") + '\0' + tail;
  // An empty key means an unknown kit, which gets the same refusal as a wrong signature. The
  // second signature is checked with the key in the request itself, which proves that the new
  // device holds the matching private key.
  if (kitKey.isEmpty() ||
      !verifyP256Signature(byteView(kitKey), byteView(authorization),
                           byteView(recoveryBytes(body, "recoverySignature"))) ||
      !verifyP256Signature(byteView(recoveryBytes(destination, "publicKeySpki")), byteView(destinationTranscript),
                           byteView(recoveryBytes(body, "destinationSignature")))) {
    return refused;
  }
  // From here the challenge is spent, for a replay and also when addDevice fails below. Another
  // attempt needs a new challenge.
  challenge.used = true;
  if (stored != recovered_.end()) {
    Json replay = stored->second.answer;
    replay["replayed"] = true;
    return ServiceResponse{200, replay, {}};
  }
  const QString accountId = challenge.accountId;
  // Enrolling comes before any kit change. If it returns false, the old kit is still registered
  // and no answer is kept, so the redemption has not taken place.
  if (!hooks_.addDevice(accountId, challenge.deviceKeyId, recoveryBytes(destination, "publicKeySpki"),
                        recoveryBytes(destination, "fingerprintSha256"), recoveryText(destination, "label"))) {
    return refused;
  }
  Kit replacement;
  // Counts on from the kit being replaced, so redeeming generation 1 installs generation 2.
  replacement.generation = kits_[accountId].generation + 1;
  replacement.methodId = recoveryBytes(*intent, "replacementRecoveryMethodId");
  replacement.publicKeySpki = recoveryBytes(*intent, "replacementRecoveryPublicKeySpki");
  replacement.fingerprint = recoveryBytes(*intent, "replacementRecoveryFingerprintSha256");
  replacement.configuredAtMs = hooks_.now();
  // Must be written whenever recovered_ gets an entry for this key, because a replay takes its
  // verification key from here. Without it the key would be empty and the replay refused.
  consumedKitKeys_[key] = kitKey;
  kits_[accountId] = replacement;
  // Counts completed redemptions only; replays have returned before this point.
  ++redemptions_;
  Json answer{{"accountId", accountId.toStdString()},
              {"deviceKeyId", challenge.deviceKeyId.toStdString()},
              {"spaceId", hooks_.homeSpaceOf(accountId).toStdString()},
              {"generation", replacement.generation},
              {"recoveryMethodIdDigestSha256", recoveryB64(sha256(replacement.methodId))},
              {"recoveryFingerprintSha256", recoveryB64(replacement.fingerprint)},
              {"recoveredAtEpochMs", hooks_.now()},
              {"replayed", false}};
  recovered_[key] = Stored{writeCanonicalJson(*intent), answer};
  return ServiceResponse{200, answer, {}};
}

// Two of the maps are keyed by idempotency key and hold no account id, so the keys have to be
// gathered before the entries that link them to the account are erased.
void AccountRecoveryTestEndpoints::eraseAccount(const ServiceErasedAccount &account) {
  kits_.erase(account.accountId);
  std::set<QString> keys;
  // Finds keys of redemptions that were challenged but perhaps never completed; these may have an
  // assigned device key id and no kept answer.
  for (const auto &[challengeId, challenge] : challenges_) {
    if (challenge.accountId == account.accountId && challenge.redemption) {
      keys.insert(recoveryText(challenge.intent, "idempotencyKey"));
    }
  }
  std::erase_if(challenges_, [&](const auto &entry) { return entry.second.accountId == account.accountId; });
  // A kept answer has no account field of its own, so the account is read from the answer's JSON.
  const auto ofAccount = [&](const auto &entry) {
    return entry.second.answer.value("accountId", std::string()) == account.accountId.toStdString();
  };
  // Adds the keys of completed redemptions, whose own challenges may not be the only record of
  // them.
  for (const auto &entry : recovered_) {
    if (ofAccount(entry)) keys.insert(entry.first);
  }
  std::erase_if(configured_, ofAccount);
  std::erase_if(recovered_, ofAccount);
  std::erase_if(assignedDeviceKeys_, [&](const auto &entry) { return keys.contains(entry.first); });
  std::erase_if(consumedKitKeys_, [&](const auto &entry) { return keys.contains(entry.first); });
}

// Challenges are kept with their expiry, so one issued before a restart can still be completed in its
// lifetime (and a used one stays used); the answers kept under idempotency keys still replay.
Json AccountRecoveryTestEndpoints::state() const {
  namespace field = service_state;
  // Each field name written below is read back by restoreState under the same name. A new
  // persistent member has to be added here, in restoreState and in records().
  Json kits = Json::object();
  for (const auto &[accountId, kit] : kits_) {
    kits[field::text(accountId)] = Json{{"generation", kit.generation},
                                        {"methodId", field::bytes(kit.methodId)},
                                        {"publicKeySpki", field::bytes(kit.publicKeySpki)},
                                        {"fingerprint", field::bytes(kit.fingerprint)},
                                        {"configuredAtMs", kit.configuredAtMs}};
  }
  Json challenges = Json::object();
  for (const auto &[challengeId, challenge] : challenges_) {
    challenges[field::text(challengeId)] = Json{{"intent", challenge.intent},
                                                {"accountId", field::text(challenge.accountId)},
                                                {"deviceKeyId", field::text(challenge.deviceKeyId)},
                                                {"authRevision", challenge.authRevision},
                                                {"nonce", field::bytes(challenge.nonce)},
                                                {"createdAtMs", challenge.createdAtMs},
                                                {"expiresAtMs", challenge.expiresAtMs},
                                                {"used", challenge.used},
                                                {"redemption", challenge.redemption}};
  }
  // Shared by the configured and recovered answers, which have the same form. The request is saved
  // too, since a replay after a restart must still be compared with it.
  const auto storedAnswers = [](const std::map<QString, Stored> &answers) {
    Json kept = Json::object();
    for (const auto &[key, stored] : answers) {
      kept[field::text(key)] = Json{{"request", stored.request}, {"answer", stored.answer}};
    }
    return kept;
  };
  Json assigned = Json::object();
  for (const auto &[key, deviceKeyId] : assignedDeviceKeys_) assigned[field::text(key)] = field::text(deviceKeyId);
  Json consumed = Json::object();
  for (const auto &[key, kitKey] : consumedKitKeys_) consumed[field::text(key)] = field::bytes(kitKey);
  return Json{{"kits", std::move(kits)},
              {"challenges", std::move(challenges)},
              {"configured", storedAnswers(configured_)},
              {"recovered", storedAnswers(recovered_)},
              {"assignedDeviceKeys", std::move(assigned)},
              {"consumedKitKeys", std::move(consumed)},
              {"redemptions", redemptions_}};
}

// Everything is read into local variables and moved into the members only at the end. A missing
// field or wrong type throws on the way, and the group then keeps the state it had.
void AccountRecoveryTestEndpoints::restoreState(const Json &state, ServiceStateLayout layout) {
  namespace field = service_state;
  std::map<QString, Kit> kits;
  std::map<QString, PendingChallenge> challenges;
  std::map<QString, Stored> configured;
  std::map<QString, Stored> recovered;
  std::map<QString, QString> assignedDeviceKeys;
  std::map<QString, QByteArray> consumedKitKeys;
  int redemptions = 0;
  // A replay marks the kept answer, so it has to be an object.
  const auto readAnswers = [](const Json &kept, std::map<QString, Stored> &answers) {
    for (const auto &[key, entry] : kept.items()) {
      Stored stored{entry.at("request").get<std::string>(), entry.at("answer")};
      if (!stored.answer.is_object()) throw std::runtime_error("A kept recovery answer is not an object.");
      answers[QString::fromStdString(key)] = std::move(stored);
    }
  };
  // Only "kits" is tested for presence; the sections after it are required and throw when absent.
  // If the test is false the locals stay empty, so the group is reset, not left as it was.
  if (keptKey(state, layout, "kits")) {
    for (const auto &[accountId, entry] : state.at("kits").items()) {
      Kit kit;
      kit.generation = entry.at("generation").get<qint64>();
      kit.methodId = field::readBytes(entry, "methodId");
      kit.publicKeySpki = field::readBytes(entry, "publicKeySpki");
      kit.fingerprint = field::readBytes(entry, "fingerprint");
      kit.configuredAtMs = entry.at("configuredAtMs").get<qint64>();
      kits[QString::fromStdString(accountId)] = std::move(kit);
    }
    for (const auto &[challengeId, entry] : state.at("challenges").items()) {
      PendingChallenge challenge;
      challenge.intent = entry.at("intent");
      challenge.accountId = field::readText(entry, "accountId");
      challenge.deviceKeyId = field::readText(entry, "deviceKeyId");
      challenge.authRevision = entry.at("authRevision").get<qint64>();
      challenge.nonce = field::readBytes(entry, "nonce");
      challenge.createdAtMs = entry.at("createdAtMs").get<qint64>();
      challenge.expiresAtMs = entry.at("expiresAtMs").get<qint64>();
      // Restoring the used flag keeps a spent challenge from being accepted a second time after a
      // restart.
      challenge.used = entry.at("used").get<bool>();
      challenge.redemption = entry.at("redemption").get<bool>();
      challenges[QString::fromStdString(challengeId)] = std::move(challenge);
    }
    readAnswers(state.at("configured"), configured);
    readAnswers(state.at("recovered"), recovered);
    for (const auto &[key, deviceKeyId] : state.at("assignedDeviceKeys").items()) {
      assignedDeviceKeys[QString::fromStdString(key)] = QString::fromStdString(deviceKeyId.get<std::string>());
    }
    for (const auto &[key, kitKey] : state.at("consumedKitKeys").items()) {
      // These values are bare strings, not named fields of an object, so they are decoded
      // directly. The decoding has to match what field::bytes wrote in state().
      consumedKitKeys[QString::fromStdString(key)] =
          QByteArray::fromBase64(QByteArray::fromStdString(kitKey.get<std::string>()));
    }
    redemptions = state.at("redemptions").get<int>();
  }
  // Nothing is merged: all seven members are replaced together, so the maps that refer to each
  // other by idempotency key stay in step.
  kits_ = std::move(kits);
  challenges_ = std::move(challenges);
  configured_ = std::move(configured);
  recovered_ = std::move(recovered);
  assignedDeviceKeys_ = std::move(assignedDeviceKeys);
  consumedKitKeys_ = std::move(consumedKitKeys);
  redemptions_ = redemptions;
}

// All three calls pass the tuple of references from records(), so putting records back can write
// straight into the members. A member missing from that tuple would be neither compared nor put
// back.
bool AccountRecoveryTestEndpoints::recordsChanged() { return committedRecords_.differ(records()); }
void AccountRecoveryTestEndpoints::keepCommittedRecords() { committedRecords_.keep(records()); }
void AccountRecoveryTestEndpoints::putBackCommittedRecords() { committedRecords_.putBack(records()); }

}  // namespace qf::testing
