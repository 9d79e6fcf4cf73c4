/*
 * Turns a scan launcher's result or exception into a plain outcome, and lets an object run one
 * such scan at a time.
 */
#include "presentation/pairing/pairing_qr_scan_request.h"

#include <QWidget>

namespace qf {

QCoro::Task<PairingScanOutcome> runPairingScan(PairingQrScanLauncher launcher, QPointer<QWidget> context) {
  PairingScanOutcome outcome;
  try {
    // Called inside the try, so a launcher that throws before returning its task also counts as
    // failed.
    auto scanning = launcher(context.data());
    outcome.text = co_await std::move(scanning);
  } catch (...) {
    outcome.failed = true;
  }
  co_return outcome;
}

PairingQrScanRequest::PairingQrScanRequest(PairingQrScanLauncher launcher, QObject *parent)
    : QObject(parent), launcher_(std::move(launcher)) {}

void PairingQrScanRequest::scan(QWidget *context) {
  if (!launcher_ || scanning_) return;
  scanning_ = true;
  emit scanningChanged(true);
  QCoro::connect(runPairingScan(launcher_, QPointer<QWidget>(context)), this, [this](PairingScanOutcome outcome) {
    // Reset before the signals, so a slot may start the next scan.
    scanning_ = false;
    emit scanningChanged(false);
    if (!outcome.failed && outcome.text) emit scanned(*outcome.text);
  });
}

}  // namespace qf
