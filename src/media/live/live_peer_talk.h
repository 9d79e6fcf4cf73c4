#pragma once
// Push-to-talk and received audio of a viewer's live session, the talk role of the live peer
// controller: the microphone opened only while the user holds the control, its one track swapped
// onto the sender negotiated in advance (every driver call serialised and bounded to 2 s), received
// audio switched locally, and the privacy hold, which fails closed. The controller calls the
// session points below as a session begins, is initialised and ends. UI thread only.
#include "core/async/shared_operation.h"
#include "media/live/live_peer_session_core.h"

#include <QObject>

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qf {

// True when the error (and, for an engine platform error, its code, message and details) reads as
// a refused permission.
bool isViewerMicrophonePermissionDenied(const std::exception_ptr &error);

namespace live_talk {

inline constexpr std::chrono::milliseconds kTalkTimeout{2000};

// The microphone stream of one talk, its one audio track and the driver it was handed to.
struct Capture {
  MediaStreamPtr stream;
  MediaStreamTrackPtr track;
  const LivePeerDriver *driver = nullptr;
  quint64 sessionGeneration = 0;
  bool handedToDriver = false;
  std::optional<SharedOperation<>> release;
};

struct TalkWork {
  quint64 generation = 0;
  std::shared_ptr<Capture> capture;
  std::optional<SharedOperation<bool>> start;
  quint64 startGeneration = 0;
  std::optional<SharedOperation<>> release;
  std::optional<SharedOperation<>> driverQueue;
  // False once attaching or detaching the track failed or was late in this session.
  bool senderClean = true;
  bool privacyHold = false;
  bool privacyHoldEnforced = false;
  quint64 remoteAudioOperation = 0;
};

// Disables and stops every track (the known ones first) and disposes the stream, ignoring failures.
QCoro::Task<> releaseMicrophoneStream(MediaStreamPtr stream, std::vector<MediaStreamTrackPtr> known);

}  // namespace live_talk

class LivePeerTalk : public QObject {
 public:
  explicit LivePeerTalk(LivePeerSessionCore &core);

  QCoro::Task<ViewerMicrophoneAccess> requestViewerMicrophoneAccess();
  QCoro::Task<bool> startTalking();
  QCoro::Task<> stopTalking();
  QCoro::Task<bool> setRemoteAudioMuted(bool muted);
  QCoro::Task<bool> setRemoteAudioPrivacyHold(bool hold);
  bool privacyHold() const { return talk_.privacyHold; }
  bool privacyHoldEnforced() const { return talk_.privacyHoldEnforced; }

  // Session points. A new session wants received audio as the owner configured it, unless it is a
  // reconnect; its talk sender starts clean.
  void beginSession(bool isReconnect);
  void markSenderClean() { talk_.senderClean = true; }
  // Whether a viewer's driver must start with received audio off.
  bool requiresInitialRemoteAudioOff() const;
  void noteDriverInitialized(LivePeerRole role);
  void noteSessionDetached() { talk_.privacyHoldEnforced = false; }
  // The talk phase a connected session shows.
  void applyOnConnection(LivePeerStateChange &change) const;
  // Stops any talk and waits for its release; talk then shows as unavailable (or failed).
  QCoro::Task<> releaseForTeardown();
  // Cancels a received-audio change in flight; with `restore`, puts the driver back to what the
  // session wants.
  void resetRemoteAudioControl(bool restore);
  bool remoteAudioEffectivelyOn() const;

 private:
  bool talkAllowed() const;
  bool talkReady() const;
  bool talkStepCurrent(quint64 sessionGeneration, quint64 talkGeneration) const;
  LivePushToTalkDriver *pushToTalkDriver() const { return core_.driverFeatures().pushToTalk; }
  void publishTalk(LiveTalkPhase phase, std::optional<LiveTalkFailure> failure = std::nullopt,
                   const char *message = nullptr);
  QCoro::Task<bool> runStartTalking(quint64 sessionGeneration, quint64 talkGeneration);
  // The microphone's stream, or none once a failure was shown.
  QCoro::Task<MediaStreamPtr> openTalkMicrophone(quint64 sessionGeneration, quint64 talkGeneration);
  // The stream's one enabled audio track, or none once the stream was released.
  QCoro::Task<MediaStreamTrackPtr> activateTalkTrack(MediaStreamPtr stream, quint64 sessionGeneration,
                                                     quint64 talkGeneration);
  QCoro::Task<bool> attachTalkTrack(MediaStreamPtr stream, MediaStreamTrackPtr track, quint64 sessionGeneration,
                                    quint64 talkGeneration);
  SharedOperation<> releaseTalkCapture(const std::shared_ptr<live_talk::Capture> &capture);
  // Queues one attach or detach on the talk driver queue; `target` gives the driver at the call's
  // turn, or none to skip it.
  SharedOperation<> queueTalkDriverCall(MediaStreamTrackPtr track, std::function<LivePushToTalkDriver *()> target);
  QCoro::Task<> runReleaseTalkCapture(std::shared_ptr<live_talk::Capture> capture);

  LivePeerSessionCore &core_;
  live_talk::TalkWork talk_;
  bool remoteAudioWanted_ = true;
};

}  // namespace qf
