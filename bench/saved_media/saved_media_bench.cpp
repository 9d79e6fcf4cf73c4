// Saved media figures in one run: showing the first 50 items of a 5,000-item library on the Events
// page (the controller's read and filter and the section's widgets, laid out), beside reading the
// manifest alone; and opening a 10 s clip in the saved media viewer until its player has decoded the
// first picture (duration and picture size known), with null video and audio outputs. Runs on the
// offscreen platform unless another is set. Same-run limits, measured in the same iteration: showing
// the first 50 against reading the manifest alone (ratio_to_manifest_read), and opening the clip
// against libmpv opening the same plaintext MP4 straight from a file, with no library, decryption or
// playback server (ratio_to_plain_file_open). Ratios are the path's time over the limit's.
#include "presentation/events/local_media_library_controller.h"
#include "presentation/events/saved_media_library_section.h"
#include "presentation/events/saved_media_viewer_controller.h"
#include "media/playback/libmpv_saved_clip_player.h"
#include "presentation/events/saved_media_rig.h"
#include "support/test_helpers.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/channel/media_recorder.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>

#include <benchmark/benchmark.h>

namespace qf {
namespace {

using namespace std::chrono_literals;

constexpr int kLibraryItems = 5000;

// One library of 5,000 snapshots for the whole run, reconciled once (encrypted in one pass).
testing::MediaLibraryFixture &largeLibrary() {
  static QTemporaryDir dir;
  static testing::MediaLibraryFixture *media = [] {
    auto *fixture = new testing::MediaLibraryFixture(dir.filePath(QStringLiteral("quillfence-media-v1")));
    testing::writeLegacySnapshots(*fixture, kLibraryItems, QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC),
                                  {QStringLiteral("camera-1"), QStringLiteral("camera-2")});
    waitForTask(fixture->library().reconcile());
    return fixture;
  }();
  return *media;
}

void BM_ManifestRead5000(benchmark::State &state) {
  LocalMediaLibrary &library = largeLibrary().library();
  for (auto _ : state) {
    const QList<MediaLibraryItem> items = waitForTask(library.listItems());
    if (items.size() != kLibraryItems) state.SkipWithError("unexpected item count");
    benchmark::DoNotOptimize(items.size());
  }
  state.counters["items"] = kLibraryItems;
}
BENCHMARK(BM_ManifestRead5000)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_ShowFirst50Of5000(benchmark::State &state) {
  LocalMediaLibrary &library = largeLibrary().library();
  double shownSeconds = 0;
  double limitSeconds = 0;
  for (auto _ : state) {
    QElapsedTimer clock;
    clock.start();
    LocalMediaLibraryController controller(library);
    QWidget window;
    window.resize(1100, 900);
    auto *section = new SavedMediaLibrarySection(
        &controller, {{QStringLiteral("camera-1"), QStringLiteral("Porch")}}, [](const QString &) {}, &window);
    section->resize(1100, 900);
    window.show();
    waitForTask(controller.refresh());
    QApplication::processEvents();
    if (controller.state().visibleItems.size() != LocalMediaLibraryController::kPageStep) {
      state.SkipWithError("first page not shown");
    }
    shownSeconds += clock.nsecsElapsed() / 1e9;
    state.PauseTiming();
    controller.dispose();
    clock.restart();
    if (waitForTask(library.listItems()).size() != kLibraryItems) state.SkipWithError("unexpected item count");
    limitSeconds += clock.nsecsElapsed() / 1e9;
    state.ResumeTiming();
  }
  state.counters["shown"] = LocalMediaLibraryController::kPageStep;
  state.counters["limit_ms"] = 1000.0 * limitSeconds / static_cast<double>(state.iterations());
  state.counters["ratio_to_manifest_read"] = shownSeconds / limitSeconds;
}
BENCHMARK(BM_ShowFirst50Of5000)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// About `milliseconds` of the engine's test picture (320x240, 30 fps) recorded into an MP4.
QByteArray recordedClip(int milliseconds) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("clip.mp4"));
  GstWebRtcEngine engine({GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false});
  WebRTC webrtc(engine);
  MediaStreamPtr stream =
      waitForTask(MediaDeviceNative::getUserMedia(webrtc, testing::captureConstraints(320, 240, 30, false)));
  MediaRecorder recorder(webrtc);
  waitForTask(recorder.start(path, stream->getVideoTracks().front()));
  testing::processUntil([] { return false; }, std::chrono::milliseconds(milliseconds));
  (void)waitForTask(recorder.stop());
  waitForTask(stream->dispose());
  QFile file(path);
  file.open(QIODevice::ReadOnly);
  return file.readAll();
}

// Milliseconds for libmpv to open a plaintext file to its first picture; negative when it did not.
double plainFileOpenMs(const QString &path) {
  QElapsedTimer clock;
  clock.start();
  LibmpvSavedClipPlayer player(QUrl::fromLocalFile(path), {QStringLiteral("null"), QStringLiteral("null")});
  bool opened = true;
  try {
    waitForTask(player.initialize());
  } catch (...) {
    opened = false;
  }
  const double ms = clock.nsecsElapsed() / 1e6;
  waitForTask(player.dispose());
  return opened && player.isInitialized() ? ms : -1;
}

void BM_OpenTenSecondClipToFirstPicture(benchmark::State &state) {
  QTemporaryDir dir;
  testing::MediaLibraryFixture media(dir.filePath(QStringLiteral("quillfence-media-v1")));
  waitForTask(media.library().reconcile());
  const QByteArray clip = recordedClip(10'000);
  const QString plainPath = dir.filePath(QStringLiteral("plain.mp4"));
  {
    QFile plain(plainPath);
    if (!plain.open(QIODevice::WriteOnly) || plain.write(clip) != clip.size()) state.SkipWithError("no plain file");
  }
  const MediaLibraryItem item =
      testing::captureInto(media, {clip, MediaLibraryKind::clip, QStringLiteral("mp4"),
                                   QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC),
                                   QStringLiteral("camera-1"), MediaLibraryTrigger::manual, 10s});
  LocalMediaLibraryController library(media.library());
  waitForTask(library.refresh());
  SavedMediaViewerOptions options;
  options.createPlayer = [](const QUrl &uri) {
    return createSavedClipPlayer(uri, {QStringLiteral("null"), QStringLiteral("null")});
  };
  options.videoSurface = false;
  double openSeconds = 0;
  double limitSeconds = 0;
  for (auto _ : state) {
    QElapsedTimer clock;
    clock.start();
    SavedMediaViewerController viewer(item.id(), &library, options);
    viewer.start();
    const bool opened = testing::processUntil(
        [&] { return !viewer.state().loading && viewer.player() && viewer.player()->isInitialized(); }, 30s);
    if (!opened || viewer.state().failure) state.SkipWithError("clip did not open");
    openSeconds += clock.nsecsElapsed() / 1e9;
    state.PauseTiming();
    viewer.close();
    testing::processUntil([&] { return media.library().readLeaseCount(item.id()) == 0; }, 10s);
    limitSeconds += plainFileOpenMs(plainPath) / 1000.0;
    state.ResumeTiming();
  }
  state.counters["limit_ms"] = 1000.0 * limitSeconds / static_cast<double>(state.iterations());
  state.counters["ratio_to_plain_file_open"] = openSeconds / limitSeconds;
}
BENCHMARK(BM_OpenTenSecondClipToFirstPicture)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace qf

int main(int argc, char **argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  qf::initializeSavedClipPlayback();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
