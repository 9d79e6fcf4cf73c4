#pragma once
// Runs one side of the remote enrollment of a camera into an owner's Space over a pairing with
// purpose camera enrollment: the camera sends its signed request, the owner approves and sends the
// signed receipt once the control plane has enrolled the key, the camera's user accepts and the
// camera stores the enrollment and acknowledges, and the owner closes its durable attempt and sends
// the commit. Every message is bound to the peer the relay announced and checked against the
// transcripts; every failure ends in a fixed user message (never a text from outside), never an
// exception to the screen, and revokes the pair credential once. Observable: one immutable state,
// stateChanged() on each change, none after dispose(). UI thread only; the ports outlive it.
#include "domain/pairing/pair_credential.h"
#include "pairing/enrollment/remote_camera_enrollment_ports.h"
#include "pairing/enrollment/remote_camera_enrollment_signaling.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qf {

enum class RemoteCameraEnrollmentPhase {
  idle,
  connecting,
  waitingForPeer,
  sendingRequest,
  waitingForReceipt,
  awaitingCameraAcceptance,
  saving,
  waitingForOwnerCommit,
  waitingForRequest,
  awaitingOwnerApproval,
  enrolling,
  sendingReceipt,
  waitingForAcknowledgement,
  committing,
  complete,
  savedWithoutOwnerConfirmation,
  cancelled,
  error,
};

// "RemoteCameraEnrollmentPhase.<name>".
std::string printedPhase(RemoteCameraEnrollmentPhase phase);
bool isTerminalEnrollmentPhase(RemoteCameraEnrollmentPhase phase);

struct RemoteCameraEnrollmentState {
  RemoteCameraEnrollmentPhase phase = RemoteCameraEnrollmentPhase::idle;
  PairingRole role = PairingRole::camera;
  std::optional<QString> cameraName;
  // Short forms: the fingerprint's first and last 6 base64url characters, ids of more than 12
  // characters as their first 6 and last 4.
  std::optional<QString> cameraFingerprint;
  std::optional<QString> spaceId;
  std::optional<QString> cameraId;
  bool isRecovery = false;
  std::optional<QString> errorMessage;
  std::optional<QString> warningMessage;
  // True while the owner's revoke-and-retry of a pending camera runs.
  bool abandoning = false;

  bool canCancel() const;
  std::string printed() const;
};

// "abcdef…uvwxyz" of a 32-byte fingerprint, and the short form of an identifier.
QString shortEnrollmentFingerprint(const QByteArray &fingerprintSha256);
QString shortEnrollmentId(const QString &id);

class RemoteCameraEnrollmentController : public QObject {
  Q_OBJECT
 public:
  // Revokes the pair at the pairing service and deletes the stored credential.
  using RevokePairCredential = std::function<QCoro::Task<>()>;
  // `length` bytes from the secure source (fewer is an entropy failure).
  using RandomSource = std::function<QByteArray(qsizetype length)>;

  static constexpr const char *kDefaultCameraName = "Quillfence camera";
  static constexpr const char *kDefaultKeyLabel = "Quillfence remote camera key";

  // The camera side. Checks the name and label ("invalid_camera_name", "invalid_device_label"), then
  // the credential: the pairing rules (their own exceptions), the camera role, purpose camera
  // enrollment and an expiry after now ("invalid_enrollment_credential").
  static std::unique_ptr<RemoteCameraEnrollmentController> camera(
      QString cameraName, RemoteCameraEnrollmentCameraPort &port, PairCredential credential, QString keyLabel,
      RevokePairCredential revokePairCredential, std::unique_ptr<RemoteCameraEnrollmentSignaling> signaling,
      RandomSource randomSource = {});
  // The owner's viewer side, with the same credential checks for the viewer role.
  static std::unique_ptr<RemoteCameraEnrollmentController> viewer(
      PairCredential credential, RemoteCameraEnrollmentOwnerPort &port, RevokePairCredential revokePairCredential,
      std::unique_ptr<RemoteCameraEnrollmentSignaling> signaling);

  ~RemoteCameraEnrollmentController() override;

  const RemoteCameraEnrollmentState &state() const;

  // Opens the channel; on the camera it draws the request id first ("secure_entropy_failed").
  QCoro::Task<> start();
  // Owner, while a verified request waits for approval.
  QCoro::Task<> approve();
  // Camera, while a verified receipt waits for acceptance.
  QCoro::Task<> accept();
  // Only while canCancel(): ends in cancelled, closes the channel and revokes the pair once.
  QCoro::Task<> cancel();
  // Owner, in phase error: abandons the pending durable enrollment (revoking the camera it created).
  QCoro::Task<bool> abandonPendingOwnerRecovery();
  // Ends the controller: no state change afterwards; an unfinished exchange revokes the pair. It
  // waits for the steps the run*() intents started.
  QCoro::Task<> dispose();

  // The screen's intents: each starts the step above and returns at once. The controller keeps the
  // step until it ends and reports only through its state and the signals below.
  // start(); a start that fails ends in error instead of leaving the exchange unopened.
  void runStart();
  void runApprove();
  void runAccept();
  // cancel(), then cancelledByUser() unless disposed meanwhile.
  void runCancel();
  // Owner, in phase error: asks `confirm` (one question at a time), then abandons the pending
  // enrollment with state().abandoning set; pendingCameraAbandoned() once the camera is revoked.
  void runAbandonPendingOwnerRecovery(std::function<QCoro::Task<bool>()> confirm);

  struct Impl;

 signals:
  void stateChanged();
  void cancelledByUser();
  void pendingCameraAbandoned();

 private:
  explicit RemoteCameraEnrollmentController(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace qf
