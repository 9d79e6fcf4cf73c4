#include "presentation/pairing/pairing_qr_scanner_screen.h"

#include "presentation/applock/app_lock_access_scope.h"
#include "presentation/applock/protected_navigator.h"

#include <QGuiApplication>
#include <QLabel>
#include <QStackedLayout>
#include <QTimer>

namespace qf {
namespace {

// Runs one camera step; its failure is the caller's to read from the operation.
QCoro::Task<> runPairingCameraStep(std::shared_ptr<PairingQrCamera> camera, int step) {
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
      case PairingQrCameraError::alreadyStarting: return std::nullopt;
      case PairingQrCameraError::notAttached: *retryable = true; return PairingQrScannerFailure::cameraUnavailable;
      case PairingQrCameraError::other: return PairingQrScannerFailure::cameraUnavailable;
    }
  } catch (...) {
  }
  return PairingQrScannerFailure::cameraUnavailable;
}

}  // namespace

PairingQrScannerScreen::PairingQrScannerScreen(std::unique_ptr<PairingQrCamera> camera,
                                               std::chrono::milliseconds stopBound, QWidget *parent)
    : QWidget(parent), camera_(std::move(camera)), stopBound_(stopBound) {
  setObjectName(QStringLiteral("pairing-qr-scanner"));
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, QColor(0x03, 0x05, 0x07));
  setPalette(palette);
  auto *stack = new QStackedLayout(this);
  stack->setStackingMode(QStackedLayout::StackAll);
  preview_ = new QLabel;
  preview_->setAlignment(Qt::AlignCenter);
  preview_->setAccessibleName(QStringLiteral("Camera preview scanning for a Quillfence pairing QR code"));
  stack->addWidget(preview_);
  if (camera_) {
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &PairingQrScannerScreen::setLifecycleState);
    connect(camera_.get(), &PairingQrCamera::frameReady, this, &PairingQrScannerScreen::handleFrame);
    connect(camera_.get(), &PairingQrCamera::stateChanged, this, &PairingQrScannerScreen::rebuild);
    QTimer::singleShot(0, this, [this] {
      scannerWanted_ = foreground() && AppLockAccessScope::canAccessContent(this);
      if (scannerWanted_) startScanner();
      rebuild();
    });
  }
  rebuild();
}

PairingQrScannerScreen::~PairingQrScannerScreen() {
  ++lifecycleGeneration_;
  scannerWanted_ = false;
  if (!camera_) return;
  disconnect(qGuiApp, nullptr, this, nullptr);
  disconnect(camera_.get(), nullptr, this, nullptr);
  // Not awaited: closing the screen never waits for a stuck camera.
  QCoro::connect(disposePairingQrCamera(std::exchange(camera_, nullptr), std::exchange(stopOperation_, std::nullopt),
                                        std::exchange(startOperation_, std::nullopt), stopBound_),
                 qApp, [] {});
}

bool PairingQrScannerScreen::canStart() const {
  const PairingQrCameraState state = camera_ ? camera_->state() : PairingQrCameraState{};
  return camera_ && !finishing_ && scannerWanted_ && !failure_ && !state.running && !state.starting &&
         !startOperation_ && foreground() && AppLockAccessScope::canAccessContent(this);
}

void PairingQrScannerScreen::startScanner() {
  if (!canStart()) return;
  const quint64 generation = lifecycleGeneration_;
  startOperation_ = pairingCameraStep(camera_, 0);
  QCoro::connect(pairingStepFailure(*startOperation_), this, [this, generation](PairingStepOutcome outcome) {
    startOperation_.reset();
    const std::exception_ptr error = outcome.failure;
    if (!error) {
      notAttachedRetryUsed_ = false;
      if (finishing_ || !scannerWanted_ || !foreground() || !AppLockAccessScope::canAccessContent(this)) stopScanner();
      rebuild();
      return;
    }
    bool retryable = false;
    const auto failure = scannerFailureOf(error, &retryable);
    if (!failure) return;
    if (retryable && !notAttachedRetryUsed_) {
      notAttachedRetryUsed_ = true;
      QTimer::singleShot(0, this, [this, generation] {
        if (!finishing_ && generation == lifecycleGeneration_) startScanner();
      });
      return;
    }
    reportFailure(*failure);
  });
}

void PairingQrScannerScreen::stopScanner() {
  if (!camera_ || stopOperation_) return;
  stopOperation_ = pairingCameraStep(camera_, 1);
  QCoro::connect(settledWithin(*stopOperation_, stopBound_), this, [this](bool) {
    stopOperation_.reset();
    rebuild();
  });
}

void PairingQrScannerScreen::setLifecycleState(Qt::ApplicationState state) {
  if (!camera_ || finishing_) return;
  lifecycle_ = state;
  ++lifecycleGeneration_;
  if (state == Qt::ApplicationActive) {
    scannerWanted_ = AppLockAccessScope::canAccessContent(this) && !failure_;
    if (scannerWanted_) {
      startScanner();
      return;
    }
  } else {
    scannerWanted_ = false;
  }
  stopScanner();
}

void PairingQrScannerScreen::reportFailure(PairingQrScannerFailure failure) {
  if (finishing_) return;
  failure_ = failure;
  statusMessage_.reset();
  scannerWanted_ = false;
  stopScanner();
  rebuild();
}

void PairingQrScannerScreen::handleFrame(const QImage &frame) {
  if (finishing_ || failure_) return;
  lastFrame_ = frame;
  preview_->setPixmap(QPixmap::fromImage(frame.scaled(size(), Qt::KeepAspectRatioByExpanding)));
  if (decoding_) return;
  decoding_ = true;
  QCoro::connect(decodeQrFrame(frame), this, [this](QrFrameDecodeResult result) {
    decoding_ = false;
    handleDecoded(result);
  });
}

void PairingQrScannerScreen::handleDecoded(const QrFrameDecodeResult &result) {
  if (finishing_) return;
  if (result.unreadable) {
    // A hint from the third unreadable frame in a row, set once.
    if (++decodeErrorCount_ >= 3 && statusMessage_ != QString::fromUtf8(scanner_messages::kUnreadableFrames)) {
      statusMessage_ = QString::fromUtf8(scanner_messages::kUnreadableFrames);
      rebuild();
    }
    return;
  }
  decodeErrorCount_ = 0;
  if (statusMessage_ == QString::fromUtf8(scanner_messages::kUnreadableFrames)) statusMessage_.reset();
  const ScannedPairingChoice choice = chooseScannedPairingText(result.values);
  if (choice.accepted) {
    accept(*choice.accepted);
    return;
  }
  if (choice.tooLarge) statusMessage_ = QString::fromUtf8(scanner_messages::kTooLarge);
  rebuild();
}

void PairingQrScannerScreen::accept(const QString &text) {
  if (finishing_) return;
  finishing_ = true;
  scannerWanted_ = false;
  statusMessage_.reset();
  failure_.reset();
  rebuild();
  stopScanner();
  emit finished(text);
}

void PairingQrScannerScreen::cancel() {
  if (finishing_) return;
  finishing_ = true;
  statusMessage_.reset();
  scannerWanted_ = false;
  rebuild();
  stopScanner();
  emit finished(std::nullopt);
}

void PairingQrScannerScreen::retry() {
  if (finishing_) return;
  notAttachedRetryUsed_ = false;
  decodeErrorCount_ = 0;
  scannerWanted_ = AppLockAccessScope::canAccessContent(this);
  failure_.reset();
  statusMessage_.reset();
  rebuild();
  QTimer::singleShot(0, this, [this] { startScanner(); });
}

void PairingQrScannerScreen::toggleTorch() {
  if (!camera_ || finishing_ || torchBusy_) return;
  torchBusy_ = true;
  QCoro::connect(pairingStepFailedWithin(pairingCameraStep(camera_, 3), stopBound_), this, [this](bool failed) {
    torchBusy_ = false;
    if (failed && !finishing_) statusMessage_ = QString::fromUtf8(scanner_messages::kTorchUnavailable);
    rebuild();
  });
}

void PairingQrScannerScreen::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  if (overlay_) overlay_->setGeometry(rect());
}

void PairingQrScannerScreen::rebuild() {
  if (overlay_) {
    overlay_->hide();
    overlay_->deleteLater();
  }
  if (!camera_) {
    overlay_ = unsupportedScanner([this] { cancel(); });
  } else if (finishing_) {
    overlay_ = scannerPlaceholder(QStringLiteral("Finishing secure scan"));
  } else if (failure_) {
    overlay_ = scannerFailureView(
        *failure_, [this] { retry(); }, [this] { cancel(); });
  } else {
    overlay_ = new QWidget;
    auto *stack = new QStackedLayout(overlay_);
    stack->setStackingMode(QStackedLayout::StackAll);
    const PairingQrCameraState state = camera_->state();
    ScannerChromeInputs chrome;
    chrome.statusMessage = statusMessage_;
    chrome.torchAvailable = state.torchOn.has_value();
    chrome.torchOn = state.torchOn.value_or(false);
    chrome.cancel = [this] { cancel(); };
    chrome.toggleTorch = [this] { toggleTorch(); };
    stack->addWidget(scannerChrome(chrome));
    stack->addWidget(new ScannerFrame);
    if (!state.running) stack->addWidget(scannerPlaceholder(QStringLiteral("Starting camera")));
  }
  overlay_->setParent(this);
  overlay_->setGeometry(rect());
  overlay_->show();
  overlay_->raise();
}

}  // namespace qf

namespace qf {

QCoro::Task<std::optional<QString>> launchPairingQrScanner(QWidget *context, PairingQrCameraFactory cameras,
                                                           std::chrono::milliseconds stopBound) {
  SharedOperation<std::optional<QString>> outcome;
  auto *screen = new PairingQrScannerScreen(cameras ? cameras() : nullptr, stopBound);
  QPointer<ProtectedNavigator> navigator;
  for (QWidget *ancestor = context; ancestor; ancestor = ancestor->parentWidget()) {
    if (auto *found = qobject_cast<ProtectedNavigator *>(ancestor)) {
      navigator = found;
      break;
    }
  }
  QPointer<PairingQrScannerScreen> page(screen);
  QObject::connect(screen, &PairingQrScannerScreen::finished, screen,
                   [outcome, page, navigator](std::optional<QString> text) mutable {
                     if (page) {
                       if (!navigator || !navigator->popPage(page)) page->deleteLater();
                     }
                     outcome.succeed(std::move(text));
                   });
  // A page retired with its navigator (a lock) ends the scan without a result.
  QObject::connect(screen, &QObject::destroyed, [outcome]() mutable { outcome.succeed(std::nullopt); });
  if (navigator) {
    navigator->push(screen);
  } else {
    // A window of its own, still inside the opener's App Lock scope (and gone with the opener).
    if (context) screen->setParent(context->window(), Qt::Window);
    screen->setAttribute(Qt::WA_DeleteOnClose);
    screen->resize(context ? context->window()->size() : QSize(480, 800));
    screen->show();
  }
  auto waiting = outcome.result();
  std::optional<QString> text = co_await std::move(waiting);
  co_return text;
}

}  // namespace qf
