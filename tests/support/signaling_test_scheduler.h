#pragma once
// The signalling client's timers for tests over the in-process relay: every delay runs `timeScale`
// times faster, except, when asked, the heartbeat's wait for its pong, which keeps its wall-clock
// value. The relay answers on the test's own event loop, so on a loaded machine a pong can take longer
// than a compressed deadline (80 ms at a hundredfold) although nothing is wrong; tests that are not
// about a silent relay keep that wait patient, and still fail if no pong ever comes.
#include "network/signaling/signaling_client.h"

#include <functional>
#include <memory>

namespace qf::testing {

class SignalingTestScheduler final : public SignalingScheduler {
 public:
  SignalingTestScheduler(double timeScale, bool patientHeartbeat)
      : fast_(timeScale), wallClock_(1.0), patientHeartbeat_(patientHeartbeat) {}

  std::unique_ptr<SignalingScheduledTask> schedule(std::chrono::microseconds delay,
                                                   std::function<void()> callback) override {
    if (patientHeartbeat_ && delay == SignalingClient::kHeartbeatDeadline)
      return wallClock_.schedule(delay, std::move(callback));
    return fast_.schedule(delay, std::move(callback));
  }
  std::unique_ptr<SignalingScheduledTask> schedulePeriodic(std::chrono::microseconds interval,
                                                           std::function<void()> callback) override {
    return fast_.schedulePeriodic(interval, std::move(callback));
  }

 private:
  TimerSignalingScheduler fast_;
  TimerSignalingScheduler wallClock_;
  bool patientHeartbeat_;
};

}  // namespace qf::testing
