#include "security/account/account_session.h"

#include "core/constant_time_bytes.h"
#include "core/encoding/canonical_identifiers.h"
#include "core/encoding/encoding_exception.h"
#include "security/store/secret_vault_support.h"

#include <QDateTime>

namespace qf {
namespace {

AccountSessionException failure(const char *code) { return AccountSessionException(code); }

QString checkedIdentifier(QString text) {
  decodeVaultIdentifier(text, failure("invalid_encoding"));
  return text;
}

bool isRepresentableEpochMs(qint64 epochMs) {
  const QDateTime time = QDateTime::fromMSecsSinceEpoch(epochMs, Qt::UTC);
  return time.isValid() && time.toMSecsSinceEpoch() == epochMs;
}

}  // namespace

AccountSession::AccountSession(SecretBytes accessToken, qint64 accountAuthRevision, QString accountId,
                               QString deviceKeyId, qint64 expiresAtEpochMs, QString spaceId)
    : accessToken_(std::move(accessToken)),
      accountAuthRevision_(accountAuthRevision),
      accountId_(checkedIdentifier(std::move(accountId))),
      deviceKeyId_(checkedIdentifier(std::move(deviceKeyId))),
      expiresAtEpochMs_(expiresAtEpochMs),
      spaceId_(checkedIdentifier(std::move(spaceId))) {
  try {
    decodeAccessTokenSecret(accessToken_, "invalid_encoding");
  } catch (const EncodingException &) {
    throw failure("invalid_encoding");
  }
  if (accountAuthRevision_ < 1) throw failure("invalid_account_auth_revision");
  if (expiresAtEpochMs_ < 1 || !isRepresentableEpochMs(expiresAtEpochMs_)) throw failure("invalid_expiry");
}

AccountSession AccountSession::forEnrollment(SecretBytes accessToken, qint64 accountAuthRevision,
                                             const AccountEnrollment &enrollment, qint64 expiresAtEpochMs) {
  return AccountSession(std::move(accessToken), accountAuthRevision, enrollment.accountId(), enrollment.deviceKeyId(),
                        expiresAtEpochMs, enrollment.spaceId());
}

bool AccountSession::isExpired() const { return isExpiredAt(QDateTime::currentMSecsSinceEpoch()); }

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

AccountSessionVault::AccountSessionVault(SecretStore &store)
    : store_(store), lane_(sharedSecretVaultOperationQueue(store, QString::fromLatin1(kStorageKey))) {}

QCoro::Task<std::optional<AccountSession>> AccountSessionVault::read() {
  std::optional<SecretBytes> stored;
  try {
    stored = co_await store_.read(QString::fromLatin1(kStorageKey));
  } catch (const std::exception &) {
    throw failure("secure_storage_unavailable");
  }
  if (!stored) co_return std::nullopt;
  std::optional<Json> record = decodeExactVaultRecord(
      *stored, kMaxRecordBytes,
      {"version", "accountId", "deviceKeyId", "spaceId", "accessToken", "expiresAtEpochMs", "accountAuthRevision"}, 2);
  qint64 revision = 1;
  if (record) {
    const auto value = jsonInteger(*record, "accountAuthRevision");
    if (!value) throw AccountTrustStateError(account_trust_messages::kInvalidStoredSession);
    revision = *value;
  } else {
    record = decodeExactVaultRecord(*stored, kMaxRecordBytes,
                                    {"version", "accountId", "deviceKeyId", "spaceId", "accessToken", "expiresAtEpochMs"},
                                    1);
  }
  if (!record) throw AccountTrustStateError(account_trust_messages::kInvalidStoredSession);
  const auto accountId = jsonString(*record, "accountId");
  const auto deviceKeyId = jsonString(*record, "deviceKeyId");
  const auto spaceId = jsonString(*record, "spaceId");
  const auto token = jsonString(*record, "accessToken");
  const auto expiresAt = jsonInteger(*record, "expiresAtEpochMs");
  if (!accountId || !deviceKeyId || !spaceId || !token || !expiresAt || *expiresAt < 1 ||
      !isRepresentableEpochMs(*expiresAt)) {
    throw AccountTrustStateError(account_trust_messages::kInvalidStoredSession);
  }
  try {
    co_return AccountSession(secretText(token->toStdString()), revision, *accountId, *deviceKeyId, *expiresAt,
                             *spaceId);
  } catch (const AccountSessionException &) {
    throw AccountTrustStateError(account_trust_messages::kInvalidStoredSession);
  }
}

QCoro::Task<std::optional<AccountSession>> AccountSessionVault::load() {
  return lane_.run([this]() { return read(); });
}

QCoro::Task<> AccountSessionVault::save(AccountSession session) {
  // The constructor already checked the session; a copy keeps the caller's value intact.
  return lane_.run([this, session]() -> QCoro::Task<> {
    const std::string token(reinterpret_cast<const char *>(session.accessToken().data()), session.accessToken().size());
    Json record{{"version", 2},
                {"accountId", session.accountId().toStdString()},
                {"deviceKeyId", session.deviceKeyId().toStdString()},
                {"spaceId", session.spaceId().toStdString()},
                {"accessToken", token},
                {"expiresAtEpochMs", session.expiresAtEpochMs()},
                {"accountAuthRevision", session.accountAuthRevision()}};
    auto encoded = encodeExactVaultRecord(record, kMaxRecordBytes);
    record["accessToken"] = std::string();
    if (!encoded) throw failure("session_too_large");
    try {
      co_await store_.write(QString::fromLatin1(kStorageKey), std::move(*encoded));
    } catch (const std::exception &) {
      throw failure("secure_storage_unavailable");
    }
    std::optional<AccountSession> readBack;
    try {
      readBack = co_await read();
    } catch (const AccountSessionException &) {
      throw;
    } catch (const AccountTrustStateError &) {
      throw failure("session_write_conflict");
    }
    if (!readBack || !readBack->isSameSession(session)) throw failure("session_write_conflict");
  });
}

QCoro::Task<> AccountSessionVault::remove() {
  return lane_.run([this]() -> QCoro::Task<> {
    try {
      co_await store_.remove(QString::fromLatin1(kStorageKey));
    } catch (const std::exception &) {
      throw failure("secure_storage_unavailable");
    }
    if (co_await read()) throw failure("session_delete_conflict");
  });
}

QCoro::Task<> AccountSessionVault::clearCorrupt() {
  return lane_.run([this]() -> QCoro::Task<> {
    bool corrupt = false;
    try {
      co_await read();
    } catch (const AccountTrustStateError &) {
      corrupt = true;
    }
    if (!corrupt) throw failure("corrupt_session_clear_not_allowed");
    try {
      co_await store_.remove(QString::fromLatin1(kStorageKey));
    } catch (const std::exception &) {
      throw failure("secure_storage_unavailable");
    }
    std::optional<SecretBytes> left;
    try {
      left = co_await store_.read(QString::fromLatin1(kStorageKey));
    } catch (const std::exception &) {
      throw failure("secure_storage_unavailable");
    }
    if (left) throw failure("corrupt_session_delete_conflict");
  });
}

}  // namespace qf
