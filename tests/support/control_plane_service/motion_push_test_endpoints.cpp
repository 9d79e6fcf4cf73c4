/*
 * Keeps one push registration per device key and changes it only through a signed two-step
 * exchange. A challenge request states the wished change and the revision it builds on, and is
 * answered with a nonce and the values to sign. The completion must match that stored challenge
 * and carry a signature over the transcript rebuilt from it; then the registration moves up one
 * revision and a receipt is filed under device and idempotency key. A repeat of a finished change
 * finds this receipt and changes nothing. Status and reconcile only read the registration. Each
 * request first takes a refusal the test has queued for its endpoint, and all records but the
 * queued refusals and the mutation count can be saved and restored.
 */
#include "control_plane_service/motion_push_test_endpoints.h"

#include "control_plane_service/encrypted_event_media_test_wire.h"
#include "control_plane_service/service_state_store.h"
#include "core/json_fields.h"
#include "core/secure_random_bytes.h"
#include "security/crypto/sha256.h"
#include "security/identity/control_plane_signature.h"

#include <algorithm>

namespace qf::testing {
namespace {

namespace wire = event_media_wire;

// Stands both in the challenge answer and in the signed transcript; if the two differed, no
// signature made from the answer would verify.
constexpr const char *kPushAudience = "quillfence-motion-push";
// Added to the creation time. A challenge created at 1,000,000 expires at 1,060,000: complete()
// still takes it at 1,059,999 and refuses it at 1,060,000 exactly.
constexpr qint64 kPushChallengeLifetimeMs = 60'000;

// The message is the same for each refusal, so a client can tell them apart only by status and
// code.
ServiceResponse pushRefusal(int status, const char *code) {
  return serviceError(status, code, "The motion-push request was refused.");
}

ServiceResponse pushInvalid() { return pushRefusal(400, "invalid_request"); }

// An empty string counts as absent. Callers that fall back to an empty QString therefore treat a
// missing, mistyped or empty field alike and leave the refusal to the check that follows.
std::optional<QString> pushText(const Json &body, const char *key) {
  const auto value = exactField<QString>(body, key);
  if (!value || value->isEmpty()) return std::nullopt;
  return *value;
}

// The app id may have 1 to 255 UTF-16 units. The last line ties the provider to its environment:
// "apns" passes with "sandbox" or "production", while "fcm" with "sandbox" gets past the first
// check and is refused there.
bool validPushEndpoint(const QString &provider, const QString &environment, const QString &appId) {
  const bool knownProvider = provider == QLatin1String("apns") || provider == QLatin1String("fcm");
  const bool knownEnvironment = environment == QLatin1String("sandbox") || environment == QLatin1String("production");
  if (!knownProvider || !knownEnvironment || appId.isEmpty() || appId.size() > 255) return false;
  return provider != QLatin1String("fcm") || environment == QLatin1String("production");
}

// Sixteen random bytes in text form, used for challenge ids and registration ids alike.
QString freshPushId() { return wire::encoded(secureRandomBytes(16)); }

// Serves the registrations and also the endpoint inside each challenge, where an upsert has filled
// in only provider, environment, app id and digest. The keys must stay the same as those in
// readRegistration().
Json registrationState(const MotionPushTestEndpoints::Registration &registration) {
  namespace field = service_state;
  return Json{{"accountId", field::text(registration.accountId)},
              {"registrationId", field::text(registration.registrationId)},
              {"revision", registration.revision},
              {"status", field::text(registration.status)},
              {"provider", field::text(registration.provider)},
              {"environment", field::text(registration.environment)},
              {"appId", field::text(registration.appId)},
              {"endpointDigest", field::bytes(registration.endpointDigest)},
              {"endpointToken", field::text(registration.endpointToken)},
              {"updatedAtMs", registration.updatedAtMs}};
}

// The reverse of registrationState(). A missing revision or update time makes at() throw, which
// restoreState() relies on happening before it has touched any member.
MotionPushTestEndpoints::Registration readRegistration(const Json &entry) {
  namespace field = service_state;
  MotionPushTestEndpoints::Registration registration;
  registration.accountId = field::readText(entry, "accountId");
  registration.registrationId = field::readText(entry, "registrationId");
  registration.revision = entry.at("revision").get<qint64>();
  registration.status = field::readText(entry, "status");
  registration.provider = field::readText(entry, "provider");
  registration.environment = field::readText(entry, "environment");
  registration.appId = field::readText(entry, "appId");
  registration.endpointDigest = field::readBytes(entry, "endpointDigest");
  registration.endpointToken = field::readText(entry, "endpointToken");
  registration.updatedAtMs = entry.at("updatedAtMs").get<qint64>();
  return registration;
}

}  // namespace

// Refusals queue up per endpoint and are answered in the order given, one per request.
// notConfigured matters for status 503 only, and an empty retryAfter sends no header.
void MotionPushTestEndpoints::refuseNext(Endpoint endpoint, int status, QByteArray retryAfter, bool notConfigured) {
  refusals_[endpoint].push_back(Refusal{status, std::move(retryAfter), notConfigured});
}

// Returns a copy, and a default registration for a device that has none. Callers can thus compare
// revisions and fields without a separate case for a new device, and the lookup adds no entry to
// the map.
MotionPushTestEndpoints::Registration MotionPushTestEndpoints::registrationOf(const QString &deviceKeyId) const {
  const auto found = registrations_.find(deviceKeyId);
  return found == registrations_.end() ? Registration{} : found->second;
}

// Revoked registrations stay in the map, so its size would count too many; only the status
// decides.
int MotionPushTestEndpoints::activeCount() const {
  return static_cast<int>(std::count_if(registrations_.begin(), registrations_.end(), [](const auto &entry) {
    return entry.second.status == QLatin1String("active");
  }));
}

// Receipts carry a device key id but no account id, so the account's devices are gathered first:
// those named by the caller plus those whose registration belongs to the account. This has to
// happen before the registrations are erased, or the second group would be lost and its receipts
// would stay. A device listed twice does no harm.
void MotionPushTestEndpoints::eraseAccount(const ServiceErasedAccount &account) {
  std::vector<QString> devices = account.deviceKeyIds;
  for (const auto &[deviceKeyId, registration] : registrations_) {
    if (registration.accountId == account.accountId) devices.push_back(deviceKeyId);
  }
  std::erase_if(registrations_, [&](const auto &entry) { return entry.second.accountId == account.accountId; });
  std::erase_if(challenges_, [&](const auto &entry) { return entry.second.accountId == account.accountId; });
  // Kept receipts are filed under "<device key id>\n<idempotency key>".
  std::erase_if(completed_, [&](const auto &entry) {
    // The part before the first newline is the device key id: "dev1\nabc" yields "dev1", compared
    // whole, so a device "dev" does not take the receipts of "dev1" with it.
    return std::find(devices.begin(), devices.end(), entry.first.section(QLatin1Char('\n'), 0, 0)) != devices.end();
  });
}

// Order matters here: path, queued refusal, bearer token, then the JSON body. A queued refusal is
// used up even by a request whose token or body would have been refused anyway.
ServiceResponse MotionPushTestEndpoints::handle(const ServiceRequest &request) {
  // Cuts by length alone, so the path must already begin with kPrefix.
  const QString tail = request.path.mid(static_cast<qsizetype>(std::strlen(kPrefix)));
  std::optional<Endpoint> endpoint;
  // Only this endpoint is tied to a method here, and any other method on it ends in the 404 below.
  // The three others are matched by path and have their method checked by refuseUnlessJsonPost().
  if (tail == QLatin1String("/registration") && request.method == "GET") endpoint = Endpoint::registration;
  if (tail == QLatin1String("/challenges")) endpoint = Endpoint::challenges;
  if (tail == QLatin1String("/complete")) endpoint = Endpoint::complete;
  if (tail == QLatin1String("/reconcile")) endpoint = Endpoint::reconcile;
  if (!endpoint) return pushRefusal(404, "invalid_request");
  auto &queue = refusals_[*endpoint];
  if (!queue.empty()) {
    // Copied before the pop, which destroys the queue's own element.
    const Refusal next = queue.front();
    queue.pop_front();
    ServiceResponse response;
    // The error code follows from the status, so a test sets only the number: 409 gives
    // "registration_conflict", while a status without its own case, such as 500, keeps its number
    // and gives "server_error".
    switch (next.status) {
      case 401: response = pushRefusal(401, "invalid_credential"); break;
      case 409: response = pushRefusal(409, "registration_conflict"); break;
      case 429: response = pushRefusal(429, "rate_limited"); break;
      case 503:
        response = pushRefusal(503, next.notConfigured ? "motion_push_not_configured" : "motion_push_unavailable");
        break;
      default: response = pushRefusal(next.status, "server_error"); break;
    }
    if (!next.retryAfter.isEmpty()) response.headers.emplace_back("retry-after", next.retryAfter);
    return response;
  }
  const auto principal = request.bearer ? hooks_.accountForToken(*request.bearer) : std::nullopt;
  if (!principal) return pushRefusal(401, "invalid_credential");
  // Answered before the body is looked at, since this request is a GET and would fail the JSON
  // POST check.
  if (*endpoint == Endpoint::registration) return status(*principal);
  Json body;
  if (auto refused = refuseUnlessJsonPost(request, body)) return *refused;
  // Registration has already returned and an unknown path was refused above, so the default branch
  // can only be reconcile.
  switch (*endpoint) {
    case Endpoint::challenges: return challenge(*principal, body);
    case Endpoint::complete: return complete(*principal, body);
    default: return reconcile(*principal, body);
  }
}

// The active form names the endpoint but not its token. The other form leaves out the endpoint and
// the registration id even when a revoked registration still holds them.
Json MotionPushTestEndpoints::statusJson(const Registration &registration) const {
  if (registration.status == QLatin1String("active")) {
    return Json{{"registered", true},
                {"registrationId", registration.registrationId.toStdString()},
                {"provider", registration.provider.toStdString()},
                {"environment", registration.environment.toStdString()},
                {"appId", registration.appId.toStdString()},
                {"revision", registration.revision},
                {"status", "active"},
                {"updatedAtEpochMs", registration.updatedAtMs}};
  }
  // Stays null for a device that never registered; only a revoked registration has a time of
  // change to report.
  Json updated = nullptr;
  if (registration.status == QLatin1String("revoked")) updated = registration.updatedAtMs;
  return Json{{"registered", false},
              {"revision", registration.revision},
              {"status", registration.status.toStdString()},
              {"updatedAtEpochMs", updated}};
}

ServiceResponse MotionPushTestEndpoints::status(const Principal &principal) const {
  return ServiceResponse{200, statusJson(registrationOf(principal.deviceKeyId)), {}};
}

// Checks and records a wished change but leaves the registration alone. The fields common to both
// operations are checked first, then the exact key set of the operation, so a revoke that also
// names a provider is invalid and not silently accepted.
ServiceResponse MotionPushTestEndpoints::challenge(const Principal &principal, const Json &body) {
  const auto operation = pushText(body, "operation");
  const auto key = pushText(body, "idempotencyKey");
  const auto expected = exactField<qint64>(body, "expectedRevision");
  if (!operation || !key || !expected || *expected < 0 || !wire::base64Url(*key, 32)) return pushInvalid();
  const bool upsert = *operation == QLatin1String("upsert");
  if (!upsert && *operation != QLatin1String("revoke")) return pushInvalid();
  const Registration current = registrationOf(principal.deviceKeyId);
  Challenge challenge;
  challenge.accountId = principal.accountId;
  challenge.deviceKeyId = principal.deviceKeyId;
  challenge.operation = *operation;
  challenge.idempotencyKey = *key;
  challenge.expectedRevision = *expected;
  if (upsert) {
    if (!hasExactKeys(body, {"operation", "idempotencyKey", "provider", "environment", "appId",
                             "endpointTokenDigestSha256", "expectedRevision"})) {
      return pushInvalid();
    }
    // A missing field becomes an empty string here, which validPushEndpoint() refuses below: empty
    // is neither a known provider nor a known environment, and an empty app id is ruled out by
    // itself.
    challenge.endpoint.provider = pushText(body, "provider").value_or(QString());
    challenge.endpoint.environment = pushText(body, "environment").value_or(QString());
    challenge.endpoint.appId = pushText(body, "appId").value_or(QString());
    const auto digest = wire::base64Url(pushText(body, "endpointTokenDigestSha256").value_or(QString()), 32);
    if (!digest ||
        !validPushEndpoint(challenge.endpoint.provider, challenge.endpoint.environment, challenge.endpoint.appId)) {
      return pushInvalid();
    }
    challenge.endpoint.endpointDigest = *digest;
  } else {
    if (!hasExactKeys(body, {"operation", "idempotencyKey", "expectedRevision"})) return pushInvalid();
    // A revoke names the endpoint the server holds.
    if (current.provider.isEmpty()) return pushRefusal(409, "registration_conflict");
    // Copies the endpoint as it is now, so the transcript of a revoke is built from this copy even
    // if the registration changes before completion.
    challenge.endpoint = current;
  }
  // This text is compared with the one complete() files with a receipt. Both must be built alike:
  // device key id, newline, canonical JSON of exactly the request's fields.
  const std::string requestText = principal.deviceKeyId.toStdString() + "\n" + writeCanonicalJson(body);
  const auto stored = completed_.find(principal.deviceKeyId + QLatin1Char('\n') + *key);
  // The receipt is looked up before the revision is compared, because a finished change has
  // already moved the revision on. Say a request with expectedRevision 3 completed and left
  // revision 4: the same request sent again no longer matches 4, but its stored text is equal, so
  // it gets a new challenge. A new idempotency key with 3 is refused, and so is the old key with
  // different content.
  if (stored != completed_.end()) {
    // A lost answer is asked for again: the stored receipt is replayed on completion.
    if (stored->second.request != requestText) return pushRefusal(409, "registration_conflict");
  } else if (*expected != current.revision) {
    return pushRefusal(409, "registration_conflict");
  }
  // Fixed at issue and signed as such; a later change of the account's revision does not alter the
  // transcript of this challenge.
  challenge.authRevision = hooks_.authRevisionOf(principal.accountId);
  challenge.nonce = secureRandomBytes(32);
  challenge.createdAtMs = hooks_.now();
  challenge.expiresAtMs = challenge.createdAtMs + kPushChallengeLifetimeMs;
  const QString challengeId = freshPushId();
  challenges_[challengeId] = challenge;
  const QByteArray fingerprint = hooks_.deviceFingerprint(principal.deviceKeyId);
  return ServiceResponse{
      201,
      Json{{"challengeId", challengeId.toStdString()},
           {"operation", operation->toStdString()},
           {"accountId", principal.accountId.toStdString()},
           {"deviceKeyId", principal.deviceKeyId.toStdString()},
           {"deviceFingerprintSha256", wire::encoded(fingerprint).toStdString()},
           {"accountAuthRevision", challenge.authRevision},
           {"provider", challenge.endpoint.provider.toStdString()},
           {"environment", challenge.endpoint.environment.toStdString()},
           {"appId", challenge.endpoint.appId.toStdString()},
           {"endpointTokenDigestSha256", wire::encoded(challenge.endpoint.endpointDigest).toStdString()},
           {"expectedRevision", challenge.expectedRevision},
           {"action", upsert ? "motion_push.registration.upsert" : "motion_push.registration.revoke"},
           {"origin", hooks_.origin().toStdString()},
           {"audience", kPushAudience},
           {"nonce", wire::encoded(challenge.nonce).toStdString()},
           {"createdAtEpochMs", challenge.createdAtMs},
           {"expiresAtEpochMs", challenge.expiresAtMs}},
      {}};
}

// Field order and types are part of what is signed, so any change here must be matched by the
// signer. Nearly all values come from the stored challenge; the device fingerprint and the origin
// are asked for again, so if either differs from what the challenge answer gave, the signature no
// longer verifies.
QByteArray MotionPushTestEndpoints::transcript(const Challenge &challenge, const QString &challengeId) const {
  wire::Transcript out("quillfence-motion-push-registration-v1");
  const QByteArray fingerprint = hooks_.deviceFingerprint(challenge.deviceKeyId);
  out.id(challengeId).key(challenge.idempotencyKey, 32).id(challenge.accountId).id(challenge.deviceKeyId);
  out.raw(fingerprint).int64(challenge.authRevision);
  out.text(challenge.endpoint.provider).text(challenge.endpoint.environment).text(challenge.endpoint.appId);
  out.raw(challenge.endpoint.endpointDigest).int64(challenge.expectedRevision).raw(challenge.nonce);
  // The signed text is the long action name, the same string the challenge answer gives as
  // "action", not the short operation word.
  out.text(challenge.operation == QLatin1String("upsert") ? QStringLiteral("motion_push.registration.upsert")
                                                          : QStringLiteral("motion_push.registration.revoke"));
  out.text(hooks_.origin()).text(QLatin1String(kPushAudience));
  out.int64(challenge.createdAtMs).int64(challenge.expiresAtMs);
  return out.bytes();
}

// The checks run from shape to challenge to token to signature, and nothing is changed until all
// have passed. A failed attempt, even one with a bad signature, leaves the challenge open for
// another try until it expires.
ServiceResponse MotionPushTestEndpoints::complete(const Principal &principal, const Json &body) {
  const auto operation = pushText(body, "operation");
  // A missing operation compares unequal and is then refused as invalid. An unknown one is checked
  // against the revoke key set and falls later, because a stored challenge holds only "upsert" or
  // "revoke".
  const bool upsert = operation == QStringLiteral("upsert");
  const bool keysExact =
      upsert ? hasExactKeys(body, {"operation", "challengeId", "idempotencyKey", "nonce", "endpointToken", "signature"})
             : hasExactKeys(body, {"operation", "challengeId", "idempotencyKey", "nonce", "signature"});
  if (!operation || !keysExact) return pushInvalid();
  const auto found = challenges_.find(pushText(body, "challengeId").value_or(QString()));
  if (found == challenges_.end()) return pushRefusal(400, "invalid_challenge");
  Challenge &challenge = found->second;
  // The challenge is bound to the account and device it was issued to, and all of these mismatches
  // share one answer, so the caller does not learn which of them applied.
  if (challenge.used || challenge.expiresAtMs <= hooks_.now() || challenge.accountId != principal.accountId ||
      challenge.deviceKeyId != principal.deviceKeyId || challenge.operation != *operation ||
      pushText(body, "idempotencyKey") != challenge.idempotencyKey ||
      wire::base64Url(pushText(body, "nonce").value_or(QString()), 32) != challenge.nonce) {
    return pushRefusal(400, "invalid_challenge");
  }
  QString endpointToken;
  if (upsert) {
    endpointToken = pushText(body, "endpointToken").value_or(QString());
    // The challenge step saw only the digest; the token itself arrives here and must hash to that
    // digest, which is also the one the signature covers.
    if (sha256(endpointToken.toUtf8()) != challenge.endpoint.endpointDigest)
      return pushRefusal(400, "invalid_challenge");
  }
  const auto signature = wire::base64Url(pushText(body, "signature").value_or(QString()), 64);
  if (!signature ||
      !verifyControlPlaneRawLowSP256Signature(transcript(challenge, found->first),
                                              hooks_.devicePublicKey(principal.deviceKeyId), *signature)) {
    return pushRefusal(401, "invalid_signature");
  }
  // Set before the replay and revision checks, so a verified completion spends its challenge even
  // if it ends in a conflict. The next try needs a new challenge.
  challenge.used = true;
  const QString storedKey = principal.deviceKeyId + QLatin1Char('\n') + challenge.idempotencyKey;
  // Must come before the revision check: on a replay the registration has already moved past
  // expectedRevision, and the check would refuse it. Only the copy is marked replayed; the stored
  // receipt, the registration and the mutation count stay as they are.
  if (const auto stored = completed_.find(storedKey); stored != completed_.end()) {
    Json replay = stored->second.receipt;
    replay["replayed"] = true;
    return ServiceResponse{200, replay, {}};
  }
  // Creates a default entry on a device's first registration; the reference then writes straight
  // into the map.
  Registration &registration = registrations_[principal.deviceKeyId];
  // Compared again because another challenge may have completed since this one was issued. Of two
  // challenges that both expect revision 2, the first to complete makes it 3 and the second is
  // refused.
  if (registration.revision != challenge.expectedRevision) return pushRefusal(409, "registration_conflict");
  registration.accountId = principal.accountId;
  // Given once and then kept, so the id survives a new endpoint and also a revoke followed by
  // another upsert.
  if (registration.registrationId.isEmpty()) registration.registrationId = freshPushId();
  registration.revision += 1;
  registration.updatedAtMs = hooks_.now();
  if (upsert) {
    registration.status = QStringLiteral("active");
    registration.provider = challenge.endpoint.provider;
    registration.environment = challenge.endpoint.environment;
    registration.appId = challenge.endpoint.appId;
    registration.endpointDigest = challenge.endpoint.endpointDigest;
    registration.endpointToken = endpointToken;
  } else {
    // Only the token is dropped. Provider, environment, app id and digest stay, and challenge()
    // needs the provider to accept a repeated revoke whose answer was lost.
    registration.status = QStringLiteral("revoked");
    registration.endpointToken.clear();
  }
  ++mutations_;
  Json receipt{{"registrationId", registration.registrationId.toStdString()},
               {"operation", operation->toStdString()},
               {"revision", registration.revision},
               {"status", registration.status.toStdString()},
               {"completedAtEpochMs", registration.updatedAtMs},
               {"replayed", false}};
  // Rebuilds the body of the challenge request from the stored challenge, since the completion's
  // own body has other fields. It must hold the same keys and values that challenge() accepted for
  // this operation; one field more or less and each honest retry would be refused as a conflict.
  Json requestBody{{"operation", challenge.operation.toStdString()},
                   {"idempotencyKey", challenge.idempotencyKey.toStdString()}};
  if (upsert) {
    requestBody = Json{{"operation", "upsert"},
                       {"idempotencyKey", challenge.idempotencyKey.toStdString()},
                       {"provider", challenge.endpoint.provider.toStdString()},
                       {"environment", challenge.endpoint.environment.toStdString()},
                       {"appId", challenge.endpoint.appId.toStdString()},
                       {"endpointTokenDigestSha256", wire::encoded(challenge.endpoint.endpointDigest).toStdString()},
                       {"expectedRevision", challenge.expectedRevision}};
  } else {
    requestBody["expectedRevision"] = challenge.expectedRevision;
  }
  completed_[storedKey] = Stored{principal.deviceKeyId.toStdString() + "\n" + writeCanonicalJson(requestBody), receipt};
  return ServiceResponse{200, receipt, {}};
}

// Changes nothing and answers 200 whether or not the endpoint matches; the verdict is in
// "matchesCurrentEndpoint", next to the current status.
ServiceResponse MotionPushTestEndpoints::reconcile(const Principal &principal, const Json &body) const {
  if (!hasExactKeys(body, {"provider", "environment", "appId", "endpointTokenDigestSha256"})) return pushInvalid();
  const QString provider = pushText(body, "provider").value_or(QString());
  const QString environment = pushText(body, "environment").value_or(QString());
  const QString appId = pushText(body, "appId").value_or(QString());
  const auto digest = wire::base64Url(pushText(body, "endpointTokenDigestSha256").value_or(QString()), 32);
  if (!digest || !validPushEndpoint(provider, environment, appId)) return pushInvalid();
  const Registration current = registrationOf(principal.deviceKeyId);
  // The status has to be tested too, because a revoked registration keeps its endpoint fields and
  // would otherwise still match.
  const bool matches = current.status == QLatin1String("active") && current.provider == provider &&
                       current.environment == environment && current.appId == appId &&
                       current.endpointDigest == *digest;
  Json answer = statusJson(current);
  answer["matchesCurrentEndpoint"] = matches;
  return ServiceResponse{200, answer, {}};
}

// Registrations, open challenges (a device that asked before the restart completes after it) and the
// stored receipts of completions (a repeated completion still replays, never registers twice). The
// scripted refusals are the test's own faults and are not kept.
Json MotionPushTestEndpoints::state() const {
  namespace field = service_state;
  Json registrations = Json::object();
  for (const auto &[deviceKeyId, registration] : registrations_) {
    registrations[field::text(deviceKeyId)] = registrationState(registration);
  }
  // Used challenges are written along with open ones, flag included, so a spent challenge cannot
  // be completed again after a restart.
  Json challenges = Json::object();
  for (const auto &[challengeId, challenge] : challenges_) {
    challenges[field::text(challengeId)] = Json{{"accountId", field::text(challenge.accountId)},
                                                {"deviceKeyId", field::text(challenge.deviceKeyId)},
                                                {"operation", field::text(challenge.operation)},
                                                {"idempotencyKey", field::text(challenge.idempotencyKey)},
                                                {"endpoint", registrationState(challenge.endpoint)},
                                                {"authRevision", challenge.authRevision},
                                                {"expectedRevision", challenge.expectedRevision},
                                                {"nonce", field::bytes(challenge.nonce)},
                                                {"createdAtMs", challenge.createdAtMs},
                                                {"expiresAtMs", challenge.expiresAtMs},
                                                {"used", challenge.used}};
  }
  Json completed = Json::object();
  for (const auto &[key, stored] : completed_) {
    completed[field::text(key)] = Json{{"request", stored.request}, {"receipt", stored.receipt}};
  }
  return Json{{"registrations", std::move(registrations)},
              {"challenges", std::move(challenges)},
              {"completed", std::move(completed)}};
}

// Reads into local maps and moves them into the members only at the end, so a read that throws
// halfway leaves the current records whole.
void MotionPushTestEndpoints::restoreState(const Json &state, ServiceStateLayout layout) {
  namespace field = service_state;
  std::map<QString, Registration> registrations;
  std::map<QString, Challenge> challenges;
  std::map<QString, Stored> completed;
  // This one key decides for all three maps. Without it they are replaced by empty ones; with it,
  // "challenges" and "completed" must be present as well, or at() throws.
  if (keptKey(state, layout, "registrations")) {
    for (const auto &[deviceKeyId, entry] : state.at("registrations").items()) {
      registrations[QString::fromStdString(deviceKeyId)] = readRegistration(entry);
    }
    for (const auto &[challengeId, entry] : state.at("challenges").items()) {
      Challenge challenge;
      challenge.accountId = field::readText(entry, "accountId");
      challenge.deviceKeyId = field::readText(entry, "deviceKeyId");
      challenge.operation = field::readText(entry, "operation");
      challenge.idempotencyKey = field::readText(entry, "idempotencyKey");
      challenge.endpoint = readRegistration(entry.at("endpoint"));
      challenge.authRevision = entry.at("authRevision").get<qint64>();
      challenge.expectedRevision = entry.at("expectedRevision").get<qint64>();
      challenge.nonce = field::readBytes(entry, "nonce");
      challenge.createdAtMs = entry.at("createdAtMs").get<qint64>();
      challenge.expiresAtMs = entry.at("expiresAtMs").get<qint64>();
      challenge.used = entry.at("used").get<bool>();
      challenges[QString::fromStdString(challengeId)] = std::move(challenge);
    }
    for (const auto &[key, entry] : state.at("completed").items()) {
      completed[QString::fromStdString(key)] = Stored{entry.at("request").get<std::string>(), entry.at("receipt")};
    }
  }
  registrations_ = std::move(registrations);
  challenges_ = std::move(challenges);
  completed_ = std::move(completed);
}

// These three all work on what records() returns. A member newly added to state() and
// restoreState() needs a place there too, or a change to it would go unnoticed here.
bool MotionPushTestEndpoints::recordsChanged() { return committedRecords_.differ(records()); }
void MotionPushTestEndpoints::keepCommittedRecords() { committedRecords_.keep(records()); }
void MotionPushTestEndpoints::putBackCommittedRecords() { committedRecords_.putBack(records()); }

}  // namespace qf::testing
