#pragma once
// The adaptive shell's state and everything it runs without drawing: the role choice, the selected
// destination and the compact back target, the foreground work (the account snapshot refresh every
// interval, only while the application is resumed and App Lock lets content show), one shared
// snapshot refresh at a time, and the live-view flow guard. A flow's generation is raised whenever
// the application leaves the foreground, App Lock closes, or the shell is disposed; a flow checks it
// after every wait. A flow owns what it creates until it hands it to the page it pushes; from then on
// only the page disposes it. UI thread only; every port outlives the controller.
#include "core/async/shared_operation.h"
#include "presentation/applock/app_lock_controller.h"
#include "presentation/applock/protected_navigator.h"
#include "presentation/shell/shell_ports.h"
#include "presentation/shell/shell_slot_watch.h"
#include "presentation/shell/viewer_recovery_probes.h"
#include "push/activation/push_activation_coordinator.h"
#include "security/account/account_session.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

namespace qf {

class CameraPlaybackPolicyController;
class ForegroundMotionAlertController;
class RemoteEncryptedEventMediaController;
class ShellRemoteEncryptedMedia;
class ShellForegroundAlerts;

inline constexpr int kShellDestinationCount = 5;
inline constexpr int kShellEventsIndex = 1;

// "Watch", "Events", "Devices", "Members", "Settings".
QString shellDestinationLabel(int index);

struct AdaptiveShellState {
  bool viewerRoleChosen = false;
  int selectedIndex = 0;
  int compactPrimaryIndex = 0;
  bool pairingFlowBusy = false;
  QSet<QString> revokingPairIds;  // direct pairs whose revocation runs
  bool operator==(const AdaptiveShellState &) const = default;
};

// A short message of the shell; with an action it stays until the action is taken or it is
// dismissed, otherwise it goes after its time.
struct ShellMessage {
  QString text;
  QString actionLabel;
  std::function<void()> action;
  // The unread-alert banner of the Space shown: withdrawn when the feed turns to another Space.
  bool alertBanner = false;
};

struct AdaptiveShellServices {
  AppLockController *appLock = nullptr;
  ShellPairedDevices *pairedDevices = nullptr;
  ShellAccountSnapshot *account = nullptr;
  LiveViewPorts *liveViews = nullptr;
  AdaptiveShellFlows flows;
  // The foreground Space alert feed of one shell, or null where alerts are not built. The shell holds
  // the only reference; releasing it hands the feed back to its maker, which closes it.
  std::function<std::shared_ptr<ForegroundMotionAlertController>()> createForegroundMotionAlerts;
  // The cloud clip controller of one shell, or null where it is not built; held and released the
  // same way.
  std::function<std::shared_ptr<RemoteEncryptedEventMediaController>()> createRemoteEncryptedEventMedia;
  // The owner's future playback policy controller of one shell, asked for once at start, or null
  // without an authentication origin; held and released the same way.
  std::function<std::shared_ptr<CameraPlaybackPolicyController>()> createCameraPlaybackPolicy;
  std::chrono::milliseconds accountSnapshotRefreshInterval{30000};
  // While the Watch page is in front, its cards follow the server: the snapshot is asked for again on
  // this shorter period; while a person waits for a full camera's viewer slot, on the shorter one still.
  std::chrono::milliseconds watchRefreshInterval{5000};
  std::chrono::milliseconds freeSlotCheckInterval{2000};
  // The lifecycle state at start, when the platform has reported one.
  std::optional<Qt::ApplicationState> lifecycleAtStart;
  // Where a notification tap reaches the shell; the shell attaches itself while it exists.
  PushShellBridge *pushBridge = nullptr;
  // Run whenever the account and Space view names another account or Space or other authorisations,
  // or appears or goes (the application re-reads the stored session for push); its failure is ignored.
  std::function<QCoro::Task<>()> onAccountContextChanged;
};

// Whether the shell counts the application as resumed: on the desktop a window that is shown but not
// focused (inactive) still is; a person watching a camera keeps the video while using another window.
bool shellLifecycleResumed(Qt::ApplicationState state);

class AdaptiveShellController : public QObject {
  Q_OBJECT

 public:
  explicit AdaptiveShellController(AdaptiveShellServices services, QObject *parent = nullptr);
  ~AdaptiveShellController() override;

  const AdaptiveShellState &state() const { return state_; }
  const AdaptiveShellServices &services() const { return services_; }
  // The Events page's alert feed and the Events badge; null and 0 without alerts.
  ForegroundMotionAlertController *foregroundAlerts() const;
  RemoteEncryptedEventMediaController *remoteEncryptedMedia() const;
  // The Members page's future playback policy controller; null without one and once disposed.
  CameraPlaybackPolicyController *cameraPlaybackPolicy() const { return playbackPolicy_.get(); }
  int unreadAlertCount() const;

  // The screen supplies these: where pages are pushed, whether the shell is the top page in front,
  // and how a short message is shown.
  void setNavigator(std::function<ProtectedNavigator *()> navigator) { navigator_ = std::move(navigator); }
  void setCurrentRouteCheck(std::function<bool()> check) { isCurrentShellRoute_ = std::move(check); }
  void setMessenger(std::function<void(const ShellMessage &)> show) { showMessage_ = std::move(show); }
  // A flow's failure message: shown only while the shell is the current route in front.
  void notify(const QString &text);

  // Ignored for indices outside 0..4 and after dispose.
  void selectDestination(int index, bool markEventsSeen = true, bool updateCompactPrimary = false);
  // Members or Settings from the compact menu: remembers the primary destination to go back to.
  void openFromCompactMenu(int index);
  // The role screen's choices, and the flows and registry actions of the shell's buttons: each starts
  // its work and returns; a failure is the flow's own to report.
  void chooseViewerRole();
  void chooseCameraRole();
  void runFlow(const std::function<QCoro::Task<>()> &open);
  void refreshPairedDevices();
  void resetCorruptPairedCredentials();

  void handleLifecycle(Qt::ApplicationState state);
  bool foregroundWorkRunning() const { return refreshTimer_.isActive(); }
  // One refresh at a time; callers share it.
  QCoro::Task<> refreshAccountSnapshot();
  int accountSnapshotRefreshCount() const { return snapshotRefreshes_; }

  // The live-view flow guard: one flow at a time, started only while the shell is the current route.
  using LiveViewFlowBody = std::function<QCoro::Task<>(quint64 generation)>;
  bool launchLiveViewRoute(LiveViewFlowBody body);
  bool canContinueLiveViewRoute(quint64 generation) const;
  bool liveViewRouteRunning() const { return liveViewRoute_.has_value(); }
  quint64 liveRouteGeneration() const { return liveRouteGeneration_; }

  // Opens a live view of a directly paired camera.
  void openPairedCamera(const PairCredential &credential);
  // Opens a live view of a Space camera, re-checked against the latest account view.
  void openAuthorizedCamera(const QString &cameraId);
  // A Space camera card that cannot be opened was tapped: says why (`reason`, the card's own words) and
  // refreshes the cameras at once; a camera whose viewer slots are all taken is watched, and the person
  // is told here once a slot is free, unless the server is out of reach (nothing can be waited on then).
  void explainBlockedSpaceCamera(const QString &cameraId, const QString &reason);
  // The full cameras waited for, and the freed ones whose cards still say a slot is free (until the
  // person opens them); both change with slotWatchChanged().
  const ShellSlotWatch &slotWatch() const { return *slotWatch_; }
  // Whether the snapshot is asked for on the Watch page's or the waiting person's shorter period now.
  bool watchRefreshRunning() const { return slotWatch_->refreshRunning(); }
  // Resumes a saved live session of a Space camera with the intent it was saved with.
  void openViewerRecovery(const QString &cameraId);
  // Opens the monitor wall of two to four ready Space cameras.
  void openMonitorWall(const QStringList &cameraIds);
  // The Space cameras with a saved live session of this installation (the Watch page's recovery
  // cards); they change with recoveryProbes()->changed().
  ShellViewerRecoveryProbes *recoveryProbes() const { return recoveryProbes_; }
  // Revokes a direct pair from the Devices page (one revocation per pair at a time) and reports how it
  // ended; a clean-up that could not be confirmed offers "Retry cleanup". Fails only when the
  // registry refresh after unreadable links fails, and then shows nothing.
  QCoro::Task<> revokePairedDevice(PairCredential credential);
  // The Devices page's buttons: each starts its work and returns.
  void startPairRevocation(const PairCredential &credential);
  void refreshAccountSpace();
  QCoro::Task<> retryLocalPairCleanup(QString pairId);

  // Account deletion: no live route continues, the snapshot refresh stops for good, no alert banner
  // shows any more, and the alert and clip feeds are released to their maker to close.
  void quiesceForAccountDeletion();

  // A notification tap, through the push bridge: the alert and encrypted clip feeds of the session's
  // account and Space are scoped and reloaded first ("The authorized Events scope changed." for another Space), then
  // Events comes to the front over every page that lets itself be closed. Both fail with a state error.
  QCoro::Task<> refreshAuthorizedFeedsForPush(AccountSession session);
  QCoro::Task<> openEventsForPush();

  // Asks whether one lower-priority viewer of a full camera may be replaced; the screen supplies it.
  using PreemptionPrompt = std::function<QCoro::Task<bool>(const AccountSpaceCameraView &camera)>;
  void setPreemptionPrompt(PreemptionPrompt prompt) { preemptionPrompt_ = std::move(prompt); }
  // The prompt as the screen's dialog, opened through the dialog step: accepted means "replace".
  void setPreemptionDialog(std::function<QDialog *(const AccountSpaceCameraView &camera)> build);

  void dispose();

 signals:
  void stateChanged();
  // The alert banner on show belongs to a feed scope that is gone: the shell takes it down.
  void alertBannerWithdrawn();
  void slotWatchChanged();

 private:
  void setState(AdaptiveShellState state);
  // Tells the slot watch whether the foreground work runs and the Watch page is the one selected.
  void syncWatchRefresh();
  void startForegroundWork();
  void stopForegroundWork();
  bool contentAccessible() const;
  bool isCurrentShellRoute() const;
  void showFlowMessage(quint64 generation, const QString &text);
  QCoro::Task<> viewerRoleWork();
  QCoro::Task<> cameraRoleWork();
  QCoro::Task<> showPairedCamera(PairCredential credential, quint64 generation);
  QCoro::Task<> runSnapshotRefresh();
  QCoro::Task<> showSpaceCamera(QString cameraId, quint64 generation);
  QCoro::Task<> showAuthorizedCamera(QString spaceId, AccountSpaceCameraView camera, quint64 generation,
                                     std::optional<ViewerRecoveryIntent> recoveryIntent, bool requireRecovery);
  QCoro::Task<> showViewerRecovery(QString cameraId, quint64 generation);
  QCoro::Task<> showMonitorWall(QStringList cameraIds, quint64 generation);
  QCoro::Task<bool> confirmPriorityPreemption(AccountSpaceCameraView camera);
  QCoro::Task<> refreshSnapshotQuietly();

  AdaptiveShellServices services_;
  AdaptiveShellState state_;
  ShellForegroundAlerts *alerts_ = nullptr;
  void handleForegroundAlertsChanged();
  void scheduleForegroundAlertBanner();
  int lastUnreadAlertCount_ = 0;
  // The account view last reported through onAccountContextChanged (empty without a view).
  std::optional<QStringList> accountContext_;
  quint64 alertBannerGeneration_ = 0;
  bool pushShellAttached_ = false;
  ShellRemoteEncryptedMedia *remoteMedia_ = nullptr;
  std::shared_ptr<CameraPlaybackPolicyController> playbackPolicy_;
  std::function<ProtectedNavigator *()> navigator_;
  std::function<bool()> isCurrentShellRoute_;
  std::function<void(const ShellMessage &)> showMessage_;
  PreemptionPrompt preemptionPrompt_;
  QTimer refreshTimer_;
  std::optional<SharedOperation<void>> accountSnapshotRefresh_;
  std::optional<SharedOperation<void>> liveViewRoute_;
  quint64 liveRouteGeneration_ = 0;
  int snapshotRefreshes_ = 0;
  bool disposed_ = false;
  bool accountDeletionQuiesced_ = false;
  ShellViewerRecoveryProbes *recoveryProbes_ = nullptr;
  // Full Space cameras the person waits for: told once a slot of each is free.
  ShellSlotWatch *slotWatch_ = nullptr;
};

}  // namespace qf
