#pragma once
// A Recovery Kit: its own P-256 key, a random method id, the account and home Space it belongs to and
// a generation that grows by one with every replacement. The user keeps it as its manual code,
// "QF-RK1.<payload>.<checksum>", whose 5-byte checksum catches typing and transfer damage before
// anything is sent; parsing accepts exactly the canonical form and nothing else. The public identity
// (91-byte key, SHA-256 fingerprint) is derived once, on first use, and shared by the copies made
// for an authoritative scope. The kit signs exactly one kind of transcript: a recovery authorization.
// Immutable; the private key lives in SecretBytes and is compared in constant time. Any thread.
#include "core/secret_bytes.h"
#include "security/recovery/account_recovery_encoding.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qf {

inline constexpr qint64 kMaxRecoveryKitGeneration = 2147483647;
inline constexpr const char *kRecoveryKitCodePrefix = "QF-RK1";
// The UTF-8 label of the one transcript a kit signs, followed on the wire by one zero byte.
inline constexpr const char *kRecoveryAuthorizationLabel = "quillfence-account-recovery-authorize-v1";

class AccountRecoveryKit {
 public:
  // Returns `length` random byte values; tests hand in wrong lengths or values.
  using SecureBytes = std::function<std::vector<int>(std::size_t length)>;

  // Validates, in this order, accountId ("invalid_account_id"), homeSpaceId ("invalid_home_space_id"),
  // generation ("invalid_generation"), methodId ("invalid_method_id": 16 bytes, not all zero) and the
  // private key ("invalid_private_key": 32 big-endian bytes of 1..n-1).
  AccountRecoveryKit(QString accountId, qint64 generation, QString homeSpaceId, QByteArray methodId,
                     SecretBytes privateKey);

  // A fresh kit for the scope; "entropy_unavailable" when the source fails its promise.
  static AccountRecoveryKit generate(const QString &accountId, qint64 generation, const QString &homeSpaceId,
                                     const SecureBytes &secureBytes = {});
  // The kit of a manual code: "invalid_recovery_code" or "recovery_code_checksum_mismatch".
  static AccountRecoveryKit parseManualCode(const QString &text);

  static constexpr int version() { return 1; }
  const QByteArray &methodId() const { return methodId_; }
  const SecretBytes &privateKey() const { return privateKey_; }
  const QString &accountId() const { return accountId_; }
  const QString &homeSpaceId() const { return homeSpaceId_; }
  qint64 generation() const { return generation_; }
  // Derived once per identity: "invalid_private_key" if the key yields no valid point.
  QByteArray publicKeySpki() const;
  QByteArray fingerprintSha256() const;

  // The manual code, one line of text holding the private key: show it, never log it.
  QString manualCode() const;
  // The same method id, key, generation and derived identity in another scope (the constructor's
  // scope checks apply).
  AccountRecoveryKit withAuthoritativeScope(const QString &accountId, const QString &homeSpaceId) const;
  // Same generation, method id and fingerprint.
  bool hasSameRecoveryKey(const AccountRecoveryKit &other) const;
  // hasSameRecoveryKey and the same account and home Space.
  bool hasSameSecretMaterial(const AccountRecoveryKit &other) const;
  // True unless `values` are exactly 32 bytes; otherwise true exactly when they are the private key.
  bool conflictsWithPrivateScalar(std::span<const int> values) const;
  // The low-S ECDSA P-256 signature (RFC 6979 nonce) of a recovery authorization transcript: 42 to
  // 1,048,576 bytes that begin with the label and a zero byte ("invalid_recovery_transcript").
  QByteArray signAuthorizationTranscript(const QByteArray &transcript) const;

  std::string printed() const;

  struct Identity;

 private:
  AccountRecoveryKit(QString accountId, qint64 generation, QString homeSpaceId, QByteArray methodId,
                     SecretBytes privateKey, std::shared_ptr<Identity> identity);
  SecretBytes canonicalPayload() const;

  QByteArray methodId_;
  SecretBytes privateKey_;
  QString accountId_;
  QString homeSpaceId_;
  qint64 generation_;
  std::shared_ptr<Identity> identity_;
};

// The first 5 bytes of SHA-256 over the checksum label, 0x00, "QF-RK1", 0x00 and the payload.
QByteArray recoveryKitChecksum(std::span<const std::uint8_t> payload);

}  // namespace qf
