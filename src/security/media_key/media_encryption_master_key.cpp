/*
 * Holds one secret with its id and guards it with a destroyed flag: reads of the secret pass
 * through lendCopy, which checks that flag, while the id stays readable.
 */
#include "security/media_key/media_encryption_master_key.h"

#include "core/constant_time_bytes.h"

#include <QByteArray>

#include <algorithm>

namespace qf {

MediaEncryptionMasterKey::MediaEncryptionMasterKey(std::span<const std::uint8_t> keyBytes,
                                                   std::span<const std::uint8_t> keyIdBytes) {
  // Must precede the copies, since keyId_ is a fixed array of 16 bytes and std::copy does not
  // check its room.
  if (keyBytes.size() != kKeyBytes || keyIdBytes.size() != kKeyIdBytes) {
    throw MediaEncryptionKeyVaultException(MediaEncryptionKeyVaultFailure::invalidKeyMaterial);
  }
  key_.assign(keyBytes.begin(), keyBytes.end());
  std::copy(keyIdBytes.begin(), keyIdBytes.end(), keyId_);
}

MediaEncryptionMasterKey::~MediaEncryptionMasterKey() { destroy(); }

QString MediaEncryptionMasterKey::keyId() const {
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(keyId_), kKeyIdBytes).toHex());
}

// Tests the flag and not the contents of key_, so erased bytes are not handed out as a key.
SecretBytes MediaEncryptionMasterKey::lendCopy() const {
  if (destroyed_) throw MediaEncryptionKeyVaultException(MediaEncryptionKeyVaultFailure::keyDestroyed);
  return key_;
}

std::unique_ptr<MediaEncryptionMasterKey> MediaEncryptionMasterKey::copy() const {
  const SecretBytes secret = lendCopy();
  return std::make_unique<MediaEncryptionMasterKey>(secret, std::span<const std::uint8_t>(keyId_));
}

void MediaEncryptionMasterKey::destroy() noexcept {
  if (destroyed_) return;
  destroyed_ = true;
  eraseBytes(key_);
}

QString MediaEncryptionMasterKey::toString() const {
  return QStringLiteral("MediaEncryptionMasterKey(keyId: [REDACTED], key: [REDACTED])");
}

}  // namespace qf
