#pragma once
// Push-to-talk and received audio of a viewer's live session: the outcome of asking for the
// microphone, the permission test for engine errors, and the controller's working state (the talk
// capture, its generation and driver queue, the received-audio switches). UI thread only.
#include "core/async/shared_operation.h"
#include "webrtc/channel/media_stream_native.h"

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qf {

class LivePeerDriver;

// The viewer's microphone: a granted audio stream, or a refusal (no stream).
struct ViewerMicrophoneAccess {
  MediaStreamPtr stream;
  bool granted() const { return stream != nullptr; }
  static ViewerMicrophoneAccess denied() { return {}; }
};

// Opens an audio-only stream ({"audio": true, "video": false}); throws the engine's error.
using ViewerMicrophoneSource = std::function<QCoro::Task<MediaStreamPtr>()>;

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

}  // namespace qf
