/*
 * Tests steer the code through objects they share with it: the rig keeps the camera script, the
 * control ports and the peer factory, and the capture controller and publisher work on the same
 * ones. Camera requests end in StationCameraDriver, which logs them, then waits or throws as the
 * script says. Live peers come from the factory's closure, which stores a record and a port
 * pointer for each. Because raw pointers and a captured this link these parts, the rig's member
 * order and its destructor's order both matter.
 */
#pragma once
// The station publisher's surroundings for tests: a scripted camera driver under the real capture
// controller (torch and lens changes can be held or failed), scripted station ports that log what
// the publisher asks, and a live peer factory that makes real LivePeerControllers over scripted
// ports and drivers and keeps a record of each peer that outlives it. UI thread only.
#include "core/async/shared_operation.h"
#include "core/async/wait_for_task.h"
#include "media/capture/camera_capture_controller.h"
#include "media/live/live_peer_test_doubles.h"
#include "media/station/camera_station_publisher.h"
#include "support/null_camera_media_driver.h"
#include "support/test_helpers.h"
#include "webrtc/channel/webrtc.h"

#include <QStringList>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace qf::testing {

// Two lenses that switch without re-acquiring the stream, a torch, and a stream of the fake engine.
class StationCameraDriver : public NullCameraMediaDriver {
 public:
  // Held by shared_ptr because the driver itself disappears into the capture controller; the test
  // keeps its own reference to set flags and read the log.
  struct Script {
    QStringList calls;
    // Read when a call arrives, so set it beforehand. Clearing it later does not free a call that
    // is already waiting; that takes completing the held operation.
    bool holdTorch = false;
    bool holdSwitch = false;
    // Empty until a held call arrives, so check that it has a value before completing it. Each new
    // held call replaces the previous operation.
    std::optional<SharedOperation<>> heldTorch;
    std::optional<SharedOperation<>> heldSwitch;
    // Checked after the hold, so a test can park a call, set this flag, and then release the call
    // into a failure.
    bool failTorch = false;
    bool failSwitch = false;
  };

  StationCameraDriver(WebRTC &webrtc, std::shared_ptr<Script> script) : webrtc_(webrtc), script_(std::move(script)) {
    descriptor_.cameraDevices = {{QStringLiteral("back"), QStringLiteral("Back camera")},
                                 {QStringLiteral("front"), QStringLiteral("Front camera")}};
    descriptor_.selectedCameraDeviceId = QStringLiteral("back");
    descriptor_.hasMultipleCameras = true;
    descriptor_.supportsCameraSwitch = true;
    descriptor_.supportsCameraSelection = true;
    // Matches switchCamera() below, which changes the selected id and leaves stream_ alone.
    descriptor_.cameraSwitchReacquiresStream = false;
    descriptor_.supportsTorch = true;
    descriptor_.isFrontCamera = false;
  }

  QCoro::Task<CameraMediaDescriptor> start(bool, bool) override {
    script_->calls << QStringLiteral("start");
    // Each start builds a new stream, so a restart shows up as a different pointer. Before the
    // first start and after stop(), localStream() is null.
    stream_ = std::make_shared<MediaStreamNative>(webrtc_, QStringLiteral("station"), QStringLiteral("owner"));
    CameraMediaDescriptor copy = descriptor_;
    co_return copy;
  }
  QCoro::Task<> stop() override {
    script_->calls << QStringLiteral("stop");
    stream_.reset();
    co_return;
  }
  QCoro::Task<bool> switchCamera() override {
    // Logged before any wait, so a test can see that the switch was asked for while the selected
    // lens is still the old one.
    script_->calls << QStringLiteral("switch");
    if (script_->holdSwitch) {
      script_->heldSwitch.emplace();
      auto waiting = script_->heldSwitch->result();
      co_await std::move(waiting);
    }
    // Thrown before the selection changes, so a failed switch leaves the former lens selected.
    if (script_->failSwitch) throw std::runtime_error("The lens is busy.");
    // Two lenses make this a toggle: from "back" it selects "front" and returns true, and the next
    // call selects "back" and returns false.
    const bool front = descriptor_.selectedCameraDeviceId != QStringLiteral("front");
    descriptor_.selectedCameraDeviceId = front ? QStringLiteral("front") : QStringLiteral("back");
    co_return front;
  }
  QCoro::Task<CameraMediaDescriptor> selectCameraDevice(QString deviceId) override {
    // The plus binds tighter than the stream operator, so this adds one entry such as
    // "select:front". Neither the hold nor the fail flags apply to this call, and the id is not
    // checked against the device list.
    script_->calls << QStringLiteral("select:") + deviceId;
    descriptor_.selectedCameraDeviceId = deviceId;
    CameraMediaDescriptor copy = descriptor_;
    co_return copy;
  }
  QCoro::Task<> setTorchEnabled(bool enabled) override {
    // The outer parentheses are needed because the conditional operator binds more loosely than
    // the stream operator. The log is the sole trace of the torch's state.
    script_->calls << (enabled ? QStringLiteral("torch:on") : QStringLiteral("torch:off"));
    if (script_->holdTorch) {
      script_->heldTorch.emplace();
      auto waiting = script_->heldTorch->result();
      co_await std::move(waiting);
    }
    if (script_->failTorch) throw std::runtime_error("The torch is busy.");
  }
  QCoro::Task<CameraAdvancedControlCapabilities> inspectAdvancedControls() override {
    co_return CameraAdvancedControlCapabilities{true, false, 1.0};
  }
  MediaStreamPtr localStream() const override { return stream_; }
  std::vector<CameraInputDevice> cameraDevices() const override { return descriptor_.cameraDevices; }
  std::optional<QString> selectedCameraDeviceId() const override { return descriptor_.selectedCameraDeviceId; }

 private:
  WebRTC &webrtc_;
  std::shared_ptr<Script> script_;
  CameraMediaDescriptor descriptor_;
  MediaStreamPtr stream_;
};

// The queries answer from the public fields, while the actions just log and finish at once.
// Activating detection therefore does not change what detectionDesired() returns; a test sets that
// field itself.
class StationControlScript : public CameraStationControlPorts {
 public:
  bool disposed = false;
  bool desired = true;
  bool detection = true;
  bool evidence = false;
  QStringList calls;
  QStringList failures;

  bool stationDisposed() const override { return disposed; }
  bool publisherDesired() const override { return desired; }
  bool detectionDesired() const override { return detection; }
  void cancelMotionSettingsEditing() override { calls << QStringLiteral("cancelEditing"); }
  QCoro::Task<> activateDetectionWork() override {
    calls << QStringLiteral("activateDetection");
    co_return;
  }
  QCoro::Task<> deactivateDetectionWork() override {
    calls << QStringLiteral("deactivateDetection");
    co_return;
  }
  QCoro::Task<> disableContinuousRecording() override {
    calls << QStringLiteral("disableRecording");
    co_return;
  }
  bool localEvidenceEnabled() const override { return evidence; }
  void showCameraControlFailure(const QString &text) override { failures << text; }
};

// What one peer made by the factory saw; kept after the peer and its port are gone.
struct StationPeerRecord {
  QString pairId;
  std::vector<LiveSignalingMessage> sent;
  // Exists before the driver does, since the controller gets a function that makes the driver
  // later. The driver is built on this same object, so a test reaches its calls and callbacks
  // through the record.
  std::shared_ptr<LiveDriverRecord> driver = std::make_shared<LiveDriverRecord>();
  // The hang-ups every earlier peer had sent when this one was made.
  std::vector<QString> earlierHangupsAtCreation;
  bool portClosed = false;
  bool portDestroyed = false;

  std::vector<QString> hangups() const {
    std::vector<QString> reasons;
    for (const auto &message : sent) {
      if (const auto *hangup = std::get_if<LiveHangupMessage>(&message.payload)) {
        // A hang-up without a reason still adds an empty string, so the size of the result equals
        // the number of hang-ups sent.
        reasons.push_back(hangup->reason.value_or(QString()));
      }
    }
    return reasons;
  }
};

class StationLivePort : public ScriptedLivePort {
 public:
  explicit StationLivePort(std::shared_ptr<StationPeerRecord> record) : record_(std::move(record)) {}
  // Kept apart from portClosed, so a test can tell a port that was closed first from one that was
  // simply dropped.
  ~StationLivePort() override { record_->portDestroyed = true; }
  QCoro::Task<void> send(LiveSignalingMessage message) override {
    // Recorded before the message is moved on to the base class. This method is no coroutine
    // itself, so the entry is made during the call, whether or not the returned task is awaited.
    record_->sent.push_back(message);
    return ScriptedLivePort::send(std::move(message));
  }
  QCoro::Task<void> close() override {
    record_->portClosed = true;
    return ScriptedLivePort::close();
  }

 private:
  std::shared_ptr<StationPeerRecord> record_;
};

// The record is taken by value, so the coroutine holds its own reference and does not depend on
// the lambda that called it.
inline QCoro::Task<std::unique_ptr<LivePeerDriver>> makeStationPeerDriver(std::shared_ptr<LiveDriverRecord> record) {
  co_return std::make_unique<ScriptedLiveDriver>(record);
}

// Makes camera-role peers over scripted ports and drivers and remembers each.
class StationPeerFactory {
 public:
  // Grows in step with ports: the same index in both vectors means the same peer.
  std::vector<std::shared_ptr<StationPeerRecord>> made;
  std::vector<StationLivePort *> ports;  // valid while the publisher holds that peer
  bool fail = false;
  // The next peers' ports refuse to join with this, as a relay that turns the camera away.
  std::exception_ptr connectFailure;

  CameraStationLivePeerFactory factory() {
    // The closure captures this, so the factory object must stay in place for as long as the
    // publisher may call it.
    return [this](const PairCredential &credential, LiveLocalMediaStreamProvider stream,
                  RemoteCameraControlHandler handler, RemoteCameraControlAvailabilityProvider availability) {
      // Thrown before anything is stored, so a refused attempt appears in neither made nor ports.
      if (fail) throw std::runtime_error("The live peer could not be made.");
      auto record = std::make_shared<StationPeerRecord>();
      record->pairId = credential.pairId();
      // Taken before the new record joins the list, so it holds earlier peers' reasons only. If
      // the first peer hung up with "a" and the second has not hung up, the third peer's list is
      // {"a"}.
      for (const auto &earlier : made) {
        for (const auto &reason : earlier->hangups()) record->earlierHangupsAtCreation.push_back(reason);
      }
      auto port = std::make_unique<StationLivePort>(record);
      port->connectFailure = connectFailure;
      // The raw pointer must be taken here, because ownership of the port moves into the
      // controller below.
      ports.push_back(port.get());
      made.push_back(record);
      LivePeerControllerOptions options;
      options.localMediaStreamProvider = std::move(stream);
      options.remoteCameraControlHandler = std::move(handler);
      options.remoteCameraControlAvailabilityProvider = std::move(availability);
      auto driverRecord = record->driver;
      return std::make_unique<LivePeerController>([driverRecord] { return makeStationPeerDriver(driverRecord); },
                                                  std::move(port), std::move(options));
    };
  }
};

// The token byte fills the whole 32-byte secret, so different token values give different secrets.
// The default expiry is worked out anew at each call, 24 hours ahead of that moment.
inline PairCredential stationCredential(const QString &pairId, std::uint8_t token = 0x41,
                                        PairingRole role = PairingRole::camera,
                                        UtcMicros expiresAt = systemUtcNow() + std::chrono::hours(24)) {
  return PairCredential(SecretBytes(32, token), pairId, QStringLiteral("qf_station_device"), role,
                        PairingPurpose::legacyLive, expiresAt);
}

// A capture controller over the scripted driver, the ports, the factory and the publisher.
struct StationPublisherRig {
  // The publisher gets the address of capture, and both use members declared above them, which are
  // already built at this point.
  explicit StationPublisherRig(WebRTC &webrtc)
      : capture(std::make_unique<StationCameraDriver>(webrtc, camera)), publisher(peers.factory(), ports, &capture) {}
  ~StationPublisherRig() {
    // Set first, so that stationDisposed() already answers true while the publisher winds down.
    ports->disposed = true;
    publisher.invalidateOperations();
    publisher.releaseCurrentPublisher(QStringLiteral("test-ended"), false);
    // Released peers close asynchronously. Waiting here lets them finish while the ports, the
    // records and the capture controller still exist.
    waitForTask(publisher.releasedPeersClosed());
    capture.dispose();
  }

  void startCapture() { waitForTask(capture.start()); }
  LivePeerController *peer() const { return publisher.publisher(); }
  // Returns the newest port made. At least one peer must have been made, and the publisher must
  // still hold it, or the pointer is not valid.
  StationLivePort *port() const { return peers.ports.back(); }
  // The held peer's scripted session reaches `connected`: the viewer's offer, then a transport up.
  bool connectPeer() {
    // Each stage waits for the one before it and gives false if it is not reached, so a test can
    // assert on the result instead of hanging.
    LivePeerController *held = peer();
    if (!held) return false;
    const QString session = publisher.publisherCredential()->pairId();
    auto record = peers.made.back()->driver;
    if (!processUntil([&] { return held->state().phase == LivePeerPhase::waitingForPeer; })) return false;
    port()->deliver(LiveDescriptionMessage{{LiveSdpType::offer, QStringLiteral("v=0 offer"), 0}}, LivePeerRole::viewer,
                    session);
    // An entry in this log shows that the driver exists and has been given the offer, so its
    // callbacks can be used on the next line.
    if (!processUntil([&] { return record->calls.contains(QStringLiteral("setRemote:v=0 offer")); })) return false;
    record->callbacks.onConnectionState(LivePeerTransportState::connected);
    return processUntil([&] { return held->state().phase == LivePeerPhase::connected; });
  }

  // Members are built from here downwards and destroyed in reverse, so the publisher goes before
  // the capture controller, and both go before the factory and scripts they use. Keep this order.
  std::shared_ptr<StationCameraDriver::Script> camera = std::make_shared<StationCameraDriver::Script>();
  std::shared_ptr<StationControlScript> ports = std::make_shared<StationControlScript>();
  StationPeerFactory peers;
  CameraCaptureController capture;
  CameraStationPublisher publisher;
};

}  // namespace qf::testing
