/*
 * Keeps each Space's motion alerts and answers two requests: a camera's signed publish and a
 * member's paged feed. A counter per Space gives every new or changed alert the next position, and
 * the cursors handed to viewers are that position in encoded form. Each list stays sorted by
 * position, which paging and restoring both depend on. Visibility is judged at read time from
 * roles, grants and clip access, so nothing about a viewer is stored with an alert. Alerts and
 * counters are saved and restored together.
 */
#include "control_plane_service/motion_alert_test_endpoints.h"

#include "control_plane_service/control_plane_test_service.h"
#include "control_plane_service/encrypted_event_media_test_endpoints.h"
#include "control_plane_service/encrypted_event_media_test_wire.h"
#include "control_plane_service/service_state_store.h"
#include "core/secure_random_bytes.h"
#include "security/identity/control_plane_signature.h"

#include <QUrlQuery>
#include <QtEndian>

#include <algorithm>
#include <stdexcept>

namespace qf::testing {
namespace {

namespace wire = event_media_wire;

// Must match the audience a camera sends, which is also part of what it signs.
constexpr const char *kMotionAudience = "quillfence-motion-alerts";

// Big-endian bytes make the cursor the same on every platform: position 258 becomes six zero
// bytes, then 1 and 2.
QString cursorText(qint64 position) {
  char bytes[8];
  qToBigEndian<qint64>(position, bytes);
  return wire::encoded(QByteArray(bytes, 8));
}

// Reverses cursorText. Counters are raised before use, so the first position is 1, and zero or a
// negative number cannot be a cursor that was handed out.
std::optional<qint64> positionOf(const QString &text) {
  const auto bytes = wire::base64Url(text, 8);
  if (!bytes) return std::nullopt;
  const qint64 position = qFromBigEndian<qint64>(bytes->constData());
  if (position <= 0) return std::nullopt;
  return position;
}

Json alertJson(const MotionAlertTestEndpoints::Alert &alert) {
  // Stays null for an alert without a clip, so the key is present in either case.
  Json media = nullptr;
  if (alert.encryptedMedia) {
    media = Json{{"assetId", alert.encryptedMedia->first.toStdString()},
                 {"availableAtEpochMs", alert.encryptedMedia->second}};
  }
  return Json{{"alertId", alert.alertId.toStdString()},
              {"cameraId", alert.cameraId.toStdString()},
              {"cameraRevision", alert.cameraRevision},
              {"occurredAtEpochMs", alert.occurredAtMs},
              {"recordedAtEpochMs", alert.recordedAtMs},
              {"cursor", cursorText(alert.position).toStdString()},
              {"encryptedMedia", media}};
}

}  // namespace

MotionAlertTestEndpoints::MotionAlertTestEndpoints(ControlPlaneTestService &service, SpaceCameraTestEndpoints &spaces)
    : service_(service), spaces_(spaces) {}

// Looks up without creating an entry, and gives a shared empty list for an unknown Space. The
// reference points at the live list, so it must not be held across a change to that Space's
// alerts.
const std::vector<MotionAlertTestEndpoints::Alert> &MotionAlertTestEndpoints::alertsOf(const QString &spaceId) const {
  static const std::vector<Alert> none;
  const auto found = alerts_.find(spaceId);
  return found == alerts_.end() ? none : found->second;
}

// Matches by alert id alone and replaces a clip that is already there, moving the alert again. An
// unknown alert id changes no alert.
void MotionAlertTestEndpoints::attachEncryptedMedia(const QString &spaceId, const QString &alertId,
                                                    const QString &assetId, qint64 availableAtMs) {
  std::vector<Alert> &stored = alerts_[spaceId];
  const auto found =
      std::find_if(stored.begin(), stored.end(), [&](const Alert &alert) { return alert.alertId == alertId; });
  if (found != stored.end()) attach(spaceId, found, assetId, availableAtMs);
}

// Stricter than attachEncryptedMedia: camera and event-key digest must match too, and the alert
// must have no clip yet. Committing the same clip again therefore neither replaces it nor moves
// the alert to a new position. A mismatch is passed over without a result to the caller.
void MotionAlertTestEndpoints::attachCommittedMedia(const QString &spaceId, const QString &cameraId,
                                                    const QString &alertId, const QString &assetId,
                                                    const QByteArray &eventKeyDigest, qint64 availableAtMs) {
  std::vector<Alert> &stored = alerts_[spaceId];
  const auto found = std::find_if(stored.begin(), stored.end(), [&](const Alert &alert) {
    return alert.alertId == alertId && alert.cameraId == cameraId && !alert.encryptedMedia &&
           alert.eventKeyDigest == eventKeyDigest;
  });
  if (found != stored.end()) attach(spaceId, found, assetId, availableAtMs);
}

// Adds alerts directly, without a signed publish, so the time window does not apply and
// publishCount_ stays as it was. The transcript is left empty.
void MotionAlertTestEndpoints::addBacklog(const QString &spaceId, const QString &cameraId, int count,
                                          qint64 spacingMs) {
  std::vector<Alert> &stored = alerts_[spaceId];
  const qint64 now = service_.nowEpochMs();
  for (int index = 0; index < count; ++index) {
    Alert alert;
    alert.alertId = wire::encoded(secureRandomBytes(16));
    alert.cameraId = cameraId;
    alert.cameraRevision = spaces_.cameraRevision(cameraId);
    // Oldest first, the last one at now: a count of 3 with spacing 1000 gives now-2000, now-1000
    // and now.
    alert.occurredAtMs = now - (count - 1 - index) * spacingMs;
    // Dating the receipt back as well makes maySee judge each alert by the grant held at that past
    // time.
    alert.recordedAtMs = alert.occurredAtMs;
    alert.position = ++nextPosition_[spaceId];
    // Random, so a later publish will not be taken for a replay of this alert.
    alert.eventKeyDigest = secureRandomBytes(32);
    stored.push_back(std::move(alert));
  }
}

// An alert that gains its clip comes again in the feed, as a change after every cursor handed out so
// far: it takes the Space's next position, so a viewer that already paged past it reads it again,
// now with its clip, instead of keeping it as metadata only.
void MotionAlertTestEndpoints::attach(const QString &spaceId, std::vector<Alert>::iterator alert,
                                      const QString &assetId, qint64 availableAtMs) {
  std::vector<Alert> &stored = alerts_[spaceId];
  // Copied first, because the erase below invalidates the iterator, which must point into this
  // same Space's list.
  Alert changed = *alert;
  changed.encryptedMedia = std::make_pair(assetId, availableAtMs);
  changed.position = ++nextPosition_[spaceId];
  // Moving the alert to the end keeps the list sorted by position. With positions 1, 2 and 3, a
  // clip for the second leaves 1, 3 and 4.
  stored.erase(alert);
  stored.push_back(std::move(changed));
}

// Routes by the number of path parts and the fixed words from the fifth on; the first three parts
// are not compared here. The HTTP method is left to feed and publish to check.
ServiceResponse MotionAlertTestEndpoints::handle(const ServiceRequest &request) {
  const QString target = request.path.section(QLatin1Char('?'), 0, 0);
  const QString query = request.path.section(QLatin1Char('?'), 1);
  // Skipping empty parts drops the one before the leading slash, so the Space id is at index 3.
  const QStringList parts = target.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  // "v1", "control-plane", "spaces", <space>, then "motion-alerts" or "cameras", <camera>, "motion-alerts".
  if (parts.size() == 5 && parts[4] == QLatin1String("motion-alerts")) return feed(request, parts[3], query);
  if (parts.size() == 7 && parts[4] == QLatin1String("cameras") && parts[6] == QLatin1String("motion-alerts")) {
    return publish(request, parts[3], parts[5]);
  }
  return wire::refusal(404, "invalid_request");
}

// Closed by default: a member sees a camera's alerts only through an active grant of it, and of those
// only the alerts raised while it held the grant: none from before it joined or while it was revoked.
// An alert counts as raised then when the service took it within the span and it occurred no earlier
// than the camera's clock may be off from the service's; one that a camera delivers late, after its
// member was admitted again, stays with the time it occurred.
bool MotionAlertTestEndpoints::maySee(const QString &spaceId, const QString &accountId, const Alert &alert) const {
  const auto role = spaces_.memberRole(spaceId, accountId);
  if (!role) return false;
  // An owner needs no grant and sees alerts from any time.
  if (*role == QLatin1String("owner")) return true;
  const auto grant = spaces_.cameraGrantOf(spaceId, accountId, alert.cameraId);
  if (!grant.granted) return false;
  // The time of receipt picks the span in which the grant was held; no span at that moment hides
  // the alert.
  const auto span = grant.spanAt(alert.recordedAtMs);
  // The allowance applies to the start only. If the skew were two minutes and the span began at
  // 10:00, an alert from 9:58 would show and one from 9:57 would not.
  return span && alert.occurredAtMs >= span->first - kMaxSkewMs;
}

// Decides only whether the clip is named. When this is false, feed still lists the alert, unless
// the reader asked for alerts with clips only.
bool MotionAlertTestEndpoints::shownClipOf(const QString &spaceId, const QString &accountId, const QString &deviceKeyId,
                                           const std::pair<QString, qint64> &media) const {
  EncryptedEventMediaTestEndpoints &clips = service_.eventMedia();
  // A stand-in clip a test attached, of which the media group holds no record, is named as attached.
  if (clips.assetState(media.first).isEmpty()) return true;
  return clips.mayOpenClip(spaceId, accountId, deviceKeyId, media.first);
}

// Checks run from shape to camera, then origin, revision, signature, replay and time, and nothing
// is stored until all have passed. An alert sent again gets its first id back instead of a second
// entry, so a camera can repeat a request whose answer it lost.
ServiceResponse MotionAlertTestEndpoints::publish(const ServiceRequest &request, const QString &spaceId,
                                                  const QString &cameraId) {
  Json body;
  if (auto refused = refuseUnlessJsonPost(request, body)) return *refused;
  const auto revision = wire::integer(body, "cameraRevision");
  const auto deviceKeyId = wire::text(body, "deviceKeyId");
  const auto digest = wire::bytes(body, "eventKeyDigestSha256", 32);
  const auto occurredAt = wire::integer(body, "occurredAtEpochMs");
  const auto origin = wire::text(body, "origin");
  const auto audience = wire::text(body, "audience");
  // The signature must be present here but is read later, so a malformed one is answered with 401,
  // not 400.
  if (!hasExactKeys(body, {"cameraRevision", "deviceKeyId", "eventKeyDigestSha256", "occurredAtEpochMs", "origin",
                           "audience", "signature"}) ||
      !revision || !deviceKeyId || !digest || !occurredAt || !origin || !audience) {
    return wire::badRequest();
  }
  const auto camera = spaces_.cameraKey(spaceId, cameraId);
  if (!camera) return wire::refusal(403, "access_denied");
  if (*origin != service_.origin() || *audience != QLatin1String(kMotionAudience)) return wire::badRequest();
  // A request made for an earlier camera revision or another device key is a conflict, answered
  // before the signature is checked.
  if (*revision != camera->revision || *deviceKeyId != camera->deviceKeyId) {
    return wire::refusal(409, "motion_alert_conflict");
  }
  // The camera must sign exactly these fields in this order. The bytes are also stored and
  // compared for replays, so changing the layout would break signatures and turn repeats of saved
  // alerts into conflicts.
  const QByteArray transcript = wire::Transcript("quillfence-motion-alert-publish-v1")
                                    .id(spaceId)
                                    .id(cameraId)
                                    .int64(*revision)
                                    .id(*deviceKeyId)
                                    .raw(*digest)
                                    .int64(*occurredAt)
                                    .text(*origin)
                                    .text(*audience)
                                    .bytes();
  const auto signature = wire::bytes(body, "signature", 64);
  if (!signature || !verifyControlPlaneRawLowSP256Signature(transcript, camera->publicKeySpki, *signature)) {
    return wire::refusal(401, "authentication_failed");
  }
  const qint64 now = service_.nowEpochMs();
  std::vector<Alert> &stored = alerts_[spaceId];
  for (const Alert &alert : stored) {
    // Within a Space, camera and event-key digest together identify one event.
    if (alert.cameraId != cameraId || alert.eventKeyDigest != *digest) continue;
    // The same event with any other signed field, such as a different time, is a conflict. The
    // signature is not in the transcript, so a fresh signature over the same fields still counts
    // as a replay.
    if (alert.transcript != transcript) return wire::refusal(409, "motion_alert_conflict");
    Json answer = alertJson(alert);
    // A publish answer does not carry clip details, even if one was attached since. The cursor
    // does show the alert's current position, which attaching a clip has moved.
    answer.erase("encryptedMedia");
    answer["spaceId"] = spaceId.toStdString();
    answer["replayed"] = true;
    return ServiceResponse{201, answer, {}};
  }
  // Comes after the replay check, so repeating an accepted alert works even once it is too old to
  // be new. The future bound is inclusive; an alert exactly kMaxAgeMs old is refused.
  if (*occurredAt > now + kMaxSkewMs || *occurredAt <= now - kMaxAgeMs) return wire::badRequest();
  // Counts accepted new alerts only, not replays or refusals.
  ++publishCount_;
  Alert alert;
  alert.alertId = wire::encoded(secureRandomBytes(16));
  alert.cameraId = cameraId;
  alert.cameraRevision = *revision;
  alert.occurredAtMs = *occurredAt;
  // Receipt is never recorded before the event. If the camera's clock runs ahead, with now at 1000
  // and the event at 1200, 1200 is recorded.
  alert.recordedAtMs = std::max(now, *occurredAt);
  alert.position = ++nextPosition_[spaceId];
  alert.transcript = transcript;
  alert.eventKeyDigest = *digest;
  // Stored as a copy, since the answer below still reads this alert.
  stored.push_back(alert);
  Json answer{{"alertId", alert.alertId.toStdString()},
              {"spaceId", spaceId.toStdString()},
              {"cameraId", cameraId.toStdString()},
              {"cameraRevision", alert.cameraRevision},
              {"occurredAtEpochMs", alert.occurredAtMs},
              {"recordedAtEpochMs", alert.recordedAtMs},
              {"cursor", cursorText(alert.position).toStdString()},
              {"replayed", false}};
  return ServiceResponse{201, answer, {}};
}

// Lists what this account and device may see after the given cursor, in position order. Membership
// alone opens the feed; a member without grants gets an empty list, not a refusal.
ServiceResponse MotionAlertTestEndpoints::feed(const ServiceRequest &request, const QString &spaceId,
                                               const QString &query) {
  if (request.method != "GET") return wire::refusal(404, "invalid_request");
  const auto principal = request.bearer ? service_.principalOfToken(*request.bearer) : std::nullopt;
  if (!principal) return wire::refusal(401, "authentication_failed");
  if (!spaces_.memberRole(spaceId, principal->first)) return wire::refusal(403, "access_denied");
  const QUrlQuery parameters(query);
  std::optional<qint64> after;
  if (parameters.hasQueryItem(QStringLiteral("after"))) {
    after = positionOf(parameters.queryItemValue(QStringLiteral("after")));
    // An unreadable cursor is refused rather than treated as none, which would restart the reader
    // from the first alert.
    if (!after) return wire::badRequest();
  }
  bool ok = false;
  const int limit = parameters.queryItemValue(QStringLiteral("limit")).toInt(&ok);
  // The limit is required: a missing one reads as empty text, fails to parse and is refused like 0
  // or 101.
  if (!ok || limit < 1 || limit > 100) return wire::badRequest();
  const bool mediaOnly = parameters.queryItemValue(QStringLiteral("encryptedMediaOnly")) == QLatin1String("true");
  Json list = Json::array();
  // Starts at the caller's own cursor, so an empty page hands the same one back. It is null only
  // if no cursor came in and nothing was listed.
  std::optional<qint64> last = after;
  for (const Alert &alert : alertsOf(spaceId)) {
    // Only listed alerts count toward the limit, so hidden ones do not shorten a page while more
    // visible ones follow.
    if (static_cast<int>(list.size()) >= limit) break;
    if ((after && alert.position <= *after) || !maySee(spaceId, principal->first, alert)) continue;
    // A clip is named only to a device that could open it: to any other the alert is metadata only.
    Alert shown = alert;
    // Works on the copy, so hiding the clip from this reader leaves the stored alert as it is.
    if (shown.encryptedMedia && !shownClipOf(spaceId, principal->first, principal->second, *shown.encryptedMedia)) {
      shown.encryptedMedia.reset();
    }
    // Tested after the clip may have been removed, so this filter does not reveal that an alert
    // has a clip the device cannot open.
    if (mediaOnly && !shown.encryptedMedia) continue;
    list.push_back(alertJson(shown));
    // Moves only for listed alerts. With 5 listed and 6 hidden the cursor stays at 5, so 6 is
    // looked at again on the next read.
    last = alert.position;
  }
  Json answer{{"spaceId", spaceId.toStdString()},
              {"alerts", list},
              {"nextCursor", last ? Json(cursorText(*last).toStdString()) : Json(nullptr)}};
  return ServiceResponse{200, answer, {}};
}

// Alerts and counter go together. Only the account's home Space is cleared; alerts in other Spaces
// stay. Should the same Space id be used again, positions start at 1.
void MotionAlertTestEndpoints::eraseAccount(const ServiceErasedAccount &account) {
  alerts_.erase(account.homeSpaceId);
  nextPosition_.erase(account.homeSpaceId);
}

// Every Space's alerts in arrival order with their transcripts and event-key digests (replays and
// conflicts are judged against them after a restart), and the Space's last cursor position, so a
// cursor handed out before the restart still pages from the same place and none is issued twice.
Json MotionAlertTestEndpoints::state() const {
  namespace field = service_state;
  Json alerts = Json::object();
  for (const auto &[spaceId, stored] : alerts_) {
    Json list = Json::array();
    for (const Alert &alert : stored) {
      Json entry{
          {"alertId", field::text(alert.alertId)},        {"cameraId", field::text(alert.cameraId)},
          {"cameraRevision", alert.cameraRevision},       {"occurredAtMs", alert.occurredAtMs},
          {"recordedAtMs", alert.recordedAtMs},           {"position", alert.position},
          {"transcript", field::bytes(alert.transcript)}, {"eventKeyDigest", field::bytes(alert.eventKeyDigest)}};
      // The key is left out when there is no clip, and restoreState tests for its presence.
      if (alert.encryptedMedia) {
        entry["encryptedMedia"] = Json{{"assetId", field::text(alert.encryptedMedia->first)},
                                       {"availableAtMs", alert.encryptedMedia->second}};
      }
      list.push_back(std::move(entry));
    }
    alerts[field::text(spaceId)] = std::move(list);
  }
  Json positions = Json::object();
  // Counters are saved on their own because an alert's move can leave gaps, and a Space may have a
  // counter but no alerts.
  for (const auto &[spaceId, position] : nextPosition_) positions[field::text(spaceId)] = position;
  return Json{{"alerts", std::move(alerts)}, {"nextPosition", std::move(positions)}};
}

// Reads into local maps and replaces the members only at the end, so a missing field or bad
// position throws with the present alerts untouched. If keptKey answers false, both maps end up
// empty.
void MotionAlertTestEndpoints::restoreState(const Json &state, ServiceStateLayout layout) {
  namespace field = service_state;
  std::map<QString, std::vector<Alert>> alerts;
  std::map<QString, qint64> positions;
  if (keptKey(state, layout, "alerts")) {
    // Counters are read first because each alert below is checked against its Space's counter.
    for (const auto &[spaceId, entry] : state.at("nextPosition").items()) {
      positions[QString::fromStdString(spaceId)] = entry.get<qint64>();
    }
    for (const auto &[spaceId, list] : state.at("alerts").items()) {
      const QString space = QString::fromStdString(spaceId);
      std::vector<Alert> &stored = alerts[space];
      for (const Json &entry : list) {
        Alert alert;
        alert.alertId = field::readText(entry, "alertId");
        alert.cameraId = field::readText(entry, "cameraId");
        alert.cameraRevision = entry.at("cameraRevision").get<qint64>();
        alert.occurredAtMs = entry.at("occurredAtMs").get<qint64>();
        alert.recordedAtMs = entry.at("recordedAtMs").get<qint64>();
        alert.position = entry.at("position").get<qint64>();
        alert.transcript = field::readBytes(entry, "transcript");
        alert.eventKeyDigest = field::readBytes(entry, "eventKeyDigest");
        if (entry.contains("encryptedMedia")) {
          const Json &media = entry.at("encryptedMedia");
          alert.encryptedMedia =
              std::make_pair(field::readText(media, "assetId"), media.at("availableAtMs").get<qint64>());
        }
        // The feed pages by position in arrival order, and a new alert takes the next position.
        const qint64 previous = stored.empty() ? 0 : stored.back().position;
        const auto next = positions.find(space);
        // Positions 1, 3 and 4 with a counter of 4 pass; 1, 3 and 3 fail, and so does a counter of
        // 3, which would issue 4 a second time. Starting from 0 also rejects positions below 1.
        if (alert.position <= previous || next == positions.end() || next->second < alert.position) {
          throw std::runtime_error("Motion alert positions are out of order.");
        }
        stored.push_back(std::move(alert));
      }
    }
  }
  alerts_ = std::move(alerts);
  nextPosition_ = std::move(positions);
}

// Compares the present records with the ones keepCommittedRecords last handed over, so that call
// has to follow a commit for this answer to mean changes since then.
bool MotionAlertTestEndpoints::recordsChanged() { return committedRecords_.differ(records()); }
void MotionAlertTestEndpoints::keepCommittedRecords() { committedRecords_.keep(records()); }
void MotionAlertTestEndpoints::putBackCommittedRecords() { committedRecords_.putBack(records()); }

}  // namespace qf::testing
