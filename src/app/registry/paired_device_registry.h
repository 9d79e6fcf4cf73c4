#pragma once
// The observable list of this device's usable direct pairings, read from the pair credential vault.
// One immutable state; only the newest load may publish, refreshes asked for without a mutation in
// between share one load, and a mutation always starts a fresh one. Load failures become the error
// state with one of two fixed messages; deletePair and resetCorruptCredentials pass vault failures
// to the caller. After dispose() nothing is published and every call does nothing. A credential is
// usable until its expiry on the registry's clock (the system's UTC clock unless one is given).
// UI thread only; the vault outlives the registry.
#include "core/async/shared_operation.h"
#include "domain/pairing/pair_credential.h"
#include "security/pairing/pair_credential_vault.h"

#include <QObject>

#include <optional>
#include <vector>

namespace qf {

enum class PairedDeviceRegistryPhase { idle, loading, ready, error, disposed };

// "PairedDeviceRegistryPhase.<name>".
QString pairedDeviceRegistryPhaseName(PairedDeviceRegistryPhase phase);

struct PairedDeviceRegistryState {
  PairedDeviceRegistryPhase phase = PairedDeviceRegistryPhase::idle;
  // As loaded, latest expiry first.
  std::vector<PairCredential> storedCredentials;
  std::optional<QString> errorMessage;
  bool canResetCorruptCredentials = false;
  // The registry's clock: what "now" is for credentials().
  UtcClock utcNow = systemUtcNow;

  // The stored credentials whose expiry is after `now`, in stored order.
  std::vector<PairCredential> usableCredentialsAt(UtcMicros now) const;
  std::vector<PairCredential> credentials() const { return usableCredentialsAt(utcNow()); }
  std::vector<PairCredential> cameraCredentials() const;
  std::vector<PairCredential> viewerCredentials() const;

  // "PairedDeviceRegistryState(phase: …, credentials: [REDACTED xN]|none, errorMessage: …)".
  QString toString() const;
};

namespace paired_device_messages {
inline constexpr char kUnreadable[] =
    "Stored protected-device links are unreadable. Reset the local links, then pair affected devices again.";
inline constexpr char kUnavailable[] = "Secure paired-device data is unavailable on this device.";
}  // namespace paired_device_messages

class PairedDeviceRegistry : public QObject {
  Q_OBJECT

 public:
  // `utcNow` empty: the system's UTC clock.
  explicit PairedDeviceRegistry(PairCredentialVault &vault, UtcClock utcNow = {});
  ~PairedDeviceRegistry() override;

  const PairedDeviceRegistryState &state() const { return state_; }

  // Shares a refresh started at the current mutation count, or starts one.
  QCoro::Task<> refresh();
  // Counts a mutation and starts a fresh refresh.
  QCoro::Task<> refreshAfterMutation();
  // Deletes the pair's credentials, then refreshes. Vault failures reach the caller.
  QCoro::Task<> deletePair(QString pairId);
  // Only while the vault has seen an unreadable record: resets it, then refreshes.
  QCoro::Task<> resetCorruptCredentials();
  void dispose();

 signals:
  void stateChanged();

 private:
  QCoro::Task<> startRefresh();
  QCoro::Task<> load(quint64 generation);
  void publish(PairedDeviceRegistryState state);

  PairCredentialVault &vault_;
  UtcClock utcNow_;
  PairedDeviceRegistryState state_;
  bool disposed_ = false;
  std::optional<SharedOperation<void>> inFlight_;
  quint64 inFlightMutationCount_ = 0;
  quint64 loadGeneration_ = 0;
  quint64 mutationCount_ = 0;
};

}  // namespace qf
