/*
 * Checks, serialises and stores the last known push registration of a device, and decides whether
 * a newer observation may take the place of the stored one. Field rules sit in the record's
 * constructor, so a record built by a caller and one decoded from storage pass the same checks.
 * Encoding and decoding mirror each other key for key, and stored data that fails to decode gives
 * no record instead of a partial one. Replacing runs as one read, compare and write step on the
 * vault's lane, using the record's scope, remote-value and exact comparisons to choose between
 * refusing, doing nothing and writing.
 */
#include "push/vault/motion_push_registration_state_vault.h"

#include "core/constant_time_bytes.h"
#include "core/encoding/canonical_base64url.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"

#include <set>

namespace qf {
namespace {

using StateFailure = MotionPushRegistrationStateFailure;
using RemoteState = MotionPushRemoteRegistrationState;

[[noreturn]] void failState(StateFailure failure) { throw MotionPushRegistrationStateException(failure); }

// Presence is compared first, so two missing values are equal and a missing one never equals a
// present one; the contents are read only when both exist.
bool optionalBytesEqual(const std::optional<QByteArray> &a, const std::optional<QByteArray> &b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || constantTimeBytesEqual(*a, *b);
}

// Matches the exact lower-case texts that wireText() produces. Any other text gives nullopt, which
// makes decode() reject the whole record, so a new state has to be added in both functions.
std::optional<RemoteState> stateFromWire(const QString &text) {
  if (text == QLatin1String("absent")) return RemoteState::absent;
  if (text == QLatin1String("active")) return RemoteState::active;
  if (text == QLatin1String("revoked")) return RemoteState::revoked;
  return std::nullopt;
}

}  // namespace

QString wireText(MotionPushRemoteRegistrationState state) {
  switch (state) {
    case RemoteState::absent: return QStringLiteral("absent");
    case RemoteState::active: return QStringLiteral("active");
    case RemoteState::revoked: return QStringLiteral("revoked");
  }
  // Reached only by a value outside the enum, because the cases above all return.
  return {};
}

const char *motionPushRegistrationStateFailureName(MotionPushRegistrationStateFailure failure) noexcept {
  switch (failure) {
    case StateFailure::invalidValue: return "invalidValue";
    case StateFailure::secureStorageUnavailable: return "secureStorageUnavailable";
    case StateFailure::scopeMismatch: return "scopeMismatch";
    case StateFailure::invalidTransition: return "invalidTransition";
    case StateFailure::recordMismatch: return "recordMismatch";
    case StateFailure::storedRecordCorrupt: return "storedRecordCorrupt";
    case StateFailure::corruptRecoveryNotRequired: return "corruptRecoveryNotRequired";
    case StateFailure::mutationUnconfirmed: return "mutationUnconfirmed";
  }
  return "invalidValue";
}

// Takes over the fields, then checks them together and throws invalidValue if a rule is broken, so
// no record with broken rules can exist. The fingerprint is copied from pointer and size, which
// gives the record its own buffer instead of one shared with the caller.
MotionPushRegistrationStateRecord::MotionPushRegistrationStateRecord(
    QString accountId, QString deviceKeyId, qint64 accountAuthRevision, MotionPushRemoteRegistrationState remoteState,
    qint64 revision, std::optional<Endpoint> endpoint, qint64 observedAtEpochMs, std::optional<Completion> completion,
    QByteArray deviceFingerprintSha256)
    : accountId_(std::move(accountId)),
      deviceKeyId_(std::move(deviceKeyId)),
      accountAuthRevision_(accountAuthRevision),
      remoteState_(remoteState),
      revision_(revision),
      endpoint_(std::move(endpoint)),
      observedAtEpochMs_(observedAtEpochMs),
      completion_(std::move(completion)),
      fingerprint_(deviceFingerprintSha256.constData(), deviceFingerprintSha256.size()) {
  // The validator returns the identifier's bytes, kept for the comparisons in hasSameScope(). Its
  // protocol exception is turned into this vault's own failure, so callers deal with one exception
  // type for bad values.
  try {
    accountIdBytes_ = validateControlPlaneIdentifier(accountId_, "invalid_account_id");
    deviceKeyIdBytes_ = validateControlPlaneIdentifier(deviceKeyId_, "invalid_device_key_id");
  } catch (const ControlPlaneProtocolException &) {
    failState(StateFailure::invalidValue);
  }
  const bool active = remoteState_ == RemoteState::active;
  // Ties state, revision and endpoint together: absent means revision 0 and no endpoint, active
  // means revision 1 or more with an endpoint, revoked means revision 1 or more without one. For
  // example, revoked at revision 3 with an endpoint fails, because active is false while
  // has_value() is true.
  bool valid = accountAuthRevision_ >= 1 && fingerprint_.size() == 32 && observedAtEpochMs_ > 0 &&
               (remoteState_ == RemoteState::absent ? revision_ == 0 : revision_ >= 1) &&
               active == endpoint_.has_value();
  if (endpoint_) {
    // QByteArray copies share one buffer; detaching gives the record its own copy of the digest.
    endpoint_->endpointTokenDigestSha256.detach();
    // An fcm endpoint is accepted only with the production environment; for another provider this
    // check does not restrict the environment.
    valid = valid && endpoint_->endpointTokenDigestSha256.size() == 32 && isValidPushAppId(endpoint_->appId) &&
            (endpoint_->provider != PlatformPushProvider::fcm ||
             endpoint_->environment == PlatformPushEnvironment::production);
  }
  // A completion needs a positive time and a registration that exists on the server, so it cannot
  // accompany absent. Its key digest may be missing, but when present it must be 32 bytes.
  if (completion_) {
    valid = valid && remoteState_ != RemoteState::absent && completion_->completedAtEpochMs > 0 &&
            (!completion_->idempotencyKeyDigestSha256 || completion_->idempotencyKeyDigestSha256->size() == 32);
  }
  if (!valid) failState(StateFailure::invalidValue);
}

std::optional<qint64> MotionPushRegistrationStateRecord::completedAtEpochMs() const {
  return completion_ ? std::optional<qint64>(completion_->completedAtEpochMs) : std::nullopt;
}

std::optional<QByteArray> MotionPushRegistrationStateRecord::completionIdempotencyKeyDigestSha256() const {
  if (!completion_ || !completion_->idempotencyKeyDigestSha256) return std::nullopt;
  const QByteArray &digest = *completion_->idempotencyKeyDigestSha256;
  return QByteArray(digest.constData(), digest.size());
}

// The three byte comparisons are all evaluated before they are combined, so a mismatch in the
// first does not skip the others. Joining the calls directly with && would bring that early exit
// back.
bool MotionPushRegistrationStateRecord::hasSameScope(const MotionPushRegistrationStateRecord &other) const {
  const bool account = constantTimeBytesEqual(accountIdBytes_, other.accountIdBytes_);
  const bool device = constantTimeBytesEqual(deviceKeyIdBytes_, other.deviceKeyIdBytes_);
  const bool fingerprint = constantTimeBytesEqual(fingerprint_, other.fingerprint_);
  return account && device && fingerprint && accountAuthRevision_ == other.accountAuthRevision_;
}

// Leaves out the observation time and the completion, which lets replaceOnLane() accept a later
// observation of the same server value at an unchanged revision.
bool MotionPushRegistrationStateRecord::hasSameRemoteValue(const MotionPushRegistrationStateRecord &other) const {
  if (!hasSameScope(other) || remoteState_ != other.remoteState_ || revision_ != other.revision_) return false;
  if (endpoint_.has_value() != other.endpoint_.has_value()) return false;
  if (!endpoint_) return true;
  const bool digest =
      constantTimeBytesEqual(endpoint_->endpointTokenDigestSha256, other.endpoint_->endpointTokenDigestSha256);
  return digest && endpoint_->provider == other.endpoint_->provider &&
         endpoint_->environment == other.endpoint_->environment && endpoint_->appId == other.endpoint_->appId;
}

bool MotionPushRegistrationStateRecord::hasExactValue(const MotionPushRegistrationStateRecord &other) const {
  return hasSameRemoteValue(other) && observedAtEpochMs_ == other.observedAtEpochMs_ &&
         completedAtEpochMs() == other.completedAtEpochMs() &&
         optionalBytesEqual(completionIdempotencyKeyDigestSha256(), other.completionIdempotencyKeyDigestSha256());
}

// Identifiers, endpoint details and digests are replaced by a fixed marker; only the state, the
// revisions and the times appear in the text. Keep new sensitive fields redacted here too.
std::string MotionPushRegistrationStateRecord::printed() const {
  const auto completed = completedAtEpochMs();
  return "MotionPushRegistrationStateRecord(scope: [REDACTED], accountAuthRevision: " +
         std::to_string(accountAuthRevision_) + ", remoteState: " + wireText(remoteState_).toStdString() +
         ", revision: " + std::to_string(revision_) +
         ", providerBinding: [REDACTED], endpointTokenDigestSha256: [REDACTED], observedAtEpochMs: " +
         std::to_string(observedAtEpochMs_) +
         ", completedAtEpochMs: " + (completed ? std::to_string(*completed) : "none") +
         ", completionIdempotencyKeyDigestSha256: [REDACTED])";
}

namespace detail {

// Optional fields are left out when they have no value, not written as null. decode() demands an
// exact key set, so a key added here must also be added to its list.
std::optional<SecretBytes> MotionPushRegistrationStateRules::encode(const Record &record) const {
  Json out = Json::object();
  out["version"] = 1;
  out["accountId"] = record.accountId().toStdString();
  out["deviceKeyId"] = record.deviceKeyId().toStdString();
  out["deviceFingerprintSha256"] = canonicalBase64Url(record.deviceFingerprintSha256()).toStdString();
  out["accountAuthRevision"] = record.accountAuthRevision();
  out["remoteState"] = wireText(record.remoteState()).toStdString();
  out["revision"] = record.revision();
  if (const auto &endpoint = record.endpoint()) writeMotionPushEndpoint(out, *endpoint);
  out["observedAtEpochMs"] = record.observedAtEpochMs();
  if (const auto completed = record.completedAtEpochMs()) out["completedAtEpochMs"] = *completed;
  if (const auto digest = record.completionIdempotencyKeyDigestSha256()) {
    out["completionIdempotencyKeyDigestSha256"] = canonicalBase64Url(*digest).toStdString();
  }
  return encodeExactVaultRecord(out, kMaxRecordBytes);
}

std::optional<MotionPushRegistrationStateRecord> MotionPushRegistrationStateRules::decode(
    const SecretBytes &stored) const {
  // The key set depends on the record itself: read it loosely first, then demand exactly that set.
  const auto loose = parseStrictJson(std::string_view(reinterpret_cast<const char *>(stored.data()), stored.size()));
  if (stored.size() > kMaxRecordBytes || !loose || !loose->is_object()) return std::nullopt;
  const auto stateText = exactField<QString>(*loose, "remoteState");
  const auto state = stateText ? stateFromWire(*stateText) : std::nullopt;
  if (!state) return std::nullopt;
  // Eight keys are always required, an active record adds four, and each completion key found adds
  // one: active with both completion keys makes 14, revoked without completion makes 8. Endpoint
  // keys in a record that is not active stay off the list, so they count as surplus.
  std::vector<std::string_view> keys = {
      "version",     "accountId", "deviceKeyId",      "deviceFingerprintSha256", "accountAuthRevision",
      "remoteState", "revision",  "observedAtEpochMs"};
  if (*state == RemoteState::active) {
    keys.insert(keys.end(), {"provider", "environment", "appId", "endpointTokenDigestSha256"});
  }
  // These two look only at whether the key is present; type and length are checked further down,
  // after the exact parse.
  if (exactField<JsonValue>(*loose, "completedAtEpochMs") != nullptr) keys.push_back("completedAtEpochMs");
  if (exactField<JsonValue>(*loose, "completionIdempotencyKeyDigestSha256") != nullptr)
    keys.push_back("completionIdempotencyKeyDigestSha256");
  const auto record = decodeExactVaultRecord(stored, kMaxRecordBytes, std::span<const std::string_view>(keys), 1);
  if (!record) return std::nullopt;
  const auto accountId = exactField<QString>(*record, "accountId");
  const auto deviceKeyId = exactField<QString>(*record, "deviceKeyId");
  const auto fingerprint = vaultBinaryField(*record, "deviceFingerprintSha256", 32);
  const auto authRevision = exactField<qint64>(*record, "accountAuthRevision");
  const auto revision = exactField<qint64>(*record, "revision");
  const auto observed = exactField<qint64>(*record, "observedAtEpochMs");
  // Tests whether each field was read, not its value, so the revision 0 of an absent record
  // passes.
  if (!accountId || !deviceKeyId || !fingerprint || !authRevision || !revision || !observed) return std::nullopt;
  // The Record constructor throws when well-formed fields break its rules, such as active at
  // revision 0. That becomes nullopt here, the same result as malformed data.
  try {
    std::optional<Record::Endpoint> endpoint;
    if (*state == RemoteState::active) {
      endpoint = readMotionPushEndpoint<Record::Endpoint>(*record);
      if (!endpoint) return std::nullopt;
    }
    std::optional<Record::Completion> completion;
    const bool hasCompleted = exactField<JsonValue>(*record, "completedAtEpochMs") != nullptr;
    const bool hasDigest = exactField<JsonValue>(*record, "completionIdempotencyKeyDigestSha256") != nullptr;
    // A digest without a completion time has no place in Completion, where the time is mandatory,
    // so such a record is refused.
    if (hasDigest && !hasCompleted) return std::nullopt;
    if (hasCompleted) {
      const auto completed = exactField<qint64>(*record, "completedAtEpochMs");
      if (!completed) return std::nullopt;
      completion = Record::Completion{*completed, std::nullopt};
      if (hasDigest) {
        completion->idempotencyKeyDigestSha256 = vaultBinaryField(*record, "completionIdempotencyKeyDigestSha256", 32);
        // A digest that is present but malformed rejects the record; dropping it silently would
        // lose a completion fact that replaceOnLane() protects.
        if (!completion->idempotencyKeyDigestSha256) return std::nullopt;
      }
    }
    return Record(*accountId, *deviceKeyId, *authRevision, *state, *revision, std::move(endpoint), *observed,
                  std::move(completion), *fingerprint);
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

}  // namespace detail

MotionPushRegistrationStateVault::MotionPushRegistrationStateVault(SecretStore &store,
                                                                   std::chrono::milliseconds storeTimeout)
    : vault_(store, ExactRecordVaultOptions{storeTimeout, nullptr, {}, {}}) {}

QCoro::Task<std::optional<MotionPushRegistrationStateRecord>> MotionPushRegistrationStateVault::load() {
  return vault_.load();
}

// The lambda holds its own copy of the record but a plain this pointer, so the vault object must
// stay alive until the queued work has finished.
QCoro::Task<> MotionPushRegistrationStateVault::replace(MotionPushRegistrationStateRecord record) {
  return vault_.onLane([this, record] { return replaceOnLane(record); });
}

QCoro::Task<> MotionPushRegistrationStateVault::deleteExact(MotionPushRegistrationStateRecord record) {
  return vault_.onLane([this, record] { return detail::deleteExactMotionPushRecord(vault_, record); });
}

QCoro::Task<> MotionPushRegistrationStateVault::purgeUnreadable() {
  return detail::purgeUnreadableMotionPushRecord(vault_);
}

// Must be called through replace(): the lane keeps another lane operation from changing the record
// between the read and the write. With nothing stored, the comparisons are skipped and the given
// record is written.
QCoro::Task<> MotionPushRegistrationStateVault::replaceOnLane(MotionPushRegistrationStateRecord record) {
  auto reading = vault_.read();
  const std::optional<MotionPushRegistrationStateRecord> stored = co_await std::move(reading);
  if (stored) {
    // A record of another account, device key, fingerprint or authentication revision is never
    // overwritten; the stored one has to be removed first.
    if (!stored->hasSameScope(record)) failState(StateFailure::scopeMismatch);
    // Equal values pass, lower ones do not: with revision 5 observed at 1000 stored, revision 6
    // observed at 900 is refused. A stored active or revoked record can therefore never turn into
    // absent, whose revision is 0.
    bool valid = record.revision() >= stored->revision() && record.observedAtEpochMs() >= stored->observedAtEpochMs();
    if (valid && record.revision() == stored->revision()) {
      const auto storedDigest = stored->completionIdempotencyKeyDigestSha256();
      // At an unchanged revision a completion may be added but not altered. If revision 4 is
      // stored without one, a record completed at 2000 is accepted; afterwards one completed at
      // 2100, or with none, is refused. A higher revision skips this block and may bring a new
      // state and completion.
      valid = stored->hasSameRemoteValue(record) &&
              (!stored->completedAtEpochMs() || stored->completedAtEpochMs() == record.completedAtEpochMs()) &&
              (!storedDigest || optionalBytesEqual(storedDigest, record.completionIdempotencyKeyDigestSha256()));
    }
    if (!valid) failState(StateFailure::invalidTransition);
    // Repeating an identical replace succeeds without another keychain write.
    if (stored->hasExactValue(record)) co_return;
  }
  auto writing = detail::writeConfirmedMotionPushRecord(vault_, record);
  co_await std::move(writing);
}

}  // namespace qf
