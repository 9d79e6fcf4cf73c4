#pragma once
// The Recovery Kit flow as one modal screen over an AccountRecoveryController: the owner creates,
// rotates and confirms the saving of a kit, or a clean installation redeems a saved kit typed,
// pasted or scanned into the field. It starts the controller, renders every state change and calls the
// controller; it cannot be closed while a kit is on display, an operation runs or an outcome is
// unconfirmed, and says why in a short notice. The typed kit is cleared once the server took it, on a
// new controller and when the screen goes. It neither disposes the controller nor cancels its work.
// UI thread only.
#include "presentation/recovery_kit/account_recovery_controller.h"
#include "presentation/pairing/pair_device_steps.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <vector>

class QCheckBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QToolButton;

namespace qf {

class PairingQrScanRequest;
class RecoveryKitCard;

struct AccountRecoveryScreenInputs {
  AccountRecoveryController *controller = nullptr;
  // A fresh confirmation of a sensitive action (the operating system's, or the user's fallback).
  std::function<QCoro::Task<bool>()> confirmSensitiveAction;
  // Closes the route.
  std::function<void()> onClose;
  // The QR scanner that reads a printed kit into the field; without one the kit is typed or pasted.
  PairingQrScanLauncher scanQrCode;
};

class AccountRecoveryScreen : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char *kKey = "account-recovery-screen";

  explicit AccountRecoveryScreen(AccountRecoveryScreenInputs inputs, QWidget *parent = nullptr);
  ~AccountRecoveryScreen() override;

  // Starts the given controller in place of the current one.
  void setController(AccountRecoveryController *controller);
  // The close button and the back gesture: closes when the state allows it, else says why. True when
  // it closed.
  bool requestClose();

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  void attach();
  void handleChanged();
  void render();
  QWidget *actionColumn();
  QWidget *phaseCard(const AccountRecoveryState &state);
  QWidget *redemptionCard(bool busy);
  QWidget *kitCard(const AccountRecoveryState &state);
  // The redemption card's widgets, kept across renders.
  std::vector<QWidget *> persistentParts() const;
  void updateRedeemEnabled();
  void redeem();
  void requestConfigure();
  void requestRotation();
  void showNotice(const QString &text);

  AccountRecoveryScreenInputs inputs_;
  QPointer<AccountRecoveryController> controller_;
  QMetaObject::Connection changed_;
  QMetaObject::Connection notices_;
  QScrollArea *scroll_;
  QLineEdit *kitField_;
  QToolButton *visibility_;
  QCheckBox *acknowledgement_;
  QPushButton *redeem_;
  PairingQrScanRequest *scanner_;
  QPushButton *scanKit_ = nullptr;
  QPointer<RecoveryKitCard> kitCard_;
  QLabel *notice_;
  QTimer noticeTimer_;
  AccountRecoveryPhase lastPhase_ = AccountRecoveryPhase::loading;
  bool obscured_ = true;
  bool expanded_ = false;
};

// The flow as a dialog over `context` that a click outside does not close: a sheet of the window's
// width and 96 % of its height in a compact window, else at most 1,180 by 880 with a 24 margin. The
// dialog goes when the screen's close callback runs; it is deleted when closed.
QDialog *openAccountRecoveryDialog(QWidget *context, AccountRecoveryScreenInputs inputs);

}  // namespace qf
