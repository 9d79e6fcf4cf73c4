#pragma once
// What the account and Space panel does besides showing the account controller: the state that lives
// only while the panel is open (the saved trusted-transfer check, the trusted-device inventory and its
// revocations, the pending remote enrollment check, the account deletion) and every user action with
// its confirmation, which asks the panel's dialogs and then re-checks its conditions on the current
// state before it acts. Account work goes to the account controller or to the shell's callbacks.
// Observable: one immutable AccountPanelState, stateChanged() after every change; short notices and
// the wish to close are signals. Work that ends after dispose() changes nothing. UI thread only; the
// account controller outlives the panel controller.
#include "network/account_devices/account_device_inventory.h"
#include "network/transfer/account_transfer_service.h"
#include "presentation/recovery_kit/account_recovery_records.h"
#include "presentation/account_space/account_space_controller.h"
#include "presentation/common/screen_work.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>
#include <vector>

namespace qf {

// The user did not confirm a permanent deletion: no request was sent.
class AccountDeletionNotRequestedException : public std::runtime_error {
 public:
  AccountDeletionNotRequestedException() : std::runtime_error("AccountDeletionNotRequestedException()") {}
};

// No deletion request left the device, or a prepared one was cancelled: the account stays active.
class AccountDeletionNotDispatchedException : public std::runtime_error {
 public:
  AccountDeletionNotDispatchedException() : std::runtime_error("AccountDeletionNotDispatchedException()") {}
};

// What the shell gives the panel; an absent action leaves its control out or disabled.
struct AccountPanelActions {
  std::function<void()> beginRemoteCameraEnrollment;
  std::function<QCoro::Task<bool>()> hasPendingRemoteCameraEnrollmentRecovery;
  std::function<QCoro::Task<bool>()> abandonRemoteCameraEnrollmentRecovery;
  std::function<void()> beginTrustedAccountTransferDestination;
  std::function<void()> beginTrustedAccountTransferSource;
  std::function<QCoro::Task<AccountDeviceTransferDestinationRecoveryState>()> loadTrustedTransferRecoveryState;
  std::function<QCoro::Task<>()> finishActivatedDestinationWithoutSource;
  std::function<QCoro::Task<std::vector<ControlPlaneAccountDeviceRecord>>()> loadDeviceInventory;
  std::function<QCoro::Task<>(QString deviceKeyId)> revokeTrustedDevice;
  std::function<void(AccountRecoveryEntryPoint)> openAccountRecovery;
  std::function<QCoro::Task<>()> deleteAccountPermanently;
};

// The panel's confirmations: each answers yes only through its affirmative button.
struct AccountPanelDialogs {
  std::function<QCoro::Task<bool>()> abandonOwnerBootstrap;
  std::function<QCoro::Task<bool>()> finishActivatedTransfer;
  std::function<QCoro::Task<bool>(QString cameraName)> decommissionThisInstallation;
  std::function<QCoro::Task<bool>(QString cameraName)> revokeCamera;
  std::function<QCoro::Task<bool>()> discardCloudMediaKey;
  std::function<QCoro::Task<bool>()> discardCameraRemovalJournals;
  std::function<QCoro::Task<bool>()> abandonPendingRemoteEnrollment;
  std::function<QCoro::Task<bool>(QString label)> revokeTrustedDevice;
  std::function<QCoro::Task<bool>()> permanentAccountDeletion;
};

enum class AccountPanelLoad { idle, loading, failed, loaded };

struct AccountPanelState {
  AccountPanelLoad transferRecoveryLoad = AccountPanelLoad::idle;
  AccountDeviceTransferDestinationRecoveryState transferRecovery = AccountDeviceTransferDestinationRecoveryState::none;
  bool finishingTrustedTransfer = false;

  AccountPanelLoad inventoryLoad = AccountPanelLoad::idle;
  std::vector<ControlPlaneAccountDeviceRecord> inventory;  // in the section's order
  QSet<QString> revokingDeviceKeyIds;
  std::optional<QString> devicesMessage;
  bool devicesMessageIsError = false;

  AccountPanelLoad pendingEnrollmentLoad = AccountPanelLoad::idle;
  bool pendingRemoteEnrollment = false;
  bool abandoningPendingEnrollment = false;

  bool deletingAccount = false;
  std::optional<QString> deletionMessage;
};

// The create form's and the camera form's validation, run on submit only: a message, or none.
std::optional<QString> accountFieldError(const QString &text);
std::optional<QString> accountTimeZoneError(const QString &text);
std::optional<QString> requiredCameraNameError(const QString &text);
// The inventory in the section's order: the current device, then active before revoked, then newest.
std::vector<ControlPlaneAccountDeviceRecord> orderedDeviceInventory(
    std::vector<ControlPlaneAccountDeviceRecord> records);
// Exactly one record is neither revoked nor a camera, and it is `record`.
bool isLastActiveInteractiveDevice(const std::vector<ControlPlaneAccountDeviceRecord> &inventory,
                                   const ControlPlaneAccountDeviceRecord &record);

class AccountPanelController : public QObject {
  Q_OBJECT

 public:
  static constexpr int kNoticeMs = 4000;

  AccountPanelController(AccountSpaceController &account, AccountPanelActions actions, AccountPanelDialogs dialogs,
                         QObject *parent = nullptr);
  ~AccountPanelController() override;

  const AccountPanelState &state() const { return state_; }
  AccountSpaceController &account() const { return account_; }
  const AccountPanelActions &actions() const { return actions_; }

  // --- The account ---
  void refreshAccount();
  void resumeAccount();
  // Validated by the form first; the trimmed texts.
  void createPrivateSpace(const QString &displayName, const QString &spaceName, const QString &timeZone);
  void abandonOwnerBootstrap();
  void selectSpace(const QString &spaceId);
  void enrollThisInstallation(const QString &cameraName);
  void decommissionThisInstallation(const AccountSpaceCameraView &camera);
  void revokeCamera(const AccountSpaceCameraView &camera);
  void retryCameraRevocation();
  void cancelLocalCameraDecommission();
  void cancelCameraRevocation();
  void discardCloudMediaKey();
  void discardCameraRemovalJournals();
  void deleteAccount();

  // --- The shell's flows ---
  void beginRemoteCameraEnrollment();
  void beginTrustedTransferDestination();
  void beginTrustedTransferSource();
  void openAccountRecovery(AccountRecoveryEntryPoint entryPoint);
  void finishActivatedTrustedTransfer();
  void recheckPendingRemoteEnrollment();
  void abandonPendingRemoteEnrollment();
  void refreshTrustedDevices();
  void revokeTrustedDevice(const ControlPlaneAccountDeviceRecord &record);

  void dispose();

 signals:
  void stateChanged();
  void noticeRequested(const QString &text, int durationMs);
  void closeRequested();

 private:
  void setState(AccountPanelState state);
  void followAccount();
  void loadTransferRecovery();
  void loadPendingEnrollment();
  void loadInventory();
  QCoro::Task<> runTransferRecoveryLoad(quint64 request);
  QCoro::Task<> runPendingEnrollmentLoad(quint64 request);
  QCoro::Task<> runInventoryLoad(quint64 request);
  QCoro::Task<> runAbandonOwnerBootstrap();
  QCoro::Task<> runFinishActivatedTrustedTransfer();
  QCoro::Task<> runDecommission(AccountSpaceCameraView camera);
  QCoro::Task<> runRevokeCamera(AccountSpaceCameraView camera);
  QCoro::Task<> runDiscardCloudMediaKey();
  QCoro::Task<> runDiscardCameraRemovalJournals();
  QCoro::Task<> runAbandonPendingRemoteEnrollment();
  QCoro::Task<> runRevokeTrustedDevice(ControlPlaneAccountDeviceRecord record);
  QCoro::Task<> runDeleteAccount();
  bool ownerReady() const;

  AccountSpaceController &account_;
  AccountPanelActions actions_;
  AccountPanelDialogs dialogs_;
  AccountPanelState state_;
  bool connectedShown_ = false;
  bool devicesShown_ = false;
  quint64 transferRequest_ = 0;
  quint64 pendingRequest_ = 0;
  quint64 inventoryRequest_ = 0;
  ModalSlot modal_;
  bool disposed_ = false;
};

}  // namespace qf
