#pragma once
// What the push vaults' exact records share: the failures of their rules, the endpoint fields a
// record stores, and the steps that write or delete one record as confirmed by its read-back. A
// record's failure enum names secureStorageUnavailable, storedRecordCorrupt, invalidValue,
// recordMismatch, corruptRecoveryNotRequired and mutationUnconfirmed. Steps run on the record's lane.
#include "core/encoding/canonical_base64url.h"
#include "core/json_fields.h"
#include "push/port/push_models.h"
#include "security/store/exact_record_vault.h"

#include <QCoroTask>

#include <optional>
#include <utility>

namespace qf::detail {

template <typename ExceptionType, typename RecordType,
          typename Failure = decltype(std::declval<const ExceptionType &>().failure())>
struct MotionPushRecordRules
    : ExactRecordFailures<ExceptionType, Failure::secureStorageUnavailable, Failure::storedRecordCorrupt,
                          Failure::invalidValue, Failure::mutationUnconfirmed> {
  using Record = RecordType;
  static constexpr std::size_t kMaxRecordBytes = 4096;
};

// The endpoint's fields of a stored record.
template <typename Endpoint>
void writeMotionPushEndpoint(Json &out, const Endpoint &endpoint) {
  out["provider"] = wireText(endpoint.provider).toStdString();
  out["environment"] = wireText(endpoint.environment).toStdString();
  out["appId"] = endpoint.appId.toStdString();
  out["endpointTokenDigestSha256"] = canonicalBase64Url(endpoint.endpointTokenDigestSha256).toStdString();
}

// None when a field is missing or malformed; an unknown provider or environment throws.
template <typename Endpoint>
std::optional<Endpoint> readMotionPushEndpoint(const Json &record) {
  const auto provider = exactField<QString>(record, "provider");
  const auto environment = exactField<QString>(record, "environment");
  const auto appId = exactField<QString>(record, "appId");
  const auto digest = vaultBinaryField(record, "endpointTokenDigestSha256", 32);
  if (!provider || !environment || !appId || !digest) return std::nullopt;
  return Endpoint{pushProviderFromWire(*provider), pushEnvironmentFromWire(*environment), *appId, *digest};
}

// Writes `record`; a write the read-back does not confirm throws mutationUnconfirmed.
template <typename Rules>
QCoro::Task<> writeConfirmedMotionPushRecord(ExactRecordVault<Rules> &vault, typename Rules::Record record) {
  using Failure = typename Rules::Failure;
  auto writing = vault.writeWithOutcome(record);
  const VaultMutation written = co_await std::move(writing);
  if (written.outcome != VaultMutationOutcome::confirmed) throw typename Rules::Exception(Failure::mutationUnconfirmed);
}

// Deletes the stored record when it is exactly `record` (another one throws recordMismatch); nothing
// stored is already done.
template <typename Rules>
QCoro::Task<> deleteExactMotionPushRecord(ExactRecordVault<Rules> &vault, typename Rules::Record record) {
  using Failure = typename Rules::Failure;
  using Exception = typename Rules::Exception;
  auto reading = vault.read();
  const std::optional<typename Rules::Record> stored = co_await std::move(reading);
  if (!stored) co_return;
  if (!stored->hasExactValue(record)) throw Exception(Failure::recordMismatch);
  auto removing = vault.removeWithOutcome();
  const VaultMutation removed = co_await std::move(removing);
  if (removed.outcome != VaultMutationOutcome::confirmed) throw Exception(Failure::mutationUnconfirmed);
}

// The explicit reset of a record that cannot be read; a readable or absent one throws
// corruptRecoveryNotRequired. Runs on the lane itself.
template <typename Rules>
QCoro::Task<> purgeUnreadableMotionPushRecord(ExactRecordVault<Rules> &vault) {
  using Failure = typename Rules::Failure;
  using Exception = typename Rules::Exception;
  return vault.onLane([&vault] {
    return vault.removeCorrupt(Exception(Failure::corruptRecoveryNotRequired), Exception(Failure::mutationUnconfirmed));
  });
}

}  // namespace qf::detail
