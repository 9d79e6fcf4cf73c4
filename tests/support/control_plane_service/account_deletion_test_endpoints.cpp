/*
 * Answers account deletion and its abandonment for the test service from a map of receipts under
 * their idempotency keys. Both paths look the key up in that map first; a fresh deletion stores a
 * receipt and then has the account erased through a hook, so a repeat with the same key can be
 * answered after the account's token has stopped resolving. The receipts and the count of
 * abandonments are also written out as state and read back from it.
 */
#include "control_plane_service/account_deletion_test_endpoints.h"

#include "control_plane_service/service_state_store.h"
#include "core/encoding/canonical_base64url.h"
#include "core/secure_random_bytes.h"

#include <QDateTime>

namespace qf::testing {
namespace {

std::optional<QString> deletionIdempotencyKey(const Json &body) {
  // The string check comes first because get<std::string>() throws on another type, and it runs
  // outside the try below.
  if (!hasExactKeys(body, {"idempotencyKey"}) || !body["idempotencyKey"].is_string()) return std::nullopt;
  const QString key = QString::fromStdString(body["idempotencyKey"].get<std::string>());
  try {
    // Decoded only as a check: the bytes are dropped and the text itself becomes the map key. A
    // decoding error ends as a 400 in handle().
    decodeBase64UrlBytes(key, "invalid", 32);
  } catch (const std::exception &) {
    return std::nullopt;
  }
  return key;
}

}  // namespace

bool AccountDeletionTestEndpoints::wasDeleted(const QString &accountId) const {
  // The map is ordered by idempotency key, not by account, so finding an account takes a scan.
  for (const auto &[key, committed] : receipts_) {
    if (committed.accountId == accountId) return true;
  }
  return false;
}

Json AccountDeletionTestEndpoints::receiptJson(const Committed &committed, bool replayed) {
  return Json{{"receiptId", committed.receiptId.toStdString()},
              {"deletedAt", committed.deletedAt.toStdString()},
              {"replayed", replayed}};
}

ServiceResponse AccountDeletionTestEndpoints::handle(const ServiceRequest &request) {
  Json body;
  if (auto refused = refuseUnlessJsonPost(request, body)) return *refused;
  const std::optional<QString> key = deletionIdempotencyKey(body);
  if (!key) return serviceError(400, "invalid_request", "The request is malformed.");
  if (request.path == QString::fromLatin1(kPrefix)) return deletion(request, *key);
  if (request.path == QString::fromLatin1(kPrefix) + QStringLiteral("/abandon")) return abandonment(request, *key);
  return serviceError(404, "invalid_request", "Unknown endpoint.");
}

ServiceResponse AccountDeletionTestEndpoints::deletion(const ServiceRequest &request, const QString &key) {
  const auto committed = receipts_.find(key);
  if (!request.bearer) {
    // Without a bearer only the replay of a committed deletion is answered.
    if (committed == receipts_.end()) return serviceError(401, "missing_credential", "A credential is required.");
    return ServiceResponse{200, receiptJson(committed->second, true), {}};
  }
  // With a count of 2, the next two deletions that carry a bearer get 401, even for a key with a
  // receipt, and the third goes on. Requests without a bearer do not use the count up.
  if (refuseBearers_ > 0) {
    --refuseBearers_;
    return serviceError(401, "invalid_credential", "The access token is unknown or expired.");
  }
  const std::optional<Principal> principal = hooks_.accountForToken(*request.bearer);
  if (committed != receipts_.end()) {
    // Only a token that resolves to another account conflicts. One that no longer resolves still
    // gets the replay, so this branch must stay ahead of the 401 below.
    if (principal && principal->accountId != committed->second.accountId) {
      return serviceError(409, "idempotency_conflict", "The key was used for another request.");
    }
    return ServiceResponse{200, receiptJson(committed->second, true), {}};
  }
  if (!principal) return serviceError(401, "invalid_credential", "The access token is unknown or expired.");
  Committed fresh;
  fresh.accountId = principal->accountId;
  fresh.receiptId = canonicalBase64Url(secureRandomBytes(16));
  // Milliseconds since the epoch in UTC, so the literal Z holds: 0 gives 1970-01-01T00:00:00.000Z.
  fresh.deletedAt =
      QDateTime::fromMSecsSinceEpoch(hooks_.now(), Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
  receipts_[key] = fresh;
  hooks_.eraseAccount(principal->accountId);
  return ServiceResponse{200, receiptJson(fresh, false), {}};
}

ServiceResponse AccountDeletionTestEndpoints::abandonment(const ServiceRequest &request, const QString &key) {
  const auto committed = receipts_.find(key);
  // A committed deletion wins over abandonment, and is reported before the bearer is looked at.
  if (committed != receipts_.end()) {
    Json answer = Json{{"status", "deleted"}};
    for (auto &[name, value] : receiptJson(committed->second, true).items()) answer[name] = value;
    return ServiceResponse{200, answer, {}};
  }
  if (!request.bearer) return serviceError(401, "missing_credential", "A credential is required.");
  if (!hooks_.accountForToken(*request.bearer)) {
    return serviceError(401, "invalid_credential", "The access token is unknown or expired.");
  }
  // Only counted: nothing is stored under the key, so a later deletion may still use it.
  ++abandoned_;
  return ServiceResponse{200, Json{{"status", "abandoned"}}, {}};
}

// The receipts keep their idempotency keys, so a deletion repeated after a restart replays its receipt.
// Bearers the test asked to refuse are a fault of this run and are not kept.
Json AccountDeletionTestEndpoints::state() const {
  namespace field = service_state;
  Json receipts = Json::object();
  for (const auto &[key, committed] : receipts_) {
    receipts[field::text(key)] = Json{{"accountId", field::text(committed.accountId)},
                                      {"receiptId", field::text(committed.receiptId)},
                                      {"deletedAt", field::text(committed.deletedAt)}};
  }
  return Json{{"receipts", std::move(receipts)}, {"abandoned", abandoned_}};
}

void AccountDeletionTestEndpoints::restoreState(const Json &state, ServiceStateLayout layout) {
  namespace field = service_state;
  // Read into locals and assigned at the end, so a missing field that throws leaves the present
  // receipts and count untouched. When keptKey() says no, both are reset to empty and 0.
  std::map<QString, Committed> receipts;
  int abandoned = 0;
  if (keptKey(state, layout, "receipts")) {
    for (const auto &[key, entry] : state.at("receipts").items()) {
      receipts[QString::fromStdString(key)] =
          Committed{field::readText(entry, "accountId"), field::readText(entry, "receiptId"),
                    field::readText(entry, "deletedAt")};
    }
    abandoned = state.at("abandoned").get<int>();
  }
  receipts_ = std::move(receipts);
  abandoned_ = abandoned;
}

bool AccountDeletionTestEndpoints::recordsChanged() { return committedRecords_.differ(records()); }
void AccountDeletionTestEndpoints::keepCommittedRecords() { committedRecords_.keep(records()); }
void AccountDeletionTestEndpoints::putBackCommittedRecords() { committedRecords_.putBack(records()); }

}  // namespace qf::testing
