// Cloud clip figures in one run: from tapping "Request secure playback" on a 10 s cloud clip in the
// Events page's encrypted Space clips to the first decoded picture of its playback screen (a fresh
// grant, the whole container downloaded, verified and decrypted, served on loopback and opened by
// libmpv until duration and picture size are known), beside opening the same clip from the local
// library in the saved media viewer to its first picture. One owner installation and its camera
// over the local service on loopback TLS; null video and audio outputs; the offscreen platform
// unless another is set. The tap's limit is the local open of the same clip, measured in the same
// iteration (limit_ms); ratio_to_local_open is the tap's time over it.
#include "media/cloud_playback/remote_media_rig.h"
#include "presentation/applock/protected_navigator.h"
#include "presentation/cloud_clips/remote_encrypted_clip_playback_screen.h"
#include "presentation/cloud_clips/remote_encrypted_event_media_controller.h"
#include "presentation/cloud_clips/remote_encrypted_event_media_section.h"
#include "presentation/events/local_media_library_controller.h"
#include "presentation/events/saved_media_rig.h"
#include "presentation/events/saved_media_viewer_controller.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QPushButton>

#include <benchmark/benchmark.h>

namespace qf {
namespace {

using namespace std::chrono_literals;

const SavedClipPlayerOptions kSilentOutputs{QStringLiteral("null"), QStringLiteral("null")};

// The owner, its camera and this device as viewer, with one shared 10 s clip, reused outside gtest.
class BenchRig : public testing::RemoteEncryptedMediaRig {
 public:
  void TestBody() override {}
  void start() {
    recordClip(10'000);
    SetUp();
    (void)waitForTask(port_->listAuthorizedClips(spaceId_));
    shareClip(*recordedClip_);
  }
  void stop() {
    TearDown();
    forgetClip();
  }
  std::unique_ptr<QuillfenceRemoteEncryptedEventMediaPort> takePort() { return std::move(port_); }
  const QString &cameraId() const { return cameraId_; }
  const QString &spaceId() const { return spaceId_; }
  const QByteArray &clip() const { return *recordedClip_; }
  bool cacheEmpty() const { return cachedFiles().isEmpty(); }
};

BenchRig *rigInstance = nullptr;

BenchRig &rig() {
  if (!rigInstance) {
    rigInstance = new BenchRig;
    rigInstance->start();
  }
  return *rigInstance;
}

// The same clip in a local library of its own, opened in the saved media viewer to its first picture.
struct LocalOpen {
  explicit LocalOpen(const QByteArray &clip)
      : media(dir.filePath(QStringLiteral("quillfence-media-v1"))),
        item((waitForTask(media.library().reconcile()),
              testing::captureInto(media, {clip, MediaLibraryKind::clip, QStringLiteral("mp4"),
                                           QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC),
                                           QStringLiteral("camera-1"), MediaLibraryTrigger::motion, 10s}))),
        library(media.library()) {
    waitForTask(library.refresh());
    options.createPlayer = [](const QUrl &uri) { return createSavedClipPlayer(uri, kSilentOutputs); };
    options.videoSurface = false;
  }
  ~LocalOpen() { library.dispose(); }

  // Milliseconds to the first picture; negative when the clip did not open.
  double openMs() {
    QElapsedTimer clock;
    clock.start();
    SavedMediaViewerController viewer(item.id(), &library, options);
    viewer.start();
    const bool opened = testing::processUntil(
        [&] { return !viewer.state().loading && viewer.player() && viewer.player()->isInitialized(); }, 30s);
    const double ms = clock.nsecsElapsed() / 1e6;
    const bool failed = !opened || viewer.state().failure;
    viewer.close();
    testing::processUntil([&] { return media.library().readLeaseCount(item.id()) == 0; }, 10s);
    return failed ? -1 : ms;
  }

  QTemporaryDir dir;
  testing::MediaLibraryFixture media;
  MediaLibraryItem item;
  LocalMediaLibraryController library;
  SavedMediaViewerOptions options;
};

void BM_TapCloudClipToFirstPicture(benchmark::State &state) {
  BenchRig &bench = rig();
  LocalOpen local(bench.clip());
  double tapMs = 0;
  double limitMs = 0;
  RemoteEncryptedEventMediaController controller(bench.takePort());
  RemoteEncryptedEventMediaSection *section = nullptr;
  ProtectedNavigator navigator(QStringLiteral("events"), [&](ProtectedNavigator &) {
    section = new RemoteEncryptedEventMediaSection(&controller, {{bench.cameraId(), QStringLiteral("Porch")}}, nullptr,
                                                   kSilentOutputs);
    return section;
  });
  // Laid out as shown, without a window on the platform.
  navigator.setAttribute(Qt::WA_DontShowOnScreen);
  navigator.resize(1100, 800);
  navigator.show();
  controller.startForeground();
  waitForTask(controller.configure(bench.spaceId()));
  if (controller.state().clips.size() != 1) state.SkipWithError("the shared clip is not listed");
  for (auto _ : state) {
    auto *open = section->findChild<QPushButton *>(QStringLiteral("open-remote-encrypted-clip-0"));
    if (!open || !open->isEnabled()) {
      state.SkipWithError("no clip to tap");
      break;
    }
    QElapsedTimer clock;
    clock.start();
    open->click();
    RemoteEncryptedClipPlaybackScreen *screen = nullptr;
    const bool opened = testing::processUntil(
        [&] {
          screen = navigator.findChild<RemoteEncryptedClipPlaybackScreen *>();
          return screen && ((screen->player() && screen->player()->isInitialized()) || screen->message());
        },
        60s);
    if (!opened || screen->message()) {
      state.SkipWithError("the cloud clip did not open");
      break;
    }
    tapMs += clock.nsecsElapsed() / 1e6;
    state.PauseTiming();
    limitMs += local.openMs();
    navigator.goBack();
    testing::processUntil(
        [&] {
          return controller.state().phase == RemoteEncryptedEventMediaPhase::ready && bench.cacheEmpty() &&
                 !navigator.findChild<RemoteEncryptedClipPlaybackScreen *>();
        },
        30s);
    state.ResumeTiming();
  }
  state.counters["clip_bytes"] = static_cast<double>(bench.clip().size());
  state.counters["limit_ms"] = limitMs / static_cast<double>(state.iterations());
  state.counters["ratio_to_local_open"] = tapMs / limitMs;
  waitForTask(controller.close());
  // The closed screens' players and video go before the page does.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
BENCHMARK(BM_TapCloudClipToFirstPicture)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_OpenSameClipFromLocalLibrary(benchmark::State &state) {
  BenchRig &bench = rig();
  LocalOpen local(bench.clip());
  for (auto _ : state) {
    const double ms = local.openMs();
    if (ms < 0) {
      state.SkipWithError("the local clip did not open");
      break;
    }
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["clip_bytes"] = static_cast<double>(bench.clip().size());
}
BENCHMARK(BM_OpenSameClipFromLocalLibrary)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace
}  // namespace qf

int main(int argc, char **argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  qf::initializeSavedClipPlayback();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (qf::rigInstance) {
    qf::rigInstance->stop();
    delete qf::rigInstance;
  }
  return 0;
}
