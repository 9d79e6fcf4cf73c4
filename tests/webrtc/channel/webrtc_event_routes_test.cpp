// The per-object streams of the engine channel: a delivery reaches only the listeners of its
// identifier, so a wall of N renderers costs N listener calls per round of frames, not N².
#include "webrtc/channel/webrtc_event_routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace qf {
namespace {

TEST(WebRtcEventRoutesTest, EachDeliveryReachesOnlyTheListenersOfItsIdentifier) {
  auto routes = std::make_shared<WebRtcEventRoutes>();
  constexpr int kTiles = 16;
  std::vector<int> frames(kTiles, 0);
  std::vector<int> events(kTiles, 0);
  int calls = 0;
  std::vector<WebRtcEventRoute> kept;
  for (int tile = 0; tile < kTiles; ++tile) {
    kept.push_back(routes->listenToTexture(
        100 + tile,
        [&, tile](const Json &) {
          ++calls;
          ++events[tile];
        },
        [&, tile](const QImage &) {
          ++calls;
          ++frames[tile];
        }));
  }
  // One round of frames and one of events: one call per tile each, whatever the number of tiles.
  for (int tile = 0; tile < kTiles; ++tile) routes->deliverTextureFrame(100 + tile, QImage(2, 2, QImage::Format_RGB32));
  for (int tile = 0; tile < kTiles; ++tile) routes->deliverTextureEvent(100 + tile, Json::object());
  EXPECT_EQ(calls, 2 * kTiles);
  EXPECT_EQ(frames, std::vector<int>(kTiles, 1));
  EXPECT_EQ(events, std::vector<int>(kTiles, 1));
  routes->deliverTextureFrame(99, QImage());
  EXPECT_EQ(calls, 2 * kTiles);

  // Two listeners of one peer connection both hear it; the other connection hears nothing.
  std::vector<QString> heard;
  auto first = routes->listenToPeerConnection("pc-1", [&](const Json &) { heard.push_back("first"); });
  auto second = routes->listenToPeerConnection("pc-1", [&](const Json &) { heard.push_back("second"); });
  auto other = routes->listenToPeerConnection("pc-2", [&](const Json &) { heard.push_back("other"); });
  routes->deliverPeerConnectionEvent("pc-1", Json::object());
  EXPECT_EQ(heard, (std::vector<QString>{"first", "second"}));
  EXPECT_EQ(routes->listenerCount(), kTiles + 3);
}

TEST(WebRtcEventRoutesTest, RoutesEndWhenReleasedAlsoDuringTheirOwnDelivery) {
  auto routes = std::make_shared<WebRtcEventRoutes>();
  std::vector<QString> heard;
  WebRtcEventRoute second;
  WebRtcEventRoute first = routes->listenToPeerConnection("pc-1", [&](const Json &) {
    heard.push_back("first");
    first.reset();   // itself, while it runs
    second.reset();  // the next listener of the same connection
  });
  second = routes->listenToPeerConnection("pc-1", [&](const Json &) { heard.push_back("second"); });
  routes->deliverPeerConnectionEvent("pc-1", Json::object());
  routes->deliverPeerConnectionEvent("pc-1", Json::object());
  EXPECT_EQ(heard, (std::vector<QString>{"first"}));
  EXPECT_FALSE(first.active());
  EXPECT_EQ(routes->listenerCount(), 0);

  // A moved route keeps the registration; the moved-from one ends nothing.
  int frames = 0;
  WebRtcEventRoute moved = routes->listenToTexture(7, {}, [&](const QImage &) { ++frames; });
  WebRtcEventRoute taken = std::move(moved);
  moved.reset();
  routes->deliverTextureFrame(7, QImage());
  EXPECT_EQ(frames, 1);
  EXPECT_TRUE(taken.active());

  // A route that outlives the table ends harmlessly.
  routes.reset();
  EXPECT_FALSE(taken.active());
  taken.reset();
}

}  // namespace
}  // namespace qf
