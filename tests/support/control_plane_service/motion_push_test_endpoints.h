#pragma once
// The local service's motion-push registrations, one per account device key: the status read, the
// challenge (bound to the caller's account, device key, authentication revision and the expected
// revision), the signed completion (body keys exact, nonce and idempotency key of the challenge, the
// endpoint token hashing to the challenged digest, the signature over the transcript rebuilt here
// and checked with the enrolled key) and the endpoint reconciliation. A completion repeated under
// the same idempotency key answers the stored receipt with "replayed" true, so a device that lost an
// answer never registers twice; another request under that key, or a stale expected revision, is
// 409. Scripted refusals (401, 409, 429 with retry-after, 503) answer the next requests of an
// endpoint unhandled. Test fixture; UI thread only.
#include "control_plane_service/service_endpoint_group.h"

#include <QByteArray>
#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <tuple>
#include <optional>

namespace qf::testing {

class MotionPushTestEndpoints : public ServiceEndpointGroup {
 public:
  struct Principal {
    QString accountId;
    QString deviceKeyId;
  };
  struct Hooks {
    std::function<qint64()> now;
    std::function<QString()> origin;
    std::function<std::optional<Principal>(const QByteArray &bearer)> accountForToken;
    std::function<qint64(const QString &accountId)> authRevisionOf;
    // The enrolled key's 91-byte SubjectPublicKeyInfo and its fingerprint (empty when unknown).
    std::function<QByteArray(const QString &deviceKeyId)> devicePublicKey;
    std::function<QByteArray(const QString &deviceKeyId)> deviceFingerprint;
  };

  static constexpr const char *kPrefix = "/v1/control-plane/accounts/self/motion-push";

  enum class Endpoint { registration, challenges, complete, reconcile };

  explicit MotionPushTestEndpoints(Hooks hooks) : hooks_(std::move(hooks)) {}

  ServiceResponse handle(const ServiceRequest &request) override;

  // The next request of `endpoint` is answered with `status` (401, 409, 429, 503 or any other) without
  // being handled. For 503, `notConfigured` sends "motion_push_not_configured".
  void refuseNext(Endpoint endpoint, int status, QByteArray retryAfter = {}, bool notConfigured = false);

  struct Registration {
    QString accountId;
    QString registrationId;
    qint64 revision = 0;
    QString status = QStringLiteral("absent");
    QString provider;
    QString environment;
    QString appId;
    QByteArray endpointDigest;
    QString endpointToken;
    qint64 updatedAtMs = 0;
    bool operator==(const Registration &) const = default;
  };
  // Inspection: the registration of a device key (absent when never touched).
  Registration registrationOf(const QString &deviceKeyId) const;
  // Devices whose registration is active.
  int activeCount() const;
  int completedMutationCount() const { return mutations_; }

  // What the service keeps across restarts, and back.
  const char *stateSection() const override { return "motion-push"; }
  Json state() const override;
  void restoreState(const Json &state, ServiceStateLayout layout) override;
  bool recordsChanged() override;
  void keepCommittedRecords() override;
  void putBackCommittedRecords() override;
  // Every registration, challenge and kept receipt of the account's devices goes.
  void eraseAccount(const ServiceErasedAccount &account) override;
  // The same for an account known by its id alone (a test's deletion made elsewhere).
  void eraseAccount(const QString &accountId) { eraseAccount(ServiceErasedAccount{accountId, {}, {}}); }

 private:
  struct Challenge {
    QString accountId;
    QString deviceKeyId;
    QString operation;
    QString idempotencyKey;
    Registration endpoint;
    qint64 authRevision = 0;
    qint64 expectedRevision = 0;
    QByteArray nonce;
    qint64 createdAtMs = 0;
    qint64 expiresAtMs = 0;
    bool used = false;
    bool operator==(const Challenge &) const = default;
  };
  struct Stored {
    std::string request;
    Json receipt;
    bool operator==(const Stored &) const = default;
  };
  struct Refusal {
    int status;
    QByteArray retryAfter;
    bool notConfigured;
  };
  ServiceResponse status(const Principal &principal) const;
  ServiceResponse challenge(const Principal &principal, const Json &body);
  ServiceResponse complete(const Principal &principal, const Json &body);
  ServiceResponse reconcile(const Principal &principal, const Json &body) const;
  Json statusJson(const Registration &registration) const;
  QByteArray transcript(const Challenge &challenge, const QString &challengeId) const;

  Hooks hooks_;
  std::map<QString, Registration> registrations_;
  std::map<QString, Challenge> challenges_;
  std::map<QString, Stored> completed_;
  std::map<Endpoint, std::deque<Refusal>> refusals_;
  int mutations_ = 0;
  // Every member state() writes out.
  auto records() { return std::tie(registrations_, challenges_, completed_); }
  CommittedRecords committedRecords_;
};

}  // namespace qf::testing
