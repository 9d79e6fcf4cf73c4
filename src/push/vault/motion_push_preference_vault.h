#pragma once
// The user's choice of motion notifications for one account and device, kept as a keychain record
// and an opt-in latch file that are written in a fixed order (latch before record on the way in,
// record before latch on the way out) and read together: when they disagree the preference reads as
// requiring recovery, with the reason, and nothing guesses. A preference is created only enabled,
// replaced only by a strictly newer one, and deleted only once it says off. Every keychain call is
// bounded by 12 s, so a hung keychain fails as unavailable instead of freezing its caller. Every
// operation runs on the record's serial lane. UI thread only.
#include "core/coded_exception.h"
#include "push/vault/motion_push_opt_in_latch.h"
#include "security/store/exact_record_vault.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <optional>

namespace qf {

enum class MotionPushPreferenceFailure {
  invalidValue,
  secureStorageUnavailable,
  scopeMismatch,
  recordMismatch,
  invalidTransition,
  mutationUnconfirmed,
  recoveryRequired,
};
const char *motionPushPreferenceFailureName(MotionPushPreferenceFailure failure) noexcept;

class MotionPushPreferenceException : public CodedException<MotionPushPreferenceFailure> {
 public:
  explicit MotionPushPreferenceException(MotionPushPreferenceFailure failure)
      : CodedException("MotionPushPreferenceException", failure, motionPushPreferenceFailureName(failure)) {}
};

class MotionPushPreference {
 public:
  // Identifiers, 32 fingerprint bytes and a positive time; otherwise invalidValue.
  MotionPushPreference(QString accountId, QString deviceKeyId, bool desiredEnabled, qint64 updatedAtEpochMs,
                       QByteArray deviceFingerprintSha256);

  const QString &accountId() const { return accountId_; }
  const QString &deviceKeyId() const { return deviceKeyId_; }
  bool desiredEnabled() const { return desiredEnabled_; }
  qint64 updatedAtEpochMs() const { return updatedAtEpochMs_; }
  QByteArray deviceFingerprintSha256() const { return QByteArray(fingerprint_.constData(), fingerprint_.size()); }

  bool hasSameScope(const MotionPushPreference &other) const;
  bool hasExactValue(const MotionPushPreference &other) const;
  std::string printed() const;

 private:
  QString accountId_;
  QString deviceKeyId_;
  bool desiredEnabled_;
  qint64 updatedAtEpochMs_;
  QByteArray fingerprint_;
};

enum class MotionPushPreferenceLoadState { absent, available, recoveryRequired };
enum class MotionPushPreferenceRecoveryReason {
  latchInvalid,
  latchEnabledSecureMissing,
  securePresentLatchMissing,
  secureRecordInvalid,
};
const char *motionPushPreferenceRecoveryReasonName(MotionPushPreferenceRecoveryReason reason) noexcept;

struct MotionPushPreferenceLoadResult {
  MotionPushPreferenceLoadState state = MotionPushPreferenceLoadState::absent;
  std::optional<MotionPushPreference> preference;
  std::optional<MotionPushPreferenceRecoveryReason> recoveryReason;
  std::string printed() const;
};

namespace detail {
struct MotionPushPreferenceRules {
  using Record = MotionPushPreference;
  static constexpr char kStorageKey[] = "quillfence.motion_push.preference.v1";
  static constexpr std::size_t kMaxRecordBytes = 2048;
  std::optional<SecretBytes> encode(const MotionPushPreference &preference) const;
  std::optional<MotionPushPreference> decode(const SecretBytes &stored) const;
  static MotionPushPreferenceException unavailable() {
    return MotionPushPreferenceException(MotionPushPreferenceFailure::secureStorageUnavailable);
  }
  static MotionPushPreferenceException corrupt() {
    return MotionPushPreferenceException(MotionPushPreferenceFailure::recoveryRequired);
  }
  static MotionPushPreferenceException tooLarge() {
    return MotionPushPreferenceException(MotionPushPreferenceFailure::invalidValue);
  }
  static MotionPushPreferenceException writeConflict() {
    return MotionPushPreferenceException(MotionPushPreferenceFailure::mutationUnconfirmed);
  }
  static MotionPushPreferenceException deleteConflict() { return writeConflict(); }
};
}  // namespace detail

class MotionPushPreferenceVault {
 public:
  MotionPushPreferenceVault(SecretStore &store, MotionPushOptInLatch &latch,
                            std::chrono::milliseconds storeTimeout = kSecretStoreOperationTimeout);

  QCoro::Task<MotionPushPreferenceLoadResult> load();
  QCoro::Task<> store(MotionPushPreference preference);
  // Only a preference that says off (invalidTransition otherwise).
  QCoro::Task<> deleteExact(MotionPushPreference preference);
  // The explicit repair: with the expected preference while one is available, without while recovery
  // is required; afterwards both the record and the latch are gone.
  QCoro::Task<> resetForRecovery(std::optional<MotionPushPreference> expected);

 private:
  QCoro::Task<MotionPushPreferenceLoadResult> reconciledRead();
  QCoro::Task<> storeOnLane(MotionPushPreference preference);
  QCoro::Task<> deleteOnLane(MotionPushPreference preference);
  QCoro::Task<> resetOnLane(std::optional<MotionPushPreference> expected);
  QCoro::Task<> clearLatch();

  MotionPushOptInLatch &latch_;
  ExactRecordVault<detail::MotionPushPreferenceRules> vault_;
};

}  // namespace qf
