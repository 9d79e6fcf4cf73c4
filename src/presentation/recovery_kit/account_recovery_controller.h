#pragma once
// One Recovery Kit flow: a signed-in owner creates, rotates and confirms the saving of a kit, or a
// clean installation redeems a saved kit and becomes the account's replacement device. Observable:
// one immutable AccountRecoveryState, stateChanged() after every change. At most one operation runs;
// a second request while one runs gets the running one. No failure reaches the caller (each becomes
// a state with a fixed message) except redeem()'s input check; an outcome the server may have reached
// but that could not be confirmed becomes a reconciliation state that blocks closing. After
// dispose() no result changes the state. UI thread only; the port outlives the controller.
#include "core/async/shared_operation.h"
#include "presentation/recovery_kit/account_recovery_port.h"

#include <QObject>

#include <functional>
#include <optional>

namespace qf {

struct AccountRecoveryState {
  AccountRecoveryEntryPoint entryPoint = AccountRecoveryEntryPoint::connectedHomeOwner;
  AccountRecoveryPhase phase = AccountRecoveryPhase::loading;
  std::optional<AccountRecoveryStatus> status;
  std::optional<AccountRecoveryKitView> kit;
  std::optional<AccountRecoveryKitPurpose> kitPurpose;
  std::optional<QString> completion;
  std::optional<QString> pendingCommit;
  std::optional<QString> errorMessage;
  std::optional<QString> noticeMessage;

  bool isBusy() const;
  bool canClose() const;
  std::string printed() const;
};

class AccountRecoveryController : public QObject {
  Q_OBJECT

 public:
  AccountRecoveryController(AccountRecoveryPort &port, AccountRecoveryEntryPoint entryPoint, QObject *parent = nullptr);
  ~AccountRecoveryController() override;

  const AccountRecoveryState &state() const { return state_; }

  // Each returns the operation it ran, joined or started; one whose guard fails is already settled.
  // None of them fails.
  SharedOperation<> start();
  SharedOperation<> loadStatus();
  SharedOperation<> configure();
  SharedOperation<> rotate();
  SharedOperation<> confirmDisplayedKitSaved();
  SharedOperation<> loadPendingRedemption();
  // Throws AccountRecoveryArgumentError "recoveryKit" for an empty, oversized or NUL-holding text
  // before anything changes.
  SharedOperation<> redeem(const QString &kitText, bool discardConfirmed);
  SharedOperation<> finishLocalSave();
  SharedOperation<> retry();

  // The owner's requests behind the screen's buttons: configure() once the fresh confirmation of a
  // sensitive action answered yes; rotate() once the rotation was confirmed and then the sensitive
  // action. A refused sensitive confirmation asks for a notice. One request at a time.
  using Ask = std::function<QCoro::Task<bool>()>;
  SharedOperation<> requestConfigure(Ask confirmSensitiveAction);
  SharedOperation<> requestRotation(Ask confirmRotation, Ask confirmSensitiveAction);

  // A second call does nothing. The state becomes phase error for the entry point, unannounced.
  void dispose();
  bool isDisposed() const { return disposed_; }
  // Completes once the last operation started has ended, even after dispose(): the port must live
  // until then.
  QCoro::Task<> settled();

 signals:
  void stateChanged();
  void noticeRequested(const QString &text, int durationMs);

 private:
  using Work = std::function<QCoro::Task<AccountRecoveryState>()>;
  using FailureState = std::function<AccountRecoveryState(std::exception_ptr)>;

  AccountRecoveryState blank(AccountRecoveryPhase phase) const;
  AccountRecoveryState kitState(AccountRecoveryPhase phase, std::optional<AccountRecoveryStatus> status,
                                AccountRecoveryKitView kit, AccountRecoveryKitPurpose purpose) const;
  AccountRecoveryState statusState(AccountRecoveryStatus status) const;
  AccountRecoveryState redemptionState(const AccountRecoveryRedemptionResult &result) const;
  void publish(AccountRecoveryState state);
  SharedOperation<> run(AccountRecoveryState busy, FailureState failure, Work work);
  static QCoro::Task<> runWork(QPointer<AccountRecoveryController> self, quint64 generation, FailureState failure,
                               Work work);
  SharedOperation<> runKitMutation(bool rotation);

  QCoro::Task<AccountRecoveryState> loadStatusWork(std::shared_ptr<bool> retainedReadFailed);
  QCoro::Task<AccountRecoveryState> kitMutationWork(bool rotation, std::shared_ptr<bool> retainedReadFailed);
  QCoro::Task<AccountRecoveryState> confirmWork(AccountRecoveryState shown);
  QCoro::Task<AccountRecoveryState> loadPendingRedemptionWork();
  QCoro::Task<AccountRecoveryState> redeemWork(QString text, bool discardConfirmed, std::shared_ptr<bool> marked);
  QCoro::Task<AccountRecoveryState> finishLocalSaveWork(QString commitId);

  static QCoro::Task<> runRequest(QPointer<AccountRecoveryController> self, bool rotation, Ask confirmRotation,
                                  Ask confirmSensitiveAction);

  AccountRecoveryPort &port_;
  AccountRecoveryState state_;
  std::optional<SharedOperation<>> running_;
  std::optional<SharedOperation<>> last_;
  quint64 generation_ = 0;
  bool started_ = false;
  bool disposed_ = false;
  bool requesting_ = false;
};

}  // namespace qf
