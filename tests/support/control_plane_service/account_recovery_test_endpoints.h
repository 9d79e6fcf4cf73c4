#pragma once
// The local service's Recovery Kit: each account's registered kit (generation, method id, public key,
// fingerprint), the signed configuration exchange on a signed-in device, and the anonymous
// redemption exchange that checks the kit's signature with the registered key and the new device's
// signature with the key it names, enrolls that device into the account and installs the
// replacement kit. Transcripts are rebuilt here on their own, so a client that signs anything else
// is refused. A repeated idempotency key with the same request replays the stored answer
// ("replayed" true); a refused kit is 401 "account_recovery_failed". Test fixture; UI thread only.
#include "control_plane_service/service_endpoint_group.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <map>
#include <tuple>
#include <memory>
#include <optional>

namespace qf::testing {

class AccountRecoveryTestEndpoints : public ServiceEndpointGroup {
 public:
  struct Principal {
    QString accountId;
    QString deviceKeyId;
  };
  struct Hooks {
    std::function<qint64()> now;
    std::function<QString()> origin;
    std::function<std::optional<Principal>(const QByteArray &bearer)> accountForToken;
    std::function<QString(const QString &accountId)> homeSpaceOf;
    std::function<qint64(const QString &accountId)> authRevisionOf;
    // The public key of an enrolled device key, or empty.
    std::function<QByteArray(const QString &deviceKeyId)> devicePublicKey;
    // Enrolls a new device key into the account under the given id; false when the account is gone.
    std::function<bool(const QString &accountId, const QString &deviceKeyId, const QByteArray &publicKeySpki,
                       const QByteArray &fingerprint, const QString &label)>
        addDevice;
  };

  static constexpr const char *kSetupPrefix = "/v1/control-plane/accounts/self/recovery";
  static constexpr const char *kRedemptionPrefix = "/v1/control-plane/account-recovery";

  explicit AccountRecoveryTestEndpoints(Hooks hooks);
  ~AccountRecoveryTestEndpoints() override;

  ServiceResponse handle(const ServiceRequest &request) override;
  // The second prefix into this same group.
  std::unique_ptr<ServiceEndpointGroup> redemptionRoute();

  // Kits, pending challenges and the answers kept for idempotency keys, as the service keeps them
  // across restarts, and back.
  const char *stateSection() const override { return "recovery"; }
  Json state() const override;
  void restoreState(const Json &state, ServiceStateLayout layout) override;
  bool recordsChanged() override;
  void keepCommittedRecords() override;
  void putBackCommittedRecords() override;
  // The account's kit, its open challenges and the answers kept for it go: its kit redeems no more.
  void eraseAccount(const ServiceErasedAccount &account) override;

  // Inspection.
  qint64 kitGeneration(const QString &accountId) const;
  int redemptionCount() const { return redemptions_; }

 private:
  struct Kit {
    qint64 generation = 0;
    QByteArray methodId;
    QByteArray publicKeySpki;
    QByteArray fingerprint;
    qint64 configuredAtMs = 0;
    bool operator==(const Kit &) const = default;
  };
  struct PendingChallenge {
    Json intent;
    QString accountId;    // empty for a redemption of an unknown kit
    QString deviceKeyId;  // the signer (configuration) or the assigned destination (redemption)
    qint64 authRevision = 0;
    QByteArray nonce;
    qint64 createdAtMs = 0;
    qint64 expiresAtMs = 0;
    bool used = false;
    bool redemption = false;
    bool operator==(const PendingChallenge &) const = default;
  };
  struct Stored {
    std::string request;
    Json answer;
    bool operator==(const Stored &) const = default;
  };

  ServiceResponse status(const ServiceRequest &request);
  ServiceResponse configurationChallenge(const ServiceRequest &request);
  ServiceResponse configurationComplete(const ServiceRequest &request);
  ServiceResponse redemptionChallenge(const ServiceRequest &request);
  ServiceResponse redemptionComplete(const ServiceRequest &request);
  Json challengeEnvelope(const PendingChallenge &challenge, const QString &challengeId, const char *action,
                         const char *audience) const;

  Hooks hooks_;
  std::map<QString, Kit> kits_;  // by account
  std::map<QString, PendingChallenge> challenges_;
  std::map<QString, Stored> configured_;           // by idempotency key
  std::map<QString, Stored> recovered_;            // by idempotency key
  std::map<QString, QString> assignedDeviceKeys_;  // by idempotency key
  std::map<QString, QByteArray> consumedKitKeys_;  // by idempotency key: the redeemed kit's key
  int redemptions_ = 0;
  // Every member state() writes out.
  auto records() {
    return std::tie(kits_, challenges_, configured_, recovered_, assignedDeviceKeys_, consumedKitKeys_, redemptions_);
  }
  CommittedRecords committedRecords_;
};

}  // namespace qf::testing
