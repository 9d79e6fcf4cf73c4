#pragma once
// What the trusted device transfer screen asks of its controller, kept out of the widget: starting
// it, the user's approve, accept and restart (their failures show through the controller's own
// state), the stop and damaged-retry removal requests with their confirmations (each single-flight:
// a second press joins the open one), and the screen's two endings, of which at most one fires.
// UI thread only; the controller outlives this object or is watched going.
#include "core/async/shared_operation.h"
#include "pairing/transfer/trusted_account_device_transfer_controller.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>

namespace qf {

class TrustedTransferScreenActions : public QObject {
  Q_OBJECT

 public:
  using Ask = std::function<QCoro::Task<bool>()>;

  TrustedTransferScreenActions(TrustedAccountDeviceTransferController *controller, std::function<void()> onCompleted,
                               std::function<void()> onCancelled, QObject *parent = nullptr);

  // Each returns the operation it ran or joined; none of them fails.
  SharedOperation<> start();
  SharedOperation<> approve();
  SharedOperation<> accept();
  SharedOperation<> restart();
  // Ends a terminal transfer at once; otherwise asks `confirmStop` and, on a yes while stopping is
  // still allowed, cancels and ends, whatever the cancel's outcome.
  SharedOperation<> requestCancel(Ask confirmStop);
  // Asks `confirmDiscard` and removes the unreadable local retry; ends only when that succeeded.
  SharedOperation<> requestDiscardUnreadable(Ask confirmDiscard);
  // Done after a completed transfer: onCompleted once.
  void finish();
  // onCancelled once.
  void finishCancelled();
  bool finished() const { return finished_; }

 private:
  static QCoro::Task<> runCancel(QPointer<TrustedTransferScreenActions> self, Ask confirmStop);
  static QCoro::Task<> runDiscard(QPointer<TrustedTransferScreenActions> self, Ask confirmDiscard);
  SharedOperation<> forward(QCoro::Task<> (TrustedAccountDeviceTransferController::*operation)());

  QPointer<TrustedAccountDeviceTransferController> controller_;
  std::function<void()> onCompleted_;
  std::function<void()> onCancelled_;
  std::optional<SharedOperation<>> stopping_;
  std::optional<SharedOperation<>> discarding_;
  bool finished_ = false;
};

}  // namespace qf
