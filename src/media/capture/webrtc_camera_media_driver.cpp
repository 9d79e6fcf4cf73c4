/*
 * Runs the local camera and microphone through the engine: acquires a stream under the first
 * profile the camera fulfils, attaches it to the renderer, rebuilds the device list and describes
 * the result. Choosing or switching a camera, and changing the microphone during capture, are full
 * restarts through start(). start(), stop() and close() advance a generation number, by which a
 * start that is still waiting learns that it was overtaken and must give back its stream.
 * Coroutines also copy a shared alive flag to learn after a wait whether the driver still exists.
 * Tracks whose stop failed are kept and retried by the next release.
 */
#include "media/capture/webrtc_camera_media_driver.h"

#include "media/capture/camera_capture_profiles.h"
#include "webrtc/channel/rtc_video_renderer.h"
#include "webrtc/channel/webrtc.h"

#include <exception>

namespace qf {

namespace {

const char *const kCancelledMessage = "Camera start was cancelled.";
const char *const kSelectionUnavailableMessage = "The selected camera input is unavailable.";
const char *const kNoVideoTrackMessage = "No active camera video track is available.";

// An exception not derived from std::exception gives an empty text, which matches no word list;
// the profile loop then goes on to the next profile.
QString lowerTextOf(const std::exception_ptr &failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception &error) {
    return QString::fromUtf8(error.what()).toLower();
  } catch (...) {
    return QString();
  }
}

bool containsAny(const QString &text, std::initializer_list<const char *> words) {
  for (const char *word : words) {
    if (text.contains(QLatin1String(word))) return true;
  }
  return false;
}

QCoro::Task<MediaStreamPtr> engineGetUserMedia(WebRTC *webrtc, Json constraints) {
  auto acquired = MediaDeviceNative::getUserMedia(*webrtc, std::move(constraints));
  MediaStreamPtr stream = co_await std::move(acquired);
  co_return stream;
}

QCoro::Task<std::vector<MediaDeviceInfo>> engineEnumerateDevices(WebRTC *webrtc) {
  auto listed = MediaDeviceNative::enumerateDevices(*webrtc);
  std::vector<MediaDeviceInfo> devices = co_await std::move(listed);
  co_return devices;
}

}  // namespace

// Both functions keep the engine's address, so the engine must outlive the driver. The other
// constructor takes them as parameters, which lets a caller supply its own capture and
// enumeration.
WebRtcCameraMediaDriver::WebRtcCameraMediaDriver(WebRTC &webrtc)
    : WebRtcCameraMediaDriver(
          webrtc, [webrtc = &webrtc](Json constraints) { return engineGetUserMedia(webrtc, std::move(constraints)); },
          [webrtc = &webrtc]() { return engineEnumerateDevices(webrtc); }) {}

WebRtcCameraMediaDriver::WebRtcCameraMediaDriver(WebRTC &webrtc, GetUserMedia getUserMedia,
                                                 EnumerateDevices enumerateDevices)
    : renderer_(std::make_unique<RTCVideoRenderer>(webrtc)),
      getUserMedia_(std::move(getUserMedia)),
      enumerateDevices_(std::move(enumerateDevices)) {}

// Suspended coroutines hold their own reference to the flag, so it outlives the driver. The
// destructor waits for nothing and stops no track itself; close() is the call that does.
WebRtcCameraMediaDriver::~WebRtcCameraMediaDriver() { *alive_ = false; }

RTCVideoRenderer *WebRtcCameraMediaDriver::renderer() const { return renderer_.get(); }

// The selection names an entry of the list, so both go together. The next start then asks for no
// particular camera and fills them again.
void WebRtcCameraMediaDriver::resetCameraSelection() {
  selected_.reset();
  devices_.clear();
}

void WebRtcCameraMediaDriver::failCancelled() { throw CameraMediaStateError(kCancelledMessage); }

MediaStreamTrackPtr WebRtcCameraMediaDriver::activeVideoTrack() const {
  if (!currentStream_ || currentStream_->getVideoTracks().empty()) {
    throw CameraMediaStateError(kNoVideoTrackMessage);
  }
  return currentStream_->getVideoTracks().front();
}

// Ends either with the descriptor of a stream that is still current or with an exception; an
// overtaken start ends as cancelled. Members are read after a wait only once the alive flag has
// been checked, and the generation is compared again before each further stage.
QCoro::Task<CameraMediaDescriptor> WebRtcCameraMediaDriver::start(bool microphoneEnabled, bool preferFrontCamera) {
  if (closed_) throw CameraMediaStateError("Camera media driver is closed.");
  // Taken before the first wait, so any later start, stop or close outdates this one: if this
  // start holds 5 and stop() moves the counter to 6, isCurrent(5) fails from then on.
  const qint64 generation = ++generation_;
  // Stored before anything can fail, because selectCameraDevice() and switchCamera() restart with
  // these values.
  microphoneEnabled_ = microphoneEnabled;
  preferFrontCamera_ = preferFrontCamera;
  std::shared_ptr<bool> alive = alive_;
  // Whatever the previous start acquired is released first; a track the engine does not confirm
  // stopped fails this start rather than capturing over it.
  auto released = releaseCurrentStream();
  co_await std::move(released);
  if (!*alive) failCancelled();
  // The renderer is initialised once and reused by later starts; the flag is set only after
  // success, so a failed attempt is repeated.
  if (!rendererInitialised_ && isCurrent(generation)) {
    auto initialising = renderer_->initialize();
    co_await std::move(initialising);
    if (!*alive) failCancelled();
    rendererInitialised_ = true;
  }
  if (!isCurrent(generation)) {
    // A close() that ran while initialize() was pending saw the flag still false and skipped the
    // disposal, so it is done here.
    if (closed_ && rendererInitialised_) {
      auto disposing = renderer_->dispose();
      co_await std::move(disposing);
    }
    failCancelled();
  }

  const std::optional<QString> selected = selected_;
  std::exception_ptr failure;
  AcquiredStream acquired;
  try {
    auto acquiring = acquireBoundedStream(microphoneEnabled, selected, generation);
    acquired = co_await std::move(acquiring);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) failCancelled();
  if (failure) {
    // When the error points at the chosen device, the selection is dropped; otherwise each later
    // start would ask for the same missing id again.
    if (selected && containsAny(lowerTextOf(failure), {"selected camera input", "notfound", "no camera", "deviceid"})) {
      resetCameraSelection();
    }
    std::rethrow_exception(failure);
  }
  bool cancelled = !isCurrent(generation);
  if (cancelled) {
    // This stream was not yet adopted, so it is released directly; currentStream_ may already
    // belong to a newer start.
    try {
      auto releasing = releaseStream(acquired.stream);
      co_await std::move(releasing);
    } catch (...) {
      // Kept among the unreleased tracks; the next stop reports it.
    }
  } else {
    currentStream_ = acquired.stream;
    auto attaching = renderer_->setSrcObject(acquired.stream);
    co_await std::move(attaching);
    if (!*alive) failCancelled();
    // acquireBoundedStream() hands back only streams that had a video track, which front() relies
    // on.
    MediaStreamTrackPtr track = acquired.stream->getVideoTracks().front();
    if (isCurrent(generation)) {
      auto refreshing = refreshCameraDevicesAfterCapture(track);
      co_await std::move(refreshing);
      if (!*alive) failCancelled();
    }
    if (isCurrent(generation)) {
      auto describing = describe(track);
      CameraMediaDescriptor descriptor = co_await std::move(describing);
      if (!*alive) failCancelled();
      if (isCurrent(generation)) co_return descriptor;
    }
    // Overtaken while adopting: release what this start adopted, unless a newer start did.
    if (currentStream_ == acquired.stream) {
      try {
        auto releasing = releaseCurrentStream();
        co_await std::move(releasing);
      } catch (...) {
        // Kept among the unreleased tracks; the next stop reports it.
      }
      if (!*alive) failCancelled();
    }
  }
  if (closed_ && rendererInitialised_) {
    auto disposing = renderer_->dispose();
    co_await std::move(disposing);
  }
  // Only overtaken starts come this far, since a successful one returned its descriptor above.
  failCancelled();
}

// Tries the profiles in order and returns the first stream whose reported size covers its profile.
// A camera that delivers 640x480 throughout fails both 720p profiles and 540p, each stream being
// released before the next request, and is accepted by the 480p one.
QCoro::Task<WebRtcCameraMediaDriver::AcquiredStream> WebRtcCameraMediaDriver::acquireBoundedStream(
    bool microphone, std::optional<QString> selected, qint64 generation) {
  std::shared_ptr<bool> alive = alive_;
  std::exception_ptr lastFailure;
  for (const CameraCaptureProfile &profile : cameraCaptureProfiles()) {
    // Checked each round because the previous round may have waited for a release, during which a
    // stop or newer start can arrive.
    if (!*alive || !isCurrent(generation)) failCancelled();
    MediaStreamPtr stream;
    std::exception_ptr failure;
    try {
      Json constraints = Json::object();
      constraints["audio"] = microphone;
      constraints["video"] = cameraVideoConstraints(profile, selected);
      auto acquiring = getUserMedia_(std::move(constraints));
      stream = co_await std::move(acquiring);
      // When overtaken, the stream is already held here, so the release after the handler gives it
      // back before the word "cancelled" ends the loop.
      if (!*alive || !isCurrent(generation)) failCancelled();
      if (stream->getVideoTracks().empty()) {
        lastFailure = std::make_exception_ptr(
            CameraMediaStateError(std::string("No camera video track was created for ") + profile.name + "."));
        auto releasing = releaseStream(stream);
        // releaseStream() has its own copy. Clearing this one keeps the code after the handler
        // from releasing the stream a second time if that call throws.
        stream.reset();
        co_await std::move(releasing);
        continue;
      }
      // A smaller picture would not bring an audio track, so this message is worded to match "no
      // microphone" below and end the search.
      if (microphone && stream->getAudioTracks().empty()) {
        throw CameraMediaStateError("No microphone audio track was created.");
      }
      const Json settings = stream->getVideoTracks().front()->getSettings();
      // A track that reports no id also counts as a mismatch, because an empty optional differs
      // from a filled one. The message matches "selected camera input" below, so no further
      // profile is tried.
      if (selected && reportedCameraDeviceId(settings) != selected) {
        resetCameraSelection();
        throw CameraMediaStateError(kSelectionUnavailableMessage);
      }
      if (cameraProfileIsVerified(profile, settings)) co_return AcquiredStream{stream, settings};
      lastFailure = std::make_exception_ptr(
          CameraMediaStateError(std::string("The camera did not verify the bounded ") + profile.name + " profile."));
      auto releasing = releaseStream(stream);
      stream.reset();
      co_await std::move(releasing);
      continue;
    } catch (...) {
      // C++ does not allow co_await inside a handler, so the exception is stored and the release
      // happens after it.
      failure = std::current_exception();
    }
    if (stream) {
      try {
        auto releasing = releaseStream(stream);
        co_await std::move(releasing);
      } catch (...) {
        // Kept among the unreleased tracks.
      }
    }
    if (!*alive) failCancelled();
    // These failures do not depend on the picture size and end the search. Anything else, such as
    // a constraint the camera cannot meet, moves on to the next profile. The words must be lower
    // case, as the text is.
    if (containsAny(lowerTextOf(failure), {"permission", "denied", "notallowed", "no microphone",
                                           "selected camera input", "cancelled", "closed"})) {
      std::rethrow_exception(failure);
    }
    lastFailure = failure;
  }
  // The caller sees the failure of the last profile tried. Every round that does not return or
  // throw records one, so the line below is reached only with an empty profile table.
  if (lastFailure) std::rethrow_exception(lastFailure);
  throw CameraMediaStateError("No supported camera capture profile is available.");
}

// Stops every track; a stop the engine did not confirm keeps the track for the next attempt.
QCoro::Task<> WebRtcCameraMediaDriver::stopTracks(std::vector<MediaStreamTrackPtr> tracks) {
  std::shared_ptr<bool> alive = alive_;
  // QCoro tasks begin running when called, so every stop is under way before the first is awaited
  // and a slow track does not hold up the others.
  std::vector<std::pair<MediaStreamTrackPtr, QCoro::Task<>>> stops;
  std::vector<MediaStreamTrackPtr> failed;
  for (const auto &track : tracks) {
    try {
      track->setEnabled(false);
    } catch (...) {
      // Disabling is a courtesy; the stop below is what releases the hardware.
    }
    try {
      stops.emplace_back(track, track->stop());
    } catch (...) {
      failed.push_back(track);
    }
  }
  for (auto &[track, stopping] : stops) {
    try {
      co_await std::move(stopping);
    } catch (...) {
      failed.push_back(track);
    }
  }
  // Failures are not thrown from here; they are left in unreleased_, where releaseCurrentStream()
  // looks for them.
  if (!*alive) co_return;
  for (const auto &track : failed) {
    // Keeps a track listed once even if overlapping releases both fail on it.
    if (std::find(unreleased_.begin(), unreleased_.end(), track) == unreleased_.end()) unreleased_.push_back(track);
  }
}

// Stops the adopted stream together with tracks left over from earlier failures. With A left over
// and a stream of V and M, it stops A, V and M; if A fails again, the list holds A once more and
// the call throws.
QCoro::Task<> WebRtcCameraMediaDriver::releaseCurrentStream() {
  std::shared_ptr<bool> alive = alive_;
  // Ownership leaves the members before the first wait, so a release that overlaps this one does
  // not take the same stream, and a newer start can store its own meanwhile.
  MediaStreamPtr stream = std::move(currentStream_);
  currentStream_.reset();
  std::vector<MediaStreamTrackPtr> tracks = unreleased_;
  unreleased_.clear();
  if (stream) {
    for (const auto &track : stream->getTracks()) tracks.push_back(track);
  }
  // The stops are started before the renderer is detached, so the hardware cut-off does not wait
  // for the display.
  auto stopping = stopTracks(tracks);
  std::optional<QCoro::Task<>> detaching;
  if (rendererInitialised_ && stream) {
    try {
      detaching.emplace(renderer_->setSrcObject(nullptr));
    } catch (...) {
      // Ignored: the stopped tracks deliver nothing to the renderer anyway.
    }
  }
  co_await std::move(stopping);
  if (detaching) {
    try {
      co_await std::move(*detaching);
    } catch (...) {
      // Ignored as above.
    }
  }
  if (stream) {
    try {
      auto disposing = stream->dispose();
      co_await std::move(disposing);
    } catch (...) {
      // The stream handle only groups the tracks, whose own stops were checked above.
    }
  }
  if (!*alive) co_return;
  // Checked last, so detaching and disposal are done even when a stop failed. Tracks that
  // releaseStream() could not stop count here too.
  if (!unreleased_.empty()) throw CameraMediaReleaseError("Camera capture release could not be confirmed.");
}

// For streams that were never adopted. A track that fails to stop raises no error here and is only
// recorded; a failing dispose() does reach the caller.
QCoro::Task<> WebRtcCameraMediaDriver::releaseStream(MediaStreamPtr stream) {
  auto stopping = stopTracks(stream->getTracks());
  co_await std::move(stopping);
  auto disposing = stream->dispose();
  co_await std::move(disposing);
}

QCoro::Task<> WebRtcCameraMediaDriver::refreshCameraDevicesAfterCapture(MediaStreamTrackPtr track) {
  std::shared_ptr<bool> alive = alive_;
  std::optional<std::vector<MediaDeviceInfo>> enumerated;
  try {
    auto listing = enumerateDevices_();
    enumerated = co_await std::move(listing);
  } catch (...) {
    // A failed enumeration does not fail the capture; it is passed on as no answer, which keeps
    // the list known so far.
    enumerated.reset();
  }
  if (!*alive) co_return;
  CameraDeviceRefresh refresh = refreshCameraDevices(devices_, enumerated, reportedCameraDeviceId(track->getSettings()),
                                                     track->label(), selected_);
  devices_ = std::move(refresh.devices);
  // The selection follows the track, so after a start without a chosen camera it names the one the
  // engine picked, if the track reports an id.
  selected_ = std::move(refresh.selectedDeviceId);
}

// The list's label comes first, so the name shown agrees with the device list. A blank track label
// gives none rather than the "Camera 1" fallback.
std::optional<QString> WebRtcCameraMediaDriver::cameraLabelForTrack(const MediaStreamTrackNative &track) const {
  if (selected_) {
    for (const auto &device : devices_) {
      if (device.deviceId == *selected_) return device.label;
    }
  }
  if (!track.label().trimmed().isEmpty()) return safeCameraLabel(track.label(), 1);
  return std::nullopt;
}

QCoro::Task<CameraMediaDescriptor> WebRtcCameraMediaDriver::describe(MediaStreamTrackPtr track) {
  auto inspecting = inspectAdvancedControls();
  CameraAdvancedControlCapabilities capabilities = co_await std::move(inspecting);
  CameraMediaDescriptor descriptor;
  const bool multiple = devices_.size() >= 2;
  // Switching steps on from the current camera's place in the list, so two cameras are not enough
  // when the current one is unknown.
  const bool selectable = multiple && selected_.has_value();
  descriptor.hasMultipleCameras = multiple;
  descriptor.supportsCameraSwitch = selectable;
  descriptor.supportsCameraSelection = selectable;
  descriptor.cameraSwitchReacquiresStream = selectable;
  descriptor.supportsMicrophoneToggle = true;
  descriptor.cameraDevices = devices_;
  descriptor.selectedCameraDeviceId = selected_;
  descriptor.supportsTorch = capabilities.supportsTorch;
  descriptor.supportsSensorZoom = false;
  descriptor.maximumSensorZoom = 1.0;
  const Json &settings = track->getSettings();
  // Without a reported facing the field stays empty, which differs from false: "user" gives true,
  // "environment" gives false.
  if (auto facing = settings.find("facingMode"); facing != settings.end() && facing->is_string()) {
    const QString text = QString::fromStdString(facing->get<std::string>()).toLower();
    descriptor.isFrontCamera = text.contains(QLatin1String("user")) || text.contains(QLatin1String("front"));
  }
  descriptor.cameraLabel = cameraLabelForTrack(*track);
  co_return descriptor;
}

// Moves to the next camera in list order and reports whether it faces front, falling back to the
// stored preference when the new track does not say.
QCoro::Task<bool> WebRtcCameraMediaDriver::switchCamera() {
  if (!currentStream_ || currentStream_->getVideoTracks().empty()) {
    throw CameraMediaStateError("No active camera track is available.");
  }
  if (!selected_ || devices_.size() < 2) {
    throw CameraMediaUnsupportedError("Deterministic camera switching requires enumerated device identifiers.");
  }
  auto found = std::find_if(devices_.begin(), devices_.end(),
                            [this](const CameraInputDevice &device) { return device.deviceId == *selected_; });
  if (found == devices_.end()) {
    resetCameraSelection();
    throw CameraMediaStateError(kSelectionUnavailableMessage);
  }
  ++found;
  // Past the last entry it wraps round: with A, B, C and C selected, the next is A. The id is
  // copied because the restart replaces devices_.
  const QString next = found == devices_.end() ? devices_.front().deviceId : found->deviceId;
  const bool preferFront = preferFrontCamera_;
  auto selecting = selectCameraDevice(next);
  CameraMediaDescriptor descriptor = co_await std::move(selecting);
  co_return descriptor.isFrontCamera.value_or(preferFront);
}

QCoro::Task<CameraMediaDescriptor> WebRtcCameraMediaDriver::selectCameraDevice(QString deviceId) {
  const bool listed = std::any_of(devices_.begin(), devices_.end(),
                                  [&deviceId](const CameraInputDevice &device) { return device.deviceId == deviceId; });
  if (!listed) throw CameraMediaStateError(kSelectionUnavailableMessage);
  // Set before the restart because start() reads the selection from here; its checks then make
  // sure that the delivered track reports this very id.
  selected_ = deviceId;
  auto starting = start(microphoneEnabled_, preferFrontCamera_);
  CameraMediaDescriptor descriptor = co_await std::move(starting);
  co_return descriptor;
}

// Audio is part of the capture request, so a change during capture reacquires the camera as well.
// Without a stream only the wish is stored, for a later selectCameraDevice() to use.
QCoro::Task<> WebRtcCameraMediaDriver::setMicrophoneEnabled(bool enabled) {
  if (!currentStream_) {
    microphoneEnabled_ = enabled;
    co_return;
  }
  auto starting = start(enabled, preferFrontCamera_);
  co_await std::move(starting);
}

QCoro::Task<> WebRtcCameraMediaDriver::setTorchEnabled(bool enabled) {
  // The local pointer keeps both calls on the same track, even if a restart replaces the stream
  // between them.
  MediaStreamTrackPtr track = activeVideoTrack();
  auto asking = track->hasTorch();
  const bool hasTorch = co_await std::move(asking);
  if (!hasTorch) throw CameraMediaUnsupportedError("The active camera does not support a torch.");
  auto setting = track->setTorch(enabled);
  co_await std::move(setting);
}

// A missing video track still throws, but a failed torch query merely counts as no torch, so it
// cannot fail a start.
QCoro::Task<CameraAdvancedControlCapabilities> WebRtcCameraMediaDriver::inspectAdvancedControls() {
  MediaStreamTrackPtr track = activeVideoTrack();
  CameraAdvancedControlCapabilities capabilities;
  try {
    auto asking = track->hasTorch();
    capabilities.supportsTorch = co_await std::move(asking);
  } catch (...) {
    capabilities.supportsTorch = false;
  }
  co_return capabilities;
}

QCoro::Task<> WebRtcCameraMediaDriver::stop() {
  // Without this step a start still waiting for the engine would adopt its stream after the stop
  // and leave the camera running.
  ++generation_;
  auto releasing = releaseCurrentStream();
  co_await std::move(releasing);
}

QCoro::Task<> WebRtcCameraMediaDriver::close() {
  if (closed_) co_return;
  // Set before the first wait, so new starts are refused at once and a second close() returns
  // without waiting for the first.
  closed_ = true;
  ++generation_;
  std::shared_ptr<bool> alive = alive_;
  std::exception_ptr failure;
  try {
    auto releasing = releaseCurrentStream();
    co_await std::move(releasing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  if (rendererInitialised_) {
    try {
      auto disposing = renderer_->dispose();
      co_await std::move(disposing);
    } catch (...) {
      // The renderer's texture goes with the engine; nothing of the capture depends on it.
    }
  }
  if (!*alive) co_return;
  resetCameraSelection();
  // Reported only after the renderer and selection are dealt with. The driver stays closed, but
  // stop() does not check that flag and can still retry the tracks left over.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qf
