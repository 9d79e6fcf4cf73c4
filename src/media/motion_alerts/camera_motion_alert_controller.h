#pragma once
// Sends a foreground Space alert for every committed motion event while the user has alerts on in
// Camera Mode: a short in-memory queue (8 alerts) published one at a time through the camera's
// motion-alert publisher, with the durable outbox asked again and again (5 s, doubling to 60 s while
// alerts still wait) to deliver what was stored but not yet confirmed. An event that carries a clip
// binding has its outcome reported to the clip sharing side exactly once. Dropping the oldest of a
// full queue is counted and shown, so a person knows alerts were lost. Observable: one immutable
// state, stateChanged() on every change, nothing after close. Destroyed without close(), it still
// reports its bound alerts failed and revokes the unsent ones, without waiting. UI thread only.
#include "domain/motion/motion_detection_event.h"
#include "network/motion_alerts/motion_alert_wire.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace qf {

enum class CameraMotionAlertPhase { unavailable, checkingEnrollment, disabled, ready, publishing, error };

inline constexpr const char *kCameraMotionAlertSendFailedMessage = "The foreground Space alert could not be sent.";
inline constexpr const char *kCameraMotionAlertCheckFailedMessage = "Camera enrollment could not be checked safely.";
inline constexpr const char *kCameraMotionAlertRevokeFailedMessage =
    "Unsent foreground Space alerts could not be removed from private storage.";

struct CameraMotionAlertState {
  bool available = false;
  bool enabled = false;
  CameraMotionAlertPhase phase = CameraMotionAlertPhase::unavailable;
  int pendingCount = 0;  // queued, the one in flight not counted
  int publishedCount = 0;
  int failedCount = 0;
  // Alerts dropped from a full queue without being sent.
  int droppedCount = 0;
  std::optional<QString> errorMessage;
  bool operator==(const CameraMotionAlertState &) const = default;
};

// The clip an event's alert is bound to: the digest of its event key.
struct CameraMotionAlertBinding {
  QByteArray eventKeyDigestSha256;
};

struct CameraMotionAlertOperations {
  std::function<QCoro::Task<ControlPlaneMotionAlertPublication>(QDateTime occurredAtUtc, QByteArray eventKeyDigest)>
      publishBound;
  std::function<QCoro::Task<bool>()> hasActiveEnrollment;
  std::function<QCoro::Task<ControlPlaneMotionAlertPublication>(QDateTime occurredAtUtc)> publish;
  // True while alerts are still waiting in the outbox.
  std::function<QCoro::Task<bool>()> recoverPending;
  std::function<QCoro::Task<>()> revokePending;
  // Whether a failure means the feature lost its authorisation; a throwing test counts as no.
  std::function<bool(std::exception_ptr)> isAuthorizationFailure;
};

class CameraMotionAlertController : public QObject {
  Q_OBJECT

 public:
  static constexpr int kQueueCapacity = 8;
  static constexpr std::chrono::milliseconds kInitialRecoveryDelay{5'000};
  static constexpr std::chrono::milliseconds kMaxRecoveryDelay{60'000};

  explicit CameraMotionAlertController(CameraMotionAlertOperations operations, QObject *parent = nullptr);
  ~CameraMotionAlertController() override;

  const CameraMotionAlertState &state() const { return state_; }

  QCoro::Task<> initialize();
  QCoro::Task<> setEnabled(bool enabled);
  using PublishedCallback =
      std::function<void(const CameraMotionAlertBinding &, const ControlPlaneMotionAlertPublication &)>;
  using FailedCallback = std::function<void(const CameraMotionAlertBinding &)>;
  void setEncryptedClipSharingCallbacks(FailedCallback failed, PublishedCallback published);
  void handleCommittedMotionEvent(const MotionDetectionEvent &event,
                                  std::optional<CameraMotionAlertBinding> binding = std::nullopt);
  void retryRecovery() { requestRecovery(true); }
  QCoro::Task<> close();
  bool isClosed() const { return closed_; }
  std::chrono::milliseconds recoveryDelay() const { return recoveryDelay_; }

 signals:
  void stateChanged();
  // A drain, recovery pass or revoke ended (close() waits for them).
  void operationEnded();

 private:
  struct Pending {
    QDateTime occurredAt;
    std::optional<CameraMotionAlertBinding> binding;
    bool settled = false;
  };

  void setState(CameraMotionAlertState state);
  void notifyFailed(Pending &alert);
  void notifyPublished(Pending &alert, const ControlPlaneMotionAlertPublication &publication);
  void failAllBoundPending();
  void startDrain();
  QCoro::Task<> drain(quint64 generation);
  QCoro::Task<> drainGuarded(quint64 generation);
  void requestRecovery(bool immediate);
  QCoro::Task<> runRecovery();
  QCoro::Task<> runRevoke();
  bool isAuthorizationFailure(std::exception_ptr failure) const;
  bool current(quint64 generation) const { return !closed_ && generation == generation_ && state_.enabled; }

  CameraMotionAlertOperations ops_;
  CameraMotionAlertState state_;
  std::deque<std::shared_ptr<Pending>> queue_;
  std::shared_ptr<Pending> inFlight_;
  bool draining_ = false;
  bool recovering_ = false;
  bool revoking_ = false;
  QTimer recoveryTimer_;
  std::chrono::milliseconds recoveryDelay_ = kInitialRecoveryDelay;
  bool recoveryRequested_ = false;
  bool recoveryImmediate_ = false;
  quint64 generation_ = 0;
  bool closed_ = false;
  FailedCallback failed_;
  PublishedCallback published_;
};

}  // namespace qf
