// Remote camera control of the station under the user's per-session consent, over the real capture
// controller (scripted camera) and real live peer controllers with scripted sessions: the consent
// switch and its withdrawal, the answer to each request, and changes rolled back when consent ends
// while the camera is still changing.
#include "media/station/camera_station_remote_control.h"

#include "media/station/camera_station_intents.h"
#include "station_publisher_doubles.h"
#include "webrtc/fake/fake_webrtc_engine.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::processUntil;
using testing::stationCredential;
using testing::StationPublisherRig;

// Tests what a viewer's request does to the camera while the user's consent is given, missing or
// lost halfway. Requests enter either straight through the control's handler with a hand-made
// session, or as messages on the signalling port, whose answers are then read from the peer's
// record. The scripted camera and the station's ports log their calls, so a test can check the
// answer, the resulting capture state and the order of steps together. Holding a camera operation
// open creates the gap in which consent ends. Capture, publisher and connected viewer have to be
// in place, in that order, before consent can be switched on.
const QString kStationCommandA = QStringLiteral("StationCommandAAAAAAAAA");
const QString kStationCommandB = QStringLiteral("StationCommandBBBBBBBBB");

// A consent context the test controls: the session can turn inactive or end.
struct StationViewerSession {
  // Shared, so that a context handed out earlier sees a later change of the flag.
  std::shared_ptr<bool> active = std::make_shared<bool>(true);
  SharedOperation<> ended;

  // The predicate captures the shared flag and not this object, so it stays valid even if the
  // session struct is gone before the request has finished.
  RemoteCameraControlConsentContext context() const {
    auto flag = active;
    return RemoteCameraControlConsentContext{[flag] { return *flag; }, ended};
  }
};

// Returns the first answer sent for the command. An empty result means that no answer went out at
// all, which differs from a rejection.
std::optional<RemoteCameraControlStatus> stationResultOf(const testing::StationPeerRecord &record,
                                                         const QString &commandId) {
  for (const auto &message : record.sent) {
    if (const auto *result = std::get_if<LiveRemoteControlResultMessage>(&message.payload)) {
      if (result->result.commandId == commandId) return result->result.status;
    }
  }
  return std::nullopt;
}

// Keeps overwriting while it scans, so the newest offer wins. An empty optional means nothing was
// offered yet, while an empty set would be an offer that was taken back.
std::optional<std::set<RemoteCameraControlCommand>> lastOfferedControls(const testing::StationPeerRecord &record) {
  std::optional<std::set<RemoteCameraControlCommand>> offered;
  for (const auto &message : record.sent) {
    if (const auto *capabilities = std::get_if<LiveRemoteControlCapabilitiesMessage>(&message.payload)) {
      offered = capabilities->availableCommands;
    }
  }
  return offered;
}

// Sensor zoom is absent although a request type for it exists; the table below expects the answer
// unsupported for it.
const std::set<RemoteCameraControlCommand> kStationAllControls{RemoteCameraControlCommand::switchLens,
                                                               RemoteCameraControlCommand::setTorch,
                                                               RemoteCameraControlCommand::setVideoQuality};

class CameraStationRemoteControlTest : public ::testing::Test {
 protected:
  FakeWebRtcEngine engine;
  WebRTC webrtc{engine};
  // Held by pointer so that a test can put a new rig in its place between rounds.
  std::unique_ptr<StationPublisherRig> rig = std::make_unique<StationPublisherRig>(webrtc);

  // Looked up on each call, because a stored reference would dangle once the rig has been
  // replaced.
  CameraStationRemoteControl &control() { return rig->publisher.remoteControl(); }
  // Capture running, a publisher connected to a viewer, and the user's consent given.
  void serveWithConsent(const QString &pairId = QStringLiteral("pair-1")) {
    // The order is required: without running capture no peer is made, and without a connected
    // viewer the consent switch stays off.
    rig->startCapture();
    waitForTask(rig->publisher.startPublisher(stationCredential(pairId)));
    ASSERT_TRUE(rig->connectPeer());
    control().setRemoteCameraControlsAllowed(true);
    ASSERT_TRUE(control().remoteCameraControlsAllowed());
  }
  // Skips signalling and the peer, which lets a test choose the session state that the handler
  // sees and get the status back directly.
  RemoteCameraControlStatus handle(RemoteCameraControlRequest request, const StationViewerSession &session) {
    return waitForTask(control().handler()(std::move(request), session.context()));
  }
  // Takes the full road through the port and the live peer, so the answer shows up among the sent
  // messages. The pair id comes from the credential in use, hence a publisher must be running.
  void sendFromViewer(RemoteCameraControlRequest request) {
    rig->port()->deliver(LiveRemoteControlCommandMessage{std::move(request)}, LivePeerRole::viewer,
                         rig->publisher.publisherCredential()->pairId());
  }
};

TEST_F(CameraStationRemoteControlTest, ConsentNeedsAConnectedViewerAndEndsWithTheSessionOrTheRelease) {
  rig->startCapture();
  waitForTask(rig->publisher.startPublisher(stationCredential(QStringLiteral("pair-1"))));
  ASSERT_TRUE(processUntil([&] { return rig->peer()->state().phase == LivePeerPhase::waitingForPeer; }));
  control().setRemoteCameraControlsAllowed(true);
  EXPECT_FALSE(control().remoteCameraControlsAllowed()) << "no viewer is connected who could use it";
  EXPECT_TRUE(control().availableCommands().empty());

  ASSERT_TRUE(rig->connectPeer());
  control().setRemoteCameraControlsAllowed(true);
  EXPECT_TRUE(control().remoteCameraControlsAllowed());
  // Holds the record itself, so the sent messages stay readable whatever becomes of the peer.
  auto record = rig->peers.made.back();
  ASSERT_TRUE(processUntil([&] { return lastOfferedControls(*record) == kStationAllControls; }))
      << "connected viewers learn the commands the consent opens";

  // The viewer hangs up: no transport is left, so the consent goes and the viewer hears nothing more.
  rig->port()->deliver(LiveHangupMessage{QStringLiteral("bye")}, LivePeerRole::viewer, QStringLiteral("pair-1"));
  ASSERT_TRUE(processUntil([&] { return !control().remoteCameraControlsAllowed(); }));
  EXPECT_TRUE(control().availableCommands().empty());

  // A new publisher replaces the ended one; its consent goes with every release.
  struct Release {
    const char *label;
    std::function<void()> release;
  };
  // Each row begins with a new pair-2 session that has consent, then releases it in its own way:
  // by stopping, or by starting pair-9 in its place.
  const Release releases[] = {
      {"stop", [&] { waitForTask(rig->publisher.stopPublisher(station_reason::kPrivacyShutterClosed)); }},
      {"replacement",
       [&] { waitForTask(rig->publisher.startPublisher(stationCredential(QStringLiteral("pair-9"), 0x49))); }},
  };
  for (const auto &row : releases) {
    SCOPED_TRACE(row.label);
    waitForTask(rig->publisher.startPublisher(stationCredential(QStringLiteral("pair-2"), 0x42)));
    ASSERT_TRUE(rig->connectPeer());
    control().setRemoteCameraControlsAllowed(true);
    ASSERT_TRUE(control().remoteCameraControlsAllowed());
    row.release();
    // Checked without running the event loop further, so withdrawal has to be part of the release
    // and not a later reaction to it.
    EXPECT_FALSE(control().remoteCameraControlsAllowed());
  }
}

// Consent is judged before ability. Zoom shows the order: without consent it is rejected, with
// consent it is unsupported, so a viewer without consent does not learn what the camera lacks.
TEST_F(CameraStationRemoteControlTest, EachRequestIsAnsweredByConsentThenByWhatTheCameraCanDo) {
  serveWithConsent();
  const RemoteCameraControlRequest quality =
      SetRemoteCameraVideoQualityRequest{kStationCommandA, LiveVideoProfile::saver};
  const RemoteCameraControlRequest zoom = SetRemoteCameraSensorZoomRequest{kStationCommandA, 2.0};
  const RemoteCameraControlRequest torchOn = SetRemoteCameraTorchRequest{kStationCommandA, true};
  const RemoteCameraControlRequest lens = SwitchRemoteCameraLensRequest{kStationCommandA};

  enum class Consent { given, withdrawn, sessionInactive, sessionEnded };
  struct Case {
    const char *label;
    Consent consent;
    RemoteCameraControlRequest request;
    RemoteCameraControlStatus expected;
    // An empty list demands that the camera was not touched. Quality is applied with an empty list
    // too, since that change does not go through the camera's own calls.
    QStringList cameraCalls;
    bool evidence = false;
    bool torchFails = false;
  };
  const Case cases[] = {
      {"quality without consent", Consent::withdrawn, quality, RemoteCameraControlStatus::rejected, {}},
      {"zoom without consent", Consent::withdrawn, zoom, RemoteCameraControlStatus::rejected, {}},
      {"torch without consent", Consent::withdrawn, torchOn, RemoteCameraControlStatus::rejected, {}},
      {"lens without consent", Consent::withdrawn, lens, RemoteCameraControlStatus::rejected, {}},
      {"torch, session inactive", Consent::sessionInactive, torchOn, RemoteCameraControlStatus::rejected, {}},
      {"lens, session ended", Consent::sessionEnded, lens, RemoteCameraControlStatus::rejected, {}},
      {"quality", Consent::given, quality, RemoteCameraControlStatus::applied, {}},
      {"zoom", Consent::given, zoom, RemoteCameraControlStatus::unsupported, {}},
      {"torch", Consent::given, torchOn, RemoteCameraControlStatus::applied, {QStringLiteral("torch:on")}},
      {"lens", Consent::given, lens, RemoteCameraControlStatus::applied, {QStringLiteral("switch")}},
      {"lens while motion evidence is kept", Consent::given, lens, RemoteCameraControlStatus::rejected, {}, true},
      {"torch while motion evidence is kept",
       Consent::given,
       torchOn,
       RemoteCameraControlStatus::applied,
       {QStringLiteral("torch:on")},
       true},
      {"torch that fails",
       Consent::given,
       torchOn,
       RemoteCameraControlStatus::failed,
       {QStringLiteral("torch:on")},
       false,
       true},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.label);
    // The rows share one rig, so a torch left on by an earlier row is switched off first. Doing it
    // before the logs are cleared keeps that torch:off out of the row's expected calls.
    if (rig->capture.state().torchEnabled) waitForTask(rig->capture.setTorchEnabled(false));
    rig->camera->calls.clear();
    rig->ports->calls.clear();
    rig->ports->evidence = row.evidence;
    rig->camera->failTorch = row.torchFails;
    // Set anew for each row, which also restores consent after the withdrawn ones. In the inactive
    // and ended rows the station's consent stays on, so the refusal there comes from the session
    // alone.
    control().setRemoteCameraControlsAllowed(row.consent != Consent::withdrawn);
    StationViewerSession session;
    *session.active = row.consent != Consent::sessionInactive;
    if (row.consent == Consent::sessionEnded) session.ended.succeed();

    EXPECT_EQ(handle(row.request, session), row.expected);
    // A torch that fails still has its torch:on logged: the attempt was made, and the failure lies
    // in its outcome.
    EXPECT_EQ(rig->camera->calls, row.cameraCalls);
    if (row.cameraCalls.contains(QStringLiteral("switch"))) {
      // Detection and rolling history are stopped around the lens change, then detection resumes.
      EXPECT_EQ(rig->ports->calls,
                (QStringList{QStringLiteral("cancelEditing"), QStringLiteral("deactivateDetection"),
                             QStringLiteral("disableRecording"), QStringLiteral("activateDetection")}));
    }
    // The lens is left out of the offer while motion evidence is kept, matching the rejection of
    // the request. An inactive hand-made session does not change the offer, which follows the
    // station's own consent.
    const bool offersLens = control().availableCommands().contains(RemoteCameraControlCommand::switchLens);
    EXPECT_EQ(offersLens, row.consent != Consent::withdrawn && !row.evidence);
  }
  rig->camera->failTorch = false;
  // The failed torch was answered to the viewer but not shown on the station, unlike the failed
  // lens change tested further down.
  EXPECT_TRUE(rig->ports->failures.isEmpty());
}

// Consent is tested again after the camera has finished. In the withdrawn row the torch goes on,
// consent is found gone, the torch goes off again and the viewer is told rejected, although the
// camera itself had succeeded.
TEST_F(CameraStationRemoteControlTest, ConsentEndingWhileTheTorchChangesPutsTheTorchBack) {
  enum class Ending { none, consentWithdrawn, viewerHangsUp };
  struct Case {
    const char *label;
    Ending ending;
    // Empty means that no answer may be sent, because the session that asked has ended.
    std::optional<RemoteCameraControlStatus> sent;
    bool torchAfter;
  };
  const Case cases[] = {
      {"consent lasts", Ending::none, RemoteCameraControlStatus::applied, true},
      {"consent withdrawn during the change", Ending::consentWithdrawn, RemoteCameraControlStatus::rejected, false},
      {"viewer hangs up during the change", Ending::viewerHangsUp, std::nullopt, false},
  };
  int round = 0;
  for (const auto &row : cases) {
    SCOPED_TRACE(row.label);
    // A new rig per round keeps the torch state, the logged calls and an ended peer from reaching
    // the next round.
    rig = std::make_unique<StationPublisherRig>(webrtc);
    serveWithConsent(QStringLiteral("pair-%1").arg(++round));
    auto record = rig->peers.made.back();
    ASSERT_TRUE(processUntil([&] { return lastOfferedControls(*record) == kStationAllControls; }));
    rig->camera->holdTorch = true;
    sendFromViewer(SetRemoteCameraTorchRequest{kStationCommandB, true});
    // From here the change is under way in the camera but not finished, so what follows falls
    // between the request's first consent check and its completion.
    ASSERT_TRUE(processUntil([&] { return rig->camera->heldTorch.has_value(); }));
    // Lifted before the held change completes; otherwise the torch:off that undoes it would be
    // held as well and the round could not finish.
    rig->camera->holdTorch = false;
    if (row.ending == Ending::consentWithdrawn) control().setRemoteCameraControlsAllowed(false);
    if (row.ending == Ending::viewerHangsUp) {
      rig->port()->deliver(LiveHangupMessage{QStringLiteral("bye")}, LivePeerRole::viewer,
                           rig->publisher.publisherCredential()->pairId());
      // The hang-up has to be processed before the camera reports back, or the change could
      // complete while the session is still alive.
      ASSERT_TRUE(processUntil([&] { return rig->peer()->state().phase == LivePeerPhase::ended; }));
    }
    rig->camera->heldTorch->succeed();
    const QStringList expectedCalls = row.torchAfter
                                          ? QStringList{QStringLiteral("torch:on")}
                                          : QStringList{QStringLiteral("torch:on"), QStringLiteral("torch:off")};
    ASSERT_TRUE(processUntil([&] { return rig->camera->calls.endsWith(expectedCalls.back()); }));
    // The logged call alone is not enough, since the capture state is updated after the camera has
    // carried the call out.
    ASSERT_TRUE(processUntil([&] { return rig->capture.state().torchEnabled == row.torchAfter; }));
    if (row.sent) {
      ASSERT_TRUE(processUntil([&] { return stationResultOf(*record, kStationCommandB).has_value(); }));
      EXPECT_EQ(stationResultOf(*record, kStationCommandB), row.sent);
    } else {
      // Something that must not happen cannot be awaited, so the event loop is given 100 ms in
      // which a wrong answer could appear.
      processUntil([] { return false; }, std::chrono::milliseconds(100));
      EXPECT_FALSE(stationResultOf(*record, kStationCommandB).has_value()) << "the ended session hears nothing";
    }
    // Compares the complete torch sequence, which also catches a second torch:off or a needless
    // one while consent lasts.
    EXPECT_EQ(rig->camera->calls.filter(QStringLiteral("torch")), expectedCalls);
  }
}

TEST_F(CameraStationRemoteControlTest, ConsentEndingWhileTheLensSwitchesSelectsTheOldLensAgain) {
  serveWithConsent();
  auto record = rig->peers.made.back();
  ASSERT_TRUE(processUntil([&] { return lastOfferedControls(*record) == kStationAllControls; }));
  // Fixes the starting point, because the undo has to return to the lens that was in use before
  // the request.
  ASSERT_EQ(rig->capture.state().selectedCameraDeviceId, QStringLiteral("back"));
  rig->camera->holdSwitch = true;
  sendFromViewer(SwitchRemoteCameraLensRequest{kStationCommandA});
  ASSERT_TRUE(processUntil([&] { return rig->camera->heldSwitch.has_value(); }));
  // Released before the switch completes, so that nothing done while putting the old lens back is
  // held.
  rig->camera->holdSwitch = false;
  control().setRemoteCameraControlsAllowed(false);
  rig->camera->heldSwitch->succeed();
  ASSERT_TRUE(processUntil([&] { return stationResultOf(*record, kStationCommandA).has_value(); }));
  EXPECT_EQ(stationResultOf(*record, kStationCommandA), RemoteCameraControlStatus::rejected);
  // The old lens is put back by selecting it by its id and not by switching a second time, so the
  // return does not depend on which lens a switch would pick next.
  EXPECT_EQ(rig->camera->calls.filter(QRegularExpression(QStringLiteral("^(switch|select)"))),
            (QStringList{QStringLiteral("switch"), QStringLiteral("select:back")}));
  EXPECT_EQ(rig->capture.state().selectedCameraDeviceId, QStringLiteral("back"));
  EXPECT_TRUE(rig->ports->failures.isEmpty()) << "a lens put back is not a failure";
}

TEST_F(CameraStationRemoteControlTest, ConsentWithdrawnWhileDetectionStopsCancelsTheSwitch) {
  serveWithConsent();
  rig->camera->calls.clear();
  rig->ports->calls.clear();
  // The station's own switch with a test that consent ended once detection had stopped.
  bool consentChecked = false;
  // The callback stands in for the consent test and refuses. It also notes whether detection had
  // been stopped by then, which proves the point at which the switch asks.
  const bool switched = waitForTask(control().switchCameraSafely(true, [&] {
    consentChecked = rig->ports->calls.contains(QStringLiteral("deactivateDetection"));
    return false;
  }));
  EXPECT_FALSE(switched);
  EXPECT_TRUE(consentChecked) << "consent is evaluated after detection work has stopped";
  EXPECT_TRUE(rig->camera->calls.filter(QStringLiteral("switch")).isEmpty());
  // Compared with a completed switch, disableRecording is missing: the refusal comes before
  // rolling history is touched. Detection is started again even though no lens was changed.
  EXPECT_EQ(rig->ports->calls, (QStringList{QStringLiteral("cancelEditing"), QStringLiteral("deactivateDetection"),
                                            QStringLiteral("activateDetection")}));
}

TEST_F(CameraStationRemoteControlTest, FailedLensChangesAreShownOnTheStation) {
  serveWithConsent();
  rig->camera->failSwitch = true;
  StationViewerSession session;
  // The camera fails closed, so consent cannot last: the viewer is refused, the station is told.
  EXPECT_EQ(handle(SwitchRemoteCameraLensRequest{kStationCommandA}, session), RemoteCameraControlStatus::rejected);
  EXPECT_EQ(rig->capture.state().phase, CameraCapturePhase::error);
  // One entry is expected, so a single failed switch is not reported twice on its way through the
  // control.
  EXPECT_EQ(rig->ports->failures, QStringList{station_text::kLensSwitchFailed});
}

TEST_F(CameraStationRemoteControlTest, StationLensSelectionOpensOnlyListedLenses) {
  // No publisher and no consent are set up: choosing a lens on the station itself depends on
  // neither.
  rig->startCapture();
  struct Case {
    const char *label;
    QString deviceId;
    bool result;
    QStringList cameraCalls;
  };
  // The order matters because the rows share one rig. Capture begins on back, so choosing back
  // succeeds with no camera call, and front then needs one. An unlisted id is refused before it
  // reaches the camera.
  const Case cases[] = {
      {"unlisted lens", QStringLiteral("side"), false, {}},
      {"lens in use", QStringLiteral("back"), true, {}},
      {"other lens", QStringLiteral("front"), true, {QStringLiteral("select:front")}},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.label);
    rig->camera->calls.clear();
    EXPECT_EQ(waitForTask(control().selectCameraSafely(row.deviceId)), row.result);
    EXPECT_EQ(rig->camera->calls, row.cameraCalls);
  }
  EXPECT_EQ(rig->capture.state().selectedCameraDeviceId, QStringLiteral("front"));
  // A refused id is told to the caller by the result alone and leaves no failure on the station.
  EXPECT_TRUE(rig->ports->failures.isEmpty());
}

}  // namespace
}  // namespace qf
