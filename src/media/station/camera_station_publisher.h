#pragma once
// The Camera Mode station's paired publisher: one live peer in the camera role, authorised by a stored
// pair credential, started, kept, replaced, retried and released through one serial chain of
// operations guarded by a generation. The peer's start is not awaited; a start that fails releases it
// later. Every release withdraws remote camera control consent. A session that ends (the viewer hung
// up, failed, or vanished) re-arms the publisher: the spent peer is disposed without a hang-up (one
// would only reach the next viewer) and a fresh one waits for the next viewer. A session that reached a
// viewer re-arms at once, however it ended, since that viewer tries again at once; one that failed
// before any viewer came (the relay refused it, say) re-arms after a grace that grows while such
// sessions keep failing, so the camera does not hammer the relay and a retry the user starts meanwhile
// still reconnects the same peer. UI thread only.
#include "core/async/shared_operation.h"
#include "core/serial_operation_queue.h"
#include "domain/pairing/pair_credential.h"
#include "media/live/live_peer_controller.h"
#include "media/station/camera_station_remote_control.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qf {

class CameraCaptureController;
class DurableCameraLiveRuntime;

// Makes the camera-role live peer of a credential with the station's three camera-side providers; the
// application gives QuillfenceServices::createLivePeerController. May throw.
using CameraStationLivePeerFactory = std::function<std::unique_ptr<LivePeerController>(
    const PairCredential &credential, LiveLocalMediaStreamProvider localMediaStreamProvider,
    RemoteCameraControlHandler remoteCameraControlHandler,
    RemoteCameraControlAvailabilityProvider remoteCameraControlAvailabilityProvider)>;

class CameraStationPublisher : public QObject, private CameraStationControlTransport {
  Q_OBJECT

 public:
  // `capture` is watched, not owned. Throws std::invalid_argument without a factory or ports.
  CameraStationPublisher(CameraStationLivePeerFactory factory, std::shared_ptr<CameraStationControlPorts> ports,
                         CameraCaptureController *capture, QObject *parent = nullptr);
  ~CameraStationPublisher() override;

  // Ends at once unless the publisher is desired; otherwise queues the start (an equal credential
  // keeps the running peer, another replaces it). The task ends with the queued operation, not with
  // the peer's connection.
  QCoro::Task<> startPublisher(PairCredential credential);
  // Makes queued operations stale, then queues the release with `reason`.
  QCoro::Task<> stopPublisher(QString reason);
  // Makes every queued operation stale (the station's disposal).
  void invalidateOperations() { ++generation_; }
  // Releases the held peer at once: consent withdrawn, peer hung up with `reason` and disposed.
  void releaseCurrentPublisher(const QString &reason, bool notify = true);
  // Reconnects a held peer that offers it (phase reconnecting or error), once at a time.
  QCoro::Task<> retryPublisher();
  bool canRetryPublisher() const;
  // Completes when every publisher operation queued so far has ended; never fails.
  QCoro::Task<> operationTail() const;
  // Completes once every released peer has finished its hang-up and closed its port.
  QCoro::Task<> releasedPeersClosed() const;

  LivePeerController *publisher() const { return publisher_.get(); }
  const std::optional<PairCredential> &publisherCredential() const { return publisherCredential_; }
  bool publisherRetryInProgress() const { return retryInProgress_; }
  // The wait before a session that failed without reaching a viewer is replaced by a fresh peer,
  // doubling with every such session in a row, up to kMaximumRearmDelay.
  static constexpr std::chrono::milliseconds kRearmGrace{2000};
  static constexpr std::chrono::milliseconds kMaximumRearmDelay{30000};
  quint64 publisherGeneration() const { return generation_; }

  // The station's account live runtime, when it has one: remote camera control is granted over it as
  // well (a connected Space viewer holding camera control can use the consent), its changes reach the
  // consent, and a consent change is published to its viewers. Watched, not owned.
  void attachDurableLiveRuntime(DurableCameraLiveRuntime *runtime);

  CameraStationRemoteControl &remoteControl() { return *remoteControl_; }
  const CameraStationRemoteControl &remoteControl() const { return *remoteControl_; }

  // Both credentials present with the same pair, device, role, token and expiry.
  static bool sameCredential(const std::optional<PairCredential> &held, const PairCredential &candidate);

 signals:
  // The publisher, its state, the retry flag or the consent changed; the screen rebuilds.
  void changed();

 private:
  bool remoteControlTransportAvailable() const override;
  void refreshRemoteControlAvailability() override;

  QCoro::Task<> queueOperation(std::function<QCoro::Task<>()> operation);
  // A start that re-arms keeps consent given for a viewer who can still use it.
  QCoro::Task<> queueStart(PairCredential credential, bool rearming);
  QCoro::Task<> runStart(PairCredential credential, quint64 generation, bool rearming);
  QCoro::Task<> startOwnedPublisher(QPointer<LivePeerController> peer, QString sessionId, quint64 generation);
  bool captureActive() const;
  bool current(quint64 generation) const;
  void handleLiveChanged();
  void scheduleRearm();
  void rearm(QPointer<LivePeerController> peer, quint64 generation);
  void releasePeer(const QString &reason, bool notify, bool sendHangUp, bool rearming);

  CameraStationLivePeerFactory factory_;
  std::shared_ptr<CameraStationControlPorts> ports_;
  QPointer<CameraCaptureController> capture_;
  QPointer<DurableCameraLiveRuntime> durableLive_;
  std::unique_ptr<CameraStationRemoteControl> remoteControl_;
  std::unique_ptr<LivePeerController> publisher_;
  std::optional<PairCredential> publisherCredential_;
  QMetaObject::Connection publisherListener_;
  quint64 generation_ = 0;
  bool retryInProgress_ = false;
  QPointer<LivePeerController> rearmScheduledFor_;
  // The held peer's session reached a viewer (its offer came).
  bool viewerAnswered_ = false;
  int unservedSessions_ = 0;
  SerialOperationQueue operations_;
  std::optional<SharedOperation<>> operationTail_;
  std::vector<SharedOperation<>> retirements_;
};

}  // namespace qf
