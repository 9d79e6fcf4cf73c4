#pragma once
// The pair device screen's steps over its PairingController: the camera's offer, the viewer's join,
// the confirmation, the peer check and the QR scan. Each step runs on its own and never throws to the
// screen, which follows the controller through stateChanged(); the scan's outcome comes back with
// scanned(). UI thread only; the screen owns it and hands it each new controller.
#include "pairing/controller/pairing_controller.h"

#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <functional>
#include <optional>

class QWidget;

namespace qf {

// Opens the QR scanner over `context`; resolves to the scanned text, or nothing when the user left.
using PairingQrScanLauncher = std::function<QCoro::Task<std::optional<QString>>(QWidget *context)>;

// The scan launcher's outcome: failed, left without a result, or a text.
struct PairingScanOutcome {
  bool failed = false;
  std::optional<QString> text;
};

class PairDeviceSteps : public QObject {
  Q_OBJECT

 public:
  explicit PairDeviceSteps(QObject *parent = nullptr) : QObject(parent) {}

  void setController(PairingController *controller) { controller_ = controller; }

  void createOffer(PairingPurpose purpose);
  void join(const QString &text, PairingPurpose purpose);
  void confirm();
  void checkPeer();
  // Opens the scanner over `context` through `launcher`; `tag` comes back with the outcome.
  void scan(const PairingQrScanLauncher &launcher, QWidget *context, quint64 tag);

 signals:
  void scanned(quint64 tag, PairingScanOutcome outcome);

 private:
  void run(QCoro::Task<> step);

  QPointer<PairingController> controller_;
};

}  // namespace qf
