/*
 * Turns household sharing operations into single HTTP requests and their answers into checked
 * records. The coroutines share one sequence: check the session and arguments, build the path and
 * any JSON body, await the client, parse the answer and hold it against what was asked.
 * Identifiers are joined into paths as they stand, so their checks must come before the path is
 * built. Arguments other than the client are taken by value, because they are still needed after
 * the suspension, when a caller's temporaries may be gone. A failed check travels as an exception
 * inside the returned task and appears when that task is awaited.
 */
#include "network/household/control_plane_sharing_endpoints.h"

#include "network/household/account_invitation_transfer_payload.h"
#include "network/household/control_plane_sharing_answers.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"

namespace qf {
namespace {

// One below the top revision, because a successful change must answer with expected + 1. An
// expected 2,147,483,646 still has the successor 2,147,483,647; one higher would have none in
// range.
constexpr qint64 kMaxExpectedSharingRevision = kMaxControlPlaneRevision - 1;

// `rest` must bring its own leading slash: Space "s1" with "/sharing" gives
// "/v1/control-plane/spaces/s1/sharing". Nothing is escaped here, so callers validate first.
QString sharingSpacePath(const QString &spaceId, const QString &rest) {
  return QStringLiteral("/v1/control-plane/spaces/") + spaceId + rest;
}

// The exception carries just the code, which keeps the secret out of error text.
void checkInviteSecret(const SecretBytes &inviteSecret) {
  if (!isCanonicalInviteSecret(inviteSecret)) throw ControlPlaneProtocolException("invalid_invite_secret");
}

// Both ends are inclusive, so 0 fails and 1 passes. The caller supplies the code, which tells a
// bad membership revision from a bad grant revision.
void checkExpectedRevision(qint64 revision, const char *code) {
  if (revision < 1 || revision > kMaxExpectedSharingRevision) throw ControlPlaneProtocolException(code);
}

// Takes `now` as an argument instead of reading a clock, so the result depends on the inputs
// alone.
void checkInvitationExpiry(const QDateTime &expiresAt, const QDateTime &now) {
  const ControlPlaneProtocolException invalid("invalid_invitation_expiry");
  // A local time is refused even if it denotes an acceptable instant.
  if (!expiresAt.isValid() || expiresAt.timeSpec() != Qt::UTC || expiresAt.toMSecsSinceEpoch() < 1) throw invalid;
  const qint64 nowMs = now.toMSecsSinceEpoch();
  const qint64 expiresMs = expiresAt.toMSecsSinceEpoch();
  // With now at 1,000 an expiry of 1,000 fails and 1,001 passes. The upper limit is inclusive:
  // exactly kMaxInvitationLifetimeMs after now is still accepted.
  if (expiresMs <= nowMs || expiresMs - nowMs > kMaxInvitationLifetimeMs) throw invalid;
}

// Applies the same limits and codes as the record constructors apply to answers, so a list that
// could not be read back is refused before a request is sent. Permissions were checked when each
// input was constructed.
void checkInvitationCameraInputs(const std::vector<ControlPlaneInvitationCameraGrantInput> &cameras) {
  if (cameras.empty() || cameras.size() > static_cast<std::size_t>(kMaxInvitationCameras)) {
    throw ControlPlaneProtocolException("invalid_invitation_cameras");
  }
  std::vector<QString> ids;
  for (const auto &camera : cameras) ids.push_back(camera.cameraId());
  sharing_rules::unique(ids, "duplicate_camera");
}

// Preview and accept use fixed paths, so the Space has to travel in the body. The result holds the
// secret as text and must stay out of logs.
Json secretRequestBody(const QString &spaceId, const SecretBytes &inviteSecret) {
  Json body = Json::object();
  body["spaceId"] = spaceId.toStdString();
  body["inviteSecret"] = inviteSecretText(inviteSecret);
  return body;
}

}  // namespace

// Needs no separate matching step, since parseSharingSnapshot receives the requested Space and
// compares it itself.
QCoro::Task<ControlPlaneSharingSnapshot> sharingSnapshot(ControlPlaneApiClient &client, AccountSession session,
                                                         QString spaceId) {
  ControlPlaneApiClient::validateActiveAccountSession(session);
  validateControlPlaneIdentifier(spaceId, "invalid_space_id");
  auto request = client.requestJson(200, QByteArray("GET"), sharingSpacePath(spaceId, QStringLiteral("/sharing")),
                                    session.accessToken());
  const Json response = co_await std::move(request);
  co_return parseSharingSnapshot(response, spaceId);
}

QCoro::Task<ControlPlaneCreatedInvitation> createInvitation(ControlPlaneApiClient &client, AccountSession session,
                                                            std::vector<ControlPlaneInvitationCameraGrantInput> cameras,
                                                            QDateTime expiresAt, SecretBytes inviteSecret,
                                                            QString spaceId, QDateTime now) {
  ControlPlaneApiClient::validateActiveAccountSession(session);
  validateControlPlaneIdentifier(spaceId, "invalid_space_id");
  checkInviteSecret(inviteSecret);
  checkInvitationExpiry(expiresAt, now);
  checkInvitationCameraInputs(cameras);
  Json cameraList = Json::array();
  // toJson() leaves the inputs untouched, so `cameras` is still complete for the comparison after
  // the answer arrives.
  for (const auto &camera : cameras) cameraList.push_back(camera.toJson());
  Json body = Json::object();
  body["inviteSecret"] = inviteSecretText(inviteSecret);
  body["expiresAtEpochMs"] = expiresAt.toMSecsSinceEpoch();
  body["cameras"] = std::move(cameraList);
  // Expects 201 for the newly created invitation; the other requests in this group expect 200.
  auto request = client.requestJson(201, QByteArray("POST"), sharingSpacePath(spaceId, QStringLiteral("/invitations")),
                                    session.accessToken(), std::move(body));
  const Json response = co_await std::move(request);
  ControlPlaneCreatedInvitation created = parseCreatedInvitation(response);
  // Uses the same millisecond conversion as the request body, so the comparison is exact.
  requireCreatedInvitationMatches(created, spaceId, expiresAt.toMSecsSinceEpoch(), cameras);
  co_return created;
}

// Sends an empty JSON object and no expected revision, unlike the member and priority changes. The
// answer has the shape of a created invitation and must now carry the status revoked.
QCoro::Task<ControlPlaneCreatedInvitation> revokeInvitation(ControlPlaneApiClient &client, AccountSession session,
                                                            QString inviteId, QString spaceId) {
  ControlPlaneApiClient::validateActiveAccountSession(session);
  validateControlPlaneIdentifier(spaceId, "invalid_space_id");
  validateControlPlaneIdentifier(inviteId, "invalid_invite_id");
  auto request = client.requestJson(200, QByteArray("POST"),
                                    sharingSpacePath(spaceId, QStringLiteral("/invitations/") + inviteId + "/revoke"),
                                    session.accessToken(), Json::object());
  const Json response = co_await std::move(request);
  ControlPlaneCreatedInvitation revoked = parseCreatedInvitation(response);
  requireRevokedInvitationMatches(revoked, spaceId, inviteId);
  co_return revoked;
}

// A well-formed answer for a revoked or expired invitation still ends in an exception, because
// requirePreviewMatches admits pending and accepted alone.
QCoro::Task<ControlPlaneInvitationPreview> previewInvitation(ControlPlaneApiClient &client, AccountSession session,
                                                             SecretBytes inviteSecret, QString spaceId) {
  ControlPlaneApiClient::validateActiveAccountSession(session);
  validateControlPlaneIdentifier(spaceId, "invalid_space_id");
  checkInviteSecret(inviteSecret);
  auto request = client.requestJson(200, QByteArray("POST"), QStringLiteral("/v1/control-plane/invitations/preview"),
                                    session.accessToken(), secretRequestBody(spaceId, inviteSecret));
  const Json response = co_await std::move(request);
  ControlPlaneInvitationPreview preview = parseInvitationPreview(response);
  requirePreviewMatches(preview, spaceId);
  co_return preview;
}

QCoro::Task<ControlPlaneInvitationAcceptance> acceptInvitation(ControlPlaneApiClient &client, AccountSession session,
                                                               SecretBytes inviteSecret, QString spaceId) {
  ControlPlaneApiClient::validateActiveAccountSession(session);
  validateControlPlaneIdentifier(spaceId, "invalid_space_id");
  checkInviteSecret(inviteSecret);
  auto request = client.requestJson(200, QByteArray("POST"), QStringLiteral("/v1/control-plane/invitations/accept"),
                                    session.accessToken(), secretRequestBody(spaceId, inviteSecret));
  const Json response = co_await std::move(request);
  ControlPlaneInvitationAcceptance acceptance = parseInvitationAcceptance(response);
  // The account comes from the session, not from the caller, so an acceptance recorded for a
  // different account is refused.
  requireAcceptanceMatches(acceptance, spaceId, session.accountId());
  co_return acceptance;
}

// The expected revision goes out with the request and comes back raised by one: sending 4 must
// yield 5, which is the value returned. A caller needs that new value for a later change to this
// membership.
QCoro::Task<qint64> revokeSharingMember(ControlPlaneApiClient &client, QString accountId, AccountSession session,
                                        qint64 expectedMembershipRevision, QString spaceId) {
  ControlPlaneApiClient::validateActiveAccountSession(session);
  validateControlPlaneIdentifier(spaceId, "invalid_space_id");
  validateControlPlaneIdentifier(accountId, "invalid_account_id");
  checkExpectedRevision(expectedMembershipRevision, "invalid_membership_revision");
  Json body = Json::object();
  body["expectedMembershipRevision"] = expectedMembershipRevision;
  auto request = client.requestJson(200, QByteArray("POST"),
                                    sharingSpacePath(spaceId, QStringLiteral("/members/") + accountId + "/revoke"),
                                    session.accessToken(), std::move(body));
  const Json response = co_await std::move(request);
  co_return parseMemberRevocation(response, spaceId, accountId, expectedMembershipRevision);
}

// The revision here belongs to the camera grant, not to the membership; mixing them up would send
// a wrong expectation. An expected 7 must be answered with 8, together with the requested
// priority.
QCoro::Task<ControlPlaneLivePriorityUpdate> updateMemberCameraLivePriority(
    ControlPlaneApiClient &client, QString accountId, AccountSession session, QString cameraId,
    qint64 expectedGrantRevision, LiveViewerPriority livePriority, QString spaceId) {
  ControlPlaneApiClient::validateActiveAccountSession(session);
  validateControlPlaneIdentifier(spaceId, "invalid_space_id");
  validateControlPlaneIdentifier(accountId, "invalid_account_id");
  validateControlPlaneIdentifier(cameraId, "invalid_camera_id");
  checkExpectedRevision(expectedGrantRevision, "invalid_grant_revision");
  Json body = Json::object();
  body["expectedGrantRevision"] = expectedGrantRevision;
  body["livePriority"] = wireWord(livePriority).toStdString();
  auto request = client.requestJson(
      200, QByteArray("POST"),
      sharingSpacePath(spaceId, QStringLiteral("/members/") + accountId + "/cameras/" + cameraId + "/live-priority"),
      session.accessToken(), std::move(body));
  const Json response = co_await std::move(request);
  ControlPlaneLivePriorityUpdate update = parseLivePriorityUpdate(response);
  requireLivePriorityUpdateMatches(update, spaceId, accountId, cameraId, expectedGrantRevision, livePriority);
  co_return update;
}

}  // namespace qf
