/*
 * Keeps the idempotency key of a viewer's live-session request in secure storage, so a repeated
 * request within the retry window reuses the same key. Space and camera ids hash to a scope with
 * its own record, and loading, creating, completing and discarding run on that scope's lane. A
 * load reads the scoped record, drops it once its window has passed, and turns to the older single
 * record only when no scoped one exists. Work on that legacy record enters its separate lane from
 * inside the scope's lane, not the other way round. Coroutines share the state through a
 * shared_ptr, so it lives until they finish.
 */
#include "security/camera/viewer_live_session_attempt.h"

#include "core/constant_time_bytes.h"
#include "core/encoding/canonical_base64url.h"
#include "core/encoding/encoding_exception.h"
#include "core/json_fields.h"
#include "core/secure_random_bytes.h"
#include "core/strict_json.h"
#include "security/crypto/sha256.h"
#include "security/store/exact_record_vault.h"
#include "security/store/secret_vault_support.h"

#include <QDateTime>

namespace qf {

namespace {

ViewerLiveSessionAttemptException viewerAttemptFailure(const char *code) {
  return ViewerLiveSessionAttemptException(code);
}

// The record of one Space camera: its scope digest and key.
struct ViewerAttemptScope {
  QByteArray digest;
  QString storageKey;
};

// The limit counts UTF-8 bytes, not characters: 64 ASCII letters pass, while 33 letters of two
// bytes each make 66 and fail. Surrounding whitespace is refused rather than trimmed, so two
// spellings of one id cannot lead to two records.
void requireViewerScopeId(const QString &id) {
  if (id.isEmpty() || id != id.trimmed() || id.toUtf8().size() > 64)
    throw viewerAttemptFailure("invalid_live_session_scope");
}

// The ids go in as separate JSON fields, so "ab" with "c" and "a" with "bc" give different
// digests. The space id comes first here but last in load, loadOrCreate, complete and
// discardUnreadable; both are QString, so a swap would compile and address another record.
ViewerAttemptScope viewerAttemptScope(const QString &spaceId, const QString &cameraId) {
  requireViewerScopeId(spaceId);
  requireViewerScopeId(cameraId);
  Json text = Json::object();
  text["domain"] = "quillfence-viewer-live-session-attempt-scope-v2";
  text["spaceId"] = spaceId.toStdString();
  text["cameraId"] = cameraId.toStdString();
  const QByteArray digest = sha256(writeCanonicalJsonBytes(text));
  // The storage key carries only the first 24 digest bytes, as 48 hex digits. The full 32 bytes
  // are kept in the record and compared when it is decoded.
  return {digest,
          QStringLiteral("quillfence.viewer.live_session_attempt.v2.") + QString::fromLatin1(digest.left(24).toHex())};
}

void requireViewerDigest(const QByteArray &digest) {
  if (digest.size() != 32) throw viewerAttemptFailure("invalid_request_digest");
}

// Replaces the decoder's EncodingException with this vault's own exception type. The record
// decoders depend on that: they catch ViewerLiveSessionAttemptException and treat the field as
// unreadable.
QByteArray decodeViewerAttemptSecret(const QString &text) {
  try {
    return decodeBase64UrlBytes(text, "invalid_encoding", 32);
  } catch (const EncodingException &) {
    throw viewerAttemptFailure("invalid_encoding");
  }
}

using ViewerAttemptClock = ViewerLiveSessionAttemptVault::WallClock;

// An empty clock function falls back to the system time. A negative time is refused, as the
// attempt's constructor accepts no negative creation time.
qint64 viewerAttemptNow(const ViewerAttemptClock &clock) {
  const qint64 now = clock ? clock() : QDateTime::currentMSecsSinceEpoch();
  if (now < 0) throw viewerAttemptFailure("clock_unavailable");
  return now;
}

// A creation time in the future also counts as outside, so a clock set back cannot lengthen the
// window: created at 5000 and read at 4999 gives -1. The upper bound is exclusive; an elapsed time
// equal to kRetryWindowMs is already outside.
bool isOutsideRetryWindow(const ViewerLiveSessionAttempt &attempt, qint64 now) {
  const qint64 elapsed = now - attempt.createdAtEpochMs();
  return elapsed < 0 || elapsed >= ViewerLiveSessionAttemptVault::kRetryWindowMs;
}

// Leaves the creation time out on purpose. A legacy record stores none and takes the time of its
// first read, so its scoped copy may carry another time and still be the same attempt.
bool sameAttempt(const ViewerLiveSessionAttempt &a, const ViewerLiveSessionAttempt &b) {
  return constantTimeBytesEqual(a.idempotencyKey().toUtf8(), b.idempotencyKey().toUtf8()) &&
         constantTimeBytesEqual(a.requestDigestSha256(), b.requestDigestSha256());
}

std::optional<Json> viewerAttemptJson(const SecretBytes &stored) {
  // Checked before parsing, so an oversized record costs no parse and counts as unreadable.
  if (stored.size() > ViewerLiveSessionAttemptVault::kMaxRecordBytes) return std::nullopt;
  auto parsed = parseStrictJson(std::string_view(reinterpret_cast<const char *>(stored.data()), stored.size()));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

// The failures both records share.
struct ViewerAttemptFailures {
  static ViewerLiveSessionAttemptException unavailable() { return viewerAttemptFailure("secure_storage_unavailable"); }
  static ViewerLiveSessionAttemptException tooLarge() { return viewerAttemptFailure("attempt_too_large"); }
  static ViewerLiveSessionAttemptException writeConflict() {
    return viewerAttemptFailure("live_session_attempt_write_conflict");
  }
  static ViewerLiveSessionAttemptException deleteConflict() {
    return viewerAttemptFailure("live_session_attempt_delete_conflict");
  }
};

// One camera's record: version 3 with its creation time, or version 2 without (its window starts at
// the read and it is rewritten); bound to its scope digest. An unreadable one raises its own error.
struct ScopedAttemptRules : ViewerAttemptFailures {
  using Record = ViewerLiveSessionAttempt;
  QByteArray scopeDigest;
  ViewerAttemptClock clock;

  // Writes version 3 whatever version the attempt was read from, so writing back a version 2
  // attempt upgrades it and fixes its creation time.
  std::optional<SecretBytes> encode(const ViewerLiveSessionAttempt &attempt) const {
    Json record = Json::object();
    record["version"] = 3;
    record["scopeDigestSha256"] = canonicalBase64Url(scopeDigest).toStdString();
    record["idempotencyKey"] = attempt.idempotencyKey().toStdString();
    record["requestDigestSha256"] = canonicalBase64Url(attempt.requestDigestSha256()).toStdString();
    record["createdAtEpochMs"] = attempt.createdAtEpochMs();
    return encodeExactVaultRecord(record, ViewerLiveSessionAttemptVault::kMaxRecordBytes);
  }

  std::optional<ViewerLiveSessionAttempt> decode(const SecretBytes &stored) const {
    // Read outside the try block: a failing clock must surface as "clock_unavailable". Inside, the
    // handler below would swallow it and a good record would pass for an unreadable one.
    const qint64 now = viewerAttemptNow(clock);
    const auto record = viewerAttemptJson(stored);
    if (!record) return std::nullopt;
    try {
      const CorruptVaultField corrupt;
      const qint64 version = requireField<qint64>(*record, "version", corrupt);
      std::optional<qint64> createdAt;
      // Version and key set must agree. A version 3 record without createdAtEpochMs falls through
      // to the next branch and is refused there because its version is not 2; a version 2 record
      // with that extra key is refused too.
      if (version == 3 && hasExactKeys(*record, {"version", "scopeDigestSha256", "idempotencyKey",
                                                 "requestDigestSha256", "createdAtEpochMs"})) {
        createdAt = requireField<qint64>(*record, "createdAtEpochMs", corrupt);
      } else if (version != 2 ||
                 !hasExactKeys(*record, {"version", "scopeDigestSha256", "idempotencyKey", "requestDigestSha256"})) {
        return std::nullopt;
      }
      const QString scope = requireField<QString>(*record, "scopeDigestSha256", corrupt);
      const QString key = requireField<QString>(*record, "idempotencyKey", corrupt);
      const QString requestDigest = requireField<QString>(*record, "requestDigestSha256", corrupt);
      // Binds the content to its place: a record copied from another camera's storage key carries
      // a different digest and is unreadable here.
      if (!constantTimeBytesEqual(decodeViewerAttemptSecret(scope), scopeDigest)) return std::nullopt;
      // A version 2 record gets the current time and is flagged for rewriting; a version 3 record
      // keeps its stored time. The constructor checks key, digest and time again, and its
      // exception becomes an unreadable record below.
      return ViewerLiveSessionAttempt(key, decodeViewerAttemptSecret(requestDigest), createdAt.value_or(now), true,
                                      !createdAt.has_value());
    } catch (const CorruptVaultField &) {
      return std::nullopt;
    } catch (const ViewerLiveSessionAttemptException &) {
      return std::nullopt;
    }
  }

  static ViewerLiveSessionAttemptUnreadableError corrupt() { return {}; }
};

// The single record an older version kept for all cameras: version 1, read once, never written.
struct LegacyAttemptRules : ViewerAttemptFailures {
  using Record = ViewerLiveSessionAttempt;
  static constexpr char kStorageKey[] = "quillfence.viewer.live_session_attempt.v1";
  ViewerAttemptClock clock;

  std::optional<SecretBytes> encode(const ViewerLiveSessionAttempt &) const { return std::nullopt; }

  std::optional<ViewerLiveSessionAttempt> decode(const SecretBytes &stored) const {
    const auto record = viewerAttemptJson(stored);
    if (!record || !hasExactKeys(*record, {"version", "idempotencyKey", "requestDigestSha256"}) ||
        exactField<qint64>(*record, "version") != 1) {
      return std::nullopt;
    }
    const auto key = exactField<QString>(*record, "idempotencyKey");
    const auto digest = exactField<QString>(*record, "requestDigestSha256");
    if (!key || !digest) return std::nullopt;
    try {
      // The window of a legacy attempt starts at this read, since the record holds no time. The
      // rewrite flag is set for the same reason.
      return ViewerLiveSessionAttempt(*key, decodeViewerAttemptSecret(*digest), viewerAttemptNow(clock), true, true);
    } catch (const ViewerLiveSessionAttemptException &error) {
      // A clock failure says nothing about the record. Returning nullopt for it would make
      // readLegacyCached erase a record that may be perfectly readable.
      if (error.code() == "clock_unavailable") throw;
      return std::nullopt;
    }
  }

  static ViewerLiveSessionAttemptUnreadableError corrupt() { return {}; }
};

// The key is spelled out in two places; this stops the build if only one of them is changed.
static_assert(std::string_view(LegacyAttemptRules::kStorageKey) == ViewerLiveSessionAttemptVault::kLegacyStorageKey);

}  // namespace

// Shared by the vault and its running coroutines. The two legacy cache fields belong together and
// change only inside operations on the legacy lane.
struct ViewerLiveSessionAttemptVault::State {
  State(SecretStore &store, RandomSource randomSource, WallClock wallClock)
      : random(std::move(randomSource)),
        clock(std::move(wallClock)),
        scoped(store),
        legacy(store, {}, LegacyAttemptRules{{}, clock}) {}

  RandomSource random;
  // Must stay declared before legacy: members are initialised in declaration order, and legacy's
  // rules copy this member after the constructor argument has been moved into it.
  WallClock clock;
  KeyedExactRecordVault<ScopedAttemptRules> scoped;
  ExactRecordVault<LegacyAttemptRules> legacy;
  // The legacy record is read at most once; its absence is remembered too.
  bool legacyLoaded = false;
  std::optional<ViewerLiveSessionAttempt> legacyAttempt;

  // Each call builds the rules anew with the scope's digest, so key and digest must come from the
  // same ViewerAttemptScope. With a mismatched pair the stored record would fail its digest check.
  ExactRecordVault<ScopedAttemptRules> recordOf(const ViewerAttemptScope &scope) const {
    return scoped.record(scope.storageKey, ScopedAttemptRules{{}, scope.digest, clock});
  }
};

namespace {

using AttemptState = ViewerLiveSessionAttemptVault::State;
using ScopedRecord = ExactRecordVault<ScopedAttemptRules>;

qint64 viewerAttemptNow(const AttemptState &state) { return viewerAttemptNow(state.clock); }

// Writes the attempt; only an exact read-back confirms it.
QCoro::Task<> writeScopedAttempt(std::shared_ptr<AttemptState> state, ViewerAttemptScope scope,
                                 ViewerLiveSessionAttempt attempt) {
  ScopedRecord record = state->recordOf(scope);
  auto writing = record.write(attempt);
  co_await std::move(writing);
}

QCoro::Task<std::optional<ViewerLiveSessionAttempt>> readScopedAttempt(std::shared_ptr<AttemptState> state,
                                                                       ViewerAttemptScope scope) {
  ScopedRecord record = state->recordOf(scope);
  auto reading = record.read();
  co_return co_await std::move(reading);
}

// Deletes the record when it is still `expected`; another attempt is a write conflict.
QCoro::Task<> deleteScopedExact(std::shared_ptr<AttemptState> state, ViewerAttemptScope scope,
                                ViewerLiveSessionAttempt expected) {
  // Reads again instead of relying on the caller's copy, and compares the creation time as well,
  // so a record with the same key but a new window is not deleted. A record already gone counts as
  // success.
  ScopedRecord record = state->recordOf(scope);
  auto reading = record.read();
  const auto current = co_await std::move(reading);
  if (!current) co_return;
  if (!sameAttempt(*current, expected) || current->createdAtEpochMs() != expected.createdAtEpochMs()) {
    throw viewerAttemptFailure("live_session_attempt_write_conflict");
  }
  auto removing = record.remove();
  co_await std::move(removing);
}

// --- The legacy record, on its own lane inside the calling scope operation ---

bool legacyKnownAbsent(const AttemptState &state) { return state.legacyLoaded && !state.legacyAttempt; }

// Call only from an operation already on the legacy lane, as do all the legacy helpers that reach
// it.
QCoro::Task<> deleteLegacyUnconditionally(std::shared_ptr<AttemptState> state) {
  auto removing = state->legacy.remove();
  co_await std::move(removing);
  // The cache changes only after the removal succeeded. If it throws, the cache keeps its earlier
  // state and a later call can try again.
  state->legacyLoaded = true;
  state->legacyAttempt.reset();
}

QCoro::Task<std::optional<ViewerLiveSessionAttempt>> readLegacyCached(std::shared_ptr<AttemptState> state) {
  if (state->legacyLoaded) co_return state->legacyAttempt;
  // Takes the stored bytes and decodes them here, so that an unreadable record shows up as an
  // empty result that can be erased, not as an error for the caller.
  auto reading = state->legacy.readStored();
  const auto stored = co_await std::move(reading);
  std::optional<ViewerLiveSessionAttempt> legacy;
  if (stored) {
    legacy = state->legacy.rules().decode(*stored);
    // An unreadable legacy record serves no request: it is erased without being reported.
    if (!legacy) {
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
  // The cached record must still be the attempt the caller saw; a different one belongs to another
  // request and is not erased.
  if (!sameAttempt(*legacy, attempt)) throw viewerAttemptFailure("live_session_attempt_write_conflict");
  auto erasing = deleteLegacyUnconditionally(state);
  co_await std::move(erasing);
}

// Moves the legacy attempt into this scope only if it was made for the same request digest. Any
// other stays where it is, as it may belong to another camera's request.
QCoro::Task<std::optional<ViewerLiveSessionAttempt>> migrateLegacyIfExact(std::shared_ptr<AttemptState> state,
                                                                          ViewerAttemptScope scope,
                                                                          QByteArray requestDigest) {
  if (legacyKnownAbsent(*state)) co_return std::nullopt;
  // The inner lambda captures nothing and takes its values as parameters, which are copied into
  // the coroutine frame. Captures would live in the lambda object and could be gone when the
  // coroutine resumes.
  auto migrating = state->legacy.onLane([=] {
    return [](std::shared_ptr<AttemptState> s, ViewerAttemptScope sc,
              QByteArray digest) -> QCoro::Task<std::optional<ViewerLiveSessionAttempt>> {
      auto reading = readLegacyCached(s);
      const auto legacy = co_await std::move(reading);
      if (!legacy || !constantTimeBytesEqual(legacy->requestDigestSha256(), digest)) co_return std::nullopt;
      // Write first, erase second. If the erase fails or the program stops in between, both copies
      // exist and the next load finds the scoped one; in the other order the key could be lost.
      auto writing = writeScopedAttempt(s, sc, *legacy);
      co_await std::move(writing);
      auto erasing = deleteLegacyExact(s, *legacy);
      co_await std::move(erasing);
      co_return legacy;
    }(state, scope, requestDigest);
  });
  co_return co_await std::move(migrating);
}

// Cleans up after a migration that wrote the scoped record but did not erase the old one. A legacy
// record holding a different attempt is left alone without an error.
QCoro::Task<> deleteDuplicateLegacyIfExact(std::shared_ptr<AttemptState> state, ViewerLiveSessionAttempt attempt) {
  if (legacyKnownAbsent(*state)) co_return;
  auto deleting = state->legacy.onLane([=] {
    return [](std::shared_ptr<AttemptState> s, ViewerLiveSessionAttempt a) -> QCoro::Task<> {
      auto reading = readLegacyCached(s);
      const auto legacy = co_await std::move(reading);
      // Asked again inside the lane, because another camera's operation may have migrated or
      // erased the record while this one waited.
      if (!legacy || !sameAttempt(*legacy, a)) co_return;
      auto erasing = deleteLegacyExact(s, *legacy);
      co_await std::move(erasing);
    }(state, attempt);
  });
  co_await std::move(deleting);
}

// Finishes an attempt that still exists only as the legacy record. A different digest means
// another request, which is left alone; the same digest with a different key is a conflict.
QCoro::Task<> completeLegacyIfExact(std::shared_ptr<AttemptState> state, QByteArray digest, QString key) {
  if (legacyKnownAbsent(*state)) co_return;
  auto completing = state->legacy.onLane([=] {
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

// Returns the attempt to retry with, or nothing if a new one is needed. Must run on the scope's
// lane, since it reads, deletes and rewrites the record in separate steps.
QCoro::Task<std::optional<ViewerLiveSessionAttempt>> loadOrMigrate(std::shared_ptr<AttemptState> state,
                                                                   ViewerAttemptScope scope, QByteArray requestDigest) {
  auto reading = readScopedAttempt(state, scope);
  const auto attempt = co_await std::move(reading);
  if (!attempt) {
    auto migrating = migrateLegacyIfExact(state, scope, requestDigest);
    co_return co_await std::move(migrating);
  }
  // Expiry is judged before the digest. An expired attempt of a different request is therefore
  // deleted and makes room for a new one, whereas one still in its window raises the mismatch
  // below.
  if (isOutsideRetryWindow(*attempt, viewerAttemptNow(*state))) {
    try {
      // Goes before the scoped delete: with the scoped record gone, a later load could migrate a
      // leftover legacy copy and bring the expired key back with a new window.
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
  // This clean-up is optional. The scoped record alone decides the result, so a failure here must
  // not keep the caller from retrying.
  try {
    auto duplicate = deleteDuplicateLegacyIfExact(state, *attempt);
    co_await std::move(duplicate);
  } catch (const std::exception &) {
  }
  // Without this write a version 2 record would get a new creation time at each read, and its
  // window would never end.
  if (attempt->needsRewrite()) {
    auto rewriting = writeScopedAttempt(state, scope, *attempt);
    co_await std::move(rewriting);
  }
  co_return attempt;
}

}  // namespace

// Builds both new and stored attempts, so a stored record passes the same checks as a fresh one.
ViewerLiveSessionAttempt::ViewerLiveSessionAttempt(QString idempotencyKey, QByteArray requestDigestSha256,
                                                   qint64 createdAtEpochMs, bool isRecovery, bool needsRewrite)
    : idempotencyKey_(std::move(idempotencyKey)),
      createdAtEpochMs_(createdAtEpochMs),
      isRecovery_(isRecovery),
      needsRewrite_(needsRewrite) {
  // Has to come before the copy, which takes exactly 32 bytes from the pointer and would read past
  // the end of a shorter array.
  requireViewerDigest(requestDigestSha256);
  // Makes a deep copy, so the attempt does not depend on a buffer the caller may own.
  requestDigestSha256_ = QByteArray(requestDigestSha256.constData(), 32);
  // Decoded only as a check; the result is dropped and the key is kept as text.
  decodeViewerAttemptSecret(idempotencyKey_);
  if (createdAtEpochMs_ < 0) throw viewerAttemptFailure("invalid_attempt_timestamp");
}

ViewerLiveSessionAttemptVault::ViewerLiveSessionAttemptVault(SecretStore &store, RandomSource randomSource,
                                                             WallClock wallClock)
    : state_(std::make_shared<State>(store, std::move(randomSource), std::move(wallClock))) {}

ViewerLiveSessionAttemptVault::~ViewerLiveSessionAttemptVault() = default;

QString ViewerLiveSessionAttemptVault::storageKeyFor(const QString &spaceId, const QString &cameraId) {
  return viewerAttemptScope(spaceId, cameraId).storageKey;
}

// Ids and digest are checked before anything is queued, so bad input fails without touching the
// store. An empty result means that there is no attempt to retry, either because none exists or
// because it has just expired.
QCoro::Task<std::optional<ViewerLiveSessionAttempt>> ViewerLiveSessionAttemptVault::load(QString cameraId,
                                                                                         QByteArray requestDigestSha256,
                                                                                         QString spaceId) {
  const ViewerAttemptScope scope = viewerAttemptScope(spaceId, cameraId);
  requireViewerDigest(requestDigestSha256);
  auto queued = state_->recordOf(scope).onLane(
      [state = state_, scope, requestDigestSha256] { return loadOrMigrate(state, scope, requestDigestSha256); });
  co_return co_await std::move(queued);
}

// The lookup and the creation share one lane operation. Queued separately, two calls for the same
// camera could both find nothing and each create a key.
QCoro::Task<ViewerLiveSessionAttempt> ViewerLiveSessionAttemptVault::loadOrCreate(QString cameraId,
                                                                                  QByteArray requestDigestSha256,
                                                                                  QString spaceId) {
  const ViewerAttemptScope scope = viewerAttemptScope(spaceId, cameraId);
  requireViewerDigest(requestDigestSha256);
  auto queued = state_->recordOf(scope).onLane([state = state_, scope, requestDigestSha256] {
    return [](std::shared_ptr<State> s, ViewerAttemptScope sc,
              QByteArray digest) -> QCoro::Task<ViewerLiveSessionAttempt> {
      auto loading = loadOrMigrate(s, sc, digest);
      auto existing = co_await std::move(loading);
      if (existing) co_return *existing;
      QByteArray keyBytes;
      try {
        // An empty random function falls back to the system generator. A generator that throws and
        // one that returns, say, 16 bytes both end as "entropy_unavailable", so no short key is
        // used.
        keyBytes = s->random ? s->random(32) : secureRandomBytes(32);
      } catch (const std::exception &) {
        throw viewerAttemptFailure("entropy_unavailable");
      }
      if (keyBytes.size() != 32) throw viewerAttemptFailure("entropy_unavailable");
      // The first false marks a new attempt; both record decoders pass true there, which lets the
      // caller tell a retry from a first try.
      const ViewerLiveSessionAttempt created(canonicalBase64Url(keyBytes), digest, viewerAttemptNow(*s), false, false);
      // The key is handed out only after the write is confirmed. A key used earlier could not be
      // found again after an interruption.
      auto writing = writeScopedAttempt(s, sc, created);
      co_await std::move(writing);
      co_return created;
    }(state, scope, requestDigestSha256);
  });
  co_return co_await std::move(queued);
}

// Ends the attempt by deleting its record, without looking at the retry window. If neither a
// scoped nor a matching legacy record exists it succeeds, so completing twice does no harm.
QCoro::Task<> ViewerLiveSessionAttemptVault::complete(QString cameraId, QString idempotencyKey,
                                                      QByteArray requestDigestSha256, QString spaceId) {
  const ViewerAttemptScope scope = viewerAttemptScope(spaceId, cameraId);
  requireViewerDigest(requestDigestSha256);
  decodeViewerAttemptSecret(idempotencyKey);
  auto queued = state_->recordOf(scope).onLane([state = state_, scope, requestDigestSha256, idempotencyKey] {
    return [](std::shared_ptr<State> s, ViewerAttemptScope sc, QByteArray digest, QString key) -> QCoro::Task<> {
      auto reading = readScopedAttempt(s, sc);
      const auto current = co_await std::move(reading);
      if (!current) {
        auto legacy = completeLegacyIfExact(s, digest, key);
        co_await std::move(legacy);
        co_return;
      }
      // The digest is compared first, so a different request reports a mismatch, and only the same
      // request with another key reports a write conflict.
      if (!constantTimeBytesEqual(current->requestDigestSha256(), digest)) {
        throw viewerAttemptFailure("live_session_request_mismatch");
      }
      if (!constantTimeBytesEqual(current->idempotencyKey().toUtf8(), key.toUtf8())) {
        throw viewerAttemptFailure("live_session_attempt_write_conflict");
      }
      ScopedRecord record = s->recordOf(sc);
      auto removing = record.remove();
      co_await std::move(removing);
    }(state, scope, requestDigestSha256, idempotencyKey);
  });
  co_await std::move(queued);
}

// Clears the scoped record so that loading can start afresh; the legacy record is not touched. The
// bytes are not decoded, as they may be the very thing that cannot be read.
QCoro::Task<> ViewerLiveSessionAttemptVault::discardUnreadable(QString cameraId, QString spaceId) {
  const ViewerAttemptScope scope = viewerAttemptScope(spaceId, cameraId);
  auto queued = state_->recordOf(scope).onLane([state = state_, scope] {
    return [](std::shared_ptr<State> s, ViewerAttemptScope sc) -> QCoro::Task<> {
      // Only the read-back judges: a failed delete may still have removed the record.
      ScopedRecord record = s->recordOf(sc);
      auto removing = record.removeWithOutcome();
      const VaultMutation removed = co_await std::move(removing);
      if (removed.outcome != VaultMutationOutcome::confirmed) {
        throw viewerAttemptFailure("live_session_attempt_delete_conflict");
      }
    }(state, scope);
  });
  co_await std::move(queued);
}

}  // namespace qf
