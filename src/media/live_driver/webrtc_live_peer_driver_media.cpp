// Remote media of the live peer driver: attaching received streams to the renderer and the audio
// volume control on one serial queue, push-to-talk on the pre-negotiated sender and received-audio
// switching without renegotiation.
#include "live/contract/live_peer_errors.h"
#include "media/live_driver/live_driver_steps.h"
#include "media/live_driver/webrtc_live_peer_driver.h"

#include <algorithm>
#include <utility>

namespace qf {

using live_driver_detail::ignoreLiveDriverFailure;
using live_driver_detail::runLiveDriverStepAfter;

namespace {

const char kReceiverNotActive[] = "The viewer audio receiver is not active.";

[[noreturn]] void throwLiveProtocol(const char *message) {
  throw LivePeerException(LivePeerFailure::protocol, message);
}

// Volume is all or nothing: 1.0 when audible, 0.0 when not, so muting leaves the track attached
// and the negotiated session as it was. The track comes in by value, so the coroutine frame holds
// its own pointer while the call is pending.
QCoro::Task<> setLiveTrackVolume(WebRTC *webrtc, MediaStreamTrackPtr track, bool audible) {
  auto setting = NativeAudioManagement::setVolume(*webrtc, audible ? 1.0 : 0.0, *track);
  co_await std::move(setting);
}

}  // namespace

// Each call chains its step behind the current tail and becomes the new tail, which the caller can
// await. The step gets only a weak reference to the alive flag, so a queued step does not keep
// that flag in existence.
SharedOperation<> WebRtcLivePeerDriver::enqueueRemote(Step step) {
  SharedOperation<> previous = remoteQueue_;
  std::weak_ptr<bool> owner = alive_;
  remoteQueue_ = SharedOperation<>::start([&] { return runLiveDriverStepAfter(previous, owner, std::move(step)); });
  return remoteQueue_;
}

// Finds or makes a stream for the track and hands it to attachRemoteStream. That method catches
// its own failures, so the handler here covers creating the stream and adding the track.
QCoro::Task<> WebRtcLivePeerDriver::onTrackEvent(quint64 generation, RTCTrackEvent event) {
  if (!activeAt(generation) || !event.track) co_return;
  auto alive = alive_;
  try {
    MediaStreamPtr stream = event.streams.empty() ? nullptr : event.streams.front();
    if (!stream) {
      // Tracks that arrive without a stream share one synthetic stream. A second streamless video
      // track with a different id therefore fails the one-video check in attachRemoteStream.
      if (!syntheticStream_) {
        auto creating = RTCFactoryNative::createLocalMediaStream(
            *webrtc_, QStringLiteral("quillfence-remote-") + QString::number(generation));
        MediaStreamPtr made = co_await std::move(creating);
        // The alive flag is tested first because activeAt reads members, which are gone if the
        // driver was destroyed during the await. The new stream is not stored yet, so it has to be
        // disposed of here.
        if (!*alive || !activeAt(generation)) {
          auto releasing = ignoreLiveDriverFailure(made->dispose());
          co_await std::move(releasing);
          co_return;
        }
        syntheticStream_ = made;
      }
      stream = syntheticStream_;
      bool present = false;
      // A repeated event for the same track id must not add the track twice.
      for (const auto &track : stream->getTracks()) present = present || track->id() == event.track->id();
      if (!present) stream->addTrack(event.track);
    }
    std::optional<QString> exactVideo;
    if (event.track->kind() == QLatin1String("video")) exactVideo = event.track->id();
    auto attaching = attachRemoteStream(generation, stream, exactVideo);
    co_await std::move(attaching);
  } catch (...) {
    if (*alive) reportError(generation, std::current_exception());
  }
}

QCoro::Task<> WebRtcLivePeerDriver::attachRemoteStream(quint64 generation, MediaStreamPtr stream,
                                                       std::optional<QString> exactVideoId) {
  if (!activeAt(generation) || !stream) co_return;
  auto alive = alive_;
  try {
    const auto videos = stream->getVideoTracks();
    if (videos.size() > 1) throwLiveProtocol("The remote peer exposed more than one video track.");
    MediaStreamTrackPtr video;
    // An audio event passes no id and takes whatever video the stream has, if there is one. A
    // video event must find exactly its own track.
    if (!exactVideoId) {
      if (!videos.empty()) video = videos.front();
    } else {
      if (exactVideoId->isEmpty() || videos.size() != 1 || videos.front()->id() != *exactVideoId) {
        throwLiveProtocol("The remote video track was not bound to its media stream.");
      }
      video = videos.front();
    }
    // Attaching the same video id again is allowed; only a different id is refused once one is
    // bound.
    if (video && boundVideoTrackId_ && video->id() != *boundVideoTrackId_) {
      throwLiveProtocol("The remote peer replaced its video track without renegotiation.");
    }
    for (const auto &audio : stream->getAudioTracks()) {
      // The current setting is applied before the track is recorded, so a track arriving while
      // audio is off starts at 0.0.
      auto setting = setLiveTrackVolume(webrtc_, audio, desiredRemoteAudio_);
      co_await std::move(setting);
      if (!*alive || !activeAt(generation)) co_return;
      if (audio->id().isEmpty()) throwLiveProtocol("The remote audio track had no stable identity.");
      remoteAudioTracks_[audio->id()] = audio;
    }
    if (video) {
      if (!rendererActive_) throwLiveProtocol("The camera peer cannot receive remote video.");
      if (video->id().isEmpty()) throwLiveProtocol("The remote video track had no stable identity.");
      auto showing = renderer_->setSrcObject(stream, video->id());
      co_await std::move(showing);
      if (!*alive || !activeAt(generation)) co_return;
      boundVideoTrackId_ = video->id();
    }
    if (activeAt(generation) && callbacks_.onRemoteMedia) {
      // The report is cumulative, not per event: audio alone gives video false and audio true, and
      // a later video track gives true for both.
      const bool unplayable = std::any_of(remoteAudioTracks_.begin(), remoteAudioTracks_.end(),
                                          [](const auto &entry) { return entry.second->outputUnavailable(); });
      callbacks_.onRemoteMedia(
          LiveRemoteMedia{boundVideoTrackId_.has_value(), !remoteAudioTracks_.empty(), unplayable});
    }
  } catch (...) {
    if (*alive) reportError(generation, std::current_exception());
  }
}

QCoro::Task<> WebRtcLivePeerDriver::setViewerTalkTrack(MediaStreamTrackPtr track) {
  if (role_ != LivePeerRole::viewer) throw LivePeerStateError("Only a viewer peer can transmit push-to-talk audio.");
  // A null track passes this check and goes on to replaceTrack, which detaches the current track
  // while keeping the sender.
  if (track && track->kind() != QLatin1String("audio")) throw LivePeerArgumentError("track", "Must be audio-only.");
  if (closed_ || !talkSender_) throw LivePeerStateError("The viewer audio sender is not active.");
  // The sender was negotiated at initialisation: swapping its track needs no new offer.
  RTCRtpSenderPtr sender = talkSender_;
  auto replacing = sender->replaceTrack(std::move(track));
  co_await std::move(replacing);
}

QCoro::Task<> WebRtcLivePeerDriver::setRemoteAudioEnabled(bool enabled) {
  if (closed_) throw LivePeerStateError(kReceiverNotActive);
  if (role_ != LivePeerRole::viewer) throw LivePeerStateError("Only a viewer peer can control received audio.");
  const quint64 generation = generation_;
  const bool previous = desiredRemoteAudio_;
  // The revision and the wanted value change before the step is queued, so steps still waiting can
  // see they are outdated. With two quick calls numbered 1 and 2, step 1 finds 2, returns without
  // touching a volume, and its caller completes normally.
  const quint64 revision = ++remoteAudioRevision_;
  desiredRemoteAudio_ = enabled;
  auto queued = enqueueRemote(
      [this, generation, revision, previous]() { return applyRemoteAudio(generation, revision, previous); });
  auto waiting = queued.result();
  co_await std::move(waiting);
}

QCoro::Task<> WebRtcLivePeerDriver::applyRemoteAudio(quint64 generation, quint64 revision, bool previous) {
  if (!activeAt(generation)) throw LivePeerStateError(kReceiverNotActive);
  if (revision != remoteAudioRevision_) co_return;
  auto alive = alive_;
  // Iterates over a copy, because the map member may change or vanish while a volume call is
  // awaited.
  const auto snapshot = remoteAudioTracks_;
  std::exception_ptr failure;
  try {
    for (const auto &[id, track] : snapshot) {
      auto setting = setLiveTrackVolume(webrtc_, track, desiredRemoteAudio_);
      co_await std::move(setting);
      if (!*alive) co_return;
      if (remoteAudioRevision_ != revision) {
        // A newer request owns the outcome; leave this track as that request wants it.
        auto newest = setLiveTrackVolume(webrtc_, track, desiredRemoteAudio_);
        co_await std::move(newest);
        co_return;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || !*alive) co_return;
  // Rolls back only if no newer request has taken over. If switching from on to off fails, the
  // wanted value returns to on and the revision moves past the failed request.
  if (remoteAudioRevision_ == revision) {
    desiredRemoteAudio_ = previous;
    ++remoteAudioRevision_;
  }
  // Tracks already switched are brought back in line. The wanted value is read afresh for each
  // one, so a request made during this loop is respected, and failures here do not replace the
  // original error.
  for (const auto &[id, track] : snapshot) {
    auto restoring = ignoreLiveDriverFailure(setLiveTrackVolume(webrtc_, track, desiredRemoteAudio_));
    co_await std::move(restoring);
    if (!*alive) break;
  }
  std::rethrow_exception(failure);
}

}  // namespace qf
