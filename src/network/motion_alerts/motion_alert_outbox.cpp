/*
 * Keeps motion-alert attempts in one vault record from before they are sent until their outcome is
 * known. Publishing and recovery both prune stale records first, then hand one record at a time to
 * a shared delivery step, which sorts the outcome and decides whether the record goes. The public
 * operations run as tasks on the vault's lane, and the helpers that read, change and rewrite the
 * list rely on that: they take no lock of their own, so call them from within a lane task.
 */
#include "network/motion_alerts/motion_alert_outbox.h"

#include "core/constant_time_bytes.h"
#include "network/controlplane/control_plane_api_client.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "security/store/exact_record_vault.h"

#include <QDateTime>

#include <algorithm>
#include <set>

namespace qf {
namespace {

using Failure = QuillfenceMotionAlertOutboxFailure;
using OutboxException = QuillfenceMotionAlertOutboxException;
using Record = MotionAlertOutboxRecord;
using Scope = QuillfenceCameraMotionAlertRuntimeScope;

// Shared by up to 8 attempts, so a full outbox has on average at most 3,072 bytes for each, the
// enclosing JSON included.
constexpr std::size_t kMaxOutboxBytes = 24'576;

struct OutboxRules : ExactJsonRecordRules<OutboxRules> {
  using Record = std::vector<MotionAlertOutboxRecord>;
  static constexpr char kStorageKey[] = "quillfence.motion_alert.outbox.v1";
  static constexpr std::size_t kMaxRecordBytes = kMaxOutboxBytes;
  static constexpr qint64 kVersion = 1;
  static constexpr std::array<std::string_view, 2> kKeys{"version", "attempts"};

  static Json toJson(const Record &records) {
    Json list = Json::array();
    for (const MotionAlertOutboxRecord &record : records) list.push_back(record.toJson());
    return Json{{"version", kVersion}, {"attempts", list}};
  }
  static Record fromJson(const Json &stored) {
    const Json &list = requireField<JsonArray>(stored, "attempts", CorruptVaultField());
    // An empty list counts as corrupt because writeAndVerify() removes the record instead of
    // storing one.
    if (list.empty() || list.size() > static_cast<std::size_t>(QuillfenceCameraMotionAlertOutbox::kCapacity)) {
      throw CorruptVaultField();
    }
    Record records;
    std::set<QString> ids;
    for (const Json &element : list) {
      records.push_back(MotionAlertOutboxRecord::fromJson(element));
      // Ids must be unique: lookups by attemptId take the first match, so a second copy would
      // outlive the deletion of the first.
      if (!ids.insert(records.back().attemptId).second) throw CorruptVaultField();
    }
    return records;
  }
  static OutboxException unavailable() { return OutboxException(Failure::secureStorageUnavailable); }
  static OutboxException corrupt() { return OutboxException(Failure::recordCorrupt); }
  // Too many bytes gives the same failure as too many attempts in publishAttempt().
  static OutboxException tooLarge() { return OutboxException(Failure::outboxFull); }
  static OutboxException writeConflict() { return OutboxException(Failure::writeConflict); }
  static OutboxException deleteConflict() { return OutboxException(Failure::writeConflict); }
};

// Caps the stored expiry at 299,000 ms after the event, since validate() accepts up to 600,000. An
// event at 1,000,000 stored with expiry 1,600,000 therefore ends at 1,299,000. Callers treat a
// time equal to the result as expired.
qint64 effectiveExpiry(const Record &record) {
  return std::min(record.expiresAtEpochMs, record.occurredAtEpochMs + QuillfenceCameraMotionAlertOutbox::kLifetimeMs -
                                               QuillfenceCameraMotionAlertOutbox::kLifetimeStepMs);
}

// Tells whether a record belongs to the present enrollment, device key and origin. The fingerprint
// must equal both the enrollment's and the identity's, because that identity is what deliver()
// hands to the publish operation. The three digest comparisons run before the && chain, so an
// earlier mismatch does not skip them.
bool matchesRuntime(const Record &record, const Scope &scope, const QString &origin) {
  const CameraEnrollment &e = scope.enrollment();
  const bool enrollmentPrint = constantTimeBytesEqual(record.deviceFingerprintSha256, e.deviceFingerprintSha256());
  const bool identityPrint =
      constantTimeBytesEqual(record.deviceFingerprintSha256, scope.identity().fingerprintSha256());
  const bool intent = constantTimeBytesEqual(record.enrollmentIntentDigestSha256, e.enrollmentIntentDigestSha256());
  return record.accountId == e.accountId() && record.spaceId == e.spaceId() && record.cameraId == e.cameraId() &&
         record.cameraRevision == e.cameraRevision() && record.deviceKeyId == e.deviceKeyId() &&
         record.origin == origin && record.audience == motionAlertsAudience() && enrollmentPrint && identityPrint &&
         intent;
}

// deliver() sets either publication or failure. apiError comes in addition to failure, and removed
// is true only when this delivery itself deleted the record.
struct DeliveryResult {
  std::optional<ControlPlaneMotionAlertPublication> publication;
  std::optional<OutboxException> failure;
  std::optional<ControlPlaneMotionAlertApiException> apiError;
  bool removed = false;
};

struct ReadResult {
  std::vector<Record> kept;
  int expired = 0;
  int future = 0;
};

}  // namespace

// Held by shared_ptr so that a lane task can keep it alive after the outbox object is gone. The
// scope loader is a plain reference and must outlive those tasks.
struct QuillfenceCameraMotionAlertOutbox::State {
  QString origin;
  QuillfenceCameraMotionAlertRuntimeScopeLoader &scopes;
  ExactRecordVault<OutboxRules> vault;
  PublishOperation publish;
  std::function<qint64()> now;

  qint64 canonicalNow() const {
    const qint64 value = now ? now() : QDateTime::currentMSecsSinceEpoch();
    if (value <= 0) throw OutboxException(Failure::invalidInput);
    return value;
  }

  QCoro::Task<std::vector<Record>> readRecords() {
    auto reading = vault.read();
    std::optional<std::vector<Record>> stored = co_await std::move(reading);
    co_return stored ? std::move(*stored) : std::vector<Record>{};
  }

  // An empty list removes the vault record, since OutboxRules::fromJson() would reject a stored
  // empty list at the next read.
  QCoro::Task<> writeAndVerify(std::vector<Record> records) {
    if (records.empty()) {
      auto removing = vault.remove(OutboxException(Failure::writeConflict));
      co_await std::move(removing);
      co_return;
    }
    auto writing = vault.write(records);
    co_await std::move(writing);
  }

  // Splits the stored records by age and saves the shortened list before returning, so kept
  // matches what is stored. If that write fails, the exception ends the caller's operation before
  // anything is sent.
  QCoro::Task<ReadResult> readAndPrune(qint64 nowMs) {
    auto reading = readRecords();
    std::vector<Record> records = co_await std::move(reading);
    ReadResult result;
    for (Record &record : records) {
      // Drops records dated more than 30 s ahead, which would otherwise outlive their time after
      // the clock was set back. With now at 1,000,000, a creation time of 1,030,000 is kept and
      // 1,030,001 is dropped.
      if (record.createdAtEpochMs > nowMs + kSkewMs || record.occurredAtEpochMs > nowMs + kSkewMs) {
        ++result.future;
      } else if (effectiveExpiry(record) <= nowMs) {
        ++result.expired;
      } else {
        result.kept.push_back(std::move(record));
      }
    }
    if (result.future + result.expired > 0) {
      auto writing = writeAndVerify(result.kept);
      co_await std::move(writing);
    }
    co_return result;
  }

  // Reads the list afresh and removes the record only if the stored one is identical in full, not
  // just in its id. Erasing the last record leads writeAndVerify() to remove the vault entry.
  QCoro::Task<> deleteExact(Record record) {
    auto reading = readRecords();
    std::vector<Record> records = co_await std::move(reading);
    const auto found = std::find_if(records.begin(), records.end(),
                                    [&record](const Record &r) { return r.attemptId == record.attemptId; });
    // A record already gone was not removed here: it is no removal to count.
    if (found == records.end() || !found->identicalTo(record)) throw OutboxException(Failure::writeConflict);
    records.erase(found);
    auto writing = writeAndVerify(std::move(records));
    co_await std::move(writing);
  }

  // Turns an outbox failure during deletion into false, so that it cannot replace the delivery
  // outcome already known. Other exception types still pass through.
  QCoro::Task<bool> tryDeleteExact(Record record) {
    try {
      auto removing = deleteExact(std::move(record));
      co_await std::move(removing);
      co_return true;
    } catch (const OutboxException &) {
      co_return false;
    }
  }

  QCoro::Task<DeliveryResult> deliver(Record record, const Scope &scope);
};

// Sends one stored record and reports what came of it. The scope is taken by reference and must
// live until the task ends; both callers await it while holding the scope.
QCoro::Task<DeliveryResult> QuillfenceCameraMotionAlertOutbox::State::deliver(Record record, const Scope &scope) {
  DeliveryResult result;
  // Checked again although the list was pruned, because earlier deliveries in the same recovery
  // may have taken long enough for this record to expire.
  if (effectiveExpiry(record) <= canonicalNow()) {
    auto removing = tryDeleteExact(record);
    result.removed = co_await std::move(removing);
    result.failure = OutboxException(Failure::expired);
    co_return result;
  }
  // A record of another enrollment is neither sent nor deleted here.
  if (!matchesRuntime(record, scope, origin)) {
    result.failure = OutboxException(Failure::scopeUnavailable);
    co_return result;
  }
  const ControlPlaneMotionAlertPublishAttempt attempt = record.attempt();
  // The exception is kept and examined later because co_await is not allowed inside a catch
  // handler, and some failures need an awaited deletion.
  std::exception_ptr error;
  try {
    auto publishing = publish(attempt, scope.identity());
    result.publication = co_await std::move(publishing);
  } catch (...) {
    error = std::current_exception();
  }
  if (result.publication) {
    const auto &p = *result.publication;
    // An answer about another space, camera, revision or event time does not prove that this alert
    // arrived, so the record stays for recovery.
    if (p.spaceId() != attempt.spaceId() || p.cameraId() != attempt.cameraId() ||
        p.cameraRevision() != attempt.cameraRevision() || p.occurredAtEpochMs() != attempt.occurredAtEpochMs()) {
      result.publication.reset();
      result.failure = OutboxException(Failure::ambiguousDelivery);
      co_return result;
    }
    // A failed deletion does not undo the success: the publication is still returned, and the
    // record stays to be sent again or to expire.
    auto removing = tryDeleteExact(record);
    result.removed = co_await std::move(removing);
    co_return result;
  }
  // What the failure means; the record goes only after a definite outcome.
  enum class Outcome { retryable, rejected, ambiguous, ambiguousUnlessExpired } outcome = Outcome::ambiguous;
  try {
    std::rethrow_exception(error);
  } catch (const ControlPlaneMotionAlertApiException &api) {
    result.apiError = api;
    const auto status = api.statusCode();
    // The retryable flag goes before the status, so a 409 marked retryable keeps its record. A
    // status outside the list below, such as 404, stays ambiguous when not retryable.
    if (api.retryable()) {
      outcome = Outcome::retryable;
    } else if (status == 400 || status == 401 || status == 403 || status == 409) {
      outcome = Outcome::rejected;
    }
  } catch (const OutboxException &) {
    // An outbox exception from the publish operation leaves deliver() unchanged, with the record
    // still stored.
    throw;
  } catch (...) {
    outcome = Outcome::ambiguousUnlessExpired;
  }
  const std::optional<std::string> details =
      result.apiError ? std::optional<std::string>(result.apiError->code()) : std::nullopt;
  // The clock is read anew because the request may have used up the remaining time. Expiry
  // overrides a retryable or unknown error, but not a definite rejection or an ambiguous server
  // answer.
  const bool expiredNow = effectiveExpiry(record) <= canonicalNow();
  if ((outcome == Outcome::retryable || outcome == Outcome::ambiguousUnlessExpired) && expiredNow) {
    auto removing = tryDeleteExact(record);
    result.removed = co_await std::move(removing);
    result.failure = OutboxException(Failure::expired, details);
  } else if (outcome == Outcome::retryable) {
    result.failure = OutboxException(Failure::retryableDelivery, details);
  } else if (outcome == Outcome::rejected) {
    auto removing = tryDeleteExact(record);
    result.removed = co_await std::move(removing);
    result.failure = OutboxException(Failure::definitiveRejection, details);
  } else {
    result.failure = OutboxException(Failure::ambiguousDelivery, details);
  }
  co_return result;
}

// --- Scope loader ---

QuillfenceCameraMotionAlertRuntimeScopeLoader::QuillfenceCameraMotionAlertRuntimeScopeLoader(
    EnrollmentLoader loadEnrollment, IdentityLoader loadIdentity)
    : loadEnrollment_(std::move(loadEnrollment)), loadIdentity_(std::move(loadIdentity)) {}

QCoro::Task<std::optional<QuillfenceCameraMotionAlertRuntimeScope>>
QuillfenceCameraMotionAlertRuntimeScopeLoader::load() {
  std::optional<CameraEnrollment> enrollment;
  std::optional<CameraDeviceIdentity> identity;
  bool failed = false;
  try {
    auto loading = loadEnrollment_();
    enrollment = co_await std::move(loading);
    auto loadingIdentity = loadIdentity_();
    identity = co_await std::move(loadingIdentity);
  } catch (...) {
    failed = true;
  }
  if (failed) throw OutboxException(Failure::secureStorageUnavailable);
  // A missing or mismatched pair is no error: recoverPending() then sends nothing and leaves the
  // records in place.
  if (!enrollment || !identity ||
      !constantTimeBytesEqual(enrollment->deviceFingerprintSha256(), identity->fingerprintSha256())) {
    co_return std::nullopt;
  }
  // Stamps the scope with this loader's owner pointer. publishAttempt() compares the pointers, not
  // the number behind them, so a scope from another loader is refused.
  co_return QuillfenceCameraMotionAlertRuntimeScope(std::move(*enrollment), std::move(*identity), owner_);
}

// --- Outbox ---

QuillfenceCameraMotionAlertOutbox::QuillfenceCameraMotionAlertOutbox(
    QString authenticationOrigin, QuillfenceCameraMotionAlertRuntimeScopeLoader &scopes, SecretStore &store,
    PublishOperation publish, std::function<qint64()> nowEpochMs)
    : state_(std::make_shared<State>(State{authenticationOrigin, scopes, ExactRecordVault<OutboxRules>(store),
                                           std::move(publish), std::move(nowEpochMs)})) {
  // Builds an attempt around the given origin and discards it, so an unusable origin fails at
  // construction and not at the first alert.
  try {
    ControlPlaneMotionAlertPublishAttempt::Fields sample;
    const auto sampleId = [](char last) { return canonicalBase64Url(QByteArray(15, '\0') + QByteArray(1, last)); };
    sample.audience = motionAlertsAudience();
    sample.cameraId = sampleId('\2');
    sample.cameraRevision = 1;
    sample.deviceFingerprintSha256 = QByteArray(32, '\0');
    sample.deviceKeyId = sampleId('\3');
    sample.eventKeyDigestSha256 = QByteArray(32, '\0');
    sample.occurredAtUtc = motionAlertUtc(kMotionAlertEarliestEpochMs);
    sample.origin = authenticationOrigin;
    sample.spaceId = sampleId('\1');
    (void)ControlPlaneMotionAlertPublishAttempt::restore(sample);
  } catch (const std::exception &) {
    throw OutboxException(Failure::invalidInput);
  }
}

QuillfenceCameraMotionAlertOutbox::~QuillfenceCameraMotionAlertOutbox() = default;

QCoro::Task<ControlPlaneMotionAlertPublication> QuillfenceCameraMotionAlertOutbox::publishAttempt(
    ControlPlaneMotionAlertPublishAttempt attempt, QuillfenceCameraMotionAlertRuntimeScope scope) {
  auto state = state_;
  return state->vault.onLane([state, attempt = std::move(attempt),
                              scope = std::move(scope)]() -> QCoro::Task<ControlPlaneMotionAlertPublication> {
    if (scope.owner() != state->scopes.owner()) throw OutboxException(Failure::scopeUnavailable);
    const qint64 now = state->canonicalNow();
    const qint64 occurred = attempt.occurredAtEpochMs();
    // Both time limits are checked before the vault is touched. With now at 1,000,000, event times
    // from 701,001 to 1,030,000 pass; 701,000 is already expired.
    if (occurred > now + kSkewMs) throw OutboxException(Failure::invalidInput);
    if (occurred + kLifetimeMs - kLifetimeStepMs <= now) throw OutboxException(Failure::expired);
    auto pruning = state->readAndPrune(now);
    ReadResult read = co_await std::move(pruning);

    // Account, fingerprint and intent digest come from the scope, the other event and camera
    // fields from the attempt. Hence the separate fingerprint comparison further down:
    // matchesRuntime() sees just the scope's copy.
    Record record;
    record.accountId = scope.enrollment().accountId();
    record.spaceId = attempt.spaceId();
    record.cameraId = attempt.cameraId();
    record.cameraRevision = attempt.cameraRevision();
    record.deviceKeyId = attempt.deviceKeyId();
    record.deviceFingerprintSha256 = scope.enrollment().deviceFingerprintSha256();
    record.enrollmentIntentDigestSha256 = scope.enrollment().enrollmentIntentDigestSha256();
    record.eventKeyDigestSha256 = attempt.eventKeyDigestSha256();
    record.occurredAtEpochMs = occurred;
    record.origin = attempt.origin();
    record.audience = attempt.audience();
    record.createdAtEpochMs = now;
    record.expiresAtEpochMs = occurred + kLifetimeMs - kLifetimeStepMs;
    try {
      // Must come after the fields above, since the id is a hash over them. Creation and expiry
      // times do not enter it, so repeating an attempt later finds the same record.
      record.attemptId = record.derivedAttemptId();
    } catch (const ControlPlaneProtocolException &) {
      throw OutboxException(Failure::invalidInput);
    }
    if (!matchesRuntime(record, scope, state->origin) ||
        !constantTimeBytesEqual(attempt.deviceFingerprintSha256(), record.deviceFingerprintSha256)) {
      throw OutboxException(Failure::scopeUnavailable);
    }
    const auto found = std::find_if(read.kept.begin(), read.kept.end(),
                                    [&record](const Record &r) { return r.attemptId == record.attemptId; });
    if (found != read.kept.end()) {
      const bool sameIdentity =
          found->accountId == record.accountId &&
          constantTimeBytesEqual(found->enrollmentIntentDigestSha256, record.enrollmentIntentDigestSha256) &&
          found->attempt().hasSameRetryIdentity(attempt);
      if (!sameIdentity) throw OutboxException(Failure::writeConflict);
      // Carries on with the stored record and its original creation time. A fresh one would differ
      // from the stored copy, and deleteExact() would refuse to remove it.
      record = *found;
    } else {
      // Checked only for new attempts: with 8 stored, a repeat of one of them still goes out.
      if (read.kept.size() >= static_cast<std::size_t>(kCapacity)) throw OutboxException(Failure::outboxFull);
      read.kept.push_back(record);
      auto writing = state->writeAndVerify(read.kept);
      // Awaited before delivery, so a failed write means that nothing is sent.
      co_await std::move(writing);
    }
    auto delivering = state->deliver(record, scope);
    DeliveryResult result = co_await std::move(delivering);
    if (result.publication) co_return std::move(*result.publication);
    // The server's exception takes precedence, so a retryable answer arriving after expiry reaches
    // the caller as the API error and not as expired.
    if (result.apiError) throw *result.apiError;
    throw *result.failure;
  });
}

QCoro::Task<QuillfenceMotionAlertOutboxRecoveryReport> QuillfenceCameraMotionAlertOutbox::recoverPending() {
  auto state = state_;
  return state->vault.onLane([state]() -> QCoro::Task<QuillfenceMotionAlertOutboxRecoveryReport> {
    const qint64 now = state->canonicalNow();
    auto pruning = state->readAndPrune(now);
    const ReadResult read = co_await std::move(pruning);
    // Loaded after pruning, so stale records go even when there is no scope or loading it fails.
    auto loading = state->scopes.load();
    const std::optional<Scope> scope = co_await std::move(loading);
    int removed = 0;
    for (const Record &record : read.kept) {
      if (!scope || !matchesRuntime(record, *scope, state->origin)) continue;
      DeliveryResult result;
      bool skipped = false;
      try {
        auto delivering = state->deliver(record, *scope);
        result = co_await std::move(delivering);
      } catch (const OutboxException &) {
        // An outbox exception costs this record its turn; it stays counted as pending and the loop
        // moves on.
        skipped = true;
      }
      if (skipped) continue;
      const std::optional<Failure> failure = result.failure ? std::optional(result.failure->failure()) : std::nullopt;
      if (!failure || failure == Failure::expired || failure == Failure::definitiveRejection) {
        // A delivered record whose deletion failed is still stored, so it is not counted as
        // removed.
        removed += result.removed ? 1 : 0;
        continue;
      }
      // Stops at the first unsettled delivery; the records after it wait for another recovery.
      // With 5 kept, two removed and the third ambiguous, the report says 3 pending.
      if (failure == Failure::retryableDelivery || failure == Failure::ambiguousDelivery) break;
      throw *result.failure;
    }
    co_return QuillfenceMotionAlertOutboxRecoveryReport{static_cast<int>(read.kept.size()) - removed};
  });
}

QCoro::Task<> QuillfenceCameraMotionAlertOutbox::revokePending() {
  auto state = state_;
  return state->vault.onLane([state]() -> QCoro::Task<> {
    // The empty list takes the removal branch of writeAndVerify(), so every record goes, whatever
    // its scope or age.
    auto writing = state->writeAndVerify({});
    co_await std::move(writing);
  });
}

}  // namespace qf
