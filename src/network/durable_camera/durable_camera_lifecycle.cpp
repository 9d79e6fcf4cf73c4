// The durable camera service's lanes and lifecycle: the process-wide lanes, the quiescence before an
// account deletion, and the pause that lets a local decommission start after everything queued on the
// camera lanes.
#include "network/durable_camera/durable_camera_state.h"

#include "security/camera/local_camera_decommission_attempt.h"

namespace qf {
namespace {

using LifecycleState = ControlPlaneDurableCameraService::State;

constexpr const char *kServiceQuiesced = "Durable camera service is quiesced.";

QCoro::Task<> drainOwnedOperations(std::shared_ptr<LifecycleState> state) {
  std::vector<SharedOperation<>> running;
  for (const auto &[id, handle] : state->owned) running.push_back(handle);
  for (const auto &handle : running) {
    auto finishing = handle.result();
    co_await std::move(finishing);
  }
  state->presenceToken.reset();
}

QCoro::Task<> requireMatchingDecommission(std::shared_ptr<LifecycleState> state, CameraEnrollment enrollment) {
  auto loading = state->deps.localDecommissions.load();
  const auto attempt = co_await std::move(loading);
  if (!attempt || !attempt->enrollment().hasSameScope(enrollment)) {
    throw CameraEnrollmentException("local_camera_decommission_scope_conflict");
  }
}

QCoro::Task<> emptyLaneTurn() { co_return; }

}  // namespace

DurableCameraLanes &durableCameraLanes() {
  static DurableCameraLanes lanes;
  return lanes;
}

void requireDurableServiceActive(const ControlPlaneDurableCameraService::State &state) {
  if (state.quiesced) throw CameraTrustStateError(kServiceQuiesced);
}

QCoro::Task<> requireNoLocalCameraDecommission(std::shared_ptr<ControlPlaneDurableCameraService::State> state) {
  auto loading = state->deps.localDecommissions.load();
  const auto attempt = co_await std::move(loading);
  if (attempt) throw CameraEnrollmentException("local_camera_decommission_pending");
}

QCoro::Task<> ControlPlaneDurableCameraService::quiesceForAccountDeletion() {
  // Set before anything is awaited: whatever reaches its turn from now on is refused.
  state_->quiesced = true;
  if (!state_->drain) {
    state_->drain = SharedOperation<>::start([state = state_] { return drainOwnedOperations(state); });
  }
  auto draining = state_->drain->result();
  co_await std::move(draining);
}

QCoro::Task<> ControlPlaneDurableCameraService::pauseCameraRuntimeForDecommission(CameraEnrollment enrollment) {
  requireDurableServiceActive(*state_);
  auto checking = requireMatchingDecommission(state_, enrollment);
  co_await std::move(checking);
  // Empty turns on the three camera lanes: they end once everything queued before them has ended.
  // They are not owned and run even on a quiesced service.
  auto &lanes = durableCameraLanes();
  auto enrollmentTurn = lanes.enrollment.run([] { return emptyLaneTurn(); });
  auto authenticationTurn = lanes.cameraAuthentication.run([] { return emptyLaneTurn(); });
  auto presenceTurn = lanes.cameraPresence.run([] { return emptyLaneTurn(); });
  co_await std::move(enrollmentTurn);
  co_await std::move(authenticationTurn);
  co_await std::move(presenceTurn);
  auto checkingAgain = requireMatchingDecommission(state_, enrollment);
  co_await std::move(checkingAgain);
  state_->presenceToken.reset();
}

}  // namespace qf
