#pragma once
// How a durable viewer session obtains, completes, cancels and ends its one-use live-session
// credentials. The control-plane port turns each request into a viewer live-session operation of the
// durable camera service and wraps each grant in a lease that opens its peer at most once and settles
// exactly once (completed, cancelled or its pending recovery abandoned); a completed lease is ended
// once. A failed server call leaves a lease as it was, so it may be tried again. UI thread only.
#include "media/live/durable_live_peer_bundle.h"
#include "network/durable_camera/control_plane_durable_camera_service.h"

#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <string>

namespace qf {

class DurableViewerAuthorizationLease {
 public:
  virtual ~DurableViewerAuthorizationLease() = default;
  virtual QString sessionId() const = 0;
  virtual QString spaceId() const = 0;
  virtual QString cameraId() const = 0;
  virtual bool mayTalk() const = 0;
  virtual bool mayControlCamera() const = 0;
  // The grant resumes an attempt an earlier run left unfinished.
  virtual bool isRecovery() const = 0;
  virtual std::shared_ptr<DurableLivePeerBundle> openPeer() = 0;
  virtual QCoro::Task<> complete() = 0;
  virtual QCoro::Task<> cancel() = 0;
  virtual QCoro::Task<> abandonRecovery() = 0;
};

class DurableViewerMediaPolicyLease {
 public:
  virtual ~DurableViewerMediaPolicyLease() = default;
  virtual ViewerLiveMediaPolicy mediaPolicy() const = 0;
  virtual bool replacedLowerPriorityViewer() const = 0;
};

class DurableViewerCompletedAuthorizationLease {
 public:
  virtual ~DurableViewerCompletedAuthorizationLease() = default;
  virtual QCoro::Task<> endCompletedSession() = 0;
};

class DurableViewerAuthorizationPort {
 public:
  virtual ~DurableViewerAuthorizationPort() = default;
  virtual QCoro::Task<std::shared_ptr<DurableViewerAuthorizationLease>> create(QString cameraId, QString spaceId) = 0;
};

class DurableViewerReconnectAuthorizationPort {
 public:
  virtual ~DurableViewerReconnectAuthorizationPort() = default;
  // Never a grant that replaces another viewer.
  virtual QCoro::Task<std::shared_ptr<DurableViewerAuthorizationLease>> createReconnect(QString cameraId,
                                                                                        QString spaceId) = 0;
};

class DurableViewerPendingRecoveryPort {
 public:
  virtual ~DurableViewerPendingRecoveryPort() = default;
  virtual QCoro::Task<> abandonPendingRecovery(QString cameraId, QString spaceId) = 0;
};

using DurableViewerPeerFactory =
    std::function<std::shared_ptr<DurableLivePeerBundle>(const ControlPlaneViewerLiveSessionCredential &)>;

class ControlPlaneDurableViewerAuthorizationPort final : public DurableViewerAuthorizationPort,
                                                         public DurableViewerReconnectAuthorizationPort,
                                                         public DurableViewerPendingRecoveryPort {
 public:
  // `service` outlives the port and every lease it made.
  ControlPlaneDurableViewerAuthorizationPort(ControlPlaneDurableCameraService &service,
                                             DurableViewerPeerFactory peerFactory, LiveViewerPriority priority,
                                             ViewerLiveSessionMode mode, bool allowPriorityPreemption,
                                             bool requireRecovery);

  // Service failures pass through unchanged.
  QCoro::Task<std::shared_ptr<DurableViewerAuthorizationLease>> create(QString cameraId, QString spaceId) override;
  // A grant that would replace another viewer is cancelled on the server and refused with
  // "A reconnect authorization attempted priority preemption.".
  QCoro::Task<std::shared_ptr<DurableViewerAuthorizationLease>> createReconnect(QString cameraId,
                                                                                QString spaceId) override;
  QCoro::Task<> abandonPendingRecovery(QString cameraId, QString spaceId) override;

 private:
  ViewerLiveSessionIntent intentFor(const QString &cameraId, const QString &spaceId, bool preemption) const;

  ControlPlaneDurableCameraService &service_;
  DurableViewerPeerFactory peerFactory_;
  LiveViewerPriority priority_;
  ViewerLiveSessionMode mode_;
  bool allowPriorityPreemption_;
  bool requireRecovery_;
};

}  // namespace qf
