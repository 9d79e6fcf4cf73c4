#pragma once
// The two thin runtime pieces around the motion-alert client. On a camera, the publisher turns a
// motion event into a published alert: it builds the attempt from the current durable camera
// enrollment, hands it to the outbox (which stores and delivers it) and retries once, within a 3 s
// budget, after a retryable answer, with the same attempt (so the outbox reuses its record). On a
// viewer, the foreground port reads one feed page at a time and keeps the per-scope seen cursor.
// UI thread only; neither holds state between calls.
#include "network/motion_alerts/motion_alert_outbox.h"
#include "network/motion_alerts/motion_alert_seen_cursor_store.h"
#include "network/motion_alerts/motion_alert_wire.h"
#include "security/account/account_session.h"

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>

namespace qf {

inline constexpr const char *kMotionAlertEnrollmentRequiredMessage =
    "A matching durable camera enrollment is required.";
inline constexpr const char *kMotionAlertOriginRequiredMessage =
    "A control-plane authentication origin is required for motion alerts.";

class QuillfenceCameraMotionAlertPublisher {
 public:
  using AttemptFactory = std::function<ControlPlaneMotionAlertPublishAttempt(
      const CameraEnrollment &enrollment, const QDateTime &occurredAtUtc, const std::optional<QByteArray> &digest)>;
  // Empty when the build has no outbox.
  using PublishOperation = std::function<QCoro::Task<ControlPlaneMotionAlertPublication>(
      ControlPlaneMotionAlertPublishAttempt, QuillfenceCameraMotionAlertRuntimeScope)>;
  using Delay = std::function<QCoro::Task<>(std::chrono::microseconds)>;

  static constexpr std::chrono::milliseconds kRetryBudget{3'000};

  struct Options {
    // Monotonic milliseconds; a steady clock when empty.
    std::function<qint64()> monotonicMs;
    // Waits; a timer when empty.
    Delay delay;
    // A value in [0, 1); a secure generator when empty.
    std::function<double()> randomUnit;
  };

  // `makeAttempt` is the client's createPublishAttempt / createBoundPublishAttempt (a digest given).
  QuillfenceCameraMotionAlertPublisher(QuillfenceCameraMotionAlertRuntimeScopeLoader &scopes,
                                       AttemptFactory makeAttempt, PublishOperation publish, Options options = {});

  QCoro::Task<ControlPlaneMotionAlertPublication> publish(QDateTime occurredAtUtc);
  QCoro::Task<ControlPlaneMotionAlertPublication> publishBound(QByteArray eventKeyDigestSha256,
                                                               QDateTime occurredAtUtc);
  QCoro::Task<bool> hasActiveEnrollment();

 private:
  QCoro::Task<ControlPlaneMotionAlertPublication> publishWithAttempt(QDateTime occurredAtUtc,
                                                                     std::optional<QByteArray> digest);
  std::chrono::microseconds jitter() const;

  QuillfenceCameraMotionAlertRuntimeScopeLoader &scopes_;
  AttemptFactory makeAttempt_;
  PublishOperation publish_;
  Options options_;
};

// The feed refused this device's authorisation (HTTP 401, 403, 404 or 410).
class ForegroundMotionAlertAuthorizationException : public std::runtime_error {
 public:
  ForegroundMotionAlertAuthorizationException() : std::runtime_error("ForegroundMotionAlertAuthorizationException()") {}
};

inline constexpr const char *kMotionAlertSessionScopeMessage = "The current account session scope is unavailable.";

class QuillfenceForegroundMotionAlertPort {
 public:
  using FeedFetch = std::function<QCoro::Task<ControlPlaneMotionAlertFeed>(
      QString spaceId, std::optional<ControlPlaneMotionAlertCursor> after, int limit)>;
  using SessionLoader = std::function<QCoro::Task<std::optional<AccountSession>>()>;

  // The page a fetch asks for when it names no limit.
  static constexpr int kDefaultPageLimit = 50;

  QuillfenceForegroundMotionAlertPort(FeedFetch fetch, SessionLoader loadSession,
                                      SecureMotionAlertSeenCursorStore &seenCursors);
  virtual ~QuillfenceForegroundMotionAlertPort() = default;

  // An override keeps these defaults.
  virtual QCoro::Task<ControlPlaneMotionAlertFeed> fetchFeed(
      QString spaceId, std::optional<ControlPlaneMotionAlertCursor> after = std::nullopt,
      int limit = kDefaultPageLimit);
  virtual QCoro::Task<std::optional<ControlPlaneMotionAlertCursor>> loadSeenCursor(QString accountId, QString spaceId);
  virtual QCoro::Task<> saveSeenCursor(QString accountId, ControlPlaneMotionAlertCursor cursor, QString spaceId);

 private:
  QCoro::Task<AccountSession> sessionFor(QString accountId);

  FeedFetch fetch_;
  SessionLoader loadSession_;
  SecureMotionAlertSeenCursorStore &seenCursors_;
};

}  // namespace qf
