#pragma once
// The pairing service of the local test service, under "/v1/pairs": one-use offers with an expiry on
// the service's clock, a join with the offer's secret (distinct devices, one use), the six-digit code
// issued to both devices, confirmation by both sides with their per-flow proofs, a credential per
// device once both confirmed, revocation by bearer credential, and relay leases whose TURN user name
// and credential follow the REST-style shared-secret scheme (HMAC-SHA1 of the user name). Failed
// secret, proof or code checks count against the offer and lock it at the limit. A join stays tentative
// until the joined viewer's first status or confirmation shows it kept the join: until then the camera
// is told no viewer has joined, and a new join with the offer's secret takes its place, so a viewer
// that refused the join's answer (a mistyped key) leaves the offer open for the right one. Pairing the
// same two installations again for live video replaces their earlier live pair.
// Exact request key sets; every refusal uses the exact error body. Test fixture; UI thread only.
#include "control_plane_service/service_endpoint_group.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <tuple>
#include <optional>

namespace qf::testing {

class PairingTestEndpoints final : public ServiceEndpointGroup {
 public:
  // The service's clock in UTC epoch milliseconds.
  explicit PairingTestEndpoints(std::function<qint64()> nowEpochMs);

  ServiceResponse handle(const ServiceRequest &request) override;

  // Lifetimes and limits.
  void setOfferLifetimeMs(qint64 lifetime) { offerLifetimeMs_ = lifetime; }
  void setCredentialLifetimeMs(qint64 lifetime) { credentialLifetimeMs_ = lifetime; }
  void setMaxFailedChecks(int count) { maxFailedChecks_ = count; }
  // The relay the leases point at. Without a relay, lease requests are refused "relay_unavailable".
  // The shared secret is the one the TURN server is started with.
  void setRelay(QStringList turnUrls, QByteArray sharedSecret, qint64 leaseLifetimeMs = 600000);

  // What another endpoint group (the signalling relay) needs to admit a device of a pair.
  enum class CredentialStatus { valid, unknown, expired, revoked };
  struct CredentialGrant {
    CredentialStatus status = CredentialStatus::unknown;
    QString pairId;
    QString deviceId;
    QString role;     // "camera" or "viewer"
    QString purpose;  // wire string
    qint64 expiresAtMs = 0;
  };
  CredentialGrant credentialFor(const QByteArray &accessToken) const;

  // Every pair and its credentials, as the service keeps them across restarts, and back.
  const char *stateSection() const override { return "pairs"; }
  Json state() const override;
  void restoreState(const Json &state, ServiceStateLayout layout) override;
  bool recordsChanged() override;
  void keepCommittedRecords() override;
  void putBackCommittedRecords() override;
  // Pairs name the devices that made them, never an account.
  void eraseAccount(const ServiceErasedAccount &account) override { (void)account; }

  // Inspection for tests.
  int pairCount() const { return static_cast<int>(pairs_.size()); }
  bool isRevoked(const QString &pairId) const;
  bool isLocked(const QString &pairId) const;
  // The relay session id of a paired live session: the first 16 bytes of SHA-256 over the label
  // "quillfence-legacy-pair-ice-v1", one zero byte and the pair id, in unpadded base64url.
  static QString iceSessionIdFor(const QString &pairId);

 private:
  struct Side {
    QString deviceId;
    QString proof;
    bool confirmed = false;
    QByteArray accessToken;
    // A viewer's join is kept once it has checked in with its proof.
    bool joinKept = false;
    bool operator==(const Side &) const = default;
  };
  struct Pair {
    QString purpose;
    QString secret;
    qint64 expiresAtMs = 0;
    Side camera;
    std::optional<Side> viewer;
    QString code;
    int failedChecks = 0;
    bool revoked = false;
    qint64 credentialExpiresAtMs = 0;
    bool operator==(const Pair &) const = default;
  };
  struct Relay {
    QStringList urls;
    QByteArray secret;
    qint64 leaseLifetimeMs = 0;
  };

  ServiceResponse createOffer(const Json &body);
  ServiceResponse join(const QString &pairId, const Json &body);
  ServiceResponse confirmOrStatus(const QString &pairId, const Json &body, bool confirming);
  ServiceResponse revoke(const QString &pairId, const ServiceRequest &request, const Json &body);
  ServiceResponse iceServers(const QString &pairId, const ServiceRequest &request, const Json &body);
  // The grant of a bearer token for `pairId`, or the refusal.
  std::optional<ServiceResponse> refuseCredential(const QString &pairId, const ServiceRequest &request,
                                                  CredentialGrant &grant) const;
  ServiceResponse failedCheck(Pair &pair);
  ServiceResponse answerFor(const QString &pairId, Pair &pair, const QString &role);
  // A live pair confirmed between two installations replaces their earlier live pairs: those are
  // revoked, and their credentials are refused from then on ("invalid_credential").
  void replaceEarlierLivePairs(const QString &pairId, const Pair &pair);
  // Whether the camera may see the viewer: it has joined and kept its join.
  static bool viewerKept(const Pair &pair) { return pair.viewer && pair.viewer->joinKept; }

  std::function<qint64()> now_;
  qint64 offerLifetimeMs_ = 5 * 60 * 1000;
  qint64 credentialLifetimeMs_ = 7LL * 24 * 60 * 60 * 1000;
  int maxFailedChecks_ = 5;
  std::optional<Relay> relay_;
  std::map<QString, Pair> pairs_;
  std::map<QByteArray, std::pair<QString, QString>> tokens_;  // token -> (pair id, role)
  // Every member state() writes out.
  auto records() { return std::tie(pairs_, tokens_); }
  CommittedRecords committedRecords_;
};

}  // namespace qf::testing
