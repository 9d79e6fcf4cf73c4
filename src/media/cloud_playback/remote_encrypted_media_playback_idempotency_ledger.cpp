/*
 * Keeps one random key per account, asset and device until that entry's expiry. acquire drops
 * expired entries, then gives back the live key or draws a new one. confirm and discardExact later
 * move the expiry or remove the entry, but only when the caller names the key the entry still
 * holds. The methods share one vector, searched linearly.
 */
#include "media/cloud_playback/remote_encrypted_media_playback_idempotency_ledger.h"

#include "core/secure_random_bytes.h"

#include <QByteArray>

#include <algorithm>

namespace qf {

namespace {

std::vector<int> systemSecureBytes(std::size_t length) {
  QByteArray drawn = secureRandomBytes(static_cast<qsizetype>(length));
  std::vector<int> out;
  out.reserve(drawn.size());
  // The step through unsigned char turns a byte of 0x80 or above into 128 to 255; a negative int
  // would be refused by drawKey.
  for (const char byte : std::as_const(drawn)) out.push_back(static_cast<unsigned char>(byte));
  // The drawn bytes themselves, not a copy of them, are zero-filled.
  std::fill(drawn.begin(), drawn.end(), '\0');
  return out;
}

}  // namespace

RemoteEncryptedMediaPlaybackIdempotencyLedger::RemoteEncryptedMediaPlaybackIdempotencyLedger(SecureBytes secureBytes)
    : secureBytes_(secureBytes ? std::move(secureBytes) : SecureBytes(&systemSecureBytes)) {}

std::vector<RemoteEncryptedMediaPlaybackIdempotencyLedger::Entry>::iterator
RemoteEncryptedMediaPlaybackIdempotencyLedger::find(const QString &accountId, const QString &assetId,
                                                    const QString &deviceKeyId) {
  const auto key = std::make_tuple(accountId, assetId, deviceKeyId);
  return std::find_if(entries_.begin(), entries_.end(), [&key](const Entry &entry) { return entry.key == key; });
}

QString RemoteEncryptedMediaPlaybackIdempotencyLedger::drawKey() {
  std::vector<int> drawn = secureBytes_(32);
  QByteArray bytes(32, '\0');
  // An injected source may return another count or a value that is no byte, so both are tested
  // before the narrowing cast below.
  const bool valid =
      drawn.size() == 32 && std::all_of(drawn.begin(), drawn.end(), [](int b) { return b >= 0 && b <= 255; });
  if (valid) {
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<char>(drawn[static_cast<std::size_t>(i)]);
  }
  // Cleared before the throw, so that the drawn values are wiped on the failing path too.
  std::fill(drawn.begin(), drawn.end(), 0);
  if (!valid) throw RemoteEncryptedMediaFormatError("invalid idempotency entropy");
  // 32 bytes give 43 characters once the one padding sign is left out.
  const QString key =
      QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
  std::fill(bytes.begin(), bytes.end(), '\0');
  return key;
}

QString RemoteEncryptedMediaPlaybackIdempotencyLedger::acquire(const QString &accountId, const QString &assetId,
                                                               const QString &deviceKeyId, const QDateTime &now) {
  const QDateTime utcNow = now.toUTC();
  // An entry whose expiry equals now is already expired, so the size test below counts only live
  // entries.
  std::erase_if(entries_, [&utcNow](const Entry &entry) { return entry.expiresAt <= utcNow; });
  const auto found = find(accountId, assetId, deviceKeyId);
  if (found != entries_.end() && utcNow < found->expiresAt) return found->idempotencyKey;
  if (entries_.size() >= kMaxEntries) {
    // The earliest expiry goes; of equal expiries the later inserted one.
    auto victim = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->expiresAt <= victim->expiresAt) victim = it;
    }
    entries_.erase(victim);
  }
  const QString key = drawKey();
  entries_.push_back(Entry{std::make_tuple(accountId, assetId, deviceKeyId), key, utcNow.addMSecs(kEntryLifetimeMs)});
  return key;
}

void RemoteEncryptedMediaPlaybackIdempotencyLedger::confirm(const QString &accountId, const QString &assetId,
                                                            const QString &deviceKeyId, const QDateTime &expiresAt,
                                                            const QString &idempotencyKey) {
  const auto found = find(accountId, assetId, deviceKeyId);
  // After expiry or eviction the same triple may hold a newer key, whose expiry a late
  // confirmation of the old one must not move.
  if (found != entries_.end() && found->idempotencyKey == idempotencyKey) found->expiresAt = expiresAt.toUTC();
}

void RemoteEncryptedMediaPlaybackIdempotencyLedger::discardExact(const QString &accountId, const QString &assetId,
                                                                 const QString &deviceKeyId,
                                                                 const QString &idempotencyKey) {
  const auto found = find(accountId, assetId, deviceKeyId);
  // A late discard of an old key likewise leaves a newer entry alone.
  if (found != entries_.end() && found->idempotencyKey == idempotencyKey) entries_.erase(found);
}

}  // namespace qf
