#pragma once
// Runs one side of a trusted account device transfer over a pairing with purpose account device
// transfer: the new device (camera role, destination) sends its signed request, the signed-in device
// (viewer role, source) verifies it and, once its user approves, has the control plane create the
// transfer and sends the signed receipt; the new device's user accepts, it activates and
// acknowledges, and the source records the acknowledgement and sends the commit. Messages and user
// operations run one at a time in arrival order; connection losses act at once. Every ending revokes
// the pair credential once and disconnects. Observable: one immutable state, stateChanged() on each
// change, none after dispose(). UI thread only; the port outlives the controller.
#include "domain/pairing/pair_credential.h"
#include "pairing/transfer/account_device_transfer_signaling.h"
#include "pairing/transfer/trusted_account_device_transfer_ports.h"
#include "pairing/transfer/trusted_account_device_transfer_state.h"

#include <QObject>
#include <QUrl>

#include <QCoroTask>

#include <functional>
#include <memory>

namespace qf {

class TrustedAccountDeviceTransferController : public QObject {
  Q_OBJECT
 public:
  // Revokes the pair credential: at the pairing service, then locally.
  using RevokePairCredential = std::function<QCoro::Task<>()>;

  // Both require a current credential of purpose account device transfer (state error "A current
  // trusted-device transfer credential is required."); the source needs the viewer role.
  static std::unique_ptr<TrustedAccountDeviceTransferController> source(
      PairCredential credential, RevokePairCredential revokePairCredential,
      std::unique_ptr<AccountDeviceTransferSignaling> signaling, TrustedAccountDeviceTransferSourcePort &port);
  // The camera role; a label that is not its own trimmed form is an argument error naming "deviceLabel".
  static std::unique_ptr<TrustedAccountDeviceTransferController> destination(
      PairCredential credential, TrustedAccountDeviceTransferDestinationPort &port,
      RevokePairCredential revokePairCredential, std::unique_ptr<AccountDeviceTransferSignaling> signaling,
      QString deviceLabel = QString::fromLatin1(kDefaultTransferDeviceLabel));

  ~TrustedAccountDeviceTransferController() override;

  const TrustedAccountDeviceTransferState &state() const;

  // Subscribes, enters connecting and opens the channel; once only, never after dispose().
  QCoro::Task<> start();
  // Source, in awaitingSourceApproval. A second call while one runs gets the same operation.
  QCoro::Task<> approve();
  // Destination, in awaitingDestinationAcceptance: activation, then the acknowledgement.
  QCoro::Task<> accept();
  // Destination, in awaitingDestinationRestart with a restart available.
  QCoro::Task<> restart();
  // Always accepted; acts only if the transfer can still be cancelled when its turn comes.
  QCoro::Task<> cancel();
  // Source, in error with an unreadable stored attempt: removes only that attempt; not queued.
  QCoro::Task<> discardUnreadableSourceAttempt();
  // Idempotent. An unfinished transfer revokes the pair credential once. Completes once no step is
  // running any more, so that the port may go after it.
  QCoro::Task<> dispose();

  struct Impl;

 signals:
  void stateChanged();

 private:
  explicit TrustedAccountDeviceTransferController(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// What the composition root needs to build a controller for a credential.
struct TrustedAccountDeviceTransferWiring {
  // The paired signalling client of the credential.
  std::function<std::unique_ptr<SignalingClient>(const PairCredential &)> signalingClient;
  TrustedAccountDeviceTransferController::RevokePairCredential revokePairCredential;
  // The ports over the account transfer service.
  TrustedAccountDeviceTransferSourcePort &sourcePort;
  TrustedAccountDeviceTransferDestinationPort &destinationPort;
};

// The viewer role becomes the source, the camera role the destination. State errors "The paired-device
// credential has expired." and "A trusted-device transfer credential is required.".
std::unique_ptr<TrustedAccountDeviceTransferController> buildTrustedAccountDeviceTransferController(
    const PairCredential &credential, const TrustedAccountDeviceTransferWiring &wiring);

}  // namespace qf
