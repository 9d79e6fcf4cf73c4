/*
 * Starts the controller's coroutines without waiting for them, bound to this object by
 * QCoro::connect; only a scan has its outcome passed back, as a signal.
 */
#include "presentation/pairing/pair_device_steps.h"

#include "presentation/pairing/pairing_qr_scan_request.h"

#include <QWidget>

namespace qf {

// Controller steps never throw to the screen and their ends need nothing from it.
void PairDeviceSteps::run(QCoro::Task<> step) {
  QCoro::connect(std::move(step), this, [] {});
}

void PairDeviceSteps::createOffer(PairingPurpose purpose) {
  // The QPointer turns null when the controller is destroyed, so a step called before the next
  // setController does nothing.
  if (controller_) run(controller_->createCameraOffer(purpose));
}

void PairDeviceSteps::join(const QString &text, PairingPurpose purpose) {
  if (controller_) run(controller_->joinViewer(text, purpose));
}

void PairDeviceSteps::confirm() {
  if (controller_) run(controller_->confirmSas());
}

void PairDeviceSteps::checkPeer() {
  if (controller_) run(controller_->refreshPeerJoin());
}

void PairDeviceSteps::scan(const PairingQrScanLauncher &launcher, QWidget *context, quint64 tag) {
  QCoro::connect(runPairingScan(launcher, QPointer<QWidget>(context)), this,
                 [this, tag](PairingScanOutcome outcome) { emit scanned(tag, std::move(outcome)); });
}

}  // namespace qf
