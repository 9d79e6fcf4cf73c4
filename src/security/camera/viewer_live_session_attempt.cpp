#include "security/camera/viewer_live_session_attempt.h"

#include "core/constant_time_bytes.h"
#include "core/encoding/canonical_base64url.h"
#include "core/encoding/encoding_exception.h"
#include "core/json_fields.h"
#include "core/secure_random_bytes.h"
#include "core/strict_json.h"
#include "security/crypto/sha256.h"
#include "security/store/secret_vault_support.h"

#include <QDateTime>

namespace qf {

struct ViewerLiveSessionAttemptVault::State {
  SecretStore &store;
  RandomSource random;
  WallClock clock;
  // The legacy record is read at most once; its absence is remembered too.
  bool legacyLoaded = false;
  std::optional<ViewerLiveSessionAttempt> legacyAttempt;
};

namespace {

using AttemptState = ViewerLiveSessionAttemptVault::State;

struct ViewerAttemptScope {
  QByteArray digest;
  QString storageKey;
};

ViewerLiveSessionAttemptException viewerAttemptFailure(const char *code) {
  return ViewerLiveSessionAttemptException(code);
}

QString viewerAttemptLegacyKey() { return QString::fromLatin1(ViewerLiveSessionAttemptVault::kLegacyStorageKey); }

void requireViewerScopeId(const QString &id) {
  if (id.isEmpty() || id != id.trimmed() || id.toUtf8().size() > 64)
    throw viewerAttemptFailure("invalid_live_session_scope");
}

ViewerAttemptScope viewerAttemptScope(const QString &spaceId, const QString &cameraId) {
  requireViewerScopeId(spaceId);
  requireViewerScopeId(cameraId);
  Json text = Json::object();
  text["domain"] = "quillfence-viewer-live-session-attempt-scope-v2";
  text["spaceId"] = spaceId.toStdString();
  text["cameraId"] = cameraId.toStdString();
  const QByteArray digest = sha256(writeCanonicalJsonBytes(text));
  return {digest,
          QStringLiteral("quillfence.viewer.live_session_attempt.v2.") + QString::fromLatin1(digest.left(24).toHex())};
}

void requireViewerDigest(const QByteArray &digest) {
  if (digest.size() != 32) throw viewerAttemptFailure("invalid_request_digest");
}

QByteArray decodeViewerAttemptSecret(const QString &text) {
  try {
    return decodeBase64UrlBytes(text, "invalid_encoding", 32);
  } catch (const EncodingException &) {
    throw viewerAttemptFailure("invalid_encoding");
  }
}

qint64 viewerAttemptNow(const AttemptState &state) {
  const qint64 now = state.clock ? state.clock() : QDateTime::currentMSecsSinceEpoch();
  if (now < 0) throw viewerAttemptFailure("clock_unavailable");
  return now;
}

bool isOutsideRetryWindow(const ViewerLiveSessionAttempt &attempt, qint64 now) {
  const qint64 elapsed = now - attempt.createdAtEpochMs();
  return elapsed < 0 || elapsed >= ViewerLiveSessionAttemptVault::kRetryWindowMs;
}

bool sameAttempt(const ViewerLiveSessionAttempt &a, const ViewerLiveSessionAttempt &b) {
  return constantTimeBytesEqual(a.idempotencyKey().toUtf8(), b.idempotencyKey().toUtf8()) &&
         constantTimeBytesEqual(a.requestDigestSha256(), b.requestDigestSha256());
}

// --- Store calls: bounded, every failure "secure_storage_unavailable" ---

// The bounded runner needs a value to share; these report completion.
QCoro::Task<bool> viewerStoreWritten(SecretStore &store, QString key, SecretBytes value) {
  auto call = store.write(std::move(key), std::move(value));
  co_await std::move(call);
  co_return true;
}

QCoro::Task<bool> viewerStoreRemoved(SecretStore &store, QString key) {
  auto call = store.remove(std::move(key));
  co_await std::move(call);
  co_return true;
}

QCoro::Task<std::optional<SecretBytes>> viewerAttemptRead(std::shared_ptr<AttemptState> state, QString key) {
  try {
    auto reading = runBoundedSecretStoreOperation([&] { return state->store.read(key); },
                                                  viewerAttemptFailure("secure_storage_unavailable"));
    auto value = co_await std::move(reading);
    co_return value;
  } catch (const ViewerLiveSessionAttemptException &) {
    throw;
  } catch (const std::exception &) {
    throw viewerAttemptFailure("secure_storage_unavailable");
  }
}

// A write or delete that timed out may still have happened: these report it (false) instead of
// failing, and the caller's read-back decides.
QCoro::Task<bool> viewerAttemptWrite(std::shared_ptr<AttemptState> state, QString key, SecretBytes value) {
  bool answered = true;
  try {
    auto writing = runBoundedSecretStoreOperation([&] { return viewerStoreWritten(state->store, key, value); },
                                                  SecretStoreTimeoutError());
    co_await std::move(writing);
  } catch (const ViewerLiveSessionAttemptException &) {
    throw;
  } catch (const std::exception &) {
    if (!isUnknownOutcomeFailure(std::current_exception())) throw viewerAttemptFailure("secure_storage_unavailable");
    answered = false;
  }
  co_return answered;
}

QCoro::Task<bool> viewerAttemptDelete(std::shared_ptr<AttemptState> state, QString key) {
  bool answered = true;
  try {
    auto removing = runBoundedSecretStoreOperation([&] { return viewerStoreRemoved(state->store, key); },
                                                   SecretStoreTimeoutError());
    co_await std::move(removing);
  } catch (const ViewerLiveSessionAttemptException &) {
    throw;
  } catch (const std::exception &) {
    if (!isUnknownOutcomeFailure(std::current_exception())) throw viewerAttemptFailure("secure_storage_unavailable");
    answered = false;
  }
  co_return answered;
}

// A read-back that disagrees: a conflict when the call answered, the storage failure when it did not.
ViewerLiveSessionAttemptException disagreement(bool answered, const char *conflict) {
  return viewerAttemptFailure(answered ? conflict : "secure_storage_unavailable");
}

// --- Records ---

std::optional<Json> viewerAttemptJson(const SecretBytes &stored) {
  if (stored.size() > ViewerLiveSessionAttemptVault::kMaxRecordBytes) return std::nullopt;
  const auto parsed = parseStrictJson(std::string_view(reinterpret_cast<const char *>(stored.data()), stored.size()));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

std::optional<ViewerLiveSessionAttempt> parseScopedAttempt(const SecretBytes &stored, const ViewerAttemptScope &scope,
                                                           qint64 now) {
  const auto record = viewerAttemptJson(stored);
  if (!record) throw ViewerLiveSessionAttemptUnreadableError();
  struct Unreadable {};
  try {
    const qint64 version = requireField<qint64>(*record, "version", Unreadable{});
    std::optional<qint64> createdAt;
    if (version == 3 && hasExactKeys(*record, {"version", "scopeDigestSha256", "idempotencyKey", "requestDigestSha256",
                                               "createdAtEpochMs"})) {
      createdAt = requireField<qint64>(*record, "createdAtEpochMs", Unreadable{});
    } else if (version != 2 ||
               !hasExactKeys(*record, {"version", "scopeDigestSha256", "idempotencyKey", "requestDigestSha256"})) {
      throw Unreadable{};
    }
    const QString scopeDigest = requireField<QString>(*record, "scopeDigestSha256", Unreadable{});
    const QString key = requireField<QString>(*record, "idempotencyKey", Unreadable{});
    const QString requestDigest = requireField<QString>(*record, "requestDigestSha256", Unreadable{});
    if (!constantTimeBytesEqual(decodeViewerAttemptSecret(scopeDigest), scope.digest)) throw Unreadable{};
    // A version 2 record has no creation time: it starts its window at this read and is rewritten.
    return ViewerLiveSessionAttempt(key, decodeViewerAttemptSecret(requestDigest), createdAt.value_or(now), true,
                                    !createdAt.has_value());
  } catch (const Unreadable &) {
    throw ViewerLiveSessionAttemptUnreadableError();
  } catch (const ViewerLiveSessionAttemptException &) {
    throw ViewerLiveSessionAttemptUnreadableError();
  }
}

SecretBytes scopedAttemptBytes(const ViewerLiveSessionAttempt &attempt, const ViewerAttemptScope &scope) {
  Json record = Json::object();
  record["version"] = 3;
  record["scopeDigestSha256"] = canonicalBase64Url(scope.digest).toStdString();
  record["idempotencyKey"] = attempt.idempotencyKey().toStdString();
  record["requestDigestSha256"] = canonicalBase64Url(attempt.requestDigestSha256()).toStdString();
  record["createdAtEpochMs"] = attempt.createdAtEpochMs();
  const std::string text = writeCanonicalJson(record);
  if (text.size() > ViewerLiveSessionAttemptVault::kMaxRecordBytes) throw viewerAttemptFailure("attempt_too_large");
  return secretText(text);
}

QCoro::Task<std::optional<ViewerLiveSessionAttempt>> readScopedAttempt(std::shared_ptr<AttemptState> state,
                                                                       ViewerAttemptScope scope) {
  auto reading = viewerAttemptRead(state, scope.storageKey);
  const auto stored = co_await std::move(reading);
  if (!stored) co_return std::nullopt;
  co_return parseScopedAttempt(*stored, scope, viewerAttemptNow(*state));
}

QCoro::Task<> writeScopedAttempt(std::shared_ptr<AttemptState> state, ViewerAttemptScope scope,
                                 ViewerLiveSessionAttempt attempt) {
  auto writing = viewerAttemptWrite(state, scope.storageKey, scopedAttemptBytes(attempt, scope));
  const bool answered = co_await std::move(writing);
  auto reading = readScopedAttempt(state, scope);
  const auto back = co_await std::move(reading);
  if (!back || !sameAttempt(*back, attempt) || back->createdAtEpochMs() != attempt.createdAtEpochMs() ||
      back->needsRewrite()) {
    throw disagreement(answered, "live_session_attempt_write_conflict");
  }
}

QCoro::Task<> deleteScopedExact(std::shared_ptr<AttemptState> state, ViewerAttemptScope scope,
                                ViewerLiveSessionAttempt expected) {
  auto reading = readScopedAttempt(state, scope);
  const auto current = co_await std::move(reading);
  if (!current) co_return;
  if (!sameAttempt(*current, expected) || current->createdAtEpochMs() != expected.createdAtEpochMs()) {
    throw viewerAttemptFailure("live_session_attempt_write_conflict");
  }
  auto removing = viewerAttemptDelete(state, scope.storageKey);
  const bool answered = co_await std::move(removing);
  auto again = viewerAttemptRead(state, scope.storageKey);
  if (co_await std::move(again)) throw disagreement(answered, "live_session_attempt_delete_conflict");
}

// --- The legacy record, on its own lane inside the calling scope operation ---

template <typename Step>
auto onViewerAttemptLane(AttemptState &state, const QString &key, Step step) -> decltype(step()) {
  return sharedSecretVaultOperationQueue(state.store, key).run(std::move(step));
}

bool legacyKnownAbsent(const AttemptState &state) { return state.legacyLoaded && !state.legacyAttempt; }

QCoro::Task<> deleteLegacyUnconditionally(std::shared_ptr<AttemptState> state) {
  auto removing = viewerAttemptDelete(state, viewerAttemptLegacyKey());
  const bool answered = co_await std::move(removing);
  auto reading = viewerAttemptRead(state, viewerAttemptLegacyKey());
  if (co_await std::move(reading)) throw disagreement(answered, "live_session_attempt_delete_conflict");
  state->legacyLoaded = true;
  state->legacyAttempt.reset();
}

QCoro::Task<std::optional<ViewerLiveSessionAttempt>> readLegacyCached(std::shared_ptr<AttemptState> state) {
  if (state->legacyLoaded) co_return state->legacyAttempt;
  auto reading = viewerAttemptRead(state, viewerAttemptLegacyKey());
  const auto stored = co_await std::move(reading);
  std::optional<ViewerLiveSessionAttempt> legacy;
  if (stored) {
    const auto record = viewerAttemptJson(*stored);
    bool readable = false;
    if (record && hasExactKeys(*record, {"version", "idempotencyKey", "requestDigestSha256"}) &&
        jsonInteger(*record, "version") == 1) {
      const auto key = jsonString(*record, "idempotencyKey");
      const auto digest = jsonString(*record, "requestDigestSha256");
      try {
        if (key && digest) {
          legacy.emplace(*key, decodeViewerAttemptSecret(*digest), viewerAttemptNow(*state), true, true);
          readable = true;
        }
      } catch (const ViewerLiveSessionAttemptException &error) {
        if (error.code() == "clock_unavailable") throw;
      }
    }
    // An unreadable legacy record serves no request: it is erased without being reported.
    if (!readable) {
      auto erasing = deleteLegacyUnconditionally(state);
      co_await std::move(erasing);
      co_return std::nullopt;
    }
  }
  state->legacyLoaded = true;
  state->legacyAttempt = legacy;
  co_return legacy;
}

QCoro::Task<> deleteLegacyExact(std::shared_ptr<AttemptState> state, ViewerLiveSessionAttempt attempt) {
  auto reading = readLegacyCached(state);
  const auto legacy = co_await std::move(reading);
  if (!legacy) co_return;
  if (!sameAttempt(*legacy, attempt)) throw viewerAttemptFailure("live_session_attempt_write_conflict");
  auto erasing = deleteLegacyUnconditionally(state);
  co_await std::move(erasing);
}

QCoro::Task<std::optional<ViewerLiveSessionAttempt>> migrateLegacyIfExact(std::shared_ptr<AttemptState> state,
                                                                          ViewerAttemptScope scope,
                                                                          QByteArray requestDigest) {
  if (legacyKnownAbsent(*state)) co_return std::nullopt;
  auto migrating = onViewerAttemptLane(*state, viewerAttemptLegacyKey(), [=] {
    return [](std::shared_ptr<AttemptState> s, ViewerAttemptScope sc,
              QByteArray digest) -> QCoro::Task<std::optional<ViewerLiveSessionAttempt>> {
      auto reading = readLegacyCached(s);
      const auto legacy = co_await std::move(reading);
      if (!legacy || !constantTimeBytesEqual(legacy->requestDigestSha256(), digest)) co_return std::nullopt;
      auto writing = writeScopedAttempt(s, sc, *legacy);
      co_await std::move(writing);
      auto erasing = deleteLegacyExact(s, *legacy);
      co_await std::move(erasing);
      co_return legacy;
    }(state, scope, requestDigest);
  });
  co_return co_await std::move(migrating);
}

QCoro::Task<> deleteDuplicateLegacyIfExact(std::shared_ptr<AttemptState> state, ViewerLiveSessionAttempt attempt) {
  if (legacyKnownAbsent(*state)) co_return;
  auto deleting = onViewerAttemptLane(*state, viewerAttemptLegacyKey(), [=] {
    return [](std::shared_ptr<AttemptState> s, ViewerLiveSessionAttempt a) -> QCoro::Task<> {
      auto reading = readLegacyCached(s);
      const auto legacy = co_await std::move(reading);
      if (!legacy || !sameAttempt(*legacy, a)) co_return;
      auto erasing = deleteLegacyExact(s, *legacy);
      co_await std::move(erasing);
    }(state, attempt);
  });
  co_await std::move(deleting);
}

QCoro::Task<> completeLegacyIfExact(std::shared_ptr<AttemptState> state, QByteArray digest, QString key) {
  if (legacyKnownAbsent(*state)) co_return;
  auto completing = onViewerAttemptLane(*state, viewerAttemptLegacyKey(), [=] {
    return [](std::shared_ptr<AttemptState> s, QByteArray d, QString k) -> QCoro::Task<> {
      auto reading = readLegacyCached(s);
      const auto legacy = co_await std::move(reading);
      if (!legacy || !constantTimeBytesEqual(legacy->requestDigestSha256(), d)) co_return;
      if (!constantTimeBytesEqual(legacy->idempotencyKey().toUtf8(), k.toUtf8())) {
        throw viewerAttemptFailure("live_session_attempt_write_conflict");
      }
      auto erasing = deleteLegacyExact(s, *legacy);
      co_await std::move(erasing);
    }(state, digest, key);
  });
  co_await std::move(completing);
}

QCoro::Task<std::optional<ViewerLiveSessionAttempt>> loadOrMigrate(std::shared_ptr<AttemptState> state,
                                                                   ViewerAttemptScope scope, QByteArray requestDigest) {
  auto reading = readScopedAttempt(state, scope);
  const auto attempt = co_await std::move(reading);
  if (!attempt) {
    auto migrating = migrateLegacyIfExact(state, scope, requestDigest);
    co_return co_await std::move(migrating);
  }
  if (isOutsideRetryWindow(*attempt, viewerAttemptNow(*state))) {
    try {
      auto duplicate = deleteDuplicateLegacyIfExact(state, *attempt);
      co_await std::move(duplicate);
    } catch (const std::exception &) {
    }
    auto expiring = deleteScopedExact(state, scope, *attempt);
    co_await std::move(expiring);
    co_return std::nullopt;
  }
  if (!constantTimeBytesEqual(attempt->requestDigestSha256(), requestDigest)) {
    throw viewerAttemptFailure("live_session_request_mismatch");
  }
  try {
    auto duplicate = deleteDuplicateLegacyIfExact(state, *attempt);
    co_await std::move(duplicate);
  } catch (const std::exception &) {
  }
  if (attempt->needsRewrite()) {
    auto rewriting = writeScopedAttempt(state, scope, *attempt);
    co_await std::move(rewriting);
  }
  co_return attempt;
}

}  // namespace

ViewerLiveSessionAttempt::ViewerLiveSessionAttempt(QString idempotencyKey, QByteArray requestDigestSha256,
                                                   qint64 createdAtEpochMs, bool isRecovery, bool needsRewrite)
    : idempotencyKey_(std::move(idempotencyKey)),
      createdAtEpochMs_(createdAtEpochMs),
      isRecovery_(isRecovery),
      needsRewrite_(needsRewrite) {
  requireViewerDigest(requestDigestSha256);
  requestDigestSha256_ = QByteArray(requestDigestSha256.constData(), 32);
  decodeViewerAttemptSecret(idempotencyKey_);
  if (createdAtEpochMs_ < 0) throw viewerAttemptFailure("invalid_attempt_timestamp");
}

ViewerLiveSessionAttemptVault::ViewerLiveSessionAttemptVault(SecretStore &store, RandomSource randomSource,
                                                             WallClock wallClock)
    : state_(
          std::make_shared<State>(State{store, std::move(randomSource), std::move(wallClock), false, std::nullopt})) {}

ViewerLiveSessionAttemptVault::~ViewerLiveSessionAttemptVault() = default;

QString ViewerLiveSessionAttemptVault::storageKeyFor(const QString &spaceId, const QString &cameraId) {
  return viewerAttemptScope(spaceId, cameraId).storageKey;
}

QCoro::Task<std::optional<ViewerLiveSessionAttempt>> ViewerLiveSessionAttemptVault::load(QString cameraId,
                                                                                         QByteArray requestDigestSha256,
                                                                                         QString spaceId) {
  const ViewerAttemptScope scope = viewerAttemptScope(spaceId, cameraId);
  requireViewerDigest(requestDigestSha256);
  auto queued = onViewerAttemptLane(*state_, scope.storageKey, [state = state_, scope, requestDigestSha256] {
    return loadOrMigrate(state, scope, requestDigestSha256);
  });
  co_return co_await std::move(queued);
}

QCoro::Task<ViewerLiveSessionAttempt> ViewerLiveSessionAttemptVault::loadOrCreate(QString cameraId,
                                                                                  QByteArray requestDigestSha256,
                                                                                  QString spaceId) {
  const ViewerAttemptScope scope = viewerAttemptScope(spaceId, cameraId);
  requireViewerDigest(requestDigestSha256);
  auto queued = onViewerAttemptLane(*state_, scope.storageKey, [state = state_, scope, requestDigestSha256] {
    return [](std::shared_ptr<State> s, ViewerAttemptScope sc,
              QByteArray digest) -> QCoro::Task<ViewerLiveSessionAttempt> {
      auto loading = loadOrMigrate(s, sc, digest);
      auto existing = co_await std::move(loading);
      if (existing) co_return *existing;
      QByteArray keyBytes;
      try {
        keyBytes = s->random ? s->random(32) : secureRandomBytes(32);
      } catch (const std::exception &) {
        throw viewerAttemptFailure("entropy_unavailable");
      }
      if (keyBytes.size() != 32) throw viewerAttemptFailure("entropy_unavailable");
      const ViewerLiveSessionAttempt created(canonicalBase64Url(keyBytes), digest, viewerAttemptNow(*s), false, false);
      auto writing = writeScopedAttempt(s, sc, created);
      co_await std::move(writing);
      co_return created;
    }(state, scope, requestDigestSha256);
  });
  co_return co_await std::move(queued);
}

QCoro::Task<> ViewerLiveSessionAttemptVault::complete(QString cameraId, QString idempotencyKey,
                                                      QByteArray requestDigestSha256, QString spaceId) {
  const ViewerAttemptScope scope = viewerAttemptScope(spaceId, cameraId);
  requireViewerDigest(requestDigestSha256);
  decodeViewerAttemptSecret(idempotencyKey);
  auto queued =
      onViewerAttemptLane(*state_, scope.storageKey, [state = state_, scope, requestDigestSha256, idempotencyKey] {
        return [](std::shared_ptr<State> s, ViewerAttemptScope sc, QByteArray digest, QString key) -> QCoro::Task<> {
          auto reading = readScopedAttempt(s, sc);
          const auto current = co_await std::move(reading);
          if (!current) {
            auto legacy = completeLegacyIfExact(s, digest, key);
            co_await std::move(legacy);
            co_return;
          }
          if (!constantTimeBytesEqual(current->requestDigestSha256(), digest)) {
            throw viewerAttemptFailure("live_session_request_mismatch");
          }
          if (!constantTimeBytesEqual(current->idempotencyKey().toUtf8(), key.toUtf8())) {
            throw viewerAttemptFailure("live_session_attempt_write_conflict");
          }
          auto removing = viewerAttemptDelete(s, sc.storageKey);
          const bool answered = co_await std::move(removing);
          auto again = readScopedAttempt(s, sc);
          if (co_await std::move(again)) throw disagreement(answered, "live_session_attempt_delete_conflict");
        }(state, scope, requestDigestSha256, idempotencyKey);
      });
  co_await std::move(queued);
}

QCoro::Task<> ViewerLiveSessionAttemptVault::discardUnreadable(QString cameraId, QString spaceId) {
  const ViewerAttemptScope scope = viewerAttemptScope(spaceId, cameraId);
  auto queued = onViewerAttemptLane(*state_, scope.storageKey, [state = state_, scope] {
    return [](std::shared_ptr<State> s, ViewerAttemptScope sc) -> QCoro::Task<> {
      // Only the read-back judges: a failed delete may still have removed the record.
      try {
        auto removing = viewerAttemptDelete(s, sc.storageKey);
        co_await std::move(removing);
      } catch (const std::exception &) {
      }
      bool absent = false;
      try {
        auto reading = viewerAttemptRead(s, sc.storageKey);
        absent = !(co_await std::move(reading)).has_value();
      } catch (const std::exception &) {
      }
      if (!absent) throw viewerAttemptFailure("live_session_attempt_delete_conflict");
    }(state, scope);
  });
  co_await std::move(queued);
}

}  // namespace qf
