#pragma once
// The local service's trusted device transfers and account device list: the source creates a
// transfer for the destination's key under an idempotency key (a repeat replays it, another request
// under the key is "idempotency_conflict", a settled one is "device_transfer_not_pending"), revokes
// or reconciles it; the destination asks about its intent with a signed status proof and activates
// the transfer with a signed activation proof, which adds its key to the account. Every proof is
// checked against a transcript built here, apart from the client's code. The device list, lookup and
// revocation read and change the service's account keys; revoking a key ends its tokens and the
// transfers it started. Test fixture; UI thread only.
#include "control_plane_service/service_endpoint_group.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <map>
#include <tuple>
#include <optional>
#include <string>

namespace qf::testing {

class ControlPlaneTestService;

class DeviceTransferTestEndpoints : public ServiceEndpointGroup {
 public:
  static constexpr qint64 kTransferLifetimeMs = 300000;

  // Creates the group over `service` and routes its three path prefixes to it.
  static DeviceTransferTestEndpoints &addTo(ControlPlaneTestService &service);
  explicit DeviceTransferTestEndpoints(ControlPlaneTestService &service) : service_(service) {}

  ServiceResponse handle(const ServiceRequest &request) override;

  // Transfers and their idempotency keys, as the service keeps them across restarts, and back.
  const char *stateSection() const override { return "transfers"; }
  Json state() const override;
  void restoreState(const Json &state, ServiceStateLayout layout) override;
  bool recordsChanged() override;
  void keepCommittedRecords() override;
  void putBackCommittedRecords() override;
  // The account's transfers and their idempotency keys go.
  void eraseAccount(const ServiceErasedAccount &account) override;

  // Inspection: "pending", "activated", "invalidated" or empty for an unknown transfer.
  QString transferState(const QString &transferId) const;
  int transferCount() const { return static_cast<int>(transfers_.size()); }
  // Ends a pending transfer as if its lifetime had passed.
  void expireTransfer(const QString &transferId);

 private:
  struct Transfer {
    QString accountId;
    QString homeSpaceId;
    QString sourceDeviceKeyId;
    QByteArray sourceFingerprint;
    QString destinationDeviceKeyId;
    QByteArray destinationSpki;
    QByteArray destinationFingerprint;
    QString destinationLabel;
    QString requestId;
    QByteArray intentDigest;
    QString activationNonce;
    qint64 createdAtMs = 0;
    qint64 expiresAtMs = 0;
    QString state = QStringLiteral("pending");
    QString reason;
    std::string requestText;
    QByteArray activationSignature;
    bool operator==(const Transfer &) const = default;
  };
  struct Principal {
    QString accountId;
    QString deviceKeyId;
  };

  ServiceResponse handleAccount(const ServiceRequest &request, const Principal &principal, const QStringList &parts);
  ServiceResponse createTransfer(const Principal &principal, const Json &body);
  ServiceResponse revokeTransfer(const Principal &principal, const QString &transferId);
  ServiceResponse reconcileTransfer(const Principal &principal, const Json &body);
  ServiceResponse activateTransfer(const QString &transferId, const Json &body);
  ServiceResponse intentStatus(const QString &requestId, const Json &body);
  ServiceResponse listDevices(const Principal &principal);
  ServiceResponse lookUpDevice(const Principal &principal, const QString &deviceKeyId);
  ServiceResponse revokeDevice(const Principal &principal, const QString &deviceKeyId);

  // Settles a pending transfer whose lifetime has passed.
  void expireIfDue(Transfer &transfer);
  Json activationJson(const QString &transferId, const Transfer &transfer, bool replayed) const;
  QByteArray activationTranscript(const QString &transferId, const Transfer &transfer) const;

  ControlPlaneTestService &service_;
  std::map<QString, Transfer> transfers_;
  // Account and idempotency key -> transfer id.
  std::map<std::pair<QString, QString>, QString> byIdempotencyKey_;
  // Every member state() writes out.
  auto records() { return std::tie(transfers_, byIdempotencyKey_); }
  CommittedRecords committedRecords_;
};

}  // namespace qf::testing
