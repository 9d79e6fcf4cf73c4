#pragma once
// A full-window QR scanner over one camera: shows the preview under a positioning frame and the
// chrome, decodes frames with ZXing on a worker thread (one at a time; frames arriving meanwhile are
// dropped), and ends with the first acceptable text, or nothing when the user leaves. The camera runs
// only while the application is in front and App Lock lets content show. Every stop and the release
// at disposal are bounded by `stopBound`; disposal never blocks. Without a camera the unsupported view
// is shown. UI thread only.
#include "core/async/shared_operation.h"
#include "presentation/pairing/pairing_qr_camera.h"
#include "presentation/pairing/pairing_qr_scanner_views.h"

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QStackedLayout;

namespace qf {

class PairingQrScannerScreen : public QWidget {
  Q_OBJECT

 public:
  PairingQrScannerScreen(std::unique_ptr<PairingQrCamera> camera, std::chrono::milliseconds stopBound,
                         QWidget *parent = nullptr);
  ~PairingQrScannerScreen() override;

  std::optional<PairingQrScannerFailure> failure() const { return failure_; }
  std::optional<QString> statusMessage() const { return statusMessage_; }
  bool isFinishing() const { return finishing_; }

  void setLifecycleState(Qt::ApplicationState state);
  void cancel();

 signals:
  // Once: the accepted text, or nothing.
  void finished(std::optional<QString> text);

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  bool foreground() const { return !lifecycle_ || *lifecycle_ == Qt::ApplicationActive; }
  bool canStart() const;
  void startScanner();
  void stopScanner();
  void reportFailure(PairingQrScannerFailure failure);
  void handleFrame(const QImage &frame);
  void handleDecoded(const QrFrameDecodeResult &result);
  void accept(const QString &text);
  void retry();
  void toggleTorch();
  void rebuild();

  std::shared_ptr<PairingQrCamera> camera_;
  std::optional<SharedOperation<void>> startOperation_;
  std::optional<SharedOperation<void>> stopOperation_;
  std::chrono::milliseconds stopBound_;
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

  QLabel *preview_ = nullptr;
  ScannerFrame *frame_ = nullptr;
  QWidget *overlay_ = nullptr;
};

}  // namespace qf

namespace qf {

// Makes the camera the scanner uses; nullptr where this computer has none (the scanner then offers
// only the manual path).
using PairingQrCameraFactory = std::function<std::unique_ptr<PairingQrCamera>()>;

// Opens the scanner over `context`: pushed on the nearest protected navigator above it, or as a window
// of its own without one. Resolves to the accepted text, or nothing when the user left (or the
// navigator retired the page on lock). The page is closed before the result is handed back.
QCoro::Task<std::optional<QString>> launchPairingQrScanner(
    QWidget *context, PairingQrCameraFactory cameras, std::chrono::milliseconds stopBound = std::chrono::seconds(2));

}  // namespace qf
