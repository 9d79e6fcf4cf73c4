// The station's paired publisher chain over real live peer controllers with scripted sessions: start,
// keep, replace, stop and the generation that makes older requests stale, credentials that cannot
// serve, a peer whose start fails, and the user's retry.
#include "media/station/camera_station_publisher.h"

#include "media/station/camera_station_intents.h"
#include "media/station/durable_camera_runtime_doubles.h"
#include "station_publisher_doubles.h"
#include "webrtc/fake/fake_webrtc_engine.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using testing::processUntil;
using testing::stationCredential;
using testing::StationPublisherRig;

// Drives the publisher through a rig whose peers are real controllers with scripted drivers and
// ports, and judges it by the records the peer factory leaves behind. A request is issued, the
// event loop is run until a phase or count is reached, and then the current peer is compared with
// the history in rig->peers.made. Records are kept after their peer is gone, so hang-ups, closed
// ports and destroyed ports can still be read. Table tests build a new rig for a row where earlier
// peers, flags or generations would otherwise carry over. A phase has to be awaited before a test
// acts on it, because much of a peer's work goes on after the publisher's own task has finished.
class CameraStationPublisherTest : public ::testing::Test {
 protected:
  // Declared before webrtc, which is built from it: members are initialised in declaration order
  // and destroyed in reverse.
  FakeWebRtcEngine engine;
  WebRTC webrtc{engine};

  // With captureActive false the camera is left unstarted, which gives the refusal table a station
  // that is complete except for its running capture.
  std::unique_ptr<StationPublisherRig> makeRig(bool captureActive = true) {
    auto rig = std::make_unique<StationPublisherRig>(webrtc);
    if (captureActive) rig->startCapture();
    return rig;
  }
  // Lists pair ids in the order the factory made the peers, released ones included. It answers
  // what was ever created, while rig->peer() answers what is held now.
  static std::vector<QString> madePairIds(const StationPublisherRig &rig) {
    std::vector<QString> ids;
    for (const auto &record : rig.peers.made) ids.push_back(record->pairId);
    return ids;
  }
};

// The held credential changes one step at a time: an equal copy, then a new token for the same
// pair, then another pair. Equality must keep the peer, and a difference must release it before
// its successor is made.
TEST_F(CameraStationPublisherTest, StartKeepsAnEqualCredentialReplacesAnotherAndStopReleases) {
  auto rig = makeRig();
  const auto first = stationCredential(QStringLiteral("pair-1"), 0x41);
  // The expiry is taken over from the first credential because it is part of the comparison, down
  // to a microsecond. A separately computed expiry could make this copy count as a different
  // credential.
  const auto firstAgain = stationCredential(QStringLiteral("pair-1"), 0x41, PairingRole::camera, first.expiresAt());
  const auto renewedToken = stationCredential(QStringLiteral("pair-1"), 0x42, PairingRole::camera, first.expiresAt());
  const auto otherPair = stationCredential(QStringLiteral("pair-2"), 0x42);

  waitForTask(rig->publisher.startPublisher(first));
  ASSERT_NE(rig->peer(), nullptr);
  // The start task is relied on only for a stored peer. Reaching waitingForPeer is awaited
  // separately, since the peer's own start runs on in the event loop.
  ASSERT_TRUE(processUntil([&] { return rig->peer()->state().phase == LivePeerPhase::waitingForPeer; }));
  EXPECT_EQ(rig->peer()->state().role, LivePeerRole::camera);
  EXPECT_EQ(rig->peer()->state().sessionId, QStringLiteral("pair-1"));
  EXPECT_TRUE(rig->peers.made[0]->driver->calls.contains(QStringLiteral("initialize:camera")));
  LivePeerController *running = rig->peer();

  waitForTask(rig->publisher.startPublisher(firstAgain));
  EXPECT_EQ(rig->peer(), running) << "an equal credential keeps the running peer";
  // Equal pointers alone could also come from a new peer at a reused address; the unchanged count
  // of factory calls rules that out.
  EXPECT_EQ(rig->peers.made.size(), 1u);

  struct Replacement {
    const char *label;
    PairCredential credential;
  };
  // The rows build on one another. The first replaces token fill 0x41 by 0x42 under pair-1, and
  // the second keeps fill 0x42 but moves to pair-2, so a matching token does not save the running
  // peer.
  const Replacement replacements[] = {{"a new token for the same pair", renewedToken}, {"another pair", otherPair}};
  for (const auto &replacement : replacements) {
    SCOPED_TRACE(replacement.label);
    // The count doubles as an index: with before at 1, made[0] is the peer being replaced and
    // made[1] is the new one.
    const auto before = rig->peers.made.size();
    waitForTask(rig->publisher.startPublisher(replacement.credential));
    ASSERT_EQ(rig->peers.made.size(), before + 1);
    // The old peer had hung up with its reason before the new one was made.
    EXPECT_EQ(rig->peers.made.back()->earlierHangupsAtCreation.back(), station_reason::kPublisherReplaced);
    // Comparing the whole list also proves that the old peer hung up exactly once, not once for
    // the replacement and again when it was closed.
    EXPECT_EQ(rig->peers.made[before - 1]->hangups(), std::vector<QString>{station_reason::kPublisherReplaced});
    EXPECT_EQ(rig->publisher.publisherCredential()->pairId(), replacement.credential.pairId());
    ASSERT_TRUE(processUntil([&] { return rig->peers.made[before - 1]->portDestroyed; }))
        << "a released peer closes its port and goes";
  }

  waitForTask(rig->publisher.stopPublisher(station_reason::kCameraModeStopped));
  EXPECT_EQ(rig->peer(), nullptr);
  EXPECT_FALSE(rig->publisher.publisherCredential().has_value());
  EXPECT_EQ(rig->peers.made.back()->hangups(), std::vector<QString>{station_reason::kCameraModeStopped});
  // Stopping drops the peer from the publisher, while its closing may still be under way. Once
  // this task is done, the ports of the released peers can be checked without polling.
  waitForTask(rig->publisher.releasedPeersClosed());
  for (const auto &record : rig->peers.made) EXPECT_TRUE(record->portClosed);
}

// Each row spoils one condition of a start that would otherwise succeed. An empty factory history
// is stronger evidence than a null peer, because it also excludes a peer made and dropped again.
TEST_F(CameraStationPublisherTest, CredentialsOrStationsThatCannotServeMakeNoPeer) {
  struct Case {
    const char *label;
    PairCredential credential;
    // The defaults describe a station that can serve, so a row spells out just the flags up to the
    // one it changes.
    bool captureActive = true;
    bool desired = true;
    bool disposed = false;
  };
  const Case cases[] = {
      {"viewer credential", stationCredential(QStringLiteral("pair-1"), 0x41, PairingRole::viewer)},
      {"expired credential", stationCredential(QStringLiteral("pair-1"), 0x41, PairingRole::camera,
                                               systemUtcNow() - std::chrono::seconds(1))},
      {"capture not running", stationCredential(QStringLiteral("pair-1")), false},
      {"publisher not desired", stationCredential(QStringLiteral("pair-1")), true, false},
      {"station disposed", stationCredential(QStringLiteral("pair-1")), true, true, true},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.label);
    auto rig = makeRig(row.captureActive);
    rig->ports->desired = row.desired;
    rig->ports->disposed = row.disposed;
    // Read after the rig is set up, so that a difference later can come from the start request
    // alone.
    const auto generation = rig->publisher.publisherGeneration();
    waitForTask(rig->publisher.startPublisher(row.credential));
    EXPECT_TRUE(rig->peers.made.empty());
    EXPECT_EQ(rig->peer(), nullptr);
    // A start that is not desired ends at once, without making queued operations stale.
    if (!row.desired) {
      EXPECT_EQ(rig->publisher.publisherGeneration(), generation);
    }
  }
}

// Requests are issued back to back with no wait between them, so a later one can overtake an
// earlier one that has not yet run. In the first row pair-1 is asked for, then pair-2, and the
// factory must see pair-2 alone.
TEST_F(CameraStationPublisherTest, OnlyTheNewestRequestOfABurstTakesEffect) {
  enum class Request { startFirst, startSecond, stop, invalidate };
  struct Case {
    const char *label;
    std::vector<Request> burst;
    std::vector<QString> made;
  };
  const Case cases[] = {
      {"two starts", {Request::startFirst, Request::startSecond}, {QStringLiteral("pair-2")}},
      {"a stop queued while a start waits", {Request::startFirst, Request::stop}, {}},
      {"a start after a stop", {Request::stop, Request::startFirst}, {QStringLiteral("pair-1")}},
      {"disposal invalidates a waiting start", {Request::startFirst, Request::invalidate}, {}},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.label);
    auto rig = makeRig();
    // The tasks are collected instead of awaited on the spot; waiting for one inside the loop
    // would let it finish before the next request could make it stale.
    std::vector<QCoro::Task<>> requests;
    for (const Request request : row.burst) {
      switch (request) {
        case Request::startFirst:
          requests.push_back(rig->publisher.startPublisher(stationCredential(QStringLiteral("pair-1"))));
          break;
        case Request::startSecond:
          requests.push_back(rig->publisher.startPublisher(stationCredential(QStringLiteral("pair-2"), 0x42)));
          break;
        case Request::stop: requests.push_back(rig->publisher.stopPublisher(station_reason::kIntentSuperseded)); break;
        // This returns no task to collect. It acts at the call itself, and the start already
        // waiting has to notice that it has become outdated.
        case Request::invalidate: rig->publisher.invalidateOperations(); break;
      }
    }
    // Overtaken requests are awaited as well: they must end normally, without an exception and
    // without hanging their caller.
    for (auto &request : requests) waitForTask(std::move(request));
    // The exact list shows that an overtaken start did not make a peer even for a moment.
    EXPECT_EQ(madePairIds(*rig), row.made);
    EXPECT_EQ(rig->peer() != nullptr, !row.made.empty());
  }
}

// Two failures are told apart. A peer that was made but cannot start is released quietly, while a
// factory that throws passes its exception to the caller. Neither may block requests that follow.
TEST_F(CameraStationPublisherTest, APeerWhoseStartFailsIsReleasedAndTheChainGoesOn) {
  auto rig = makeRig();
  int changes = 0;
  QObject::connect(&rig->publisher, &CameraStationPublisher::changed, [&] { ++changes; });

  // A blank pair id makes the peer's own start throw after the chain has stored the peer.
  waitForTask(rig->publisher.startPublisher(stationCredential(QStringLiteral("   "))));
  // One record proves that the blank id got past the publisher's own checks and failed in the
  // peer. The awaited start did not throw, so the release has to be observed through the event
  // loop.
  ASSERT_EQ(rig->peers.made.size(), 1u);
  ASSERT_TRUE(processUntil([&] { return rig->peer() == nullptr; }));
  EXPECT_GE(changes, 2) << "shown when stored and again when released";
  ASSERT_TRUE(processUntil([&] { return rig->peers.made[0]->portDestroyed; }));

  // A factory that throws: the caller hears it, nothing is held, and the next start still runs.
  rig->peers.fail = true;
  EXPECT_THROW(waitForTask(rig->publisher.startPublisher(stationCredential(QStringLiteral("pair-1")))),
               std::runtime_error);
  EXPECT_EQ(rig->peer(), nullptr);
  rig->peers.fail = false;
  // Runs on the same publisher right after the exception, so it fails if the failed request left
  // the queue of operations stuck.
  waitForTask(rig->publisher.startPublisher(stationCredential(QStringLiteral("pair-1"))));
  ASSERT_NE(rig->peer(), nullptr);
  // The throwing factory call left no record, so the list goes from the blank id straight to
  // pair-1.
  EXPECT_EQ(madePairIds(*rig), (std::vector<QString>{QStringLiteral("   "), QStringLiteral("pair-1")}));
}

// Retry is offered when the peer has failed, the station still wants a publisher and no other
// retry is running. It reconnects the existing peer and does not ask the factory for a new one.
TEST_F(CameraStationPublisherTest, RetryReconnectsAFailedPeerOnceAndOnlyWhileDesired) {
  auto rig = makeRig();
  waitForTask(rig->publisher.startPublisher(stationCredential(QStringLiteral("pair-1"))));
  ASSERT_TRUE(rig->connectPeer());
  EXPECT_FALSE(rig->publisher.canRetryPublisher()) << "a connected peer has nothing to retry";
  rig->port()->deliverStatus(LiveSignalingStatus::failed, std::make_exception_ptr(std::runtime_error("relay lost")));
  ASSERT_TRUE(processUntil([&] { return rig->peer()->state().phase == LivePeerPhase::error; }));

  // Nothing is signalled when this flag flips, yet the answer changes at once, so the retry offer
  // is worked out from the station's current wish on each query.
  rig->ports->desired = false;
  EXPECT_FALSE(rig->publisher.canRetryPublisher());
  rig->ports->desired = true;
  ASSERT_TRUE(rig->publisher.canRetryPublisher());

  std::vector<bool> shownRetry;
  // Samples the progress flag at the moment of each signal, as a view redrawing itself would read
  // it.
  QObject::connect(&rig->publisher, &CameraStationPublisher::changed,
                   [&] { shownRetry.push_back(rig->publisher.publisherRetryInProgress()); });
  // The peer has already connected its port during its first start, so the retry is measured as a
  // difference of one.
  const int connectsBefore = rig->port()->connectCount;
  // Keeps the reconnect pending; otherwise it could finish before the state of a running retry can
  // be looked at.
  rig->port()->holdConnect = true;
  // Called before the event loop runs again after the error. The re-arm test shows that a session
  // failing in this same way is soon given a fresh peer when left alone, and that would take the
  // place of this retry.
  auto retrying = rig->publisher.retryPublisher();
  ASSERT_TRUE(processUntil([&] { return rig->port()->pendingConnect.has_value(); }));
  EXPECT_TRUE(rig->publisher.publisherRetryInProgress());
  EXPECT_FALSE(rig->publisher.canRetryPublisher()) << "one retry at a time";
  rig->port()->pendingConnect->succeed();
  waitForTask(std::move(retrying));
  EXPECT_EQ(rig->port()->connectCount, connectsBefore + 1);
  EXPECT_FALSE(rig->publisher.publisherRetryInProgress());
  // At least one signal must show the retry as running and the last must show it as over, so a
  // listener is not left displaying a retry that has ended.
  ASSERT_GE(shownRetry.size(), 2u);
  EXPECT_TRUE(shownRetry.front());
  EXPECT_FALSE(shownRetry.back());
  EXPECT_EQ(rig->peers.made.size(), 1u) << "the same peer reconnects";
}

// A session counts as having reached its viewer once the peer got beyond waiting, even without
// media. Such a session is followed by a fresh peer at once, whereas a refusal before that waits
// out the grace.
TEST_F(CameraStationPublisherTest, AnEndedSessionReArmsAFreshPeerForTheNextViewer) {
  enum class End { remoteHangUp, signalingFailed, transportLost, mediaNeverUp, refusedBeforeAnyViewer };
  struct Case {
    const char *label;
    End end;
    bool immediate;
  };
  const Case cases[] = {
      {"the viewer hung up", End::remoteHangUp, true},
      {"the session failed", End::signalingFailed, true},
      {"the media path was lost", End::transportLost, true},
      {"the media path never came up", End::mediaNeverUp, true},
      {"the relay turned the camera away before any viewer came", End::refusedBeforeAnyViewer, false},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.label);
    auto rig = makeRig();
    if (row.end == End::refusedBeforeAnyViewer) {
      // Set before the start, because the peer connects its port as part of starting.
      rig->peers.connectFailure = std::make_exception_ptr(std::runtime_error("peer_unavailable"));
    }
    waitForTask(rig->publisher.startPublisher(stationCredential(QStringLiteral("pair-1"))));
    if (row.end == End::mediaNeverUp) {
      ASSERT_TRUE(processUntil([&] { return rig->peer()->state().phase == LivePeerPhase::waitingForPeer; }));
      // The viewer's offer is what moves the camera's peer from waiting to connecting. The session
      // thus has a viewer but no connected transport, unlike the rows that go through connectPeer.
      rig->port()->deliver(LiveDescriptionMessage{{LiveSdpType::offer, QStringLiteral("v=0 offer"), 0}},
                           LivePeerRole::viewer, QStringLiteral("pair-1"));
      ASSERT_TRUE(processUntil([&] { return rig->peer()->state().phase == LivePeerPhase::connecting; }));
    } else if (row.end != End::refusedBeforeAnyViewer) {
      ASSERT_TRUE(rig->connectPeer());
    }
    // The spent peer is known by its record: a fresh peer may well be made at the spent one's address.
    const auto spent = rig->peers.made.back();
    // Cleared before the successor is made; left in place, it would turn the fresh peer away too
    // and the last checks could not be met.
    rig->peers.connectFailure = nullptr;
    switch (row.end) {
      case End::remoteHangUp:
        rig->port()->deliver(LiveHangupMessage{QStringLiteral("viewer-left")}, LivePeerRole::viewer,
                             QStringLiteral("pair-1"));
        break;
      case End::signalingFailed:
        rig->port()->deliverStatus(LiveSignalingStatus::failed, std::make_exception_ptr(std::runtime_error("lost")));
        break;
      case End::transportLost:
        rig->peers.made.back()->driver->callbacks.onConnectionState(LivePeerTransportState::disconnected);
        break;
      case End::mediaNeverUp:
        // The driver's media-path bound ran out.
        rig->peers.made.back()->driver->callbacks.onConnectionState(LivePeerTransportState::failed);
        break;
      case End::refusedBeforeAnyViewer:
        // No event is injected in this row: the refused connect brings the peer to its error phase
        // by itself.
        ASSERT_TRUE(processUntil([&] { return rig->peer()->state().phase == LivePeerPhase::error; }));
        break;
    }
    // A quarter of the grace later: a session that reached its viewer has re-armed already, as the
    // viewer tries again at once; one that no viewer reached still leaves the user's retry its chance.
    processUntil([] { return false; }, CameraStationPublisher::kRearmGrace / 4);
    // The spent peer is part of the count, so 2 means that its successor already exists and 1
    // means that the grace is still running.
    EXPECT_EQ(rig->peers.made.size(), row.immediate ? 2u : 1u);
    // Both parts are needed: the record appears when the factory runs, and the publisher holds the
    // peer after the factory has returned. For the refused row this also waits out the rest of the
    // grace.
    ASSERT_TRUE(processUntil([&] { return rig->peers.made.size() == 2 && rig->peer() != nullptr; }));
    EXPECT_NE(rig->peers.made.back(), spent);
    EXPECT_TRUE(rig->peers.made[0]->hangups().empty()) << "the spent session's peer is gone: no hang-up to the next";
    ASSERT_TRUE(processUntil([&] { return rig->peer()->state().phase == LivePeerPhase::waitingForPeer; }));
    ASSERT_TRUE(rig->connectPeer()) << "the fresh peer serves the next viewer";
    ASSERT_TRUE(processUntil([&] { return rig->peers.made[0]->portDestroyed; }));
  }
}

// Remote camera control over the station's Space viewers: consent is given for a connected Space viewer
// holding camera control, which hears the commands it may now use; the paired publisher re-arming meanwhile
// keeps it, and the Space viewer leaving withdraws it.
TEST_F(CameraStationPublisherTest, ConsentServesAConnectedSpaceViewerAndEndsWithIt) {
  auto rig = makeRig();
  testing::DurableRuntimeRig space;
  rig->publisher.attachDurableLiveRuntime(space.runtime.get());
  // As the station gives both roads the same availability.
  space.stationAvailability = rig->publisher.remoteControl().availabilityProvider();
  waitForTask(rig->publisher.startPublisher(stationCredential(QStringLiteral("pair-1"))));
  CameraStationRemoteControl &control = rig->publisher.remoteControl();
  control.setRemoteCameraControlsAllowed(true);
  EXPECT_FALSE(control.remoteCameraControlsAllowed()) << "no viewer who may control the camera yet";

  // The claim is prepared before the runtime starts waiting, so that a viewer is there to be
  // answered.
  space.replies = {testing::ClaimSpec{testing::testIdentifier(31), LiveViewerPriority::primary, false, true}};
  space.startWaiting();
  ASSERT_TRUE(processUntil([&] { return space.peers.size() == 1; }));
  ASSERT_TRUE(space.connect(space.peers.front()));
  ASSERT_TRUE(processUntil([&] { return space.runtime->state().connectedViewerCount == 1; }));
  // Reads the newest capabilities message, since a later one replaces what was offered before. No
  // message yet is treated as an empty offer.
  const auto offered = [&] {
    const auto sent = space.peers.front()->port->sentOf<LiveRemoteControlCapabilitiesMessage>();
    return sent.empty() ? std::set<RemoteCameraControlCommand>{} : sent.back().availableCommands;
  };
  // The attempt made without a viewer left consent off, so it has to be switched on again now that
  // one is connected.
  control.setRemoteCameraControlsAllowed(true);
  ASSERT_TRUE(control.remoteCameraControlsAllowed());
  EXPECT_TRUE(processUntil([&] { return offered().contains(RemoteCameraControlCommand::setVideoQuality); }));

  // A paired viewer comes and hangs up: the publisher re-arms, the Space viewer keeps its consent.
  ASSERT_TRUE(rig->connectPeer());
  rig->port()->deliver(LiveHangupMessage{QStringLiteral("viewer-left")}, LivePeerRole::viewer,
                       QStringLiteral("pair-1"));
  ASSERT_TRUE(processUntil([&] { return rig->peers.made.size() == 2 && rig->peer() != nullptr; }));
  EXPECT_TRUE(control.remoteCameraControlsAllowed());

  // The Space viewer goes: nobody can use the consent any more.
  space.peers.front()->driver->callbacks.onConnectionState(LivePeerTransportState::failed);
  // Consent is checked straight after the count reaches zero, without further polling: it must be
  // gone by the time the viewer no longer counts as connected.
  ASSERT_TRUE(processUntil([&] { return space.runtime->state().connectedViewerCount == 0; }));
  EXPECT_FALSE(control.remoteCameraControlsAllowed());
}

TEST_F(CameraStationPublisherTest, SameCredentialComparesPairDeviceRoleTokenAndExpiry) {
  const auto held = stationCredential(QStringLiteral("pair-1"));
  // Builds a separate secret for each candidate, so a match has to come from the bytes and not
  // from shared storage. Fill 0x41 is also what the held credential has, as the identical row
  // requires.
  const auto token = [&](std::uint8_t fill) { return SecretBytes(32, fill); };
  struct Case {
    const char *label;
    PairCredential candidate;
    bool same;
  };
  // Each row after the first changes one field of the held credential. The purpose is the one
  // field that does not count, and an expiry later by a single microsecond already makes a
  // different credential.
  const Case cases[] = {
      {"identical",
       PairCredential(token(0x41), held.pairId(), held.deviceId(), held.role(), held.purpose(), held.expiresAt()),
       true},
      {"other purpose",
       PairCredential(token(0x41), held.pairId(), held.deviceId(), held.role(), PairingPurpose::cameraEnrollment,
                      held.expiresAt()),
       true},
      {"other pair",
       PairCredential(token(0x41), QStringLiteral("pair-2"), held.deviceId(), held.role(), held.purpose(),
                      held.expiresAt()),
       false},
      {"other device",
       PairCredential(token(0x41), held.pairId(), QStringLiteral("qf_other"), held.role(), held.purpose(),
                      held.expiresAt()),
       false},
      {"other role",
       PairCredential(token(0x41), held.pairId(), held.deviceId(), PairingRole::viewer, held.purpose(),
                      held.expiresAt()),
       false},
      {"other token",
       PairCredential(token(0x43), held.pairId(), held.deviceId(), held.role(), held.purpose(), held.expiresAt()),
       false},
      {"other expiry",
       PairCredential(token(0x41), held.pairId(), held.deviceId(), held.role(), held.purpose(),
                      held.expiresAt() + std::chrono::microseconds(1)),
       false},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(CameraStationPublisher::sameCredential(held, row.candidate), row.same);
  }
  // With nothing held there is no match, so a first start cannot be mistaken for a repeat of a
  // running one.
  EXPECT_FALSE(CameraStationPublisher::sameCredential(std::nullopt, held));
}

}  // namespace
}  // namespace qf
