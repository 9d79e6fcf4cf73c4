#pragma once
// Runs one direct pairing of two installations through the pairing service. The camera role creates a
// one-use offer and shows it as a QR text and manual key; the viewer role joins it from scanned,
// pasted or typed text; both compare the six-digit code the service issues, confirm, and poll until
// the service confirms the pair with this device's credential. A live pairing's credential is stored
// in the pair credential vault before the state says paired; the other purposes keep it only in the
// final state. Holds one immutable PairingState and emits stateChanged() on every change. Never throws
// to the screen: failures end in a state with a PairingFailure and a fixed message; no server text
// reaches the user. Every step after a wait checks that its flow is still current (generation
// counter, cancellation, disposal) and otherwise changes nothing.
// UI thread only. Destroying the controller with steps in flight is safe: they end without effect.
#include "core/async/shared_operation.h"
#include "pairing/controller/pairing_api_client_adapter.h"
#include "pairing/controller/pairing_state.h"
#include "security/local/installation_identity_repository.h"
#include "security/pairing/pair_credential_vault.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qf {

// Fires once when the flow it belongs to is cancelled; waits of that flow end early.
class PairingCancellation : public QObject {
  Q_OBJECT

 public:
  bool isCancelled() const { return cancelled_; }
  void cancel();

 signals:
  void cancelled();

 private:
  bool cancelled_ = false;
};

// Waits `duration` or until the cancellation fires, whichever comes first.
using PairingDelay =
    std::function<QCoro::Task<>(std::chrono::milliseconds duration, std::shared_ptr<PairingCancellation> cancellation)>;
QCoro::Task<> timerPairingDelay(std::chrono::milliseconds duration, std::shared_ptr<PairingCancellation> cancellation);

struct PairingControllerOptions {
  // The UTC wall clock; the system's unless given.
  UtcClock utcNow;
  // The waits between polls and of the rate-limit back-off; a timer unless given.
  PairingDelay delay;
  // The secure random source of device proofs; the operating system's unless given.
  std::function<QByteArray(qsizetype count)> randomBytes;
  std::chrono::milliseconds pollInterval{4000};
};

class PairingController : public QObject {
  Q_OBJECT

 public:
  using ClientFactory = std::function<std::unique_ptr<PairingApiClientAdapter>()>;

  // A live offer or join gets at most this long, whatever the service's expiry.
  static constexpr std::chrono::seconds kMaxFlowLifetime{120};
  // Polling after the user confirmed goes on this long past the deadline.
  static constexpr std::chrono::seconds kPollGrace{30};

  PairingController(ClientFactory clientFactory, PairCredentialVault &vault, InstallationIdentityRepository &identities,
                    PairingControllerOptions options = {});
  ~PairingController() override;

  const PairingState &state() const { return state_; }

  // Camera role: a new offer unless one for this purpose is running or under way.
  QCoro::Task<> createCameraOffer(PairingPurpose purpose);
  // Viewer role: decodes the text and joins, unless a join for this purpose is running or under way.
  QCoro::Task<> joinViewer(QString text, PairingPurpose purpose);
  // Camera role: asks whether the viewer has joined (single flight).
  QCoro::Task<> refreshPeerJoin();
  // Sends this device's confirmation and polls until confirmed (single flight).
  QCoro::Task<> confirmSas();
  // Abandons the current flow and returns to idle.
  void cancel();
  // Abandons the current flow for good; the last state stays, nothing is notified again.
  void dispose();
  bool isDisposed() const { return disposed_; }

 signals:
  void stateChanged();

 private:
  struct Context;
  struct Flow;

  QCoro::Task<> startSetup(PairingRole role, PairingPurpose purpose, std::optional<QString> text);
  QCoro::Task<> runCameraOffer(PairingPurpose purpose, quint64 token);
  QCoro::Task<> runViewerJoin(QString text, PairingPurpose purpose, quint64 token);
  QCoro::Task<> runPeerCheck(std::shared_ptr<Flow> flow);
  QCoro::Task<> runPeerCheckBackoff(std::shared_ptr<Flow> flow, std::chrono::milliseconds duration);
  QCoro::Task<> runConfirmation(std::shared_ptr<Flow> flow);
  QCoro::Task<> acceptCredential(std::shared_ptr<Flow> flow, PairingConfirmationResult result);

  QString makeProof() const;
  UtcMicros localDeadline(UtcMicros serverExpiry) const;
  std::shared_ptr<Flow> openFlow(quint64 token);
  bool isCurrent(const std::shared_ptr<Flow> &flow) const;
  bool deadlinePassed(const Flow &flow) const;
  void checkPending(Flow &flow, const PairingConfirmationResult &result, bool requireJoin) const;
  void cancelFlow(const std::shared_ptr<Flow> &flow);
  void finishFlow(std::shared_ptr<Flow> flow);
  void expireFlow(const std::shared_ptr<Flow> &flow);
  void failFlow(const std::shared_ptr<Flow> &flow, std::exception_ptr error);
  void failSetup(quint64 token, PairingRole setupRole, std::exception_ptr error);
  void endConfirmation(const std::shared_ptr<Flow> &flow, std::exception_ptr error);
  PairingState flowState(PairingPhase phase, const Flow &flow) const;
  void setState(PairingState state);

  ClientFactory clientFactory_;
  PairCredentialVault &vault_;
  InstallationIdentityRepository &identities_;
  UtcClock utcNow_;
  PairingDelay delay_;
  std::function<QByteArray(qsizetype)> randomBytes_;
  std::chrono::milliseconds pollInterval_;

  PairingState state_;
  std::shared_ptr<Flow> flow_;
  std::optional<SharedOperation<void>> setup_;
  PairingRole setupRole_ = PairingRole::camera;
  PairingPurpose setupPurpose_ = PairingPurpose::legacyLive;
  std::optional<SharedOperation<void>> confirmation_;
  std::optional<SharedOperation<void>> peerCheck_;
  bool disposed_ = false;
  quint64 generation_ = 0;
};

}  // namespace qf
