#pragma once
// Hands out the idempotency key a playback-grant request carries: a repeated request for one asset
// by one device within the entry's window carries the same key, so the control plane answers it
// from the grant it already made. Kept in memory only, at most 256 entries; one ledger is shared by
// every remote event media port of the process. UI thread only; synchronous.
#include <QDateTime>
#include <QString>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace qf {

// A malformed answer or value of the remote encrypted media road, with a fixed message.
class RemoteEncryptedMediaFormatError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class RemoteEncryptedMediaPlaybackIdempotencyLedger {
 public:
  static constexpr std::size_t kMaxEntries = 256;
  static constexpr qint64 kEntryLifetimeMs = 960'000;
  // `length` bytes from the secure source, each 0..255; the default draws from the operating system.
  using SecureBytes = std::function<std::vector<int>(std::size_t length)>;

  explicit RemoteEncryptedMediaPlaybackIdempotencyLedger(SecureBytes secureBytes = {});

  QString acquire(const QString &accountId, const QString &assetId, const QString &deviceKeyId, const QDateTime &now);
  void confirm(const QString &accountId, const QString &assetId, const QString &deviceKeyId, const QDateTime &expiresAt,
               const QString &idempotencyKey);
  void discardExact(const QString &accountId, const QString &assetId, const QString &deviceKeyId,
                    const QString &idempotencyKey);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::tuple<QString, QString, QString> key;
    QString idempotencyKey;
    QDateTime expiresAt;
  };
  std::vector<Entry>::iterator find(const QString &accountId, const QString &assetId, const QString &deviceKeyId);
  QString drawKey();

  SecureBytes secureBytes_;
  std::vector<Entry> entries_;  // in insertion order
};

}  // namespace qf
