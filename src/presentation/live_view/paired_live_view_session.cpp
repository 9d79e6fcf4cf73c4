/*
 * Reacts to the live controller's state changes and decides when to reset the picture, reconnect,
 * check the link or look for the camera again. handleLiveStateChanged compares each state with the
 * last one it saw and hands over to one of two loops: counted quick reconnects that turn into slow
 * timed ones, or the looks after a privacy pause. The flags retrying_, ending_, autoReconnecting_
 * and autoReconnectQueued_, together with hangUp_, keep these from overlapping with each other and
 * with the person's own retry or end. Coroutines hold a QPointer to what they use and test it
 * again after a wait, because the session can be destroyed meanwhile.
 */
#include "presentation/live_view/paired_live_view_session.h"

#include <QTimer>

#include <algorithm>

namespace qf {
namespace {

QCoro::Task<> startViewerQuietly(QPointer<LivePeerController> controller, QString sessionId) {
  if (!controller) co_return;
  try {
    auto starting = controller->start(LivePeerRole::viewer, std::move(sessionId));
    co_await std::move(starting);
  } catch (...) {
    // The live state carries the failure and its message.
  }
}

// Parameters, not lambda captures: they live in the coroutine's frame for as long as it runs.
QCoro::Task<> hangUpViewer(QPointer<LivePeerController> controller, QString reason) {
  // A controller that is already gone counts as hung up. Unlike the quiet helpers, this one lets
  // an exception through, so that endLiveView can pass it on to its caller.
  if (!controller) co_return;
  auto hangingUp = controller->hangUp(std::move(reason), false);
  co_await std::move(hangingUp);
}

QCoro::Task<> stopTalkingQuietly(QPointer<LivePeerController> controller) {
  if (!controller) co_return;
  try {
    auto stopping = controller->stopTalking();
    co_await std::move(stopping);
  } catch (...) {
    // Talk reports its own failure in the live state.
  }
}

}  // namespace

PairedLiveViewSession::PairedLiveViewSession(LivePeerController *controller, QString sessionId,
                                             LiveVideoPresentationController *presentation, QObject *parent)
    : QObject(parent), controller_(controller), sessionId_(std::move(sessionId)), presentation_(presentation) {
  // As construction refuses null, a null controller_ later on means that the controller was
  // destroyed.
  if (!controller) throw std::invalid_argument("PairedLiveViewSession needs a live peer controller");
  connect(controller, &LivePeerController::stateChanged, this, &PairedLiveViewSession::handleLiveStateChanged);
  patientTimer_ = new QTimer(this);
  patientTimer_->setSingleShot(true);
  connect(patientTimer_, &QTimer::timeout, this, [this] {
    // The state may have changed during the pause, so the conditions from keepLooking are tested
    // again. This attempt does not add to autoReconnectAttempts_: with the count already at 6, a
    // failure leads straight back to keepLooking.
    if (!automaticReconnectAllowed() || autoReconnecting_ || autoReconnectQueued_ || linkEnded_) return;
    if (controller_->state().phase != LivePeerPhase::error) return;
    autoReconnectQueued_ = true;
    SharedOperation<void>::start([this] { return runAutomaticReconnect(); });
  });
}

bool PairedLiveViewSession::lookingPatiently() const { return patientTimer_->isActive(); }

void PairedLiveViewSession::keepLooking() {
  // A camera paused for privacy is looked for at its own pace.
  if (pausedForPrivacy_) return;
  // Testing isActive keeps repeated error notifications from restarting a pause that is already
  // running, which would push the attempt back each time.
  if (linkEnded_ || autoReconnecting_ || autoReconnectQueued_ || patientTimer_->isActive()) return;
  if (!automaticReconnectAllowed() || controller_->state().phase != LivePeerPhase::error) return;
  patientTimer_->start(patientPauseMs_);
}

QCoro::Task<> PairedLiveViewSession::checkLink() {
  if (!linkEndedCheck_) co_return;
  QPointer<PairedLiveViewSession> self(this);
  // Only the newest check may speak. If a second failure starts check 2 while check 1 still waits,
  // the answer to check 1 finds the counter at 2 and is dropped.
  const quint64 generation = ++linkCheckGeneration_;
  bool ended = false;
  try {
    auto checking = linkEndedCheck_();
    ended = co_await std::move(checking);
  } catch (...) {
    // Unreachable or unclear: the link may still be good, and the looking goes on.
  }
  if (!self || !ended || generation != linkCheckGeneration_ || !controller_) co_return;
  // The session may have left the error phase while the check ran; the answer then changes
  // nothing.
  if (controller_->state().phase != LivePeerPhase::error) co_return;
  linkEnded_ = true;
  patientTimer_->stop();
  emit changed();
}

int PairedLiveViewSession::reconnectAttemptOfThisDrop() const {
  if (!controller_) return 0;
  // With 3 reconnects counted when the session was last connected and 5 now, this is attempt 2 of
  // the drop. The lower bound covers a live count that restarted before the baseline was updated.
  return std::max(0, controller_->state().reconnectAttempt - attemptsBeforeThisDrop_);
}

bool PairedLiveViewSession::hasLiveVideo() const {
  return controller_ && controller_->state().phase == LivePeerPhase::connected &&
         controller_->state().remoteVideoAvailable;
}

void PairedLiveViewSession::startViewer() {
  // The lambda copies the pointer and the id instead of using this, so the start can go on after
  // the session object is destroyed.
  SharedOperation<void>::start(
      [controller = controller_, id = sessionId_] { return startViewerQuietly(controller, id); });
}

void PairedLiveViewSession::handleLiveStateChanged() {
  if (!controller_) return;
  const LivePeerState &state = controller_->state();
  // Both flags compare with the previous state, so they must be worked out before observedPhase_
  // and observedSessionId_ are overwritten. Going from connecting to connected in the same session
  // keeps the presentation; going from connected to error resets it.
  const bool failedNow = state.phase == LivePeerPhase::error && observedPhase_ != LivePeerPhase::error;
  const bool keep = state.sessionId == observedSessionId_ &&
                    (state.phase == LivePeerPhase::connected || observedPhase_ != LivePeerPhase::connected) &&
                    state.phase != LivePeerPhase::reconnecting;
  observedPhase_ = state.phase;
  observedSessionId_ = state.sessionId;
  // A start counts from 0 again; a connected session ends the drop its reconnects belonged to.
  if (state.phase == LivePeerPhase::connected || state.reconnectAttempt < attemptsBeforeThisDrop_) {
    // After connecting at count 4 the baseline is 4, so a next reconnect counted as 5 reads as
    // attempt 1. A new start that reports 0 pulls the baseline down to 0.
    attemptsBeforeThisDrop_ = state.reconnectAttempt;
  }
  if (state.phase == LivePeerPhase::error) {
    // An error with another message clears the flag. Phases not named here, such as reconnecting,
    // leave it as it was.
    cameraNotAnswering_ = state.errorMessage == QLatin1String(kLivePeerUnavailableMessage);
  } else if (state.phase == LivePeerPhase::negotiating || state.phase == LivePeerPhase::connecting ||
             state.phase == LivePeerPhase::connected) {
    cameraNotAnswering_ = false;  // the camera answered this attempt
  }
  if (!keep) resetPresentation();
  if (state.phase == LivePeerPhase::connected) {
    // Being connected gives the next drop its full number of quick attempts and ends both kinds of
    // looking.
    autoReconnectAttempts_ = 0;
    linkEnded_ = false;
    pausedForPrivacy_ = false;
    patientTimer_->stop();
  }
  // Only a paired session is started again from here; a durable one has its own controller.
  if (state.phase == LivePeerPhase::ended && state.endReason == LivePeerEndReason::remoteHangup &&
      state.remoteHangupReason == QLatin1String(kPrivacyPauseHangupReason) && state.reconnectAllowed && !ending_ &&
      !hangUp_) {
    pausedForPrivacy_ = true;
  }
  // This also runs when the pause was noted earlier, so a look that ends in error leads to the
  // next one.
  if (pausedForPrivacy_ && (state.phase == LivePeerPhase::ended || state.phase == LivePeerPhase::error)) {
    // Not from inside the controller's own state notification.
    QTimer::singleShot(0, this, [this] { lookAfterPrivacyPause(); });
  }
  // A reconnecting phase caused by runAutomaticReconnect must not reset the count, or the limit on
  // quick attempts would never be reached.
  if (state.phase == LivePeerPhase::reconnecting && !autoReconnecting_) {
    autoReconnectAttempts_ = 0;
    reconnectAutomatically();
  }
  // The check starts on entering the error phase, not on further notifications within it. It runs
  // beside keepLooking, which does not wait for the answer.
  if (failedNow && !linkEnded_) SharedOperation<void>::start([this] { return checkLink(); });
  if (state.phase == LivePeerPhase::error) {
    // Not from inside the controller's own state notification.
    QTimer::singleShot(0, this, [this] { keepLooking(); });
  }
  emit changed();
}

void PairedLiveViewSession::lookAfterPrivacyPause() {
  // privacyLookQueued_ folds several notifications into one look. The other conditions are tested
  // again after the pause, since a retry or hang-up may have come in between.
  if (!pausedForPrivacy_ || privacyLookQueued_ || !controller_ || retrying_ || ending_ || hangUp_) return;
  privacyLookQueued_ = true;
  QTimer::singleShot(kPrivacyLookPauseMs, this, [this] {
    privacyLookQueued_ = false;
    if (!pausedForPrivacy_ || !controller_ || retrying_ || ending_ || hangUp_) return;
    const LivePeerPhase phase = controller_->state().phase;
    if (phase != LivePeerPhase::ended && phase != LivePeerPhase::error) return;
    // A new session waits for the camera to join; when it fails (the shutter is still closed), the
    // next state change looks again.
    startViewer();
  });
}

bool PairedLiveViewSession::automaticReconnectAllowed() const {
  // hangUp_ stays set after the hang-up has finished, so a session that was hung up is not
  // reconnected from here until retry clears it.
  if (!controller_ || retrying_ || ending_ || hangUp_) return false;
  const LivePeerPhase phase = controller_->state().phase;
  return phase == LivePeerPhase::reconnecting || phase == LivePeerPhase::error;
}

void PairedLiveViewSession::reconnectAutomatically() {
  if (autoReconnecting_ || autoReconnectQueued_ || !automaticReconnectAllowed()) return;
  // Attempts are counted when queued: with a limit of 6, the calls that find 0 to 5 go ahead and
  // one that finds 6 stops.
  if (autoReconnectAttempts_ >= kAutomaticReconnectAttempts) return;
  ++autoReconnectAttempts_;
  autoReconnectQueued_ = true;
  // Not from inside the controller's own state notification: the attempt starts on the next turn.
  QTimer::singleShot(0, this, [this] { SharedOperation<void>::start([this] { return runAutomaticReconnect(); }); });
}

QCoro::Task<> PairedLiveViewSession::runAutomaticReconnect() {
  QPointer<PairedLiveViewSession> self(this);
  // Cleared before the test, so that an attempt refused here does not block later ones.
  autoReconnectQueued_ = false;
  if (!automaticReconnectAllowed()) co_return;
  autoReconnecting_ = true;
  try {
    auto reconnecting = controller_->reconnect();
    co_await std::move(reconnecting);
  } catch (...) {
    // The live state shows how the attempt ended.
  }
  if (!self) co_return;
  // This must come before keepLooking and reconnectAutomatically, which both refuse while the flag
  // is set.
  autoReconnecting_ = false;
  if (!controller_ || controller_->state().phase != LivePeerPhase::error || !automaticReconnectAllowed()) co_return;
  if (autoReconnectAttempts_ >= kAutomaticReconnectAttempts) {
    keepLooking();
    co_return;
  }
  // The camera may not be back yet: try again after a pause, while nobody ended or retried meanwhile.
  autoReconnectQueued_ = true;
  // The queued flag stays set through the pause, which holds off keepLooking and a second queue
  // entry. It is cleared just before reconnectAutomatically, which would otherwise return at once.
  QTimer::singleShot(kAutomaticReconnectPauseMs, this, [this] {
    autoReconnectQueued_ = false;
    reconnectAutomatically();
  });
}

void PairedLiveViewSession::resetPresentation() {
  ++presentationGeneration_;
  if (presentation_) presentation_->reset(true);
}

void PairedLiveViewSession::ensureHangUp() {
  // The operation is kept after it finishes, so later calls share its outcome instead of hanging
  // up twice. Clearing pausedForPrivacy_ makes a look that is already queued give up.
  if (hangUp_) return;
  pausedForPrivacy_ = false;
  hangUp_ = SharedOperation<void>::start(
      [controller = controller_] { return hangUpViewer(controller, QString::fromLatin1(kHangUpReason)); });
}

QCoro::Task<> PairedLiveViewSession::hangUpOnce() {
  ensureHangUp();
  auto waiting = hangUp_->result();
  co_await std::move(waiting);
}

QCoro::Task<> PairedLiveViewSession::retry() {
  if (retrying_ || ending_ || !controller_) co_return;
  QPointer<PairedLiveViewSession> self(this);
  pausedForPrivacy_ = false;
  retrying_ = true;
  emit changed();
  std::exception_ptr failure;
  try {
    if (controller_->state().phase == LivePeerPhase::ended) {
      // Without this reset, a later hang-up would share the finished one of the old session and
      // the new session would never be hung up.
      hangUp_.reset();
      auto starting = controller_->start(LivePeerRole::viewer, sessionId_);
      co_await std::move(starting);
    } else {
      auto reconnecting = controller_->reconnect();
      co_await std::move(reconnecting);
    }
  } catch (...) {
    // Kept until the flags are restored, then rethrown. It lives in the coroutine's frame, so the
    // caller gets it even if the session is gone.
    failure = std::current_exception();
  }
  if (self) {
    // keepLooking refuses while retrying_ is set, so the flag goes first.
    retrying_ = false;
    keepLooking();
    emit changed();
  }
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> PairedLiveViewSession::endLiveView() {
  // A second call returns at once and does not wait for the hang-up in progress.
  if (ending_) co_return;
  QPointer<PairedLiveViewSession> self(this);
  ending_ = true;
  emit changed();
  std::exception_ptr failure;
  try {
    auto hangingUp = hangUpOnce();
    co_await std::move(hangingUp);
  } catch (...) {
    failure = std::current_exception();
  }
  if (self) {
    ending_ = false;
    emit changed();
  }
  if (failure) std::rethrow_exception(failure);
}

void PairedLiveViewSession::applyVisibility(LiveViewVisibility visibility) {
  if (!controller_) return;
  switch (visibility) {
    case LiveViewVisibility::foreground:
    case LiveViewVisibility::pictureInPicture: return;
    case LiveViewVisibility::visibleUnfocused:
      SharedOperation<void>::start([controller = controller_] { return stopTalkingQuietly(controller); });
      return;
    case LiveViewVisibility::hidden:
      emit closeFocusModeRequested();
      resetPresentation();
      // Talk and hang-up are started without waiting for either, so the view can disappear right
      // away.
      SharedOperation<void>::start([controller = controller_] { return stopTalkingQuietly(controller); });
      ensureHangUp();
      emit changed();
      return;
  }
}

}  // namespace qf
