#pragma once
// What the remote camera enrollment needs of keys, the keychain and the control plane, one port per
// side. The camera port signs the camera's request with its camera key and, once the camera's user
// accepts a verified receipt, stores a usable connection session and then the enrollment before it
// signs the acknowledgement (nothing is acknowledged before both are stored). The owner port has the
// durable camera service enroll the requesting key (or resume its attempt), signs the receipt with
// the owner's account key, and later closes or abandons the attempt. Ports keep no mutable state of
// their own; the vaults and the service serialise their storage. UI thread only.
#include "core/coded_exception.h"
#include "network/camera_enrollment/camera_enrollment_transcripts.h"
#include "network/controlplane/control_plane_api_client.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace qf {

class AccountDeviceIdentityRepository;
class CameraConnectionSessionVault;
class CameraDeviceIdentityRepository;
class CameraEnrollmentVault;
class ControlPlaneDurableCameraService;

class RemoteCameraEnrollmentException : public CodedException<std::string> {
 public:
  explicit RemoteCameraEnrollmentException(std::string code)
      : CodedException("RemoteCameraEnrollmentException", code) {}
};

class PreparedCameraEnrollmentRequest {
 public:
  PreparedCameraEnrollmentRequest(CameraEnrollmentRequestTranscript transcript, const QByteArray &cameraProof)
      : transcript_(std::move(transcript)), cameraProof_(cameraProof.constData(), cameraProof.size()) {}
  const CameraEnrollmentRequestTranscript &transcript() const { return transcript_; }
  QByteArray cameraProof() const { return QByteArray(cameraProof_.constData(), cameraProof_.size()); }
  std::string printed() const {
    return "PreparedCameraEnrollmentRequest(transcript: " + transcript_.printed() + ", cameraProof: [REDACTED])";
  }

 private:
  CameraEnrollmentRequestTranscript transcript_;
  QByteArray cameraProof_;
};

class PersistedCameraEnrollmentAcknowledgement {
 public:
  PersistedCameraEnrollmentAcknowledgement(const QByteArray &cameraProof, const QByteArray &receiptDigestSha256)
      : cameraProof_(cameraProof.constData(), cameraProof.size()),
        receiptDigestSha256_(receiptDigestSha256.constData(), receiptDigestSha256.size()) {}
  QByteArray cameraProof() const { return QByteArray(cameraProof_.constData(), cameraProof_.size()); }
  QByteArray receiptDigestSha256() const {
    return QByteArray(receiptDigestSha256_.constData(), receiptDigestSha256_.size());
  }

 private:
  QByteArray cameraProof_;
  QByteArray receiptDigestSha256_;
};

class AuthorizedRemoteCameraEnrollment {
 public:
  using Complete = std::function<QCoro::Task<>()>;
  using SignCommit = std::function<QByteArray(const CameraEnrollmentCommitTranscript &)>;

  AuthorizedRemoteCameraEnrollment(CameraEnrollmentReceiptTranscript transcript, const QByteArray &ownerProof,
                                   bool isRecovery, Complete complete, SignCommit signCommit)
      : transcript_(std::move(transcript)),
        ownerProof_(ownerProof.constData(), ownerProof.size()),
        isRecovery_(isRecovery),
        complete_(std::move(complete)),
        signCommit_(std::move(signCommit)) {}
  const CameraEnrollmentReceiptTranscript &transcript() const { return transcript_; }
  QByteArray ownerProof() const { return QByteArray(ownerProof_.constData(), ownerProof_.size()); }
  bool isRecovery() const { return isRecovery_; }
  // Closes the owner's durable attempt once the camera has acknowledged.
  QCoro::Task<> complete() const { return complete_(); }
  QByteArray signCommit(const CameraEnrollmentCommitTranscript &commit) const { return signCommit_(commit); }
  std::string printed() const {
    return "AuthorizedRemoteCameraEnrollment(transcript: " + transcript_.printed() +
           ", ownerProof: [REDACTED], isRecovery: " + (isRecovery_ ? "true" : "false") + ")";
  }

 private:
  CameraEnrollmentReceiptTranscript transcript_;
  QByteArray ownerProof_;
  bool isRecovery_;
  Complete complete_;
  SignCommit signCommit_;
};

class RemoteCameraEnrollmentCameraPort {
 public:
  virtual ~RemoteCameraEnrollmentCameraPort() = default;
  virtual QCoro::Task<PreparedCameraEnrollmentRequest> prepareRequest(QString cameraDeviceId, QString cameraName,
                                                                      QString keyLabel, QString pairId,
                                                                      QString relaySessionId, QString requestId) = 0;
  virtual QCoro::Task<PersistedCameraEnrollmentAcknowledgement> persistVerifiedReceipt(
      QByteArray ownerProof, CameraEnrollmentReceiptTranscript receipt) = 0;
};

class RemoteCameraEnrollmentOwnerPort {
 public:
  virtual ~RemoteCameraEnrollmentOwnerPort() = default;
  virtual QCoro::Task<AuthorizedRemoteCameraEnrollment> authorize(QByteArray cameraProof,
                                                                  CameraEnrollmentRequestTranscript request,
                                                                  QString viewerDeviceId) = 0;
  // True when a pending remote enrollment was revoked at the control plane and deleted.
  virtual QCoro::Task<bool> abandonPendingRecovery() = 0;
};

class SecureRemoteCameraEnrollmentCameraPort final : public RemoteCameraEnrollmentCameraPort {
 public:
  using ClientFactory = std::function<std::unique_ptr<ControlPlaneApiClient>()>;
  // UTC epoch milliseconds.
  using WallClock = std::function<qint64()>;

  SecureRemoteCameraEnrollmentCameraPort(CameraDeviceIdentityRepository &identities, CameraEnrollmentVault &enrollments,
                                         CameraConnectionSessionVault &connections, ClientFactory createClient,
                                         WallClock wallClock = {});

  QCoro::Task<PreparedCameraEnrollmentRequest> prepareRequest(QString cameraDeviceId, QString cameraName,
                                                              QString keyLabel, QString pairId, QString relaySessionId,
                                                              QString requestId) override;
  QCoro::Task<PersistedCameraEnrollmentAcknowledgement> persistVerifiedReceipt(
      QByteArray ownerProof, CameraEnrollmentReceiptTranscript receipt) override;

 private:
  CameraDeviceIdentityRepository &identities_;
  CameraEnrollmentVault &enrollments_;
  CameraConnectionSessionVault &connections_;
  ClientFactory createClient_;
  WallClock wallClock_;
};

class ControlPlaneRemoteCameraEnrollmentOwnerPort final : public RemoteCameraEnrollmentOwnerPort {
 public:
  ControlPlaneRemoteCameraEnrollmentOwnerPort(ControlPlaneDurableCameraService &service,
                                              AccountDeviceIdentityRepository &accountIdentities);

  QCoro::Task<AuthorizedRemoteCameraEnrollment> authorize(QByteArray cameraProof,
                                                          CameraEnrollmentRequestTranscript request,
                                                          QString viewerDeviceId) override;
  QCoro::Task<bool> abandonPendingRecovery() override;

 private:
  ControlPlaneDurableCameraService &service_;
  AccountDeviceIdentityRepository &accountIdentities_;
};

}  // namespace qf
