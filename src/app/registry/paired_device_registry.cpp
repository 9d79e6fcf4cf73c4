/*
 * Loads pair credentials from the vault and holds the result as one state that is replaced whole.
 * Both refresh methods lead to startRefresh(), which numbers the load; load() publishes a loading
 * state, awaits the vault and publishes the outcome only while its number is still the newest.
 * deletePair() and resetCorruptCredentials() change the vault first and then take the same path.
 * publish() swaps the state and announces it, whereas dispose() sets the final state itself and
 * emits nothing.
 */
#include "app/registry/paired_device_registry.h"

#include <QPointer>

namespace qf {
namespace {

// A finished task for refresh() and refreshAfterMutation(), which are plain functions and must
// return a task even after disposal.
QCoro::Task<> completed() { co_return; }

}  // namespace

QString pairedDeviceRegistryPhaseName(PairedDeviceRegistryPhase phase) {
  switch (phase) {
    case PairedDeviceRegistryPhase::idle: return QStringLiteral("PairedDeviceRegistryPhase.idle");
    case PairedDeviceRegistryPhase::loading: return QStringLiteral("PairedDeviceRegistryPhase.loading");
    case PairedDeviceRegistryPhase::ready: return QStringLiteral("PairedDeviceRegistryPhase.ready");
    case PairedDeviceRegistryPhase::error: return QStringLiteral("PairedDeviceRegistryPhase.error");
    case PairedDeviceRegistryPhase::disposed: return QStringLiteral("PairedDeviceRegistryPhase.disposed");
  }
  // Reached only by a value without a case above; the name is then empty.
  return {};
}

// One `now` judges the whole list, so two credentials with the same expiry cannot end up on
// different sides of it.
std::vector<PairCredential> PairedDeviceRegistryState::usableCredentialsAt(UtcMicros now) const {
  std::vector<PairCredential> usable;
  for (const PairCredential &credential : storedCredentials) {
    if (!credential.isExpiredAt(now)) usable.push_back(credential);
  }
  return usable;
}

std::vector<PairCredential> PairedDeviceRegistryState::cameraCredentials() const {
  std::vector<PairCredential> cameras = credentials();
  std::erase_if(cameras, [](const PairCredential &credential) { return credential.role() != PairingRole::camera; });
  return cameras;
}

std::vector<PairCredential> PairedDeviceRegistryState::viewerCredentials() const {
  std::vector<PairCredential> viewers = credentials();
  std::erase_if(viewers, [](const PairCredential &credential) { return credential.role() != PairingRole::viewer; });
  return viewers;
}

QString PairedDeviceRegistryState::toString() const {
  // Counts what is usable at this moment: with three stored and one expired the text says x2, and
  // with all expired it says none.
  const auto usable = credentials().size();
  return QStringLiteral("PairedDeviceRegistryState(phase: %1, credentials: %2, errorMessage: %3)")
      .arg(pairedDeviceRegistryPhaseName(phase),
           usable == 0 ? QStringLiteral("none") : QStringLiteral("[REDACTED x%1]").arg(usable),
           errorMessage.value_or(QStringLiteral("none")));
}

PairedDeviceRegistry::PairedDeviceRegistry(PairCredentialVault &vault, UtcClock utcNow)
    : vault_(vault), utcNow_(utcNow ? std::move(utcNow) : UtcClock(systemUtcNow)) {
  // Without this the idle state would judge expiry by the system clock even when another clock was
  // given; publish() does the same for later states.
  state_.utcNow = utcNow_;
}

PairedDeviceRegistry::~PairedDeviceRegistry() { dispose(); }

QCoro::Task<> PairedDeviceRegistry::refresh() {
  if (disposed_) return completed();
  // A load begun before the latest counted mutation may have read the old records, so it is shared
  // only while the two counts agree.
  if (inFlight_ && !inFlight_->isSettled() && inFlightMutationCount_ == mutationCount_) return inFlight_->result();
  return startRefresh();
}

QCoro::Task<> PairedDeviceRegistry::refreshAfterMutation() {
  if (disposed_) return completed();
  ++mutationCount_;
  return startRefresh();
}

QCoro::Task<> PairedDeviceRegistry::startRefresh() {
  // Taking a new number makes any older load outdated; that load still runs to its end for those
  // awaiting it, but its outcome is dropped.
  const quint64 generation = ++loadGeneration_;
  inFlightMutationCount_ = mutationCount_;
  inFlight_ = SharedOperation<void>::start([this, generation] { return load(generation); });
  return inFlight_->result();
}

QCoro::Task<> PairedDeviceRegistry::load(quint64 generation) {
  QPointer<PairedDeviceRegistry> self(this);
  PairedDeviceRegistryState loading;
  loading.phase = PairedDeviceRegistryPhase::loading;
  // The list stays visible while loading, less what has expired since. The earlier error message
  // and reset flag are not carried over.
  loading.storedCredentials = state_.credentials();
  publish(std::move(loading));

  PairedDeviceRegistryState outcome;
  try {
    auto reading = loadActivePairCredentials(vault_);
    outcome.storedCredentials = co_await std::move(reading);
    outcome.phase = PairedDeviceRegistryPhase::ready;
  } catch (const PairCredentialVaultCorruptDataException &) {
    outcome.phase = PairedDeviceRegistryPhase::error;
    outcome.errorMessage = QString::fromUtf8(paired_device_messages::kUnreadable);
  } catch (...) {
    outcome.phase = PairedDeviceRegistryPhase::error;
    outcome.errorMessage = QString::fromUtf8(paired_device_messages::kUnavailable);
  }
  // Example: load 1 is reading when a deletion finishes and starts load 2. Load 1 may still hold
  // the deleted pair, and since 1 != 2 it stops here. `self` is tested first because the members
  // are gone if the registry was destroyed during the await.
  if (!self || disposed_ || generation != loadGeneration_) co_return;
  if (outcome.phase == PairedDeviceRegistryPhase::error) {
    outcome.storedCredentials.clear();
    // Read after the load, so that a corrupt record met by this very load counts as well.
    outcome.canResetCorruptCredentials = vault_.hasObservedCorruptRecord();
  }
  publish(std::move(outcome));
}

QCoro::Task<> PairedDeviceRegistry::deletePair(QString pairId) {
  if (disposed_) co_return;
  QPointer<PairedDeviceRegistry> self(this);
  auto deleting = vault_.deletePair(std::move(pairId));
  // A vault failure leaves the coroutine here: no mutation is counted, no refresh starts and the
  // published state stays as it was.
  co_await std::move(deleting);
  if (!self || disposed_) co_return;
  auto refreshing = refreshAfterMutation();
  co_await std::move(refreshing);
}

QCoro::Task<> PairedDeviceRegistry::resetCorruptCredentials() {
  // Without an observed corrupt record this returns before touching the vault, so readable links
  // are not reset by a stray call.
  if (disposed_ || !vault_.hasObservedCorruptRecord()) co_return;
  QPointer<PairedDeviceRegistry> self(this);
  auto resetting = vault_.resetCorrupt();
  co_await std::move(resetting);
  if (!self || disposed_) co_return;
  auto refreshing = refreshAfterMutation();
  co_await std::move(refreshing);
}

void PairedDeviceRegistry::publish(PairedDeviceRegistryState state) {
  if (disposed_) return;
  state.utcNow = utcNow_;
  state_ = std::move(state);
  emit stateChanged();
}

void PairedDeviceRegistry::dispose() {
  if (disposed_) return;
  disposed_ = true;
  ++loadGeneration_;
  inFlight_.reset();
  PairedDeviceRegistryState finalState;
  finalState.phase = PairedDeviceRegistryPhase::disposed;
  finalState.utcNow = utcNow_;
  // Set directly because publish() refuses once disposed_ is true. The new state holds no
  // credentials.
  state_ = std::move(finalState);
  // Drops every receiver of the signal, whichever object it belongs to.
  disconnect(this, &PairedDeviceRegistry::stateChanged, nullptr, nullptr);
}

}  // namespace qf
