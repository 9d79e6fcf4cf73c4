/*
 * Checks, stores and restores the access session of an enrolled device and decides when it has
 * expired. A session may carry a monotonic deadline that is not part of the stored record.
 * encode() therefore keeps the last leased session in memory, and decode() returns that copy when
 * the stored fields match it. After a restart the memory is empty, and expiry falls back to the
 * wall clock.
 */
#include "security/account/account_session.h"

#include "core/constant_time_bytes.h"
#include "core/encoding/canonical_identifiers.h"
#include "core/encoding/encoding_exception.h"
#include "core/epoch_milliseconds.h"
#include "core/json_fields.h"

#include <QDateTime>

#include <algorithm>

namespace qf {
namespace {

AccountSessionException sessionFailure(const char *code) { return AccountSessionException(code); }

QString checkedSessionIdentifier(QString text) {
  decodeVaultIdentifier(text, sessionFailure("invalid_encoding"));
  return text;
}

// The last session this process saved, with its monotonic lease: the keychain record keeps its
// format, so the lease is attached again when exactly that session is read back. UI thread only.
std::optional<AccountSession> &leasedSessionOfThisRun() {
  // There is one slot for the whole process, shared by all session vaults, and a newer leased
  // session replaces the older one. It has no lock, so access from a second thread would be a data
  // race.
  static std::optional<AccountSession> session;
  return session;
}

// The two lists differ only in accountAuthRevision, which version 1 does not have.
constexpr std::array<std::string_view, 7> kKeysV2{"version",     "accountId",        "deviceKeyId",        "spaceId",
                                                  "accessToken", "expiresAtEpochMs", "accountAuthRevision"};
constexpr std::array<std::string_view, 6> kKeysV1{"version", "accountId",   "deviceKeyId",
                                                  "spaceId", "accessToken", "expiresAtEpochMs"};

}  // namespace

AccountSession::AccountSession(SecretBytes accessToken, qint64 accountAuthRevision, QString accountId,
                               QString deviceKeyId, qint64 expiresAtEpochMs, QString spaceId)
    : accessToken_(std::move(accessToken)),
      accountAuthRevision_(accountAuthRevision),
      accountId_(checkedSessionIdentifier(std::move(accountId))),
      deviceKeyId_(checkedSessionIdentifier(std::move(deviceKeyId))),
      expiresAtEpochMs_(expiresAtEpochMs),
      spaceId_(checkedSessionIdentifier(std::move(spaceId))) {
  try {
    // The token is checked in the member, because the parameter has already been moved from.
    decodeAccessTokenSecret(accessToken_, "invalid_encoding");
  } catch (const EncodingException &) {
    throw sessionFailure("invalid_encoding");
  }
  if (accountAuthRevision_ < 1) throw sessionFailure("invalid_account_auth_revision");
  if (!isRepresentableEpochMs(expiresAtEpochMs_)) throw sessionFailure("invalid_expiry");
}

// The identifiers come from the enrollment, so the session matches its scope. The constructor
// takes the expiry between the device key and the space, which is easy to misplace.
AccountSession AccountSession::forEnrollment(SecretBytes accessToken, qint64 accountAuthRevision,
                                             const AccountEnrollment &enrollment, qint64 expiresAtEpochMs) {
  return AccountSession(std::move(accessToken), accountAuthRevision, enrollment.accountId(), enrollment.deviceKeyId(),
                        expiresAtEpochMs, enrollment.spaceId());
}

bool AccountSession::isExpired() const {
  // When a lease exists it decides alone, so changing the system clock neither extends nor ends
  // the session. The instant of the deadline already counts as expired.
  if (monotonicDeadline_) return quillfenceMonotonicNow() >= *monotonicDeadline_;
  return isExpiredAt(QDateTime::currentMSecsSinceEpoch());
}

// Returns a leased copy and leaves this session unchanged. obtainedAt must come from the same
// clock as quillfenceMonotonicNow(), or the comparison in isExpired() means nothing.
AccountSession AccountSession::withMonotonicLease(Micros obtainedAt, qint64 lifetimeMs) const {
  AccountSession leased = *this;
  // A negative lifetime becomes 0, so the lease ends at obtainedAt. The upper bound of 366 days is
  // 31,622,400,000 ms, more than 32 bits can hold, hence the LL; it also keeps the conversion to
  // microseconds far from overflow.
  const qint64 bounded = std::clamp<qint64>(lifetimeMs, 0, 366LL * 24 * 3600 * 1000);
  leased.monotonicDeadline_ = obtainedAt + std::chrono::milliseconds(bounded);
  return leased;
}

// The monotonic deadline is left out on purpose: decode() compares a leased session with one read
// from storage, which has none, and would never find a match otherwise.
bool AccountSession::isSameSession(const AccountSession &other) const {
  return accountId_ == other.accountId_ && deviceKeyId_ == other.deviceKeyId_ && spaceId_ == other.spaceId_ &&
         accountAuthRevision_ == other.accountAuthRevision_ && expiresAtEpochMs_ == other.expiresAtEpochMs_ &&
         constantTimeBytesEqual(accessToken_, other.accessToken_);
}

std::string AccountSession::printed() const {
  return "AccountSession(accountId: [REDACTED], deviceKeyId: [REDACTED], spaceId: [REDACTED], accountAuthRevision: " +
         std::to_string(accountAuthRevision_) + ", expiresAt: " +
         QDateTime::fromMSecsSinceEpoch(expiresAtEpochMs_, Qt::UTC).toString(Qt::ISODateWithMs).toStdString() +
         ", accessToken: [REDACTED])";
}

std::optional<SecretBytes> AccountSessionRecord::encode(const AccountSession &session) const {
  // Encoding has this side effect even if the write fails later. That does no harm to reads, since
  // decode() uses the kept session only when the stored one equals it. A session without a lease
  // leaves the slot as it is.
  if (session.monotonicDeadline()) leasedSessionOfThisRun() = session;
  Json record{{"version", 2},
              {"accountId", session.accountId().toStdString()},
              {"deviceKeyId", session.deviceKeyId().toStdString()},
              {"spaceId", session.spaceId().toStdString()},
              {"accessToken", std::string(session.accessToken().begin(), session.accessToken().end())},
              {"expiresAtEpochMs", session.expiresAtEpochMs()},
              {"accountAuthRevision", session.accountAuthRevision()}};
  std::optional<SecretBytes> encoded = encodeExactVaultRecord(record, kMaxRecordBytes);
  // Must come after the encoding, which still needs the token. It erases the token held in this
  // JSON object before the object is freed.
  eraseJsonTextField(record, "accessToken");
  return encoded;
}

std::optional<AccountSession> AccountSessionRecord::decode(const SecretBytes &stored) const {
  std::optional<Json> record = decodeExactVaultRecord(stored, kMaxRecordBytes, kKeysV2, 2);
  // Version 1 records have no revision, so they get 1, the lowest value the constructor accepts.
  qint64 revision = 1;
  if (record) {
    const auto value = exactField<qint64>(*record, "accountAuthRevision");
    // A version 2 record with an unusable revision is rejected here and does not fall back to 1.
    if (!value) return std::nullopt;
    revision = *value;
  } else {
    record = decodeExactVaultRecord(stored, kMaxRecordBytes, kKeysV1, 1);
  }
  if (!record) return std::nullopt;
  try {
    const CorruptVaultField corrupt;
    const qint64 expiresAt = requireField<qint64>(*record, "expiresAtEpochMs", corrupt);
    if (!isRepresentableEpochMs(expiresAt)) return std::nullopt;
    AccountSession session(secretText(requireField<std::string>(*record, "accessToken", corrupt)), revision,
                           requireField<QString>(*record, "accountId", corrupt),
                           requireField<QString>(*record, "deviceKeyId", corrupt), expiresAt,
                           requireField<QString>(*record, "spaceId", corrupt));
    const std::optional<AccountSession> &leased = leasedSessionOfThisRun();
    // Returning the kept copy brings the deadline back. If any field differs, for example after a
    // save of a newer session without a lease, the plain session is returned and the wall clock
    // applies.
    if (leased && leased->isSameSession(session)) return *leased;
    return session;
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

AccountSessionException AccountSessionRecord::unavailable() { return sessionFailure("secure_storage_unavailable"); }
AccountTrustStateError AccountSessionRecord::corrupt() {
  return AccountTrustStateError(account_trust_messages::kInvalidStoredSession);
}
AccountSessionException AccountSessionRecord::tooLarge() { return sessionFailure("session_too_large"); }
AccountSessionException AccountSessionRecord::writeConflict() { return sessionFailure("session_write_conflict"); }
AccountSessionException AccountSessionRecord::deleteConflict() { return sessionFailure("session_delete_conflict"); }

AccountSessionVault::AccountSessionVault(SecretStore &store) : vault_(store) {}

QCoro::Task<std::optional<AccountSession>> AccountSessionVault::load() { return vault_.load(); }

// Unlike the enrollment vault, this one does not compare with what is stored, so a new session can
// replace the old one.
QCoro::Task<> AccountSessionVault::save(AccountSession session) {
  // The constructor already checked the session; a copy keeps the caller's value intact.
  return vault_.onLane([this, session]() -> QCoro::Task<> { co_await vault_.write(session); });
}

QCoro::Task<> AccountSessionVault::remove() {
  return vault_.onLane([this] { return vault_.remove(); });
}

QCoro::Task<> AccountSessionVault::clearCorrupt() {
  return vault_.onLane([this] {
    // As with enrollments, the first exception refuses a record that is still readable or absent,
    // and the second reports a failed removal.
    return vault_.removeCorrupt(sessionFailure("corrupt_session_clear_not_allowed"),
                                sessionFailure("corrupt_session_delete_conflict"));
  });
}

}  // namespace qf
