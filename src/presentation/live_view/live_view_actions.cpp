/*
 * Carries out the live view's control presses as coroutines on the session's controller or the
 * capture service, and turns each outcome into a fixed sentence. The capture steps and camera
 * requests share one shape: check the guards, raise a busy flag and emit changed(), await the
 * work, check through a QPointer that this object still exists, then lower the flag and report
 * through show(). An applied quality request also leaves a ceiling behind, tied to the session id
 * and reconnect attempt it was set in, which the session's later changes can clear.
 * controlActions() wraps the coroutines as plain callbacks, and detach() silences the messages.
 */
#include "presentation/live_view/live_view_actions.h"

#include "media/capture_viewer/viewer_capture_service.h"

namespace qf {
namespace {

// The task is taken by value, so it lives in this coroutine's frame until it finishes. Whatever it
// throws ends here, and the operation that wraps it completes normally.
QCoro::Task<> runLiveViewActionQuietly(QCoro::Task<> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    // Each action reports its own outcome.
  }
}

}  // namespace

QString liveVideoProfileTitle(LiveVideoProfile profile) {
  switch (profile) {
    case LiveVideoProfile::saver: return QStringLiteral("Saver");
    case LiveVideoProfile::balanced: return QStringLiteral("Balanced");
    case LiveVideoProfile::full: return QStringLiteral("Full");
  }
  // Reached just by a value outside the enumerators. Without a default case, a compiler can warn
  // when a new profile has no title.
  return {};
}

QString savedViewerCaptureMessage(const LocalViewerCapture &capture) {
  const QString kind =
      capture.kind == ViewerCaptureKind::snapshot ? QStringLiteral("Snapshot") : QStringLiteral("Recording");
  if (capture.cameraLabel) return kind + QStringLiteral(" from ") + *capture.cameraLabel + " saved on this device.";
  return kind + QStringLiteral(" saved on this device.");
}

// The exception's type picks the text, and rethrowing is how an exception_ptr gives up its type. A
// null pointer skips the rethrow, which would be undefined behaviour, and a foreign exception
// lands in the empty handler; both then take the step's fallback below.
QString viewerCaptureFailureMessage(ViewerCaptureStep step, const std::exception_ptr &error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const ViewerCaptureException &capture) {
    return capture.message();
  } catch (...) {
  }
  // The fallbacks for a snapshot and a stopped recording speak of a save that could not be
  // confirmed, because the file may exist in spite of the error. A failed start leaves no such
  // doubt, so its text is final.
  switch (step) {
    case ViewerCaptureStep::snapshot:
      return QStringLiteral("Quillfence could not confirm the snapshot save. Check Events before capturing again.");
    case ViewerCaptureStep::recordingStart: return QStringLiteral("The live recording could not be started.");
    case ViewerCaptureStep::recordingStop:
      return QStringLiteral("Quillfence could not confirm the recording save. Check Events before recording again.");
  }
  return {};
}

QString remoteCameraResultMessage(RemoteCameraControlStatus status, const QString &appliedMessage) {
  switch (status) {
    case RemoteCameraControlStatus::applied: return appliedMessage;
    case RemoteCameraControlStatus::rejected: return QStringLiteral("The camera no longer allows that remote control.");
    case RemoteCameraControlStatus::unsupported:
      return QStringLiteral("That control is not available on the active camera.");
    case RemoteCameraControlStatus::failed: return QStringLiteral("The camera could not apply that control.");
  }
  // Each listed status has returned by now, so this covers a value outside the enumeration.
  return QStringLiteral("The camera control could not be completed.");
}

// Covers requests that ended in an exception; a camera that answered, even with a refusal, goes
// through remoteCameraResultMessage(). A null error, a foreign exception type and an unlisted
// failure value all fall through to the general sentence at the end.
QString remoteCameraErrorMessage(const std::exception_ptr &error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const RemoteCameraControlException &control) {
    switch (control.failure()) {
      case RemoteCameraControlFailure::timeout:
        return QStringLiteral("The camera did not acknowledge the control in time.");
      case RemoteCameraControlFailure::capacity:
        return QStringLiteral("Wait for the current camera control to finish.");
      case RemoteCameraControlFailure::staleSession:
        return QStringLiteral("The live session changed before the control completed.");
      case RemoteCameraControlFailure::unsupported:
      case RemoteCameraControlFailure::unavailable:
        return QStringLiteral("The camera has not made that control available.");
      case RemoteCameraControlFailure::transport:
        return QStringLiteral("The camera control could not reach the paired device.");
      case RemoteCameraControlFailure::invalidCommandId:
        return QStringLiteral("Quillfence could not create a safe camera-control request.");
    }
  } catch (...) {
  }
  return QStringLiteral("The camera control could not be completed.");
}

QString remoteCameraQualityMessage(LiveVideoProfile profile) {
  return QStringLiteral("Camera quality ceiling set to ") + liveVideoProfileTitle(profile) +
         QStringLiteral(". Actual quality may adapt lower.");
}

// The factor is printed without decimals, so 2.0 gives "2×" and 2.4 gives "2×" as well. The text
// is built from the requested factor before the camera has answered.
QString remoteCameraSensorZoomMessage(double factor) {
  return QStringLiteral("Camera sensor zoom set to ") + QString::number(factor, 'f', 0) + QStringLiteral("×.");
}

QString remoteCameraTorchMessage(bool on) {
  return on ? QStringLiteral("Camera light turned on.") : QStringLiteral("Camera light turned off.");
}

LiveViewActions::LiveViewActions(PairedLiveViewSession *session, ViewerCaptureService *captureService,
                                 QString cameraLabel, QObject *parent)
    : QObject(parent), session_(session), captureService_(captureService), cameraLabel_(std::move(cameraLabel)) {
  // Signal to signal: a change of the capture state reaches this object's listeners as changed(),
  // so they can read captureState() again without knowing the service.
  if (captureService) connect(captureService, &ViewerCaptureService::stateChanged, this, &LiveViewActions::changed);
  // The camera's ceiling for this viewer lasts as long as the live session it was set in: the path
  // of that session may drop and come back (a Space view's session goes on meanwhile), but a new
  // session, a paired reconnect that opens the session afresh on both ends included, or an ended
  // one starts at the camera's own again, and so does a camera that no longer offers the control.
  if (session) {
    // With this object as context, the connection ends when it is destroyed. The handler reads
    // session_ afresh instead of capturing the raw constructor argument, since the session is not
    // owned here.
    connect(session, &PairedLiveViewSession::changed, this, [this] {
      if (!videoQualityCeiling_) return;
      const LivePeerController *controller = session_ ? session_->controller() : nullptr;
      // A missing controller counts as an ended session, so the ceiling goes then too.
      if (!controller || !ceilingSessionHolds(controller->state())) videoQualityCeiling_.reset();
    });
  }
}

// Both the id and the reconnect attempt must match, since a paired reconnect can raise the
// attempt. A ceiling stored at attempt 0 no longer holds once the state reports attempt 1, even
// under the same id. With both equal, the phase decides: a path being set up or recovered keeps
// the ceiling, an idle, ended or failed one drops it.
bool LiveViewActions::ceilingSessionHolds(const LivePeerState &state) const {
  if (state.sessionId != ceilingSessionId_ || state.reconnectAttempt != ceilingReconnectAttempt_) return false;
  switch (state.phase) {
    case LivePeerPhase::negotiating:
    case LivePeerPhase::connecting:
    case LivePeerPhase::reconnecting: return true;
    case LivePeerPhase::connected:
      // Until the capabilities are known, a missing control says nothing about the camera, so the
      // ceiling stays. Once they are known, it holds just while setVideoQuality is among them.
      return !state.remoteCameraControlCapabilitiesKnown ||
             state.availableRemoteCameraControls.contains(RemoteCameraControlCommand::setVideoQuality);
    case LivePeerPhase::idle:
    case LivePeerPhase::preparing:
    case LivePeerPhase::waitingForPeer:
    case LivePeerPhase::ended:
    case LivePeerPhase::error: return false;
  }
  return false;
}

ViewerCaptureState LiveViewActions::captureState() const {
  return captureService_ ? captureService_->state() : ViewerCaptureState{};
}

// An empty messenger means the screen's own message area, reached by the signal. The detached
// check comes first, so an action that finishes after detach() is silent on both ways.
void LiveViewActions::show(const Messenger &messenger, const QString &message) {
  if (detached_) return;
  if (messenger) {
    messenger(message);
  } else {
    emit messageShown(message);
  }
}

// The guard for takeSnapshot() and startRecording(), which dereference the service, session and
// controller right after it without a suspension in between. The pointers are tested before they
// are used, so the order of the terms matters.
bool LiveViewActions::canCapture() const {
  return !captureBusy_ && captureService_ && session_ && session_->controller() &&
         session_->controller()->remoteRenderer() && session_->hasLiveVideo();
}

QCoro::Task<bool> LiveViewActions::startTalking() {
  if (!session_ || session_->ending() || !session_->controller()) co_return false;
  try {
    auto starting = session_->controller()->startTalking();
    // The await stays inside the try block, so an exception raised while the talk is starting also
    // becomes false, not just one thrown by the call itself.
    co_return co_await std::move(starting);
  } catch (...) {
    co_return false;
  }
}

QCoro::Task<> LiveViewActions::stopTalking() {
  // Unlike startTalking(), this does not look at ending(): talk can still be stopped while the
  // view is closing.
  if (!session_ || !session_->controller()) co_return;
  try {
    auto stopping = session_->controller()->stopTalking();
    co_await std::move(stopping);
  } catch (...) {
    // The live state carries the talk failure.
  }
}

QCoro::Task<> LiveViewActions::toggleRemoteAudio(Messenger messenger) {
  if (!session_ || !session_->controller()) co_return;
  QPointer<LiveViewActions> self(this);
  // The controller may be destroyed while the change is awaited, so it is held weakly and tested
  // again before its state is read.
  QPointer<LivePeerController> controller = session_->controller();
  bool changed = false;
  try {
    // The target is the opposite of the mute state read at this moment; the controller's answer
    // tells whether the change took place.
    auto setting = controller->setRemoteAudioMuted(!controller->state().remoteAudioMuted);
    changed = co_await std::move(setting);
  } catch (...) {
    changed = false;
  }
  // A refusal and an exception are treated alike. If the remote audio has gone away meanwhile
  // there is nothing left to change, so no message appears.
  if (!changed && self && controller && controller->state().remoteAudioAvailable) {
    show(messenger, QStringLiteral("Remote audio could not be changed on this device."));
  }
}

QCoro::Task<> LiveViewActions::takeSnapshot(Messenger messenger) {
  // A press that cannot be served ends without a message; the busy flag set below is what turns
  // away a second press during a capture.
  if (!canCapture()) co_return;
  QPointer<LiveViewActions> self(this);
  // Raised before the first suspension. If it were set after the await, a second call could pass
  // canCapture() while the first is still running.
  captureBusy_ = true;
  emit changed();
  QString message;
  try {
    auto taking = captureService_->takeSnapshot(cameraLabel_, session_->controller()->remoteRenderer());
    message = savedViewerCaptureMessage(co_await std::move(taking));
  } catch (...) {
    message = viewerCaptureFailureMessage(ViewerCaptureStep::snapshot, std::current_exception());
  }
  // The await may have outlived this object. No member may be touched before this check, which is
  // why the text was built in a local variable.
  if (!self) co_return;
  show(messenger, message);
  captureBusy_ = false;
  emit changed();
}

QCoro::Task<> LiveViewActions::toggleRecording(Messenger messenger) {
  // Just the recording phase leads to a stop. In the other phases, starting and stopping included,
  // the press goes to startRecording(), where canCapture() and the service decide.
  if (captureState().recordingPhase == ViewerRecordingPhase::recording) {
    auto stopping = stopRecording(std::move(messenger));
    co_await std::move(stopping);
  } else {
    auto starting = startRecording(std::move(messenger));
    co_await std::move(starting);
  }
}

QCoro::Task<> LiveViewActions::startRecording(Messenger messenger) {
  if (!canCapture()) co_return;
  QPointer<LiveViewActions> self(this);
  captureBusy_ = true;
  emit changed();
  // Keeps the exception alive past its handler, so that the check for a destroyed object can come
  // before the report. A successful start gives no message; the recording phase shows it.
  std::exception_ptr failure;
  try {
    auto starting = captureService_->startRecording(cameraLabel_, session_->controller()->remoteRenderer());
    co_await std::move(starting);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) show(messenger, viewerCaptureFailureMessage(ViewerCaptureStep::recordingStart, failure));
  captureBusy_ = false;
  emit changed();
}

QCoro::Task<> LiveViewActions::stopRecording(Messenger messenger, bool silent) {
  // canCapture() is deliberately not asked: a recording must be stoppable after live video is lost
  // or while another step is busy. The phase check makes a repeated stop return quietly once the
  // service has left the recording phase.
  if (!captureService_ || captureService_->state().recordingPhase != ViewerRecordingPhase::recording) co_return;
  QPointer<LiveViewActions> self(this);
  captureBusy_ = true;
  emit changed();
  QString message;
  try {
    auto stopping = captureService_->stopRecording();
    message = savedViewerCaptureMessage(co_await std::move(stopping));
  } catch (...) {
    message = viewerCaptureFailureMessage(ViewerCaptureStep::recordingStop, std::current_exception());
  }
  if (!self) co_return;
  // A silent stop still builds its text and clears the busy flag; just the announcement is left
  // out.
  if (!silent) show(messenger, message);
  captureBusy_ = false;
  emit changed();
}

// Meant to be called on state changes as often as they come: without a running recording, or while
// the view stays connected and in the foreground, it does nothing.
void LiveViewActions::stopRecordingSilentlyIfLeaving(bool foreground) {
  if (!captureService_ || captureService_->state().recordingPhase != ViewerRecordingPhase::recording) return;
  // The null tests come before the calls that depend on them. A phase other than connected counts
  // as leaving, so a short reconnect ends the recording too.
  const bool leaving = !foreground || !session_ || session_->ending() || session_->hangUpIssued() ||
                       !session_->controller() || session_->controller()->state().phase != LivePeerPhase::connected;
  if (!leaving) return;
  // Started detached, since the caller does not wait. The empty messenger and the silent flag keep
  // the outcome out of the messages.
  SharedOperation<void>::start([this] { return runLiveViewActionQuietly(stopRecording({}, true)); });
}

// The common path of the four camera requests. A call made while another request runs, while the
// session is ending or after detach() returns false without a message. The request and its text
// are parameters by value, so they live in this frame across the await.
QCoro::Task<bool> LiveViewActions::runRemoteCameraAction(RemoteCameraRequest request, QString appliedMessage) {
  if (detached_ || !session_ || session_->ending() || remoteCameraActionBusy_) co_return false;
  QPointer<LiveViewActions> self(this);
  remoteCameraActionBusy_ = true;
  emit changed();
  QString message;
  bool applied = false;
  try {
    auto requesting = request();
    const RemoteCameraControlResult result = co_await std::move(requesting);
    message = remoteCameraResultMessage(result.status, appliedMessage);
    // A camera that answers with rejected, unsupported or failed gets here normally, without an
    // exception, and still yields false.
    applied = result.status == RemoteCameraControlStatus::applied;
  } catch (...) {
    message = remoteCameraErrorMessage(std::current_exception());
  }
  // When this object is gone the caller gets false, even if the camera applied the change.
  if (!self) co_return false;
  // The flag falls before changed() and the message, so a listener reacting to either may start
  // the next request.
  remoteCameraActionBusy_ = false;
  emit changed();
  show({}, message);
  co_return applied;
}

QCoro::Task<> LiveViewActions::switchRemoteCameraLens() {
  QPointer<LivePeerController> controller = session_ ? session_->controller() : nullptr;
  if (!controller) co_return;
  // The request holds the controller weakly by its own copy, not through session_.
  auto running = runRemoteCameraAction([controller] { return controller->switchRemoteCameraLens(); },
                                       QStringLiteral("Camera lens switched."));
  co_await std::move(running);
}

QCoro::Task<> LiveViewActions::setRemoteCameraTorch(bool on) {
  QPointer<LivePeerController> controller = session_ ? session_->controller() : nullptr;
  if (!controller) co_return;
  auto running = runRemoteCameraAction([controller, on] { return controller->setRemoteCameraTorch(on); },
                                       remoteCameraTorchMessage(on));
  co_await std::move(running);
}

QCoro::Task<> LiveViewActions::setRemoteCameraSensorZoom(double factor) {
  QPointer<LivePeerController> controller = session_ ? session_->controller() : nullptr;
  if (!controller) co_return;
  auto running = runRemoteCameraAction([controller, factor] { return controller->setRemoteCameraSensorZoom(factor); },
                                       remoteCameraSensorZoomMessage(factor));
  co_await std::move(running);
}

QCoro::Task<> LiveViewActions::setRemoteCameraVideoQuality(LiveVideoProfile profile) {
  QPointer<LivePeerController> controller = session_ ? session_->controller() : nullptr;
  if (!controller) co_return;
  QPointer<LiveViewActions> self(this);
  auto running =
      runRemoteCameraAction([controller, profile] { return controller->setRemoteCameraVideoQuality(profile); },
                            remoteCameraQualityMessage(profile));
  const bool applied = co_await std::move(running);
  // The answer may arrive after the path dropped or the controller went. Without a connected
  // session to tie it to, the ceiling is not recorded.
  if (!self || !applied || !controller || controller->state().phase != LivePeerPhase::connected) co_return;
  videoQualityCeiling_ = profile;
  // Id and attempt are stored along with the profile, because ceilingSessionHolds() compares
  // exactly these two with later states.
  ceilingSessionId_ = controller->state().sessionId;
  ceilingReconnectAttempt_ = controller->state().reconnectAttempt;
  emit changed();
}

ViewerControlsActions LiveViewActions::controlActions() {
  // Each action runs detached; its outcome arrives as state and messages.
  QPointer<LiveViewActions> self(this);
  // Builds a callback without arguments from a function that starts a task. The callbacks hold
  // this object weakly, so one called after its destruction does nothing. The continuation accepts
  // any arguments, because some of the tasks yield a bool and others nothing.
  const auto run = [self](auto start) {
    return [self, start] {
      if (self) QCoro::connect(start(self.data()), self.data(), [](auto &&...) {});
    };
  };
  ViewerControlsActions actions;
  actions.retry = run([](LiveViewActions *a) { return a->session_->retry(); });
  actions.endLiveView = run([](LiveViewActions *a) { return a->session_->endLiveView(); });
  actions.startTalking = run([](LiveViewActions *a) { return a->startTalking(); });
  actions.stopTalking = run([](LiveViewActions *a) { return a->stopTalking(); });
  actions.takeSnapshot = run([](LiveViewActions *a) { return a->takeSnapshot(); });
  actions.toggleRecording = run([](LiveViewActions *a) { return a->toggleRecording(); });
  actions.toggleRemoteAudio = run([](LiveViewActions *a) { return a->toggleRemoteAudio(); });
  actions.switchLens = run([](LiveViewActions *a) { return a->switchRemoteCameraLens(); });
  // The three actions that carry a value cannot use the helper above, whose callbacks take no
  // argument. Their tasks yield nothing, so an empty continuation fits.
  actions.setTorch = [self](bool on) {
    if (self) QCoro::connect(self->setRemoteCameraTorch(on), self.data(), [] {});
  };
  actions.setSensorZoom = [self](double factor) {
    if (self) QCoro::connect(self->setRemoteCameraSensorZoom(factor), self.data(), [] {});
  };
  actions.setVideoQuality = [self](LiveVideoProfile profile) {
    if (self) QCoro::connect(self->setRemoteCameraVideoQuality(profile), self.data(), [] {});
  };
  return actions;
}

void LiveViewActions::detach() {
  // Set before the disposal starts, so a capture that ends because of it is no longer announced.
  // changed() is not held back by this flag.
  detached_ = true;
  // The lambda takes its own copy of the weak service pointer, so the operation does not depend on
  // this object.
  if (captureService_) SharedOperation<void>::start([service = captureService_] { return service->dispose(); });
}

}  // namespace qf
