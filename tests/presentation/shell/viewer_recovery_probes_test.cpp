// The shell's probes for saved live sessions: three intents searched in order per camera, two cameras
// at a time, answers cached per revision, a touch discarding an answer in flight, a failed probe
// keeping the card it had, and no account view clearing every card.
#include "presentation/shell/viewer_recovery_probes.h"

#include "security/camera/viewer_live_session_attempt.h"
#include "shell_rig.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <map>

namespace qf {
namespace {

using testing::FakeAccountSnapshot;

// Intents are compared whole. This one and kPreempting differ only in the last flag, so a search
// that ignored the flag would give cam-b the wrong intent below.
const ViewerRecoveryIntent kPlain{LiveViewerPriority::primary, ViewerLiveSessionMode::focused, false};
const ViewerRecoveryIntent kPreempting{LiveViewerPriority::primary, ViewerLiveSessionMode::focused, true};
const ViewerRecoveryIntent kMonitor{LiveViewerPriority::background, ViewerLiveSessionMode::monitor, false};

// Answers per camera and intent; each probe can be held, and the concurrency is measured.
class ProbedPorts final : public LiveViewPorts {
 public:
  QCoro::Task<std::unique_ptr<LiveSessionResource>> createViewerCaptureService(const PairCredential &) override {
    co_return std::unique_ptr<LiveSessionResource>();
  }
  std::unique_ptr<LiveSessionResource> createLivePeerController(const PairCredential &) override { return nullptr; }
  QWidget *createPairedLiveViewPage(PairedLiveViewHandOver) override { return nullptr; }
  QCoro::Task<std::unique_ptr<DurableViewerSession>> createDurableViewerSession(DurableViewerSessionRequest) override {
    co_return std::unique_ptr<DurableViewerSession>();
  }
  QWidget *createDurableLiveViewPage(DurableLiveViewHandOver) override { return nullptr; }
  QWidget *createMonitorWallPage(MonitorWallHandOver) override { return nullptr; }
  QCoro::Task<std::optional<ViewerRecoveryIntent>> findViewerLiveSessionRecovery(QString, QString) override {
    co_return std::nullopt;
  }
  // Each call stands for one camera and one intent, so a camera with nothing saved adds an entry
  // to asked for every intent tried, while a hit on the first intent adds just one.
  QCoro::Task<bool> hasViewerLiveSessionRecovery(QString cameraId, QString, ViewerRecoveryIntent intent) override {
    ++running;
    peak = std::max(peak, running);
    asked.push_back(cameraId);
    // With hold empty the answer comes without suspending. With hold set, every probe that has
    // started stays counted in running until the test lets it go, which makes the concurrency
    // visible.
    if (hold) {
      // The task is taken out before waiting and hold is not read again after it, because the
      // touch test empties hold straight after succeeding it.
      auto waiting = hold->result();
      co_await std::move(waiting);
    }
    // Counted down before the throws below, so a failing probe does not stay in running and push
    // up peak.
    --running;
    if (failing.contains(cameraId)) throw std::runtime_error("keychain locked");
    // Only the plain intent mismatches, so the search can still find the camera under a later one.
    // For cam-d, saved as kMonitor, kPlain throws, kPreempting answers false and kMonitor answers
    // true.
    if (mismatched.contains(cameraId) && intent == kPlain) {
      throw ViewerLiveSessionAttemptException("live_session_request_mismatch");
    }
    const auto found = saved.find(cameraId);
    co_return found != saved.end() && found->second == intent;
  }

  // Holds at most one saved intent per camera; a camera that is absent here answers false to every
  // intent.
  std::map<QString, ViewerRecoveryIntent> saved;
  QSet<QString> failing;
  QSet<QString> mismatched;
  std::optional<SharedOperation<>> hold;
  std::vector<QString> asked;
  int running = 0;
  int peak = 0;
};

AccountSpaceCameraView camera(const QString &id, qint64 revision = 1) {
  AccountSpaceCameraView view;
  view.id = id;
  view.name = id;
  view.revision = revision;
  return view;
}

class ViewerRecoveryProbesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    account.view = true;
    account.withCameras = true;
    // Five cameras, so a limit of two at a time leaves some waiting. Their order matters to the
    // first test, which reaches cam-e as index 4.
    for (const char *id : {"cam-a", "cam-b", "cam-c", "cam-d", "cam-e"}) account.spaceCameras.push_back(camera(id));
  }
  void refresh() { waitForTask(probes.refresh()); }

  FakeAccountSnapshot account;
  ProbedPorts ports;
  bool routeRunning = false;
  // Declared after account, ports and routeRunning, which it reaches by pointer or through this,
  // so it is destroyed before them. The route callback reads the flag at each call, which lets a
  // test flip it between refreshes.
  ShellViewerRecoveryProbes probes{&account, &ports, [this] { return routeRunning; }, [] { return true; }};
};

TEST_F(ViewerRecoveryProbesTest, EachIntentIsSearchedInOrderTwoCamerasAtATime) {
  ports.saved = {
      {QStringLiteral("cam-b"), kPreempting}, {QStringLiteral("cam-d"), kMonitor}, {QStringLiteral("cam-e"), kPlain}};
  ports.mismatched.insert(QStringLiteral("cam-d"));
  refresh();
  EXPECT_EQ(probes.cameraIds(),
            (QSet<QString>{QStringLiteral("cam-b"), QStringLiteral("cam-d"), QStringLiteral("cam-e")}));
  EXPECT_EQ(probes.intents().value(QStringLiteral("cam-b")), kPreempting);
  EXPECT_EQ(probes.intents().value(QStringLiteral("cam-d")), kMonitor) << "a mismatch looks on";
  // Cached per revision: nothing is asked again until a revision changes.
  const std::size_t asked = ports.asked.size();
  refresh();
  EXPECT_EQ(ports.asked.size(), asked);
  // Index 4 is cam-e. It is saved as kPlain, so its new search ends at the first intent and adds
  // exactly one entry, and the four cameras with unchanged revisions add none.
  account.spaceCameras[4].revision = 2;
  refresh();
  EXPECT_EQ(std::vector<QString>(ports.asked.begin() + static_cast<long>(asked), ports.asked.end()),
            std::vector<QString>{QStringLiteral("cam-e")});
}

TEST_F(ViewerRecoveryProbesTest, AFailedProbeKeepsTheCardItHadAndAddsNone) {
  ports.saved = {{QStringLiteral("cam-a"), kPlain}};
  refresh();
  ASSERT_TRUE(probes.cameraIds().contains(QStringLiteral("cam-a")));
  // cam-a has a card from the first refresh and cam-b never had one, so one failing refresh checks
  // both that a card is kept and that none is added.
  ports.failing = {QStringLiteral("cam-a"), QStringLiteral("cam-b")};
  // With nothing saved any more, cam-a's card can only survive because its probe failed, not
  // because a new answer confirmed it.
  ports.saved.clear();
  // Without new revisions the cached answers would be used and the failing probes would never run.
  for (auto &view : account.spaceCameras) view.revision = 5;
  refresh();
  EXPECT_EQ(probes.cameraIds(), QSet<QString>{QStringLiteral("cam-a")});
}

TEST_F(ViewerRecoveryProbesTest, ATouchDuringAProbeDiscardsItsAnswer) {
  ports.saved = {{QStringLiteral("cam-a"), kPlain}};
  ports.hold = SharedOperation<>();
  // Started without waiting for it: the refresh cannot finish while hold is set, and the test has
  // to act in between.
  auto refreshing = SharedOperation<>::start([this] { return probes.refresh(); });
  ASSERT_TRUE(testing::processUntil([&] { return ports.running == 2; }));
  // One more round of events gives a third probe the chance to start if the limit did not hold.
  QCoreApplication::processEvents();
  EXPECT_EQ(ports.running, 2) << "two cameras at a time";
  probes.touch(QStringLiteral("space-1"), QStringLiteral("cam-a"));
  ports.hold->succeed();
  // Emptied so that the probe repeated after the touch answers at once instead of looking for the
  // old hold.
  ports.hold.reset();
  waitForTask(refreshing.result());
  EXPECT_EQ(ports.peak, 2);
  // The touched camera was asked again after the refresh that held its stale answer.
  ASSERT_TRUE(testing::processUntil([&] { return probes.cameraIds().contains(QStringLiteral("cam-a")); }));
  // A hit on kPlain costs one entry, so two entries for cam-a mean that it was searched a second
  // time.
  EXPECT_GE(std::count(ports.asked.begin(), ports.asked.end(), QStringLiteral("cam-a")), 2);
}

TEST_F(ViewerRecoveryProbesTest, NothingIsProbedDuringALiveRouteAndNoViewClearsTheCards) {
  ports.saved = {{QStringLiteral("cam-c"), kPlain}};
  routeRunning = true;
  refresh();
  EXPECT_TRUE(ports.asked.empty());
  routeRunning = false;
  refresh();
  EXPECT_EQ(probes.cameraIds(), QSet<QString>{QStringLiteral("cam-c")});
  // The cameras stay in the account's list, so the cleared cards come from the missing view alone.
  account.view = false;
  refresh();
  EXPECT_TRUE(probes.cameraIds().isEmpty());
}

}  // namespace
}  // namespace qf
