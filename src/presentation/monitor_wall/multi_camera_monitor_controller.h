#pragma once
// Runs the monitor wall: two to four authorised Space cameras side by side, each tile over its own
// durable viewer session in monitor mode (video only, background priority, never pre-empting). The
// inputs are validated before any session exists, and a session without the wall's restrictions is
// refused with every session made so far disposed. start and close never fail because of one tile;
// one close runs at a time. The controller owns its sessions; its owner closes it, then disposes it,
// then releases it. UI thread only.
#include "domain/account/account_space_camera_view.h"
#include "core/async/shared_operation.h"
#include "media/durable_viewer/durable_viewer_session_controller.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qf {

class LivePeerController;
struct LivePeerState;

// An input of the wall that is not acceptable; name() is the field.
class MonitorWallArgumentError : public std::invalid_argument {
 public:
  MonitorWallArgumentError(std::string name, const std::string &message)
      : std::invalid_argument(message), name_(std::move(name)) {}
  const std::string &name() const { return name_; }

 private:
  std::string name_;
};

// A session the factory made that the wall may not use.
class MonitorWallStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

namespace monitor_wall_messages {
inline constexpr char kNonEmpty[] = "Must be non-empty.";
inline constexpr char kCameraCount[] = "Monitor wall requires two to four cameras.";
inline constexpr char kUniqueIds[] = "Monitor wall camera IDs must be unique.";
inline constexpr char kOwnCamera[] = "This installation cannot view its own Camera Mode.";
inline constexpr char kLiveView[] = "Every Monitor wall camera must grant live view.";
inline constexpr char kReadyLease[] = "Every Monitor wall camera must have a current ready lease.";
inline constexpr char kDistinctSession[] = "Every Monitor wall tile must own a distinct viewer session.";
inline constexpr char kScope[] = "A Monitor wall session did not preserve its camera scope.";
inline constexpr char kDriverAudio[] = "Monitor wall sessions must disable driver-side remote audio.";
inline constexpr char kFeatures[] = "Monitor wall sessions must disable talk and camera control.";
inline constexpr char kPriority[] = "Monitor wall sessions must use background priority without preemption.";
}  // namespace monitor_wall_messages

// One tile of the wall: a camera and its own session.
class MultiCameraMonitorEntry {
 public:
  const AccountSpaceCameraView &camera() const { return camera_; }
  DurableViewerSessionController *session() const { return session_.get(); }
  // The live peer controller of the session's current peer, if any.
  LivePeerController *liveController() const;
  const LivePeerState *liveState() const;
  const DurableViewerSessionState &sessionState() const { return session_->state(); }
  bool isConnected() const;
  // Connected, remote video reported and a remote renderer to draw it.
  bool hasVideo() const;

 private:
  friend class MultiCameraMonitorController;
  MultiCameraMonitorEntry(AccountSpaceCameraView camera, std::unique_ptr<DurableViewerSessionController> session)
      : camera_(std::move(camera)), session_(std::move(session)) {}

  AccountSpaceCameraView camera_;
  std::unique_ptr<DurableViewerSessionController> session_;
  QMetaObject::Connection sessionListener_;
  QPointer<LivePeerController> observed_;
  QMetaObject::Connection liveListener_;
};

using MonitorWallSessionFactory =
    std::function<std::unique_ptr<DurableViewerSessionController>(const QString &spaceId, const QString &cameraId)>;

class MultiCameraMonitorController : public QObject {
  Q_OBJECT

 public:
  static constexpr int kMinCameras = 2;
  static constexpr int kMaxCameras = 4;

  // Throws MonitorWallArgumentError for an input, before any session exists, and
  // MonitorWallStateError for a session that lacks the wall's restrictions. `monotonicNow` reads the
  // clock the ready leases are measured on (the process's monotonic clock unless given).
  MultiCameraMonitorController(std::vector<AccountSpaceCameraView> cameras,
                               const MonitorWallSessionFactory &createSession, QString spaceId,
                               std::function<Micros()> monotonicNow = {}, QObject *parent = nullptr);
  ~MultiCameraMonitorController() override;

  // In wall order, fixed at construction.
  const std::vector<MultiCameraMonitorEntry *> &entries() const { return view_; }
  const QString &spaceId() const { return spaceId_; }
  bool started() const { return started_; }
  bool closing() const { return closing_; }
  bool closed() const { return closed_; }
  bool disposed() const { return disposed_; }

  int connectedCount() const;
  int videoCount() const;
  int failedCount() const;
  // The failed sessions that can still abandon their saved recovery, in wall order.
  std::vector<MultiCameraMonitorEntry *> unresolvedRecoveryEntries() const;

  // Starts every session once; never fails. Nothing once closing, closed or disposed.
  QCoro::Task<> start();
  // Ends every session; completes once all have ended. Callers share one close.
  QCoro::Task<> close();
  // False when disposed or the entry is not one of this wall's.
  QCoro::Task<bool> abandonFailedRecovery(const MultiCameraMonitorEntry *entry);
  // Detaches from and disposes every session without waiting.
  void dispose();

 signals:
  // A session or a tile's live peer changed, or closing started or ended.
  void stateChanged();

 private:
  void disposeAccepted();
  [[noreturn]] void refuse(const char *message);
  void onSessionChanged(MultiCameraMonitorEntry &entry);
  void notify();
  QCoro::Task<> finishClose(std::vector<SharedOperation<>> endings);

  std::vector<std::unique_ptr<MultiCameraMonitorEntry>> entries_;
  std::vector<MultiCameraMonitorEntry *> view_;
  QString spaceId_;
  bool started_ = false;
  bool closing_ = false;
  bool closed_ = false;
  bool disposed_ = false;
  std::optional<SharedOperation<>> startOperation_;
  std::optional<SharedOperation<>> closeOperation_;
};

}  // namespace qf
