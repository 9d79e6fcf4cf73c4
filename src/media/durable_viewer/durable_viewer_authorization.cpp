/*
 * Obtains viewer live sessions from the durable camera service and wraps each handoff in a lease
 * that controls how it is used up. The port builds an intent, awaits the service and hands the
 * resulting handoff to a new lease; from then on the lease calls the service itself. A lease opens
 * its peer while unsettled, is settled by completion, cancellation or abandonment, and can end its
 * session only after completion. Its flags change only after the service call has succeeded, so a
 * call that throws leaves the lease ready for another try.
 */
#include "media/durable_viewer/durable_viewer_authorization.h"

#include "media/durable_viewer/durable_viewer_errors.h"

#include <optional>

namespace qf {

namespace {

using namespace durable_viewer_messages;

// One object behind three interfaces: the basic lease, the media policy and the ending of a
// completed session. Its getters read the handoff and keep answering after the lease is settled.
class ControlPlaneDurableViewerAuthorizationLease final : public DurableViewerAuthorizationLease,
                                                          public DurableViewerMediaPolicyLease,
                                                          public DurableViewerCompletedAuthorizationLease {
 public:
  ControlPlaneDurableViewerAuthorizationLease(ControlPlaneDurableCameraService &service,
                                              ControlPlaneViewerLiveSessionHandoff handoff,
                                              DurableViewerPeerFactory peerFactory)
      : service_(service), handoff_(std::move(handoff)), peerFactory_(std::move(peerFactory)) {}

  QString sessionId() const override { return handoff_.credential().sessionId(); }
  QString spaceId() const override { return handoff_.credential().spaceId(); }
  QString cameraId() const override { return handoff_.credential().cameraId(); }
  bool mayTalk() const override { return handoff_.credential().mayTalk(); }
  bool mayControlCamera() const override { return handoff_.credential().mayControlCamera(); }
  bool isRecovery() const override { return handoff_.isRecovery(); }
  ViewerLiveMediaPolicy mediaPolicy() const override { return handoff_.credential().mediaPolicy(); }
  bool replacedLowerPriorityViewer() const override { return handoff_.credential().replacedLowerPriorityViewer(); }

  // Repeated calls return the same bundle. If the factory throws, nothing is stored and the next
  // call tries again; once the lease is settled the call throws, even if a peer was opened before.
  std::shared_ptr<DurableLivePeerBundle> openPeer() override {
    if (state_->settled) throw DurableViewerStateError(kAlreadySettled);
    if (!bundle_) bundle_ = peerFactory_(handoff_.credential());
    return bundle_;
  }

  // Completing a settled lease is an error, whereas cancelling or abandoning one does nothing.
  // After the wait only the local copy of the flags is touched, not the lease's own members.
  QCoro::Task<> complete() override {
    if (state_->settled) throw DurableViewerStateError(kAlreadySettled);
    auto state = state_;
    auto completing = service_.completeViewerLiveSessionHandoff(handoff_);
    co_await std::move(completing);
    state->completed = true;
    state->settled = true;
  }

  QCoro::Task<> cancel() override {
    if (state_->settled) co_return;
    auto state = state_;
    auto cancelling = service_.cancelViewerLiveSession(handoff_);
    co_await std::move(cancelling);
    state->settled = true;
  }

  // Checks ended first, so a repeated end returns quietly. A cancelled or abandoned lease is
  // settled but not completed, and therefore throws here.
  QCoro::Task<> endCompletedSession() override {
    if (state_->ended) co_return;
    if (!state_->completed) throw DurableViewerStateError(kHandoffIncomplete);
    auto state = state_;
    auto ending = service_.endViewerLiveSession(handoff_);
    co_await std::move(ending);
    state->ended = true;
  }

  QCoro::Task<> abandonRecovery() override {
    if (state_->settled) co_return;
    auto state = state_;
    // Rebuilt from the handoff rather than the port's settings, so a lease from createReconnect
    // abandons with the priority, mode and preemption flag its own handoff carries.
    ViewerLiveSessionIntent intent{handoff_.credential().spaceId(), handoff_.credential().cameraId(),
                                   handoff_.requestedPriority(), handoff_.sessionMode(),
                                   handoff_.allowPriorityPreemption()};
    auto abandoning = service_.abandonViewerLiveSessionRecovery(intent);
    co_await std::move(abandoning);
    state->settled = true;
  }

 private:
  // Shared with running operations, so a lease released by its holder mid-call stays consistent.
  struct Flags {
    bool completed = false;
    // Set by all three ways of settling, while completed is set by complete alone; a completed
    // lease thus has both flags true.
    bool settled = false;
    bool ended = false;
  };

  ControlPlaneDurableCameraService &service_;
  ControlPlaneViewerLiveSessionHandoff handoff_;
  DurableViewerPeerFactory peerFactory_;
  // Shared with the callers of openPeer, so a peer can outlive the lease while a caller still
  // holds it.
  std::shared_ptr<DurableLivePeerBundle> bundle_;
  std::shared_ptr<Flags> state_ = std::make_shared<Flags>();
};

}  // namespace

ControlPlaneDurableViewerAuthorizationPort::ControlPlaneDurableViewerAuthorizationPort(
    ControlPlaneDurableCameraService &service, DurableViewerPeerFactory peerFactory, LiveViewerPriority priority,
    ViewerLiveSessionMode mode, bool allowPriorityPreemption, bool requireRecovery)
    : service_(service),
      peerFactory_(std::move(peerFactory)),
      priority_(priority),
      mode_(mode),
      allowPriorityPreemption_(allowPriorityPreemption),
      requireRecovery_(requireRecovery) {}

// The parameters take the camera first but the intent takes the space first. Both are QString, so
// a swap would compile without complaint.
ViewerLiveSessionIntent ControlPlaneDurableViewerAuthorizationPort::intentFor(const QString &cameraId,
                                                                              const QString &spaceId,
                                                                              bool preemption) const {
  return ViewerLiveSessionIntent{spaceId, cameraId, priority_, mode_, preemption};
}

// Uses the port's own preemption and recovery settings, unlike createReconnect, which passes false
// for both.
QCoro::Task<std::shared_ptr<DurableViewerAuthorizationLease>> ControlPlaneDurableViewerAuthorizationPort::create(
    QString cameraId, QString spaceId) {
  auto creating =
      service_.createViewerLiveSession(intentFor(cameraId, spaceId, allowPriorityPreemption_), requireRecovery_);
  ControlPlaneViewerLiveSessionHandoff handoff = co_await std::move(creating);
  std::shared_ptr<DurableViewerAuthorizationLease> lease =
      std::make_shared<ControlPlaneDurableViewerAuthorizationLease>(service_, std::move(handoff), peerFactory_);
  co_return lease;
}

QCoro::Task<std::shared_ptr<DurableViewerAuthorizationLease>>
ControlPlaneDurableViewerAuthorizationPort::createReconnect(QString cameraId, QString spaceId) {
  auto creating = service_.createViewerLiveSession(intentFor(cameraId, spaceId, false), false);
  ControlPlaneViewerLiveSessionHandoff handoff = co_await std::move(creating);
  // Either sign is enough to refuse: a handoff that replaced nobody but still allows preemption is
  // cancelled too.
  if (handoff.credential().replacedLowerPriorityViewer() || handoff.allowPriorityPreemption()) {
    // A failed cancellation is swallowed so that the caller receives the preemption error and not
    // the secondary one.
    try {
      auto cancelling = service_.cancelViewerLiveSession(handoff);
      co_await std::move(cancelling);
    } catch (...) {
    }
    throw DurableViewerStateError(kReconnectPreemption);
  }
  // The handoff moves into the lease, while the factory is copied so the port can supply it to
  // later leases.
  std::shared_ptr<DurableViewerAuthorizationLease> lease =
      std::make_shared<ControlPlaneDurableViewerAuthorizationLease>(service_, std::move(handoff), peerFactory_);
  co_return lease;
}

// Builds the same intent as create, including the port's preemption setting, and needs no lease to
// do so.
QCoro::Task<> ControlPlaneDurableViewerAuthorizationPort::abandonPendingRecovery(QString cameraId, QString spaceId) {
  auto abandoning = service_.abandonViewerLiveSessionRecovery(intentFor(cameraId, spaceId, allowPriorityPreemption_));
  co_await std::move(abandoning);
}

}  // namespace qf
