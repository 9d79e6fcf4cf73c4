#pragma once
// The local service's Spaces, cameras and live sessions: Space membership and the authorised camera
// list, camera enrollment and revocation by the owner, camera challenges whose proofs are checked
// against the camera transcript with the enrolled key, presence and connection tokens, presence with
// a ready lease, and live sessions with capacity, priorities, pre-emption, claims by the camera and
// revocation; talk and camera control are granted to one running session of a camera at a time.
// Enrollment and viewer sessions replay the stored answer for a repeated idempotency key
// and refuse another request under it ("idempotency_conflict"); a camera that repeats a lost claim
// with the same connection token gets the same session again, unless the test counts claims consumed
// once answered. Test fixture; UI thread only.
#include "control_plane_service/service_endpoint_group.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <functional>
#include <map>
#include <tuple>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qf::testing {

class SpaceCameraTestEndpoints : public ServiceEndpointGroup {
 public:
  struct AccountPrincipal {
    QString accountId;
    QString deviceKeyId;
  };
  // What the group reads from the service that owns accounts and their access tokens.
  struct Hooks {
    std::function<qint64()> now;
    std::function<QString()> origin;
    // The account and device key of a valid, unexpired account access token.
    std::function<std::optional<AccountPrincipal>(const QByteArray &bearer)> accountForToken;
    // The home Space of an account, or empty for an unknown one.
    std::function<QString(const QString &accountId)> homeSpaceOf;
  };

  static constexpr const char *kSpacesPrefix = "/v1/control-plane/spaces";
  static constexpr const char *kLivePrefix = "/v1/control-plane/live";
  static constexpr qint64 kReadyWindowMs = 60000;
  static constexpr qint64 kLiveSessionLifetimeMs = 120000;
  static constexpr qint64 kRelayLifetimeMs = 600000;
  // The viewers a Space camera's live runtime serves at once.
  static constexpr int kViewerCapacity = 4;

  explicit SpaceCameraTestEndpoints(Hooks hooks);
  ~SpaceCameraTestEndpoints() override;

  ServiceResponse handle(const ServiceRequest &request) override;
  // A second route for the "/v1/control-plane/live" prefix into this same group.
  std::unique_ptr<ServiceEndpointGroup> liveRoute();

  // Household sharing: the group that answers "/sharing", "/invitations" and "/members" below a Space,
  // and what it reads and changes here. Closed by default: a member other than the owner sees, opens
  // live and plays only the cameras an active grant of the sharing group gives it, with the granted
  // permissions; a member without a sharing record sees none.
  struct MemberCameraGrant {
    bool granted = false;
    Json permissions;
    bool playbackAllowed = false;
    // The highest live priority the owner lets the member take on the camera.
    QString livePriority = QStringLiteral("standard");
    // When the member held the grant, as [from, until) epoch milliseconds; the current span runs on.
    std::vector<std::pair<qint64, qint64>> heldSpansMs;
    // The span in which the member held the grant at that instant, or none.
    std::optional<std::pair<qint64, qint64>> spanAt(qint64 atMs) const {
      const auto found = std::find_if(heldSpansMs.begin(), heldSpansMs.end(),
                                      [atMs](const auto &span) { return span.first <= atMs && atMs < span.second; });
      if (found == heldSpansMs.end()) return std::nullopt;
      return *found;
    }
  };
  void setSharingRoute(ServiceEndpointGroup *sharing) { sharing_ = sharing; }
  void setGrantLookup(
      std::function<MemberCameraGrant(const QString &spaceId, const QString &accountId, const QString &cameraId)>
          grantOf) {
    grantOf_ = std::move(grantOf);
  }
  // Told, inside the revoking request, of a camera the owner revoked: the grants of it end with it.
  void setCameraRevokedHook(std::function<void(const QString &spaceId, const QString &cameraId)> revoked) {
    cameraRevoked_ = std::move(revoked);
  }
  // The member's role, or nothing; the account's own home Space counts as owned.
  std::optional<QString> memberRole(const QString &spaceId, const QString &accountId);
  // The Space's unrevoked cameras as (id, name), in enrollment order.
  std::vector<std::pair<QString, QString>> spaceCameras(const QString &spaceId) const;
  QString spaceName(const QString &spaceId) const;
  void removeMember(const QString &spaceId, const QString &accountId);
  // The active sharing grant of a member for a camera (none: not granted).
  MemberCameraGrant cameraGrantOf(const QString &spaceId, const QString &accountId, const QString &cameraId) const {
    return grantOf_ ? grantOf_(spaceId, accountId, cameraId) : MemberCameraGrant{};
  }
  // Cloud event media: the group that answers "/encrypted-event-media" below a Space and below its
  // cameras, and the camera key it checks the camera's signatures with.
  void setEncryptedMediaRoute(ServiceEndpointGroup *route) { encryptedMedia_ = route; }
  // Motion alerts: the group that answers "/motion-alerts" below a Space and below its cameras.
  void setMotionAlertRoute(ServiceEndpointGroup *route) { motionAlerts_ = route; }
  struct CameraKey {
    QString deviceKeyId;
    QByteArray publicKeySpki;
    qint64 revision = 0;
  };
  // The key of an unrevoked camera of the Space.
  std::optional<CameraKey> cameraKey(const QString &spaceId, const QString &cameraId) const;

  // Test controls.
  // Shares an account's home Space with another account ("owner", "admin" or "viewer").
  void addMember(const QString &spaceId, const QString &accountId, const QString &role);
  void setSpaceDetails(const QString &spaceId, const QString &name, const QString &timeZone);
  void setViewerCapacity(const QString &cameraId, int capacity);
  // A change of the camera made elsewhere (a rename by another owner device): its revision moves on.
  void bumpCameraRevision(const QString &cameraId);
  // Ends every camera presence and connection token issued so far, as their lifetime passing does.
  void expireCameraTokens();
  // A camera of the Space with this P-256 key, as enrollment by the owner would make it; gives its id
  // and the camera key's device key id.
  std::pair<QString, QString> addCamera(const QString &spaceId, const QString &ownerAccountId, const QString &name,
                                        const QByteArray &publicKeySpki, const QByteArray &fingerprint);
  // A server that counts a claimed session consumed once it answered the claim: a claim repeated over
  // the same camera connection is not given that session again (answered as if no viewer waited). Off
  // by default, where a repeated claim gets the session it claimed before.
  void setClaimsConsumedOnceAnswered(bool consumed) { claimsConsumedOnceAnswered_ = consumed; }
  // Whether credentials carry a TURN relay lease (on by default).
  void setIssueRelayLeases(bool issue) { issueRelayLeases_ = issue; }
  // The TURN server the leases name and the shared secret its REST credentials are made with (a local
  // relay of the test); by default a loopback address nothing listens on and a random secret.
  void setRelay(QString turnUrl, QByteArray sharedSecret) {
    relayUrl_ = std::move(turnUrl);
    relaySecret_ = std::move(sharedSecret);
  }
  // The relay fields of a credential or lease renewal for the session, role and ICE generation:
  // "iceServers", "iceServersExpiresAtEpochMs", "iceServersRemainingLifetimeMs".
  Json relayLeaseFields(const QString &sessionId, const QString &role, qint64 iceGeneration, qint64 now) const;
  // The shared secret of the TURN REST credentials.
  QByteArray relaySecret() const { return relaySecret_; }

  // What the service keeps across restarts, and back.
  const char *stateSection() const override { return "spaces"; }
  Json state() const override;
  void restoreState(const Json &state, ServiceStateLayout layout) override;
  bool recordsChanged() override;
  void keepCommittedRecords() override;
  void putBackCommittedRecords() override;
  // The account's home Space goes with its cameras, their tokens and sessions; its memberships in
  // other Spaces and its live sessions there go too.
  void eraseAccount(const ServiceErasedAccount &account) override;

  // Inspection.
  int cameraCount() const { return static_cast<int>(cameras_.size()); }
  bool isCameraRevoked(const QString &cameraId) const;
  qint64 cameraRevision(const QString &cameraId) const;
  // Sessions of a camera in a state: "pending", "claimed", "revoked".
  int liveSessionCount(const QString &cameraId, const QString &state) const;
  int liveSessionTotal() const { return static_cast<int>(sessions_.size()); }

  // What the durable signalling relay admits: the session a live-session credential (the viewer's
  // or the camera's bearer) was issued for, with what the credential said.
  struct LiveSignalingGrant {
    QString sessionId;
    QString role;
    QString deviceKeyId;
    Json permissions;
    Json mediaPolicy;
    qint64 expiresAtMs = 0;
  };
  std::optional<LiveSignalingGrant> liveSignalingGrant(const QByteArray &bearer) const;
  // Why a revoked session ended, as the relay tells its devices ("priority_preempted",
  // "session_ended"); nothing while it runs.
  std::optional<QString> liveSessionEndReason(const QString &sessionId) const;
  // The relay saw both sides of the session leave: it no longer takes a viewer slot.
  void endLiveSession(const QString &sessionId);
  // The relay renewed the session's lease in band: it runs, and takes its viewer slot, until then.
  void renewLiveSession(const QString &sessionId, qint64 untilMs);

 private:
  struct Member {
    QString role;
    qint64 revision = 1;
    bool operator==(const Member &) const = default;
  };
  struct Space {
    QString name = QStringLiteral("Home");
    QString timeZone = QStringLiteral("UTC");
    qint64 authRevision = 1;
    std::map<QString, Member> members;
    std::vector<QString> cameraOrder;
    bool operator==(const Space &) const = default;
  };
  struct Camera {
    QString spaceId;
    QString accountId;
    QString name;
    qint64 revision = 1;
    QString deviceKeyId;
    QByteArray publicKeySpki;
    QByteArray fingerprint;
    bool revoked = false;
    std::optional<qint64> lastReadyAtMs;
    std::optional<qint64> readyUntilMs;
    int viewerCapacity = kViewerCapacity;
    std::optional<Json> health;
    bool operator==(const Camera &) const = default;
  };
  struct CameraChallenge {
    QString cameraId;
    QString action;
    QByteArray nonce;
    QByteArray transcript;
    qint64 expiresAtMs = 0;
    bool used = false;
    bool operator==(const CameraChallenge &) const = default;
  };
  struct CameraToken {
    QString cameraId;
    bool connection = false;
    qint64 expiresAtMs = 0;
    bool cancelled = false;
    bool operator==(const CameraToken &) const = default;
  };
  struct LiveSession {
    QString spaceId;
    QString cameraId;
    QString viewerAccountId;
    QString viewerDeviceKeyId;
    QString priority;
    QString mode;
    Json permissions;
    QString state = QStringLiteral("pending");
    qint64 expiresAtMs = 0;
    QString claimedByToken;
    Json cameraAnswer;
    QString viewerCredential;
    QString cameraCredential;
    Json mediaPolicy;
    QString endReason = QStringLiteral("session_ended");
    bool operator==(const LiveSession &) const = default;
  };
  struct StoredAnswer {
    std::string requestText;
    ServiceResponse response;
    bool operator==(const StoredAnswer &) const = default;
  };

  ServiceResponse handleSpaces(const ServiceRequest &request, const QStringList &parts);
  ServiceResponse handleLive(const ServiceRequest &request, const QStringList &parts);
  ServiceResponse listSpaces(const AccountPrincipal &principal);
  ServiceResponse cameraSnapshot(const AccountPrincipal &principal, const QString &spaceId);
  ServiceResponse enrollCamera(const AccountPrincipal &principal, const QString &spaceId, const Json &body);
  ServiceResponse revokeCamera(const AccountPrincipal &principal, const QString &spaceId, const QString &cameraId,
                               const Json &body);
  ServiceResponse publishPresence(const ServiceRequest &request, const QString &spaceId, const QString &cameraId,
                                  const Json &body);
  ServiceResponse createLiveSession(const AccountPrincipal &principal, const QString &spaceId, const QString &cameraId,
                                    const Json &body);
  ServiceResponse revokeLiveSession(const AccountPrincipal &principal, const QString &spaceId, const QString &cameraId,
                                    const QString &sessionId);
  ServiceResponse createCameraChallenge(const Json &body);
  ServiceResponse redeemCameraChallenge(const Json &body);
  ServiceResponse claimLiveSession(const ServiceRequest &request, const QString &cameraId);
  ServiceResponse cancelConnection(const ServiceRequest &request, const QString &cameraId);

  Space &spaceFor(const QString &spaceId);
  const Member *memberOf(const QString &spaceId, const QString &accountId);
  std::optional<QString> readinessAt(const Camera &camera, qint64 now) const;
  int activeSessions(const QString &cameraId, qint64 now) const;
  // The highest live priority the member may take on the camera: the owner's is primary, a member's
  // the one its grant gives.
  QString priorityCeilingOf(const Member &member, const QString &spaceId, const QString &accountId,
                            const QString &cameraId) const;
  // The running session of the camera with the lowest priority below `priority` (the first such one
  // in arrival order), or none: the one a viewer of that priority may replace.
  LiveSession *replaceableSession(const QString &cameraId, const QString &priority, qint64 now);
  // Whether a running session of the camera holds `permission` ("talk", "camera_control").
  bool exclusivePermissionHeld(const QString &cameraId, const char *permission, qint64 now) const;
  // A valid camera token of the given kind for the camera, or nothing.
  // The bearer's unexpired camera token for this camera and purpose; `orExpired` also accepts one whose
  // lifetime ran out (a connection is cancelled with its own token, expired or not).
  const CameraToken *cameraTokenFor(const ServiceRequest &request, const QString &cameraId, bool connection,
                                    bool orExpired = false) const;
  Json relayFields(const QString &sessionId, const char *role, qint64 now) const;
  ServiceResponse idempotent(const std::string &scope, const QString &key, const Json &body,
                             const std::function<ServiceResponse()> &fresh);

  Hooks hooks_;
  std::map<QString, Space> spaces_;
  std::map<QString, Camera> cameras_;
  std::map<QString, CameraChallenge> challenges_;
  std::map<QString, CameraToken> cameraTokens_;
  std::map<QString, LiveSession> sessions_;
  std::vector<QString> sessionOrder_;
  std::map<std::string, StoredAnswer> answers_;
  QByteArray relaySecret_;
  QString relayUrl_ = QStringLiteral("turn:127.0.0.1:3478?transport=udp");
  bool issueRelayLeases_ = true;
  bool claimsConsumedOnceAnswered_ = false;
  ServiceEndpointGroup *sharing_ = nullptr;
  ServiceEndpointGroup *motionAlerts_ = nullptr;
  ServiceEndpointGroup *encryptedMedia_ = nullptr;
  std::function<MemberCameraGrant(const QString &, const QString &, const QString &)> grantOf_;
  std::function<void(const QString &, const QString &)> cameraRevoked_;
  // Every member state() writes out.
  auto records() { return std::tie(spaces_, cameras_, challenges_, cameraTokens_, sessions_, sessionOrder_, answers_); }
  CommittedRecords committedRecords_;
};

}  // namespace qf::testing
