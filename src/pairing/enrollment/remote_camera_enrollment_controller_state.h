#pragma once
// The controller's shared state and the steps its sources share; for the enrollment controller's own
// sources only.
#include "core/async/shared_operation.h"
#include "core/serial_operation_queue.h"
#include "pairing/enrollment/paired_channel_link.h"
#include "pairing/enrollment/remote_camera_enrollment_controller.h"

#include <vector>

namespace qf {

struct EnrollmentBoundPeer {
  QString relaySessionId;
  SignalingOrigin origin;
  bool operator==(const EnrollmentBoundPeer &) const = default;
};

struct RemoteCameraEnrollmentController::Impl {
  explicit Impl(PairCredential pairCredential) : credential(std::move(pairCredential)) {}

  PairingRole role = PairingRole::camera;
  PairCredential credential;
  RemoteCameraEnrollmentCameraPort *cameraPort = nullptr;
  RemoteCameraEnrollmentOwnerPort *ownerPort = nullptr;
  RevokePairCredential revokePairCredential;
  std::unique_ptr<RemoteCameraEnrollmentSignaling> signaling;
  QString ownCameraName;
  QString keyLabel;
  RandomSource randomSource;

  bool started = false;
  bool disposed = false;
  bool saved = false;
  quint64 generation = 0;
  SerialOperationQueue operations;
  std::optional<QString> requestId;
  std::optional<EnrollmentBoundPeer> peer;
  std::optional<SharedOperation<>> revocation;
  PairedChannelLink channel;

  // Camera side.
  std::optional<PreparedCameraEnrollmentRequest> prepared;
  std::optional<CameraEnrollmentReceiptTranscript> receipt;
  QByteArray ownerProof;
  std::optional<QByteArray> ownAcknowledgementProof;

  // Owner side.
  std::optional<CameraEnrollmentRequestTranscript> request;
  QByteArray cameraProof;
  std::optional<AuthorizedRemoteCameraEnrollment> authorized;
  QByteArray receiptDigest;

  // The steps the screen's intents started; dispose() waits for them.
  std::vector<SharedOperation<>> intents;
  bool confirmingAbandon = false;

  RemoteCameraEnrollmentState state;
  std::function<void()> notify;
};

using EnrollmentImpl = std::shared_ptr<RemoteCameraEnrollmentController::Impl>;

void setEnrollmentState(RemoteCameraEnrollmentController::Impl &impl, RemoteCameraEnrollmentState next);
// Ends the exchange in error with the fixed message (or, once the camera has saved, without the
// owner's confirmation); ignored when disposed or already ended.
void failEnrollment(const EnrollmentImpl &impl, const QString &message);
void endSavedWithoutOwnerConfirmation(const EnrollmentImpl &impl);
// Ends an exchange whose channel could not be opened.
void failEnrollmentOpening(const EnrollmentImpl &impl);
// Runs the pair revocation at most once per controller; false when it failed.
QCoro::Task<bool> revokeEnrollmentPairOnce(EnrollmentImpl impl);
// Not disposed, not ended, and still bound to the same peer as when the step began.
bool enrollmentSessionActive(const RemoteCameraEnrollmentController::Impl &impl,
                             const std::optional<EnrollmentBoundPeer> &began);

// The four protocol steps of each side (remote_camera_enrollment_steps.cpp).
QCoro::Task<> prepareCameraRequestStep(EnrollmentImpl impl);
void handleOwnerReceipt(const EnrollmentImpl &impl, const CameraEnrollmentReceiptMessage &message);
QCoro::Task<> acceptOwnerReceiptStep(EnrollmentImpl impl);
void handleOwnerCommit(const EnrollmentImpl &impl, const CameraEnrollmentCommitMessage &message);
void handleCameraRequest(const EnrollmentImpl &impl, const CameraEnrollmentRequestMessage &message);
QCoro::Task<> approveCameraRequestStep(EnrollmentImpl impl);
QCoro::Task<> handleCameraAcknowledgementStep(EnrollmentImpl impl, CameraEnrollmentAckFields acknowledgement);
QCoro::Task<bool> abandonOwnerRecoveryStep(EnrollmentImpl impl);

// Keeps a started step among the intents until it ends; its failure is swallowed.
void trackEnrollmentIntent(const EnrollmentImpl &impl, QCoro::Task<> running);
// Waits for every intent started so far.
QCoro::Task<> settleEnrollmentIntents(EnrollmentImpl impl);

}  // namespace qf
