#pragma once
// A full-window QR scanner over one camera: shows the preview under a positioning frame and the
// chrome, renders its PairingQrScannerController (which runs the camera and decodes the frames) and
// passes on the user's choices. Without a camera the unsupported view is shown. Opened by
// launchPairingQrScanner. UI thread only.
#include "presentation/pairing/pairing_qr_scanner_controller.h"
#include "presentation/pairing/pairing_qr_scanner_launch.h"
#include "presentation/pairing/pairing_qr_scanner_views.h"

#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>

class QLabel;

namespace qf {

class PairingQrScannerScreen : public QWidget {
  Q_OBJECT

 public:
  PairingQrScannerScreen(std::unique_ptr<PairingQrCamera> camera, std::chrono::milliseconds stopBound,
                         QWidget *parent = nullptr);
  ~PairingQrScannerScreen() override;

  std::optional<PairingQrScannerFailure> failure() const { return controller_->state().failure; }
  std::optional<QString> statusMessage() const { return controller_->state().statusMessage; }
  bool isFinishing() const { return controller_->state().finishing; }

  void setLifecycleState(Qt::ApplicationState state) { controller_->setLifecycleState(state); }
  void cancel() { controller_->cancel(); }

 signals:
  // Once: the accepted text, or nothing.
  void finished(std::optional<QString> text);

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  void showFrame();
  void rebuild();

  PairingQrScannerController *controller_;
  QLabel *preview_ = nullptr;
  QWidget *overlay_ = nullptr;
};

}  // namespace qf
