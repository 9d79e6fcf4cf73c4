#pragma once
// The account and Space as the application currently knows it: one immutable AccountSpaceState with a
// phase, the current view, fixed user messages and the records of unfinished camera removals and
// unreadable protected storage. Every operation goes through one runner that lets one operation run
// at a time, merges a request equal to the running or a queued one, queues different ones in call
// order, and turns every failure into the error phase with a fixed message; nothing is thrown to a
// screen but the argument errors of invalid input. A generation counter and the disposed flag are
// compared before any result changes the state. Observable: stateChanged() after every change, none
// after dispose(). UI thread only; the port outlives the controller and every operation it started
// (settled() completes once none runs).
#include "core/async/shared_operation.h"
#include "presentation/account_space/account_space_port.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qf {

enum class AccountSpacePhase {
  loading,
  disconnected,
  creating,
  ready,
  refreshing,
  switchingSpace,
  enrollingCamera,
  decommissioningCamera,
  revokingCamera,
  retryingCameraRevocation,
  abandoningOwnerBootstrap,
  repairingProtectedStorage,
  error,
};

// "AccountSpacePhase.<name>".
std::string printedPhase(AccountSpacePhase phase);

struct AccountSpaceState {
  AccountSpacePhase phase = AccountSpacePhase::loading;
  std::optional<AccountSpaceView> view;
  std::optional<QString> errorMessage;
  std::optional<QString> successMessage;
  std::optional<QString> warningMessage;
  // This installation holds protected account state that must be resumed, not replaced.
  bool hasProtectedEnrollment = false;
  bool canAbandonOwnerBootstrap = false;
  std::optional<AccountCameraRevocationRecovery> cameraRevocationRecovery;
  std::optional<AccountProtectedStorageRepair> protectedStorageRepair;
  // The last request to the server (a refresh in the background included) never reached it: no
  // connection, or no answer in time. What the view says may be out of date. Cleared by an answer.
  bool serverOutOfReach = false;

  bool isBusy() const;
  std::string printed() const;
};

namespace account_space_messages {
inline constexpr const char *kLoadFailed = "Account data is unavailable. The local secure record was preserved.";
inline constexpr const char *kAccountUnknown =
    "The account service no longer recognizes this device's account, so signing in again cannot succeed. Nothing "
    "was removed from this device. Recover the account below with its Recovery Kit or from a trusted device.";
inline constexpr const char *kRefreshFailed =
    "The private Space could not be refreshed. The secure session was preserved.";
inline constexpr const char *kCreateFailed =
    "Private Space setup could not be confirmed. No credential was removed or displayed.";
inline constexpr const char *kAbandonBootstrapFailed =
    "The unconfirmed setup retry could not be abandoned. Its exact secure record was preserved.";
inline constexpr const char *kServerInvariant =
    "Quillfence rejected inconsistent account data from the server. The local secure record was preserved; retry only "
    "after the account service is repaired.";
inline constexpr const char *kSelectionFallbackWarning =
    "The previously selected shared Space is no longer available. Your home Space was selected instead.";
inline constexpr const char *kUnreadableLocalCameraWarning =
    "This installation camera could not be classified because its protected local enrollment is temporarily "
    "unreadable. Camera enrollment and revocation controls are paused until refresh succeeds.";
inline constexpr const char *kSelectSpaceFailed =
    "The selected Space could not be opened. Refresh to confirm the active Space before continuing.";
inline constexpr const char *kSpaceSwitched = "Space switched. Authorized cameras were refreshed.";
}  // namespace account_space_messages

class AccountSpaceController : public QObject {
  Q_OBJECT

 public:
  static constexpr const char *kDeviceLabel = "Quillfence device";
  static constexpr const char *kCameraKeyLabel = "Quillfence camera key";

  explicit AccountSpaceController(AccountSpacePort &port, QObject *parent = nullptr);
  ~AccountSpaceController() override;

  const AccountSpaceState &state() const { return state_; }
  // Durable accounts are enabled in this build.
  bool isConfigured() const { return port_.isConfigured(); }

  QCoro::Task<> load();
  // Runs load() while there is no view.
  QCoro::Task<> refresh();
  // Brings the view up to date in the background, as the Watch page's shorter refresh asks: no busy
  // phase, the messages on show kept, a failure reported only as whether the server was out of reach
  // (the periodic and the person's own refreshes report the rest). Nothing without a view, while an
  // operation runs, or when one started meanwhile.
  QCoro::Task<> refreshViewQuietly();
  // load() without a view, refresh() with one.
  QCoro::Task<> retry();
  // Throws AccountSpaceArgumentError ("display name", "Space name", "time zone") before anything runs.
  QCoro::Task<> createOwner(QString displayName, QString spaceName, QString timeZone);
  QCoro::Task<> abandonUnverifiedOwnerBootstrapAttempt();
  QCoro::Task<> retryCameraRevocation();
  QCoro::Task<> abandonUnconfirmedLocalCameraDecommission();
  // Drops a saved revocation of another camera that the server never confirmed (one it refuses for
  // good), so that later removals can run; the camera keeps whatever authority the server gives it.
  QCoro::Task<> abandonUnconfirmedCameraRevocation();
  // Throws AccountSpaceArgumentError "Space" for an invalid or inaccessible id.
  QCoro::Task<> selectSpace(QString spaceId);
  // Throws AccountSpaceArgumentError "camera name" for an unsafe name.
  QCoro::Task<> enrollThisInstallationAsCamera(QString cameraName);
  QCoro::Task<> decommissionThisInstallationCamera(AccountSpaceCameraView camera);
  QCoro::Task<> revokeRemoteCamera(AccountSpaceCameraView camera);
  QCoro::Task<> discardCorruptCloudMediaIdentity();
  QCoro::Task<> discardCorruptCameraRevocationJournals();

  // Stops for good: no late result changes the state, queued requests are dropped, later calls do
  // nothing. A second call does nothing.
  void dispose();
  bool isDisposed() const { return disposed_; }
  // Completes once no operation this controller started is running any more.
  QCoro::Task<> settled();

 signals:
  void stateChanged();

 private:
  struct RequestKey {
    QString action;
    QStringList arguments;
    bool operator==(const RequestKey &) const = default;
  };
  using RecoveryAwareMessage =
      std::function<std::optional<QString>(const std::optional<AccountCameraRevocationRecovery> &, std::exception_ptr)>;
  struct RunOptions {
    RecoveryAwareMessage recoveryAwareErrorMessage;
    bool refreshCameraRevocationRecoveryOnError = false;
    bool refreshOwnerBootstrapRecoveryOnError = false;
  };
  using Body = std::function<QCoro::Task<AccountSpaceState>()>;
  struct RunRequest {
    QString errorMessage;
    Body body;
    RequestKey key;
    AccountSpacePhase phase;
    RunOptions options;
  };

  void setState(AccountSpaceState state);
  QCoro::Task<> run(RunRequest request);
  SharedOperation<> runOperation(RunRequest request);
  SharedOperation<> startRun(RunRequest request);
  static QCoro::Task<> runQueued(QPointer<AccountSpaceController> self, SharedOperation<> predecessor,
                                 SharedOperation<> queued, RunRequest request);
  QCoro::Task<> runBody(quint64 generation, RunRequest request);
  QCoro::Task<> applyFailure(quint64 generation, RunRequest request, std::exception_ptr failure);
  QCoro::Task<std::optional<AccountCameraRevocationRecovery>> loadRecoveryOrPreserve();
  QCoro::Task<std::optional<AccountProtectedStorageRepair>> loadRepairOrPreserve();

  QCoro::Task<AccountSpaceState> loadBody();
  QCoro::Task<AccountSpaceState> refreshBody();
  QCoro::Task<AccountSpaceState> readyWith(AccountSpaceView view, std::optional<QString> successMessage,
                                           bool reloadRecovery);
  QCoro::Task<AccountSpaceState> retryCameraRevocationBody(AccountCameraRevocationRecovery recovery,
                                                           std::optional<AccountSpaceView> startingView);
  QCoro::Task<> abandonSavedRemoval(const AccountCameraRevocationRecovery &recovery, QString action,
                                    QString errorMessage, QString successMessage,
                                    std::function<QCoro::Task<AccountSpaceView>()> abandon);
  AccountSpaceState confirmedRefreshPendingState(const AccountCameraRevocationConfirmedRefreshPendingException &pending,
                                                 const std::optional<AccountSpaceView> &view) const;

  AccountSpacePort &port_;
  AccountSpaceState state_;
  std::optional<SharedOperation<>> inFlight_;
  std::optional<RequestKey> inFlightKey_;
  std::vector<std::pair<RequestKey, SharedOperation<>>> queued_;
  quint64 generation_ = 0;
  bool disposed_ = false;
};

// The warnings that apply to a view, joined by one space, or none.
std::optional<QString> accountSpaceViewWarning(const AccountSpaceView &view);
// The view without every camera of the pending exception's id (another Space's view unchanged);
// this installation's camera flag cleared when the removed camera was this installation.
std::optional<AccountSpaceView> withoutConfirmedRevokedCamera(
    const std::optional<AccountSpaceView> &view,
    const AccountCameraRevocationConfirmedRefreshPendingException &pending);

}  // namespace qf
