// Push-to-talk and received audio of the live peer controller. Talk opens the microphone only while
// the user holds the control and swaps its one track onto the sender negotiated in advance, so
// nothing is renegotiated; every driver call is serialised and bounded, and a call that fails or is
// late blocks talk until the session begins again. Received audio is switched locally, and the
// privacy hold fails closed.
#include "media/live/live_peer_talk.h"

#include "live/contract/live_peer_errors.h"
#include "media/live/live_peer_controller_support.h"
#include "webrtc/channel/webrtc_engine_channel.h"

#include <QPointer>
#include <QStringList>

#include <utility>

namespace qf {

using live_peer_detail::awaitIgnoringLiveFailure;
using live_talk::kTalkTimeout;

namespace {

const char kTalkNeedsReconnect[] = "Push-to-talk needs the live session to reconnect.";
const char kPrivacyNotEnforced[] = "Remote audio privacy could not be enforced on this device.";

// Turns a start that throws into one that has merely finished. stopTalking waits for a start only
// to know it is over, so neither its result nor its exception matters there.
QCoro::Task<> awaitTalkIgnoringFailure(SharedOperation<bool> operation) {
  try {
    auto waiting = operation.result();
    co_await std::move(waiting);
  } catch (...) {
  }
}

// One link of the talk driver queue. It takes its arguments by value because the coroutine
// outlives the call that made it, and it ignores how the previous link ended, so one failed attach
// does not block the detach queued behind it.
QCoro::Task<> runTalkDriverCallAfter(std::optional<SharedOperation<>> previous, MediaStreamTrackPtr track,
                                     std::function<LivePushToTalkDriver *()> target) {
  if (previous) {
    auto waiting = awaitIgnoringLiveFailure(previous->result());
    co_await std::move(waiting);
  }
  // The driver is asked for only at this call's turn, since the talk, the session or the driver
  // may have changed during the wait. A null target ends the call as a success with nothing done,
  // so a caller must still check that its talk is current.
  LivePushToTalkDriver *driver = target();
  if (driver == nullptr) co_return;
  auto setting = driver->setViewerTalkTrack(std::move(track));
  co_await std::move(setting);
}

}  // namespace

// Gathers everything the exception says into one lower-cased text and searches it, so any phrase
// added to the list must be lower case. An exception of an unknown type leaves the text empty and
// gives false. The pointer must not be null, because rethrowing a null exception_ptr is undefined.
bool isViewerMicrophonePermissionDenied(const std::exception_ptr &error) {
  QStringList parts;
  try {
    std::rethrow_exception(error);
  } catch (const WebRtcPlatformException &platform) {
    parts << QString::fromUtf8(platform.what()) << QString::fromStdString(platform.code());
    if (platform.message()) parts << QString::fromStdString(*platform.message());
    if (!platform.details().is_null()) parts << QString::fromStdString(platform.details().dump());
  } catch (const std::exception &other) {
    parts << QString::fromUtf8(other.what());
  } catch (...) {
  }
  const QString text = parts.join(QLatin1Char(' ')).toLower();
  for (const char *needle : {"notallowederror", "not_allowed_error", "permission denied", "permission_denied",
                             "permissiondenied", "denied permission", "user denied"}) {
    if (text.contains(QLatin1String(needle))) return true;
  }
  // A prompt closed without an answer counts as a refusal, but only with both words present:
  // "Permission dismissed" matches, while "dialog dismissed" alone does not.
  return text.contains(QLatin1String("permission")) && text.contains(QLatin1String("dismissed"));
}

namespace live_talk {

// The known tracks are listed before the stream is asked for its own, so they are stopped even
// when the stream is null or getTracks throws. Both arguments are held by value and stay alive
// through every wait below.
QCoro::Task<> releaseMicrophoneStream(MediaStreamPtr stream, std::vector<MediaStreamTrackPtr> known) {
  std::vector<MediaStreamTrackPtr> tracks = std::move(known);
  if (stream) {
    try {
      for (const auto &track : stream->getTracks()) {
        bool listed = false;
        // The talk's own track is usually among the stream's tracks as well; this check keeps it
        // from being stopped twice.
        for (const auto &seen : tracks) listed = listed || seen == track;
        if (!listed) tracks.push_back(track);
      }
    } catch (...) {
    }
  }
  for (const auto &track : tracks) {
    if (!track) continue;
    try {
      // Disabling takes effect before the wait for stop, so a slow stop does not leave the track
      // live meanwhile. A failure on one track does not keep the next from being stopped.
      track->setEnabled(false);
    } catch (...) {
    }
    auto stopping = awaitIgnoringLiveFailure(track->stop());
    co_await std::move(stopping);
  }
  // The stream is disposed last, once each of its tracks has been asked to stop and that stop has
  // ended.
  if (stream) {
    auto disposing = awaitIgnoringLiveFailure(stream->dispose());
    co_await std::move(disposing);
  }
}

}  // namespace live_talk

// The core is kept by reference and must outlive this object.
LivePeerTalk::LivePeerTalk(LivePeerSessionCore &core)
    : core_(core), remoteAudioWanted_(!core.options().initialRemoteAudioMuted) {}

// A reconnect keeps the viewer's last mute choice, so audio they switched off does not come back
// by itself. The privacy hold is left as it is in both cases.
void LivePeerTalk::beginSession(bool isReconnect) {
  if (!isReconnect) remoteAudioWanted_ = !core_.options().initialRemoteAudioMuted;
}

// Any one reason is enough to start silent. Role and negotiated capabilities are not consulted
// here, unlike in remoteAudioEffectivelyOn.
bool LivePeerTalk::requiresInitialRemoteAudioOff() const {
  return talk_.privacyHold || !remoteAudioWanted_ || !core_.options().viewerFeaturePolicy.allowsRemoteAudio ||
         !core_.authorization().receiveAudio;
}

// Counts the hold as enforced without a further driver call. This rests on the driver having been
// started with audio off, which requiresInitialRemoteAudioOff demands for as long as the hold is
// on.
void LivePeerTalk::noteDriverInitialized(LivePeerRole role) {
  if (role == LivePeerRole::viewer && talk_.privacyHold) talk_.privacyHoldEnforced = true;
}

// Leaves out the connection phase and the state of the sender, which talkReady adds. Callers use
// the difference to tell a talk that is not permitted from one that is permitted but blocked by an
// unclean sender.
bool LivePeerTalk::talkAllowed() const {
  const LivePeerState &state = core_.state();
  return core_.authorization().talk && state.role == LivePeerRole::viewer && state.capabilities.talk &&
         pushToTalkDriver() != nullptr;
}

bool LivePeerTalk::talkReady() const {
  return talk_.senderClean && core_.state().phase == LivePeerPhase::connected && talkAllowed();
}

// Asked after each wait of a start, because the session or the talk may have moved on meanwhile.
// If a start runs as talk generation 4 and the user lets go, stopTalking raises it to 5 and the
// steps still holding 4 give up.
bool LivePeerTalk::talkStepCurrent(quint64 sessionGeneration, quint64 talkGeneration) const {
  return !core_.disposed() && core_.generation() == sessionGeneration && talk_.generation == talkGeneration &&
         talkReady();
}

// A phase published without a failure clears the one shown before. The message is read only
// together with a failure.
void LivePeerTalk::publishTalk(LiveTalkPhase phase, std::optional<LiveTalkFailure> failure, const char *message) {
  LivePeerStateChange change;
  change.talkPhase = phase;
  if (failure) {
    change.talkFailure = *failure;
    change.talkErrorMessage = QString::fromLatin1(message);
  } else {
    change.clearTalkFailure = true;
  }
  core_.change(change);
}

// Only fills in the change; the caller applies it. An unclean sender shows as an error here, since
// showing ready would offer a talk that talkReady refuses.
void LivePeerTalk::applyOnConnection(LivePeerStateChange &change) const {
  if (!talk_.senderClean && talkAllowed()) {
    change.talkPhase = LiveTalkPhase::error;
    change.talkFailure = LiveTalkFailure::transport;
    change.talkErrorMessage = QString::fromLatin1(kTalkNeedsReconnect);
    return;
  }
  change.talkPhase = talkAllowed() ? LiveTalkPhase::ready : LiveTalkPhase::unavailable;
  change.clearTalkFailure = true;
}

// A refusal comes back as a value, while any other failure is thrown, so callers must handle both.
// It records nothing in the talk state, and the caller owns the stream it gets and has to release
// it.
QCoro::Task<ViewerMicrophoneAccess> LivePeerTalk::requestViewerMicrophoneAccess() {
  if (!core_.options().viewerMicrophone) throw LivePeerStateError("No microphone is available to this live session.");
  MediaStreamPtr stream;
  try {
    auto opening = core_.options().viewerMicrophone();
    stream = co_await std::move(opening);
  } catch (...) {
    if (isViewerMicrophonePermissionDenied(std::current_exception())) co_return ViewerMicrophoneAccess::denied();
    throw;
  }
  if (!stream) throw LivePeerStateError("The microphone gave no stream.");
  co_return ViewerMicrophoneAccess{stream};
}

QCoro::Task<bool> LivePeerTalk::startTalking() {
  if (core_.disposed()) co_return false;
  if (core_.state().talkPhase == LiveTalkPhase::active) co_return true;
  // A second press joins the start in flight only while that start is still asking for the
  // microphone. Once stopTalking has moved the phase on, the old start is winding down and joining
  // it would promise a talk that is about to end.
  if (talk_.start) {
    if (core_.state().talkPhase != LiveTalkPhase::requestingPermission) co_return false;
    auto joining = talk_.start->result();
    co_return co_await std::move(joining);
  }
  if (!core_.state().canStartTalking() || pushToTalkDriver() == nullptr) {
    publishTalk(LiveTalkPhase::unavailable, LiveTalkFailure::unavailable,
                "Push-to-talk is available only in an active viewer session.");
    co_return false;
  }
  // A new number makes any step left from an earlier talk out of date before this one begins.
  const quint64 talkGeneration = ++talk_.generation;
  const quint64 sessionGeneration = core_.generation();
  publishTalk(LiveTalkPhase::requestingPermission);
  QPointer<LivePeerTalk> self(this);
  // Lets the completion callback clear talk_.start only if it still belongs to this start, and not
  // to a later one.
  talk_.startGeneration = talkGeneration;
  auto starting = SharedOperation<bool>::start([&] { return runStartTalking(sessionGeneration, talkGeneration); },
                                               [self, talkGeneration](bool) {
                                                 if (self && self->talk_.startGeneration == talkGeneration)
                                                   self->talk_.start.reset();
                                               });
  // A start that finished before this line is not stored. Nothing would clear it later, and the
  // next press would take the join branch above instead of opening the microphone.
  if (!starting.isSettled()) talk_.start = starting;
  auto waiting = starting.result();
  co_return co_await std::move(waiting);
}

// Runs the three steps in order: open, activate, attach. An empty result means the step has
// already released what it held, so this method only returns. A stream or track that does come
// back is owned here until attachTalkTrack takes it over.
QCoro::Task<bool> LivePeerTalk::runStartTalking(quint64 sessionGeneration, quint64 talkGeneration) {
  QPointer<LivePeerTalk> self(this);
  // Each step shows its own failure and releases what it opened; it then gives nothing.
  auto opening = openTalkMicrophone(sessionGeneration, talkGeneration);
  const MediaStreamPtr stream = co_await std::move(opening);
  if (!stream) co_return false;
  // The object may be destroyed before this resumes. Nobody else holds the stream then, so it is
  // released here through the free function, which needs no member.
  if (!self) {
    auto releasing = live_talk::releaseMicrophoneStream(stream, {});
    co_await std::move(releasing);
    co_return false;
  }
  auto activating = activateTalkTrack(stream, sessionGeneration, talkGeneration);
  const MediaStreamTrackPtr track = co_await std::move(activating);
  if (!track) co_return false;
  if (!self) {
    auto releasing = live_talk::releaseMicrophoneStream(stream, {track});
    co_await std::move(releasing);
    co_return false;
  }
  auto attaching = attachTalkTrack(stream, track, sessionGeneration, talkGeneration);
  co_return co_await std::move(attaching);
}

// Shows a failure only while this talk is current; otherwise the phase belongs to the stop or the
// session that replaced it.
QCoro::Task<MediaStreamPtr> LivePeerTalk::openTalkMicrophone(quint64 sessionGeneration, quint64 talkGeneration) {
  QPointer<LivePeerTalk> self(this);
  ViewerMicrophoneAccess access;
  bool opened = true;
  try {
    auto asking = requestViewerMicrophoneAccess();
    access = co_await std::move(asking);
  } catch (...) {
    opened = false;
  }
  if (!opened) {
    if (self && talkStepCurrent(sessionGeneration, talkGeneration)) {
      publishTalk(LiveTalkPhase::error, LiveTalkFailure::capture, "The microphone could not be opened.");
    }
    co_return MediaStreamPtr{};
  }
  if (!access.granted()) {
    if (self && talkStepCurrent(sessionGeneration, talkGeneration)) {
      publishTalk(LiveTalkPhase::permissionDenied, LiveTalkFailure::permissionDenied,
                  "Microphone permission was not granted.");
    }
    co_return MediaStreamPtr{};
  }
  const MediaStreamPtr stream = access.stream;
  // The user may have let go while the permission prompt was open, so a microphone that arrives
  // late is closed again and not used.
  if (!self || !talkStepCurrent(sessionGeneration, talkGeneration)) {
    auto releasing = live_talk::releaseMicrophoneStream(stream, {});
    co_await std::move(releasing);
    // Covers a talk that is still the latest but whose sender became unclean during the wait, as
    // when the release of an earlier capture failed. talkStepCurrent is false in that case, so the
    // two generations are compared directly, or the phase would stay at requesting permission.
    if (self && !core_.disposed() && core_.generation() == sessionGeneration && talk_.generation == talkGeneration &&
        !talk_.senderClean) {
      publishTalk(LiveTalkPhase::error, LiveTalkFailure::transport, kTalkNeedsReconnect);
    }
    co_return MediaStreamPtr{};
  }
  co_return stream;
}

QCoro::Task<MediaStreamTrackPtr> LivePeerTalk::activateTalkTrack(MediaStreamPtr stream, quint64 sessionGeneration,
                                                                 quint64 talkGeneration) {
  QPointer<LivePeerTalk> self(this);
  const auto audio = stream->getAudioTracks();
  // The negotiated sender takes one track, so the stream must hold exactly one audio track and no
  // video. Two audio tracks, or one with a camera track beside it, are refused and the whole
  // stream is released.
  if (audio.size() != 1 || !stream->getVideoTracks().empty()) {
    auto releasing = live_talk::releaseMicrophoneStream(stream, {});
    co_await std::move(releasing);
    if (self && talkStepCurrent(sessionGeneration, talkGeneration)) {
      publishTalk(LiveTalkPhase::error, LiveTalkFailure::capture, "An audio-only microphone stream is required.");
    }
    co_return MediaStreamTrackPtr{};
  }
  const MediaStreamTrackPtr track = audio.front();
  bool enabled = false;
  try {
    track->setEnabled(true);
    // The flag is read back because a track that ignores the request without throwing must count
    // as a failure too.
    enabled = track->enabled();
  } catch (...) {
  }
  if (!enabled) {
    auto releasing = live_talk::releaseMicrophoneStream(stream, {});
    co_await std::move(releasing);
    if (self && talkStepCurrent(sessionGeneration, talkGeneration)) {
      publishTalk(LiveTalkPhase::error, LiveTalkFailure::capture, "The microphone audio track could not be activated.");
    }
    co_return MediaStreamTrackPtr{};
  }
  co_return track;
}

// Takes over the stream and the track, and releases them on each path that does not end in an
// active talk. The capture is stored before the driver is called, so that stopTalking or a
// teardown can find it while the attach is still waiting.
QCoro::Task<bool> LivePeerTalk::attachTalkTrack(MediaStreamPtr stream, MediaStreamTrackPtr track,
                                                quint64 sessionGeneration, quint64 talkGeneration) {
  QPointer<LivePeerTalk> self(this);
  auto capture = std::make_shared<live_talk::Capture>();
  capture->stream = stream;
  capture->track = track;
  // Kept only to be compared with the current driver at release; it is not dereferenced.
  capture->driver = core_.driver();
  capture->sessionGeneration = sessionGeneration;
  // An earlier capture is released first, so that its detach is queued before the new attach and
  // cannot take the new track off the sender. If the wait leaves this talk out of date, the new
  // stream is dropped as well.
  if (auto previous = std::exchange(talk_.capture, nullptr)) {
    auto releasing = awaitIgnoringLiveFailure(releaseTalkCapture(previous).result());
    co_await std::move(releasing);
    if (!self || !talkStepCurrent(sessionGeneration, talkGeneration)) {
      auto dropping = live_talk::releaseMicrophoneStream(stream, {track});
      co_await std::move(dropping);
      co_return false;
    }
  }
  talk_.capture = capture;
  // Set before the call is queued, because from here on the track may reach the sender. A release
  // that comes while the attach is pending must therefore queue a detach behind it.
  capture->handedToDriver = true;
  auto attaching = queueTalkDriverCall(track, [self, sessionGeneration, talkGeneration]() -> LivePushToTalkDriver * {
    if (!self || !self->talkStepCurrent(sessionGeneration, talkGeneration)) return nullptr;
    return self->pushToTalkDriver();
  });
  auto bounded = settledWithin(attaching, kTalkTimeout);
  const bool late = co_await std::move(bounded);
  if (!self) co_return false;
  // After a late or failed attach it is unknown what the sender carries, so talk stays blocked
  // until markSenderClean. The generation check keeps a failure of an old session from blocking
  // the sender of a new one.
  if (late || !attaching.succeeded()) {
    if (core_.generation() == sessionGeneration) talk_.senderClean = false;
    if (talk_.capture == capture) talk_.capture.reset();
    auto releasing = awaitIgnoringLiveFailure(releaseTalkCapture(capture).result());
    co_await std::move(releasing);
    // talkStepCurrent cannot be used here: senderClean has just been cleared, which makes it
    // false, and the error would never show.
    if (self && !core_.disposed() && core_.generation() == sessionGeneration && talk_.generation == talkGeneration) {
      publishTalk(LiveTalkPhase::error, LiveTalkFailure::transport,
                  "The live connection could not activate push-to-talk.");
    }
    co_return false;
  }
  if (talkStepCurrent(sessionGeneration, talkGeneration)) {
    publishTalk(LiveTalkPhase::active);
    co_return true;
  }
  // The attach succeeded, or was skipped, but the talk ended meanwhile, so it is undone. If
  // stopTalking already took the capture, releaseTalkCapture hands back the release in progress
  // and this only waits for it.
  if (talk_.capture == capture) talk_.capture.reset();
  auto releasing = awaitIgnoringLiveFailure(releaseTalkCapture(capture).result());
  co_await std::move(releasing);
  co_return false;
}

// Ends a talk at whatever stage it has reached and returns once its release is over. A start that
// is still waiting for the microphone is waited for too, because it closes its own stream when
// that arrives.
QCoro::Task<> LivePeerTalk::stopTalking() {
  if (core_.disposed()) co_return;
  QPointer<LivePeerTalk> self(this);
  // Raised before the first wait, so that a start in flight finds itself out of date at its next
  // check.
  ++talk_.generation;
  const quint64 sessionGeneration = core_.generation();
  // Taking the capture out leaves none for a second stop to find. The start below is copied, since
  // its completion callback resets the stored one.
  auto capture = std::exchange(talk_.capture, nullptr);
  const auto start = talk_.start;
  if (capture || start || core_.state().talkPhase == LiveTalkPhase::active ||
      core_.state().talkPhase == LiveTalkPhase::requestingPermission) {
    publishTalk(LiveTalkPhase::stopping);
  }
  if (capture) {
    auto releasing = awaitIgnoringLiveFailure(releaseTalkCapture(capture).result());
    co_await std::move(releasing);
  }
  if (start) {
    auto starting = awaitTalkIgnoringFailure(*start);
    co_await std::move(starting);
  }
  // Catches a release this call did not begin, for example one started by an attach that failed
  // while the start was being waited for.
  if (self && talk_.release) {
    auto inFlight = awaitIgnoringLiveFailure(talk_.release->result());
    co_await std::move(inFlight);
  }
  if (!self || core_.disposed() || core_.generation() != sessionGeneration) co_return;
  // The reconnect message is shown only while connected; in other phases an unclean sender simply
  // shows as unavailable.
  if (talk_.senderClean || core_.state().phase != LivePeerPhase::connected) {
    publishTalk(talkReady() ? LiveTalkPhase::ready : LiveTalkPhase::unavailable);
  } else {
    publishTalk(LiveTalkPhase::error, LiveTalkFailure::transport, kTalkNeedsReconnect);
  }
}

// Chains each call to the one before it, so a slow attach, the detach after it and the next attach
// reach the driver in the order they were asked for.
SharedOperation<> LivePeerTalk::queueTalkDriverCall(MediaStreamTrackPtr track,
                                                    std::function<LivePushToTalkDriver *()> target) {
  const auto previous = talk_.driverQueue;
  auto call =
      SharedOperation<>::start([&] { return runTalkDriverCallAfter(previous, std::move(track), std::move(target)); });
  talk_.driverQueue = call;
  return call;
}

// Releases a capture once, however many callers ask: the first begins the work and later ones
// share its operation.
SharedOperation<> LivePeerTalk::releaseTalkCapture(const std::shared_ptr<live_talk::Capture> &capture) {
  if (capture->release) return *capture->release;
  QPointer<LivePeerTalk> self(this);
  SharedOperation<> releasing;
  // Both places are filled before the work runs. A caller that arrives during it then finds the
  // operation, and the callback can clear talk_.release even if the work ends at once.
  capture->release = releasing;
  talk_.release = releasing;
  releasing.run([&] { return runReleaseTalkCapture(capture); },
                [self, releasing](bool) {
                  // A later capture may have put its own release here, which must not be cleared
                  // by an older one finishing.
                  if (self && self->talk_.release && self->talk_.release->sameAs(releasing))
                    self->talk_.release.reset();
                });
  return releasing;
}

// Closes the microphone and detaches the track side by side, so that a slow device does not delay
// the detach. The waits follow one another, each bound at 2 s: if both hang, the release takes
// about 4 s.
QCoro::Task<> LivePeerTalk::runReleaseTalkCapture(std::shared_ptr<live_talk::Capture> capture) {
  QPointer<LivePeerTalk> self(this);
  try {
    capture->track->setEnabled(false);
  } catch (...) {
  }
  auto microphone =
      SharedOperation<>::start([&] { return live_talk::releaseMicrophoneStream(capture->stream, {capture->track}); });
  std::optional<SharedOperation<>> detaching;
  if (capture->handedToDriver) {
    const LivePeerDriver *driver = capture->driver;
    // The detach passes a null track. It is skipped when the driver has been replaced, because the
    // new driver's sender never had this track.
    detaching = queueTalkDriverCall(nullptr, [self, driver]() -> LivePushToTalkDriver * {
      if (!self || self->core_.driver() != driver) return nullptr;
      return self->pushToTalkDriver();
    });
  }
  // A late microphone is not waited for beyond the bound.
  auto released = settledWithin(microphone, kTalkTimeout);
  co_await std::move(released);
  if (!detaching) co_return;
  auto detached = settledWithin(*detaching, kTalkTimeout);
  const bool late = co_await std::move(detached);
  // A detach that is late or fails may leave the old track on the sender, so talk is blocked, but
  // only if the session is still the one the capture belonged to.
  if (self && !core_.disposed() && core_.generation() == capture->sessionGeneration &&
      (late || !detaching->succeeded())) {
    talk_.senderClean = false;
  }
}

QCoro::Task<> LivePeerTalk::releaseForTeardown() {
  QPointer<LivePeerTalk> self(this);
  ++talk_.generation;
  std::optional<SharedOperation<>> releasing;
  if (auto capture = std::exchange(talk_.capture, nullptr)) releasing = releaseTalkCapture(capture);
  const auto inFlight = talk_.release;
  if (releasing) {
    auto waiting = awaitIgnoringLiveFailure(releasing->result());
    co_await std::move(waiting);
  }
  // With a capture taken above, talk_.release is that same release and is not waited for again.
  // Without one, it is a release begun earlier, such as by stopTalking.
  if (inFlight && !(releasing && inFlight->sameAs(*releasing))) {
    auto waiting = awaitIgnoringLiveFailure(inFlight->result());
    co_await std::move(waiting);
  }
  if (!self) co_return;
  // The next session must not queue its first driver call behind one of this session that may
  // never finish.
  talk_.driverQueue.reset();
  if (core_.disposed()) co_return;
  if (!talk_.senderClean && talkAllowed()) {
    publishTalk(LiveTalkPhase::error, LiveTalkFailure::transport, kTalkNeedsReconnect);
  } else {
    publishTalk(LiveTalkPhase::unavailable);
  }
}

// The single answer to whether audio should be heard; one false condition switches it off. A
// viewer who wants sound still gets none while the hold is on.
bool LivePeerTalk::remoteAudioEffectivelyOn() const {
  const LivePeerState &state = core_.state();
  return state.role == LivePeerRole::viewer && !talk_.privacyHold && remoteAudioWanted_ &&
         core_.options().viewerFeaturePolicy.allowsRemoteAudio && core_.authorization().receiveAudio &&
         state.capabilities.receiveAudio;
}

void LivePeerTalk::resetRemoteAudioControl(bool restore) {
  // Makes a mute or hold change that is waiting for the driver out of date, so it ends with false
  // and publishes no result.
  ++talk_.remoteAudioOperation;
  if (!restore || core_.state().role != LivePeerRole::viewer) return;
  LiveRemoteAudioControlDriver *audio = core_.driverFeatures().remoteAudioControl;
  if (audio == nullptr) return;
  // Not awaited: the driver's own queue orders it before anything asked later.
  SharedOperation<>::start(
      [&] { return awaitIgnoringLiveFailure(audio->setRemoteAudioEnabled(remoteAudioEffectivelyOn())); });
}

QCoro::Task<bool> LivePeerTalk::setRemoteAudioMuted(bool muted) {
  if (core_.disposed()) co_return false;
  QPointer<LivePeerTalk> self(this);
  // Under the hold an unmute is refused. A mute is accepted without a driver call and remembered,
  // so audio stays off when the hold is lifted.
  if (talk_.privacyHold) {
    if (!muted) co_return false;
    remoteAudioWanted_ = false;
    if (!core_.state().remoteAudioMuted || core_.state().remoteAudioControlInProgress) {
      LivePeerStateChange change;
      change.remoteAudioMuted = true;
      change.remoteAudioControlInProgress = false;
      change.clearRemoteAudioError = true;
      core_.change(change);
    }
    co_return true;
  }
  // Kept as a lambda because it is asked twice: the phase or the capabilities can change while the
  // driver is switching.
  auto conditionsHold = [this] {
    const LivePeerState &state = core_.state();
    return state.phase == LivePeerPhase::connected && state.role == LivePeerRole::viewer &&
           state.remoteAudioAvailable && state.capabilities.receiveAudio && state.capabilities.remoteAudioControl;
  };
  if (!conditionsHold() || core_.state().remoteAudioControlInProgress) co_return false;
  if (core_.state().remoteAudioMuted == muted) co_return true;
  LiveRemoteAudioControlDriver *audio = core_.driverFeatures().remoteAudioControl;
  if (audio == nullptr) co_return false;
  const quint64 operation = ++talk_.remoteAudioOperation;
  const quint64 generation = core_.generation();
  const LivePeerDriver *driver = core_.driver();
  const bool previousWanted = remoteAudioWanted_;
  // The wish is stored before the driver is called, so that a hold or a reset arriving meanwhile
  // works from the new choice. A failure puts the previous one back, unless something newer has
  // taken over.
  remoteAudioWanted_ = !muted;
  LivePeerStateChange progress;
  progress.remoteAudioControlInProgress = true;
  progress.clearRemoteAudioError = true;
  core_.change(progress);
  bool failed = false;
  try {
    auto switching = audio->setRemoteAudioEnabled(!muted);
    co_await std::move(switching);
  } catch (...) {
    failed = true;
  }
  if (!self) co_return false;
  const bool still = !core_.disposed() && core_.generation() == generation && talk_.remoteAudioOperation == operation &&
                     core_.driver() == driver;
  if (failed) {
    if (still) {
      remoteAudioWanted_ = previousWanted;
      LivePeerStateChange change;
      change.remoteAudioControlInProgress = false;
      change.remoteAudioErrorMessage = QStringLiteral("Remote audio could not be changed on this device.");
      core_.change(change);
    }
    co_return false;
  }
  // The driver did switch, but a newer change now owns the shown state, so nothing is published.
  if (!still || !conditionsHold()) co_return false;
  LivePeerStateChange change;
  change.remoteAudioMuted = muted;
  change.remoteAudioControlInProgress = false;
  change.clearRemoteAudioError = true;
  core_.change(change);
  co_return true;
}

// Unlike a mute, a hold is not turned away by a change in progress: it raises the operation number
// and takes over. The shown mute state is updated before the driver call, and privacyHoldEnforced
// stays false until the driver has confirmed.
QCoro::Task<bool> LivePeerTalk::setRemoteAudioPrivacyHold(bool hold) {
  if (core_.disposed()) co_return false;
  QPointer<LivePeerTalk> self(this);
  const quint64 operation = ++talk_.remoteAudioOperation;
  const quint64 generation = core_.generation();
  talk_.privacyHoldEnforced = false;
  talk_.privacyHold = hold;
  const bool viewer = core_.state().role == LivePeerRole::viewer;
  LivePeerStateChange first;
  first.remoteAudioMuted = !remoteAudioEffectivelyOn();
  first.remoteAudioControlInProgress = viewer && core_.driver() != nullptr;
  first.clearRemoteAudioError = true;
  core_.change(first);
  // Tests self first, since the members are gone once the object is destroyed. settle uses the
  // core without that test, so it may run only after this has returned true.
  auto still = [&] {
    return self && !core_.disposed() && core_.generation() == generation && talk_.remoteAudioOperation == operation &&
           talk_.privacyHold == hold;
  };
  auto settle = [&](std::optional<QString> error) {
    LivePeerStateChange change;
    change.remoteAudioControlInProgress = false;
    if (error) change.remoteAudioErrorMessage = *error;
    core_.change(change);
  };
  if (core_.driver() == nullptr) {
    if (still()) settle(std::nullopt);
    // With no driver there is nothing to silence yet. Lifting counts as done, while a new hold
    // reports false but stays recorded, so that the next driver is started with audio off.
    co_return !hold;
  }
  LiveRemoteAudioControlDriver *audio = viewer ? core_.driverFeatures().remoteAudioControl : nullptr;
  if (audio == nullptr) {
    if (still()) settle(QString::fromLatin1(kPrivacyNotEnforced));
    co_return false;
  }
  bool failed = false;
  try {
    // Lifting the hold does not simply switch audio on: if the viewer had muted it, the driver is
    // still asked for off.
    auto switching = audio->setRemoteAudioEnabled(remoteAudioEffectivelyOn());
    co_await std::move(switching);
  } catch (...) {
    failed = true;
  }
  if (!still()) co_return false;
  // A failed lift comes here too: the hold was cleared above and is set again.
  if (failed) {
    // Fails closed: the hold stays on and the audio shows as muted.
    talk_.privacyHold = true;
    talk_.privacyHoldEnforced = false;
    LivePeerStateChange change;
    change.remoteAudioMuted = true;
    change.remoteAudioControlInProgress = false;
    change.remoteAudioErrorMessage = QString::fromLatin1(kPrivacyNotEnforced);
    core_.change(change);
    co_return false;
  }
  // True only for a hold that the driver has confirmed; after a lift it is false.
  talk_.privacyHoldEnforced = hold;
  LivePeerStateChange change;
  change.remoteAudioMuted = !remoteAudioEffectivelyOn();
  change.remoteAudioControlInProgress = false;
  change.clearRemoteAudioError = true;
  core_.change(change);
  co_return true;
}

}  // namespace qf
