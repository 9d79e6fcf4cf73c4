/*
 * Feeds camera frames to a QR scanner through WebRTC: start() finds a camera, opens it and
 * attaches it to a renderer, whose new frames go out through frameReady while state_.running is
 * set. stop() gives the stream back and allows another start(); release() also disposes the
 * renderer and is final. The object may be stopped or destroyed while one of these coroutines
 * waits, so a QPointer guards the members and generation_ tells which start is current.
 */
#include "presentation/pairing/webrtc_pairing_qr_camera.h"

#include "core/async/shared_operation.h"
#include "webrtc/channel/rtc_video_renderer.h"
#include "webrtc/channel/webrtc.h"

#include <QPointer>

#include <exception>

namespace qf {

namespace {

// A picture large enough for a code held at arm's length, small enough to decode quickly.
constexpr int kScanWidth = 1280;
constexpr int kScanHeight = 720;

[[noreturn]] void throwQrCameraError(PairingQrCameraError error) { throw PairingQrCameraException(error); }

// The engine reports why a capture failed by the error names of the media capture API.
PairingQrCameraError qrCameraErrorOf(const std::exception_ptr &failure) {
  // Rethrowing gets the type back from the exception_ptr. An error of this class's own, such as
  // unsupported from start(), passes through unchanged; others are sorted by their text, so one
  // containing "NotAllowedError" becomes permissionDenied.
  try {
    std::rethrow_exception(failure);
  } catch (const PairingQrCameraException &error) {
    return error.error();
  } catch (const std::exception &error) {
    const QString text = QString::fromUtf8(error.what());
    if (text.contains(QLatin1String("NotAllowedError")) || text.contains(QLatin1String("SecurityError"))) {
      return PairingQrCameraError::permissionDenied;
    }
    if (text.contains(QLatin1String("NotFoundError"))) return PairingQrCameraError::unsupported;
    return PairingQrCameraError::other;
  } catch (...) {
    return PairingQrCameraError::other;
  }
}

}  // namespace

WebRtcPairingQrCamera::WebRtcPairingQrCamera(WebRTC &webrtc, QObject *parent)
    : PairingQrCamera(parent), webrtc_(&webrtc), renderer_(std::make_unique<RTCVideoRenderer>(webrtc)) {
  connect(renderer_.get(), &RTCVideoRenderer::frameChanged, this, [this] {
    // Frames that come before start() has finished or after stop() are dropped.
    if (state_.running && !renderer_->currentFrame().isNull()) emit frameReady(renderer_->currentFrame());
  });
}

WebRtcPairingQrCamera::~WebRtcPairingQrCamera() {
  // Normally released by the scanner; otherwise the capture and the renderer are given back here,
  // on their own, since nothing may wait in a destructor.
  if (stream_) {
    MediaStreamPtr stream = stream_;
    SharedOperation<>::start([stream]() { return stream->dispose(); }, [stream](bool) {});
  }
  if (rendererInitialized_ && !renderer_->isDisposed()) {
    // Ownership moves into the lambdas, as the unique_ptr would otherwise delete the renderer
    // before its disposal had ended.
    std::shared_ptr<RTCVideoRenderer> renderer(renderer_.release());
    SharedOperation<>::start([renderer]() { return renderer->dispose(); }, [renderer](bool) {});
  }
}

void WebRtcPairingQrCamera::setState(PairingQrCameraState state) {
  state_ = state;
  emit stateChanged();
}

QCoro::Task<> WebRtcPairingQrCamera::start() {
  if (released_) throwQrCameraError(PairingQrCameraError::other);
  if (state_.starting) throwQrCameraError(PairingQrCameraError::alreadyStarting);
  if (state_.running) co_return;
  // stop() raises the counter too. If this start holds 1 and a stop makes it 2, the comparisons
  // below fail, and the start gives up its stream instead of reporting a running camera.
  const quint64 generation = ++generation_;
  QPointer<WebRtcPairingQrCamera> self(this);
  setState({false, true, std::nullopt});
  MediaStreamPtr stream;
  std::optional<bool> torch;
  std::exception_ptr failure;
  try {
    auto listing = MediaDeviceNative::enumerateDevices(*webrtc_);
    const std::vector<MediaDeviceInfo> devices = co_await std::move(listing);
    if (!self) co_return;
    const MediaDeviceInfo *camera = nullptr;
    for (const MediaDeviceInfo &device : devices) {
      if (device.kind == QStringLiteral("videoinput")) {
        camera = &device;
        break;
      }
    }
    if (camera == nullptr) throwQrCameraError(PairingQrCameraError::unsupported);
    if (!rendererInitialized_) {
      auto initializing = renderer_->initialize();
      co_await std::move(initializing);
      if (!self) co_return;
      rendererInitialized_ = true;
    }
    Json video = Json{{"deviceId", camera->deviceId.toStdString()},
                      {"width", Json{{"ideal", kScanWidth}}},
                      {"height", Json{{"ideal", kScanHeight}}}};
    auto acquiring = MediaDeviceNative::getUserMedia(*webrtc_, Json{{"audio", false}, {"video", std::move(video)}});
    stream = co_await std::move(acquiring);
    if (!self) {
      auto disposing = stream->dispose();
      co_await std::move(disposing);
      co_return;
    }
    if (stream->getVideoTracks().empty()) throwQrCameraError(PairingQrCameraError::other);
    if (generation == generation_) {
      auto attaching = renderer_->setSrcObject(stream);
      co_await std::move(attaching);
      if (!self) co_return;
      auto probing = stream->getVideoTracks().front()->hasTorch();
      const bool hasTorch = co_await std::move(probing);
      if (!self) co_return;
      // Present but off; an empty optional means that no torch was found.
      if (hasTorch) torch = false;
    }
  } catch (...) {
    // Kept for later, since co_await is not allowed inside a catch block and the cleanup has to
    // wait.
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure || generation != generation_) {
    // Failed, or stopped (or released) while starting: nothing of this start stays behind.
    if (stream) {
      try {
        // A newer start may have attached its own stream by now, which must stay.
        if (renderer_->srcObject() == stream) {
          auto detaching = renderer_->setSrcObject(nullptr);
          co_await std::move(detaching);
        }
        auto disposing = stream->dispose();
        co_await std::move(disposing);
      } catch (...) {
      }
      if (!self) co_return;
    }
    // An overtaken start leaves the state alone, as it belongs to stop() or a newer start.
    if (generation == generation_) setState({false, false, std::nullopt});
    if (failure) throwQrCameraError(qrCameraErrorOf(failure));
    co_return;
  }
  stream_ = stream;
  setState({true, false, torch});
}

QCoro::Task<> WebRtcPairingQrCamera::releaseStream() {
  // Cleared before the first await, so a second call meanwhile finds nothing to release.
  MediaStreamPtr stream = std::exchange(stream_, nullptr);
  if (!stream) co_return;
  QPointer<WebRtcPairingQrCamera> self(this);
  if (rendererInitialized_ && !renderer_->isDisposed()) {
    auto detaching = renderer_->setSrcObject(nullptr);
    co_await std::move(detaching);
    if (!self) co_return;
  }
  auto disposing = stream->dispose();
  co_await std::move(disposing);
}

QCoro::Task<> WebRtcPairingQrCamera::stop() {
  // Done before the await: a start in progress becomes outdated and frames stop at once, while the
  // device is given back afterwards.
  ++generation_;
  setState({false, false, std::nullopt});
  auto releasing = releaseStream();
  co_await std::move(releasing);
}

QCoro::Task<> WebRtcPairingQrCamera::toggleTorch() {
  if (!state_.running || !state_.torchOn || !stream_ || stream_->getVideoTracks().empty()) {
    throwQrCameraError(PairingQrCameraError::unsupported);
  }
  QPointer<WebRtcPairingQrCamera> self(this);
  const bool on = !*state_.torchOn;
  auto switching = stream_->getVideoTracks().front()->setTorch(on);
  co_await std::move(switching);
  // A stop during the switch must not be overwritten with running.
  if (!self || !state_.running) co_return;
  setState({true, false, on});
}

QCoro::Task<> WebRtcPairingQrCamera::release() {
  if (released_) co_return;
  // Set first, so that from here on start() throws and a second release() returns.
  released_ = true;
  QPointer<WebRtcPairingQrCamera> self(this);
  auto stopping = stop();
  co_await std::move(stopping);
  if (!self) co_return;
  if (rendererInitialized_ && !renderer_->isDisposed()) {
    auto disposing = renderer_->dispose();
    co_await std::move(disposing);
  }
}

std::function<std::unique_ptr<PairingQrCamera>()> webRtcPairingQrCameras(WebRTC &webrtc) {
  // Only a pointer is kept, so the WebRTC object must outlive this factory and its cameras.
  return [webrtc = &webrtc]() -> std::unique_ptr<PairingQrCamera> {
    return std::make_unique<WebRtcPairingQrCamera>(*webrtc);
  };
}

}  // namespace qf
