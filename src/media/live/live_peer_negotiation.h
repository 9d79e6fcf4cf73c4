#pragma once
// The negotiation role of the live peer controller: the session's serial event queue (every port
// event and driver callback becomes a handler that runs after the previous one, once the driver is
// initialised, and only for its own session generation; a handler's error fails the session), the
// signalling statuses and messages, the offer and answer exchange, the candidate queues, the
// transport states, the remote media and the ordered sending of session messages. UI thread only.
#include "core/async/shared_operation.h"
#include "media/live/live_peer_camera_control.h"
#include "media/live/live_peer_session_core.h"
#include "media/live/live_peer_talk.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <deque>
#include <functional>
#include <optional>
#include <set>

namespace qf {

class LivePeerNegotiation : public QObject {
 public:
  using Handler = std::function<QCoro::Task<>()>;

  LivePeerNegotiation(LivePeerSessionCore &core, LivePeerTalk &talk, LivePeerCameraControl &cameraControl,
                      LivePeerSessionEnding &ending)
      : core_(core), talk_(talk), cameraControl_(cameraControl), ending_(ending) {}

  // A new session: no queued events or sends, no candidates queued or seen, nothing published or
  // applied, ICE generation 0.
  void beginSession();
  void clearEvents() { events_.clear(); }
  // Appends a handler of the session `generation` to the event queue.
  void enqueue(quint64 generation, Handler handler);

  QCoro::Task<> handleStatus(quint64 generation, LiveSignalingStatusEvent event);
  QCoro::Task<> handleMessage(quint64 generation, LiveSignalingMessage message);
  QCoro::Task<> handleLocalCandidate(quint64 generation, LiveIceCandidate candidate);
  QCoro::Task<> handleTransportState(quint64 generation, LivePeerTransportState transport);
  QCoro::Task<> handleRemoteMedia(quint64 generation, LiveRemoteMedia media);
  // The viewer's offer: created, applied and published, then the phase moves to connecting.
  QCoro::Task<> offerAndPublish(quint64 generation, const char *invalidOfferMessage);

  qint64 iceGeneration() const { return iceGeneration_; }
  void setIceGeneration(qint64 iceGeneration) { iceGeneration_ = iceGeneration; }
  bool localDescriptionPublished() const { return localDescriptionPublished_; }
  // An ICE restart negotiates afresh: what the old generation queued, saw or applied no longer counts.
  void resetForIceRestart();

 private:
  QCoro::Task<> drainEvents();
  QCoro::Task<> handleRemoteDescription(quint64 generation, LiveSessionDescription description);
  QCoro::Task<> handleRemoteCandidate(LiveIceCandidate candidate);
  QCoro::Task<> publishDescription(quint64 generation, LiveSessionDescription description);
  QCoro::Task<> sendMessage(LiveSignalingPayload payload);
  // Ends camera control and talk of the session, then enters `reconnecting`.
  QCoro::Task<> leaveForReconnecting(quint64 generation);
  void enterReconnecting();
  LivePeerDriver &requireDriver() const;

  LivePeerSessionCore &core_;
  LivePeerTalk &talk_;
  LivePeerCameraControl &cameraControl_;
  LivePeerSessionEnding &ending_;

  struct QueuedHandler {
    quint64 generation = 0;
    Handler run;
  };
  std::deque<QueuedHandler> events_;
  bool draining_ = false;
  std::optional<SharedOperation<>> eventDrain_;

  std::deque<LiveIceCandidate> pendingLocalCandidates_;
  std::deque<LiveIceCandidate> pendingRemoteCandidates_;
  std::set<QString> remoteCandidateIdentities_;
  bool localDescriptionPublished_ = false;
  std::optional<QString> appliedRemoteSdp_;
  qint64 iceGeneration_ = 0;
};

}  // namespace qf
