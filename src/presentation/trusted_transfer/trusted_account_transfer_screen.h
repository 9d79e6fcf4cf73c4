#pragma once
// One trusted device transfer as a full page, after a pairing of purpose account device transfer: on
// the signed-in source the user approves exactly one new viewer-only key, on the new destination the
// user accepts the approved access. It renders the controller's state, forwards the user's explicit
// actions, asks before stopping or removing a damaged retry, and tells its opener once when it is
// done. It never disposes or stops the controller when it goes. UI thread only.
#include "pairing/transfer/trusted_account_device_transfer_controller.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QScrollArea;

namespace qf {

class TrustedTransferScreenActions;

class TrustedAccountDeviceTransferScreen : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char *kKey = "trusted-account-transfer-screen";

  TrustedAccountDeviceTransferScreen(TrustedAccountDeviceTransferController &controller,
                                     std::function<void()> onCompleted, std::function<void()> onCancelled,
                                     QWidget *parent = nullptr);
  ~TrustedAccountDeviceTransferScreen() override;

  // The back gesture: true (leave) only in a terminal phase; otherwise a stop request.
  bool requestBack();

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  void rebuild();
  QWidget *actionPanel();
  void requestCancel();
  void requestDiscardUnreadable();

  QPointer<TrustedAccountDeviceTransferController> controller_;
  TrustedTransferScreenActions *actions_;
  QScrollArea *scroll_;
  int layoutClass_ = -1;
};

}  // namespace qf
