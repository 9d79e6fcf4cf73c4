#pragma once
// The shared state of one durable camera service, for its sources only: the process-wide lanes, the
// instance's quiescence, its owned operations and the cached presence token.
#include "core/async/shared_operation.h"
#include "core/serial_operation_queue.h"
#include "network/durable_camera/control_plane_durable_camera_service.h"

#include <map>
#include <optional>

namespace qf {

// Every service instance of the process queues on these, so an instance rebuilt after an account
// deletion waits for what the old one still had queued.
struct DurableCameraLanes {
  SerialOperationQueue enrollment;
  SerialOperationQueue cameraAuthentication;
  SerialOperationQueue cameraPresence;
  // One lane per Space camera, keyed by the compact JSON of [Space id, camera id]; an idle lane is
  // removed when its last operation ends.
  std::map<QString, SerialOperationQueue> viewer;
};
DurableCameraLanes &durableCameraLanes();

struct ControlPlaneDurableCameraService::State {
  explicit State(Dependencies dependencies) : deps(std::move(dependencies)) {}
  Dependencies deps;
  std::optional<ControlPlaneCameraPresenceToken> presenceToken;
  bool quiesced = false;
  std::optional<SharedOperation<>> drain;
  // One handle per lane operation of this instance that has not finished yet.
  std::map<quint64, SharedOperation<>> owned;
  quint64 nextOwnedId = 0;
};

// Throws the quiesced state error once the service has been quiesced.
void requireDurableServiceActive(const ControlPlaneDurableCameraService::State &state);
// "local_camera_decommission_pending" while a local decommission attempt is stored.
QCoro::Task<> requireNoLocalCameraDecommission(std::shared_ptr<ControlPlaneDurableCameraService::State> state);

template <typename T>
QCoro::Task<T> ownDurableOperation(std::shared_ptr<ControlPlaneDurableCameraService::State> state, quint64 id,
                                   QCoro::Task<T> task) {
  auto settle = [](ControlPlaneDurableCameraService::State &s, quint64 ownedId) {
    const auto found = s.owned.find(ownedId);
    if (found == s.owned.end()) return;
    SharedOperation<> handle = found->second;
    s.owned.erase(found);
    handle.succeed();
  };
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      settle(*state, id);
    } else {
      T value = co_await std::move(task);
      settle(*state, id);
      co_return value;
    }
  } catch (...) {
    settle(*state, id);
    throw;
  }
}

// Runs `make()` on `lane` once everything queued before it has finished, after checking that the
// service is still active; the operation counts as owned until it ends.
template <typename Make>
auto serializeDurableOperation(std::shared_ptr<ControlPlaneDurableCameraService::State> state,
                               SerialOperationQueue lane, Make make) -> decltype(make()) {
  using TaskType = decltype(make());
  const quint64 id = ++state->nextOwnedId;
  state->owned.emplace(id, SharedOperation<>());
  auto queued = lane.run([state, make]() -> TaskType {
    requireDurableServiceActive(*state);
    return make();
  });
  return ownDurableOperation(std::move(state), id, std::move(queued));
}

}  // namespace qf
