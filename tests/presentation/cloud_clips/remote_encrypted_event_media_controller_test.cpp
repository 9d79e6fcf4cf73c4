// The cloud clip controller over a scripted port: what it refuses before a playback address reaches a
// player (a grant for another Space or clip, an address other than the loopback playback server's, a
// lifetime longer than the grant), and how a playback ends (expired, revoked, released).
#include "presentation/cloud_clips/remote_encrypted_event_media_controller.h"

#include "core/async/wait_for_task.h"
#include "scripted_clip_port.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

using namespace std::chrono_literals;
using testing::processUntil;

using testing::clipOf;
using testing::kAddress;
using testing::kHex;
using testing::kSpace;
using testing::ScriptedCapability;
using testing::ScriptedPort;

// Each test gets its own controller over a scripted port, brought up to the ready state with two
// clips listed. A test changes the port's fields after this and before it opens a clip, since the
// port reads them at the time of each call.
struct Rig {
  Rig() {
    auto scripted = std::make_unique<ScriptedPort>();
    // The raw pointer is taken before the move below empties `scripted`. It doesn't own the port,
    // so it may be used only while the controller still holds it.
    port = scripted.get();
    // Filled before the controller is configured, so that its first listing already finds both
    // clips, A and, 100 seconds later, B.
    port->clips = {clipOf('A', 1'700'000'000'000), clipOf('B', 1'700'000'100'000)};
    controller = std::make_unique<RemoteEncryptedEventMediaController>(std::move(scripted));
    controller->startForeground();
    waitForTask(controller->configure(kSpace));
    processUntil([&] { return controller->state().phase == RemoteEncryptedEventMediaPhase::ready; });
  }
  // The close is waited for here because the controller is destroyed as soon as this body ends.
  ~Rig() { waitForTask(controller->close()); }
  // Repeats the letter 22 times, as `clipOf` does, so `open('A')` asks for the first clip listed.
  RemoteEncryptedEventPlaybackViewPtr open(char id) {
    return waitForTask(controller->openPlayback(QString(22, QLatin1Char(id))));
  }
  const RemoteEncryptedEventMediaState &state() const { return controller->state(); }

  ScriptedPort *port = nullptr;
  std::unique_ptr<RemoteEncryptedEventMediaController> controller;
};

TEST(RemoteEncryptedEventMediaControllerTest, OnlyTheLoopbackPlaybackServersExactAddressIsPlayed) {
  const QString path = QStringLiteral("/v1/media/") + kHex;
  // The port rows sit on the edges of the range: 1 and 65535 are accepted, 0 and 65536 are
  // refused. Port 80 is refused too, as is an address that names no port.
  const struct {
    QString address;
    bool accepted;
  } cases[] = {
      {kAddress, true},
      {QStringLiteral("http://127.0.0.1:1") + path, true},
      {QStringLiteral("http://127.0.0.1:65535") + path, true},
      {QStringLiteral("https://127.0.0.1:41234") + path, false},
      {QStringLiteral("http://localhost:41234") + path, false},
      {QStringLiteral("http://127.1:41234") + path, false},
      {QStringLiteral("http://127.0.0.1") + path, false},
      {QStringLiteral("http://127.0.0.1:80") + path, false},
      {QStringLiteral("http://127.0.0.1:0") + path, false},
      {QStringLiteral("http://127.0.0.1:65536") + path, false},
      {QStringLiteral("http://user@127.0.0.1:41234") + path, false},
      {QStringLiteral("http://127.0.0.1:41234") + path + QStringLiteral("?"), false},
      {QStringLiteral("http://127.0.0.1:41234") + path + QStringLiteral("#x"), false},
      {QStringLiteral("http://127.0.0.1:41234/v1/media/") + kHex.toUpper(), false},
      {QStringLiteral("http://127.0.0.1:41234") + path + QStringLiteral("/more"), false},
      {QStringLiteral("http://127.0.0.1:41234/v1/other/") + kHex, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(isValidLoopbackPlaybackUri(c.address), c.accepted) << c.address.toStdString();
  }
  // Through the controller: a refused address never reaches the state, and its capability is closed.
  Rig rig;
  // Set before the clip is opened, because the capability copies the port's address when it is
  // made.
  rig.port->address = QStringLiteral("http://127.0.0.1:80") + path;
  EXPECT_EQ(rig.open('A'), nullptr);
  EXPECT_EQ(rig.state().phase, RemoteEncryptedEventMediaPhase::failure);
  EXPECT_EQ(rig.state().statusMessage, QString::fromLatin1(kRemotePlaybackInvalid));
  EXPECT_EQ(rig.state().clips.size(), 2u);
  // One capability shows that the address was refused after the port had opened the playback,
  // which is why there is something to close. The count is asserted first because the next line
  // indexes the list.
  ASSERT_EQ(rig.port->capabilities.size(), 1u);
  EXPECT_EQ(rig.port->capabilities[0]->closes, 1);
}

// Each round spoils one value of an otherwise good opening, with a fresh rig so that no failed
// state carries over. `equalLifetime` is the exception: it marks the longest lifetime that is
// still accepted.
TEST(RemoteEncryptedEventMediaControllerTest, AGrantOfAnotherScopeOrALongerLifetimeIsRefused) {
  enum class Fault { otherSpace, otherClip, longerLifetime, equalLifetime, noLifetime };
  for (const Fault fault :
       {Fault::otherSpace, Fault::otherClip, Fault::longerLifetime, Fault::equalLifetime, Fault::noLifetime}) {
    // The trace prints the position in `Fault`, from 0 for `otherSpace` to 4 for `noLifetime`.
    SCOPED_TRACE(static_cast<int>(fault));
    Rig rig;
    if (fault == Fault::otherSpace) rig.port->grantSpace = QStringLiteral("space-2");
    // B is also a listed clip, so the grant is refused for not matching the clip asked for, not
    // for naming an unknown one.
    if (fault == Fault::otherClip) rig.port->grantAsset = QString(22, QLatin1Char('B'));
    // The grant lasts 900 s, so this capability claims 900,001 ms and is refused by a single
    // millisecond. The next case claims exactly 900,000 ms and plays.
    if (fault == Fault::longerLifetime) rig.port->remaining = rig.port->grantValidFor + 1ms;
    if (fault == Fault::equalLifetime) rig.port->remaining = rig.port->grantValidFor;
    if (fault == Fault::noLifetime) rig.port->remaining = 0ms;
    const RemoteEncryptedEventPlaybackViewPtr view = rig.open('A');
    if (fault == Fault::equalLifetime) {
      ASSERT_NE(view, nullptr);
      // The caller and the state hold the same view object, not two equal ones.
      EXPECT_EQ(view, rig.state().playback);
      EXPECT_EQ(view->uri(), QUrl(kAddress));
      EXPECT_EQ(rig.state().phase, RemoteEncryptedEventMediaPhase::playing);
      continue;
    }
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(rig.state().phase, RemoteEncryptedEventMediaPhase::failure);
    EXPECT_EQ(rig.state().statusMessage, QString::fromLatin1(kRemotePlaybackInvalid));
    EXPECT_EQ(rig.state().playback, nullptr);
    // Checks whatever was opened, without asking that anything was: a fault in the grant can be
    // refused before a capability exists, and the loop then has nothing to check.
    for (const auto &capability : rig.port->capabilities) EXPECT_EQ(capability->closes, 1);
  }
}

TEST(RemoteEncryptedEventMediaControllerTest, APlaybackEndsAsItsCapabilityDoes) {
  // It runs out: the expiry check notices within its interval, or at once when the application
  // comes back to the front.
  for (const bool resumed : {false, true}) {
    Rig rig;
    ASSERT_NE(rig.open('A'), nullptr);
    // A shared copy keeps the capability alive after the controller lets go of it, so its close
    // count can still be read below.
    const auto capability = rig.port->capabilities.back();
    capability->remaining = 0ms;
    // A second call on a controller already started stands for the return to the front.
    if (resumed) rig.controller->startForeground();
    ASSERT_TRUE(processUntil([&] { return rig.state().phase == RemoteEncryptedEventMediaPhase::failure; }));
    EXPECT_EQ(rig.state().statusMessage, QString::fromLatin1(kRemotePlaybackInvalid));
    EXPECT_EQ(rig.state().playback, nullptr);
    EXPECT_EQ(rig.state().clips.size(), 2u);
    // Exactly one close: running out must release the capability, and must not do so twice.
    EXPECT_EQ(capability->closes, 1);
  }
  // Revoked: the access message and an empty list.
  {
    Rig rig;
    ASSERT_NE(rig.open('B'), nullptr);
    // Settles the reason without calling `close()` and leaves 600 s of lifetime, so the controller
    // can only learn of this end from the capability's closed state, not from the expiry check.
    rig.port->capabilities.back()->end(RemoteEncryptedPlaybackClosure::revoked);
    ASSERT_TRUE(processUntil([&] { return rig.state().phase == RemoteEncryptedEventMediaPhase::failure; }));
    EXPECT_EQ(rig.state().statusMessage, QString::fromLatin1(kRemoteMediaAccessLost));
    EXPECT_TRUE(rig.state().clips.empty());
  }
  // Released by the viewer: ready again, the list kept, no message.
  {
    Rig rig;
    const RemoteEncryptedEventPlaybackViewPtr view = rig.open('A');
    ASSERT_NE(view, nullptr);
    // The view itself is handed back to say which playback is to end.
    waitForTask(rig.controller->releasePlayback(view));
    EXPECT_EQ(rig.state().phase, RemoteEncryptedEventMediaPhase::ready);
    EXPECT_FALSE(rig.state().statusMessage.has_value());
    EXPECT_EQ(rig.state().clips.size(), 2u);
    EXPECT_EQ(rig.port->capabilities.back()->closes, 1);
  }
}

}  // namespace
}  // namespace qf
