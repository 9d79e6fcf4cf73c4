#pragma once
// The device-wide media master key in memory: 32 secret bytes and a 16-byte key id, each a private
// copy. The secret is lent only through useSecretKey, as a fresh copy erased when the action ends.
// destroy() erases the secret (idempotent); keyId() still answers afterwards. One holder; UI thread.
#include "core/secret_bytes.h"
#include "security/media_key/media_encryption_key_vault_exception.h"

#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace qf {

class MediaEncryptionMasterKey {
 public:
  static constexpr std::size_t kKeyBytes = 32;
  static constexpr std::size_t kKeyIdBytes = 16;

  // Copies both; wrong lengths throw MediaEncryptionKeyVaultException(invalidKeyMaterial).
  MediaEncryptionMasterKey(std::span<const std::uint8_t> keyBytes, std::span<const std::uint8_t> keyIdBytes);
  ~MediaEncryptionMasterKey();
  MediaEncryptionMasterKey(const MediaEncryptionMasterKey &) = delete;
  MediaEncryptionMasterKey &operator=(const MediaEncryptionMasterKey &) = delete;

  // 32 lower-case hex digits of the key id bytes.
  QString keyId() const;
  std::span<const std::uint8_t, kKeyIdBytes> keyIdBytes() const {
    return std::span<const std::uint8_t, kKeyIdBytes>(keyId_);
  }
  bool isDestroyed() const { return destroyed_; }

  // Lends a fresh copy of the secret to the action and erases it when the action ends, whether it
  // succeeds or fails. A destroyed key throws keyDestroyed.
  template <typename T>
  QCoro::Task<T> useSecretKey(std::function<QCoro::Task<T>(const SecretBytes &key)> action) const {
    SecretBytes lent = lendCopy();
    co_return co_await action(lent);
  }

  // A separate object with the same key; a destroyed key throws keyDestroyed.
  std::unique_ptr<MediaEncryptionMasterKey> copy() const;
  // The key bytes for the vault's record encoding only; a destroyed key throws keyDestroyed.
  SecretBytes exportSecretForRecord() const { return lendCopy(); }
  void destroy() noexcept;

  // "MediaEncryptionMasterKey(keyId: [REDACTED], key: [REDACTED])"
  QString toString() const;

 private:
  SecretBytes lendCopy() const;

  SecretBytes key_;
  std::uint8_t keyId_[kKeyIdBytes]{};
  bool destroyed_ = false;
};

}  // namespace qf
