/*
 * Takes a camera from its start to one finished result. Frames arrive in handleFrame, are decoded
 * off the UI thread one at a time, and handleDecoded finishes with a text, sets a hint or waits
 * for more. scannerWanted_ records whether the camera should run, and canStart() gathers the
 * conditions for a start, so startScanner does nothing when one is not met. Start and stop are
 * kept as pending operations, which the destructor hands to a disposal that runs on after the
 * controller is gone. Once finishing_ is set, frames, results and retries are ignored.
 */
#include "presentation/pairing/pairing_qr_scanner_controller.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <ZXing/ReadBarcode.h>

namespace qf {
namespace {

// Runs one camera step; its failure is the caller's to read from the operation.
QCoro::Task<> runPairingCameraStep(std::shared_ptr<PairingQrCamera> camera, int step) {
  // Step 0 starts, 1 stops, 2 releases and any other value toggles the torch. The shared_ptr held
  // here keeps the camera alive while the step runs.
  if (step == 0) {
    auto starting = camera->start();
    co_await std::move(starting);
  } else if (step == 1) {
    auto stopping = camera->stop();
    co_await std::move(stopping);
  } else if (step == 2) {
    auto releasing = camera->release();
    co_await std::move(releasing);
  } else {
    auto toggling = camera->toggleTorch();
    co_await std::move(toggling);
  }
}

SharedOperation<void> pairingCameraStep(const std::shared_ptr<PairingQrCamera> &camera, int step) {
  return SharedOperation<void>::start([camera, step] { return runPairingCameraStep(camera, step); });
}

// Each step bounded, each failure or time-out ignored, each step run whatever became of the one
// before: the device is always asked to be released.
QCoro::Task<> disposePairingQrCamera(std::shared_ptr<PairingQrCamera> camera, std::optional<SharedOperation<void>> stop,
                                     std::optional<SharedOperation<void>> start, std::chrono::milliseconds bound) {
  // A pending stop and start are waited for first, so that the final stop and release come after
  // them unless one outlasts the bound. With a bound of 2 seconds the four waits take at most
  // about 8 in total.
  if (stop) {
    auto waiting = settledWithin(*stop, bound);
    co_await std::move(waiting);
  }
  if (start) {
    auto waiting = settledWithin(*start, bound);
    co_await std::move(waiting);
  }
  auto stopping = pairingCameraStep(camera, 1);
  auto stopWait = settledWithin(stopping, bound);
  co_await std::move(stopWait);
  auto releasing = pairingCameraStep(camera, 2);
  auto releaseWait = settledWithin(releasing, bound);
  co_await std::move(releaseWait);
}

// A task cannot carry an exception_ptr as its value: it is wrapped.
struct PairingStepOutcome {
  std::exception_ptr failure;
};

QCoro::Task<PairingStepOutcome> pairingStepFailure(SharedOperation<void> operation) {
  PairingStepOutcome outcome;
  try {
    auto waiting = operation.result();
    co_await std::move(waiting);
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  co_return outcome;
}

// True when the step failed or outlasted the bound.
QCoro::Task<bool> pairingStepFailedWithin(SharedOperation<void> operation, std::chrono::milliseconds bound) {
  auto waiting = settledWithin(operation, bound);
  const bool timedOut = co_await std::move(waiting);
  if (timedOut) co_return true;
  // The operation has settled by now, so this second wait only reads how it ended.
  auto outcome = pairingStepFailure(operation);
  const PairingStepOutcome settled = co_await std::move(outcome);
  co_return settled.failure != nullptr;
}

std::optional<PairingQrScannerFailure> scannerFailureOf(std::exception_ptr error, bool *retryable) {
  *retryable = false;
  try {
    std::rethrow_exception(error);
  } catch (const PairingQrCameraException &e) {
    switch (e.error()) {
      case PairingQrCameraError::permissionDenied: return PairingQrScannerFailure::permissionDenied;
      case PairingQrCameraError::unsupported: return PairingQrScannerFailure::unsupported;
      // No failure to show: handleStarted then returns without a message or a retry.
      case PairingQrCameraError::alreadyStarting: return std::nullopt;
      case PairingQrCameraError::notAttached: *retryable = true; return PairingQrScannerFailure::cameraUnavailable;
      case PairingQrCameraError::other: return PairingQrScannerFailure::cameraUnavailable;
    }
  } catch (...) {
  }
  return PairingQrScannerFailure::cameraUnavailable;
}

QrFrameDecodeResult decodeQrFrameNow(const QImage &frame) {
  const QImage gray = frame.convertToFormat(QImage::Format_Grayscale8);
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  // QImage pads each row to a multiple of 4 bytes, so a gray row of 641 pixels takes 644. Passing
  // bytesPerLine lets the reader step over the padding; without it the rows would drift apart.
  const ZXing::Results results =
      ZXing::ReadBarcodes(ZXing::ImageView(gray.constBits(), gray.width(), gray.height(), ZXing::ImageFormat::Lum,
                                           static_cast<int>(gray.bytesPerLine())),
                          hints);
  QrFrameDecodeResult decoded;
  for (const ZXing::Result &result : results) {
    if (result.isValid()) decoded.values << QString::fromStdString(result.text());
  }
  // Also true for a frame with no QR code in it at all, not just a damaged one.
  decoded.unreadable = decoded.values.isEmpty();
  return decoded;
}

}  // namespace

QCoro::Task<QrFrameDecodeResult> decodeQrFrame(QImage frame) {
  // Decoding a camera frame takes milliseconds: never on the UI thread.
  auto decoding = QtConcurrent::run(decodeQrFrameNow, std::move(frame));
  QrFrameDecodeResult result = co_await decoding;
  co_return result;
}

PairingQrScannerController::PairingQrScannerController(std::unique_ptr<PairingQrCamera> camera,
                                                       std::chrono::milliseconds stopBound,
                                                       std::function<bool()> contentAllowed, QObject *parent)
    : QObject(parent), camera_(std::move(camera)), stopBound_(stopBound), contentAllowed_(std::move(contentAllowed)) {
  // Without a camera nothing is connected or scheduled, and state() reports hasCamera as false.
  if (!camera_) return;
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &PairingQrScannerController::setLifecycleState);
  connect(camera_.get(), &PairingQrCamera::frameReady, this, &PairingQrScannerController::handleFrame);
  connect(camera_.get(), &PairingQrCamera::stateChanged, this, &PairingQrScannerController::stateChanged);
  // From the loop: the screen is in place (and inside its App Lock scope) by then.
  QTimer::singleShot(0, this, [this] {
    scannerWanted_ = foreground() && this->contentAllowed();
    if (scannerWanted_) startScanner();
    emit stateChanged();
  });
}

PairingQrScannerController::~PairingQrScannerController() {
  ++lifecycleGeneration_;
  scannerWanted_ = false;
  if (!camera_) return;
  // Cut off first, as the stop during disposal can make the camera emit while this object is being
  // destroyed.
  disconnect(qGuiApp, nullptr, this, nullptr);
  disconnect(camera_.get(), nullptr, this, nullptr);
  // Not awaited: closing the scanner never waits for a stuck camera.
  QCoro::connect(disposePairingQrCamera(std::exchange(camera_, nullptr), std::exchange(stopOperation_, std::nullopt),
                                        std::exchange(startOperation_, std::nullopt), stopBound_),
                 qApp, [] {});
}

PairingQrScannerState PairingQrScannerController::state() const {
  PairingQrScannerState state;
  state.hasCamera = camera_ != nullptr;
  state.finishing = finishing_;
  if (camera_) {
    const PairingQrCameraState camera = camera_->state();
    state.running = camera.running;
    state.torchOn = camera.torchOn;
  }
  state.failure = failure_;
  state.statusMessage = statusMessage_;
  return state;
}

bool PairingQrScannerController::canStart() const {
  const PairingQrCameraState state = camera_ ? camera_->state() : PairingQrCameraState{};
  return camera_ && !finishing_ && scannerWanted_ && !failure_ && !state.running && !state.starting &&
         !startOperation_ && foreground() && contentAllowed();
}

void PairingQrScannerController::startScanner() {
  if (!canStart()) return;
  const quint64 generation = lifecycleGeneration_;
  startOperation_ = pairingCameraStep(camera_, 0);
  QCoro::connect(pairingStepFailure(*startOperation_), this,
                 [this, generation](PairingStepOutcome outcome) { handleStarted(generation, outcome.failure); });
}

void PairingQrScannerController::handleStarted(quint64 generation, std::exception_ptr error) {
  // Reset first, because canStart() refuses while a start is pending and the retry below would do
  // nothing.
  startOperation_.reset();
  if (!error) {
    notAttachedRetryUsed_ = false;
    // The app may have gone to the background, or the scanner finished, while the camera was
    // starting; it is stopped again then.
    if (finishing_ || !scannerWanted_ || !foreground() || !contentAllowed()) stopScanner();
    emit stateChanged();
    return;
  }
  bool retryable = false;
  const auto failure = scannerFailureOf(error, &retryable);
  if (!failure) return;
  // A camera not yet attached gets one silent retry from the event loop, and only if the lifecycle
  // has not changed since; a second such failure in a row is reported. A successful start or
  // retry() allows another.
  if (retryable && !notAttachedRetryUsed_) {
    notAttachedRetryUsed_ = true;
    QTimer::singleShot(0, this, [this, generation] {
      if (!finishing_ && generation == lifecycleGeneration_) startScanner();
    });
    return;
  }
  reportFailure(*failure);
}

void PairingQrScannerController::stopScanner() {
  if (!camera_ || stopOperation_) return;
  stopOperation_ = pairingCameraStep(camera_, 1);
  QCoro::connect(settledWithin(*stopOperation_, stopBound_), this, [this](bool) {
    // Cleared on a time-out as well, so a stop that hangs does not block later ones for good.
    stopOperation_.reset();
    emit stateChanged();
  });
}

void PairingQrScannerController::setLifecycleState(Qt::ApplicationState state) {
  if (!camera_ || finishing_) return;
  lifecycle_ = state;
  ++lifecycleGeneration_;
  if (state == Qt::ApplicationActive) {
    // After a reported failure, returning to the foreground does not restart the camera; that
    // takes retry(). Any state but active stops it, Inactive included.
    scannerWanted_ = contentAllowed() && !failure_;
    if (scannerWanted_) {
      startScanner();
      return;
    }
  } else {
    scannerWanted_ = false;
  }
  stopScanner();
}

void PairingQrScannerController::reportFailure(PairingQrScannerFailure failure) {
  if (finishing_) return;
  failure_ = failure;
  statusMessage_.reset();
  scannerWanted_ = false;
  stopScanner();
  emit stateChanged();
}

void PairingQrScannerController::handleFrame(const QImage &frame) {
  if (finishing_ || failure_) return;
  lastFrame_ = frame;
  emit frameChanged();
  // Frames that arrive during a decode are kept as lastFrame_ but not queued. At 30 frames a
  // second and 100 ms per decode, roughly one in three or four is read.
  if (decoding_) return;
  decoding_ = true;
  QCoro::connect(decodeQrFrame(frame), this, [this](QrFrameDecodeResult result) {
    decoding_ = false;
    handleDecoded(result);
  });
}

void PairingQrScannerController::handleDecoded(const QrFrameDecodeResult &result) {
  // A decode can end after finish(); its result is then ignored, so finished is emitted once.
  if (finishing_) return;
  if (result.unreadable) {
    // A hint from the third unreadable frame in a row, set once.
    if (++decodeErrorCount_ >= 3 && statusMessage_ != QString::fromUtf8(scanner_messages::kUnreadableFrames)) {
      statusMessage_ = QString::fromUtf8(scanner_messages::kUnreadableFrames);
      emit stateChanged();
    }
    return;
  }
  decodeErrorCount_ = 0;
  // Only the unreadable hint is withdrawn; a message about the torch or a too large code stays.
  if (statusMessage_ == QString::fromUtf8(scanner_messages::kUnreadableFrames)) statusMessage_.reset();
  const ScannedPairingChoice choice = chooseScannedPairingText(result.values);
  if (choice.accepted) {
    finish(*choice.accepted);
    return;
  }
  if (choice.tooLarge) statusMessage_ = QString::fromUtf8(scanner_messages::kTooLarge);
  emit stateChanged();
}

void PairingQrScannerController::finish(std::optional<QString> text) {
  if (finishing_) return;
  finishing_ = true;
  scannerWanted_ = false;
  statusMessage_.reset();
  // An accepted text overrides an earlier failure, possible when a decode was under way as it was
  // reported; a cancel keeps the failure in state().
  if (text) failure_.reset();
  emit stateChanged();
  stopScanner();
  emit finished(text);
}

void PairingQrScannerController::cancel() { finish(std::nullopt); }

void PairingQrScannerController::retry() {
  if (finishing_) return;
  notAttachedRetryUsed_ = false;
  decodeErrorCount_ = 0;
  scannerWanted_ = contentAllowed();
  // canStart() refuses while failure_ is set, so it is cleared before the start is queued.
  failure_.reset();
  statusMessage_.reset();
  emit stateChanged();
  QTimer::singleShot(0, this, [this] { startScanner(); });
}

void PairingQrScannerController::toggleTorch() {
  // Presses are ignored until the last toggle settles or reaches the bound. A failed toggle only
  // sets a message; scanning goes on.
  if (!camera_ || finishing_ || torchBusy_) return;
  torchBusy_ = true;
  QCoro::connect(pairingStepFailedWithin(pairingCameraStep(camera_, 3), stopBound_), this, [this](bool failed) {
    torchBusy_ = false;
    if (failed && !finishing_) statusMessage_ = QString::fromUtf8(scanner_messages::kTorchUnavailable);
    emit stateChanged();
  });
}

}  // namespace qf
