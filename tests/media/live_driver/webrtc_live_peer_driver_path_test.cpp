// The live peer driver's bound on the media path, over an engine whose connection never reports a
// state unless the test says so, and with waits whose time passes only when the test moves it.
#include "media/live_driver/webrtc_live_peer_driver.h"

#include "core/async/wait_for_task.h"
#include "support/manual_clock.h"
#include "support/test_helpers.h"
#include "support/webrtc_fake_engine_fixture.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace qf {
namespace {

using namespace std::chrono_literals;

// Both tests drive one viewer against a scripted engine, and the states its driver reports pile up
// in `states` in order of arrival.
class WebRtcLivePeerDriverPathTest : public testing::WebRtcFakeEngineTest {
 protected:
  testing::ManualDeadlines deadlines;
  std::vector<LivePeerTransportState> states;

  void SetUp() override { testing::scriptFakeViewerConnection(engine); }

  // The callback holds `this`, so a driver must not outlive the fixture; the tests keep theirs as
  // locals of the test body.
  LivePeerDriverCallbacks callbacks() {
    LivePeerDriverCallbacks callbacks;
    callbacks.onConnectionState = [this](LivePeerTransportState state) { states.push_back(state); };
    return callbacks;
  }
  // Looks for a failure anywhere in the record, not just at its end, so a test that runs several
  // drivers has to clear `states` between them.
  bool failed() const { return std::count(states.begin(), states.end(), LivePeerTransportState::failed) > 0; }
  // Turns the event loop once after emitting, so that what the driver queued in answer to the
  // event has run before the next event is sent.
  void report(const QString &peer, const char *event, const char *state) {
    engine.emitPeer(peer, Json{{"event", event}, {"state", state}});
    QCoreApplication::processEvents();
  }
};

TEST_F(WebRtcLivePeerDriverPathTest, AMediaPathThatDoesNotComeUpWithinTheBoundIsReportedFailed) {
  const struct {
    const char *name;
    // What the connection reports after the answer: event and state, in order.
    std::vector<std::pair<const char *, const char *>> reported;
    bool failsAtTheBound;
  } cases[] = {
      {"the connection reports nothing", {}, true},
      {"checks start, then the network goes",
       {{"peerConnectionState", "connecting"}, {"iceConnectionState", "disconnected"}},
       true},
      {"the path comes up in time",
       {{"peerConnectionState", "connecting"}, {"peerConnectionState", "connected"}},
       false},
  };
  int connection = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    states.clear();
    // Names the engine's connection for this round: fake-pc-1 in the first, fake-pc-2 in the
    // second. The count only holds while each round creates exactly one connection.
    const QString peer = QStringLiteral("fake-pc-") + QString::number(++connection);
    // `deadlines` outlives each round's driver, so a new bound shows as growth over this size and
    // not as a list of one.
    const std::size_t boundsBefore = deadlines.bounds().size();
    WebRtcLivePeerDriver driver(webrtc, {}, {}, deadlines.wait());
    waitForTask(driver.initialize(callbacks(), nullptr, LivePeerRole::viewer));
    // Nothing is bounded before this side has offered.
    EXPECT_EQ(deadlines.bounds().size(), boundsBefore);
    waitForTask(driver.setLocalDescription(waitForTask(driver.createOffer())));
    ASSERT_EQ(deadlines.bounds().size(), boundsBefore + 1);
    EXPECT_EQ(deadlines.bounds().back(), std::chrono::milliseconds(WebRtcLivePeerDriver::kMediaPathBound));
    waitForTask(driver.setRemoteDescription({LiveSdpType::answer, QString::fromLatin1(testing::kFakeCameraAnswer), 0}));
    for (const auto &[event, state] : c.reported) report(peer, event, state);

    // Stops one second short of the bound, where even the failing cases must be silent; the second
    // step then lands exactly on it.
    deadlines.advance(WebRtcLivePeerDriver::kMediaPathBound - 1s);
    QCoreApplication::processEvents();
    EXPECT_FALSE(failed());
    deadlines.advance(1s);
    // Where no failure is expected this holds at once and waits for nothing, so the turn of the
    // loop and the check after it give a wrong failure the chance to show.
    ASSERT_TRUE(testing::processUntil([&] { return failed() == c.failsAtTheBound; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(failed(), c.failsAtTheBound);
    waitForTask(driver.close());
  }
}

TEST_F(WebRtcLivePeerDriverPathTest, AClosedDriverEndsItsWaitAndReportsNothing) {
  WebRtcLivePeerDriver driver(webrtc, {}, {}, deadlines.wait());
  waitForTask(driver.initialize(callbacks(), nullptr, LivePeerRole::viewer));
  waitForTask(driver.setLocalDescription(waitForTask(driver.createOffer())));
  // Proves that a wait is really under way, without which the check after the close would hold
  // trivially.
  ASSERT_EQ(deadlines.running(), 1u);
  waitForTask(driver.close());
  ASSERT_TRUE(testing::processUntil([&] { return deadlines.running() == 0; }));
  // Goes well past the bound, so a wait that had survived the close would run out here and report
  // a failure.
  deadlines.advance(WebRtcLivePeerDriver::kMediaPathBound * 2);
  QCoreApplication::processEvents();
  EXPECT_FALSE(failed());
}

}  // namespace
}  // namespace qf
