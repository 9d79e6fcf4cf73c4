#pragma once
// Keeps the device-wide media master key in the keychain record
// "quillfence.media.encryption_master_key.v1": created once on first need (never when encrypted
// media already exists without it), never rewritten or deleted; a corrupt record keeps every load
// failing closed. Hands out caller-owned copies that the caller destroys. Concurrent loadOrCreate
// callers share one operation and receive separate copies; every keychain access of every vault
// over the same store runs on one serial lane, each call bounded (12 s). UI thread only.
#include "core/async/shared_secret_load.h"
#include "core/secret_bytes.h"
#include "security/media_key/media_encryption_master_key.h"

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qf {

class SecretStore;

inline constexpr char kMediaEncryptionMasterKeyRecordKey[] = "quillfence.media.encryption_master_key.v1";

class MediaEncryptionKeyVault {
 public:
  // n secure random bytes, or throws.
  using RandomBytes = std::function<SecretBytes(std::size_t length)>;
  // True when the media root holds evidence of encrypted media.
  using ExistingMediaProbe = std::function<QCoro::Task<bool>()>;

  MediaEncryptionKeyVault(SecretStore &store, ExistingMediaProbe existingMediaProbe, RandomBytes random = {},
                          std::chrono::milliseconds keychainTimeout = std::chrono::milliseconds(12000));
  ~MediaEncryptionKeyVault();

  QCoro::Task<std::unique_ptr<MediaEncryptionMasterKey>> loadOrCreate();
  // The stored key, or nullptr when no record exists; never creates one.
  QCoro::Task<std::unique_ptr<MediaEncryptionMasterKey>> loadExisting();

  // The record's exact text for a key; a destroyed key throws keyDestroyed.
  static SecretBytes encodeRecord(const MediaEncryptionMasterKey &key);
  // The key of an exact record text; anything else throws recordCorrupt.
  static std::unique_ptr<MediaEncryptionMasterKey> decodeRecord(const SecretBytes &text);

 private:
  // The shared key every waiter copies; the last waiter to take its copy destroys it.
  using SharedKey = SharedSecretLoad<MediaEncryptionMasterKey>::Shared;

  QCoro::Task<SharedKey> loadOrCreateOnLane();
  QCoro::Task<std::unique_ptr<MediaEncryptionMasterKey>> runLoadOrCreate();
  SecretBytes newSecureBytes(std::size_t length) const;

  SecretStore &store_;
  ExistingMediaProbe existingMediaProbe_;
  RandomBytes random_;
  std::chrono::milliseconds keychainTimeout_;
  SharedSecretLoad<MediaEncryptionMasterKey> load_;
};

}  // namespace qf
