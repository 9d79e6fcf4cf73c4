#pragma once
// Every live pair credential of this installation, in one exact keychain record
// ("quillfence.pair.credentials.v1": version 2 JSON, at most 256 credentials and 262,144 bytes).
// Each operation runs on the record's serial lane and every mutation is confirmed by reading the
// record back. One keychain write replaces the whole list, so a crash at any step leaves the old list
// or the new one, never part of a credential. An unreadable record fails closed: every read throws
// until resetCorrupt() removes exactly the record that was seen unreadable. Only live-pairing
// credentials are ever stored. Keychain failures reach the caller unchanged.
// UI thread only; the store outlives the vault.
#include "domain/pairing/pair_credential.h"
#include "domain/pairing/utc_micros.h"
#include "security/store/exact_record_vault.h"
#include "security/store/secret_store.h"

#include <QByteArray>

#include <optional>
#include <stdexcept>
#include <vector>

namespace qf {

inline constexpr char kPairCredentialsStorageKey[] = "quillfence.pair.credentials.v1";

// "Stored pair credentials are invalid; device re-enrollment is required."
class PairCredentialVaultCorruptDataException : public std::logic_error {
 public:
  PairCredentialVaultCorruptDataException();
};

// "The pair-credential mutation was not confirmed."
class PairCredentialVaultMutationUnconfirmedException : public std::logic_error {
 public:
  PairCredentialVaultMutationUnconfirmedException();
};

// The vault's other state errors (capacity, size limit, reset refusals), each with a fixed message.
class PairCredentialVaultStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The record's exact form, shared by the vault and its tests.
struct PairCredentialRecordRules {
  using Record = std::vector<PairCredential>;
  static constexpr char kStorageKey[] = "quillfence.pair.credentials.v1";
  static constexpr std::size_t kMaxRecordBytes = 262144;
  static constexpr std::size_t kMaxCredentials = 256;

  // Version 2; nothing for a list over either limit.
  std::optional<SecretBytes> encode(const Record &credentials) const;
  // Versions 1 and 2; nothing for anything unreadable.
  std::optional<Record> decode(const SecretBytes &stored) const;

  static PairCredentialVaultCorruptDataException corrupt() { return {}; }
  static PairCredentialVaultStateError tooLarge() {
    return PairCredentialVaultStateError("Stored pair credentials exceed the safety limit.");
  }
  static PairCredentialVaultMutationUnconfirmedException writeConflict() { return {}; }
  static PairCredentialVaultMutationUnconfirmedException deleteConflict() { return {}; }
};

// The rule for every credential saved or read back: token, pair id and device id by the pairing rules
// (PairingProtocolException), and only the live purpose ("non_live_credential_not_persistable").
void requireStorablePairCredential(const PairCredential &credential);

class PairCredentialVault {
 public:
  explicit PairCredentialVault(SecretStore &store, UtcClock utcNow = {});

  // Drops expired credentials and any credential of the same pair, device and role, then appends
  // this one; the newest credential is always last.
  QCoro::Task<> save(PairCredential credential);
  // Removes every credential of the pair and writes the list, also when nothing matched.
  QCoro::Task<> deletePair(QString pairId);
  // Removes the credentials whose expiry is not after now; writes only when one was removed.
  QCoro::Task<int> purgeExpired();
  // Deletes the record that was last seen unreadable, after proving it unchanged.
  QCoro::Task<> resetCorrupt();
  QCoro::Task<std::vector<PairCredential>> loadAll();

  // Whether the last read found the record unreadable.
  bool hasObservedCorruptRecord() const { return observedCorruptDigest_.has_value(); }

 private:
  QCoro::Task<std::vector<PairCredential>> readList();
  QCoro::Task<> writeList(std::vector<PairCredential> credentials);

  ExactRecordVault<PairCredentialRecordRules> vault_;
  UtcClock utcNow_;
  std::optional<QByteArray> observedCorruptDigest_;
};

// purgeExpired(), then loadAll() (two lane steps), ordered by expiry, latest first.
QCoro::Task<std::vector<PairCredential>> loadActivePairCredentials(PairCredentialVault &vault);

}  // namespace qf
