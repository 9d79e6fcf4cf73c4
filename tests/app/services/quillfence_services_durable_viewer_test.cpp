// The composition root's durable viewer factories: a session controller per opened Space camera with
// ids checked as control-plane identifiers, view-only tiles without capture controls, and a grant's
// live peer built over the durable signalling channel of the root's own server origin.
#include "app/services/quillfence_services_durable_viewer.h"

#include "app/live_root_fixture.h"
#include "network/wire/control_plane_protocol_exception.h"
#include "support/durable_live_session_fixture.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

// A failed assertion in SetUp makes googletest skip the test body, so the tests below can rely on
// a started fixture with a camera. The fixture outlives each test's own root, which is a local
// built over the fixture's server.
class QuillfenceServicesDurableViewerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fixture.start()); }

  // Valid baseline: only the two ids are filled in, everything else keeps its default. The cases
  // below copy it and spoil one field, so a refusal can be put down to that field.
  DurableViewerSessionSettings settings() const {
    DurableViewerSessionSettings made;
    made.spaceId = fixture.camera().spaceId();
    made.cameraId = fixture.camera().cameraId();
    return made;
  }

  testing::DurableLiveSessionFixture fixture;
};

TEST_F(QuillfenceServicesDurableViewerTest, SessionsAreBuiltPerCameraWithTheirSwitches) {
  testing::LiveRoot root(fixture.server);
  // The default settings give all features and a capture factory, and building the controller
  // starts nothing: it is still idle afterwards.
  auto focused = createDurableViewerSessionController(*root.services, settings());
  EXPECT_EQ(focused->options().featurePolicy, LivePeerViewerFeaturePolicy::allOn());
  EXPECT_TRUE(static_cast<bool>(focused->options().captureFactory));
  EXPECT_EQ(focused->state().phase, DurableViewerSessionPhase::idle);

  auto tile = settings();
  tile.mode = ViewerLiveSessionMode::monitor;
  tile.priority = LiveViewerPriority::background;
  tile.featuresEnabled = false;
  auto monitor = createDurableViewerSessionController(*root.services, tile);
  EXPECT_EQ(monitor->options().featurePolicy, LivePeerViewerFeaturePolicy::allOff());
  EXPECT_FALSE(static_cast<bool>(monitor->options().captureFactory));

  // Returns the exception's code, or an empty string when the factory accepts the settings, so a
  // wrongly accepted case fails its comparison. Exceptions of another type are not caught here and
  // fail the test.
  auto codeOf = [&](DurableViewerSessionSettings given) -> std::string {
    try {
      createDurableViewerSessionController(*root.services, given);
      return "";
    } catch (const ControlPlaneProtocolException &error) {
      return error.code();
    }
  };
  auto badSpace = settings();
  badSpace.spaceId = QStringLiteral("not an id");
  EXPECT_EQ(codeOf(badSpace), "invalid_space_id");
  auto badCamera = settings();
  badCamera.cameraId = QString();
  EXPECT_EQ(codeOf(badCamera), "invalid_camera_id");
  // Copied from the tile that was accepted above, so preemption is the only difference: a monitor
  // session may not ask for it.
  auto preemptingTile = tile;
  preemptingTile.allowPriorityPreemption = true;
  EXPECT_EQ(codeOf(preemptingTile), "invalid_monitor_live_session_request");
}

TEST_F(QuillfenceServicesDurableViewerTest, AGrantsPeerRunsOverTheDurableChannel) {
  testing::LiveRoot root(fixture.server);
  const auto credential = fixture.openViewerSession();
  auto bundle = createDurableViewerLivePeer(*root.services, credential, true, LivePeerViewerFeaturePolicy::allOff());
  ASSERT_NE(bundle, nullptr);
  EXPECT_TRUE(bundle->controller().initialRemoteAudioMuted());
  EXPECT_EQ(bundle->controller().viewerFeaturePolicy(), LivePeerViewerFeaturePolicy::allOff());
  // The bundle exposes its signalling through a general interface; the cast checks by runtime type
  // that the object behind it also reports durable terminal dispositions.
  EXPECT_NE(dynamic_cast<DurableLiveTerminalDispositionSource *>(bundle->signaling()), nullptr);
  // The peer is closed and awaited while its root is still alive. Only then is the root disposed,
  // after which the same valid settings are refused with a state error.
  bundle->controller().dispose();
  waitForTask(bundle->controller().closed());
  root.services->dispose();
  EXPECT_THROW(createDurableViewerSessionController(*root.services, settings()), QuillfenceServicesStateError);
}

}  // namespace
}  // namespace qf
