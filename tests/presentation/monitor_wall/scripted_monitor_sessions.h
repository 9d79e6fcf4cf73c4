#pragma once
// Durable viewer sessions for wall tests whose authorization is scripted: a control plane that cannot
// be reached (the attempt stays saved: a failed tile with an unresolved recovery), one that answers
// the camera is not ready (a settled failure), or one that holds the request until the test lets it
// fail. Abandoning a saved attempt succeeds or fails as told. UI thread only.
#include "core/async/shared_operation.h"
#include "media/durable_viewer/durable_viewer_session_controller.h"
#include "network/controlplane/control_plane_api_exception.h"

#include <QString>

#include <map>
#include <memory>
#include <stdexcept>

namespace qf::testing {

enum class ScriptedGrant { unreachable, cameraNotReady, held };

struct ScriptedWallLedger {
  std::map<QString, int> creates;
  std::map<QString, int> abandons;
  std::map<QString, bool> abandonFails;
  SharedOperation<> hold;  // settled by the test to let held requests fail
};

class ScriptedGrantPort final : public DurableViewerAuthorizationPort, public DurableViewerPendingRecoveryPort {
 public:
  ScriptedGrantPort(ScriptedGrant grant, std::shared_ptr<ScriptedWallLedger> ledger)
      : grant_(grant), ledger_(std::move(ledger)) {}

  QCoro::Task<std::shared_ptr<DurableViewerAuthorizationLease>> create(QString cameraId, QString) override {
    auto ledger = ledger_;
    ++ledger->creates[cameraId];
    if (grant_ == ScriptedGrant::held) {
      auto waiting = ledger->hold.result();
      co_await std::move(waiting);
      throw std::runtime_error("unreachable");
    }
    if (grant_ == ScriptedGrant::cameraNotReady) throw ControlPlaneApiException("camera_not_ready", 409, false, {});
    throw std::runtime_error("unreachable");
  }
  QCoro::Task<> abandonPendingRecovery(QString cameraId, QString) override {
    auto ledger = ledger_;
    ++ledger->abandons[cameraId];
    if (ledger->abandonFails[cameraId]) throw std::runtime_error("keychain");
    co_return;
  }

 private:
  ScriptedGrant grant_;
  std::shared_ptr<ScriptedWallLedger> ledger_;
};

// A wall tile's session as the composition root makes it: monitor mode, background, no pre-emption,
// driver audio muted and every viewer feature off.
inline DurableViewerSessionOptions monitorSessionOptions(const QString &spaceId, const QString &cameraId) {
  DurableViewerSessionOptions options;
  options.spaceId = spaceId;
  options.cameraId = cameraId;
  options.priority = LiveViewerPriority::background;
  options.mode = ViewerLiveSessionMode::monitor;
  options.allowPriorityPreemption = false;
  options.initialRemoteAudioMuted = true;
  options.featurePolicy = LivePeerViewerFeaturePolicy::allOff();
  return options;
}

inline AccountSpaceCameraView wallCamera(const QString &id, const QString &name = {}) {
  AccountSpaceCameraView camera;
  camera.id = id;
  camera.name = name.isEmpty() ? QStringLiteral("Camera ") + id : name;
  camera.readiness = AccountSpaceCameraReadiness::ready;
  camera.readyLeaseDuration = std::chrono::minutes(5);
  camera.readyLeaseObservedAt = quillfenceMonotonicNow();
  camera.permissions = {QStringLiteral("live_view")};
  return camera;
}

}  // namespace qf::testing
