#pragma once
// The presence role of the durable camera live runtime: while the camera waits for viewers it
// publishes its readiness (with its health when a probe is given) at once and then every 25 s on the
// monotonic clock, later when a rate limit's retry-after asks for it, and publishes its
// unavailability, best effort, when waiting stops. A heartbeat of an earlier wait changes nothing.
// Internal to media/station. UI thread only.
#include "core/async/shared_operation.h"
#include "core/monotonic_clock.h"
#include "media/station/durable_camera_live_roles.h"
#include "media/station/durable_camera_live_runtime.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>
#include <vector>

namespace qf {

class DurableCameraPresence : public QObject {
 public:
  DurableCameraPresence(detail::DurableCameraPresenceHost &host, const DurableCameraLiveRuntime::Dependencies &deps,
                        const MonotonicClock &clock);
  ~DurableCameraPresence() override;

  DurableCameraPresencePhase phase() const { return phase_; }
  const std::optional<QString> &message() const { return message_; }

  // Starts the heartbeat of this wait unless it already runs.
  void ensure(quint64 e, quint64 w);
  // Stops the heartbeat and publishes the camera's unavailability when it was running.
  void stopBestEffort();
  void cancelTimer();

 private:
  bool current(quint64 e, quint64 w, quint64 p) const;
  void set(DurableCameraPresencePhase phase, std::optional<QString> message);
  void schedule(quint64 e, quint64 w, quint64 p, bool immediate);
  void track(QCoro::Task<> task);
  QCoro::Task<> publishReady(quint64 e, quint64 w, quint64 p);
  QCoro::Task<> publishUnavailable(quint64 p);

  detail::DurableCameraPresenceHost &host_;
  const DurableCameraLiveRuntime::Dependencies &deps_;
  const MonotonicClock &clock_;
  bool active_ = false;
  quint64 generation_ = 0;
  std::optional<quint64> eligibilityGeneration_;
  std::optional<quint64> waitGeneration_;
  DurableCameraPresencePhase phase_ = DurableCameraPresencePhase::inactive;
  std::optional<QString> message_;
  std::vector<SharedOperation<>> operations_;
  std::optional<Micros> lastAttemptAt_;
  // A rate-limited heartbeat's retry-after: no heartbeat starts before it.
  std::optional<Micros> notBefore_;
  std::unique_ptr<DurableCameraLiveTimer> timer_;
};

}  // namespace qf
