/*
 * Keeps one invitation attempt in secret storage so that a repeated request can use the same
 * invite secret again. loadOrCreate returns the stored attempt if the request matches it, and
 * otherwise draws a secret and stores a new attempt before handing it out. complete removes the
 * attempt for a given secret, and discardRecoverable clears one that is unreadable or belongs to
 * another scope. These three do their storage work inside vault_.onLane. Camera lists are sorted
 * and expiries reduced to UTC milliseconds on the way in, so that comparison and the stored form
 * do not depend on how the caller arranged them.
 */
#include "network/household/invite_creation_attempt.h"

#include "core/constant_time_bytes.h"
#include "core/epoch_milliseconds.h"
#include "core/encoding/canonical_base64url.h"
#include "core/secure_random_bytes.h"
#include "network/household/account_invitation_transfer_payload.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "network/wire/control_plane_wire_values.h"

#include <algorithm>
#include <set>

namespace qf {
namespace {

// Returns the exception instead of throwing it, so the throw stays visible at the call site and
// the compiler sees that the path ends there.
InviteCreationAttemptException inviteAttemptFailure(const char *code) { return InviteCreationAttemptException(code); }

// Turns the protocol exception into this module's own type, so callers of the vault can handle one
// exception type and read its code.
void requireInviteIdentifier(const QString &text) {
  try {
    validateControlPlaneIdentifier(text, "invalid_identifier");
  } catch (const ControlPlaneProtocolException &) {
    throw inviteAttemptFailure("invalid_identifier");
  }
}

void requireInviteSecret(const SecretBytes &secret) {
  if (!isCanonicalInviteSecret(secret)) throw inviteAttemptFailure("invalid_invite_secret");
}

// Compares in constant time, so the duration does not tell how many leading bytes agree.
bool sameInviteSecret(const SecretBytes &a, const SecretBytes &b) {
  return constantTimeBytesEqual(std::span<const std::uint8_t>(a), std::span<const std::uint8_t>(b));
}

qint64 canonicalInviteExpiry(const QDateTime &expiresAt) {
  // Local times are refused even where the local zone equals UTC, because the time spec itself is
  // tested.
  if (!expiresAt.isValid() || expiresAt.timeSpec() != Qt::UTC) throw inviteAttemptFailure("invalid_expiry");
  const qint64 ms = expiresAt.toMSecsSinceEpoch();
  if (!isRepresentableEpochMs(ms)) throw inviteAttemptFailure("invalid_expiry");
  return ms;
}

// Gives equal camera sets one order, whatever order the caller used: c, a, b becomes a, b, c.
// hasSameIntent compares position by position and depends on this.
std::vector<InviteCreationCameraScope> canonicalInviteCameraScope(std::vector<InviteCreationCameraScope> cameras) {
  if (cameras.empty() || cameras.size() > static_cast<std::size_t>(kMaxInviteCreationCameras)) {
    throw inviteAttemptFailure("invalid_camera_scope");
  }
  std::sort(cameras.begin(), cameras.end(), [](const auto &a, const auto &b) { return a.cameraId() < b.cameraId(); });
  // After sorting, equal ids are neighbours, so one pass finds them: c, a, a becomes a, a, c and
  // fails at i = 1. The loop starts at 1 because it looks back one place.
  for (std::size_t i = 1; i < cameras.size(); ++i) {
    if (cameras[i].cameraId() == cameras[i - 1].cameraId()) throw inviteAttemptFailure("duplicate_camera");
  }
  return cameras;
}

}  // namespace

InviteCreationCameraScope::InviteCreationCameraScope(QString cameraId,
                                                     const std::vector<ControlPlaneCameraPermission> &permissions)
    : cameraId_(std::move(cameraId)), permissions_(permissions.begin(), permissions.end()) {
  // The set drops repeats, so a smaller size than the input reveals a duplicate: liveView given
  // twice leaves 1 entry against 2. The other tests allow one to three permissions and insist on
  // liveView.
  if (permissions_.size() != permissions.size() || permissions_.empty() || permissions_.size() > 3 ||
      !permissions_.contains(ControlPlaneCameraPermission::liveView)) {
    throw inviteAttemptFailure("invalid_camera_permissions");
  }
  requireInviteIdentifier(cameraId_);
}

bool InviteCreationCameraScope::hasSameScope(const InviteCreationCameraScope &other) const {
  return cameraId_ == other.cameraId_ && permissions_ == other.permissions_;
}

// Writes exactly two keys. InviteCreationAttemptRecord::fromJson refuses an entry of any other
// size, so a new key has to be added in both places.
Json InviteCreationCameraScope::toJson() const {
  Json json = Json::object();
  json["cameraId"] = cameraId_.toStdString();
  json["permissions"] = permissionsToWire(permissions_);
  return json;
}

std::string InviteCreationCameraScope::printed() const {
  return "InviteCreationCameraScope(cameraId: [REDACTED], permissions: " + printedPermissions(permissions_) + ")";
}

InviteCreationAttempt::InviteCreationAttempt(QString accountId, QString deviceKeyId, QString spaceId,
                                             SecretBytes inviteSecret, const QDateTime &expiresAt,
                                             std::vector<InviteCreationCameraScope> cameras)
    : accountId_(std::move(accountId)),
      deviceKeyId_(std::move(deviceKeyId)),
      spaceId_(std::move(spaceId)),
      inviteSecret_(std::move(inviteSecret)),
      expiresAtMs_(canonicalInviteExpiry(expiresAt)),
      cameras_(canonicalInviteCameraScope(std::move(cameras))) {
  // The expiry and the cameras were already checked in the initializer list, so their errors come
  // before a bad identifier. The members are tested here because the parameters have been moved
  // from.
  requireInviteIdentifier(accountId_);
  requireInviteIdentifier(deviceKeyId_);
  requireInviteIdentifier(spaceId_);
  requireInviteSecret(inviteSecret_);
}

bool InviteCreationAttempt::hasSameIntent(const InviteCreationAttempt &other) const {
  // The secret is left out on purpose: this asks whether two requests want the same thing.
  // Comparing the sizes first also keeps the index in the loop below within both lists.
  if (accountId_ != other.accountId_ || deviceKeyId_ != other.deviceKeyId_ || spaceId_ != other.spaceId_ ||
      expiresAtMs_ != other.expiresAtMs_ || cameras_.size() != other.cameras_.size()) {
    return false;
  }
  for (std::size_t i = 0; i < cameras_.size(); ++i) {
    if (!cameras_[i].hasSameScope(other.cameras_[i])) return false;
  }
  return true;
}

bool InviteCreationAttempt::hasSameAttempt(const InviteCreationAttempt &other) const {
  // Computed before the && so that the secrets are compared even when the intents differ.
  const bool sameSecret = sameInviteSecret(inviteSecret_, other.inviteSecret_);
  return hasSameIntent(other) && sameSecret;
}

std::string InviteCreationAttempt::printed() const {
  return "InviteCreationAttempt(accountId: [REDACTED], deviceKeyId: [REDACTED], spaceId: [REDACTED], "
         "inviteSecret: [REDACTED], expiresAt: " +
         expiresAt().toString(Qt::ISODateWithMs).toStdString() + ", cameraCount: " + std::to_string(cameras_.size()) +
         ")";
}

// Unlike printed(), this contains the real secret and identifiers, so the result must not reach a
// log.
Json InviteCreationAttemptRecord::toJson(const InviteCreationAttempt &attempt) {
  Json cameras = Json::array();
  for (const auto &camera : attempt.cameras()) cameras.push_back(camera.toJson());
  Json json = Json::object();
  json["version"] = kVersion;
  json["accountId"] = attempt.accountId().toStdString();
  json["deviceKeyId"] = attempt.deviceKeyId().toStdString();
  json["spaceId"] = attempt.spaceId().toStdString();
  json["inviteSecret"] = inviteSecretText(attempt.inviteSecret());
  json["expiresAtEpochMs"] = attempt.expiresAtEpochMs();
  json["cameras"] = std::move(cameras);
  return json;
}

// Checks the shape of the record here and leaves the value rules to the constructors, which apply
// the same limits as for a new attempt and throw their own codes.
InviteCreationAttempt InviteCreationAttemptRecord::fromJson(const Json &record) {
  const CorruptVaultField corrupt;
  const QString accountId = requireField<QString>(record, "accountId", corrupt);
  const QString deviceKeyId = requireField<QString>(record, "deviceKeyId", corrupt);
  const QString spaceId = requireField<QString>(record, "spaceId", corrupt);
  const SecretBytes secret = inviteSecretOf(requireField<QString>(record, "inviteSecret", corrupt));
  const qint64 expiresAtMs = requireField<qint64>(record, "expiresAtEpochMs", corrupt);
  // Tested before the constructor sees it, so a stored time out of range counts as a corrupt
  // record and not as a caller's invalid_expiry.
  if (!isRepresentableEpochMs(expiresAtMs)) throw corrupt;
  const Json &list = requireField<JsonArray>(record, "cameras", corrupt);
  if (list.empty() || list.size() > static_cast<std::size_t>(kMaxInviteCreationCameras)) throw corrupt;
  std::vector<InviteCreationCameraScope> cameras;
  for (const Json &entry : list) {
    // Both keys are required below, so a size of exactly two leaves no room for an unknown one.
    if (!entry.is_object() || entry.size() != 2) throw corrupt;
    const QString cameraId = requireField<QString>(entry, "cameraId", corrupt);
    const Json &names = requireField<JsonArray>(entry, "permissions", corrupt);
    std::vector<ControlPlaneCameraPermission> permissions;
    for (const Json &name : names)
      permissions.push_back(cameraPermissionFromWire(requireValue<QString>(name, corrupt)));
    cameras.emplace_back(cameraId, permissions);
  }
  return InviteCreationAttempt(accountId, deviceKeyId, spaceId, secret,
                               QDateTime::fromMSecsSinceEpoch(expiresAtMs, Qt::UTC), std::move(cameras));
}

// Accepts a record only if encoding it again gives the same bytes. Cameras stored as b, a parse
// without error, but the constructor sorts them to a, b; the new bytes then differ and the result
// is nullopt.
std::optional<InviteCreationAttempt> InviteCreationAttemptRecord::decode(const SecretBytes &stored) const {
  std::optional<InviteCreationAttempt> attempt = ExactJsonRecordRules::decode(stored);
  if (!attempt) return std::nullopt;
  const std::optional<SecretBytes> again = encode(*attempt);
  if (!again || !constantTimeBytesEqual(std::span<const std::uint8_t>(*again), std::span<const std::uint8_t>(stored))) {
    return std::nullopt;
  }
  return attempt;
}

// An empty function selects the default: secure random bytes, or the current time in UTC, which
// loadOrCreate insists on. Passing functions of one's own makes both predictable.
InviteCreationAttemptVault::InviteCreationAttemptVault(SecretStore &store, RandomSource random, Clock clock)
    : vault_(store),
      random_(random ? std::move(random)
                     : [](std::size_t length) {
                         const QByteArray bytes = secureRandomBytes(static_cast<qsizetype>(length));
                         std::vector<int> values;
                         // The cast matters where char is signed: byte 0xFF would otherwise become
                         // -1, and loadOrCreate would reject it as outside 0 to 255.
                         for (const char byte : bytes) values.push_back(static_cast<unsigned char>(byte));
                         return values;
                       }),
      clock_(clock ? std::move(clock) : [] { return QDateTime::currentDateTimeUtc(); }) {}

QCoro::Task<std::optional<InviteCreationAttempt>> InviteCreationAttemptVault::load() { return vault_.load(); }

// The parameter order differs from the InviteCreationAttempt constructor: here the cameras come
// second and the space last. Three of the parameters are QString, so a mix-up compiles.
QCoro::Task<InviteCreationAttempt> InviteCreationAttemptVault::loadOrCreate(
    QString accountId, std::vector<InviteCreationCameraScope> cameras, QString deviceKeyId, QDateTime expiresAt,
    QString spaceId) {
  const qint64 expiresAtMs = canonicalInviteExpiry(expiresAt);
  cameras = canonicalInviteCameraScope(std::move(cameras));
  requireInviteIdentifier(accountId);
  requireInviteIdentifier(deviceKeyId);
  requireInviteIdentifier(spaceId);
  // Reading, deciding and writing share one onLane call. Split in two, another call could change
  // the record in between. The arguments are captured by value, but this is a plain pointer, so
  // the vault has to outlive the task.
  auto queued = vault_.onLane([this, accountId, cameras, deviceKeyId, expiresAtMs,
                               spaceId]() -> QCoro::Task<InviteCreationAttempt> {
    auto reading = vault_.read();
    std::optional<InviteCreationAttempt> stored = co_await std::move(reading);
    // Read after the storage wait, so a slow read cannot let an expiry slip past with an older
    // time.
    const QDateTime now = clock_();
    if (!now.isValid() || now.timeSpec() != Qt::UTC || now.toMSecsSinceEpoch() < 1) {
      throw inviteAttemptFailure("clock_unavailable");
    }
    // The expiry must lie strictly after now: with expiry 1000, now = 999 passes and now = 1000
    // fails. This comes before the stored attempt is considered, so an expired request does not
    // get its old secret back, and the record stays where it is.
    if (expiresAtMs <= now.toMSecsSinceEpoch()) throw inviteAttemptFailure("invite_expired");
    const QDateTime expiry = QDateTime::fromMSecsSinceEpoch(expiresAtMs, Qt::UTC);
    if (stored) {
      // Borrows the stored secret merely to build a complete object, since hasSameIntent ignores
      // it. The expiry does count, so a retry must pass the same expiresAt; one millisecond more
      // gives invite_request_mismatch.
      const InviteCreationAttempt candidate(accountId, deviceKeyId, spaceId, stored->inviteSecret(), expiry, cameras);
      if (!stored->hasSameIntent(candidate)) throw inviteAttemptFailure("invite_request_mismatch");
      co_return std::move(*stored);
    }
    std::vector<int> drawn;
    try {
      drawn = random_(32);
    } catch (const std::exception &) {
      throw inviteAttemptFailure("entropy_unavailable");
    }
    // The range is tested while the values are still ints. Narrowed first, 256 would turn into 0
    // and go unnoticed.
    if (drawn.size() != 32 || std::any_of(drawn.begin(), drawn.end(), [](int v) { return v < 0 || v > 255; })) {
      throw inviteAttemptFailure("entropy_unavailable");
    }
    SecretBytes drawnBytes(drawn.begin(), drawn.end());
    std::fill(drawn.begin(), drawn.end(), 0);
    const InviteCreationAttempt created(accountId, deviceKeyId, spaceId,
                                        canonicalBase64UrlSecret(std::span<const std::uint8_t>(drawnBytes)), expiry,
                                        cameras);
    auto writing = vault_.write(created);
    InviteCreationAttempt written = co_await std::move(writing);
    // Compares what the vault hands back, secret included, with what was meant to be written. The
    // caller receives the attempt only after this matches.
    if (!written.hasSameAttempt(created)) throw inviteAttemptFailure("invite_attempt_write_conflict");
    co_return written;
  });
  co_return co_await std::move(queued);
}

// Ends an attempt. With nothing stored it returns quietly, so calling it twice does no harm.
QCoro::Task<> InviteCreationAttemptVault::complete(SecretBytes inviteSecret) {
  requireInviteSecret(inviteSecret);
  auto queued = vault_.onLane([this, inviteSecret]() -> QCoro::Task<> {
    auto reading = vault_.read();
    const std::optional<InviteCreationAttempt> stored = co_await std::move(reading);
    if (!stored) co_return;
    // A different secret means that another attempt now occupies the store; removing it would lose
    // a secret that may still be needed for a retry.
    if (!sameInviteSecret(stored->inviteSecret(), inviteSecret)) {
      throw inviteAttemptFailure("invite_attempt_write_conflict");
    }
    auto removing = vault_.remove();
    co_await std::move(removing);
  });
  co_await std::move(queued);
}

// Clears an attempt that stands in the way of the given scope. If account, device key and space
// all match, it refuses, because loadOrCreate can still resume that attempt; if just the space
// differs, the record is removed.
QCoro::Task<> InviteCreationAttemptVault::discardRecoverable(QString accountId, QString deviceKeyId, QString spaceId) {
  requireInviteIdentifier(accountId);
  requireInviteIdentifier(deviceKeyId);
  requireInviteIdentifier(spaceId);
  auto queued = vault_.onLane([this, accountId, deviceKeyId, spaceId]() -> QCoro::Task<> {
    std::optional<InviteCreationAttempt> stored;
    bool unreadable = false;
    try {
      auto reading = vault_.read();
      stored = co_await std::move(reading);
    } catch (const InviteCreationAttemptException &error) {
      // Only the code for an unreadable record leads on to removal. Other failures are passed on,
      // so a storage error does not cost a good record.
      if (error.code() != "invalid_stored_invite_attempt") throw;
      // Carried out of the handler as a flag because C++ does not allow co_await inside a catch
      // block, and the removal has to be awaited.
      unreadable = true;
    }
    if (!stored && !unreadable) co_return;
    if (stored && stored->accountId() == accountId && stored->deviceKeyId() == deviceKeyId &&
        stored->spaceId() == spaceId) {
      throw inviteAttemptFailure("invite_attempt_discard_not_allowed");
    }
    auto removing = vault_.remove();
    co_await std::move(removing);
  });
  co_await std::move(queued);
}

}  // namespace qf
