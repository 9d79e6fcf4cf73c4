/*
 * Keeps a camera preview at the back and one overlay above it, both driven by the controller. A
 * new frame replaces the preview's pixmap, while a state change throws the overlay away and builds
 * another from a fresh state snapshot. Buttons in the overlay call the controller, whose state
 * changes lead back to rebuild.
 */
#include "presentation/pairing/pairing_qr_scanner_screen.h"

#include "presentation/applock/app_lock_access_scope.h"

#include <QLabel>
#include <QStackedLayout>

namespace qf {

PairingQrScannerScreen::PairingQrScannerScreen(std::unique_ptr<PairingQrCamera> camera,
                                               std::chrono::milliseconds stopBound, QWidget *parent)
    : QWidget(parent) {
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
  controller_ = new PairingQrScannerController(
      std::move(camera), stopBound, [this] { return AppLockAccessScope::canAccessContent(this); }, this);
  connect(controller_, &PairingQrScannerController::stateChanged, this, &PairingQrScannerScreen::rebuild);
  connect(controller_, &PairingQrScannerController::frameChanged, this, &PairingQrScannerScreen::showFrame);
  connect(controller_, &PairingQrScannerController::finished, this, &PairingQrScannerScreen::finished);
  // Signals sent before the connections above would have been missed, so the first overlay is
  // built from the current state.
  rebuild();
}

// The controller goes with the screen, as its child: it gives the camera back without waiting.
PairingQrScannerScreen::~PairingQrScannerScreen() = default;

void PairingQrScannerScreen::showFrame() {
  // The frame is enlarged until it covers the page in both directions: 1280x720 on a 480x800 page
  // becomes 1422x800.
  preview_->setPixmap(QPixmap::fromImage(controller_->lastFrame().scaled(size(), Qt::KeepAspectRatioByExpanding)));
}

void PairingQrScannerScreen::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  // The overlay is not in the stack layout, so it has to follow the page's size by hand.
  if (overlay_) overlay_->setGeometry(rect());
}

void PairingQrScannerScreen::rebuild() {
  if (overlay_) {
    // Hidden at once but deleted later, because a click on one of the old overlay's own buttons
    // can lead here.
    overlay_->hide();
    overlay_->deleteLater();
  }
  const PairingQrScannerState state = controller_->state();
  PairingQrScannerController *controller = controller_;
  // The order sets the precedence: a missing camera outranks everything, and finishing outranks a
  // failure, so no retry is offered by then.
  if (!state.hasCamera) {
    overlay_ = unsupportedScanner([controller] { controller->cancel(); });
  } else if (state.finishing) {
    overlay_ = scannerPlaceholder(QStringLiteral("Finishing secure scan"));
  } else if (state.failure) {
    overlay_ = scannerFailureView(
        *state.failure, [controller] { controller->retry(); }, [controller] { controller->cancel(); });
  } else {
    overlay_ = new QWidget;
    auto *stack = new QStackedLayout(overlay_);
    stack->setStackingMode(QStackedLayout::StackAll);
    ScannerChromeInputs chrome;
    chrome.statusMessage = state.statusMessage;
    chrome.torchAvailable = state.torchOn.has_value();
    chrome.torchOn = state.torchOn.value_or(false);
    chrome.cancel = [controller] { controller->cancel(); };
    chrome.toggleTorch = [controller] { controller->toggleTorch(); };
    // The first widget added becomes the current one and stays on top, which keeps the chrome's
    // buttons reachable above the frame and the opaque placeholder.
    stack->addWidget(scannerChrome(chrome));
    stack->addWidget(new ScannerFrame);
    if (!state.running) stack->addWidget(scannerPlaceholder(QStringLiteral("Starting camera")));
  }
  overlay_->setParent(this);
  overlay_->setGeometry(rect());
  // A widget given a new parent is hidden by Qt until it is shown explicitly.
  overlay_->show();
  overlay_->raise();
}

}  // namespace qf
