/*
 * Implements the checks and the printable forms of the recovery records. The constructors move
 * their arguments into the members first and then test the members, so a record that breaks a rule
 * is never handed out: the constructor throws instead. Kits and ids share requireRecoveryOpaqueId,
 * while typed kit text goes through acceptableRecoveryKitText, which reports failure by an empty
 * result and not by an exception. AccountRecoveryStatus is a plain struct without a checking
 * constructor, so validateAccountRecoveryStatus has to be called on it separately. Printed forms
 * put a fixed mark where a kit text or an id would stand.
 */
#include "presentation/recovery_kit/account_recovery_records.h"

namespace qf {
namespace {

// The first operand is made a std::string because two character pointers cannot be added.
std::string named(const char *type, const char *value) { return std::string(type) + "." + value; }

// A time of issue or configuration must lie at least 1 ms after the epoch.
bool isPositiveUtc(const QDateTime &time) { return time.isValid() && time.toMSecsSinceEpoch() >= 1; }

}  // namespace

// Any value other than connectedHomeOwner prints as disconnectedRedemption, so a third enumerator
// would need its own branch.
std::string printedName(AccountRecoveryEntryPoint value) {
  return named("AccountRecoveryEntryPoint", value == AccountRecoveryEntryPoint::connectedHomeOwner
                                                ? "connectedHomeOwner"
                                                : "disconnectedRedemption");
}

std::string printedName(AccountRecoveryKitPurpose value) {
  switch (value) {
    case AccountRecoveryKitPurpose::setup: return named("AccountRecoveryKitPurpose", "setup");
    case AccountRecoveryKitPurpose::rotation: return named("AccountRecoveryKitPurpose", "rotation");
    case AccountRecoveryKitPurpose::recovered: return named("AccountRecoveryKitPurpose", "recovered");
  }
  return {};
}

// Searches a table that is built once, on the first call. A phase missing from it prints as an
// empty string, so a new enumerator needs a row here.
std::string printedName(AccountRecoveryPhase value) {
  using P = AccountRecoveryPhase;
  static const std::pair<P, const char *> kNames[] = {
      {P::loading, "loading"},
      {P::notConfigured, "notConfigured"},
      {P::configuring, "configuring"},
      {P::configured, "configured"},
      {P::presentingKit, "presentingKit"},
      {P::confirmingSaved, "confirmingSaved"},
      {P::rotating, "rotating"},
      {P::disconnectedReady, "disconnectedReady"},
      {P::redeeming, "redeeming"},
      {P::committedLocalSavePending, "committedLocalSavePending"},
      {P::finishingLocalSave, "finishingLocalSave"},
      {P::complete, "complete"},
      {P::setupReconciliationRequired, "setupReconciliationRequired"},
      {P::redemptionReconciliationRequired, "redemptionReconciliationRequired"},
      {P::error, "error"},
  };
  for (const auto &[phase, name] : kNames) {
    if (phase == value) return named("AccountRecoveryPhase", name);
  }
  return {};
}

// With field "setupId" and reason "is invalid" the message is "setupId: is invalid ([REDACTED])".
// The mark says that a value was held back; the value itself is never passed in.
AccountRecoveryArgumentError::AccountRecoveryArgumentError(const std::string &field, const std::string &reason,
                                                           bool redacted)
    : std::invalid_argument(field + ": " + reason + (redacted ? " ([REDACTED])" : "")), field_(field) {}

std::string AccountRecoveryStatus::printed() const {
  return std::string("AccountRecoveryStatus(configured: ") + (configured ? "true" : "false") +
         ", generation: " + (generation ? std::to_string(*generation) : std::string("none")) + ")";
}

void validateAccountRecoveryStatus(const AccountRecoveryStatus &status) {
  if (status.configured) {
    // The order matters: each optional is tested before it is dereferenced.
    if (!status.generation || *status.generation < 1 || !status.configuredAtUtc ||
        !isPositiveUtc(*status.configuredAtUtc)) {
      throw AccountRecoveryStateError("Invalid configured recovery status.");
    }
    return;
  }
  // A single leftover field is enough to reject an unconfigured status.
  if (status.generation || status.configuredAtUtc)
    throw AccountRecoveryStateError("Invalid unconfigured recovery status.");
}

// The limit counts UTF-8 bytes after trimming, not characters. A text of 8193 letters "é" takes
// 16386 bytes and is refused, although it has far fewer than 16384 characters.
std::optional<QString> acceptableRecoveryKitText(const QString &text) {
  QString trimmed = text.trimmed();
  if (trimmed.isEmpty() || trimmed.contains(QChar(u'\0')) || trimmed.toUtf8().size() > kMaxRecoveryKitBytes) {
    return std::nullopt;
  }
  return trimmed;
}

QString requireRecoveryOpaqueId(QString id, const char *name) {
  bool valid = !id.isEmpty() && id == id.trimmed() && id.size() <= 256;
  for (const QChar c : id) {
    // The bound 0x21 also refuses a space inside the id, which the comparison with the trimmed
    // text would let through.
    if (c.unicode() < 0x21 || c.unicode() == 0x7f) valid = false;
  }
  if (!valid) throw AccountRecoveryArgumentError(name, "is invalid");
  return id;
}

// Unlike acceptableRecoveryKitText, this refuses surrounding white space instead of trimming it,
// so callers must pass text that is already trimmed. The time is converted to UTC before it is
// checked and stored.
AccountRecoveryKitView::AccountRecoveryKitView(QString value, qint64 generation, QDateTime issuedAtUtc,
                                               std::optional<QString> setupId)
    : value_(std::move(value)), generation_(generation), issuedAtUtc_(issuedAtUtc.toUTC()) {
  if (value_.isEmpty() || value_ != value_.trimmed() || value_.contains(QChar(u'\0')) ||
      value_.toUtf8().size() > kMaxRecoveryKitBytes) {
    throw AccountRecoveryArgumentError("value", "is invalid");
  }
  if (generation_ < 1) throw AccountRecoveryArgumentError("generation", "must be positive", false);
  if (!isPositiveUtc(issuedAtUtc_)) {
    throw AccountRecoveryArgumentError("issuedAtUtc", "must be a positive UTC time", false);
  }
  if (setupId) setupId_ = requireRecoveryOpaqueId(std::move(*setupId), "setupId");
}

std::string AccountRecoveryKitView::printed() const {
  return "AccountRecoveryKit(generation: " + std::to_string(generation_) +
         ", value: [REDACTED], setupId: " + (setupId_ ? "[REDACTED]" : "none") + ")";
}

// Inside the initialiser the name commitId means the parameter, which hides the member of the same
// name.
AccountRecoveryCommittedLocalSavePending::AccountRecoveryCommittedLocalSavePending(QString commitId)
    : commitId(requireRecoveryOpaqueId(std::move(commitId), "commitId")) {}

AccountRecoveryLocallyCompleted::AccountRecoveryLocallyCompleted(QString completionIdValue, qint64 invalidated,
                                                                 AccountRecoveryKitView replacement)
    : completionId(requireRecoveryOpaqueId(std::move(completionIdValue), "completionId")),
      invalidatedGeneration(invalidated),
      replacementKit(std::move(replacement)) {
  if (invalidatedGeneration < 1) throw AccountRecoveryArgumentError("invalidatedGeneration", "must be positive", false);
  // If generation 3 was redeemed, the replacement must be generation 4; 3 and 5 are both refused.
  if (replacementKit.generation() != invalidatedGeneration + 1) {
    throw AccountRecoveryArgumentError("replacementKit", "must be the generation after the redeemed kit", false);
  }
  // A recovered kit is confirmed by the completion id, so a setup id on it would offer a second,
  // conflicting way to confirm.
  if (replacementKit.setupId()) {
    throw AccountRecoveryArgumentError("replacementKit", "must not carry a connected setup confirmation scope", false);
  }
}

std::string AccountRecoveryLocallyCompleted::printed() const {
  return "AccountRecoveryLocallyCompleted(invalidatedGeneration: " + std::to_string(invalidatedGeneration) +
         ", replacementKit: [REDACTED], completionId: [REDACTED])";
}

// The base class is initialised before the member, so the status is printed before it is moved
// away.
AccountRecoverySetupSupersededException::AccountRecoverySetupSupersededException(AccountRecoveryStatus status)
    : std::runtime_error("AccountRecoverySetupSupersededException(status: " + status.printed() + ")"),
      status_(std::move(status)) {}

}  // namespace qf
