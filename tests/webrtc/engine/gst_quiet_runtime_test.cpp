// What the engine keeps to itself: no UPnP port mapping from the ICE agent, and no error lines from the
// sound library or from audio outputs that cannot open, whose failures still reach the caller.
#include "webrtc/engine/gst_ice_transport_watch.h"
#include "webrtc/engine/gst_receive_branch.h"
#include "webrtc/engine/gst_runtime.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <QTemporaryFile>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>
#include <unistd.h>

namespace qf {
namespace {

TEST(GstQuietRuntimeTest, TheIceAgentMapsNoPortsOverUpnp) {
  gst::ensureGstreamerReady();
  GstElement *webrtc = gst_element_factory_make("webrtcbin", nullptr);
  ASSERT_NE(webrtc, nullptr);
  gst_object_ref_sink(webrtc);
  GObject *ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  ASSERT_NE(ice, nullptr);
  GObject *agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  ASSERT_NE(agent, nullptr);
  gboolean upnp = FALSE;
  g_object_get(agent, "upnp", &upnp, nullptr);
  EXPECT_TRUE(upnp) << "libnice maps ports over UPnP unless told otherwise";
  gst::disableIceUpnp(webrtc);
  g_object_get(agent, "upnp", &upnp, nullptr);
  EXPECT_FALSE(upnp);
  g_object_unref(agent);
  g_object_unref(ice);
  gst_object_unref(webrtc);
}

// A check nobody answers (a host address the peer's relay does not let through) fails its pair after
// one more send, so a working relayed pair is nominated about a second sooner.
TEST(GstQuietRuntimeTest, TheIceAgentSendsAnUnansweredCheckOnceMore) {
  gst::ensureGstreamerReady();
  GstElement *webrtc = gst_element_factory_make("webrtcbin", nullptr);
  ASSERT_NE(webrtc, nullptr);
  gst_object_ref_sink(webrtc);
  GObject *ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  ASSERT_NE(ice, nullptr);
  GObject *agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  ASSERT_NE(agent, nullptr);
  guint retransmissions = 0;
  g_object_get(agent, "stun-max-retransmissions", &retransmissions, nullptr);
  EXPECT_EQ(retransmissions, 3U) << "webrtcbin leaves libnice at three";
  gst::shortenUnansweredIceChecks(webrtc);
  g_object_get(agent, "stun-max-retransmissions", &retransmissions, nullptr);
  EXPECT_EQ(retransmissions, 1U);
  g_object_unref(agent);
  g_object_unref(ice);
  gst_object_unref(webrtc);
}

TEST(GstQuietRuntimeTest, TheSoundLibraryFailsWithoutPrinting) {
  gst::ensureGstreamerReady();
  QTemporaryFile captured;
  ASSERT_TRUE(captured.open());
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(captured.handle(), STDERR_FILENO), 0);
  snd_pcm_t *pcm = nullptr;
  const int opened = snd_pcm_open(&pcm, "qf_no_such_sound_device", SND_PCM_STREAM_PLAYBACK, 0);
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  EXPECT_LT(opened, 0) << "the failure still reaches the caller";
  if (pcm != nullptr) snd_pcm_close(pcm);
  captured.seek(0);
  EXPECT_TRUE(captured.readAll().isEmpty());
}

// Received audio plays on the first output that opens; one that cannot (no sound server behind it,
// or not installed) is passed over without a line on stderr, and with none left there is no output.
TEST(GstQuietRuntimeTest, ReceivedAudioTakesTheFirstOutputThatOpensAndFailuresPrintNothing) {
  gst::ensureGstreamerReady();
  const std::string closed = "pulsesink server=unix:/nonexistent/quillfence-no-sound-server";
  const std::string opening = "fakeaudiosink";
  const struct {
    const char *name;
    std::vector<std::string> outputs;
    std::optional<std::string> chosen;
  } cases[] = {
      {"the first opens", {opening, closed}, opening},
      {"a closed output is passed over", {closed, opening}, opening},
      {"a missing element is passed over", {"quillfence_no_such_sink", opening}, opening},
      {"nothing opens", {closed, "quillfence_no_such_sink"}, std::nullopt},
      {"no outputs", {}, std::nullopt},
  };
  for (const auto &c : cases) {
    QTemporaryFile captured;
    ASSERT_TRUE(captured.open());
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_GE(dup2(captured.handle(), STDERR_FILENO), 0);
    const std::optional<std::string> chosen = gst::firstOpeningAudioOutput(c.outputs);
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_EQ(chosen, c.chosen) << c.name;
    captured.seek(0);
    EXPECT_EQ(captured.readAll(), QByteArray()) << c.name;
  }
}

}  // namespace
}  // namespace qf
