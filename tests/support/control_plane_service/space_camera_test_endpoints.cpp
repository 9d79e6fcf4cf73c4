/*
 * Answers the test service's requests about Spaces and their cameras from maps held in memory, and
 * writes those maps to JSON and reads them back for a restart. handle splits the path and sends it
 * to the live group or to handleSpaces, which hands some requests to attached groups, checks the
 * account and picks the handler. Handlers call memberOf before they look at spaces_, because that
 * call creates an account's home Space on demand. Records name each other by id and are often
 * looked up with at(), so code that removes one must also remove the ids that point to it.
 * Revoking only marks a record; erasing an account removes it.
 */
#include "control_plane_service/space_camera_test_endpoints.h"
#include "core/json_fields.h"
#include "control_plane_service/service_state_store.h"

#include "core/secure_random_bytes.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/canonical_p256_public_key.h"
#include "network/wire/control_plane_protocol_exception.h"

#include <QStringList>

#include <algorithm>
#include <stdexcept>

namespace qf::testing {
namespace {

// Sixteen random bytes give a 22-character id in the base64url alphabet, which contains neither
// ':' nor '|', the separators of the answer slots.
QString spaceServiceIdentifier() { return canonicalBase64Url(secureRandomBytes(16)); }

ServiceResponse spaceServiceRefusal(int status, const char *code, const char *message) {
  return serviceError(status, code, message);
}

// Built once and returned by reference. It also answers a known path asked with the wrong method,
// as for the list of Spaces.
const ServiceResponse &unknownSpaceEndpoint() {
  static const ServiceResponse value = serviceError(404, "invalid_request", "Unknown endpoint.");
  return value;
}

}  // namespace

SpaceCameraTestEndpoints::SpaceCameraTestEndpoints(Hooks hooks)
    : hooks_(std::move(hooks)), relaySecret_(secureRandomBytes(32)) {}

SpaceCameraTestEndpoints::~SpaceCameraTestEndpoints() = default;

std::unique_ptr<ServiceEndpointGroup> SpaceCameraTestEndpoints::liveRoute() {
  // The route is built on this same object, so both path groups work on one set of Spaces, cameras
  // and sessions; handle tells them apart by the third word of the path.
  return std::make_unique<ServiceEndpointRoute>(*this);
}

void SpaceCameraTestEndpoints::addMember(const QString &spaceId, const QString &accountId, const QString &role) {
  // Creates the Space and the member when they are missing. Adding someone who is already a member
  // sets the new role and raises the revision, so this is also the way to change a role.
  Member &member = spaceFor(spaceId).members[accountId];
  member.role = role;
  ++member.revision;
}

std::optional<QString> SpaceCameraTestEndpoints::memberRole(const QString &spaceId, const QString &accountId) {
  // Not a plain lookup: asking about an account's own home Space creates that Space and its owner,
  // which is why this method is not const.
  const Member *member = memberOf(spaceId, accountId);
  if (!member) return std::nullopt;
  return member->role;
}

std::vector<std::pair<QString, QString>> SpaceCameraTestEndpoints::spaceCameras(const QString &spaceId) const {
  std::vector<std::pair<QString, QString>> list;
  const auto space = spaces_.find(spaceId);
  if (space == spaces_.end()) return list;
  for (const QString &cameraId : space->second.cameraOrder) {
    const Camera &camera = cameras_.at(cameraId);
    // A revoked camera keeps its place in cameraOrder and is left out only here, when the list is
    // read.
    if (!camera.revoked) list.emplace_back(cameraId, camera.name);
  }
  return list;
}

QString SpaceCameraTestEndpoints::spaceName(const QString &spaceId) const {
  const auto space = spaces_.find(spaceId);
  // An unknown Space gets the name "Home" and is not created by the question.
  return space == spaces_.end() ? QStringLiteral("Home") : space->second.name;
}

// The ids of the affected cameras are collected first, while the camera records still tell whose
// they are; the records that depend on them go next, and the cameras themselves after that.
// Erasing cameras_ earlier would leave nothing to match the sessions, challenges and tokens
// against.
void SpaceCameraTestEndpoints::eraseAccount(const ServiceErasedAccount &account) {
  const QString &home = account.homeSpaceId;
  std::set<QString> cameras;
  for (const auto &[id, camera] : cameras_) {
    // Takes the cameras in the account's home Space, whoever enrolled them, and those it enrolled
    // in other Spaces.
    if (camera.spaceId == home || camera.accountId == account.accountId) cameras.insert(id);
  }
  std::erase_if(sessions_, [&](const auto &entry) {
    const LiveSession &session = entry.second;
    return cameras.contains(session.cameraId) || session.viewerAccountId == account.accountId;
  });
  // Has to follow the erasure of the sessions, since it drops exactly the ids that no longer have
  // one. A left-over id would make sessions_.at throw in replaceableSession.
  std::erase_if(sessionOrder_, [&](const QString &id) { return !sessions_.contains(id); });
  std::erase_if(challenges_, [&](const auto &entry) { return cameras.contains(entry.second.cameraId); });
  std::erase_if(cameraTokens_, [&](const auto &entry) { return cameras.contains(entry.second.cameraId); });
  std::erase_if(cameras_, [&](const auto &entry) { return cameras.contains(entry.first); });
  spaces_.erase(home);
  // The account may be a member of other Spaces and have cameras there, so the remaining Spaces
  // are cleared of both.
  for (auto &[id, space] : spaces_) {
    space.members.erase(account.accountId);
    std::erase_if(space.cameraOrder, [&](const QString &cameraId) { return cameras.contains(cameraId); });
  }
  // Kept answers are filed under "enroll:<Space>|<key>" and "live:<account>:<camera>|<key>".
  std::erase_if(answers_, [&](const auto &entry) {
    // A slot "live:acc:cam|k1" is cut at the first '|' to "live:acc:cam" and split into "live",
    // "acc" and "cam". value() gives an empty string for a part that is not there, so a short
    // scope does not index out of range.
    const QStringList scope = QString::fromStdString(entry.first.substr(0, entry.first.find('|'))).split(':');
    if (scope.value(0) == QLatin1String("enroll")) return scope.value(1) == home;
    return scope.value(1) == account.accountId || cameras.contains(scope.value(2));
  });
}

void SpaceCameraTestEndpoints::removeMember(const QString &spaceId, const QString &accountId) {
  spaceFor(spaceId).members.erase(accountId);
  // A member who leaves loses every live view of the Space at once.
  for (auto &[id, session] : sessions_) {
    // Views are marked, not erased, so their record and the reason for their end remain. One that
    // was revoked before keeps the reason it already had.
    if (session.spaceId == spaceId && session.viewerAccountId == accountId &&
        session.state != QLatin1String("revoked")) {
      session.state = QStringLiteral("revoked");
      session.endReason = QStringLiteral("authorization_revoked");
    }
  }
}

void SpaceCameraTestEndpoints::setSpaceDetails(const QString &spaceId, const QString &name, const QString &timeZone) {
  Space &space = spaceFor(spaceId);
  space.name = name;
  space.timeZone = timeZone;
}

void SpaceCameraTestEndpoints::setViewerCapacity(const QString &cameraId, int capacity) {
  // Throws for an unknown camera, unlike bumpCameraRevision, which ignores it. Keep the value
  // between 1 and kViewerCapacity: restoreState refuses a current state with anything else.
  cameras_.at(cameraId).viewerCapacity = capacity;
}

bool SpaceCameraTestEndpoints::isCameraRevoked(const QString &cameraId) const {
  const auto found = cameras_.find(cameraId);
  return found != cameras_.end() && found->second.revoked;
}

void SpaceCameraTestEndpoints::bumpCameraRevision(const QString &cameraId) {
  const auto found = cameras_.find(cameraId);
  // Stands for a change made elsewhere: a client that still holds the old revision is then refused
  // by revokeCamera as stale.
  if (found != cameras_.end()) ++found->second.revision;
}

void SpaceCameraTestEndpoints::expireCameraTokens() {
  const qint64 now = hooks_.now();
  // The minimum only moves an expiry forward to now; a token that ran out earlier keeps its own
  // time.
  for (auto &[token, record] : cameraTokens_) record.expiresAtMs = std::min(record.expiresAtMs, now);
}

qint64 SpaceCameraTestEndpoints::cameraRevision(const QString &cameraId) const {
  const auto found = cameras_.find(cameraId);
  // Zero for a camera that is not known.
  return found == cameras_.end() ? 0 : found->second.revision;
}

int SpaceCameraTestEndpoints::liveSessionCount(const QString &cameraId, const QString &state) const {
  int count = 0;
  // Counts by the stored state alone. A view past its expiry still counts here, while
  // activeSessions leaves it out.
  for (const auto &[id, session] : sessions_) count += session.cameraId == cameraId && session.state == state ? 1 : 0;
  return count;
}

// Creates an empty Space for an id not seen before, so read-only questions use find instead.
SpaceCameraTestEndpoints::Space &SpaceCameraTestEndpoints::spaceFor(const QString &spaceId) { return spaces_[spaceId]; }

// An account's own home Space is created on first use with the account as its owner.
const SpaceCameraTestEndpoints::Member *SpaceCameraTestEndpoints::memberOf(const QString &spaceId,
                                                                           const QString &accountId) {
  if (hooks_.homeSpaceOf(accountId) == spaceId) {
    Space &space = spaceFor(spaceId);
    // An owner missing from the home Space is put back on each call. The returned pointer stays
    // valid while other members are added, because the members sit in a node-based map.
    if (!space.members.contains(accountId)) space.members[accountId] = Member{QStringLiteral("owner"), 1};
  }
  const auto space = spaces_.find(spaceId);
  // A Space that does not exist and an account that is not a member both give null. Handlers
  // separate the two afterwards through spaces_.contains, to answer 404 or 403.
  if (space == spaces_.end()) return nullptr;
  const auto member = space->second.members.find(accountId);
  return member == space->second.members.end() ? nullptr : &member->second;
}

std::optional<QString> SpaceCameraTestEndpoints::readinessAt(const Camera &camera, qint64 now) const {
  if (camera.revoked) return std::nullopt;
  // The lease ends at its own time: with readyUntilMs 1000 the camera is ready at 999 and stale at
  // 1000. "unavailable" is left for a camera that has no last ready time, and no value for a
  // revoked one.
  if (camera.readyUntilMs && *camera.readyUntilMs > now) return QStringLiteral("ready");
  if (camera.lastReadyAtMs) return QStringLiteral("stale");
  return QStringLiteral("unavailable");
}

int SpaceCameraTestEndpoints::activeSessions(const QString &cameraId, qint64 now) const {
  int count = 0;
  for (const auto &[id, session] : sessions_) {
    // The comparison adds one or zero. A view holds its slot from creation, whatever its state,
    // until it is revoked or its expiry time is reached.
    count += session.cameraId == cameraId && session.state != QLatin1String("revoked") && session.expiresAtMs > now;
  }
  return count;
}

QString SpaceCameraTestEndpoints::priorityCeilingOf(const Member &member, const QString &spaceId,
                                                    const QString &accountId, const QString &cameraId) const {
  // An owner has no camera grant to consult and may take the highest priority; other roles are
  // bounded by their grant for this camera.
  if (member.role == QLatin1String("owner")) return QStringLiteral("primary");
  return cameraGrantOf(spaceId, accountId, cameraId).livePriority;
}

SpaceCameraTestEndpoints::LiveSession *SpaceCameraTestEndpoints::replaceableSession(const QString &cameraId,
                                                                                    const QString &priority,
                                                                                    qint64 now) {
  // A smaller number is a higher priority: primary 0, standard 1, and 2 for every other word, so
  // an unrecognised priority is the first to give way.
  const auto rank = [](const QString &word) {
    return word == QLatin1String("primary") ? 0 : word == QLatin1String("standard") ? 1 : 2;
  };
  LiveSession *lowest = nullptr;
  // Goes through the views in creation order and takes a later one only when it ranks strictly
  // lower, so the oldest of the lowest is chosen. For a "primary" request with views ranked 1, 2
  // and 2, the second is returned; for a "standard" request with one view ranked 1, none is.
  for (const QString &id : sessionOrder_) {
    LiveSession &session = sessions_.at(id);
    if (session.cameraId != cameraId || session.state == QLatin1String("revoked") || session.expiresAtMs <= now) {
      continue;
    }
    // Equal priorities are never replaced.
    if (rank(session.priority) > rank(priority) && (!lowest || rank(session.priority) > rank(lowest->priority))) {
      lowest = &session;
    }
  }
  return lowest;
}

// Runs `fresh` once per scope and key and repeats its stored answer afterwards. The scope keeps
// equal keys of different Spaces, or of different accounts and cameras, apart.
ServiceResponse SpaceCameraTestEndpoints::idempotent(const std::string &scope, const QString &key, const Json &body,
                                                     const std::function<ServiceResponse()> &fresh) {
  const std::string slot = scope + "|" + key.toStdString();
  // The parsed body is compared in its canonical text, so a retry that only differs in white space
  // counts as the same request.
  const std::string text = writeCanonicalJson(body);
  const auto found = answers_.find(slot);
  if (found != answers_.end()) {
    if (found->second.requestText != text) {
      return spaceServiceRefusal(409, "idempotency_conflict", "The key was used for another request.");
    }
    // The answer is repeated as it was given, even if the state has changed since; `fresh` is not
    // run and nothing is created twice.
    return found->second.response;
  }
  // Runs before anything is stored, so an exception from it leaves the key free.
  ServiceResponse response = fresh();
  // Only answers that changed state are kept; a refusal may be retried under the same key.
  if (response.status / 100 == 2) answers_[slot] = StoredAnswer{text, response};
  return response;
}

ServiceResponse SpaceCameraTestEndpoints::handle(const ServiceRequest &request) {
  const QStringList parts = request.path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  // parts[0..2] are "v1", "control-plane" and the group's own word.
  if (parts.size() < 3) return unknownSpaceEndpoint();
  // mid(3) drops the common prefix: "/v1/control-plane/live/x" reaches handleLive as the single
  // part "x". Every third word other than "live" goes to handleSpaces.
  if (parts[2] == QLatin1String("live")) return handleLive(request, parts.mid(3));
  return handleSpaces(request, parts.mid(3));
}

// Puts a camera in place without a request. It skips the owner, key and duplicate checks of
// enrollCamera, so the caller must pass values that would have been accepted there.
std::pair<QString, QString> SpaceCameraTestEndpoints::addCamera(const QString &spaceId, const QString &ownerAccountId,
                                                                const QString &name, const QByteArray &publicKeySpki,
                                                                const QByteArray &fingerprint) {
  // Called only for its effect: if this is the owner's home Space, it now exists with its owner.
  // In another Space the account is not made a member.
  memberOf(spaceId, ownerAccountId);
  const QString cameraId = spaceServiceIdentifier();
  Camera camera;
  camera.spaceId = spaceId;
  camera.accountId = ownerAccountId;
  camera.name = name;
  camera.deviceKeyId = spaceServiceIdentifier();
  camera.publicKeySpki = publicKeySpki;
  camera.fingerprint = fingerprint;
  // Stored as a copy, so the local camera can still be read for the returned key id.
  cameras_[cameraId] = camera;
  spaceFor(spaceId).cameraOrder.push_back(cameraId);
  return {cameraId, camera.deviceKeyId};
}

std::optional<SpaceCameraTestEndpoints::CameraKey> SpaceCameraTestEndpoints::cameraKey(const QString &spaceId,
                                                                                       const QString &cameraId) const {
  const auto found = cameras_.find(cameraId);
  // Unknown, revoked and belonging to another Space all look the same to the caller.
  if (found == cameras_.end() || found->second.spaceId != spaceId || found->second.revoked) return std::nullopt;
  return CameraKey{found->second.deviceKeyId, found->second.publicKeySpki, found->second.revision};
}

// The order of the tests matters. Groups that authorise requests themselves come before the
// account check, GET routes come before the body is read, and the POST routes follow. A new route
// has to be placed by what it needs.
ServiceResponse SpaceCameraTestEndpoints::handleSpaces(const ServiceRequest &request, const QStringList &parts) {
  // Cloud event media has its own group: camera requests are signed, not bearer-authorised.
  if (encryptedMedia_ && ((parts.size() >= 2 && parts[1] == QLatin1String("encrypted-event-media")) ||
                          (parts.size() >= 4 && parts[1] == QLatin1String("cameras") &&
                           parts[3] == QLatin1String("encrypted-event-media")))) {
    return encryptedMedia_->handle(request);
  }
  // Motion alerts have their own group: a camera's publish is signed, the feed filters by camera grant.
  const auto word = [&parts](int i) { return parts[i].section(QLatin1Char('?'), 0, 0); };
  // The last word is compared without its query, so "motion-alerts?x=1" still matches. The size is
  // tested before word() is called, which keeps its index in range.
  if (motionAlerts_ &&
      ((parts.size() == 2 && word(1) == QLatin1String("motion-alerts")) ||
       (parts.size() == 4 && parts[1] == QLatin1String("cameras") && word(3) == QLatin1String("motion-alerts")))) {
    return motionAlerts_->handle(request);
  }
  const auto principal = request.bearer ? hooks_.accountForToken(*request.bearer) : std::nullopt;
  // Presence is the one Space endpoint a camera calls with its own token.
  const bool presence =
      parts.size() == 4 && parts[1] == QLatin1String("cameras") && parts[3] == QLatin1String("presence");
  // From here on `principal` holds a value unless this is a presence request. The branches below
  // that dereference it cannot match one, since that path has four parts and ends in "presence".
  if (!presence && !principal) {
    return spaceServiceRefusal(401, "invalid_credential", "The access token is unknown or expired.");
  }
  if (parts.isEmpty()) {
    if (request.method != "GET") return unknownSpaceEndpoint();
    return listSpaces(*principal);
  }
  const QString spaceId = parts[0];
  // Handed over after the account check, so a request without a valid access token does not reach
  // the sharing group.
  if (sharing_ && parts.size() >= 2 &&
      (parts[1] == QLatin1String("sharing") || parts[1] == QLatin1String("invitations") ||
       parts[1] == QLatin1String("members"))) {
    return sharing_->handle(request);
  }
  if (parts.size() == 2 && parts[1] == QLatin1String("cameras") && request.method == "GET") {
    return cameraSnapshot(*principal, spaceId);
  }
  Json body;
  // Also fills `body`. What follows is reached only by a JSON POST, so another GET route would
  // have to stand above this line.
  if (auto refused = refuseUnlessJsonPost(request, body)) return *refused;
  if (parts.size() == 2 && parts[1] == QLatin1String("cameras")) return enrollCamera(*principal, spaceId, body);
  // Gets the whole request because no account was required above; the camera's own token is still
  // in it.
  if (presence) return publishPresence(request, spaceId, parts[2], body);
  if (parts.size() == 4 && parts[1] == QLatin1String("cameras") && parts[3] == QLatin1String("revoke")) {
    return revokeCamera(*principal, spaceId, parts[2], body);
  }
  if (parts.size() == 4 && parts[3] == QLatin1String("live-sessions")) {
    return createLiveSession(*principal, spaceId, parts[2], body);
  }
  if (parts.size() == 6 && parts[3] == QLatin1String("live-sessions") && parts[5] == QLatin1String("revoke")) {
    // A revocation carries no fields, and a body with content is refused rather than ignored.
    if (body != Json::object()) return spaceServiceRefusal(400, "invalid_request", "The body must be empty.");
    return revokeLiveSession(*principal, spaceId, parts[2], parts[4]);
  }
  return unknownSpaceEndpoint();
}

ServiceResponse SpaceCameraTestEndpoints::listSpaces(const AccountPrincipal &principal) {
  // Makes sure the home Space exists before the loop, so an account on its first visit finds at
  // least that one in its list.
  memberOf(hooks_.homeSpaceOf(principal.accountId), principal.accountId);
  Json list = Json::array();
  for (const auto &[id, space] : spaces_) {
    const auto member = space.members.find(principal.accountId);
    // Spaces of other accounts are skipped silently; the list does not hint that they exist.
    if (member == space.members.end()) continue;
    list.push_back(Json{{"id", id.toStdString()},
                        {"name", space.name.toStdString()},
                        {"timeZone", space.timeZone.toStdString()},
                        {"role", member->second.role.toStdString()},
                        {"membershipRevision", member->second.revision}});
  }
  return ServiceResponse{200, Json{{"spaces", list}}, {}};
}

ServiceResponse SpaceCameraTestEndpoints::cameraSnapshot(const AccountPrincipal &principal, const QString &spaceId) {
  // Must come before the test of spaces_, or the first request for an account's own home Space
  // would be answered with 404.
  const Member *member = memberOf(spaceId, principal.accountId);
  if (!spaces_.contains(spaceId)) return spaceServiceRefusal(404, "space_not_found", "No such Space.");
  if (!member) return spaceServiceRefusal(403, "access_denied", "Not a member of this Space.");
  // One time is used for the whole snapshot, so readiness, viewer counts and snapshotAtEpochMs
  // agree with each other.
  const qint64 now = hooks_.now();
  const Space &space = spaces_.at(spaceId);
  const bool owner = member->role == QLatin1String("owner");
  Json cameras = Json::array();
  for (const QString &cameraId : space.cameraOrder) {
    const Camera &camera = cameras_.at(cameraId);
    auto readiness = readinessAt(camera, now);
    // Only a revoked camera has no readiness, so this leaves revoked cameras out.
    if (!readiness) continue;
    // The owner gets an empty grant that is not read further down; permissions and ceiling come
    // from the role instead.
    const MemberCameraGrant grant = owner ? MemberCameraGrant{} : cameraGrantOf(spaceId, principal.accountId, cameraId);
    if (!owner && !grant.granted) continue;
    // Limits the count so that the free slots do not go below zero. If a test lowers the capacity
    // to 1 while two views run, the entry says 1 active and 0 free, not 2 and -1.
    const int active = std::min(activeSessions(cameraId, now), camera.viewerCapacity);
    const int free = camera.viewerCapacity - active;
    const QString ceiling = priorityCeilingOf(*member, spaceId, principal.accountId, cameraId);
    // A full camera offers a pre-emption only where a running view ranks below what this member may take.
    const bool preemptable = free == 0 && replaceableSession(cameraId, ceiling, now) != nullptr;
    // A full camera cannot take a viewer: it is reported unavailable.
    std::optional<qint64> readyUntil = *readiness == QLatin1String("ready") ? camera.readyUntilMs : std::nullopt;
    if (free == 0) {
      readiness = QStringLiteral("unavailable");
      readyUntil.reset();
    }
    Json permissions = owner ? Json::array({"live_view", "talk", "camera_control"}) : grant.permissions;
    Json entry{{"id", cameraId.toStdString()},
               {"name", camera.name.toStdString()},
               {"revision", camera.revision},
               {"permissions", std::move(permissions)},
               {"readiness", readiness->toStdString()},
               {"lastReadyAtEpochMs", camera.lastReadyAtMs ? Json(*camera.lastReadyAtMs) : Json(nullptr)},
               {"readyUntilEpochMs", readyUntil ? Json(*readyUntil) : Json(nullptr)},
               {"viewerCapacity", camera.viewerCapacity},
               {"activeViewerCount", active},
               {"availableViewerSlots", free},
               {"priorityCeiling", ceiling.toStdString()},
               {"priorityPreemptionAvailable", preemptable}};
    // Health is for the owner only, and the key is absent, not null, until the camera has some.
    if (owner && camera.health) entry["health"] = *camera.health;
    cameras.push_back(std::move(entry));
  }
  Json response = Json::object();
  response["space"] = Json{{"id", spaceId.toStdString()},
                           {"name", space.name.toStdString()},
                           {"timeZone", space.timeZone.toStdString()},
                           {"authRevision", space.authRevision}};
  response["membership"] = Json{{"role", member->role.toStdString()}, {"revision", member->revision}};
  response["cameras"] = std::move(cameras);
  response["snapshotAtEpochMs"] = now;
  return ServiceResponse{200, std::move(response), {}};
}

ServiceResponse SpaceCameraTestEndpoints::enrollCamera(const AccountPrincipal &principal, const QString &spaceId,
                                                       const Json &body) {
  // Rights and shape are checked before idempotent, so they apply to a repeated request too:
  // someone who is no longer the owner does not get the stored answer.
  const Member *member = memberOf(spaceId, principal.accountId);
  if (!spaces_.contains(spaceId)) return spaceServiceRefusal(404, "space_not_found", "No such Space.");
  if (!member || member->role != QLatin1String("owner")) {
    return spaceServiceRefusal(403, "access_denied", "Only the owner enrolls cameras.");
  }
  if (!hasExactKeys(body, {"idempotencyKey", "name", "deviceKey"})) {
    return spaceServiceRefusal(400, "invalid_request", "Unexpected request shape.");
  }
  const auto key = exactField<QString>(body, "idempotencyKey");
  const auto name = exactField<QString>(body, "name");
  if (!key || !name || name->isEmpty()) return spaceServiceRefusal(400, "invalid_request", "Bad enrollment.");
  // The key and duplicate checks run inside, on the first request only. Outside, the retry of a
  // successful enrollment would find its own key enrolled and be refused with 409 instead of
  // getting its 201 again.
  return idempotent("enroll:" + spaceId.toStdString(), *key, body, [&] {
    const Json &deviceKey = body["deviceKey"];
    QByteArray spki;
    QByteArray fingerprint;
    try {
      // Thrown only to share the handler below, so a wrong shape and a bad key get the same
      // answer.
      if (!hasExactKeys(deviceKey, {"publicKeySpki", "fingerprintSha256", "label"}))
        throw ControlPlaneProtocolException("x");
      // The key must decode to exactly 91 bytes and the fingerprint to 32.
      spki = decodeCanonicalBase64Url(exactField<QString>(deviceKey, "publicKeySpki").value_or(QString()), "x", 91);
      fingerprint =
          decodeCanonicalBase64Url(exactField<QString>(deviceKey, "fingerprintSha256").value_or(QString()), "x", 32);
      // Built for the checks in its constructor and dropped at once; the label is checked here but
      // not stored with the camera.
      ControlPlanePublicKeyInput(fingerprint, exactField<QString>(deviceKey, "label").value_or(QString()), spki);
    } catch (const ControlPlaneProtocolException &) {
      return spaceServiceRefusal(400, "invalid_public_key", "The camera key is not acceptable.");
    }
    for (const auto &[id, camera] : cameras_) {
      // Looks through the cameras of every Space, so a key serves one active camera at a time. A
      // revoked camera does not block its key, which may be enrolled again under a new camera id.
      if (!camera.revoked && camera.fingerprint == fingerprint) {
        return spaceServiceRefusal(409, "conflict", "This key is already enrolled.");
      }
    }
    const QString cameraId = spaceServiceIdentifier();
    Camera camera;
    camera.spaceId = spaceId;
    camera.accountId = principal.accountId;
    camera.name = *name;
    camera.deviceKeyId = spaceServiceIdentifier();
    camera.publicKeySpki = spki;
    camera.fingerprint = fingerprint;
    cameras_[cameraId] = camera;
    // at() finds the Space because its existence was checked before idempotent was entered.
    spaces_.at(spaceId).cameraOrder.push_back(cameraId);
    return ServiceResponse{201,
                           Json{{"cameraId", cameraId.toStdString()},
                                {"deviceKeyId", camera.deviceKeyId.toStdString()},
                                {"spaceId", spaceId.toStdString()},
                                {"name", name->toStdString()},
                                {"revision", camera.revision}},
                           {}};
  });
}

// Revokes against the revision the owner last saw, so a decision based on an outdated view is
// refused. It needs no idempotency key, because the revision itself shows whether a request is a
// repeat.
ServiceResponse SpaceCameraTestEndpoints::revokeCamera(const AccountPrincipal &principal, const QString &spaceId,
                                                       const QString &cameraId, const Json &body) {
  const Member *member = memberOf(spaceId, principal.accountId);
  if (!spaces_.contains(spaceId)) return spaceServiceRefusal(404, "space_not_found", "No such Space.");
  if (!member || member->role != QLatin1String("owner")) {
    return spaceServiceRefusal(403, "access_denied", "Only the owner revokes cameras.");
  }
  const auto expected = exactField<qint64>(body, "expectedCameraRevision");
  if (!hasExactKeys(body, {"expectedCameraRevision"}) || !expected) {
    return spaceServiceRefusal(400, "invalid_request", "Unexpected request shape.");
  }
  const auto found = cameras_.find(cameraId);
  // A camera of another Space is answered like one that does not exist, so an owner learns nothing
  // about it.
  if (found == cameras_.end() || found->second.spaceId != spaceId) {
    return spaceServiceRefusal(404, "invalid_request", "No such camera.");
  }
  Camera &camera = found->second;
  bool replayed = false;
  // Revoking at revision 3 leaves the camera revoked at 4. A retry with 3 finds 4 == 3 + 1 and
  // succeeds as replayed; a request with 4 is refused as stale, although the camera is revoked.
  if (camera.revoked && camera.revision == *expected + 1) {
    replayed = true;
  } else if (camera.revoked || camera.revision != *expected) {
    return spaceServiceRefusal(409, "stale_camera_revision", "The camera changed.");
  } else {
    camera.revoked = true;
    ++camera.revision;
    // Its views and tokens end in the same step as the camera. They are marked and kept, so later
    // lookups still find a record that says so.
    for (auto &[id, session] : sessions_) {
      if (session.cameraId == cameraId) session.state = QStringLiteral("revoked");
    }
    for (auto &[token, record] : cameraTokens_) {
      if (record.cameraId == cameraId) record.cancelled = true;
    }
    // Called on the first revocation only, not on a replay, and after the camera, its views and
    // its tokens are marked, so the callback sees the finished state.
    if (cameraRevoked_) cameraRevoked_(spaceId, cameraId);
  }
  return ServiceResponse{200,
                         Json{{"spaceId", spaceId.toStdString()},
                              {"cameraId", cameraId.toStdString()},
                              {"status", "revoked"},
                              {"cameraRevision", camera.revision},
                              {"replayed", replayed}},
                         {}};
}

// Everything a server keeps across a restart: Spaces and their cameras with their ready leases, open
// camera challenges, camera presence and connection tokens, live sessions in creation order with the
// answers and credentials they handed out, and the stored answers of idempotent requests. Keys added
// after the first shape ("challenges" and on) are optional, so an older state folder still restores.
Json SpaceCameraTestEndpoints::state() const {
  namespace field = service_state;
  Json spaces = Json::object();
  for (const auto &[id, space] : spaces_) {
    Json members = Json::object();
    for (const auto &[accountId, member] : space.members) {
      members[field::text(accountId)] = Json{{"role", field::text(member.role)}, {"revision", member.revision}};
    }
    // An array, because the order carries meaning: it is the order in which cameras are listed.
    Json order = Json::array();
    for (const QString &cameraId : space.cameraOrder) order.push_back(field::text(cameraId));
    spaces[field::text(id)] = Json{{"name", field::text(space.name)},
                                   {"timeZone", field::text(space.timeZone)},
                                   {"authRevision", space.authRevision},
                                   {"members", std::move(members)},
                                   {"cameraOrder", std::move(order)}};
  }
  Json cameras = Json::object();
  for (const auto &[id, camera] : cameras_) {
    Json entry{{"spaceId", field::text(camera.spaceId)},
               {"accountId", field::text(camera.accountId)},
               {"name", field::text(camera.name)},
               {"revision", camera.revision},
               {"deviceKeyId", field::text(camera.deviceKeyId)},
               {"publicKeySpki", field::bytes(camera.publicKeySpki)},
               {"fingerprint", field::bytes(camera.fingerprint)},
               {"revoked", camera.revoked},
               {"viewerCapacity", camera.viewerCapacity}};
    // The three optional values are written only when present, and restoreState takes a missing
    // key as no value. A null here would fail to read back as a number.
    if (camera.lastReadyAtMs) entry["lastReadyAtMs"] = *camera.lastReadyAtMs;
    if (camera.readyUntilMs) entry["readyUntilMs"] = *camera.readyUntilMs;
    if (camera.health) entry["health"] = *camera.health;
    cameras[field::text(id)] = std::move(entry);
  }
  Json challenges = Json::object();
  for (const auto &[id, challenge] : challenges_) {
    challenges[field::text(id)] =
        Json{{"cameraId", field::text(challenge.cameraId)}, {"action", field::text(challenge.action)},
             {"nonce", field::bytes(challenge.nonce)},      {"transcript", field::bytes(challenge.transcript)},
             {"expiresAtMs", challenge.expiresAtMs},        {"used", challenge.used}};
  }
  Json tokens = Json::object();
  for (const auto &[token, record] : cameraTokens_) {
    tokens[field::text(token)] = Json{{"cameraId", field::text(record.cameraId)},
                                      {"connection", record.connection},
                                      {"expiresAtMs", record.expiresAtMs},
                                      {"cancelled", record.cancelled}};
  }
  Json sessions = Json::object();
  for (const auto &[id, session] : sessions_) {
    sessions[field::text(id)] = Json{{"spaceId", field::text(session.spaceId)},
                                     {"cameraId", field::text(session.cameraId)},
                                     {"viewerAccountId", field::text(session.viewerAccountId)},
                                     {"viewerDeviceKeyId", field::text(session.viewerDeviceKeyId)},
                                     {"priority", field::text(session.priority)},
                                     {"mode", field::text(session.mode)},
                                     {"permissions", session.permissions},
                                     {"state", field::text(session.state)},
                                     {"expiresAtMs", session.expiresAtMs},
                                     {"claimedByToken", field::text(session.claimedByToken)},
                                     {"cameraAnswer", session.cameraAnswer},
                                     {"viewerCredential", field::text(session.viewerCredential)},
                                     {"cameraCredential", field::text(session.cameraCredential)},
                                     {"mediaPolicy", session.mediaPolicy},
                                     {"endReason", field::text(session.endReason)}};
  }
  // Kept beside the sessions, whose object is keyed by id and does not record which came first;
  // replaceableSession needs that order to pick the oldest.
  Json sessionOrder = Json::array();
  for (const QString &id : sessionOrder_) sessionOrder.push_back(field::text(id));
  Json answers = Json::object();
  for (const auto &[slot, answer] : answers_) {
    answers[slot] = Json{{"requestText", answer.requestText}, {"response", field::response(answer.response)}};
  }
  // These names are read back by restoreState, so a change here needs its counterpart there.
  // relaySecret_ is drawn in the constructor and is not part of this state.
  return Json{{"spaces", std::move(spaces)},         {"cameras", std::move(cameras)},
              {"challenges", std::move(challenges)}, {"cameraTokens", std::move(tokens)},
              {"sessions", std::move(sessions)},     {"sessionOrder", std::move(sessionOrder)},
              {"answers", std::move(answers)}};
}

// Reads everything into local maps and replaces the members only at the end. A missing key, a
// wrong type or a failed check throws before that point and leaves the running state as it was.
void SpaceCameraTestEndpoints::restoreState(const Json &state, ServiceStateLayout layout) {
  namespace field = service_state;
  std::map<QString, Space> spaces;
  std::map<QString, Camera> cameras;
  std::map<QString, CameraChallenge> challenges;
  std::map<QString, CameraToken> tokens;
  std::map<QString, LiveSession> sessions;
  std::vector<QString> sessionOrder;
  std::map<std::string, StoredAnswer> answers;
  // "spaces" decides for the cameras as well: once it is read, "cameras" must be there too, or
  // at() throws. "sessions" and "sessionOrder" go together in the same way.
  if (keptKey(state, layout, "spaces")) {
    for (const auto &[id, entry] : state.at("spaces").items()) {
      Space space;
      space.name = field::readText(entry, "name");
      space.timeZone = field::readText(entry, "timeZone");
      space.authRevision = entry.at("authRevision").get<qint64>();
      for (const auto &[accountId, member] : entry.at("members").items()) {
        space.members[QString::fromStdString(accountId)] =
            Member{field::readText(member, "role"), member.at("revision").get<qint64>()};
      }
      for (const Json &cameraId : entry.at("cameraOrder")) {
        space.cameraOrder.push_back(QString::fromStdString(cameraId.get<std::string>()));
      }
      spaces[QString::fromStdString(id)] = std::move(space);
    }
    for (const auto &[id, entry] : state.at("cameras").items()) {
      Camera camera;
      camera.spaceId = field::readText(entry, "spaceId");
      camera.accountId = field::readText(entry, "accountId");
      camera.name = field::readText(entry, "name");
      camera.revision = entry.at("revision").get<qint64>();
      camera.deviceKeyId = field::readText(entry, "deviceKeyId");
      camera.publicKeySpki = field::readBytes(entry, "publicKeySpki");
      camera.fingerprint = field::readBytes(entry, "fingerprint");
      camera.revoked = entry.at("revoked").get<bool>();
      // The earlier layouts kept the service's former default of two for every camera, which its live
      // runtime never was: such a camera serves the viewers a Space camera serves.
      camera.viewerCapacity =
          layout == ServiceStateLayout::current ? entry.at("viewerCapacity").get<int>() : kViewerCapacity;
      // Capacity bounds the active count and the free slots in cameraSnapshot, so a value outside
      // 1 to kViewerCapacity is refused here and does not reach that sum.
      if (camera.viewerCapacity < 1 || camera.viewerCapacity > kViewerCapacity) {
        throw std::runtime_error("A camera's viewer capacity cannot be read.");
      }
      if (entry.contains("lastReadyAtMs")) camera.lastReadyAtMs = entry.at("lastReadyAtMs").get<qint64>();
      if (entry.contains("readyUntilMs")) camera.readyUntilMs = entry.at("readyUntilMs").get<qint64>();
      if (entry.contains("health")) camera.health = entry.at("health");
      cameras[QString::fromStdString(id)] = std::move(camera);
    }
  }
  if (keptKey(state, layout, "challenges")) {
    for (const auto &[id, entry] : state.at("challenges").items()) {
      // The values are assigned by position, so they must stay in the order in which the struct
      // declares its fields; the same holds for CameraToken, Member and StoredAnswer.
      challenges[QString::fromStdString(id)] =
          CameraChallenge{field::readText(entry, "cameraId"),    field::readText(entry, "action"),
                          field::readBytes(entry, "nonce"),      field::readBytes(entry, "transcript"),
                          entry.at("expiresAtMs").get<qint64>(), entry.at("used").get<bool>()};
    }
  }
  if (keptKey(state, layout, "cameraTokens")) {
    for (const auto &[token, entry] : state.at("cameraTokens").items()) {
      tokens[QString::fromStdString(token)] =
          CameraToken{field::readText(entry, "cameraId"), entry.at("connection").get<bool>(),
                      entry.at("expiresAtMs").get<qint64>(), entry.at("cancelled").get<bool>()};
    }
  }
  if (keptKey(state, layout, "sessions")) {
    for (const auto &[id, entry] : state.at("sessions").items()) {
      LiveSession session;
      session.spaceId = field::readText(entry, "spaceId");
      session.cameraId = field::readText(entry, "cameraId");
      session.viewerAccountId = field::readText(entry, "viewerAccountId");
      session.viewerDeviceKeyId = field::readText(entry, "viewerDeviceKeyId");
      session.priority = field::readText(entry, "priority");
      session.mode = field::readText(entry, "mode");
      session.permissions = entry.at("permissions");
      session.state = field::readText(entry, "state");
      session.expiresAtMs = entry.at("expiresAtMs").get<qint64>();
      session.claimedByToken = field::readText(entry, "claimedByToken");
      session.cameraAnswer = entry.at("cameraAnswer");
      session.viewerCredential = field::readText(entry, "viewerCredential");
      session.cameraCredential = field::readText(entry, "cameraCredential");
      session.mediaPolicy = entry.at("mediaPolicy");
      session.endReason = field::readText(entry, "endReason");
      sessions[QString::fromStdString(id)] = std::move(session);
    }
    // Read with the sessions and compared with them further down, once both are complete.
    for (const Json &id : state.at("sessionOrder")) {
      sessionOrder.push_back(QString::fromStdString(id.get<std::string>()));
    }
  }
  if (keptKey(state, layout, "answers")) {
    for (const auto &[slot, entry] : state.at("answers").items()) {
      answers[slot] =
          StoredAnswer{entry.at("requestText").get<std::string>(), field::readResponse(entry.at("response"))};
    }
  }
  // The handlers look these up without a check: a record naming a camera or session the state does
  // not hold is another shape.
  const auto requireCamera = [&](const QString &cameraId) {
    // Looks in the maps just read, not in the members. Revoked cameras are still in that map, so
    // records that name them pass.
    if (!cameras.contains(cameraId)) throw std::runtime_error("A Space record names an unknown camera.");
  };
  for (const auto &[id, space] : spaces) {
    for (const QString &cameraId : space.cameraOrder) requireCamera(cameraId);
  }
  for (const auto &[id, challenge] : challenges) requireCamera(challenge.cameraId);
  for (const auto &[token, record] : tokens) requireCamera(record.cameraId);
  for (const auto &[id, session] : sessions) requireCamera(session.cameraId);
  // An id in the order that has no session would make sessions_.at throw later, in the middle of a
  // live request.
  if (sessionOrder.size() != sessions.size() ||
      !std::all_of(sessionOrder.begin(), sessionOrder.end(),
                   [&](const QString &id) { return sessions.contains(id); })) {
    throw std::runtime_error("The live session order does not match the sessions.");
  }
  // Nothing before this line has touched the members. A group whose key was not read is still
  // empty here, so it clears what the object held instead of leaving a mix of old and new records.
  spaces_ = std::move(spaces);
  cameras_ = std::move(cameras);
  challenges_ = std::move(challenges);
  cameraTokens_ = std::move(tokens);
  sessions_ = std::move(sessions);
  sessionOrder_ = std::move(sessionOrder);
  answers_ = std::move(answers);
}

// This call and the next two work on one kept copy in committedRecords_: what counts as changed,
// and what is put back, depends on when keepCommittedRecords last ran.
bool SpaceCameraTestEndpoints::recordsChanged() { return committedRecords_.differ(records()); }
void SpaceCameraTestEndpoints::keepCommittedRecords() { committedRecords_.keep(records()); }
void SpaceCameraTestEndpoints::putBackCommittedRecords() { committedRecords_.putBack(records()); }

}  // namespace qf::testing
