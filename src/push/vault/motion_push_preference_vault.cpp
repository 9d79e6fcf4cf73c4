/*
 * Keeps the preference in two places, the latch and the keychain record, and treats them as one
 * value. The public methods only queue work on the vault's lane; the steps behind them read both
 * places through reconciledRead, check the requested change, mutate, then read both again before
 * reporting success. Those steps call reconciledRead directly and not load(), which would queue
 * behind the very step that awaits it. The value's constructor enforces its rules, so decoding
 * goes through it too.
 */
#include "push/vault/motion_push_preference_vault.h"

#include "core/constant_time_bytes.h"
#include "core/encoding/canonical_base64url.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"

namespace qf {
namespace {

using PreferenceFailure = MotionPushPreferenceFailure;
using PreferenceLoadState = MotionPushPreferenceLoadState;
using PreferenceReason = MotionPushPreferenceRecoveryReason;

[[noreturn]] void failPreference(PreferenceFailure failure) { throw MotionPushPreferenceException(failure); }

// Leaves the preference empty and always sets the reason, which printed() dereferences for this
// state.
MotionPushPreferenceLoadResult recovery(PreferenceReason reason) {
  return MotionPushPreferenceLoadResult{PreferenceLoadState::recoveryRequired, std::nullopt, reason};
}

}  // namespace

const char *motionPushPreferenceFailureName(MotionPushPreferenceFailure failure) noexcept {
  switch (failure) {
    case PreferenceFailure::invalidValue: return "invalidValue";
    case PreferenceFailure::secureStorageUnavailable: return "secureStorageUnavailable";
    case PreferenceFailure::scopeMismatch: return "scopeMismatch";
    case PreferenceFailure::recordMismatch: return "recordMismatch";
    case PreferenceFailure::invalidTransition: return "invalidTransition";
    case PreferenceFailure::mutationUnconfirmed: return "mutationUnconfirmed";
    case PreferenceFailure::recoveryRequired: return "recoveryRequired";
  }
  // Reached only by a value outside the enumerators; it keeps the noexcept function returning a
  // valid string. A new enumerator needs its own case above or it is reported under this name.
  return "invalidValue";
}

const char *motionPushPreferenceRecoveryReasonName(MotionPushPreferenceRecoveryReason reason) noexcept {
  switch (reason) {
    case PreferenceReason::latchInvalid: return "latchInvalid";
    case PreferenceReason::latchEnabledSecureMissing: return "latchEnabledSecureMissing";
    case PreferenceReason::securePresentLatchMissing: return "securePresentLatchMissing";
    case PreferenceReason::secureRecordInvalid: return "secureRecordInvalid";
  }
  return "secureRecordInvalid";
}

// The fingerprint is copied from pointer and size, which gives the preference its own buffer and
// not one shared with the caller's QByteArray.
MotionPushPreference::MotionPushPreference(QString accountId, QString deviceKeyId, bool desiredEnabled,
                                           qint64 updatedAtEpochMs, QByteArray deviceFingerprintSha256)
    : accountId_(std::move(accountId)),
      deviceKeyId_(std::move(deviceKeyId)),
      desiredEnabled_(desiredEnabled),
      updatedAtEpochMs_(updatedAtEpochMs),
      fingerprint_(deviceFingerprintSha256.constData(), deviceFingerprintSha256.size()) {
  try {
    // The checks read the members because the parameters have been moved from by now. Only the
    // protocol's own exception is translated to invalidValue.
    validateControlPlaneIdentifier(accountId_, "invalid_account_id");
    validateControlPlaneIdentifier(deviceKeyId_, "invalid_device_key_id");
  } catch (const ControlPlaneProtocolException &) {
    failPreference(PreferenceFailure::invalidValue);
  }
  if (fingerprint_.size() != 32 || updatedAtEpochMs_ <= 0) failPreference(PreferenceFailure::invalidValue);
}

// The fingerprints are compared before the && chain, so that comparison runs in full even when the
// account or device differs.
bool MotionPushPreference::hasSameScope(const MotionPushPreference &other) const {
  const bool sameFingerprint = constantTimeBytesEqual(fingerprint_, other.fingerprint_);
  return sameFingerprint && accountId_ == other.accountId_ && deviceKeyId_ == other.deviceKeyId_;
}

// Stricter than the scope: the same account and device with the switch flipped, or with a time 1
// ms later, is a different value.
bool MotionPushPreference::hasExactValue(const MotionPushPreference &other) const {
  return hasSameScope(other) && desiredEnabled_ == other.desiredEnabled_ &&
         updatedAtEpochMs_ == other.updatedAtEpochMs_;
}

// Leaves out the identifiers and the fingerprint, so the text can tell two states of one
// preference apart but not two accounts.
std::string MotionPushPreference::printed() const {
  return "MotionPushPreference(scope: [REDACTED], desiredEnabled: " + std::string(desiredEnabled_ ? "true" : "false") +
         ", updatedAtEpochMs: " + std::to_string(updatedAtEpochMs_) + ", deviceFingerprintSha256: [REDACTED])";
}

// A result in the recoveryRequired state must carry a reason, since it is dereferenced here
// without a check; recovery() is what builds such results in this module.
std::string MotionPushPreferenceLoadResult::printed() const {
  switch (state) {
    case PreferenceLoadState::absent: return "MotionPushPreferenceLoadResult(absent)";
    case PreferenceLoadState::available: return "MotionPushPreferenceLoadResult(available: [REDACTED])";
    case PreferenceLoadState::recoveryRequired:
      return std::string("MotionPushPreferenceLoadResult(recoveryRequired: ") +
             motionPushPreferenceRecoveryReasonName(*recoveryReason) + ")";
  }
  return {};
}

namespace detail {

// The field names and the version have to stay in step with the list in decode, otherwise records
// already stored no longer decode.
std::optional<SecretBytes> MotionPushPreferenceRules::encode(const MotionPushPreference &preference) const {
  Json record = Json::object();
  record["version"] = 1;
  record["accountId"] = preference.accountId().toStdString();
  record["deviceKeyId"] = preference.deviceKeyId().toStdString();
  record["deviceFingerprintSha256"] = canonicalBase64Url(preference.deviceFingerprintSha256()).toStdString();
  record["desiredEnabled"] = preference.desiredEnabled();
  record["updatedAtEpochMs"] = preference.updatedAtEpochMs();
  return encodeExactVaultRecord(record, kMaxRecordBytes);
}

// Works in three stages: the record's shape and version, then the type of each field, then the
// constructor's value rules. A record with updatedAtEpochMs 0 passes the first two and fails the
// third, and still comes back as nullopt and not as an exception.
std::optional<MotionPushPreference> MotionPushPreferenceRules::decode(const SecretBytes &stored) const {
  const auto record = decodeExactVaultRecord(
      stored, kMaxRecordBytes,
      {"version", "accountId", "deviceKeyId", "deviceFingerprintSha256", "desiredEnabled", "updatedAtEpochMs"}, 1);
  if (!record) return std::nullopt;
  const auto accountId = exactField<QString>(*record, "accountId");
  const auto deviceKeyId = exactField<QString>(*record, "deviceKeyId");
  const auto enabled = exactField<bool>(*record, "desiredEnabled");
  const auto updatedAt = exactField<qint64>(*record, "updatedAtEpochMs");
  const auto fingerprint = vaultBinaryField(*record, "deviceFingerprintSha256", 32);
  if (!accountId || !deviceKeyId || !enabled || !updatedAt || !fingerprint) return std::nullopt;
  try {
    return MotionPushPreference(*accountId, *deviceKeyId, *enabled, *updatedAt, *fingerprint);
  } catch (const MotionPushPreferenceException &) {
    return std::nullopt;
  }
}

}  // namespace detail

// The latch is held by reference, so it must outlive this vault.
MotionPushPreferenceVault::MotionPushPreferenceVault(SecretStore &store, MotionPushOptInLatch &latch,
                                                     std::chrono::milliseconds storeTimeout)
    : latch_(latch), vault_(store, ExactRecordVaultOptions{storeTimeout, nullptr, {}, {}}) {}

// Must run on the lane, otherwise a write could land between the two reads and make a healthy pair
// look inconsistent. The latch is read first, and an invalid one ends the read without touching
// the keychain.
QCoro::Task<MotionPushPreferenceLoadResult> MotionPushPreferenceVault::reconciledRead() {
  MotionPushOptInLatchState latch = MotionPushOptInLatchState::absent;
  try {
    auto loading = latch_.load();
    latch = co_await std::move(loading);
  } catch (const MotionPushOptInLatchException &error) {
    // An invalid latch is a finding about the stored pair and becomes a result. Other latch
    // failures say nothing about what is stored, so they are thrown and do not suggest a reset.
    if (error.failure() == MotionPushOptInLatchFailure::invalidState)
      co_return recovery(PreferenceReason::latchInvalid);
    failPreference(PreferenceFailure::secureStorageUnavailable);
  } catch (...) {
    // Whatever else the latch fails with, the pair cannot be read.
    failPreference(PreferenceFailure::secureStorageUnavailable);
  }
  std::optional<MotionPushPreference> stored;
  try {
    auto reading = vault_.read();
    stored = co_await std::move(reading);
  } catch (const MotionPushPreferenceException &error) {
    // Only recoveryRequired, which the rules use for a corrupt record, turns into a result.
    // Unavailable storage goes on to the caller as an exception.
    if (error.failure() != PreferenceFailure::recoveryRequired) throw;
    co_return recovery(PreferenceReason::secureRecordInvalid);
  }
  const bool enabled = latch == MotionPushOptInLatchState::enabled;
  // Neither half present means no choice was stored, and both present is a usable preference. The
  // two mixed cases are kept apart: a record without a latch is securePresentLatchMissing, a latch
  // without a record is latchEnabledSecureMissing.
  if (!enabled && !stored) co_return MotionPushPreferenceLoadResult{};
  if (!enabled) co_return recovery(PreferenceReason::securePresentLatchMissing);
  if (!stored) co_return recovery(PreferenceReason::latchEnabledSecureMissing);
  co_return MotionPushPreferenceLoadResult{PreferenceLoadState::available, std::move(stored), std::nullopt};
}

QCoro::Task<MotionPushPreferenceLoadResult> MotionPushPreferenceVault::load() {
  return vault_.onLane([this] { return reconciledRead(); });
}

QCoro::Task<> MotionPushPreferenceVault::store(MotionPushPreference preference) {
  // The preference is captured by value because the step may start after the caller's copy is
  // gone. The vault itself is captured by pointer and has to outlive the queued work.
  return vault_.onLane([this, preference] { return storeOnLane(preference); });
}

QCoro::Task<> MotionPushPreferenceVault::deleteExact(MotionPushPreference preference) {
  return vault_.onLane([this, preference] { return deleteOnLane(preference); });
}

QCoro::Task<> MotionPushPreferenceVault::resetForRecovery(std::optional<MotionPushPreference> expected) {
  return vault_.onLane([this, expected] { return resetOnLane(expected); });
}

// Runs after the record was removed, so any failure here leaves the deletion half done and is
// reported as unconfirmed. If the latch did stay enabled, the next read gives
// latchEnabledSecureMissing.
QCoro::Task<> MotionPushPreferenceVault::clearLatch() {
  try {
    auto clearing = latch_.clear();
    co_await std::move(clearing);
  } catch (...) {
    failPreference(PreferenceFailure::mutationUnconfirmed);
  }
}

// Accepts a first preference that is enabled, an exact repeat, or a newer value for the same
// scope. Everything else is refused before the latch or the record is touched.
QCoro::Task<> MotionPushPreferenceVault::storeOnLane(MotionPushPreference preference) {
  auto reading = reconciledRead();
  const MotionPushPreferenceLoadResult current = co_await std::move(reading);
  // A store never repairs an inconsistent pair by overwriting it; resetForRecovery has to come
  // first.
  if (current.state == PreferenceLoadState::recoveryRequired) failPreference(PreferenceFailure::recoveryRequired);
  if (current.state == PreferenceLoadState::available) {
    if (!current.preference->hasSameScope(preference)) failPreference(PreferenceFailure::scopeMismatch);
    // Must precede the time check, which would refuse a repeat for having an equal time. Repeating
    // a store is therefore harmless and writes nothing.
    if (current.preference->hasExactValue(preference)) co_return;
    // With 1000 stored, a changed switch at 1000 or 999 is refused and one at 1001 is accepted, so
    // a late request cannot undo a newer choice.
    if (current.preference->updatedAtEpochMs() >= preference.updatedAtEpochMs()) {
      failPreference(PreferenceFailure::invalidTransition);
    }
  } else if (!preference.desiredEnabled()) {
    // With nothing stored there is nothing to switch off, so a first preference that says off is
    // refused.
    failPreference(PreferenceFailure::invalidTransition);
  }
  // The latch goes first: a crash between the two then reads as a missing record, never as a
  // record that outlived its latch.
  try {
    // Also runs when an existing preference is replaced, including by one that says off: the latch
    // marks that a record exists, not that notifications are on.
    auto latching = latch_.storeEnabled();
    co_await std::move(latching);
  } catch (const MotionPushPreferenceException &) {
    throw;
  } catch (...) {
    failPreference(PreferenceFailure::mutationUnconfirmed);
  }
  auto writing = vault_.writeWithOutcome(preference);
  const VaultMutation written = co_await std::move(writing);
  if (written.outcome != VaultMutationOutcome::confirmed) failPreference(PreferenceFailure::mutationUnconfirmed);
  // The write's own confirmation covers the record alone. This second read also proves that the
  // latch is enabled and that the two agree on the new value.
  auto checking = reconciledRead();
  const MotionPushPreferenceLoadResult after = co_await std::move(checking);
  if (after.state != PreferenceLoadState::available || !after.preference->hasExactValue(preference)) {
    failPreference(PreferenceFailure::mutationUnconfirmed);
  }
}

// Switching off takes two calls. With on at 1000 stored, store off at 1001 first, then pass that
// same off value here; passing the enabled one fails before anything is read.
QCoro::Task<> MotionPushPreferenceVault::deleteOnLane(MotionPushPreference preference) {
  if (preference.desiredEnabled()) failPreference(PreferenceFailure::invalidTransition);
  auto reading = reconciledRead();
  const MotionPushPreferenceLoadResult current = co_await std::move(reading);
  // Already gone counts as success, so a deletion can be repeated after its result was lost.
  if (current.state == PreferenceLoadState::absent) co_return;
  if (current.state == PreferenceLoadState::recoveryRequired) failPreference(PreferenceFailure::recoveryRequired);
  // Scope is checked before the exact value, so a preference of another account or device is
  // reported as scopeMismatch and not as a stale copy.
  if (!current.preference->hasSameScope(preference)) failPreference(PreferenceFailure::scopeMismatch);
  if (!current.preference->hasExactValue(preference)) failPreference(PreferenceFailure::recordMismatch);
  // The record goes before the latch, so an interruption leaves a latch without a record, the same
  // recoverable state that an interrupted first store leaves.
  auto removing = vault_.removeWithOutcome();
  const VaultMutation removed = co_await std::move(removing);
  if (removed.outcome != VaultMutationOutcome::confirmed) failPreference(PreferenceFailure::mutationUnconfirmed);
  auto clearing = clearLatch();
  co_await std::move(clearing);
  auto checking = reconciledRead();
  if ((co_await std::move(checking)).state != PreferenceLoadState::absent)
    failPreference(PreferenceFailure::mutationUnconfirmed);
}

// Differs from deleteOnLane in that it also removes an enabled preference and an inconsistent
// pair. The argument must match the state found, which stops a caller with an outdated view from
// erasing something else.
QCoro::Task<> MotionPushPreferenceVault::resetOnLane(std::optional<MotionPushPreference> expected) {
  auto reading = reconciledRead();
  const MotionPushPreferenceLoadResult current = co_await std::move(reading);
  if (current.state == PreferenceLoadState::absent) co_return;
  if (current.state == PreferenceLoadState::available && (!expected || !current.preference->hasExactValue(*expected))) {
    failPreference(PreferenceFailure::recordMismatch);
  }
  // In recovery there is no usable preference to compare with, so a caller that names one is
  // working from an earlier state.
  if (current.state == PreferenceLoadState::recoveryRequired && expected)
    failPreference(PreferenceFailure::invalidTransition);
  // Deleted without parsing, so an unreadable record goes too; the raw read-back alone decides.
  auto removing = vault_.removeWithOutcome();
  const VaultMutation removed = co_await std::move(removing);
  if (removed.outcome != VaultMutationOutcome::confirmed) failPreference(PreferenceFailure::mutationUnconfirmed);
  auto clearing = clearLatch();
  co_await std::move(clearing);
  // Absent requires both halves to be gone; a leftover of either one reads as recovery and fails
  // here.
  auto checking = reconciledRead();
  if ((co_await std::move(checking)).state != PreferenceLoadState::absent)
    failPreference(PreferenceFailure::mutationUnconfirmed);
}

}  // namespace qf
