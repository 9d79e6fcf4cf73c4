// The remote camera enrollment controller: construction, the channel's lifecycle, the queue of
// operations, and the dispatch of relayed messages to the protocol steps of each side.
#include "pairing/enrollment/remote_camera_enrollment_controller.h"

#include "core/secure_random_bytes.h"
#include "core/safe_display_text.h"
#include "domain/pairing/pairing_values.h"
#include "network/wire/canonical_base64url.h"
#include "pairing/enrollment/remote_camera_enrollment_controller_state.h"

#include <QDateTime>

namespace qf {
namespace {

using Phase = RemoteCameraEnrollmentPhase;

// Indexed by the numeric value of the phase, so the entries must stand in the order of the enum. A
// phase added there needs its name at the same position here.
constexpr std::array<const char *, 18> kPhaseNames{"idle",
                                                   "connecting",
                                                   "waitingForPeer",
                                                   "sendingRequest",
                                                   "waitingForReceipt",
                                                   "awaitingCameraAcceptance",
                                                   "saving",
                                                   "waitingForOwnerCommit",
                                                   "waitingForRequest",
                                                   "awaitingOwnerApproval",
                                                   "enrolling",
                                                   "sendingReceipt",
                                                   "waitingForAcknowledgement",
                                                   "committing",
                                                   "complete",
                                                   "savedWithoutOwnerConfirmation",
                                                   "cancelled",
                                                   "error"};

// The texts about waiting, reconnecting and the missing owner confirmation are shown as warnings;
// the others go through failEnrollment and become the error message.
const QString kChannelOpenFailed = QStringLiteral("The protected enrollment channel could not be opened.");
const QString kChannelRejected = QStringLiteral("The protected enrollment channel rejected the exchange.");
const QString kChannelClosed = QStringLiteral("The protected enrollment channel closed.");
const QString kWaitingForChannel = QStringLiteral("Waiting for the protected channel.");
const QString kChannelReconnecting = QStringLiteral("The protected channel is reconnecting.");
const QString kPeerLeft = QStringLiteral("The other device disconnected before enrollment was saved.");
const QString kWrongPeerRole = QStringLiteral("The enrollment relay returned the wrong peer role.");
const QString kInvalidPeerScope = QStringLiteral("The enrollment relay returned an invalid peer scope.");
const QString kUnverifiedPeer = QStringLiteral("The enrollment message did not match the verified peer.");
const QString kSavedWithoutConfirmation = QStringLiteral(
    "This camera is enrolled, but the owner confirmation did not arrive. Do not start another "
    "enrollment; the owner can refresh the Space camera list.");

// The relay's own words never reach the screen: each error code it may send has a fixed text.
QString fixedRelayErrorText(const QString &code) {
  if (code == QLatin1String("invalid_frame") || code == QLatin1String("invalid_message")) {
    return QStringLiteral("The enrollment relay could not read a message from this device.");
  }
  if (code == QLatin1String("unauthorized") || code == QLatin1String("pair_revoked") ||
      code == QLatin1String("pair_expired")) {
    return QStringLiteral("The enrollment pairing is no longer valid. Pair the devices again.");
  }
  // Codes without a text of their own end up here, so an unknown code from the relay is not shown
  // either.
  return QStringLiteral("The enrollment relay ended the exchange.");
}

// The validators' results are not used, so they can refuse a value only by throwing. Role, purpose
// and expiry share one error code, and both factories call this before they build anything.
void requireEnrollmentCredential(const PairCredential &credential, PairingRole role) {
  validateAccessToken(std::span<const std::uint8_t>(credential.accessToken()));
  validatePairId(credential.pairId());
  validateDeviceId(credential.deviceId());
  if (credential.role() != role || credential.purpose() != PairingPurpose::cameraEnrollment || credential.isExpired()) {
    throw RemoteCameraEnrollmentException("invalid_enrollment_credential");
  }
}

// Keeps the name and fingerprint, drops the rest.
RemoteCameraEnrollmentState channelState(const RemoteCameraEnrollmentState &current, Phase phase,
                                         std::optional<QString> warning) {
  RemoteCameraEnrollmentState next;
  next.phase = phase;
  next.role = current.role;
  next.cameraName = current.cameraName;
  next.cameraFingerprint = current.cameraFingerprint;
  next.warningMessage = std::move(warning);
  return next;
}

// Drops the bool of revokeEnrollmentPairOnce so that the revocation fits runDetached, which takes
// work without a result.
QCoro::Task<> revokeEnrollmentPairQuietly(EnrollmentImpl impl) {
  auto revoking = revokeEnrollmentPairOnce(std::move(impl));
  co_await std::move(revoking);
}

// An exception from the awaited task is swallowed. Callers set the state they want before they
// detach work, because a failed disconnect or revocation is not reported back.
void runDetached(std::function<QCoro::Task<>()> work) {
  // SharedOperation runs its work to the end on its own; nobody waits for this one.
  SharedOperation<>::start([work = std::move(work)]() -> QCoro::Task<> {
    auto running = work();
    try {
      co_await std::move(running);
    } catch (...) {
    }
  });
}

// Maps the channel's connection phase to the enrollment phase. Terminal phases ignore it, so the
// disconnect that follows a failure or a cancel cannot replace the final state.
void onEnrollmentChannelState(const EnrollmentImpl &impl, const SignalingConnectionState &connection) {
  if (impl->disposed || isTerminalEnrollmentPhase(impl->state.phase)) return;
  // Once the camera has saved, a lost connection is no failure: the enrollment exists and only the
  // owner's confirmation is missing. This has to come before the switch, which would go back to
  // connecting.
  if (connection.phase != SignalingConnectionPhase::connected && impl->saved) {
    endSavedWithoutOwnerConfirmation(impl);
    return;
  }
  switch (connection.phase) {
    case SignalingConnectionPhase::disconnected:
      if (impl->started) {
        setEnrollmentState(*impl, channelState(impl->state, Phase::connecting, kWaitingForChannel));
      }
      return;
    case SignalingConnectionPhase::connecting:
    case SignalingConnectionPhase::reconnecting:
      // The peer belongs to one connection. Clearing it lets onPeerReady bind again after a
      // reconnect, which it would otherwise refuse, and makes enrollmentSessionActive false for
      // steps begun with the old peer.
      impl->peer.reset();
      impl->ownAcknowledgementProof.reset();
      setEnrollmentState(*impl, channelState(impl->state, Phase::connecting,
                                             connection.phase == SignalingConnectionPhase::reconnecting
                                                 ? std::optional<QString>(kChannelReconnecting)
                                                 : std::nullopt));
      return;
    case SignalingConnectionPhase::connected:
      setEnrollmentState(*impl, channelState(impl->state, Phase::waitingForPeer, std::nullopt));
      return;
    case SignalingConnectionPhase::disposed: failEnrollment(impl, kChannelClosed); return;
  }
}

void onEnrollmentTransportError(const EnrollmentImpl &impl, const SignalingTransportException &error) {
  if (impl->disposed || isTerminalEnrollmentPhase(impl->state.phase)) return;
  if (impl->saved) {
    endSavedWithoutOwnerConfirmation(impl);
  } else if (!error.retryable()) {
    // A retryable error leaves the state alone, and the connection states tell how the channel
    // goes on. Only a final error ends an enrollment that is not saved yet.
    failEnrollment(impl, kChannelRejected);
  }
}

// Runs a protocol step through the operations queue without making the message handler wait. The
// lambdas are no coroutines themselves: they return the step's task and pass impl by value, so the
// step does not depend on their captures while it is suspended.
template <typename Step>
void queueEnrollmentStep(const EnrollmentImpl &impl, Step step) {
  runDetached([impl, step]() -> QCoro::Task<> {
    return impl->operations.run([impl, step]() -> QCoro::Task<> {
      // Tested when the step's turn comes, not when it was queued, because an operation ahead of
      // it may have failed or ended the enrollment. The empty task lets the queue move on.
      if (impl->disposed || isTerminalEnrollmentPhase(impl->state.phase)) return []() -> QCoro::Task<> { co_return; }();
      return step(impl);
    });
  });
}

// Binds the peer that all later protocol messages are checked against. This is accepted once per
// connection, so a second announcement while a peer is bound fails the enrollment.
void onPeerReady(const EnrollmentImpl &impl, const PeerReadyMessage &message) {
  const auto &fields = message.fields();
  // The announcement must arrive in waitingForPeer and carry a relay session id and an origin. One
  // that carries permissions is refused as not belonging to an enrollment.
  if (impl->peer || impl->state.phase != Phase::waitingForPeer || !fields.relaySessionId || fields.permissions ||
      !message.origin()) {
    failEnrollment(impl, kInvalidPeerScope);
    return;
  }
  // An enrollment needs one camera and one viewer. Two devices of the same role are refused before
  // the peer is bound.
  if (message.origin()->role == impl->role) {
    failEnrollment(impl, kWrongPeerRole);
    return;
  }
  impl->peer = EnrollmentBoundPeer{*fields.relaySessionId, *message.origin()};
  // The camera speaks first: the viewer only waits for the request, while the camera queues the
  // step that prepares it.
  if (impl->role == PairingRole::viewer) {
    RemoteCameraEnrollmentState next = channelState(impl->state, Phase::waitingForRequest, std::nullopt);
    setEnrollmentState(*impl, next);
  } else {
    queueEnrollmentStep(impl, prepareCameraRequestStep);
  }
}

// Handles a relayed message in two stages. Errors, pings, hangups and peer announcements come
// first because they may arrive before a peer is bound; the enrollment messages below need the
// bound peer.
void onEnrollmentMessage(const EnrollmentImpl &impl, const std::shared_ptr<const SignalingMessage> &message) {
  if (impl->disposed || isTerminalEnrollmentPhase(impl->state.phase)) return;
  switch (message->kind()) {
    case SignalingMessageType::error: {
      const auto &error = static_cast<const SignalingErrorMessage &>(*message).fields();
      if (!error.retryable) failEnrollment(impl, fixedRelayErrorText(error.code));
      return;
    }
    case SignalingMessageType::ping:
    case SignalingMessageType::pong: return;
    case SignalingMessageType::hangup:
      // A peer that leaves after the camera has saved costs only the confirmation; before that,
      // the enrollment has failed.
      if (impl->saved) {
        endSavedWithoutOwnerConfirmation(impl);
      } else {
        failEnrollment(impl, kPeerLeft);
      }
      return;
    case SignalingMessageType::peerReady: onPeerReady(impl, static_cast<const PeerReadyMessage &>(*message)); return;
    default: break;
  }
  // From here on a message must carry the device id and role of the bound peer. One that arrives
  // before a peer is bound fails as well, so the handlers below can rely on impl->peer.
  if (!impl->peer || !message->origin() || message->origin()->deviceId != impl->peer->origin.deviceId ||
      message->origin()->role != impl->peer->origin.role) {
    failEnrollment(impl, kUnverifiedPeer);
    return;
  }
  // Requests and acknowledgements go from camera to owner, receipts and commits from owner to
  // camera. Each case refuses the message if this device is the side that should have sent it.
  const bool camera = impl->role == PairingRole::camera;
  switch (message->kind()) {
    case SignalingMessageType::cameraEnrollmentRequest:
      if (camera) {
        failEnrollment(impl, QStringLiteral("The camera sent an enrollment message in the wrong role."));
      } else {
        handleCameraRequest(impl, static_cast<const CameraEnrollmentRequestMessage &>(*message));
      }
      return;
    case SignalingMessageType::cameraEnrollmentReceipt:
      if (!camera) {
        failEnrollment(impl, QStringLiteral("The owner sent an enrollment message in the wrong role."));
      } else {
        handleOwnerReceipt(impl, static_cast<const CameraEnrollmentReceiptMessage &>(*message));
      }
      return;
    case SignalingMessageType::cameraEnrollmentAck:
      if (camera) {
        failEnrollment(impl, QStringLiteral("The camera sent an acknowledgement in the wrong role."));
      } else {
        // Copied out of the message because the queued step may run after this handler has
        // returned, when the reference to the message may no longer be valid.
        const CameraEnrollmentAckFields fields = static_cast<const CameraEnrollmentAckMessage &>(*message).fields();
        queueEnrollmentStep(impl, [fields](EnrollmentImpl i) { return handleCameraAcknowledgementStep(i, fields); });
      }
      return;
    case SignalingMessageType::cameraEnrollmentCommit:
      if (!camera) {
        failEnrollment(impl, QStringLiteral("The owner sent a commit in the wrong role."));
      } else {
        handleOwnerCommit(impl, static_cast<const CameraEnrollmentCommitMessage &>(*message));
      }
      return;
    default: failEnrollment(impl, QStringLiteral("The enrollment channel received an unsupported message.")); return;
  }
}

QCoro::Task<> startEnrollment(EnrollmentImpl impl) {
  // Set before the first wait, so a second start() during the opening returns at once.
  impl->started = true;
  if (impl->role == PairingRole::camera) {
    // Only the camera makes a request id. An injected source replaces the system's random bytes,
    // but it too must deliver exactly 32, or the start fails before the channel is touched.
    const QByteArray id = impl->randomSource ? impl->randomSource(32) : secureRandomBytes(32);
    if (id.size() != 32) throw RemoteCameraEnrollmentException("secure_entropy_failed");
    impl->requestId = canonicalBase64Url(id);
  }
  // Subscribed before the channel opens, so that state changes and messages during the opening are
  // not missed.
  impl->channel.subscribe(impl->signaling.get(), impl,
                          PairedChannelLink::Handlers<RemoteCameraEnrollmentController::Impl>{
                              onEnrollmentChannelState, onEnrollmentMessage, onEnrollmentTransportError});
  // Cancelling, failing and disposing raise the generation too. If it is 5 here and a cancel makes
  // it 6, the opening's check compares 5 with 6 and calls neither callback.
  const quint64 generation = ++impl->generation;
  setEnrollmentState(*impl, channelState(impl->state, Phase::connecting, std::nullopt));
  auto opening = PairedChannelLink::open(
      impl->signaling.get(), [impl, generation] { return !impl->disposed && generation == impl->generation; },
      [impl] { failEnrollment(impl, kChannelOpenFailed); },
      [impl] {
        // The channel's own connected signal may have come first and led to a bound peer or a
        // later phase. Setting waitingForPeer again would throw that progress back.
        if (impl->state.phase != Phase::connecting) return;
        setEnrollmentState(*impl, channelState(impl->state, Phase::waitingForPeer, std::nullopt));
      });
  co_await std::move(opening);
}

// Enters the cancelled phase before the first wait, so messages and channel states that arrive
// during the disconnect are ignored. The new state keeps only the role and the camera name.
QCoro::Task<> cancelEnrollment(EnrollmentImpl impl) {
  ++impl->generation;
  RemoteCameraEnrollmentState next;
  next.phase = Phase::cancelled;
  next.role = impl->state.role;
  next.cameraName = impl->state.cameraName;
  setEnrollmentState(*impl, next);
  try {
    auto disconnecting = impl->signaling->disconnect();
    co_await std::move(disconnecting);
  } catch (...) {
  }
  // Reached even if the disconnect threw, since the pair credential must be revoked either way. A
  // failed revocation comes back as false and is not passed on.
  auto revoking = revokeEnrollmentPairOnce(impl);
  co_await std::move(revoking);
}

// Runs after dispose() has marked impl as disposed, and holds impl itself, so it can finish after
// the controller is gone.
QCoro::Task<> disposeEnrollment(EnrollmentImpl impl) {
  impl->channel.unsubscribe();
  // Ending by failure, by cancel or without the owner's confirmation starts the revocation on its
  // own. Only an enrollment still under way needs it here, and it is detached so that it does not
  // delay the disposal.
  if (!isTerminalEnrollmentPhase(impl->state.phase)) runDetached([impl] { return revokeEnrollmentPairQuietly(impl); });
  auto disposing = PairedChannelLink::dispose(impl->signaling.get());
  co_await std::move(disposing);
  auto settling = settleEnrollmentIntents(impl);
  co_await std::move(settling);
}

}  // namespace

std::string printedPhase(RemoteCameraEnrollmentPhase phase) {
  return std::string("RemoteCameraEnrollmentPhase.") + kPhaseNames[static_cast<std::size_t>(phase)];
}

// The four phases the enrollment does not leave by itself. Handlers and queued steps test this
// first, which is why the first ending to arrive wins over later ones.
bool isTerminalEnrollmentPhase(RemoteCameraEnrollmentPhase phase) {
  return phase == Phase::complete || phase == Phase::savedWithoutOwnerConfirmation || phase == Phase::cancelled ||
         phase == Phase::error;
}

bool RemoteCameraEnrollmentState::canCancel() const {
  switch (phase) {
    // In these phases, from enrolling on the owner's side and from saving on the camera's, a
    // cancel is refused. The answer follows the current phase alone, so it turns true again if the
    // channel falls back to connecting.
    case Phase::enrolling:
    case Phase::sendingReceipt:
    case Phase::waitingForAcknowledgement:
    case Phase::committing:
    case Phase::saving:
    case Phase::waitingForOwnerCommit: return false;
    default: return !isTerminalEnrollmentPhase(phase);
  }
}

std::string RemoteCameraEnrollmentState::printed() const {
  // The name, fingerprint and ids appear only as present or absent. Error and warning messages are
  // printed in full, so no private value may be put into them.
  const auto hidden = [](const std::optional<QString> &value) { return value ? "[REDACTED]" : "none"; };
  const auto shown = [](const std::optional<QString> &value) { return value ? value->toStdString() : "none"; };
  return std::string("RemoteCameraEnrollmentState(phase: ") + kPhaseNames[static_cast<std::size_t>(phase)] +
         std::string(", role: ") + (role == PairingRole::camera ? "camera" : "viewer") +
         ", cameraName: " + hidden(cameraName) + ", cameraFingerprint: " + hidden(cameraFingerprint) +
         ", spaceId: " + hidden(spaceId) + ", cameraId: " + hidden(cameraId) +
         ", isRecovery: " + (isRecovery ? "true" : "false") + ", errorMessage: " + shown(errorMessage) +
         ", warningMessage: " + shown(warningMessage) + ")";
}

QString shortEnrollmentFingerprint(const QByteArray &fingerprintSha256) {
  const QString text = canonicalBase64Url(fingerprintSha256);
  // Six characters from each end around an ellipsis: a text that starts with abcdef and ends with
  // uvwxyz becomes abcdef…uvwxyz.
  return text.left(6) + QChar(0x2026) + text.right(6);
}

QString shortEnrollmentId(const QString &id) {
  // Up to 12 characters the id stays whole. A 13-character id such as abcdefghijklm becomes
  // abcdef…jklm, which is 11 characters.
  if (id.size() <= 12) return id;
  return id.left(6) + QChar(0x2026) + id.right(4);
}

// Stores the state before it notifies, so a listener that reads state() sees the new one. After
// disposal it does nothing, which lets late steps call it without a check of their own.
void setEnrollmentState(RemoteCameraEnrollmentController::Impl &impl, RemoteCameraEnrollmentState next) {
  if (impl.disposed) return;
  impl.state = std::move(next);
  if (impl.notify) impl.notify();
}

// The common way into the error phase; only the first failure counts. It copies the current state,
// so the name, the fingerprint and the ids stay visible beside the error.
void failEnrollment(const EnrollmentImpl &impl, const QString &message) {
  if (impl->disposed || isTerminalEnrollmentPhase(impl->state.phase)) return;
  // A camera that has saved its enrollment must not be told that it failed, so every failure after
  // that point becomes the warning ending.
  if (impl->saved) {
    endSavedWithoutOwnerConfirmation(impl);
    return;
  }
  ++impl->generation;
  impl->ownAcknowledgementProof.reset();
  RemoteCameraEnrollmentState next = impl->state;
  next.phase = Phase::error;
  next.errorMessage = message;
  next.warningMessage.reset();
  setEnrollmentState(*impl, next);
  // The state is already terminal here, so signals from this disconnect change nothing. Disconnect
  // and revocation are detached separately, so a slow or failing disconnect does not hold up the
  // revocation.
  runDetached([impl] { return impl->signaling->disconnect(); });
  runDetached([impl] { return revokeEnrollmentPairQuietly(impl); });
}

void failEnrollmentOpening(const EnrollmentImpl &impl) { failEnrollment(impl, kChannelOpenFailed); }

// Ends with a warning in place of an error, and does nothing unless the camera has saved. The
// camera's connection loss, hangup and transport error paths lead here, and so does
// failEnrollment.
void endSavedWithoutOwnerConfirmation(const EnrollmentImpl &impl) {
  if (impl->disposed || !impl->saved || isTerminalEnrollmentPhase(impl->state.phase)) return;
  ++impl->generation;
  impl->ownAcknowledgementProof.reset();
  RemoteCameraEnrollmentState next = impl->state;
  next.phase = Phase::savedWithoutOwnerConfirmation;
  next.errorMessage.reset();
  next.warningMessage = kSavedWithoutConfirmation;
  setEnrollmentState(*impl, next);
  runDetached([impl] { return impl->signaling->disconnect(); });
  runDetached([impl] { return revokeEnrollmentPairQuietly(impl); });
}

QCoro::Task<bool> revokeEnrollmentPairOnce(EnrollmentImpl impl) {
  // The first caller starts the revocation and later callers wait for the same one. It stays
  // stored after a failure, so a failed revocation is not tried again and each caller gets false.
  if (!impl->revocation) {
    impl->revocation = SharedOperation<>::start([impl] { return impl->revokePairCredential(); });
  }
  try {
    auto revoking = impl->revocation->result();
    co_await std::move(revoking);
    co_return true;
  } catch (...) {
    co_return false;
  }
}

// Tells a step whether it may go on after a wait. The bound peer must equal the one the step began
// with: a reconnect clears it, and a peer bound later with another relay session id no longer
// matches.
bool enrollmentSessionActive(const RemoteCameraEnrollmentController::Impl &impl,
                             const std::optional<EnrollmentBoundPeer> &began) {
  return !impl.disposed && !isTerminalEnrollmentPhase(impl.state.phase) && impl.peer && began && *impl.peer == *began;
}

RemoteCameraEnrollmentController::RemoteCameraEnrollmentController(std::shared_ptr<Impl> impl)
    : impl_(std::move(impl)) {
  // Captures the bare this pointer, while detached work may keep impl alive longer than the
  // controller. The destructor and dispose() therefore have to clear notify.
  impl_->notify = [this] { emit stateChanged(); };
}

// Cannot wait for anything, so it only cuts the ties: no more notifications, queued steps stop at
// their disposed check, and the subscriptions are dropped. Closing the channel and revoking the
// pair belong to dispose().
RemoteCameraEnrollmentController::~RemoteCameraEnrollmentController() {
  impl_->notify = {};
  impl_->disposed = true;
  impl_->channel.unsubscribe();
}

// Throws before anything is built if a text or the credential is not acceptable. The port is kept
// as a plain pointer, so it must outlive the controller and any step still running.
std::unique_ptr<RemoteCameraEnrollmentController> RemoteCameraEnrollmentController::camera(
    QString cameraName, RemoteCameraEnrollmentCameraPort &port, PairCredential credential, QString keyLabel,
    RevokePairCredential revokePairCredential, std::unique_ptr<RemoteCameraEnrollmentSignaling> signaling,
    RandomSource randomSource) {
  if (!isQuillfenceEnrollmentText(cameraName)) throw RemoteCameraEnrollmentException("invalid_camera_name");
  if (!isQuillfenceEnrollmentText(keyLabel)) throw RemoteCameraEnrollmentException("invalid_device_label");
  requireEnrollmentCredential(credential, PairingRole::camera);
  auto impl = std::make_shared<Impl>(std::move(credential));
  impl->role = PairingRole::camera;
  impl->cameraPort = &port;
  impl->revokePairCredential = std::move(revokePairCredential);
  impl->signaling = std::move(signaling);
  // Copied here because the same name is moved into the state below; the two lines cannot change
  // places.
  impl->ownCameraName = cameraName;
  impl->keyLabel = std::move(keyLabel);
  impl->randomSource = std::move(randomSource);
  impl->state.role = PairingRole::camera;
  impl->state.cameraName = std::move(cameraName);
  return std::unique_ptr<RemoteCameraEnrollmentController>(new RemoteCameraEnrollmentController(std::move(impl)));
}

// Takes no name, label or random source, because only the camera describes itself and creates a
// request id. The owner port must outlive the controller and its running steps, like the camera
// port.
std::unique_ptr<RemoteCameraEnrollmentController> RemoteCameraEnrollmentController::viewer(
    PairCredential credential, RemoteCameraEnrollmentOwnerPort &port, RevokePairCredential revokePairCredential,
    std::unique_ptr<RemoteCameraEnrollmentSignaling> signaling) {
  requireEnrollmentCredential(credential, PairingRole::viewer);
  auto impl = std::make_shared<Impl>(std::move(credential));
  impl->role = PairingRole::viewer;
  impl->ownerPort = &port;
  impl->revokePairCredential = std::move(revokePairCredential);
  impl->signaling = std::move(signaling);
  impl->state.role = PairingRole::viewer;
  return std::unique_ptr<RemoteCameraEnrollmentController>(new RemoteCameraEnrollmentController(std::move(impl)));
}

const RemoteCameraEnrollmentState &RemoteCameraEnrollmentController::state() const { return impl_->state; }

// Works once per controller: a second call, or one after disposal, gets a task that is already
// finished.
QCoro::Task<> RemoteCameraEnrollmentController::start() {
  if (impl_->started || impl_->disposed) return []() -> QCoro::Task<> { co_return; }();
  return startEnrollment(impl_);
}

// The role and phase are checked at the call, and disposal and terminal phases again when the
// queue reaches the operation. A call in any other phase is ignored without an error.
QCoro::Task<> RemoteCameraEnrollmentController::approve() {
  if (impl_->role != PairingRole::viewer || impl_->state.phase != Phase::awaitingOwnerApproval || impl_->disposed) {
    return []() -> QCoro::Task<> { co_return; }();
  }
  return impl_->operations.run([impl = impl_]() -> QCoro::Task<> {
    if (impl->disposed || isTerminalEnrollmentPhase(impl->state.phase)) return []() -> QCoro::Task<> { co_return; }();
    return approveCameraRequestStep(impl);
  });
}

// The camera's counterpart of approve(), with the same two checks. The user's acceptance is what
// starts the step that deals with the owner's receipt.
QCoro::Task<> RemoteCameraEnrollmentController::accept() {
  if (impl_->role != PairingRole::camera || impl_->state.phase != Phase::awaitingCameraAcceptance || impl_->disposed) {
    return []() -> QCoro::Task<> { co_return; }();
  }
  return impl_->operations.run([impl = impl_]() -> QCoro::Task<> {
    if (impl->disposed || isTerminalEnrollmentPhase(impl->state.phase)) return []() -> QCoro::Task<> { co_return; }();
    return acceptOwnerReceiptStep(impl);
  });
}

// Does not go through the queue, so an operation that is still waiting cannot delay it. Queued
// steps then find a terminal phase and do nothing.
QCoro::Task<> RemoteCameraEnrollmentController::cancel() {
  if (!impl_->state.canCancel() || impl_->disposed) return []() -> QCoro::Task<> { co_return; }();
  return cancelEnrollment(impl_);
}

QCoro::Task<bool> RemoteCameraEnrollmentController::abandonPendingOwnerRecovery() {
  if (impl_->role != PairingRole::viewer || impl_->state.phase != Phase::error || impl_->disposed) {
    return []() -> QCoro::Task<bool> { co_return false; }();
  }
  // Lacks the terminal-phase check of approve() and accept(), because error is itself a terminal
  // phase and the check would turn every call away.
  return impl_->operations.run([impl = impl_]() -> QCoro::Task<bool> { return abandonOwnerRecoveryStep(impl); });
}

// Marks impl as disposed and clears notify before any asynchronous work begins, so no stateChanged
// is emitted from here on. Raising the generation silences an opening still in progress, and a
// second call returns a finished task.
QCoro::Task<> RemoteCameraEnrollmentController::dispose() {
  if (impl_->disposed) return []() -> QCoro::Task<> { co_return; }();
  impl_->disposed = true;
  ++impl_->generation;
  impl_->notify = {};
  return disposeEnrollment(impl_);
}

}  // namespace qf
