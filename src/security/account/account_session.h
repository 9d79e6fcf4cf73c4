#pragma once
// The interactive access token of an enrolled installation with its scope (account, device key, home
// Space), expiry and account authentication revision. AccountSessionVault keeps it under
// "quillfence.account.session.v1" (version 2 written, 1 and 2 read) with exact read-back on the session
// lane of its store. A stored record that fails its checks fails every load closed; clearCorrupt()
// is the explicit reset that removes only such a record. UI thread only.
#include "core/monotonic_clock.h"
#include "core/secret_bytes.h"
#include "security/account/account_enrollment.h"
#include "security/account/account_trust_errors.h"
#include "security/store/exact_record_vault.h"

#include <QString>

#include <QCoroTask>

#include <optional>
#include <string>

namespace qf {

class AccountSession {
 public:
  // Checks the identifiers and the token ("invalid_encoding"), the revision
  // ("invalid_account_auth_revision") and the expiry ("invalid_expiry"), in that order.
  AccountSession(SecretBytes accessToken, qint64 accountAuthRevision, QString accountId, QString deviceKeyId,
                 qint64 expiresAtEpochMs, QString spaceId);

  // The session of the enrollment's account, device key and home Space.
  static AccountSession forEnrollment(SecretBytes accessToken, qint64 accountAuthRevision,
                                      const AccountEnrollment &enrollment, qint64 expiresAtEpochMs);

  // The token's text (canonical base64url of 32 bytes).
  const SecretBytes &accessToken() const { return accessToken_; }
  qint64 accountAuthRevision() const { return accountAuthRevision_; }
  const QString &accountId() const { return accountId_; }
  const QString &deviceKeyId() const { return deviceKeyId_; }
  const QString &spaceId() const { return spaceId_; }
  qint64 expiresAtEpochMs() const { return expiresAtEpochMs_; }

  // True when the expiry is not after `nowEpochMs` (UTC).
  bool isExpiredAt(qint64 nowEpochMs) const { return expiresAtEpochMs_ <= nowEpochMs; }
  // A session obtained by this process is judged on the monotonic clock from when it was obtained, so
  // a device wall clock that runs ahead or behind the server's neither ages nor extends it. Only a
  // session without that lease (one stored by an earlier run) falls back to the wall clock.
  bool isExpired() const;
  // The same session with a lease of `lifetimeMs` (the server's expiry minus the server's own time
  // when the exchange began) counted from the monotonic instant `obtainedAt`.
  AccountSession withMonotonicLease(Micros obtainedAt, qint64 lifetimeMs) const;
  const std::optional<Micros> &monotonicDeadline() const { return monotonicDeadline_; }
  bool isSameSession(const AccountSession &other) const;
  std::string printed() const;

 private:
  SecretBytes accessToken_;
  qint64 accountAuthRevision_;
  QString accountId_;
  QString deviceKeyId_;
  qint64 expiresAtEpochMs_;
  QString spaceId_;
  std::optional<Micros> monotonicDeadline_;
};

// The record format is unchanged by the monotonic lease: a session saved by this process reads back
// with the lease it was saved with, one saved by an earlier run reads back without.
// Version 2 {"version","accountId","deviceKeyId","spaceId","accessToken","expiresAtEpochMs",
// "accountAuthRevision"} is written; version 1, without the revision, reads as revision 1. A record
// that fails its checks is the invalid-session state error; other failures are AccountSessionException.
struct AccountSessionRecord {
  using Record = AccountSession;
  static constexpr char kStorageKey[] = "quillfence.account.session.v1";
  static constexpr std::size_t kMaxRecordBytes = 16384;
  std::optional<SecretBytes> encode(const AccountSession &session) const;
  std::optional<AccountSession> decode(const SecretBytes &stored) const;
  static AccountSessionException unavailable();
  static AccountTrustStateError corrupt();
  static AccountSessionException tooLarge();
  static AccountSessionException writeConflict();
  static AccountSessionException deleteConflict();
};

class AccountSessionVault {
 public:
  static constexpr const char *kStorageKey = AccountSessionRecord::kStorageKey;
  static constexpr std::size_t kMaxRecordBytes = AccountSessionRecord::kMaxRecordBytes;

  explicit AccountSessionVault(SecretStore &store);

  QCoro::Task<std::optional<AccountSession>> load();
  QCoro::Task<> save(AccountSession session);
  QCoro::Task<> remove();
  // The explicit reset of a record that fails its checks: allowed only while load() fails with the
  // invalid-record state error ("corrupt_session_clear_not_allowed" otherwise); deletes the key and
  // requires it to read back absent ("corrupt_session_delete_conflict").
  QCoro::Task<> clearCorrupt();

 private:
  ExactRecordVault<AccountSessionRecord> vault_;
};

}  // namespace qf
