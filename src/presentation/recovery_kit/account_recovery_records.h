#pragma once
// The records of the Recovery Kit flow as its screens see them: the server's kit status, a kit on
// display, and the two outcomes of a redemption. Each checks itself on construction and throws
// std::invalid_argument naming the field (never its value); printed forms never show a kit text or
// an id. The displayed kit is a separate type from the security layer's kit key. Immutable; any thread.
#include <QDateTime>
#include <QString>

#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace qf {

enum class AccountRecoveryEntryPoint { connectedHomeOwner, disconnectedRedemption };

enum class AccountRecoveryKitPurpose { setup, rotation, recovered };

enum class AccountRecoveryPhase {
  loading,
  notConfigured,
  configuring,
  configured,
  presentingKit,
  confirmingSaved,
  rotating,
  disconnectedReady,
  redeeming,
  committedLocalSavePending,
  finishingLocalSave,
  complete,
  setupReconciliationRequired,
  redemptionReconciliationRequired,
  error,
};

inline constexpr int kMaxRecoveryKitBytes = 16384;

// "AccountRecoveryPhase.loading" and so on.
std::string printedName(AccountRecoveryEntryPoint value);
std::string printedName(AccountRecoveryKitPurpose value);
std::string printedName(AccountRecoveryPhase value);

// A field that failed its check: what() is "<field>: <reason> ([REDACTED])" for secret fields.
class AccountRecoveryArgumentError : public std::invalid_argument {
 public:
  AccountRecoveryArgumentError(const std::string &field, const std::string &reason, bool redacted = true);
  const std::string &field() const { return field_; }

 private:
  std::string field_;
};

// A step of the flow that met a state it cannot continue from; its text is fixed.
class AccountRecoveryStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// What the server says about the account's kit; the controller validates it (a configured status
// has a positive generation and a time after the epoch, an unconfigured one has neither).
struct AccountRecoveryStatus {
  bool configured = false;
  std::optional<qint64> generation;
  std::optional<QDateTime> configuredAtUtc;
  std::string printed() const;
};

// Throws AccountRecoveryStateError "Invalid configured recovery status." or "Invalid unconfigured
// recovery status.".
void validateAccountRecoveryStatus(const AccountRecoveryStatus &status);

// A kit as the screens show it: its manual code text, generation, time of issue and, for a connected
// setup or rotation, the id that confirms its saving.
class AccountRecoveryKitView {
 public:
  AccountRecoveryKitView(QString value, qint64 generation, QDateTime issuedAtUtc,
                         std::optional<QString> setupId = std::nullopt);
  const QString &value() const { return value_; }
  qint64 generation() const { return generation_; }
  const QDateTime &issuedAtUtc() const { return issuedAtUtc_; }
  const std::optional<QString> &setupId() const { return setupId_; }
  bool operator==(const AccountRecoveryKitView &) const = default;
  std::string printed() const;

 private:
  QString value_;
  qint64 generation_;
  QDateTime issuedAtUtc_;
  std::optional<QString> setupId_;
};

// Non-empty, trimmed, at most 256 characters, nothing below U+0021 and no U+007F; else
// AccountRecoveryArgumentError on `name`.
QString requireRecoveryOpaqueId(QString id, const char *name);
// Trimmed, non-empty, at most kMaxRecoveryKitBytes UTF-8 bytes and free of NUL: the text, else none.
std::optional<QString> acceptableRecoveryKitText(const QString &text);

// The server committed the recovery; this installation has not finished saving its new enrollment.
struct AccountRecoveryCommittedLocalSavePending {
  explicit AccountRecoveryCommittedLocalSavePending(QString commitId);
  QString commitId;
  std::string printed() const { return "AccountRecoveryCommittedLocalSavePending(commitId: [REDACTED])"; }
};

// The account is on this device; the replacement kit waits for its save confirmation.
struct AccountRecoveryLocallyCompleted {
  AccountRecoveryLocallyCompleted(QString completionId, qint64 invalidatedGeneration,
                                  AccountRecoveryKitView replacementKit);
  QString completionId;
  qint64 invalidatedGeneration;
  AccountRecoveryKitView replacementKit;
  std::string printed() const;
};

using AccountRecoveryRedemptionResult =
    std::variant<AccountRecoveryCommittedLocalSavePending, AccountRecoveryLocallyCompleted>;

// A retained setup the server has since replaced: the status that replaced it.
class AccountRecoverySetupSupersededException : public std::runtime_error {
 public:
  explicit AccountRecoverySetupSupersededException(AccountRecoveryStatus status);
  const AccountRecoveryStatus &status() const { return status_; }

 private:
  AccountRecoveryStatus status_;
};

}  // namespace qf
