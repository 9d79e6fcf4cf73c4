#pragma once
// A stateful control-plane service on 127.0.0.1 over HTTPS, for tests and local runs: owner and review
// bootstrap, device authentication challenges and access tokens, with exact key sets, idempotency keys
// (same key and request replays the stored answer; same key and another request is
// "idempotency_conflict"), the exact error body, 401 for an unknown or expired bearer token,
// retry-after on 429, and a signature check of every device proof against its transcript. One-shot
// faults per path let tests lose answers, delay them, or replace them with malformed ones.
// Other features add endpoint groups under a path prefix (the pairing service under "/v1/pairs"; the
// longest matching prefix wins); faults and request recording apply to them alike. A group may stream
// a large request body itself (the cloud media ciphertext PUT, kept in the group's data folder) and
// answer with raw bytes (ranged ciphertext downloads). The signalling relay (WebSocket, "/v1/signaling")
// shares the origin and admits the pairing service's credentials.
// Every record is in one store (ServiceStateStore): a database in memory, or the database in a folder
// when asked (keepStateIn). What a request changed is committed in one transaction before its answer;
// a failed commit is answered 503 "service_unavailable" with every record as it was. A connection
// that has not delivered its request within a bound is closed, and one that is refused is closed
// after its one answer. A test fixture, not a product. UI thread only.
#include "control_plane_service/account_deletion_test_endpoints.h"
#include "control_plane_service/account_recovery_test_endpoints.h"
#include "control_plane_service/device_transfer_test_endpoints.h"
#include "control_plane_service/encrypted_event_media_test_endpoints.h"
#include "control_plane_service/household_sharing_test_endpoints.h"
#include "control_plane_service/loopback_tls_material.h"
#include "control_plane_service/motion_alert_test_endpoints.h"
#include "control_plane_service/motion_push_test_endpoints.h"
#include "control_plane_service/pairing_test_endpoints.h"
#include "control_plane_service/service_endpoint_group.h"
#include "control_plane_service/durable_live_relay_endpoint.h"
#include "control_plane_service/service_state_store.h"
#include "control_plane_service/signaling_relay_endpoint.h"
#include "control_plane_service/space_camera_test_endpoints.h"
#include "core/strict_json.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslServer>
#include <QSslSocket>
#include <QString>
#include <QUrl>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace qf::testing {

struct ControlPlaneFault {
  enum class Kind {
    dropBeforeCommit,  // close the connection without handling the request
    dropAfterCommit,   // handle and commit the request, then close without answering
    delayAnswer,       // handle, then answer after `delay`
    stallBody,         // handle, send the head and half the body, then stop
    replaceResponse,   // handle, then answer with `status`, `contentType`, `rawBody` instead
    mutateJson,        // handle, then change the answer's JSON with `mutate`
    rateLimit,         // answer 429 "rate_limited" with "retry-after: retryAfter" without handling
    redirect,          // answer 307 to `location` without handling
    dropMidBody,       // handle, send the head and half the body, then drop the connection
    mutateHeaders,     // handle, then change the answer's headers with `mutateHeaders`
    holdAnswer,        // handle, then answer only once the test calls releaseHeldAnswers()
  };
  Kind kind = Kind::dropAfterCommit;
  std::chrono::milliseconds delay{0};
  int status = 200;
  QByteArray contentType = "application/json";
  QByteArray rawBody;
  bool chunked = false;  // send rawBody with chunked transfer coding, without a declared length
  std::optional<qint64> declaredLength;
  std::function<void(Json &)> mutate;
  std::function<void(std::vector<std::pair<QByteArray, QByteArray>> &)> mutateHeaders;
  QByteArray retryAfter;
  QByteArray location;

  static ControlPlaneFault of(Kind kind) {
    ControlPlaneFault fault;
    fault.kind = kind;
    return fault;
  }
  static ControlPlaneFault mutating(std::function<void(Json &)> change) {
    ControlPlaneFault fault = of(Kind::mutateJson);
    fault.mutate = std::move(change);
    return fault;
  }
  static ControlPlaneFault changingHeaders(
      std::function<void(std::vector<std::pair<QByteArray, QByteArray>> &)> change) {
    ControlPlaneFault fault = of(Kind::mutateHeaders);
    fault.mutateHeaders = std::move(change);
    return fault;
  }
  static ControlPlaneFault replacing(int status, QByteArray rawBody, QByteArray contentType = "application/json") {
    ControlPlaneFault fault = of(Kind::replaceResponse);
    fault.status = status;
    fault.rawBody = std::move(rawBody);
    fault.contentType = std::move(contentType);
    return fault;
  }
};

class ControlPlaneTestService : public QObject {
  Q_OBJECT

 public:
  enum class TokenState { valid, expired, unknown };

  struct RecordedRequest {
    QByteArray method;
    QString path;
    Json body;
  };

  ControlPlaneTestService();
  ~ControlPlaneTestService() override;

  // Listens on 127.0.0.1; port 0 picks a free one. Returns false when the port cannot be bound.
  bool listen(quint16 port = 0);
  // The start of a stop: no connection is taken any more, a request still arriving is answered 503
  // "service_unavailable" and its connection closed, and held answers are sent. A connection still
  // in its TLS handshake (its client may already have sent a request) gets the same answer once the
  // handshake ends. Answers already written, and those handshakes, go on until they are done
  // (sendingAnswers).
  void stopServing();
  bool sendingAnswers() const;
  quint16 port() const;
  // "https://127.0.0.1:<port>": the server origin and the authentication origin it echoes.
  QString origin() const;
  QUrl baseUri() const { return QUrl(origin()); }
  const LoopbackTlsMaterial &tlsMaterial() const { return tls_; }
  QList<QSslCertificate> trustedAuthorities() const;

  // Clock and lifetimes (epoch milliseconds).
  void setNowEpochMs(std::function<qint64()> now) { now_ = std::move(now); }
  qint64 nowEpochMs() const { return now_(); }
  void setTokenLifetimeMs(qint64 lifetime) { tokenLifetimeMs_ = lifetime; }
  void setChallengeLifetimeMs(qint64 lifetime) { challengeLifetimeMs_ = lifetime; }
  void addReviewAccount(const QString &username, const QString &password);
  // Raises an account's authentication revision (a password change or recovery elsewhere).
  void setAccountAuthRevision(const QString &accountId, qint64 revision) {
    accounts_[accountId].authRevision = revision;
  }

  // Keeps every record in the database in `folder` across restarts, as a server keeps its records:
  // the service's own accounts, devices, tokens, challenges and idempotent answers, and each endpoint
  // group's section. Restores what an earlier run kept there (a folder of an earlier layout is carried
  // over once). Cloud media ciphertext goes to `mediaFolder`, by default the folder's "media" folder
  // (made owner only), and every clip a record keeps must be there whole. Throws
  // ServiceStoreUnreadable, naming the file and what to do, when the folder, its records or a kept
  // clip cannot be read or written; the service then answers every request 503 and never serves a
  // partial store.
  void keepStateIn(const QString &folder, const QString &mediaFolder = QString());
  // Each kept section by name, as the JSON it would commit now.
  std::map<QString, QByteArray> keptState() const;
  // Test hook of the store: asked at each step of a commit (ServiceStateStore::setStepHook) with the
  // path of the request it commits (empty for the commit at start). A step that fails answers the
  // request 503; one that stops leaves it unanswered and the service answering nothing more, as a
  // killed one.
  void setStoreStepHook(std::function<ServiceStoreStep(const QString &path, const QString &step)> hook) {
    storeStepHook_ = std::move(hook);
  }
  // Runs `action` once the current request's changes are committed; dropped if the commit fails.
  void afterCommit(std::function<void()> action);
  // How long a connection may take to deliver its request's head and body (a streamed body: how long
  // it may stay silent between two pieces) before it is closed; 30 s by default.
  void setConnectionLimitMs(int limit) { connectionLimitMs_ = limit; }

  // A server gone from the network, as a firewall that drops its packets leaves it: while set, every
  // connection is closed as it arrives and every request unanswered. Nothing is handled or changed.
  void setUnreachable(bool unreachable) { unreachable_ = unreachable; }
  bool unreachable() const { return unreachable_; }
  // One-shot faults, applied to the next requests of `path` in the order given.
  void injectFault(const QString &path, ControlPlaneFault fault);
  // Answers held by holdAnswer faults: how many wait now, sending them (to sockets still open), and
  // dropping them, their connections closed unanswered as a kill after the commit leaves them.
  int heldAnswerCount() const { return static_cast<int>(held_.size()); }
  void releaseHeldAnswers();
  void dropHeldAnswers();

  // Routes every request whose path is `pathPrefix` or lies below it to `group`.
  template <typename Group>
  Group &addEndpointGroup(const QString &pathPrefix, std::unique_ptr<Group> group) {
    Group &added = *group;
    routes_.emplace_back(pathPrefix, std::move(group));
    return added;
  }
  // The pairing service under "/v1/pairs", on this service's clock.
  PairingTestEndpoints &pairing() { return *pairing_; }
  // The signalling relay at "/v1/signaling" (WebSocket), admitting the pairing service's credentials.
  SignalingRelayEndpoint &relay() { return *relay_; }
  // The durable live-signalling relay at "/v1/live-signaling" (WebSocket), admitting the live-session
  // credentials of the Spaces group.
  DurableLiveRelayEndpoint &durableRelay() { return *durableRelay_; }
  // Spaces, cameras and live sessions under "/v1/control-plane/spaces" and "/v1/control-plane/live".
  SpaceCameraTestEndpoints &spaces() { return *spaces_; }
  // Device transfers and the account's device list under "/v1/control-plane/accounts/self" and beside it.
  DeviceTransferTestEndpoints &transfers() { return *transfers_; }
  // Household sharing under "/v1/control-plane/invitations" and below each Space.
  HouseholdSharingTestEndpoints &sharing() { return *sharing_; }
  // Cloud encrypted event media: media keys, uploads (ciphertext kept in the group's data folder),
  // playback grants and downloads.
  EncryptedEventMediaTestEndpoints &eventMedia() { return *eventMedia_; }
  // Motion alerts: the camera's signed publish and the members' feed below each Space.
  MotionAlertTestEndpoints &motionAlerts() { return *motionAlerts_; }
  // Motion-push registrations of each account device key under "/v1/control-plane/accounts/self/motion-push".
  MotionPushTestEndpoints &motionPush() { return *motionPush_; }

  // Account device keys, as the device and transfer endpoints list, add and revoke them.
  struct AccountDeviceKey {
    QString deviceKeyId;
    QString accountId;
    QByteArray publicKeySpki;
    QByteArray fingerprint;
    QString label;
    QString kind;
    QString assurance;
    qint64 createdAtMs = 0;
    std::optional<qint64> revokedAtMs;
  };
  std::vector<AccountDeviceKey> accountDevices(const QString &accountId) const;
  std::optional<AccountDeviceKey> accountDevice(const QString &deviceKeyId) const;
  void addAccountDevice(const AccountDeviceKey &key);
  // Marks the key revoked (once) and ends its access tokens; false for an unknown key.
  bool revokeAccountDevice(const QString &deviceKeyId);
  // What the server reports for a key's kind and assurance.
  void setAccountDeviceClass(const QString &deviceKeyId, const QString &kind, const QString &assurance);
  // An access token for a known device key, as its completed device authentication would give.
  QString issueAccessToken(const QString &accountId, const QString &deviceKeyId);
  // The account and device key of a valid, unexpired access token.
  std::optional<std::pair<QString, QString>> principalOfToken(const QByteArray &bearer) const;
  QString homeSpaceOf(const QString &accountId) const;
  // Permanent account deletion under "/v1/control-plane/accounts/self/deletion".
  AccountDeletionTestEndpoints &accountDeletion() { return *accountDeletion_; }
  // The Recovery Kit under "/v1/control-plane/accounts/self/recovery" and "/v1/control-plane/account-recovery".
  AccountRecoveryTestEndpoints &accountRecovery() { return *accountRecovery_; }

  // Inspection.
  int accountCount() const { return static_cast<int>(accounts_.size()); }
  int deviceCount() const { return static_cast<int>(devices_.size()); }
  bool hasDevice(const QString &accountId, const QString &deviceKeyId) const;
  TokenState tokenState(const QString &accessToken) const;
  const std::vector<RecordedRequest> &requests() const { return requests_; }
  int requestCount(const QString &path) const;

 private:
  using Response = ServiceResponse;
  using Request = ServiceRequest;
  struct Account {
    QString homeSpaceId;
    qint64 authRevision = 1;
    bool operator==(const Account &) const = default;
  };
  struct Device {
    QString accountId;
    QByteArray publicKeySpki;
    QByteArray fingerprint;
    QString label;
    qint64 createdAtMs = 0;
    std::optional<qint64> revokedAtMs;
    QString kind = QStringLiteral("viewer");
    QString assurance = QStringLiteral("software_protected");
    bool operator==(const Device &) const = default;
  };
  struct Challenge {
    QString accountId;
    QString deviceKeyId;
    QByteArray nonce;
    qint64 createdAtMs = 0;
    qint64 expiresAtMs = 0;
    qint64 revision = 1;
    bool used = false;
    bool operator==(const Challenge &) const = default;
  };
  struct Token {
    QString accountId;
    QString deviceKeyId;
    qint64 expiresAtMs = 0;
    bool operator==(const Token &) const = default;
  };
  struct StoredResult {
    std::string requestText;
    Response response;
    bool operator==(const StoredResult &) const = default;
  };

  Json accountState() const;
  void restoreAccountState(const Json &state, ServiceStateLayout layout);
  // The groups that keep a section of their own.
  std::vector<ServiceEndpointGroup *> sectionGroups() const;
  // Registers every section with `store` and restores them from it; `checkRestored` refuses what was
  // restored before anything is written (ServiceStateStore::open).
  void openStore(ServiceStateStore &store, const std::function<void()> &checkRestored = {});
  // Removes the account and everything of it, in every group, within the current request.
  void eraseAccount(const QString &accountId);
  // Stops reading the connection and closes it after `response`.
  void refuseConnection(QSslSocket *socket, const Response &response);
  // Closes the connection unless its request arrives (or, streamed, its next piece) within the bound.
  void armConnectionDeadline(QSslSocket *socket);
  void disarmConnectionDeadline(QSslSocket *socket);
  AccountRecoveryTestEndpoints::Hooks recoveryHooks();
  MotionPushTestEndpoints::Hooks motionPushHooks();
  void acceptConnections();
  void onReadable(QSslSocket *socket);
  std::optional<Request> takeRequest(QSslSocket *socket, bool &malformed);
  // Feeds a streamed body to its sink; true once the whole body has arrived.
  bool feedStream(QSslSocket *socket, const QByteArray &bytes);
  ServiceEndpointGroup *groupFor(const QString &path) const;
  void serve(QSslSocket *socket, const Request &request);
  Response handle(const Request &request);
  Response ownerBootstrap(const Json &body);
  Response verifyReviewCredentials(const Json &body);
  Response reviewBootstrap(const Json &body);
  Response createChallenge(const Json &body);
  Response redeemChallenge(const Json &body);
  // Replays a stored answer of the key, refuses another request under it, or runs `fresh` and keeps it.
  Response idempotent(const QString &path, const QString &key, const Json &body,
                      const std::function<Response()> &fresh);
  void writeResponse(QSslSocket *socket, const Response &response);
  void writeRaw(QSslSocket *socket, int status, const QByteArray &contentType, const QByteArray &body,
                const std::vector<std::pair<QByteArray, QByteArray>> &headers, bool chunked,
                std::optional<qint64> declaredLength, bool close = true);

  LoopbackTlsMaterial tls_;
  QSslServer server_;
  std::map<QSslSocket *, QByteArray> buffers_;
  struct StreamedBody {
    Request request;
    qint64 remaining = 0;
  };
  std::map<QSslSocket *, StreamedBody> streams_;
  std::map<QString, std::deque<ControlPlaneFault>> faults_;
  std::vector<std::pair<QPointer<QSslSocket>, Response>> held_;
  std::function<qint64()> now_;
  qint64 tokenLifetimeMs_ = 15 * 60 * 1000;
  qint64 challengeLifetimeMs_ = 60 * 1000;
  int connectionLimitMs_ = 30 * 1000;
  bool stopping_ = false;
  bool unreachable_ = false;
  std::map<QString, Account> accounts_;
  std::map<QString, Device> devices_;
  std::map<QString, Challenge> challenges_;
  std::map<QString, Token> tokens_;
  std::map<QString, QString> reviewPasswords_;
  std::map<QString, QString> reviewAccounts_;
  std::map<std::string, StoredResult> idempotency_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::pair<QString, std::unique_ptr<ServiceEndpointGroup>>> routes_;
  PairingTestEndpoints *pairing_ = nullptr;
  std::unique_ptr<SignalingRelayEndpoint> relay_;
  std::unique_ptr<DurableLiveRelayEndpoint> durableRelay_;
  SpaceCameraTestEndpoints *spaces_ = nullptr;
  DeviceTransferTestEndpoints *transfers_ = nullptr;
  HouseholdSharingTestEndpoints *sharing_ = nullptr;
  EncryptedEventMediaTestEndpoints *eventMedia_ = nullptr;
  std::unique_ptr<MotionAlertTestEndpoints> motionAlerts_;
  AccountDeletionTestEndpoints *accountDeletion_ = nullptr;
  AccountRecoveryTestEndpoints *accountRecovery_ = nullptr;
  MotionPushTestEndpoints *motionPush_ = nullptr;
  std::unique_ptr<ServiceStateStore> store_;
  std::function<ServiceStoreStep(const QString &, const QString &)> storeStepHook_;
  // Every member accountState() writes out.
  auto accountRecords() { return std::tie(accounts_, devices_, tokens_, reviewAccounts_, challenges_, idempotency_); }
  CommittedRecords committedAccounts_;
  // The path of the request being handled and committed.
  QString committingPath_;
};

}  // namespace qf::testing
