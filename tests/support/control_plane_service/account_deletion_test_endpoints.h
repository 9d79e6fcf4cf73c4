#pragma once
// The local service's permanent account deletion: a deletion with a valid account bearer removes the
// account, its devices and its tokens and keeps the receipt under the idempotency key; the same key
// replays that receipt ("replayed" true) with or without a bearer, while a bearer-less request for a
// key without a committed deletion is 401 "missing_credential". Abandoning answers "deleted" with the
// replayed receipt for a committed key and "abandoned" otherwise. Test fixture; UI thread only.
#include "control_plane_service/service_endpoint_group.h"

#include <QString>

#include <functional>
#include <map>
#include <tuple>
#include <optional>

namespace qf::testing {

class AccountDeletionTestEndpoints : public ServiceEndpointGroup {
 public:
  struct Principal {
    QString accountId;
    QString deviceKeyId;
  };
  struct Hooks {
    std::function<qint64()> now;
    // The account and device key of a valid, unexpired account access token.
    std::function<std::optional<Principal>(const QByteArray &bearer)> accountForToken;
    // Removes the account and everything of it (devices, tokens, kits, memberships, grants, ...).
    std::function<void(const QString &accountId)> eraseAccount;
  };

  static constexpr const char *kPrefix = "/v1/control-plane/accounts/self/deletion";

  explicit AccountDeletionTestEndpoints(Hooks hooks) : hooks_(std::move(hooks)) {}

  ServiceResponse handle(const ServiceRequest &request) override;

  // The committed deletions' receipts and the count of abandoned ones, as the service keeps them across
  // restarts, and back.
  const char *stateSection() const override { return "deletion"; }
  Json state() const override;
  void restoreState(const Json &state, ServiceStateLayout layout) override;
  bool recordsChanged() override;
  void keepCommittedRecords() override;
  void putBackCommittedRecords() override;
  // A receipt outlives its account: it is the record that the deletion happened, and replays.
  void eraseAccount(const ServiceErasedAccount &account) override { (void)account; }

  // Answers the next `count` deletions that carry a bearer with 401 "invalid_credential", unhandled.
  void refuseNextBearers(int count) { refuseBearers_ = count; }

  // Inspection.
  int committedDeletionCount() const { return static_cast<int>(receipts_.size()); }
  bool wasDeleted(const QString &accountId) const;
  int abandonedCount() const { return abandoned_; }

 private:
  struct Committed {
    QString accountId;
    QString receiptId;
    QString deletedAt;
    bool operator==(const Committed &) const = default;
  };
  ServiceResponse deletion(const ServiceRequest &request, const QString &key);
  ServiceResponse abandonment(const ServiceRequest &request, const QString &key);
  static Json receiptJson(const Committed &committed, bool replayed);

  Hooks hooks_;
  std::map<QString, Committed> receipts_;
  int abandoned_ = 0;
  int refuseBearers_ = 0;
  // Every member state() writes out.
  auto records() { return std::tie(receipts_, abandoned_); }
  CommittedRecords committedRecords_;
};

}  // namespace qf::testing
