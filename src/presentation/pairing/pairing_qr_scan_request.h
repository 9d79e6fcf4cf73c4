#pragma once
// One QR scan at a time for a page or dialog that does not wait itself: it opens the scanner through
// the launcher and hands back a text that was read with scanned(), unless it is gone by then. Leaving
// the scanner, or a launch that failed, hands back nothing. UI thread only.
#include "presentation/pairing/pair_device_steps.h"

#include <QObject>
#include <QPointer>

class QWidget;

namespace qf {

// Runs `launcher` over `context`; never throws.
QCoro::Task<PairingScanOutcome> runPairingScan(PairingQrScanLauncher launcher, QPointer<QWidget> context);

class PairingQrScanRequest : public QObject {
  Q_OBJECT

 public:
  explicit PairingQrScanRequest(PairingQrScanLauncher launcher, QObject *parent = nullptr);

  // False where this installation has no scanner: the page then offers no scan action.
  bool available() const { return static_cast<bool>(launcher_); }
  bool scanning() const { return scanning_; }
  // Opens the scanner over `context`; ignored while a scan runs or without a scanner.
  void scan(QWidget *context);

 signals:
  void scanningChanged(bool scanning);
  void scanned(const QString &text);

 private:
  PairingQrScanLauncher launcher_;
  bool scanning_ = false;
};

}  // namespace qf
