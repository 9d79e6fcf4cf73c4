#pragma once
// The camera side of account live video: while Camera Mode is visible with capture and this
// installation is an enrolled Space camera, it publishes presence, claims waiting viewer sessions one
// at a time and serves up to four durable viewers from the one capture stream, sharing the video
// budget by priority. Talk and camera control are each held by at most one viewer. A claimed session
// whose hand-off did not complete halts new claims until the user retries or cancels it. Claims and
// heartbeats are spaced on the monotonic clock. Nothing is thrown to the station: failures become a
// phase and a fixed message. A claim the control plane left unanswered (no connection, a time-out, a
// 5xx) halts nothing: the next claim repeats the same saved request. Camera Mode that becomes eligible
// again waits again when it was waiting before. UI thread only; every continuation re-checks its
// generations.
#include "core/async/shared_operation.h"
#include "core/monotonic_clock.h"
#include "media/health/camera_health.h"
#include "media/live/live_peer_controller.h"
#include "media/live/live_video_profiles.h"
#include "media/station/durable_camera_live_claim.h"
#include "media/station/durable_camera_live_roles.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qf {

enum class DurableCameraLivePhase {
  inactive,
  checkingEnrollment,
  notEnrolled,
  ready,
  waitingForViewer,
  claiming,
  connecting,
  live,
  recoveryRequired,
  cancellingRecovery,
  error,
  // The server refused the camera itself (its owner removed it from the Space), or its removal from
  // the Space is saved but unfinished here: nothing is claimed until its enrollment is cleared.
  authorityEnded
};
enum class DurableCameraPresencePhase { inactive, publishing, ready, error };
enum class DurableCameraVideoQualityPhase { inactive, full, balanced, saver, adapting, unavailable };

QString durableCameraLivePhaseName(DurableCameraLivePhase phase);
QString durableCameraPresencePhaseName(DurableCameraPresencePhase phase);
QString durableCameraVideoQualityPhaseName(DurableCameraVideoQualityPhase phase);

namespace durable_camera_text {
inline constexpr char kWaitingFailed[] =
    "Space viewer waiting could not continue. The saved camera recovery was preserved.";
inline constexpr char kUnauthenticated[] =
    "The claimed Space viewer session could not be authenticated. Its saved recovery was preserved.";
inline constexpr char kDuplicate[] =
    "The claimed Space viewer duplicated an active session. Its saved recovery was preserved.";
inline constexpr char kCapacity[] =
    "The claimed Space viewer exceeded this camera\u2019s four-viewer limit. Its saved recovery was preserved.";
inline constexpr char kExclusive[] =
    "The claimed Space viewer exceeded an exclusive live permission. Its saved recovery was preserved.";
inline constexpr char kAuthorityEnded[] =
    "This camera was removed from its Space, so it can no longer serve Space viewers. Remove its Space enrollment "
    "from this device to add it to a Space again.";
inline constexpr char kRemovalUnfinished[] =
    "This camera\u2019s removal from its Space is not finished, so it cannot serve Space viewers. Finish the removal "
    "to clear its Space enrollment from this device.";
inline constexpr char kEnrollmentFailed[] =
    "Durable camera enrollment could not be checked. Your secure records were preserved.";
inline constexpr char kCancelling[] = "Cancelling the exact saved camera recovery at the server\u2026";
inline constexpr char kCancelUnconfirmed[] =
    "Server cancellation could not be confirmed. The saved camera recovery was retained for safe retry.";
inline constexpr char kReadinessUnconfirmed[] =
    "Camera readiness could not be confirmed. Space viewers may see this camera as stale.";
inline constexpr char kUnavailabilityUnconfirmed[] =
    "Camera unavailability could not be confirmed. Its last readiness heartbeat will expire automatically.";
// The reason the viewers' hang-up gives when Camera Mode stops being eligible for any cause but a
// privacy pause (which gives kPrivacyPauseHangupReason).
inline constexpr char kCameraModeInactive[] = "camera-mode-inactive";
inline constexpr char kLaunchUnsafe[] = "The camera peer did not finish launching safely.";
inline constexpr char kProfileNotRetained[] = "The bounded camera video profile was not retained.";
// Video allocation.
inline constexpr char kAdmissionPending[] = "A camera video admission is already pending.";
inline constexpr char kMixedPeers[] = "Mixed bounded and unbounded camera peers are unsafe.";
inline constexpr char kNoBoundedPolicy[] = "The camera peer has no bounded video policy.";
inline constexpr char kAllocationStale[] = "Camera video allocation became stale.";
inline constexpr char kVideoPeerStale[] = "The camera video peer is stale.";
inline constexpr char kProfileResultStale[] = "The camera video profile result became stale.";
inline constexpr char kRemoteRequestExceeds[] = "The remote video request exceeds server policy.";
inline constexpr char kVideoPeerBecameStale[] = "The camera video peer became stale.";
}  // namespace durable_camera_text

struct DurableCameraLiveState {
  DurableCameraLivePhase phase = DurableCameraLivePhase::inactive;
  std::optional<QString> message;
  bool recoveryRetained = false;
  int activeViewerCount = 0;
  int connectedViewerCount = 0;
  bool viewerAudioAuthorized = false;
  bool cameraControlAuthorized = false;
  DurableCameraVideoQualityPhase videoQualityPhase = DurableCameraVideoQualityPhase::inactive;
  DurableCameraPresencePhase presencePhase = DurableCameraPresencePhase::inactive;
  std::optional<QString> presenceMessage;

  DurableCameraLiveState withPresence(std::optional<QString> presenceMessage, DurableCameraPresencePhase phase) const;
  bool operator==(const DurableCameraLiveState &) const = default;
  std::size_t hash() const;
  std::string printed() const;
};

// A cancellable one-shot timer.
class DurableCameraLiveTimer {
 public:
  virtual ~DurableCameraLiveTimer() = default;
  virtual void cancel() = 0;
};
using DurableCameraLiveTimerFactory =
    std::function<std::unique_ptr<DurableCameraLiveTimer>(std::chrono::milliseconds, std::function<void()>)>;
// One platform one-shot timer per call.
std::unique_ptr<DurableCameraLiveTimer> defaultDurableCameraLiveTimer(std::chrono::milliseconds duration,
                                                                      std::function<void()> callback);

class DurableCameraPresence;
class DurableCameraVideoBudget;

// The runtime keeps the claims and the viewers' lifecycle; its presence heartbeat and its video budget
// are roles of their own (durable_camera_presence.h, durable_camera_video_budget.h).
class DurableCameraLiveRuntime : public QObject,
                                 private detail::DurableCameraPeerRoster,
                                 private detail::DurableCameraPresenceHost {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kClaimInterval{25'000};
  static constexpr std::chrono::milliseconds kPresenceInterval{25'000};
  // The longest a server's retry-after keeps the next claim or heartbeat back.
  static constexpr std::chrono::milliseconds kMaxRetryAfter{600'000};
  static constexpr int kCapacity = 4;
  static constexpr std::chrono::milliseconds kTeardownStepBound{5'000};
  static constexpr std::chrono::milliseconds kProfileApplyBound{2'000};
  static constexpr std::chrono::milliseconds kSampleBound{2'000};
  static constexpr std::chrono::milliseconds kSampleInterval{5'000};
  static constexpr std::chrono::milliseconds kBoundedOnlySampleInterval{30'000};

  struct Dependencies {
    std::function<QCoro::Task<bool>()> hasCameraEnrollment;
    std::function<QCoro::Task<ControlPlaneDurableCameraLiveClaim>()> claimNextSession;
    std::function<QCoro::Task<>()> abandonConnectionRecovery;
    std::function<QCoro::Task<ControlPlaneCameraPresencePublication>(ControlPlaneCameraPresenceStatus,
                                                                     std::optional<CameraHealthSnapshot>)>
        publishPresence;
    // May be empty: the enrollment is then not checked with the server when Camera Mode opens. Fails
    // as isEndedCameraAuthority() tells for a camera the server no longer authorizes.
    std::function<QCoro::Task<>()> confirmCameraAuthority;
    // May be empty: presence then carries no health.
    std::function<QCoro::Task<std::optional<CameraHealthSnapshot>>()> healthProbe;
    LiveLocalMediaStreamProvider localMediaStreamProvider;
    RemoteCameraControlAvailabilityProvider remoteCameraControlAvailabilityProvider;
    RemoteCameraControlHandler remoteCameraControlHandler;
    DurableCameraLiveTimerFactory timerFactory = defaultDurableCameraLiveTimer;
    const MonotonicClock *clock = nullptr;  // the system clock when none
  };

  // Throws std::invalid_argument when a required dependency is missing.
  explicit DurableCameraLiveRuntime(Dependencies dependencies, QObject *parent = nullptr);
  ~DurableCameraLiveRuntime() override;

  const DurableCameraLiveState &state() const { return state_; }
  // The release started by the last loss of eligibility.
  QCoro::Task<> pendingPeerRelease() const;

  // `endReason` is what the viewers' hang-up says when eligibility ends.
  void setCameraModeEligible(bool eligible,
                             const QString &endReason = QString::fromLatin1(durable_camera_text::kCameraModeInactive));
  QCoro::Task<> startWaiting();
  void stopWaiting();
  QCoro::Task<> retry();
  QCoro::Task<> abandonRecovery();
  QCoro::Task<> refreshRemoteCameraControlAvailability();
  QCoro::Task<> close();
  void dispose();

  // For the station and tests: the controllers of the active viewers, in admission order.
  std::vector<LivePeerController *> activeControllers() const;
  // The profile allotted to and confirmed by one viewer's sender.
  std::optional<LiveVideoProfile> appliedProfileOf(const QString &sessionId) const;
  // Completes once the video operations queued so far have run.
  QCoro::Task<> videoOperationsSettled();

 signals:
  void stateChanged();

 private:
  using PeerPtr = std::shared_ptr<detail::DurableCameraPeer>;

  // Guards, and what the roles ask of the runtime.
  bool claimCurrent(quint64 e, quint64 w) const;
  bool isClosed() const override { return closed_; }
  bool admissionsOpen() const override { return !closed_ && cameraModeEligible_ && !atCapacity(); }
  bool waitingCurrent(quint64 e, quint64 w) const override { return claimCurrent(e, w); }
  bool peerCurrent(const PeerPtr &peer) const override;
  bool peerLaunchCurrent(const PeerPtr &peer) const;
  std::vector<PeerPtr> activePeers() const override;
  PeerPtr peerOf(const QString &sessionId) const override;
  bool atCapacity() const { return static_cast<int>(activePeers().size()) >= kCapacity; }
  bool teardownsRunning() const { return !peerTeardowns_.empty(); }

  // State.
  void setAggregateState(DurableCameraLivePhase phase, std::optional<QString> message = std::nullopt);
  void refreshAggregate() { setAggregateState(state_.phase, state_.message); }
  void presenceChanged() override;
  void videoChanged(bool released) override;
  void setState(DurableCameraLiveState next);

  // Eligibility, enrollment, waiting.
  QCoro::Task<> settleEligibleTransition(quint64 e);
  QCoro::Task<> checkEnrollment(quint64 e);
  // Waiting that eligibility ended goes on once Camera Mode is eligible and enrolled again.
  QCoro::Task<> resumeWaiting(quint64 e);
  QCoro::Task<> confirmAuthorityOnce(quint64 e);
  void continueWaitingWithinCapacity(quint64 e, quint64 w);
  void scheduleClaim(quint64 e, quint64 w, bool immediate);
  void scheduleClaimAfterPeerTeardowns(quint64 e, quint64 w, bool immediate);
  QCoro::Task<> claim(quint64 e, quint64 w);
  void handleClaimFailure(quint64 e, quint64 w, std::exception_ptr failure, bool recovering);
  void endClaimInFlight(quint64 token);
  // Ends waiting: no claim, no recovery retry, no presence.
  void endWaiting();
  void haltNewClaimsForRecovery(const QString &message);
  void endForEndedAuthority(const QString &message);
  void cancelClaimPoll();

  // A claimed viewer, step by step (durable_camera_live_launch.cpp).
  QCoro::Task<> openClaim(quint64 e, quint64 w, ControlPlaneDurableCameraLiveClaim claim, bool recovering,
                          quint64 token);
  // The viewer's place in the budget, or none when the claim halted.
  QCoro::Task<std::optional<LiveVideoProfile>> admitClaim(quint64 e, quint64 w,
                                                          const ControlPlaneDurableCameraLiveClaim &claim);
  // The viewer's peer, in the map; none when it could not be opened and the claim halted.
  PeerPtr insertClaimedPeer(quint64 e, ControlPlaneDurableCameraLiveClaim &claim, LiveVideoProfile admitted);
  // The viewer's camera control, scoped to its own session.
  RemoteCameraControlAvailabilityProvider scopedControlAvailability();
  RemoteCameraControlHandler scopedControlHandler(const QString &sessionId);
  // Connects, starts, applies the admitted profile and completes the hand-off; throws when the launch
  // is unsafe.
  QCoro::Task<> launchPeer(quint64 e, quint64 w, PeerPtr peer, ControlPlaneDurableCameraLiveClaim &claim,
                           LiveVideoProfile admitted, bool recovering);
  QCoro::Task<> settleFailedLaunch(PeerPtr peer, const ControlPlaneDurableCameraLiveClaim &claim);

  // Peers.
  void handlePeerChanged(const PeerPtr &peer);
  void scheduleTerminalPeer(const PeerPtr &peer);
  QCoro::Task<> handleTerminalPeer(PeerPtr peer);
  SharedOperation<> releasePeer(const PeerPtr &peer, const QString &reason) override;
  void releasePeerRecord(const PeerPtr &peer, const QString &reason);
  SharedOperation<> releaseAllPeers(const QString &reason);
  SharedOperation<> trackTeardown(const PeerPtr &peer, const QString &reason);
  void ensurePresence(quint64 e, quint64 w);

  Dependencies deps_;
  const MonotonicClock &clock_;
  DurableCameraLiveState state_;

  bool closed_ = false;
  bool cameraModeEligible_ = false;
  bool eligibilitySettled_ = false;
  std::optional<bool> enrolled_;
  // The server was asked once whether it still authorizes this camera.
  bool authorityAsked_ = false;
  bool waiting_ = false;
  bool claimInFlight_ = false;
  quint64 claimToken_ = 0;
  bool recoveryRetained_ = false;
  bool recoveryRetryInProgress_ = false;
  bool cancellingRecovery_ = false;
  // Waiting was on when eligibility last ended, and starts again when it returns.
  bool resumeWaiting_ = false;
  // The fixed text of the last claim the control plane left unanswered, until a claim is answered.
  std::optional<QString> claimUnanswered_;
  quint64 eligibilityGeneration_ = 0;
  quint64 waitGeneration_ = 0;

  // Session id to peer, in insertion order.
  std::vector<std::pair<QString, PeerPtr>> peers_;
  std::vector<SharedOperation<>> peerTeardowns_;
  SharedOperation<> pendingPeerRelease_;
  SharedOperation<> eligibleTransition_;
  std::optional<SharedOperation<>> teardownWait_;
  std::optional<SharedOperation<>> closing_;

  std::optional<Micros> lastClaimAttemptAt_;
  // A rate-limited claim's retry-after: no claim starts before it.
  std::optional<Micros> claimNotBefore_;
  std::unique_ptr<DurableCameraLiveTimer> claimPollTimer_;
  // After the dependencies they use.
  std::unique_ptr<DurableCameraPresence> presence_;
  std::unique_ptr<DurableCameraVideoBudget> video_;
};

}  // namespace qf
