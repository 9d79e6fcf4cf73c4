#pragma once
// The camera role's flows in the shell over one runtime: the camera role (a live pairing offer in the
// simple layout, or this device's already paired camera) and Camera Mode, the station page over the
// root's Camera Mode, publisher and preference factories. settled() awaits the teardown of every
// station that has gone, so the root is disposed only after them. UI thread only; the runtime outlives
// the flows.
#include "app/application/quillfence_app_live.h"
#include "core/async/shared_operation.h"
#include "domain/pairing/pair_credential.h"

#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <memory>
#include <optional>
#include <vector>

namespace qf {

struct AdaptiveShellServices;
struct CameraStationServices;
class ProtectedNavigator;
class QuillfenceAppRuntime;

class QuillfenceCameraFlows : public QObject {
  Q_OBJECT

 public:
  explicit QuillfenceCameraFlows(QuillfenceAppRuntime &runtime, QObject *parent = nullptr);

  // Registers the camera role and Camera Mode flows.
  void addToShell(AdaptiveShellServices &shell, QPointer<ProtectedNavigator> navigator);
  // Completes once every station that has gone has finished its teardown.
  QCoro::Task<> settled();

 private:
  struct CameraPairingOutcome {
    std::optional<PairCredential> credential;  // of a pairing that completed
    bool existingCameraChosen = false;
  };
  std::optional<PairCredential> firstStoredCameraCredential() const;
  QCoro::Task<CameraPairingOutcome> runCameraPairingPage(QPointer<ProtectedNavigator> navigator,
                                                         bool offerExistingCamera);
  QCoro::Task<> runCameraRole(QPointer<ProtectedNavigator> navigator);
  CameraStationServices cameraStationServices();
  QCoro::Task<> openCameraStation(QPointer<ProtectedNavigator> navigator,
                                  std::optional<PairCredential> pairedCredential);
  // Camera Mode's "Add this camera to a Space": the enrollment pairing offered by this camera, then the
  // remote enrollment under `cameraName`; true when this camera ended enrolled.
  QCoro::Task<bool> enrollInSpace(QPointer<ProtectedNavigator> navigator, QString cameraName);

  QuillfenceAppRuntime &runtime_;
  std::shared_ptr<std::vector<SharedOperation<>>> stationCloses_ = std::make_shared<std::vector<SharedOperation<>>>();
  std::shared_ptr<LiveViewTeardowns> enrollmentTeardowns_ = std::make_shared<LiveViewTeardowns>();
};

}  // namespace qf
