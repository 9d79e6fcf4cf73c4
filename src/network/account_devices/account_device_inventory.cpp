/*
 * Turns the control plane's device answers into checked records and runs the list, lookup and
 * revoke requests. Each request coroutine validates the session and any key id before it sends,
 * then awaits the JSON answer and holds it against the session or the requested id. Parsing is
 * layered: parseAccountDevice reads the fields, the record constructor enforces the value rules,
 * and the inventory and lookup parsers add the checks that need more than one field or the
 * caller's ids. A violation throws, so a caller gets a complete, consistent result or an exception
 * and no partial list.
 */
#include "network/account_devices/account_device_inventory.h"

#include "core/epoch_milliseconds.h"
#include "core/json_fields.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_wire_values.h"

#include <set>
#include <string_view>

namespace qf {
namespace {

const QString kAccountDevicesPath = QStringLiteral("/v1/control-plane/accounts/self/devices");

// The range is checked before the conversion, and key names the failing field in the exception.
// The result is in UTC because the record constructor refuses any other time spec.
QDateTime deviceTime(qint64 value, std::string_view key) {
  if (!isRepresentableEpochMs(value)) throw invalidWireField(key);
  return QDateTime::fromMSecsSinceEpoch(value, Qt::UTC);
}

// The id is joined to the path without escaping, so callers must run
// validateControlPlaneIdentifier on it first, as accountDeviceById and revokeAccountDevice do.
QString accountDevicePath(const QString &deviceKeyId) { return kAccountDevicesPath + "/" + deviceKeyId; }

}  // namespace

QString controlPlaneAccountDeviceKindWire(ControlPlaneAccountDeviceKind kind) {
  switch (kind) {
    case ControlPlaneAccountDeviceKind::camera: return QStringLiteral("camera");
    case ControlPlaneAccountDeviceKind::viewer: return QStringLiteral("viewer");
    case ControlPlaneAccountDeviceKind::both: return QStringLiteral("both");
  }
  // Reached only by a value that is none of the enumerators, such as one made by a cast; the
  // result is then a null QString.
  return {};
}

// Any value other than hardwareBacked is written as software_protected, so an enumerator added
// later would get that text until it has its own case.
QString controlPlaneAccountDeviceAssuranceWire(ControlPlaneAccountDeviceAssurance assurance) {
  return assurance == ControlPlaneAccountDeviceAssurance::hardwareBacked ? QStringLiteral("hardware_backed")
                                                                         : QStringLiteral("software_protected");
}

// The parameters are moved into the members first and the body then checks the members, because
// the moved-from parameters no longer hold the values. The fingerprint is built from pointer and
// size, which copies the bytes instead of sharing the caller's buffer. A throw in the body means
// no record exists.
ControlPlaneAccountDeviceRecord::ControlPlaneAccountDeviceRecord(QString deviceKeyId, QString label,
                                                                 ControlPlaneAccountDeviceKind kind,
                                                                 ControlPlaneAccountDeviceAssurance assurance,
                                                                 QByteArray fingerprintSha256, QDateTime createdAt,
                                                                 std::optional<QDateTime> revokedAt, bool isCurrent)
    : deviceKeyId_(std::move(deviceKeyId)),
      label_(std::move(label)),
      kind_(kind),
      assurance_(assurance),
      fingerprint_(fingerprintSha256.constData(), fingerprintSha256.size()),
      createdAt_(std::move(createdAt)),
      revokedAt_(std::move(revokedAt)),
      isCurrent_(isCurrent) {
  if (fingerprint_.size() != 32) throw ControlPlaneProtocolException("invalid_device_fingerprint");
  validateControlPlaneIdentifier(deviceKeyId_, "invalid_device_key_id");
  validateControlPlaneDeviceLabel(label_);
  // Validity is tested first, since the other two tests mean nothing for an invalid time. A
  // creation at 0 ms is refused and one at 1 ms passes.
  if (!createdAt_.isValid() || createdAt_.timeSpec() != Qt::UTC || createdAt_.toMSecsSinceEpoch() < 1) {
    throw ControlPlaneProtocolException("invalid_device_created_at");
  }
  // An absent revocation skips the check. A revocation equal to the creation time is accepted;
  // only an earlier one fails.
  if (revokedAt_ && (!revokedAt_->isValid() || revokedAt_->timeSpec() != Qt::UTC || *revokedAt_ < createdAt_)) {
    throw ControlPlaneProtocolException("invalid_device_revoked_at");
  }
}

bool ControlPlaneAccountDeviceRecord::canRevoke() const {
  return !revokedAt_ && !isCurrent_ && kind_ != ControlPlaneAccountDeviceKind::camera;
}

std::string ControlPlaneAccountDeviceRecord::printed() const {
  // Indexed by the enum's numeric value, so the names must stay in the declaration order of
  // ControlPlaneAccountDeviceKind, and a new kind needs an entry here too.
  static const char *const kKindNames[] = {"camera", "viewer", "both"};
  return "ControlPlaneAccountDeviceRecord(deviceKeyId: [REDACTED], label: [REDACTED], kind: " +
         std::string(kKindNames[static_cast<int>(kind_)]) +
         ", assurance: " + controlPlaneAccountDeviceAssuranceWire(assurance_).toStdString() +
         ", createdAt: " + createdAt_.toString(Qt::ISODateWithMs).toStdString() +
         ", revokedAt: " + (revokedAt_ ? revokedAt_->toString(Qt::ISODateWithMs).toStdString() : std::string("null")) +
         ", isCurrent: " + (isCurrent_ ? "true" : "false") + ", fingerprintSha256: [REDACTED])";
}

// Fields are read in a fixed order, which decides the error reported when several are wrong: a bad
// isCurrent is reported before a bad kind. Size and time order are left to the constructor at the
// end.
ControlPlaneAccountDeviceRecord parseAccountDevice(const Json &device) {
  if (!device.is_object()) throw ControlPlaneProtocolException("invalid_account_device");
  requireExactKeys(device,
                   {"deviceKeyId", "label", "kind", "assurance", "fingerprintSha256", "createdAtEpochMs",
                    "revokedAtEpochMs", "isCurrent"},
                   ControlPlaneProtocolException("unexpected_response_shape"));
  const bool isCurrent = requireField<bool>(device, "isCurrent", invalidWireField);
  QString deviceKeyId = requireText(device, "deviceKeyId", 64, invalidWireField);
  QString label = requireText(device, "label", 256, invalidWireField);
  // One exception object serves both failures, a kind that cannot be read as text and a text that
  // is none of the three known kinds. The assurance below works the same way.
  const ControlPlaneProtocolException invalidKind("invalid_device_kind");
  const QString kindText = requireField<QString>(device, "kind", invalidKind);
  ControlPlaneAccountDeviceKind kind;
  if (kindText == QStringLiteral("camera")) {
    kind = ControlPlaneAccountDeviceKind::camera;
  } else if (kindText == QStringLiteral("viewer")) {
    kind = ControlPlaneAccountDeviceKind::viewer;
  } else if (kindText == QStringLiteral("both")) {
    kind = ControlPlaneAccountDeviceKind::both;
  } else {
    throw invalidKind;
  }
  const ControlPlaneProtocolException invalidAssurance("invalid_device_assurance");
  const QString assuranceText = requireField<QString>(device, "assurance", invalidAssurance);
  ControlPlaneAccountDeviceAssurance assurance;
  if (assuranceText == QStringLiteral("software_protected")) {
    assurance = ControlPlaneAccountDeviceAssurance::softwareProtected;
  } else if (assuranceText == QStringLiteral("hardware_backed")) {
    assurance = ControlPlaneAccountDeviceAssurance::hardwareBacked;
  } else {
    throw invalidAssurance;
  }
  // 32 bytes take 43 characters in unpadded base64url, so the limit of 64 leaves room for a valid
  // value while bounding the text before it is decoded.
  const QByteArray fingerprint = decodeCanonicalBase64Url(
      requireText(device, "fingerprintSha256", 64, invalidWireField), "invalid_device_fingerprint", 32);
  const QDateTime createdAt =
      deviceTime(requireField<qint64>(device, "createdAtEpochMs", invalidWireField), "createdAtEpochMs");
  // Null means not revoked. The test below asks whether a value is present, not whether it is
  // nonzero: a 0 still goes to deviceTime, and the constructor would refuse it as earlier than a
  // creation of at least 1 ms.
  const auto revokedMs = nullableField<qint64>(device, "revokedAtEpochMs", invalidWireField);
  std::optional<QDateTime> revokedAt;
  if (revokedMs) revokedAt = deviceTime(*revokedMs, "revokedAtEpochMs");
  return ControlPlaneAccountDeviceRecord(std::move(deviceKeyId), std::move(label), kind, assurance, fingerprint,
                                         createdAt, revokedAt, isCurrent);
}

std::vector<ControlPlaneAccountDeviceRecord> parseAccountDeviceInventory(const Json &response,
                                                                         const QString &sessionDeviceKeyId) {
  requireExactKeys(response, {"devices"}, ControlPlaneProtocolException("unexpected_response_shape"));
  const ControlPlaneProtocolException invalidInventory("invalid_device_inventory");
  const Json &devices = requireField<JsonArray>(response, "devices", invalidInventory);
  // The count is checked before any entry is parsed, which bounds the work: 64 entries pass and 65
  // fail at once.
  if (devices.size() > static_cast<std::size_t>(kMaxAccountDeviceInventory)) throw invalidInventory;
  std::vector<ControlPlaneAccountDeviceRecord> records;
  std::set<QString> seen;
  int current = 0;
  bool currentIsSession = false;
  for (const Json &entry : devices) {
    records.push_back(parseAccountDevice(entry));
    // This reference holds only for the current pass, because the next push_back may move the
    // vector's storage.
    const auto &record = records.back();
    if (!seen.insert(record.deviceKeyId()).second) throw ControlPlaneProtocolException("duplicate_device");
    if (record.isCurrent()) {
      ++current;
      // Each current entry overwrites this flag, so it is meaningful only together with the count:
      // when current is 1, it describes that single entry.
      currentIsSession = record.deviceKeyId() == sessionDeviceKeyId && !record.isRevoked();
    }
  }
  // An empty list fails here as well, with current at 0, so a returned inventory holds at least
  // the session's own key.
  if (current != 1 || !currentIsSession) throw ControlPlaneProtocolException("device_inventory_scope_mismatch");
  return records;
}

ControlPlaneAccountDeviceRecord parseAccountDeviceLookup(const Json &response, const QString &requestedDeviceKeyId,
                                                         const QString &sessionDeviceKeyId) {
  ControlPlaneAccountDeviceRecord record = parseAccountDevice(response);
  const bool shouldBeCurrent = requestedDeviceKeyId == sessionDeviceKeyId;
  // The revocation test applies to the current key alone. A revoked key of another device is a
  // valid lookup result.
  if (record.deviceKeyId() != requestedDeviceKeyId || record.isCurrent() != shouldBeCurrent ||
      (record.isCurrent() && record.isRevoked())) {
    throw ControlPlaneProtocolException("account_device_lookup_scope_mismatch");
  }
  return record;
}

// The session is taken by value, so the coroutine frame keeps its own copy for the check after the
// await. The client is only referenced.
QCoro::Task<std::vector<ControlPlaneAccountDeviceRecord>> accountDeviceInventory(ControlPlaneApiClient &client,
                                                                                 AccountSession session) {
  ControlPlaneApiClient::validateActiveAccountSession(session);
  auto exchange = client.requestJson(200, QByteArray("GET"), kAccountDevicesPath, session.accessToken());
  const Json response = co_await std::move(exchange);
  co_return parseAccountDeviceInventory(response, session.deviceKeyId());
}

QCoro::Task<ControlPlaneAccountDeviceRecord> accountDeviceById(ControlPlaneApiClient &client, AccountSession session,
                                                               QString deviceKeyId) {
  ControlPlaneApiClient::validateActiveAccountSession(session);
  validateControlPlaneIdentifier(deviceKeyId, "invalid_device_key_id");
  auto exchange = client.requestJson(200, QByteArray("GET"), accountDevicePath(deviceKeyId), session.accessToken());
  const Json response = co_await std::move(exchange);
  co_return parseAccountDeviceLookup(response, deviceKeyId, session.deviceKeyId());
}

QCoro::Task<ControlPlaneAccountDeviceRevocation> revokeAccountDevice(ControlPlaneApiClient &client,
                                                                     AccountSession session, QString deviceKeyId) {
  ControlPlaneApiClient::validateActiveAccountSession(session);
  validateControlPlaneIdentifier(deviceKeyId, "invalid_device_key_id");
  // Compared before the request is built, so a refused call has no effect on the server.
  if (deviceKeyId == session.deviceKeyId()) throw ControlPlaneProtocolException("current_device_revoke_forbidden");
  auto exchange = client.requestJson(200, QByteArray("POST"), accountDevicePath(deviceKeyId) + "/revoke",
                                     session.accessToken(), Json::object());
  const Json response = co_await std::move(exchange);
  requireExactKeys(response, {"deviceKeyId", "status", "replayed"},
                   ControlPlaneProtocolException("unexpected_response_shape"));
  const QString answered = requireText(response, "deviceKeyId", 64, invalidWireField);
  // The answer has to name the requested key with the status revoked, so the id returned below is
  // the one the caller asked for.
  if (answered != deviceKeyId || exactField<QString>(response, "status") != QStringLiteral("revoked") ||
      !exactField<bool>(response, "replayed")) {
    throw ControlPlaneProtocolException("device_revocation_scope_mismatch");
  }
  co_return ControlPlaneAccountDeviceRevocation{deviceKeyId};
}

}  // namespace qf
