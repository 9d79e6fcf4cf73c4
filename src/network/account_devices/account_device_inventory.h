#pragma once
// The account's device keys as the control plane lists them: the device record, the inventory of
// up to 64 keys with exactly one current key (the asking installation's), the lookup of one key and
// its revocation. Answers are read exactly and bound to the request; failures are
// ControlPlaneProtocolException for inputs and answers, ControlPlaneApiException for status and
// transport. Records are immutable; the calls run on the UI thread and the client must outlive them.
#include "core/strict_json.h"
#include "network/controlplane/control_plane_api_client.h"
#include "security/account/account_session.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <QCoroTask>

#include <optional>
#include <string>
#include <vector>

namespace qf {

enum class ControlPlaneAccountDeviceKind { camera, viewer, both };
enum class ControlPlaneAccountDeviceAssurance { softwareProtected, hardwareBacked };

QString controlPlaneAccountDeviceKindWire(ControlPlaneAccountDeviceKind kind);
QString controlPlaneAccountDeviceAssuranceWire(ControlPlaneAccountDeviceAssurance assurance);

inline constexpr int kMaxAccountDeviceInventory = 64;

class ControlPlaneAccountDeviceRecord {
 public:
  // Checks, in order: a 32-byte fingerprint ("invalid_device_fingerprint"), the id
  // ("invalid_device_key_id"), the label ("invalid_device_label"), a UTC creation after the epoch
  // ("invalid_device_created_at") and a revocation not before it ("invalid_device_revoked_at").
  ControlPlaneAccountDeviceRecord(QString deviceKeyId, QString label, ControlPlaneAccountDeviceKind kind,
                                  ControlPlaneAccountDeviceAssurance assurance, QByteArray fingerprintSha256,
                                  QDateTime createdAt, std::optional<QDateTime> revokedAt, bool isCurrent);

  const QString &deviceKeyId() const { return deviceKeyId_; }
  const QString &label() const { return label_; }
  ControlPlaneAccountDeviceKind kind() const { return kind_; }
  ControlPlaneAccountDeviceAssurance assurance() const { return assurance_; }
  QByteArray fingerprintSha256() const { return QByteArray(fingerprint_.constData(), fingerprint_.size()); }
  const QDateTime &createdAt() const { return createdAt_; }
  const std::optional<QDateTime> &revokedAt() const { return revokedAt_; }
  bool isRevoked() const { return revokedAt_.has_value(); }
  bool isCurrent() const { return isCurrent_; }
  // Not revoked, not this installation's key and not a camera (cameras leave through their own
  // revocation).
  bool canRevoke() const;
  std::string printed() const;

 private:
  QString deviceKeyId_;
  QString label_;
  ControlPlaneAccountDeviceKind kind_;
  ControlPlaneAccountDeviceAssurance assurance_;
  QByteArray fingerprint_;
  QDateTime createdAt_;
  std::optional<QDateTime> revokedAt_;
  bool isCurrent_;
};

struct ControlPlaneAccountDeviceRevocation {
  QString deviceKeyId;
};

// One device object: exactly its eight keys ("unexpected_response_shape"; not an object:
// "invalid_account_device").
ControlPlaneAccountDeviceRecord parseAccountDevice(const Json &device);
// {"devices":[...]}: at most 64 unique keys, exactly one current, the session's and unrevoked.
std::vector<ControlPlaneAccountDeviceRecord> parseAccountDeviceInventory(const Json &response,
                                                                         const QString &sessionDeviceKeyId);
// The looked-up key must be the requested one, current exactly when it is the session's, and a
// current key unrevoked ("account_device_lookup_scope_mismatch"). Every kind and assurance the
// inventory lists is accepted, so that any listed device can be found for revocation.
ControlPlaneAccountDeviceRecord parseAccountDeviceLookup(const Json &response, const QString &requestedDeviceKeyId,
                                                         const QString &sessionDeviceKeyId);

QCoro::Task<std::vector<ControlPlaneAccountDeviceRecord>> accountDeviceInventory(ControlPlaneApiClient &client,
                                                                                 AccountSession session);
QCoro::Task<ControlPlaneAccountDeviceRecord> accountDeviceById(ControlPlaneApiClient &client, AccountSession session,
                                                               QString deviceKeyId);
// The session's own key is refused before any request ("current_device_revoke_forbidden").
QCoro::Task<ControlPlaneAccountDeviceRevocation> revokeAccountDevice(ControlPlaneApiClient &client,
                                                                     AccountSession session, QString deviceKeyId);

}  // namespace qf
