#pragma once
// Runs the viewer side of one live view of a Space camera from the first authorization to the end
// and keeps it alive across network losses: it asks the authorization port for a one-use credential,
// checks the grant against what was asked for, opens the durable peer on it, completes the handoff
// once the viewer's offer is out, and watches the live peer controller. When the peer ends it
// classifies the ending, ends the old session on the server and either replaces it after a back-off
// of 1, 2, 4, 8 and then 15 s (raised to a server's retry-after, at most 600 s) without limit, or
// stops with a failure reason. A replacement whose media path never came up counts as one more
// attempt of the same drop, so the count and the back-off go on from it; a replacement whose media
// path came up starts the next drop's count at 1. Start failures never escape. Every continuation re-checks disposal,
// the stop request and, when reconnecting, the reconnect generation. UI thread only.
#include "core/async/shared_operation.h"
#include "media/capture_viewer/viewer_capture_service.h"
#include "media/durable_viewer/durable_viewer_authorization.h"
#include "media/durable_viewer/durable_viewer_session_state.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qf {

// The saved-media capture controls of one live view, with their awaited teardown.
class DurableViewerCapture {
 public:
  virtual ~DurableViewerCapture() = default;
  virtual ViewerCaptureService &service() = 0;
  virtual QCoro::Task<> dispose() = 0;
};
using DurableViewerCaptureFactory = std::function<QCoro::Task<std::shared_ptr<DurableViewerCapture>>()>;

// Waits out one back-off delay; replaceable so that tests need not sleep.
using DurableViewerBackoffDelay = std::function<QCoro::Task<>(std::chrono::milliseconds)>;

struct DurableViewerSessionOptions {
  QString spaceId;
  QString cameraId;
  LiveViewerPriority priority = LiveViewerPriority::primary;
  ViewerLiveSessionMode mode = ViewerLiveSessionMode::focused;
  bool allowPriorityPreemption = false;
  bool requireRecovery = false;
  bool initialRemoteAudioMuted = false;
  LivePeerViewerFeaturePolicy featurePolicy = LivePeerViewerFeaturePolicy::allOn();
  DurableViewerCaptureFactory captureFactory;  // optional
  std::vector<std::chrono::milliseconds> reconnectBackoff = defaultReconnectBackoff();
  DurableViewerBackoffDelay backoffDelay;  // default: a plain timer

  static std::vector<std::chrono::milliseconds> defaultReconnectBackoff();
};

class DurableViewerSessionController : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::seconds kMaxRetryAfter{600};

  // Argument errors name "spaceId", "cameraId", "captureFactory" or "reconnectBackoff"; a monitor
  // session that is not background without pre-emption is ControlPlaneProtocolException
  // "invalid_monitor_live_session_request".
  DurableViewerSessionController(DurableViewerSessionOptions options,
                                 std::unique_ptr<DurableViewerAuthorizationPort> port, QObject *parent = nullptr);
  ~DurableViewerSessionController() override;

  const DurableViewerSessionState &state() const { return state_; }
  const DurableViewerSessionOptions &options() const { return options_; }
  std::optional<QString> sessionId() const;
  // The current peer (the screens take its live peer controller), if any.
  DurableLivePeerBundle *peerBundle() const { return bundle_.get(); }
  DurableViewerCapture *captureService() const { return capture_.get(); }
  bool canAbandonFailedRecovery() const;
  // Some handoff of this controller was completed (an established session existed).
  bool everHandedOff() const { return everHandedOff_; }

  QCoro::Task<> start();
  QCoro::Task<> cancelOrEnd();
  QCoro::Task<> suspendReconnectForLifecycle();
  void resumeReconnectAfterLifecycle();
  QCoro::Task<bool> abandonFailedRecovery();
  // Offline, waiting out the view's own back-off: the wait ends and the next attempt starts now.
  // Nothing in any other phase, nor while the wait is the server's own retry-after.
  void retryNow();
  // Stops everything without waiting; the running work settles on its own.
  void dispose();

 signals:
  void stateChanged();

 private:
  struct Queued {
    QPointer<LivePeerController> controller;
    DurableLiveTerminalDisposition disposition;
  };
  enum class Replacement { live, stopped, retryable, terminal };

  QCoro::Task<> runStart();
  // The run's first lease; none when a recovery grant ended the run (its state is published).
  QCoro::Task<std::shared_ptr<DurableViewerAuthorizationLease>> createFirstLease();
  // Waits out the back-off of `attempt` after a first request the control plane left unanswered;
  // false when the run is to stop instead.
  QCoro::Task<bool> awaitUnansweredRetry(int attempt, std::exception_ptr failure);
  QCoro::Task<> handleStartFailure(std::exception_ptr failure, std::optional<SharedOperation<>> peerStart);
  QCoro::Task<bool> cancelPendingLease();
  QCoro::Task<bool> endCompletedSession();
  bool mediaPathFailedFor(const LivePeerController &controller) const;
  QCoro::Task<> runTerminal(quint64 generation, DurableLiveTerminalDisposition disposition,
                            QPointer<LivePeerController> controller);
  // What one replacement attempt holds so far, for its unwinding.
  struct ReplacementAttempt {
    std::shared_ptr<DurableViewerAuthorizationLease> lease;
    std::shared_ptr<DurableLivePeerBundle> bundle;
    std::optional<SharedOperation<>> peerStart;
    bool completed = false;
  };
  QCoro::Task<Replacement> openReplacement(int attempt, quint64 generation);
  // A fresh lease, its peer connected and handed off, live; none once live, else how it stopped
  // early. Throws when the attempt failed.
  QCoro::Task<std::optional<Replacement>> launchReplacement(ReplacementAttempt &tried, int attempt, quint64 generation);
  // Ends or cancels what a failed attempt holds and says whether to retry.
  QCoro::Task<Replacement> unwindReplacement(ReplacementAttempt tried, std::exception_ptr failure, quint64 generation);
  QCoro::Task<bool> backoffWait(quint64 generation, int attempt);
  std::chrono::milliseconds ownBackoff(int attempt) const;
  static QCoro::Task<bool> endLease(std::shared_ptr<DurableViewerAuthorizationLease> lease);
  static QCoro::Task<> closePeer(std::shared_ptr<DurableLivePeerBundle> bundle);
  static QCoro::Task<> disposeCapture(std::shared_ptr<DurableViewerCapture> capture);
  QCoro::Task<> createCapture();

  void checkGrant(const DurableViewerAuthorizationLease &lease, bool reconnect) const;
  void checkPeerPolicy(const DurableLivePeerBundle &bundle) const;
  DurableViewerSessionState leaseDerived(DurableViewerSessionPhase phase) const;
  void attach(LivePeerController *controller);
  void detach();
  void onPeerChanged();
  void startTerminal(DurableLiveTerminalDisposition disposition, QPointer<LivePeerController> controller);
  void cancelReconnectSupervisor();
  void interruptPendingPeer();
  bool reconnectCurrent(quint64 generation) const;
  bool stopping() const { return disposed_ || stopRequested_; }
  void publish(DurableViewerSessionState state);

  DurableViewerSessionOptions options_;
  std::unique_ptr<DurableViewerAuthorizationPort> port_;
  DurableViewerSessionState state_;
  std::shared_ptr<DurableViewerAuthorizationLease> lease_;
  std::shared_ptr<DurableLivePeerBundle> bundle_;
  std::shared_ptr<DurableViewerCapture> capture_;
  bool handoffCompleted_ = false;
  bool everHandedOff_ = false;
  bool stopRequested_ = false;
  bool disposed_ = false;
  bool terminalHandled_ = false;
  // The attached peer was connected at some point: its media path came up.
  bool mediaPathUp_ = false;
  // The attached peer got as far as its media path (it negotiated and was connecting).
  bool mediaPathAwaited_ = false;
  // The ending being handled is the person's own hang-up of the established view.
  bool endedByViewer_ = false;
  // The ending being handled is the camera's privacy pause: the reconnect says so until live again.
  bool cameraPausedForPrivacy_ = false;
  bool reconnectAllowed_ = true;
  quint64 reconnectGeneration_ = 0;
  bool lastCancellationConfirmed_ = true;
  std::chrono::milliseconds retryAfterFloor_{0};
  std::optional<SharedOperation<>> startOperation_;
  std::optional<SharedOperation<>> terminalOperation_;
  std::optional<Queued> queued_;
  std::optional<SharedOperation<bool>> cancelPending_;
  std::optional<SharedOperation<bool>> abandoning_;
  std::optional<SharedOperation<bool>> interrupt_;
  std::optional<SharedOperation<>> peerStart_;
  QPointer<LivePeerController> attached_;
  QMetaObject::Connection attachedSubscription_;
  // Teardowns started without waiting (dispose), kept until they settle.
  std::vector<SharedOperation<>> detached_;
};

}  // namespace qf
