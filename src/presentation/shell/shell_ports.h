#pragma once
// What the adaptive shell reaches outside itself, as small interfaces the composition root fills in:
// the paired device registry, the account and Space snapshot, the objects a live view is built from,
// and the flows of other features. Each may be absent while its feature is not built on this
// installation; the shell then leaves that part out rather than standing something else in.
// UI thread only.
#include "domain/account/account_space_camera_view.h"
#include "domain/pairing/pair_credential.h"
#include "network/spaces/space_camera_enums.h"
#include "presentation/devices/devices_screen.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace qf {

class CameraPlaybackPolicyController;

class ShellPairedDevices : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  virtual const ProtectedLinksState &state() const = 0;
  virtual QCoro::Task<> refresh() = 0;
  virtual QCoro::Task<> refreshAfterMutation() = 0;
  virtual QCoro::Task<> resetCorruptCredentials() = 0;

 signals:
  void stateChanged();
};

// The account and Space view the shell's bars and flows read; absent without an account.
class ShellAccountSnapshot : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  virtual bool hasView() const = 0;
  virtual QString spaceName() const = 0;
  virtual QString membershipRole() const = 0;
  virtual bool hasCameras() const = 0;
  virtual QString spaceId() const = 0;
  // The account of the current view, and a text that changes whenever anything that decides who may
  // see which camera's events changes; both empty where the snapshot does not carry them.
  virtual QString accountId() const { return {}; }
  virtual QString authorizationVersion() const { return {}; }
  // The saved Space selection named a Space this account can no longer reach (its membership was
  // revoked, or the Space is gone), and the home Space is shown instead.
  virtual bool selectionFellBack() const { return false; }
  // The last request for the view never reached the server (no connection, no answer in time): the
  // cameras' readiness shown may be out of date.
  virtual bool serverOutOfReach() const { return false; }
  // The current view's camera with that id, and its permissions ("live_view", "talk", ...).
  virtual std::optional<AccountSpaceCameraView> camera(const QString &cameraId) const = 0;
  virtual QStringList cameraPermissions(const QString &cameraId) const = 0;
  // The current view's cameras in server order; empty without a view.
  virtual std::vector<AccountSpaceCameraView> cameras() const = 0;
  virtual QCoro::Task<> load() = 0;
  virtual QCoro::Task<> refresh() = 0;
  // A refresh in the background that only brings the view up to date: it shows no busy state, keeps
  // the messages on show and says nothing of a failure; a plain refresh where there is no other.
  virtual QCoro::Task<> refreshInBackground() { return refresh(); }

 signals:
  void stateChanged();
};

// A live-session object (live peer, viewer capture service) with its asynchronous teardown.
class LiveSessionResource {
 public:
  virtual ~LiveSessionResource() = default;
  virtual QCoro::Task<> dispose() = 0;
};

// Everything a paired live view page is built with. The page takes the resources with it: from the
// moment it is created it alone disposes them.
struct PairedLiveViewHandOver {
  std::unique_ptr<LiveSessionResource> livePeer;
  std::unique_ptr<LiveSessionResource> captureService;  // may be empty
  QString title;
  bool pictureInPictureAllowed = false;
  bool appLockEnabled = true;
  bool autoStart = true;
};

// How a live session to a Space camera is asked for.
struct ViewerRecoveryIntent {
  LiveViewerPriority priority = LiveViewerPriority::primary;
  ViewerLiveSessionMode mode = ViewerLiveSessionMode::focused;
  bool allowPriorityPreemption = false;
  bool operator==(const ViewerRecoveryIntent &) const = default;
};

struct DurableViewerSessionRequest {
  QString cameraId;
  QString spaceId;
  ViewerRecoveryIntent intent;
  bool monitor = false;
  bool featuresEnabled = true;  // talk, captures and controls: all on, or all off in monitor mode
  bool requireRecovery = false;
};

// A durable live session to a Space camera, as created; it reports what it was built with.
class DurableViewerSession : public LiveSessionResource {
 public:
  virtual ViewerRecoveryIntent intent() const = 0;
  virtual bool requiresRecovery() const = 0;
};

// Everything a Space camera's live view page is built with; the page owns the session.
struct DurableLiveViewHandOver {
  std::unique_ptr<DurableViewerSession> session;
  QString cameraName;
  QStringList permissions;
  bool pictureInPictureAllowed = false;
  bool appLockEnabled = true;
};

// Everything the monitor wall page is built with: two to four validated cameras and how each tile's
// session is asked for (a background monitor session with every feature off). The page builds the
// sessions before it is shown and owns every one of them.
struct MonitorWallHandOver {
  std::vector<AccountSpaceCameraView> cameras;
  QString spaceId;
  std::function<DurableViewerSessionRequest(const QString &cameraId)> sessionRequest;
};

class LiveViewPorts {
 public:
  virtual ~LiveViewPorts() = default;
  // May fail; the live view then opens without captures.
  virtual QCoro::Task<std::unique_ptr<LiveSessionResource>> createViewerCaptureService(
      const PairCredential &credential) = 0;
  virtual std::unique_ptr<LiveSessionResource> createLivePeerController(const PairCredential &credential) = 0;
  // Builds the page over the hand-over; the page owns the resources even if it is never shown.
  virtual QWidget *createPairedLiveViewPage(PairedLiveViewHandOver handOver) = 0;
  virtual QCoro::Task<std::unique_ptr<DurableViewerSession>> createDurableViewerSession(
      DurableViewerSessionRequest request) = 0;
  virtual QWidget *createDurableLiveViewPage(DurableLiveViewHandOver handOver) = 0;
  // Whether a saved live session of this installation exists for the camera with this intent.
  virtual QCoro::Task<bool> hasViewerLiveSessionRecovery(QString cameraId, QString spaceId,
                                                         ViewerRecoveryIntent intent) = 0;
  // Builds the wall's page and its sessions; throws when the cameras or a session cannot make a wall
  // (nothing it made is left behind).
  virtual QWidget *createMonitorWallPage(MonitorWallHandOver handOver) = 0;
  // The intent of the saved live session the server still holds for this camera, if any.
  virtual QCoro::Task<std::optional<ViewerRecoveryIntent>> findViewerLiveSessionRecovery(QString spaceId,
                                                                                         QString cameraId) = 0;
};

// How a revocation of a direct pair ended, as the shell reports it.
enum class PairRevocationOutcome { revoked, unreadableLinks, localCleanupUnconfirmed, remoteUnconfirmed, unclassified };
// How a retried local clean-up of a revoked pair ended.
enum class LocalPairCleanupOutcome { confirmed, unconfirmed, unreadableLinks, unclassified };

// The flows of other features that the shell starts; an absent one does nothing.
struct AdaptiveShellFlows {
  std::function<QCoro::Task<>()> openPairViewer;
  std::function<QCoro::Task<>()> runCameraRole;
  std::function<QCoro::Task<>()> openCameraStation;
  std::function<void()> openAccountSpace;
  // Revokes a direct pair at the pairing service, forgets it here and refreshes the registry; throws
  // only when that refresh fails after unreadable links. Absent: the Devices page cannot revoke.
  std::function<QCoro::Task<PairRevocationOutcome>(PairCredential credential)> revokePairedDevice;
  std::function<QCoro::Task<LocalPairCleanupOutcome>(QString pairId)> retryLocalPairCleanup;
  // Pages of later features; absent ones leave their destination empty.
  std::function<QWidget *()> watchPage;
  // The Members page, given the shell's future playback policy controller (or null) for its owner card.
  std::function<QWidget *(CameraPlaybackPolicyController *playbackPolicy)> membersPage;
  // The Events page's saved media section (its loading and failure states included).
  std::function<QWidget *()> savedMediaSection;
  // The Settings page's retention and portable archive sections (loading and failure included).
  std::function<QWidget *()> mediaRetentionSection;
  std::function<QWidget *()> portableArchiveSection;
  // The Settings page's motion notifications section, where a registration coordinator exists.
  std::function<QWidget *()> motionPushNotificationsSection;
};

}  // namespace qf
