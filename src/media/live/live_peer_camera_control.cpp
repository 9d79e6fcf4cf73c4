// Remote camera control inside the live peer controller. Viewer: requests with their limits, unique
// identifiers, time-outs and one settlement each. Camera: the published availability, incoming
// commands checked and answered exactly once, and handlers bounded in number and time. Every
// message goes through the controller's send queue, so it keeps its order with the negotiation.
#include "media/live/live_peer_controller.h"
#include "media/live/live_peer_controller_support.h"

#include <QTimer>

namespace qf {

using live_peer_detail::awaitIgnoringLiveFailure;
using live_peer_detail::throwLivePeer;
namespace rcc = remote_camera_control;

namespace {

const char kCameraControlNotAvailable[] = "This camera control is not available in the active session.";
const char kCameraControlEnded[] = "The camera-control session ended before acknowledgement.";

// Sends once the previous send of the queue has ended, if the message is still valid then.
QCoro::Task<> sendCameraControlAfter(std::optional<SharedOperation<>> previous, QPointer<LiveSignalingPort> port,
                                     LiveSignalingMessage message, std::function<bool()> valid) {
  if (previous) {
    auto waiting = awaitIgnoringLiveFailure(previous->result());
    co_await std::move(waiting);
  }
  if (!valid()) {
    throw RemoteCameraControlException(RemoteCameraControlFailure::staleSession,
                                       QStringLiteral("The camera-control session is no longer active."));
  }
  if (!port) throw std::runtime_error("The signaling port is closed.");
  auto sending = port->send(std::move(message));
  co_await std::move(sending);
}

QCoro::Task<> onCameraControlSendFailure(SharedOperation<> sending, std::function<void()> failed) {
  try {
    auto waiting = sending.result();
    co_await std::move(waiting);
  } catch (...) {
    failed();
  }
}

int cameraControlProfileRank(LiveVideoProfile profile) { return static_cast<int>(profile); }

}  // namespace

QCoro::Task<RemoteCameraControlResult> LivePeerController::switchRemoteCameraLens() {
  return requestCameraControl(RemoteCameraControlCommand::switchLens, [](QString id) -> RemoteCameraControlRequest {
    return SwitchRemoteCameraLensRequest{id};
  });
}

QCoro::Task<RemoteCameraControlResult> LivePeerController::setRemoteCameraTorch(bool enabled) {
  return requestCameraControl(RemoteCameraControlCommand::setTorch,
                              [enabled](QString id) -> RemoteCameraControlRequest {
                                return SetRemoteCameraTorchRequest{id, enabled};
                              });
}

QCoro::Task<RemoteCameraControlResult> LivePeerController::setRemoteCameraSensorZoom(double zoom) {
  if (!rcc::isValidSensorZoom(zoom)) {
    throw RemoteCameraControlException(RemoteCameraControlFailure::unsupported,
                                       QStringLiteral("Sensor zoom must be between 1.0 and 4.0."));
  }
  auto requesting =
      requestCameraControl(RemoteCameraControlCommand::setSensorZoom, [zoom](QString id) -> RemoteCameraControlRequest {
        return SetRemoteCameraSensorZoomRequest{id, zoom};
      });
  co_return co_await std::move(requesting);
}

QCoro::Task<RemoteCameraControlResult> LivePeerController::setRemoteCameraVideoQuality(LiveVideoProfile profile) {
  return requestCameraControl(RemoteCameraControlCommand::setVideoQuality,
                              [profile](QString id) -> RemoteCameraControlRequest {
                                return SetRemoteCameraVideoQualityRequest{id, profile};
                              });
}

QCoro::Task<RemoteCameraControlResult> LivePeerController::requestCameraControl(
    RemoteCameraControlCommand command, std::function<RemoteCameraControlRequest(QString)> build) {
  if (disposed_ || !authorization_.cameraControl || !state_.canRequestRemoteCameraControl(command) ||
      state_.role != LivePeerRole::viewer) {
    throw RemoteCameraControlException(state_.remoteCameraControlCapabilitiesKnown
                                           ? RemoteCameraControlFailure::unsupported
                                           : RemoteCameraControlFailure::unavailable,
                                       QString::fromLatin1(kCameraControlNotAvailable));
  }
  if (cameraControl_.pending.size() >= rcc::kMaxPendingRequests ||
      cameraControl_.issued.size() >= rcc::kMaxIdsPerSession) {
    throw RemoteCameraControlException(RemoteCameraControlFailure::capacity,
                                       QStringLiteral("The session camera-control limit was reached."));
  }
  QString commandId;
  for (int attempt = 0; attempt < rcc::kIdAttempts && commandId.isEmpty(); ++attempt) {
    QString candidate = rcc::newCommandId();
    if (rcc::isValidCommandId(candidate) && !cameraControl_.issued.contains(candidate)) commandId = candidate;
  }
  if (commandId.isEmpty()) {
    throw RemoteCameraControlException(RemoteCameraControlFailure::invalidCommandId,
                                       QStringLiteral("A unique camera-control identifier could not be created."));
  }

  const quint64 generation = generation_;
  rcc::PendingRequest entry;
  entry.serial = ++cameraControl_.nextSerial;
  entry.command = command;
  const quint64 serial = entry.serial;
  SharedOperation<RemoteCameraControlResult> result = entry.result;
  cameraControl_.pending.emplace(commandId, entry);
  cameraControl_.issued.insert(commandId);
  QPointer<LivePeerController> self(this);
  auto stillPending = [self, generation, commandId, serial] {
    if (!self || !self->current(generation)) return false;
    const auto found = self->cameraControl_.pending.find(commandId);
    return found != self->cameraControl_.pending.end() && found->second.serial == serial;
  };
  QTimer::singleShot(rcc::kResultTimeout, this, [this, stillPending, commandId] {
    if (!stillPending()) return;
    settleCameraControl(commandId, std::nullopt, RemoteCameraControlFailure::timeout,
                        "The camera did not acknowledge the control request in time.");
  });
  publishCameraControlCounts();

  LiveSignalingPayload payload = LiveRemoteControlCommandMessage{build(commandId)};
  auto sending = SharedOperation<>::start([&] { return sendCameraControl(payload, stillPending); });
  // A failed send settles the request; the send itself runs on.
  SharedOperation<>::start([&] {
    return onCameraControlSendFailure(sending, [self, stillPending, commandId] {
      if (!self || !stillPending()) return;
      self->settleCameraControl(commandId, std::nullopt, RemoteCameraControlFailure::transport,
                                "The camera-control request could not be sent.");
    });
  });
  auto waiting = result.result();
  co_return co_await std::move(waiting);
}

void LivePeerController::settleCameraControl(const QString &commandId, std::optional<RemoteCameraControlResult> result,
                                             RemoteCameraControlFailure failure, const char *message) {
  const auto found = cameraControl_.pending.find(commandId);
  if (found == cameraControl_.pending.end()) return;
  rcc::PendingRequest entry = found->second;
  cameraControl_.pending.erase(found);
  cameraControl_.settled.insert(commandId);
  if (result) {
    entry.result.succeed(*result);
  } else {
    entry.result.fail(std::make_exception_ptr(RemoteCameraControlException(failure, QString::fromLatin1(message))));
  }
  publishCameraControlCounts();
}

void LivePeerController::publishCameraControlCounts() {
  LivePeerStateChange change;
  change.pendingRemoteCameraControlCount = static_cast<int>(cameraControl_.pending.size());
  publish(state_.copyWith(change));
}

void LivePeerController::invalidateCameraControl() {
  ++cameraControl_.publication;
  cameraControl_.published.clear();
  auto running = std::exchange(cameraControl_.running, {});
  for (auto &[serial, command] : running) {
    *command.active = false;
    command.sessionEnded.succeed();
  }
  auto pending = std::exchange(cameraControl_.pending, {});
  for (auto &[commandId, entry] : pending) {
    cameraControl_.settled.insert(commandId);
    entry.result.fail(std::make_exception_ptr(RemoteCameraControlException(RemoteCameraControlFailure::staleSession,
                                                                           QString::fromLatin1(kCameraControlEnded))));
  }
  if (disposed_) return;
  LivePeerStateChange change;
  change.remoteCameraControlCapabilitiesKnown = false;
  change.availableRemoteCameraControls = std::set<RemoteCameraControlCommand>{};
  change.pendingRemoteCameraControlCount = 0;
  publish(state_.copyWith(change));
}

void LivePeerController::resetCameraControlSession() {
  cameraControl_.issued.clear();
  cameraControl_.settled.clear();
  cameraControl_.received.clear();
}

QCoro::Task<> LivePeerController::sendCameraControl(LiveSignalingPayload payload, std::function<bool()> valid) {
  LiveSignalingMessage message{state_.sessionId.value_or(QString()), state_.role.value_or(LivePeerRole::viewer),
                               std::move(payload)};
  auto previous = sendTail_;
  QPointer<LiveSignalingPort> port(port_.get());
  auto operation = SharedOperation<>::start([&] { return sendCameraControlAfter(previous, port, message, valid); });
  sendTail_ = operation;
  try {
    auto result = operation.result();
    co_await std::move(result);
  } catch (...) {
    throw RemoteCameraControlException(RemoteCameraControlFailure::transport,
                                       QStringLiteral("The authenticated camera-control message could not be sent."));
  }
}

QCoro::Task<> LivePeerController::refreshRemoteCameraControlAvailability() {
  if (disposed_ || !authorization_.cameraControl || state_.role != LivePeerRole::camera ||
      state_.phase != LivePeerPhase::connected) {
    co_return;
  }
  auto publishing = publishCameraControlAvailability();
  co_await std::move(publishing);
}

QCoro::Task<> LivePeerController::publishCameraControlAvailability() {
  QPointer<LivePeerController> self(this);
  const quint64 publication = ++cameraControl_.publication;
  const quint64 generation = generation_;
  std::set<RemoteCameraControlCommand> commands;
  if (authorization_.cameraControl && options_.remoteCameraControlHandler &&
      options_.remoteCameraControlAvailabilityProvider) {
    auto asking = SharedOperation<std::set<RemoteCameraControlCommand>>::start(
        [&] { return options_.remoteCameraControlAvailabilityProvider(); });
    auto bounded = settledWithin(asking, rcc::kAvailabilityTimeout);
    const bool late = co_await std::move(bounded);
    if (!self) co_return;
    // A provider that fails or is late accepts nothing.
    if (!late && asking.succeeded()) {
      auto answered = asking.result();
      commands = co_await std::move(answered);
      if (!self) co_return;
    }
  }
  auto stillCurrent = [self, generation, publication] {
    return self && self->current(generation) && self->cameraControl_.publication == publication &&
           self->state_.role == LivePeerRole::camera && self->state_.phase == LivePeerPhase::connected;
  };
  if (!stillCurrent() || !state_.sessionId) co_return;
  cameraControl_.published = commands;
  bool failed = false;
  try {
    auto sending = sendCameraControl(LiveRemoteControlCapabilitiesMessage{commands}, stillCurrent);
    co_await std::move(sending);
  } catch (...) {
    failed = true;
  }
  if (failed && self && self->current(generation) && cameraControl_.publication == publication) {
    cameraControl_.published.clear();
  }
}

QCoro::Task<> LivePeerController::handleCameraControlMessage(quint64 generation, const LiveSignalingMessage &message) {
  const bool viewerSide = state_.role == LivePeerRole::viewer && message.senderRole == LivePeerRole::camera;
  const bool cameraSide = state_.role == LivePeerRole::camera && message.senderRole == LivePeerRole::viewer;
  if (const auto *resultMessage = std::get_if<LiveRemoteControlResultMessage>(&message.payload)) {
    if (!viewerSide) throwLivePeer(LivePeerFailure::protocol, "A camera-control result came from an invalid role.");
    const RemoteCameraControlResult &result = resultMessage->result;
    if (!rcc::isValidCommandId(result.commandId)) {
      throwLivePeer(LivePeerFailure::protocol, "The camera-control result identifier was invalid.");
    }
    if (cameraControl_.settled.contains(result.commandId)) co_return;
    const auto found = cameraControl_.pending.find(result.commandId);
    if (found == cameraControl_.pending.end() || found->second.command != result.command) {
      throwLivePeer(LivePeerFailure::protocol, "The camera-control result did not match a pending request.");
    }
    settleCameraControl(result.commandId, result, RemoteCameraControlFailure::transport, "");
    co_return;
  }
  if (const auto *capabilities = std::get_if<LiveRemoteControlCapabilitiesMessage>(&message.payload)) {
    if (!viewerSide) throwLivePeer(LivePeerFailure::protocol, "Camera-control capabilities came from an invalid role.");
    LivePeerStateChange change;
    change.remoteCameraControlCapabilitiesKnown = true;
    change.availableRemoteCameraControls =
        authorization_.cameraControl ? capabilities->availableCommands : std::set<RemoteCameraControlCommand>{};
    publish(state_.copyWith(change));
    co_return;
  }
  const auto *command = std::get_if<LiveRemoteControlCommandMessage>(&message.payload);
  if (command == nullptr) co_return;
  if (!cameraSide) throwLivePeer(LivePeerFailure::protocol, "A camera-control request came from an invalid role.");
  if (!authorization_.cameraControl) co_return;
  const RemoteCameraControlRequest &request = command->request;
  const QString commandId = remoteCameraControlCommandIdOf(request);
  const auto *zoom = std::get_if<SetRemoteCameraSensorZoomRequest>(&request);
  if (!rcc::isValidCommandId(commandId) || (zoom != nullptr && !rcc::isValidSensorZoom(zoom->zoom))) {
    throwLivePeer(LivePeerFailure::protocol, "The camera-control request was invalid.");
  }
  if (cameraControl_.received.contains(commandId)) co_return;
  const RemoteCameraControlCommand kind = remoteCameraControlCommandOf(request);
  auto answer = [this, generation, commandId, kind](RemoteCameraControlStatus status) {
    // Detached: a result that cannot leave must not hold the event queue.
    SharedOperation<>::start([&] {
      return sendCameraControlResult(generation, RemoteCameraControlResult{commandId, kind, status});
    });
  };
  if (cameraControl_.received.size() >= rcc::kMaxIdsPerSession) {
    answer(RemoteCameraControlStatus::failed);
    co_return;
  }
  cameraControl_.received.insert(commandId);
  if (state_.phase != LivePeerPhase::connected) {
    answer(RemoteCameraControlStatus::rejected);
    co_return;
  }
  if (!options_.remoteCameraControlHandler || !cameraControl_.published.contains(kind)) {
    answer(RemoteCameraControlStatus::unsupported);
    co_return;
  }
  if (cameraControl_.running.size() >= rcc::kMaxRunningHandlers) {
    answer(RemoteCameraControlStatus::failed);
    co_return;
  }
  SharedOperation<>::start([&] { return runCameraControlCommand(request); });
}

QCoro::Task<> LivePeerController::runCameraControlCommand(RemoteCameraControlRequest request) {
  QPointer<LivePeerController> self(this);
  const quint64 generation = generation_;
  const quint64 serial = ++cameraControl_.nextSerial;
  rcc::RunningCommand running;
  running.generation = generation;
  cameraControl_.running.emplace(serial, running);
  const std::shared_ptr<bool> active = running.active;
  RemoteCameraControlConsentContext context;
  context.isSessionActive = [self, generation, active] {
    return self && self->current(generation) && *active && self->state_.role == LivePeerRole::camera &&
           self->state_.phase == LivePeerPhase::connected;
  };
  context.sessionEnded = running.sessionEnded;
  auto finish = [self, active, ended = running.sessionEnded, serial]() mutable {
    *active = false;
    ended.succeed();
    if (self) self->cameraControl_.running.erase(serial);
  };

  RemoteCameraControlResult result{remoteCameraControlCommandIdOf(request), remoteCameraControlCommandOf(request),
                                   RemoteCameraControlStatus::failed};
  auto applying =
      SharedOperation<RemoteCameraControlStatus>::start([&] { return applyCameraControlCommand(request, context); });
  auto bounded = settledWithin(applying, rcc::kHandlerTimeout);
  const bool late = co_await std::move(bounded);
  if (late) {
    // A handler that does not finish in time is answered `failed` and loses its session.
    finish();
    if (!self) co_return;
    auto sending = sendCameraControlResult(generation, result);
    co_await std::move(sending);
    co_return;
  }
  try {
    auto status = applying.result();
    result.status = co_await std::move(status);
  } catch (...) {
    result.status = RemoteCameraControlStatus::failed;
  }
  if (self && context.isSessionActive()) {
    auto sending = sendCameraControlResult(generation, result);
    co_await std::move(sending);
  }
  finish();
}

QCoro::Task<RemoteCameraControlStatus> LivePeerController::applyCameraControlCommand(
    RemoteCameraControlRequest request, RemoteCameraControlConsentContext context) {
  QPointer<LivePeerController> self(this);
  auto handling = options_.remoteCameraControlHandler(request, context);
  const RemoteCameraControlStatus status = co_await std::move(handling);
  const auto *quality = std::get_if<SetRemoteCameraVideoQualityRequest>(&request);
  if (!self || status != RemoteCameraControlStatus::applied || quality == nullptr ||
      !options_.applyRemoteVideoQualityInternally) {
    co_return status;
  }
  if (!context.isSessionActive()) co_return RemoteCameraControlStatus::rejected;
  const auto maximum = options_.maximumCameraVideoProfile;
  const auto previous = appliedCameraVideoProfile();
  if (!maximum || !previous) co_return RemoteCameraControlStatus::unsupported;
  if (cameraControlProfileRank(quality->profile) > cameraControlProfileRank(*maximum)) {
    co_return RemoteCameraControlStatus::unsupported;
  }
  bool applied = true;
  try {
    auto applying = applyCameraVideoProfile(quality->profile);
    co_await std::move(applying);
  } catch (...) {
    applied = false;
  }
  if (!self) co_return RemoteCameraControlStatus::rejected;
  if (!applied)
    co_return context.isSessionActive() ? RemoteCameraControlStatus::failed : RemoteCameraControlStatus::rejected;
  if (context.isSessionActive()) co_return RemoteCameraControlStatus::applied;
  if (*previous != quality->profile) {
    // The session ended while the profile changed: put the previous one back.
    auto restoring = awaitIgnoringLiveFailure(applyCameraVideoProfile(*previous));
    co_await std::move(restoring);
  }
  co_return RemoteCameraControlStatus::rejected;
}

QCoro::Task<> LivePeerController::sendCameraControlResult(quint64 generation, RemoteCameraControlResult result) {
  if (disposed_ || generation != generation_ || state_.role != LivePeerRole::camera || !state_.sessionId) co_return;
  QPointer<LivePeerController> self(this);
  auto valid = [self, generation] {
    return self && self->current(generation) && self->state_.role == LivePeerRole::camera &&
           self->state_.phase == LivePeerPhase::connected;
  };
  try {
    auto sending = sendCameraControl(LiveRemoteControlResultMessage{result}, valid);
    co_await std::move(sending);
  } catch (...) {
  }
}

}  // namespace qf
