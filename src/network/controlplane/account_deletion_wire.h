#pragma once
// What the control plane answers to a permanent account deletion: the receipt of a committed deletion
// (fresh or replayed for the same idempotency key) and the result of asking it to abandon a pending
// one. A receipt names when the server deleted the account; that time is the server's own and is
// never compared with this device's clock, so a device clock that runs behind cannot refuse a
// deletion the server has already committed. Immutable; printed forms redact every identifier. Any
// thread.
#include "core/secret_bytes.h"
#include "core/strict_json.h"

#include <QDateTime>
#include <QString>

#include <QCoroTask>

#include <optional>
#include <string>

namespace qf {

class ControlPlaneApiClient;

class ControlPlaneAccountDeletionReceipt {
 public:
  // receiptId: a canonical control-plane identifier ("invalid_receiptId"); deletedAtUtc: a valid UTC
  // time later than the epoch ("invalid_deletedAt"). ControlPlaneProtocolException otherwise.
  ControlPlaneAccountDeletionReceipt(QString receiptId, QDateTime deletedAtUtc, bool replayed);

  const QString &receiptId() const { return receiptId_; }
  const QDateTime &deletedAtUtc() const { return deletedAtUtc_; }
  bool replayed() const { return replayed_; }
  std::string printed() const;

 private:
  QString receiptId_;
  QDateTime deletedAtUtc_;
  bool replayed_;
};

class ControlPlaneAccountDeletionAbandonmentResult {
 public:
  // The server dropped the pending deletion.
  static const ControlPlaneAccountDeletionAbandonmentResult &abandonedResult();
  // The server reports the account as deleted.
  static ControlPlaneAccountDeletionAbandonmentResult deleted(ControlPlaneAccountDeletionReceipt receipt);

  bool abandoned() const { return !receipt_.has_value(); }
  const std::optional<ControlPlaneAccountDeletionReceipt> &receipt() const { return receipt_; }

 private:
  explicit ControlPlaneAccountDeletionAbandonmentResult(std::optional<ControlPlaneAccountDeletionReceipt> receipt)
      : receipt_(std::move(receipt)) {}
  std::optional<ControlPlaneAccountDeletionReceipt> receipt_;
};

// The answer readers (exact key sets, "unexpected_response_shape" otherwise). "deletedAt" is canonical
// UTC ISO-8601 with milliseconds (or microseconds that are not whole milliseconds) and "Z".
ControlPlaneAccountDeletionReceipt parseAccountDeletionReceipt(const Json &response);
ControlPlaneAccountDeletionAbandonmentResult parseAccountDeletionAbandonment(const Json &response);

namespace controlplane {
// Reads "deletedAt" ("invalid_deletedAt").
QDateTime readDeletedAt(const Json &object);
}  // namespace controlplane

// The deletion endpoints over the shared control-plane client. The idempotency key is canonical
// base64url of 32 bytes ("invalid_idempotency_key"); without an access token the request carries no
// bearer, which asks only for the replay of a deletion already committed under the key.
QCoro::Task<ControlPlaneAccountDeletionReceipt> deleteAccount(ControlPlaneApiClient &client, QString idempotencyKey,
                                                              std::optional<SecretBytes> accessToken = std::nullopt);
QCoro::Task<ControlPlaneAccountDeletionAbandonmentResult> abandonAccountDeletion(ControlPlaneApiClient &client,
                                                                                 SecretBytes accessToken,
                                                                                 QString idempotencyKey);

}  // namespace qf
