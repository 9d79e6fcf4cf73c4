#pragma once
// Keeps this installation's cloud media identity in the keychain record
// "quillfence.cloud_media.x25519_identity.v1": created on first need, read back after the write,
// never replaced by itself. A corrupt record fails every load with recordCorrupt until the user asks
// for discardCorruptIdentity. Concurrent loadOrCreate callers share one operation and each receives
// its own copy, which it destroys when done. Every read, write and delete of the record, by any
// vault over the same store, runs on the record's one serial lane. UI thread only.
#include "core/async/shared_secret_load.h"
#include "security/cloud_media/cloud_media_identity.h"

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qf {

class SecretStore;
class ErasableX25519KeyPair;

inline constexpr char kCloudMediaIdentityRecordKey[] = "quillfence.cloud_media.x25519_identity.v1";

class CloudMediaIdentityVault {
 public:
  static constexpr std::size_t kMaxRecordBytes = 1024;
  // The requested number of random byte values; tests hand in short or out-of-range ones.
  using RandomSource = std::function<std::vector<int>(std::size_t length)>;
  using KeyPairFactory = std::function<ErasableX25519KeyPair(ByteView seed)>;

  explicit CloudMediaIdentityVault(SecretStore &store, RandomSource random = {}, KeyPairFactory keyPairs = {},
                                   std::chrono::milliseconds keychainTimeout = std::chrono::milliseconds(12000));
  ~CloudMediaIdentityVault();
  CloudMediaIdentityVault(const CloudMediaIdentityVault &) = delete;
  CloudMediaIdentityVault &operator=(const CloudMediaIdentityVault &) = delete;

  QCoro::Task<std::unique_ptr<CloudMediaIdentity>> loadOrCreate();
  // The stored identity, or nullptr when there is none; never creates one.
  QCoro::Task<std::unique_ptr<CloudMediaIdentity>> loadExisting();
  // Deletes a record that cannot be read as an identity; a readable one throws repairNotRequired.
  QCoro::Task<> discardCorruptIdentity();

  // The record's exact text; a destroyed identity throws identityDestroyed, an oversized text recordCorrupt.
  static SecretBytes encodeRecord(const CloudMediaIdentity &identity);
  // The identity of a record text; anything else throws recordCorrupt.
  static std::unique_ptr<CloudMediaIdentity> decodeRecord(const SecretBytes &text);

 private:
  using SharedIdentity = SharedSecretLoad<CloudMediaIdentity>::Shared;

  QCoro::Task<SharedIdentity> loadOrCreateOnLane();
  QCoro::Task<std::unique_ptr<CloudMediaIdentity>> runLoadOrCreate();
  QCoro::Task<std::unique_ptr<CloudMediaIdentity>> createAndStore();
  SecretBytes drawSeed() const;

  SecretStore &store_;
  RandomSource random_;
  KeyPairFactory keyPairs_;
  std::chrono::milliseconds keychainTimeout_;
  SharedSecretLoad<CloudMediaIdentity> load_;
};

}  // namespace qf
