#pragma once
// The QR scanner's state over one camera: the camera runs only while it is wanted (the application in
// front, content allowed, no failure, not finishing), frames are decoded with ZXing on a worker thread
// one at a time (frames arriving meanwhile are dropped), three unreadable frames in a row leave a
// hint, and the scan ends once, with the first acceptable text or nothing. A camera not yet attached
// gets one more start. Every stop and the torch are bounded by `stopBound`, as is each step of the
// release on destruction, which never blocks. UI thread only.
#include "core/async/shared_operation.h"
#include "presentation/pairing/pairing_qr_camera.h"
#include "presentation/pairing/pairing_qr_scanner_views.h"

#include <QCoroTask>
#include <QImage>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qf {

struct QrFrameDecodeResult {
  QStringList values;       // decoded QR texts, in ZXing's order
  bool unreadable = false;  // the frame held no readable QR code
};

// Decodes the QR codes of one frame with ZXing on a worker thread.
QCoro::Task<QrFrameDecodeResult> decodeQrFrame(QImage frame);

struct PairingQrScannerState {
  bool hasCamera = false;
  bool finishing = false;
  bool running = false;
  std::optional<bool> torchOn;  // none: the camera has no torch
  std::optional<PairingQrScannerFailure> failure;
  std::optional<QString> statusMessage;
};

class PairingQrScannerController : public QObject {
  Q_OBJECT

 public:
  // `contentAllowed` says whether App Lock lets the scanner's content show now. Without a camera the
  // scanner offers only the manual path.
  PairingQrScannerController(std::unique_ptr<PairingQrCamera> camera, std::chrono::milliseconds stopBound,
                             std::function<bool()> contentAllowed, QObject *parent = nullptr);
  ~PairingQrScannerController() override;

  PairingQrScannerState state() const;
  const QImage &lastFrame() const { return lastFrame_; }

  void setLifecycleState(Qt::ApplicationState state);
  void cancel();
  void retry();
  void toggleTorch();

 signals:
  void stateChanged();
  void frameChanged();
  // Once: the accepted text, or nothing.
  void finished(std::optional<QString> text);

 private:
  bool foreground() const { return !lifecycle_ || *lifecycle_ == Qt::ApplicationActive; }
  bool contentAllowed() const { return !contentAllowed_ || contentAllowed_(); }
  bool canStart() const;
  void startScanner();
  void handleStarted(quint64 generation, std::exception_ptr failure);
  void stopScanner();
  void reportFailure(PairingQrScannerFailure failure);
  void handleFrame(const QImage &frame);
  void handleDecoded(const QrFrameDecodeResult &result);
  void finish(std::optional<QString> text);

  std::shared_ptr<PairingQrCamera> camera_;
  std::chrono::milliseconds stopBound_;
  std::function<bool()> contentAllowed_;
  std::optional<SharedOperation<void>> startOperation_;
  std::optional<SharedOperation<void>> stopOperation_;
  std::optional<PairingQrScannerFailure> failure_;
  std::optional<QString> statusMessage_;
  bool finishing_ = false;
  bool notAttachedRetryUsed_ = false;
  int decodeErrorCount_ = 0;
  bool decoding_ = false;
  bool torchBusy_ = false;
  quint64 lifecycleGeneration_ = 0;
  bool scannerWanted_ = true;
  std::optional<Qt::ApplicationState> lifecycle_;
  QImage lastFrame_;
};

}  // namespace qf
