/*
 * Moves the live video into a picture-in-picture window, but just behind a fence: remote audio
 * under a privacy hold, talk stopped and no recording running. Entry prepares the fence, checks it
 * again right before the native window opens, and afterwards each relevant change enforces it anew
 * while the window owns the video; if it cannot be kept, the session is hung up. Taking the hold
 * opens a period of custody, and a restore lifts the hold once the window has let go and the
 * application is active. Preparation, enforcement, restore and release are shared operations, so
 * concurrent callers join the running one.
 */
#include "presentation/live_view/paired_live_picture_in_picture.h"

#include "media/capture_viewer/viewer_capture_ports.h"
#include "webrtc/channel/rtc_video_renderer.h"

#include <QElapsedTimer>
#include <QTimer>

#include <QCoroTimer>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qf {
namespace {

using namespace std::chrono_literals;
using FenceResult = PictureInPictureMediaFenceResult;

// Shown for each fence result that is neither safe nor failed, so waiting for the peer reads the
// same as a pending change.
const QString kFencePendingMessage =
    QStringLiteral("Picture-in-picture is available after current media changes finish.");
const QString kFenceFailedMessage =
    QStringLiteral("Picture-in-picture could not safely stop Talk, recording, and audio.");
const QString kEntryFailedMessage = QStringLiteral("Picture-in-picture could not start on this device.");
const QString kRetryFailedMessage = QStringLiteral("Picture-in-picture is still unavailable on this device.");

// The live view changed between the fence and the native entry.
class PictureInPictureEntryChanged : public std::logic_error {
 public:
  // Thrown by checkBeforeNativeEntry() from within the controller's enter(), to stop an entry
  // whose conditions no longer hold.
  PictureInPictureEntryChanged() : std::logic_error("The live view changed before PiP entry.") {}
};

// Asking for permission and stopping count as well as active talk, because the microphone is not
// proven silent in either.
bool talkInMotion(LiveTalkPhase phase) {
  return phase == LiveTalkPhase::active || phase == LiveTalkPhase::requestingPermission ||
         phase == LiveTalkPhase::stopping;
}

// Wider than the single phase performFence() can stop: starting, stopping and cancelling must run
// out by themselves, and until then the fence is not closed.
bool recordingInMotion(ViewerRecordingPhase phase) {
  return phase == ViewerRecordingPhase::recording || phase == ViewerRecordingPhase::starting ||
         phase == ViewerRecordingPhase::stopping || phase == ViewerRecordingPhase::cancelling;
}

// Parameters, not captures: they live in the coroutine's frame for as long as it runs.
QCoro::Task<bool> setPrivacyHold(QPointer<LivePeerController> live, bool hold) {
  // Throwing, not answering false, makes the operation count as failed, so a vanished controller
  // cannot be mistaken for one that replied.
  if (!live) throw std::logic_error("The live session is gone.");
  auto setting = live->setRemoteAudioPrivacyHold(hold);
  co_return co_await std::move(setting);
}

// Goes to the controller directly. LiveViewActions::stopTalking() swallows errors, while here a
// failure has to reach the operation so that the fence fails.
QCoro::Task<> stopTalk(QPointer<LivePeerController> live) {
  if (!live) co_return;
  auto stopping = live->stopTalking();
  co_await std::move(stopping);
}

// stopRecording() turns its failures into text and does not throw them, so a clean end here does
// not prove that the recording stopped. performFence() therefore reads the phase again afterwards.
QCoro::Task<> stopRecordingSilently(QPointer<LiveViewActions> actions) {
  if (!actions) co_return;
  auto stopping = actions->stopRecording({}, true);
  co_await std::move(stopping);
}

QCoro::Task<> hangUpQuietly(QPointer<PairedLiveViewSession> session) {
  if (!session) co_return;
  try {
    auto hangingUp = session->hangUpOnce();
    co_await std::move(hangingUp);
  } catch (...) {
    // Hanging up is the last resort; the live state shows how it ended.
  }
}

QCoro::Task<> closeQuietly(QPointer<LiveViewPictureInPictureController> controller) {
  if (!controller) co_return;
  auto closing = controller->close();
  co_await std::move(closing);
}

// The window may still show the video: the controller goes once the window has been released.
QCoro::Task<> closeThenDispose(std::unique_ptr<LiveViewPictureInPictureController> controller) {
  // The coroutine's frame owns the controller, which keeps it alive during the close even though
  // the object that created it may be gone.
  auto closing = controller->close();
  co_await std::move(closing);
  controller->dispose();
}

QCoro::Task<> nextTurn() {
  // A sleep of zero returns through the event loop, which gives events and timers already queued a
  // chance to run first.
  auto turn = QCoro::sleepFor(0ms);
  co_await std::move(turn);
}

// True when the operation settled in time and without failure.
template <typename T>
QCoro::Task<bool> settledCleanly(SharedOperation<T> operation, std::chrono::milliseconds bound) {
  auto waiting = settledWithin(operation, bound);
  if (co_await std::move(waiting)) co_return false;
  co_return operation.succeeded();
}

}  // namespace

QSize pictureInPictureAspect(int width, int height, int quarterTurns) {
  double w = width;
  double h = height;
  // A renderer without a frame yet reports no usable size; 16:9 stands in for it.
  if (width < 1 || height < 1) {
    w = 16;
    h = 9;
  }
  // An odd number of quarter turns swaps the sides. The test is against zero because -1 % 2 is -1
  // in C++, so turns to the left work too.
  if (quarterTurns % 2 != 0) std::swap(w, h);
  // The ratio is kept between 1:2 and 2:1, and the shorter side becomes 1000. 1920 by 1080 gives
  // 1.778 and so 1778 by 1000; with one quarter turn it is 0.5625, giving 1000 by 1778. 3000 by
  // 1000 is cut to 2, giving 2000 by 1000.
  const double ratio = std::clamp(w / h, 0.5, 2.0);
  if (ratio >= 1) return {static_cast<int>(std::lround(ratio * 1000)), 1000};
  return {1000, static_cast<int>(std::lround(1000 / ratio))};
}

PairedLivePictureInPicture::PairedLivePictureInPicture(PairedLiveViewSession *session, LiveViewActions *actions,
                                                       PairedLivePictureInPictureOptions options, Host host,
                                                       QObject *parent)
    : QObject(parent), session_(session), actions_(actions), options_(std::move(options)), host_(std::move(host)) {
  // When disabled, controller_ stays null, and the methods that use it test for that.
  if (!options_.enabled) return;
  // A controller from the options stays with its owner; one made here is held by ownedController_.
  // dispose() treats the two differently.
  controller_ = options_.controller;
  if (!controller_) {
    ownedController_ = std::make_unique<LiveViewPictureInPictureController>();
    controller_ = ownedController_.get();
  }
  connect(controller_, &LiveViewPictureInPictureController::stateChanged, this,
          &PairedLivePictureInPicture::handleControllerChanged);
  // On the next turn: the screen that owns this finishes building before the first state arrives.
  QTimer::singleShot(0, this, [this] {
    // Both pointers are weak, since initializing may outlast this object as well as the
    // controller.
    SharedOperation<void>::start([self = QPointer<PairedLivePictureInPicture>(this), controller = controller_] {
      return initializeThenApply(self, controller);
    });
  });
}

QCoro::Task<> PairedLivePictureInPicture::initializeThenApply(QPointer<PairedLivePictureInPicture> self,
                                                              QPointer<LiveViewPictureInPictureController> controller) {
  if (!controller) co_return;
  try {
    auto initializing = controller->initialize();
    co_await std::move(initializing);
  } catch (...) {
  }
  // Applied after a failed initialization too: the failure is read from the controller's state,
  // which decides whether the button offers a retry.
  if (self) self->scheduleStateApplication();
}

// Harmless after an explicit dispose(), which does its work once.
PairedLivePictureInPicture::~PairedLivePictureInPicture() { dispose(); }

LivePeerController *PairedLivePictureInPicture::live() const { return session_ ? session_->controller() : nullptr; }

// Asking for the hold is not enough; the controller must also report it as enforced.
bool PairedLivePictureInPicture::holdInForce() const {
  LivePeerController *controller = live();
  return controller && controller->remoteAudioPrivacyHold() && controller->remoteAudioPrivacyHoldEnforced();
}

bool PairedLivePictureInPicture::resumed() const {
  // A host that gives no lifecycle state counts as active.
  return !host_.lifecycleState || host_.lifecycleState() == Qt::ApplicationActive;
}

bool PairedLivePictureInPicture::liveVideoFor(const std::optional<QString> &sessionId) const {
  LivePeerController *controller = live();
  // An empty id must be refused here, because two empty optionals compare equal and a session
  // without an id would otherwise match.
  if (!controller || !sessionId) return false;
  const LivePeerState &state = controller->state();
  return state.sessionId == sessionId && state.phase == LivePeerPhase::connected && state.remoteVideoAvailable;
}

// A pure check that changes nothing, so it can be repeated at each point where the state may have
// moved. The remembered confirmation is not trusted alone: the hold must still be in force now.
// Audio that is not muted passes just when none is available.
bool PairedLivePictureInPicture::fenced(const QString &sessionId) const {
  LivePeerController *controller = live();
  if (disposed_ || !controller) return false;
  const LivePeerState &state = controller->state();
  const ViewerRecordingPhase recording =
      actions_ ? actions_->captureState().recordingPhase : ViewerRecordingPhase::idle;
  return state.sessionId == sessionId && !talkInMotion(state.talkPhase) && holdConfirmed_ && holdInForce() &&
         !state.remoteAudioControlInProgress && (state.remoteAudioMuted || !state.remoteAudioAvailable) &&
         !recordingInMotion(recording);
}

// ---- the button ----

bool PairedLivePictureInPicture::canEnter() const {
  if (disposed_ || !options_.enabled || !session_ || session_->ending()) return false;
  // A restore is about to lift the very hold an entry needs, so the two exclude each other.
  // entering_ turns away a second press.
  if (!controller_ || !controller_->canEnter() || entering_ || restore_) return false;
  if (host_.focusModeOpen && host_.focusModeOpen()) return false;
  // A step in progress blocks the entry, but a recording that simply runs does not: captureBusy()
  // is false by then, and the fence stops the recording.
  if (actions_ && (actions_->captureBusy() || actions_->remoteCameraActionBusy())) return false;
  return session_->hasLiveVideo() && live()->remoteRenderer();
}

bool PairedLivePictureInPicture::canRetry() const {
  if (disposed_ || retrying_ || !options_.enabled || !controller_) return false;
  // Being unavailable is not enough: without a recorded failure there is nothing a new
  // initialization is offered for.
  return controller_->state().phase == LiveViewPictureInPicturePhase::unavailable &&
         controller_->state().lastFailure.has_value();
}

bool PairedLivePictureInPicture::buttonShown() const {
  if (!controller_) return false;
  return controller_->state().available() || (options_.enabled && controller_->state().lastFailure.has_value());
}

bool PairedLivePictureInPicture::buttonBusy() const {
  return retrying_ || entering_ || (controller_ && controller_->entering());
}

QCoro::Task<> PairedLivePictureInPicture::handleButton() {
  // One button with two meanings: entry when possible, otherwise a new initialization after a
  // failure, otherwise nothing.
  if (canEnter()) {
    auto entering = enter();
    co_await std::move(entering);
    co_return;
  }
  if (!canRetry()) co_return;
  QPointer<PairedLivePictureInPicture> self(this);
  QPointer<LiveViewPictureInPictureController> controller = controller_;
  // Makes canRetry() false, so a second press during the initialization does nothing. It is
  // lowered after the await even when this object has been disposed meanwhile.
  retrying_ = true;
  emit changed();
  bool available = false;
  try {
    auto initializing = controller->initialize();
    available = co_await std::move(initializing);
  } catch (...) {
  }
  if (!self) co_return;
  retrying_ = false;
  if (disposed_) co_return;
  emit changed();
  // An exception leaves available at false, so it ends in the same message as a plain refusal.
  if (!available) emit messageShown(kRetryFailedMessage);
}

void PairedLivePictureInPicture::pressButton() {
  // Nobody awaits a press. The weak pointer lets pressQuietly() find out that the object has gone
  // before it touches a member.
  SharedOperation<void>::start([self = QPointer<PairedLivePictureInPicture>(this)] { return pressQuietly(self); });
}

QCoro::Task<> PairedLivePictureInPicture::pressQuietly(QPointer<PairedLivePictureInPicture> self) {
  if (!self) co_return;
  try {
    auto pressing = self->handleButton();
    co_await std::move(pressing);
  } catch (...) {
    // Every outcome is on the screen already.
  }
}

// ---- entry ----

QCoro::Task<> PairedLivePictureInPicture::enter() {
  if (!canEnter() || !controller_) co_return;
  QPointer<PairedLivePictureInPicture> self(this);
  entering_ = true;
  emit changed();
  // Held back until the cleanup below has run, so that a failed entry also clears entering_ and
  // gives the audio back before the error goes on to the caller.
  std::exception_ptr error;
  try {
    auto steps = enterSteps();
    co_await std::move(steps);
  } catch (...) {
    error = std::current_exception();
  }
  if (self) {
    entering_ = false;
    if (!disposed_) emit changed();
    // The fence may have muted the audio although the window did not take the video. entering_
    // must be false by now, because performRestore() returns early while it is set.
    if (!ownsVideo() && restorePending_) {
      auto restoring = restoreRemoteAudio();
      co_await std::move(restoring);
    }
  }
  if (error) std::rethrow_exception(error);
}

QSize PairedLivePictureInPicture::aspect() const {
  RTCVideoRenderer *renderer = live() ? live()->remoteRenderer() : nullptr;
  const int turns = host_.quarterTurns ? host_.quarterTurns() : 0;
  // Without a renderer the size is zero by zero, which becomes 16:9 before the rotation is
  // applied.
  return pictureInPictureAspect(renderer ? renderer->videoWidth() : 0, renderer ? renderer->videoHeight() : 0, turns);
}

QCoro::Task<> PairedLivePictureInPicture::enterSteps() {
  QPointer<PairedLivePictureInPicture> self(this);
  auto preparing = prepareFence();
  const FenceResult result = co_await std::move(preparing);
  if (!self || disposed_) co_return;
  if (result != FenceResult::safe) {
    emit messageShown(result == FenceResult::failed ? kFenceFailedMessage : kFencePendingMessage);
    co_return;
  }
  // Taken after the fence, and handed to the check as a copy, so the final test is made against
  // this session and not whichever is current by then.
  const std::optional<QString> sessionId = live() ? live()->state().sessionId : std::nullopt;
  if (!liveVideoFor(sessionId)) co_return;
  const QSize dimensions = aspect();
  QPointer<LiveViewPictureInPictureController> controller = controller_;
  // The controller gets the last check as a callback, because the state can change again between
  // this call and the opening of the native window.
  auto entering = controller->enter(dimensions.width(), dimensions.height(),
                                    [self, id = *sessionId] { return checkBeforeNativeEntry(self, id); });
  const bool entered = co_await std::move(entering);
  if (!self || disposed_) co_return;
  if (!entered) emit messageShown(kEntryFailedMessage);
}

QCoro::Task<> PairedLivePictureInPicture::checkBeforeNativeEntry(QPointer<PairedLivePictureInPicture> self,
                                                                 QString sessionId) {
  // The video-only surface must have been drawn before the window takes the video.
  if (self && self->host_.drawFrame) self->host_.drawFrame();
  auto turn = nextTurn();
  // The wait that gives the drawing its turn also lets other events in, so the live video and the
  // fence are both tested after it, not before. A failed test throws, which is how the entry is
  // stopped from inside the controller.
  co_await std::move(turn);
  if (!self || self->disposed_ || !self->liveVideoFor(sessionId) || !self->fenced(sessionId)) {
    throw PictureInPictureEntryChanged();
  }
}

// ---- the fence ----

QCoro::Task<FenceResult> PairedLivePictureInPicture::prepareFence() {
  SharedOperation<FenceResult> operation;
  // An entry and an enforcement may ask at the same time. The later caller joins the running
  // preparation, so the hold and the stops are not requested twice.
  if (preparation_) {
    operation = *preparation_;
  } else {
    // Stored before it is run, because runPreparation() recognises its own operation by comparing
    // with this member.
    preparation_ = operation;
    operation.run([this, operation] { return runPreparation(operation); });
  }
  auto result = operation.result();
  co_return co_await std::move(result);
}

QCoro::Task<FenceResult> PairedLivePictureInPicture::runPreparation(SharedOperation<FenceResult> operation) {
  QPointer<PairedLivePictureInPicture> self(this);
  // The work begins on a later turn, so it does not run inside the signal handler that asked for
  // it.
  auto turn = nextTurn();
  co_await std::move(turn);
  FenceResult result = FenceResult::failed;
  if (self) {
    try {
      auto fencing = performFence();
      result = co_await std::move(fencing);
    } catch (...) {
      result = FenceResult::failed;
    }
  }
  // Cleared just when it is still the same operation, so that a late finisher does not remove a
  // newer one. Errors have become failed above, so the callers get a result in either case.
  if (self && preparation_ && preparation_->sameAs(operation)) preparation_.reset();
  co_return result;
}

QCoro::Task<FenceResult> PairedLivePictureInPicture::performFence() {
  QPointer<PairedLivePictureInPicture> self(this);
  // A release still under way is lifting the hold. With the window already owning the video that
  // is a failure at once; otherwise the fence waits for it to end before taking the hold again.
  if (release_) {
    if (ownsVideo()) co_return FenceResult::failed;
    auto waiting = settledCleanly(*release_, kMediaWait);
    if (!co_await std::move(waiting) || !self) co_return FenceResult::failed;
  }
  // performRestore() waits for a running preparation in its turn, so the two can be waiting for
  // each other; the bound is what ends that.
  if (restore_) {
    if (ownsVideo() && restorePending_) co_return FenceResult::failed;
    auto waiting = settledCleanly(*restore_, kMediaWait);
    if (!co_await std::move(waiting) || !self) co_return FenceResult::failed;
  }
  if (disposed_ || !live() || !live()->state().sessionId) co_return FenceResult::failed;
  const QString sessionId = *live()->state().sessionId;
  // Custody belongs to one session. If an earlier one was not settled, its record of the audio
  // must not be reused for a new session.
  if (custodySessionId_ && *custodySessionId_ != sessionId) co_return FenceResult::failed;

  if (!holdConfirmed_ || !holdInForce()) {
    // The audio setting is noted once, before the hold mutes it. A second attempt under the same
    // custody would find it muted and would forget that the user had it audible.
    if (!restorePending_) {
      restorePending_ = true;
      wasAudible_ = !live()->state().remoteAudioMuted;
      custodySessionId_ = sessionId;
      // Makes a restore that is still awaiting its release outdated, so it cannot end the custody
      // begun here.
      ++restoreGeneration_;
    }
    if (holdInForce()) {
      holdConfirmed_ = true;
    } else if (live()->remoteAudioPrivacyHold() && live()->state().phase != LivePeerPhase::connected) {
      // The hold has been asked for but cannot be confirmed while the path is down. An enforcement
      // accepts this result for now, an entry does not.
      co_return FenceResult::waitingForPeer;
    } else {
      auto hold = SharedOperation<bool>::start(
          [controller = QPointer<LivePeerController>(live())] { return setPrivacyHold(controller, true); });
      auto waiting = settledCleanly(hold, kMediaWait);
      if (!co_await std::move(waiting) || !self || disposed_) co_return FenceResult::failed;
      // Settling cleanly says just that nothing was thrown; the answer itself may still be a
      // refusal.
      auto answer = hold.result();
      if (!co_await std::move(answer) || !self) co_return FenceResult::failed;
      // The answer alone is not enough. The session may have changed during the wait, and the
      // controller's own state must show both the hold and the mute.
      if (!live() || live()->state().sessionId != sessionId || !holdInForce() || !live()->state().remoteAudioMuted) {
        co_return FenceResult::failed;
      }
      holdConfirmed_ = true;
    }
  }

  // Talk and recording stop together, each within its own bound.
  std::optional<SharedOperation<void>> talk;
  std::optional<SharedOperation<void>> recording;
  if (talkInMotion(live()->state().talkPhase)) {
    talk = SharedOperation<void>::start(
        [controller = QPointer<LivePeerController>(live())] { return stopTalk(controller); });
  }
  // Just a running recording can be stopped here; one that is starting or ending is reported below
  // as a pending transition.
  if (actions_ && actions_->captureState().recordingPhase == ViewerRecordingPhase::recording) {
    recording = SharedOperation<void>::start([actions = actions_] { return stopRecordingSilently(actions); });
  }
  QElapsedTimer elapsed;
  elapsed.start();
  if (talk) {
    auto waiting = settledCleanly(*talk, kMediaWait);
    if (!co_await std::move(waiting) || !self) co_return FenceResult::failed;
  }
  if (recording) {
    // The clock started when both stops were under way, so the recording gets what talk left over.
    // If talk took 300 ms, 300 ms are taken off kRecordingWait, and the result does not fall below
    // zero.
    const auto left = std::max(0ms, kRecordingWait - std::chrono::milliseconds(elapsed.elapsed()));
    auto waiting = settledCleanly(*recording, left);
    if (!co_await std::move(waiting) || !self) co_return FenceResult::failed;
  }
  if (disposed_ || !live()) co_return FenceResult::failed;

  const LivePeerState &state = live()->state();
  if (state.sessionId != sessionId) co_return FenceResult::failed;
  const ViewerRecordingPhase recordingPhase =
      actions_ ? actions_->captureState().recordingPhase : ViewerRecordingPhase::idle;
  // These phases end by themselves, so the result invites another attempt. Talk that is active
  // again, or a recording that still runs, is not among them and fails in fenced() below.
  if (state.talkPhase == LiveTalkPhase::requestingPermission || state.talkPhase == LiveTalkPhase::stopping ||
      state.remoteAudioControlInProgress || recordingPhase == ViewerRecordingPhase::starting ||
      recordingPhase == ViewerRecordingPhase::stopping || recordingPhase == ViewerRecordingPhase::cancelling) {
    co_return FenceResult::pendingTransition;
  }
  if (!fenced(sessionId)) co_return FenceResult::failed;
  // Once more after the loop had a turn: a change queued behind this check must not slip through.
  auto turn = nextTurn();
  co_await std::move(turn);
  if (!self || !fenced(sessionId)) co_return FenceResult::failed;
  co_return FenceResult::safe;
}

QCoro::Task<> PairedLivePictureInPicture::enforceFence() {
  // Raised even when the caller joins a running enforcement: the loop there sees the new number
  // and examines the changed state again.
  ++enforcementGeneration_;
  SharedOperation<void> operation;
  if (enforcement_) {
    operation = *enforcement_;
  } else {
    enforcement_ = operation;
    operation.run([this, operation] { return runEnforcement(operation); });
  }
  auto result = operation.result();
  co_await std::move(result);
}

QCoro::Task<> PairedLivePictureInPicture::runEnforcement(SharedOperation<void> operation) {
  QPointer<PairedLivePictureInPicture> self(this);
  auto turn = nextTurn();
  co_await std::move(turn);
  if (!self) co_return;
  bool settled = false;
  try {
    int pendingAttempts = 0;
    int generationRestarts = 0;
    // Two separate limits: one for transitions that do not finish, one for changes that keep
    // arriving. The restart limit is inclusive, so with a limit of 2 the third restart ends the
    // loop. Leaving the loop this way counts as not settled.
    while (pendingAttempts < kMaxPendingAttempts && generationRestarts <= kMaxGenerationRestarts) {
      // Once the window no longer owns the video there is nothing to enforce, so this is a regular
      // end.
      if (!self || disposed_ || !ownsVideo()) {
        settled = true;
        break;
      }
      const int generation = enforcementGeneration_;
      auto preparing = prepareFence();
      const FenceResult result = co_await std::move(preparing);
      if (!self) co_return;
      // Something changed while the fence was being prepared, so the result, good or bad,
      // describes an older state and is dropped.
      if (generation != enforcementGeneration_) {
        ++generationRestarts;
        continue;
      }
      // While the path is down the hold stays requested. The next live state change starts a new
      // enforcement through handleLiveStateChanged().
      if (result == FenceResult::safe || result == FenceResult::waitingForPeer) {
        settled = true;
        break;
      }
      if (result == FenceResult::failed) break;
      if (++pendingAttempts >= kMaxPendingAttempts) break;
      auto pause = QCoro::sleepFor(kPendingRetryPause);
      co_await std::move(pause);
      if (!self) co_return;
    }
  } catch (...) {
    settled = false;
  }
  if (!self) co_return;
  // Ownership is asked once more, because a window that closed during the last attempt must not
  // cost the user the session.
  if (!settled && ownsVideo() && !disposed_) failClosed();
  if (enforcement_ && enforcement_->sameAs(operation)) enforcement_.reset();
}

void PairedLivePictureInPicture::failClosed() {
  // The session ends rather than let the window show a session whose audio or microphone is not
  // proven silent.
  SharedOperation<void>::start([session = session_] { return hangUpQuietly(session); });
}

// ---- the restore ----

QCoro::Task<> PairedLivePictureInPicture::restoreRemoteAudio() {
  SharedOperation<void> operation;
  // Several triggers can ask for the restore: visibility, a live state, a settled release, a
  // failed entry. They share one run.
  if (restore_) {
    operation = *restore_;
  } else {
    restore_ = operation;
    operation.run([this, operation] { return runRestore(operation); });
  }
  auto result = operation.result();
  co_await std::move(result);
}

QCoro::Task<> PairedLivePictureInPicture::runRestore(SharedOperation<void> operation) {
  QPointer<PairedLivePictureInPicture> self(this);
  // Put off by a turn so that the handlers of the change that triggered it have finished before
  // the state is judged.
  auto turn = nextTurn();
  co_await std::move(turn);
  if (!self) co_return;
  try {
    auto restoring = performRestore();
    co_await std::move(restoring);
  } catch (...) {
    // Custody stays; a later trigger tries again.
  }
  if (!self) co_return;
  // Cleared before changed(), since canEnter() refuses while a restore is present and listeners
  // ask it again on that signal.
  if (restore_ && restore_->sameAs(operation)) restore_.reset();
  if (!disposed_) emit changed();
}

QCoro::Task<> PairedLivePictureInPicture::performRestore() {
  QPointer<PairedLivePictureInPicture> self(this);
  if (!restorePending_) co_return;
  // Lifting the hold under a preparation or an enforcement would break what it is establishing, so
  // both must settle first. If either does not, custody stays as it is.
  if (preparation_) {
    auto waiting = settledCleanly(*preparation_, kRecordingWait);
    if (!co_await std::move(waiting) || !self) co_return;
  }
  if (enforcement_) {
    auto waiting = settledCleanly(*enforcement_, kRecordingWait);
    if (!co_await std::move(waiting) || !self) co_return;
  }
  // While an entry is running, the window has the video or the application is not active, the
  // audio stays muted. Custody remains, so a later trigger can try again.
  if (entering_ || ownsVideo() || !resumed()) co_return;
  // Each attempt has its own number; a newer fence, an ownership change or dispose() raises it and
  // thereby outdates this attempt.
  const int generation = ++restoreGeneration_;
  if (disposed_ || !custodySessionId_) co_return;
  const SharedOperation<bool> release = startRelease();
  auto waiting = settledCleanly(release, kMediaWait);
  if (!co_await std::move(waiting) || !self || disposed_) co_return;
  auto answer = release.result();
  const bool released = co_await std::move(answer);
  if (!self || disposed_) co_return;
  LivePeerController *controller = live();
  // The release was awaited, so ownership, activity and the generation are all asked again. An
  // attempt overtaken meanwhile must leave the custody to its successor.
  if (generation != restoreGeneration_ || ownsVideo() || !resumed() || !released) co_return;
  // A hold that is still requested means the audio has not been given back, whatever the answer
  // was.
  if (controller && controller->remoteAudioPrivacyHold()) co_return;
  if (controller) {
    const LivePeerState &state = controller->state();
    // The audio the user left audible did not come back: keep custody for the next trigger.
    if (state.sessionId == custodySessionId_ && wasAudible_ && state.remoteAudioAvailable && state.remoteAudioMuted) {
      co_return;
    }
  }
  endCustody();
}

SharedOperation<bool> PairedLivePictureInPicture::startRelease() {
  // It may settle at once, and then it is no longer release_ when this returns.
  SharedOperation<bool> release;
  // Stored before the operation runs, so that releaseSettled() can recognise it even when it
  // settles at once.
  release_ = release;
  QPointer<PairedLivePictureInPicture> self(this);
  release.run([controller = QPointer<LivePeerController>(live())] { return setPrivacyHold(controller, false); },
              [self, release](bool) {
                if (self) self->releaseSettled(release);
              });
  return release;
}

void PairedLivePictureInPicture::releaseSettled(const SharedOperation<bool> &release) {
  // A release that has since been replaced must not clear the newer one or act for it.
  if (!release_ || !release_->sameAs(release)) return;
  release_.reset();
  if (disposed_) return;
  if (ownsVideo()) {
    // The hold was lifted while the window took the video.
    failClosed();
    return;
  }
  // The restore that started this release may have stopped waiting. A new request continues the
  // work, or joins that restore if it is still running.
  if (restorePending_ && resumed()) requestRestore();
}

// Forgets the record of the custody without touching the hold itself, so it belongs after a
// confirmed release or at the end of this object's life.
void PairedLivePictureInPicture::endCustody() {
  restorePending_ = false;
  holdConfirmed_ = false;
  wasAudible_ = false;
  custodySessionId_.reset();
}

void PairedLivePictureInPicture::requestEnforcement() {
  SharedOperation<void>::start([this] { return enforceFence(); });
}

void PairedLivePictureInPicture::requestRestore() {
  SharedOperation<void>::start([this] { return restoreRemoteAudio(); });
}

// ---- changes, visibility and the route ----

void PairedLivePictureInPicture::handleControllerChanged() {
  if (disposed_ || !controller_) return;
  // Comparing with the last reported value makes onChanged a report of transitions, while the rest
  // of this method runs on each state change.
  const bool owned = ownsVideo();
  if (owned != ownedReported_) {
    ownedReported_ = owned;
    if (options_.onChanged) options_.onChanged(owned);
  }
  if (owned) {
    if (controller_->active()) routeExitRequested_ = false;
    if (host_.closeFocusMode) host_.closeFocusMode();
    if (host_.clearMessages) host_.clearMessages();
    // The window has the video, so a restore that still awaits its release must not complete.
    ++restoreGeneration_;
    // A release under way during custody may lift the hold at any moment while the window shows
    // the video, so the session is ended without waiting for its answer.
    if (restorePending_ && release_) failClosed();
    requestEnforcement();
  } else {
    if (host_.applyLifecycleVisibility) host_.applyLifecycleVisibility();
    // The exit waits for a later turn, so that the owner does not leave the route while this state
    // change is still being handled.
    if (routeExitRequested_) QTimer::singleShot(0, this, [this] { completeRouteExit(); });
  }
  emit changed();
}

void PairedLivePictureInPicture::scheduleStateApplication() {
  QTimer::singleShot(0, this, [this, controller = controller_] {
    // The controller is compared as well, so a late turn does not apply the state of one that has
    // gone or been replaced.
    if (!disposed_ && controller && controller == controller_) handleControllerChanged();
  });
}

void PairedLivePictureInPicture::handleLiveStateChanged() {
  if (disposed_) return;
  // The live state drives both directions: with the window up it may have broken the fence, and
  // without it a custody left over from a failed restore gets another try.
  if (ownsVideo()) {
    requestEnforcement();
  } else if (restorePending_ && !entering_ && resumed()) {
    requestRestore();
  }
}

void PairedLivePictureInPicture::handleCaptureStateChanged() {
  if (!disposed_ && ownsVideo()) requestEnforcement();
}

void PairedLivePictureInPicture::handleVisibility(LiveViewVisibility visibility, bool reconcile) {
  if (disposed_) return;
  if (visibility == LiveViewVisibility::pictureInPicture) {
    requestEnforcement();
  } else if (visibility == LiveViewVisibility::foreground) {
    // After a return to the foreground the controller may still hold an outdated view of the
    // window, so it is reconciled first and the host then applies the visibility. Without an
    // available controller the audio restore is requested directly.
    if (reconcile && controller_ && controller_->state().available()) {
      SharedOperation<void>::start([this] { return reconcileAfterResume(); });
    } else {
      requestRestore();
    }
  }
}

QCoro::Task<> PairedLivePictureInPicture::reconcileAfterResume() {
  QPointer<PairedLivePictureInPicture> self(this);
  QPointer<LiveViewPictureInPictureController> controller = controller_;
  if (!controller) co_return;
  auto reconciling = controller->reconcile();
  co_await std::move(reconciling);
  // The wait may have outlived this object or its disposal, and the host's callbacks must not be
  // called after either.
  if (!self || disposed_) co_return;
  if (host_.applyLifecycleVisibility) host_.applyLifecycleVisibility();
}

void PairedLivePictureInPicture::requestRouteExit() {
  // Does nothing unless the window owns the video, and a repeated request is ignored. The exit is
  // completed from handleControllerChanged() once ownership has ended.
  if (routeExitRequested_ || !controller_ || !ownsVideo()) return;
  routeExitRequested_ = true;
  emit changed();
  SharedOperation<void>::start([controller = controller_] { return closeQuietly(controller); });
}

void PairedLivePictureInPicture::completeRouteExit() {
  // A turn has passed since this was scheduled, and the request may have been withdrawn or
  // completed meanwhile.
  if (disposed_ || !routeExitRequested_) return;
  // Lowered before the signal, so a slot that calls back finds no exit pending.
  routeExitRequested_ = false;
  emit routeExitCompleted();
}

void PairedLivePictureInPicture::dispose() {
  if (disposed_) return;
  // Set first, because the coroutines still suspended test it when they resume and then leave
  // without messages or signals.
  disposed_ = true;
  ++restoreGeneration_;
  endCustody();
  // Closing the controller below changes its state, and those changes must no longer arrive here.
  if (controller_) disconnect(controller_, nullptr, this, nullptr);
  if (ownedController_) {
    if (ownedController_->ownsVisibleLifecycle()) {
      // The window still shows the video, so ownership moves into the operation, which closes and
      // then disposes. The lambda is mutable because it hands the pointer on by moving it.
      SharedOperation<void>::start(
          [controller = std::move(ownedController_)]() mutable { return closeThenDispose(std::move(controller)); });
    } else {
      ownedController_->dispose();
    }
  } else if (controller_ && controller_->ownsVisibleLifecycle()) {
    // A controller from the options is closed but not disposed, since it belongs to whoever
    // supplied it.
    SharedOperation<void>::start([controller = controller_] { return closeQuietly(controller); });
  }
}

}  // namespace qf
