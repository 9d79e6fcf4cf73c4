#pragma once
// The scanner's test source: a camera whose video is a still picture (a generated QR code), and a
// scan launcher over it, so that a page's "scan" runs through the real scanner screen and decoder.
#include "../applock/app_lock_rig.h"
#include "core/async/wait_for_task.h"
#include "presentation/applock/app_lock_access_scope.h"
#include "presentation/pairing/pair_device_steps.h"
#include "presentation/pairing/pairing_qr_camera.h"
#include "presentation/pairing/pairing_qr_scanner_launch.h"
#include "presentation/pairing/qr_code_view.h"

#include <QPainter>
#include <QPointer>
#include <QTimer>

#include <memory>
#include <optional>

namespace qf::testing {

// A camera whose video is one picture repeated every 30 ms while it runs.
class PictureCamera : public PairingQrCamera {
 public:
  struct Log {
    int starts = 0;
    int stops = 0;
    int releases = 0;
  };

  PictureCamera(QImage picture, std::shared_ptr<Log> log) : picture_(std::move(picture)), log_(std::move(log)) {
    connect(&ticker_, &QTimer::timeout, this, [this] { emit frameReady(picture_); });
    ticker_.setInterval(30);
  }

  std::optional<PairingQrCameraError> failNextStart;
  bool hangStart = false;
  bool hangRelease = false;

  PairingQrCameraState state() const override { return state_; }
  QCoro::Task<> start() override { return startBody(this); }
  QCoro::Task<> stop() override {
    ++log_->stops;
    ticker_.stop();
    state_.running = false;
    emit stateChanged();
    co_return;
  }
  QCoro::Task<> toggleTorch() override { co_return; }
  QCoro::Task<> release() override { return releaseBody(log_, hangRelease); }

 private:
  static QCoro::Task<> startBody(PictureCamera *self) {
    ++self->log_->starts;
    if (self->failNextStart) {
      const PairingQrCameraError error = *std::exchange(self->failNextStart, std::nullopt);
      throwCameraError(error);
    }
    if (self->hangStart) {
      QTimer wait;
      wait.start(5000);
      co_await wait;
    }
    self->state_.running = true;
    self->ticker_.start();
    emit self->stateChanged();
  }
  [[noreturn]] static void throwCameraError(PairingQrCameraError error) { throw PairingQrCameraException(error); }
  static QCoro::Task<> releaseBody(std::shared_ptr<Log> log, bool hang) {
    if (hang) {
      QTimer wait;
      wait.start(5000);
      co_await wait;
    }
    ++log->releases;
  }

  QImage picture_;
  std::shared_ptr<Log> log_;
  PairingQrCameraState state_;
  QTimer ticker_;
};

inline QImage frameShowing(const std::optional<QString> &text) {
  QImage frame(640, 480, QImage::Format_RGB32);
  frame.fill(qRgb(90, 90, 90));
  if (text) {
    QPainter painter(&frame);
    painter.drawImage(QPoint(160, 80), renderQrCodeImage(*text, 5));
  }
  return frame;
}

// An open App Lock scope (policy off) around a page, as the shell gives every page: the scanner shows
// its camera only inside one. The page goes back to being a window of its own when this goes.
class OpenAppLockScope {
 public:
  explicit OpenAppLockScope(QWidget *page) : page_(page) {
    waitForTask(lock_.controller->initialize());
    scope_ = std::make_unique<AppLockAccessScope>(lock_.controller.get(), page);
    scope_->resize(page->size());
    scope_->show();
  }
  ~OpenAppLockScope() {
    if (page_) page_->setParent(nullptr);
  }

 private:
  AppLockRig lock_{false};
  QPointer<QWidget> page_;
  std::unique_ptr<AppLockAccessScope> scope_;
};

// A launcher whose camera sees `text` as a QR code.
inline PairingQrScanLauncher pictureQrScanLauncher(const QString &text, std::shared_ptr<PictureCamera::Log> log) {
  const QImage qr = renderQrCodeImage(text, 4);
  QImage picture(std::max(640, qr.width() + 160), std::max(480, qr.height() + 160), QImage::Format_RGB32);
  picture.fill(qRgb(90, 90, 90));
  {
    QPainter painter(&picture);
    painter.drawImage(QPoint(80, 80), qr);
  }
  return [picture, log](QWidget *context) {
    return launchPairingQrScanner(
        context, [picture, log] { return std::make_unique<PictureCamera>(picture, log); },
        std::chrono::milliseconds(500));
  };
}

}  // namespace qf::testing
