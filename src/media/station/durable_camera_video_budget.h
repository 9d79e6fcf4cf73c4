#pragma once
// The video role of the durable camera live runtime: admits a new viewer into the shared video
// budget, rebalances the viewers' profiles by priority (lowering before raising), applies and
// confirms each viewer's sender profile within its bound, samples each viewer's network and carries
// out a viewer's own video-quality request. Profile changes run one at a time on one chain. Internal
// to media/station. UI thread only.
#include "core/async/shared_operation.h"
#include "core/monotonic_clock.h"
#include "media/live/live_peer_controller.h"
#include "media/live/live_video_profiles.h"
#include "media/station/durable_camera_live_roles.h"
#include "media/station/durable_camera_live_runtime.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <map>
#include <vector>

namespace qf {

class DurableCameraVideoBudget : public QObject {
 public:
  using PeerPtr = detail::DurableCameraPeerRoster::PeerPtr;

  DurableCameraVideoBudget(detail::DurableCameraPeerRoster &roster, const MonotonicClock &clock,
                           DurableCameraLiveTimerFactory timerFactory, RemoteCameraControlHandler stationHandler);

  // Queued on the chain: the profile the new viewer may start with. Existing viewers are only lowered
  // to make room; the demand stays pending until admit() or cancelPendingAdmission().
  QCoro::Task<LiveVideoProfile> prepareForNewPeer(LiveVideoProfile ceiling, LiveVideoPriority priority,
                                                  QString sessionId);
  void cancelPendingAdmission(const QString &sessionId);
  // The claimed viewer joined the roster: its demand is no longer pending. Its admission number.
  qint64 admit(const QString &sessionId);
  void dropPendingDemands() { pendingDemands_.clear(); }

  // Queued on the chain.
  QCoro::Task<> rebalance();
  // Queued on the chain, nobody waiting for it.
  void requestRebalance();
  // Completes once the operations queued so far have run.
  QCoro::Task<> settled();

  void scheduleSample(const PeerPtr &peer);
  DurableCameraVideoQualityPhase aggregatePhase(const std::vector<PeerPtr> &active) const;
  // The station's answer to one viewer's request; a video-quality request is then carried out for
  // that viewer alone.
  QCoro::Task<RemoteCameraControlStatus> handleRemoteCameraControl(RemoteCameraControlConsentContext consent,
                                                                   RemoteCameraControlRequest request,
                                                                   QString sessionId);

 private:
  SharedOperation<> enqueue(std::function<QCoro::Task<>()> operation);
  QCoro::Task<LiveVideoProfile> prepareForNewPeerNow(LiveVideoProfile ceiling, LiveVideoPriority priority,
                                                     QString sessionId);
  QCoro::Task<> rebalanceNow();
  QCoro::Task<> applyProfile(PeerPtr peer, LiveVideoProfile profile);
  QCoro::Task<> sample(PeerPtr peer, quint64 generation);
  QCoro::Task<> setRemoteRequestedMaximum(PeerPtr peer, LiveVideoProfile profile);
  QCoro::Task<> setRemoteRequestedMaximumNow(PeerPtr peer, LiveVideoProfile profile);
  QCoro::Task<RemoteCameraControlStatus> carryOutQualityRequest(PeerPtr peer, LiveVideoProfile requested,
                                                                std::function<bool()> sessionActive);
  LiveVideoPeerDemand demandOf(const PeerPtr &peer) const;

  detail::DurableCameraPeerRoster &roster_;
  const MonotonicClock &clock_;
  DurableCameraLiveTimerFactory timerFactory_;
  RemoteCameraControlHandler stationHandler_;
  qint64 admissionSequence_ = 0;
  std::map<QString, LiveVideoPeerDemand> pendingDemands_;
  SharedOperation<> chain_;
};

}  // namespace qf
