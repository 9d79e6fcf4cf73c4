#pragma once
// Steps shared by the camera records' vaults, each run on the record's lane inside the vault's own
// onLane() call.
#include "security/store/exact_record_vault.h"

#include <QCoroTask>

#include <utility>

namespace qf {

// The stored record when `matchesStored` accepts it (another one throws `scopeConflict`), or `fresh`
// written and read back; a read-back that `isFresh` refuses is Rules::writeConflict().
template <typename Rules, typename MatchesStored, typename IsFresh, typename ScopeConflict>
QCoro::Task<typename Rules::Record> storedOrWrittenCameraRecord(ExactRecordVault<Rules> &vault,
                                                                typename Rules::Record fresh,
                                                                MatchesStored matchesStored, IsFresh isFresh,
                                                                ScopeConflict scopeConflict) {
  auto reading = vault.read();
  const auto stored = co_await std::move(reading);
  if (stored) {
    if (!matchesStored(*stored, fresh)) throw scopeConflict;
    typename Rules::Record copy = *stored;
    co_return copy;
  }
  auto writing = vault.write(fresh);
  typename Rules::Record written = co_await std::move(writing);
  if (!isFresh(written, fresh)) throw Rules::writeConflict();
  co_return written;
}

// Deletes a stored record the rules refuse; none stored is done, a readable one throws `notRequired`.
template <typename Rules, typename NotRequired>
QCoro::Task<> discardUnreadableCameraRecord(ExactRecordVault<Rules> &vault, NotRequired notRequired) {
  auto peeking = vault.readStored();
  if (!co_await std::move(peeking)) co_return;
  auto removing = vault.removeCorrupt(std::move(notRequired), Rules::deleteConflict());
  co_await std::move(removing);
}

}  // namespace qf
