#pragma once
// The viewer's durable attempt of one live-session request per Space camera: a random idempotency
// key bound to the digest of the exact request, reused for 120 s so that a request interrupted
// between sending and handing over repeats the same key. Each camera's record lies under a key derived
// from its scope digest ("quillfence.viewer.live_session_attempt.v2.<48 hex>"), kept by the exact
// record vault as one of its keyed records: written as version 3 and read back, every keychain call
// bounded, and serialised on that key's lane of the store (shared by every vault over the store). The
// single record an older version kept for all cameras is migrated to the first scope whose request it
// matches and deleted. An unreadable scoped record raises its own error until discardUnreadable
// removes it. UI thread only; the store and the vault outlive every task.
#include "security/camera/camera_trust_errors.h"
#include "security/store/secret_store.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace qf {

class ViewerLiveSessionAttemptException : public AccountTrustCodeException {
 public:
  explicit ViewerLiveSessionAttemptException(std::string code)
      : AccountTrustCodeException("ViewerLiveSessionAttemptException", std::move(code)) {}
};

// A stored scoped record that cannot be read; only discardUnreadable() clears it.
class ViewerLiveSessionAttemptUnreadableError : public std::logic_error {
 public:
  ViewerLiveSessionAttemptUnreadableError()
      : std::logic_error("Stored viewer live-session attempt is invalid; explicit session recovery is required.") {}
};

class ViewerLiveSessionAttempt {
 public:
  // Checks, in order: the digest is 32 bytes ("invalid_request_digest"), the key is canonical 32-byte
  // base64url ("invalid_encoding"), the creation time is not negative ("invalid_attempt_timestamp").
  ViewerLiveSessionAttempt(QString idempotencyKey, QByteArray requestDigestSha256, qint64 createdAtEpochMs,
                           bool isRecovery, bool needsRewrite);
  const QString &idempotencyKey() const { return idempotencyKey_; }
  QByteArray requestDigestSha256() const { return requestDigestSha256_; }
  qint64 createdAtEpochMs() const { return createdAtEpochMs_; }
  bool isRecovery() const { return isRecovery_; }
  bool needsRewrite() const { return needsRewrite_; }
  std::string printed() const {
    return "ViewerLiveSessionAttempt(idempotencyKey: [REDACTED], requestDigestSha256: [REDACTED], role: viewer)";
  }

 private:
  QString idempotencyKey_;
  QByteArray requestDigestSha256_;
  qint64 createdAtEpochMs_;
  bool isRecovery_;
  bool needsRewrite_;
};

class ViewerLiveSessionAttemptVault {
 public:
  static constexpr const char *kLegacyStorageKey = "quillfence.viewer.live_session_attempt.v1";
  static constexpr qint64 kRetryWindowMs = 120000;
  static constexpr std::size_t kMaxRecordBytes = 4096;
  using RandomSource = std::function<QByteArray(std::size_t)>;
  // UTC epoch milliseconds.
  using WallClock = std::function<qint64()>;

  explicit ViewerLiveSessionAttemptVault(SecretStore &store, RandomSource randomSource = {}, WallClock wallClock = {});
  ~ViewerLiveSessionAttemptVault();
  ViewerLiveSessionAttemptVault(const ViewerLiveSessionAttemptVault &) = delete;
  ViewerLiveSessionAttemptVault &operator=(const ViewerLiveSessionAttemptVault &) = delete;

  // Arguments are checked before anything is queued: the scope ("invalid_live_session_scope"), the
  // digest ("invalid_request_digest"), the key ("invalid_encoding").
  QCoro::Task<std::optional<ViewerLiveSessionAttempt>> load(QString cameraId, QByteArray requestDigestSha256,
                                                            QString spaceId);
  QCoro::Task<ViewerLiveSessionAttempt> loadOrCreate(QString cameraId, QByteArray requestDigestSha256, QString spaceId);
  QCoro::Task<> complete(QString cameraId, QString idempotencyKey, QByteArray requestDigestSha256, QString spaceId);
  QCoro::Task<> discardUnreadable(QString cameraId, QString spaceId);

  // "quillfence.viewer.live_session_attempt.v2." and the first 24 bytes of the scope digest in hex.
  static QString storageKeyFor(const QString &spaceId, const QString &cameraId);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qf
