/*
 * Runs remote camera control for both ends of a live session over the one work record `work_`. On
 * the viewer side a request is registered under a fresh identifier, sent, and then settled by
 * whichever comes first: the camera's result, a time-out, a failed send or the end of the session.
 * On the camera side the accepted commands are published, and an incoming command is checked, run
 * through the handler and answered. Since state can change at each suspension, coroutines recheck
 * the object, the generation and often a serial or flag before going on.
 */
#include "media/live/live_peer_camera_control.h"

#include "media/live/live_peer_controller_support.h"

#include <QPointer>
#include <QTimer>

#include <utility>

namespace qf {

using live_peer_detail::awaitIgnoringLiveFailure;
using live_peer_detail::throwLivePeer;
namespace rcc = remote_camera_control;

namespace {

const char kCameraControlNotAvailable[] = "This camera control is not available in the active session.";
const char kCameraControlEnded[] = "The camera-control session ended before acknowledgement.";

// Takes the operation and the callback by value, as this coroutine runs detached and outlives the
// scope that started it. A successful send does nothing here, because only the camera's result can
// settle a request successfully.
QCoro::Task<> onCameraControlSendFailure(SharedOperation<> sending, std::function<void()> failed) {
  try {
    auto waiting = sending.result();
    co_await std::move(waiting);
  } catch (...) {
    failed();
  }
}

// Ranks profiles by enumerator value, so the quality limit in `applyCommand` depends on
// `LiveVideoProfile` being declared from lowest to highest.
int cameraControlProfileRank(LiveVideoProfile profile) { return static_cast<int>(profile); }

}  // namespace

QCoro::Task<RemoteCameraControlResult> LivePeerCameraControl::switchLens() {
  return request(RemoteCameraControlCommand::switchLens,
                 [](QString id) -> RemoteCameraControlRequest { return SwitchRemoteCameraLensRequest{id}; });
}

QCoro::Task<RemoteCameraControlResult> LivePeerCameraControl::setTorch(bool enabled) {
  return request(RemoteCameraControlCommand::setTorch, [enabled](QString id) -> RemoteCameraControlRequest {
    return SetRemoteCameraTorchRequest{id, enabled};
  });
}

QCoro::Task<RemoteCameraControlResult> LivePeerCameraControl::setSensorZoom(double zoom) {
  // Checked before `request` is entered, so a refused zoom uses up no identifier and no pending
  // slot. As this is a coroutine, the exception reaches the caller through the awaited task.
  if (!rcc::isValidSensorZoom(zoom)) {
    throw RemoteCameraControlException(RemoteCameraControlFailure::unsupported,
                                       QStringLiteral("Sensor zoom must be between 1.0 and 4.0."));
  }
  auto requesting =
      request(RemoteCameraControlCommand::setSensorZoom, [zoom](QString id) -> RemoteCameraControlRequest {
        return SetRemoteCameraSensorZoomRequest{id, zoom};
      });
  co_return co_await std::move(requesting);
}

QCoro::Task<RemoteCameraControlResult> LivePeerCameraControl::setVideoQuality(LiveVideoProfile profile) {
  return request(RemoteCameraControlCommand::setVideoQuality, [profile](QString id) -> RemoteCameraControlRequest {
    return SetRemoteCameraVideoQualityRequest{id, profile};
  });
}

QCoro::Task<RemoteCameraControlResult> LivePeerCameraControl::request(
    RemoteCameraControlCommand command, std::function<RemoteCameraControlRequest(QString)> build) {
  const LivePeerState &state = core_.state();
  // The failure kind tells the caller whether waiting may help. Before the camera's capabilities
  // arrive it is `unavailable`; once they are known, a command missing from them is `unsupported`.
  if (core_.disposed() || !core_.authorization().cameraControl || !state.canRequestRemoteCameraControl(command) ||
      state.role != LivePeerRole::viewer) {
    throw RemoteCameraControlException(state.remoteCameraControlCapabilitiesKnown
                                           ? RemoteCameraControlFailure::unsupported
                                           : RemoteCameraControlFailure::unavailable,
                                       QString::fromLatin1(kCameraControlNotAvailable));
  }
  // Two separate limits: `pending` bounds the requests open at once and shrinks as they settle,
  // while `issued` bounds the whole session and empties only in `resetSession`.
  if (work_.pending.size() >= rcc::kMaxPendingRequests || work_.issued.size() >= rcc::kMaxIdsPerSession) {
    throw RemoteCameraControlException(RemoteCameraControlFailure::capacity,
                                       QStringLiteral("The session camera-control limit was reached."));
  }
  QString commandId;
  // Tries again when a candidate is malformed or was already used in this session. The identifier
  // must not repeat, because the camera silently ignores one it has received before.
  for (int attempt = 0; attempt < rcc::kIdAttempts && commandId.isEmpty(); ++attempt) {
    QString candidate = rcc::newCommandId();
    if (rcc::isValidCommandId(candidate) && !work_.issued.contains(candidate)) commandId = candidate;
  }
  if (commandId.isEmpty()) {
    throw RemoteCameraControlException(RemoteCameraControlFailure::invalidCommandId,
                                       QStringLiteral("A unique camera-control identifier could not be created."));
  }

  const quint64 generation = core_.generation();
  rcc::PendingRequest entry;
  entry.serial = ++work_.nextSerial;
  entry.command = command;
  const quint64 serial = entry.serial;
  SharedOperation<RemoteCameraControlResult> result = entry.result;
  // Registered before anything is sent, so that an answer always finds its entry. `result` was
  // copied from the entry beforehand and is what this coroutine awaits, since `settle` erases the
  // entry itself.
  work_.pending.emplace(commandId, entry);
  work_.issued.insert(commandId);
  QPointer<LivePeerCameraControl> self(this);
  // True only while this very request is open: the object lives, the generation is the same, and
  // the identifier still maps to the same serial. The time-out, the queued send and the send
  // failure all use it, so whichever comes after the settlement does nothing.
  auto stillPending = [self, generation, commandId, serial] {
    if (!self || !self->core_.current(generation)) return false;
    const auto found = self->work_.pending.find(commandId);
    return found != self->work_.pending.end() && found->second.serial == serial;
  };
  // The timer is not stopped when an answer arrives; it fires later and finds nothing pending.
  // With `this` as its context, Qt drops the callback if the object is destroyed first.
  QTimer::singleShot(rcc::kResultTimeout, this, [this, stillPending, commandId] {
    if (!stillPending()) return;
    settle(commandId, std::nullopt, RemoteCameraControlFailure::timeout,
           "The camera did not acknowledge the control request in time.");
  });
  publishCounts();

  LiveSignalingPayload payload = LiveRemoteControlCommandMessage{build(commandId)};
  auto sending = SharedOperation<>::start([&] { return send(payload, stillPending); });
  // A failed send settles the request; the send itself runs on.
  SharedOperation<>::start([&] {
    return onCameraControlSendFailure(sending, [self, stillPending, commandId] {
      if (!self || !stillPending()) return;
      self->settle(commandId, std::nullopt, RemoteCameraControlFailure::transport,
                   "The camera-control request could not be sent.");
    });
  });
  auto waiting = result.result();
  co_return co_await std::move(waiting);
}

// Settles a request at most once, as an unknown or already settled identifier is ignored. The
// entry is removed and noted in `settled` before its operation completes, so code resumed by the
// completion no longer sees it as pending. `failure` and `message` count only when `result` is
// empty.
void LivePeerCameraControl::settle(const QString &commandId, std::optional<RemoteCameraControlResult> result,
                                   RemoteCameraControlFailure failure, const char *message) {
  const auto found = work_.pending.find(commandId);
  if (found == work_.pending.end()) return;
  rcc::PendingRequest entry = found->second;
  work_.pending.erase(found);
  work_.settled.insert(commandId);
  if (result) {
    entry.result.succeed(*result);
  } else {
    entry.result.fail(std::make_exception_ptr(RemoteCameraControlException(failure, QString::fromLatin1(message))));
  }
  publishCounts();
}

void LivePeerCameraControl::publishCounts() {
  LivePeerStateChange change;
  change.pendingRemoteCameraControlCount = static_cast<int>(work_.pending.size());
  core_.change(change);
}

// Ends all work of the session on both sides. Raising `publication` makes a `publishAvailability`
// still under way find itself outdated and give up.
void LivePeerCameraControl::invalidate() {
  ++work_.publication;
  work_.published.clear();
  // The map is emptied before any operation completes. A handler resumed by `sessionEnded` may
  // reach its own `finish`, which erases its serial from `work_.running`; that then finds nothing
  // and cannot disturb this loop.
  auto running = std::exchange(work_.running, {});
  for (auto &[serial, command] : running) {
    *command.active = false;
    command.sessionEnded.succeed();
  }
  // Moved out for the same reason: a failed caller may resume and look at `work_.pending` while
  // the loop runs.
  auto pending = std::exchange(work_.pending, {});
  for (auto &[commandId, entry] : pending) {
    work_.settled.insert(commandId);
    entry.result.fail(std::make_exception_ptr(RemoteCameraControlException(RemoteCameraControlFailure::staleSession,
                                                                           QString::fromLatin1(kCameraControlEnded))));
  }
  if (core_.disposed()) return;
  LivePeerStateChange change;
  // Back to unknown rather than merely empty, so a request made before the next capabilities
  // message fails as `unavailable` and not as `unsupported`.
  change.remoteCameraControlCapabilitiesKnown = false;
  change.availableRemoteCameraControls = std::set<RemoteCameraControlCommand>{};
  change.pendingRemoteCameraControlCount = 0;
  core_.change(change);
}

// Gives the next session a full identifier allowance. Call it after `invalidate`, which adds the
// requests it fails to `settled`; in the other order those identifiers would stay there until the
// next reset.
void LivePeerCameraControl::resetSession() {
  work_.issued.clear();
  work_.settled.clear();
  work_.received.clear();
}

QCoro::Task<> LivePeerCameraControl::send(LiveSignalingPayload payload, std::function<bool()> valid) {
  // The queue is handed a check along with the message, so validity can be judged apart from the
  // moment of queueing. A failed check throws `staleSession`, but the catch below turns every
  // failure into `transport`, which is all that callers of `send` see.
  auto operation = core_.queueSend(core_.messageOf(std::move(payload)), [valid = std::move(valid)] {
    if (!valid()) {
      throw RemoteCameraControlException(RemoteCameraControlFailure::staleSession,
                                         QStringLiteral("The camera-control session is no longer active."));
    }
  });
  try {
    auto result = operation.result();
    co_await std::move(result);
  } catch (...) {
    throw RemoteCameraControlException(RemoteCameraControlFailure::transport,
                                       QStringLiteral("The authenticated camera-control message could not be sent."));
  }
}

// Does nothing, without an error, unless this is an authorized camera in a connected session.
// `publishAvailability` repeats the role and phase checks itself, since they can change while the
// provider is asked.
QCoro::Task<> LivePeerCameraControl::refreshAvailability() {
  if (core_.disposed() || !core_.authorization().cameraControl || core_.state().role != LivePeerRole::camera ||
      core_.state().phase != LivePeerPhase::connected) {
    co_return;
  }
  auto publishing = publishAvailability();
  co_await std::move(publishing);
}

QCoro::Task<> LivePeerCameraControl::publishAvailability() {
  QPointer<LivePeerCameraControl> self(this);
  // Numbers this publication so that the newest wins. If publication 1 is still waiting for its
  // provider when publication 2 starts, 1 then fails `stillCurrent` and sends nothing, even if its
  // provider answers last.
  const quint64 publication = ++work_.publication;
  const quint64 generation = core_.generation();
  const LivePeerControllerOptions &options = core_.options();
  // Stays empty without authorization, a handler or a provider. The empty set is still sent, which
  // tells the viewer that the capabilities are known and that no command is accepted.
  std::set<RemoteCameraControlCommand> commands;
  if (core_.authorization().cameraControl && options.remoteCameraControlHandler &&
      options.remoteCameraControlAvailabilityProvider) {
    auto asking = SharedOperation<std::set<RemoteCameraControlCommand>>::start(
        [&] { return options.remoteCameraControlAvailabilityProvider(); });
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
    return self && self->core_.current(generation) && self->work_.publication == publication &&
           self->core_.state().role == LivePeerRole::camera && self->core_.state().phase == LivePeerPhase::connected;
  };
  if (!stillCurrent() || !core_.state().sessionId) co_return;
  // Set before the send, because the viewer may act on the message before this coroutine resumes,
  // and `handleCommand` accepts only commands found in `published`.
  work_.published = commands;
  bool failed = false;
  try {
    auto sending = send(LiveRemoteControlCapabilitiesMessage{commands}, stillCurrent);
    co_await std::move(sending);
  } catch (...) {
    failed = true;
  }
  // Withdraws the commands the viewer was not told of, but only if no newer publication has
  // started, whose set must not be cleared.
  if (failed && self && core_.current(generation) && work_.publication == publication) work_.published.clear();
}

QCoro::Task<> LivePeerCameraControl::handleMessage(quint64 generation, const LiveSignalingMessage &message) {
  const bool viewerSide = core_.state().role == LivePeerRole::viewer && message.senderRole == LivePeerRole::camera;
  if (const auto *resultMessage = std::get_if<LiveRemoteControlResultMessage>(&message.payload)) {
    if (!viewerSide) throwLivePeer(LivePeerFailure::protocol, "A camera-control result came from an invalid role.");
    const RemoteCameraControlResult &result = resultMessage->result;
    if (!rcc::isValidCommandId(result.commandId)) {
      throwLivePeer(LivePeerFailure::protocol, "The camera-control result identifier was invalid.");
    }
    // Comes before the pending lookup so that a repeated result, or one arriving after the
    // time-out, is dropped quietly. An identifier that is neither settled nor pending is a
    // protocol failure.
    if (work_.settled.contains(result.commandId)) co_return;
    const auto found = work_.pending.find(result.commandId);
    if (found == work_.pending.end() || found->second.command != result.command) {
      throwLivePeer(LivePeerFailure::protocol, "The camera-control result did not match a pending request.");
    }
    settle(result.commandId, result, RemoteCameraControlFailure::transport, "");
    co_return;
  }
  if (const auto *capabilities = std::get_if<LiveRemoteControlCapabilitiesMessage>(&message.payload)) {
    if (!viewerSide) throwLivePeer(LivePeerFailure::protocol, "Camera-control capabilities came from an invalid role.");
    LivePeerStateChange change;
    change.remoteCameraControlCapabilitiesKnown = true;
    // An unauthorized viewer records the capabilities as known but empty, so its requests fail as
    // `unsupported` whatever the camera offered.
    change.availableRemoteCameraControls =
        core_.authorization().cameraControl ? capabilities->availableCommands : std::set<RemoteCameraControlCommand>{};
    core_.change(change);
    co_return;
  }
  const auto *command = std::get_if<LiveRemoteControlCommandMessage>(&message.payload);
  if (command == nullptr) co_return;
  const bool cameraSide = core_.state().role == LivePeerRole::camera && message.senderRole == LivePeerRole::viewer;
  if (!cameraSide) throwLivePeer(LivePeerFailure::protocol, "A camera-control request came from an invalid role.");
  auto handling = handleCommand(generation, *command);
  co_await std::move(handling);
}

QCoro::Task<> LivePeerCameraControl::handleCommand(quint64 generation, const LiveRemoteControlCommandMessage &command) {
  if (!core_.authorization().cameraControl) co_return;
  const RemoteCameraControlRequest &request = command.request;
  const QString commandId = remoteCameraControlCommandIdOf(request);
  const auto *zoom = std::get_if<SetRemoteCameraSensorZoomRequest>(&request);
  if (!rcc::isValidCommandId(commandId) || (zoom != nullptr && !rcc::isValidSensorZoom(zoom->zoom))) {
    throwLivePeer(LivePeerFailure::protocol, "The camera-control request was invalid.");
  }
  // A repeated identifier is neither run nor answered again, so a duplicated message cannot switch
  // the lens twice.
  if (work_.received.contains(commandId)) co_return;
  const RemoteCameraControlCommand kind = remoteCameraControlCommandOf(request);
  auto answer = [this, generation, commandId, kind](RemoteCameraControlStatus status) {
    // Detached: a result that cannot leave must not hold the event queue.
    SharedOperation<>::start([&] {
      return sendResult(generation, RemoteCameraControlResult{commandId, kind, status});
    });
  };
  // At the limit the identifier is answered but not stored, which keeps `received` from growing
  // any further.
  if (work_.received.size() >= rcc::kMaxIdsPerSession) {
    answer(RemoteCameraControlStatus::failed);
    co_return;
  }
  // Recorded before the remaining checks, so a command refused below also counts as received and
  // its repetition gets no second answer.
  work_.received.insert(commandId);
  if (core_.state().phase != LivePeerPhase::connected) {
    answer(RemoteCameraControlStatus::rejected);
    co_return;
  }
  // Judged by the set last published, not by asking the provider again, so the viewer is held to
  // what it was told.
  if (!core_.options().remoteCameraControlHandler || !work_.published.contains(kind)) {
    answer(RemoteCameraControlStatus::unsupported);
    co_return;
  }
  if (work_.running.size() >= rcc::kMaxRunningHandlers) {
    answer(RemoteCameraControlStatus::failed);
    co_return;
  }
  // Started without awaiting it, so a slow handler does not hold up the messages behind it.
  // `runCommand` takes the request by value, as `request` here refers into the message.
  SharedOperation<>::start([&] { return runCommand(request); });
}

QCoro::Task<> LivePeerCameraControl::runCommand(RemoteCameraControlRequest request) {
  QPointer<LivePeerCameraControl> self(this);
  const quint64 generation = core_.generation();
  // Shares its counter with the viewer's requests. It keys the running entry, so `finish` removes
  // exactly this run.
  const quint64 serial = ++work_.nextSerial;
  rcc::RunningCommand running;
  running.generation = generation;
  work_.running.emplace(serial, running);
  // The flag is shared by the stored entry, the context and `finish`. Clearing it in `invalidate`
  // or `finish` therefore makes `isSessionActive` false for the handler at once.
  const std::shared_ptr<bool> active = running.active;
  RemoteCameraControlConsentContext context;
  context.isSessionActive = [self, generation, active] {
    return self && self->core_.current(generation) && *active && self->core_.state().role == LivePeerRole::camera &&
           self->core_.state().phase == LivePeerPhase::connected;
  };
  context.sessionEnded = running.sessionEnded;
  // Holds its own copies and touches `work_` only while the object lives, so it can still run
  // after the controller is gone. Erasing a serial that `invalidate` has already removed has no
  // effect.
  auto finish = [self, active, ended = running.sessionEnded, serial]() mutable {
    *active = false;
    ended.succeed();
    if (self) self->work_.running.erase(serial);
  };

  RemoteCameraControlResult result{remoteCameraControlCommandIdOf(request), remoteCameraControlCommandOf(request),
                                   RemoteCameraControlStatus::failed};
  auto applying = SharedOperation<RemoteCameraControlStatus>::start([&] { return applyCommand(request, context); });
  auto bounded = settledWithin(applying, rcc::kHandlerTimeout);
  const bool late = co_await std::move(bounded);
  if (late) {
    // A handler that does not finish in time is answered `failed` and loses its session.
    finish();
    // The handler is not cancelled and may still return `applied` later. `applyCommand` then finds
    // the session inactive and returns `rejected` before it touches the video profile, and that
    // late status is not sent.
    if (!self) co_return;
    auto sending = sendResult(generation, result);
    co_await std::move(sending);
    co_return;
  }
  try {
    auto status = applying.result();
    result.status = co_await std::move(status);
  } catch (...) {
    result.status = RemoteCameraControlStatus::failed;
  }
  // A session that ended meanwhile gets no answer. `finish` comes after the send, so the command
  // keeps its place among the running handlers until its result has been dealt with.
  if (self && context.isSessionActive()) {
    auto sending = sendResult(generation, result);
    co_await std::move(sending);
  }
  finish();
}

// Asks the handler first. Its status is final for everything except an applied quality request
// when the options leave the profile change to this class.
QCoro::Task<RemoteCameraControlStatus> LivePeerCameraControl::applyCommand(RemoteCameraControlRequest request,
                                                                           RemoteCameraControlConsentContext context) {
  QPointer<LivePeerCameraControl> self(this);
  const LivePeerControllerOptions &options = core_.options();
  auto handling = options.remoteCameraControlHandler(request, context);
  const RemoteCameraControlStatus status = co_await std::move(handling);
  const auto *quality = std::get_if<SetRemoteCameraVideoQualityRequest>(&request);
  if (!self || status != RemoteCameraControlStatus::applied || quality == nullptr ||
      !options.applyRemoteVideoQualityInternally) {
    co_return status;
  }
  if (!context.isSessionActive()) co_return RemoteCameraControlStatus::rejected;
  const auto maximum = options.maximumCameraVideoProfile;
  // Read before the change so that it can be put back. Without a configured maximum or a currently
  // applied profile the request is `unsupported`, as there would be no limit to check or nothing
  // to restore.
  const auto previous = cameraVideo_.appliedCameraVideoProfile();
  if (!maximum || !previous) co_return RemoteCameraControlStatus::unsupported;
  // Equal to the maximum is allowed. With a maximum of rank 1, a request of rank 1 goes on and one
  // of rank 2 is `unsupported`.
  if (cameraControlProfileRank(quality->profile) > cameraControlProfileRank(*maximum)) {
    co_return RemoteCameraControlStatus::unsupported;
  }
  bool applied = true;
  try {
    auto applying = cameraVideo_.applyCameraVideoProfile(quality->profile);
    co_await std::move(applying);
  } catch (...) {
    applied = false;
  }
  if (!self) co_return RemoteCameraControlStatus::rejected;
  // The same failed change is `failed` in a live session but `rejected` once the session has
  // ended.
  if (!applied)
    co_return context.isSessionActive() ? RemoteCameraControlStatus::failed : RemoteCameraControlStatus::rejected;
  if (context.isSessionActive()) co_return RemoteCameraControlStatus::applied;
  if (*previous != quality->profile) {
    // The session ended while the profile changed: put the previous one back.
    auto restoring = awaitIgnoringLiveFailure(cameraVideo_.applyCameraVideoProfile(*previous));
    co_await std::move(restoring);
  }
  co_return RemoteCameraControlStatus::rejected;
}

// Takes the generation of the command, not the current one, so a result from an earlier session is
// dropped rather than sent into the next.
QCoro::Task<> LivePeerCameraControl::sendResult(quint64 generation, RemoteCameraControlResult result) {
  if (core_.disposed() || generation != core_.generation() || core_.state().role != LivePeerRole::camera ||
      !core_.state().sessionId) {
    co_return;
  }
  QPointer<LivePeerCameraControl> self(this);
  auto valid = [self, generation] {
    return self && self->core_.current(generation) && self->core_.state().role == LivePeerRole::camera &&
           self->core_.state().phase == LivePeerPhase::connected;
  };
  // Failures end here because there is nobody to tell: the viewer's own time-out settles a request
  // whose result never arrives.
  try {
    auto sending = send(LiveRemoteControlResultMessage{result}, valid);
    co_await std::move(sending);
  } catch (...) {
  }
}

}  // namespace qf
