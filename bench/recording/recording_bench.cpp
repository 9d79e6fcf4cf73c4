// Recording 1280x720 at 30 frames/s from the engine's test pattern, in one run: the process CPU of
// recording alone (the engine's recorder writing 10-second clips), the CPU of the same recording
// when each clip is then validated, encrypted and committed to the media library through the motion
// clip recorder and store, the time from the end of a 10-second clip (its native stop done) to its
// commit, and beside it the time of a plain durable copy of the same bytes. Ratios, the path over its
// same-run limit: the commit's time over the plain durable copy's, measured in the same iteration
// (ratio_to_plain_copy), and the recording-with-commit CPU over recording alone's, measured just
// before in the same run (ratio_to_recording_alone, printed when both ran).
#include "core/async/wait_for_task.h"
#include "media/recording/motion_event_clip_recorder.h"
#include "media/recording/webrtc_motion_event_clip_native_adapter.h"
#include "storage/capture/local_media_library_motion_clip_store.h"
#include "support/media_library_fixture.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/channel/media_recorder.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <memory>

namespace {

using namespace qf;
using namespace std::chrono_literals;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFrameRate = 30;
constexpr auto kClip = 10s;

struct RecordingContext {
  GstWebRtcEngine engine{{GstWebRtcEngineConfiguration::CaptureSource::testPatterns, false}};
  WebRTC webrtc{engine};
  MediaStreamPtr stream;
};

RecordingContext &recordingContext() {
  static RecordingContext instance;
  if (!instance.stream) {
    instance.stream = waitForTask(MediaDeviceNative::getUserMedia(
        instance.webrtc, testing::captureConstraints(kWidth, kHeight, kFrameRate, false)));
  }
  return instance;
}

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

void runLoopFor(std::chrono::milliseconds span) {
  QEventLoop loop;
  QTimer::singleShot(span, &loop, &QEventLoop::quit);
  loop.exec();
}

bool runLoopUntil(const std::function<bool()> &done, std::chrono::milliseconds bound) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!done()) {
    if (elapsed.elapsed() > bound.count()) return false;
    runLoopFor(5ms);
  }
  return true;
}

// A copy of `source` to `target`, written and flushed to the disk.
void durableCopy(const QString &source, const QString &target) {
  QFile in(source);
  in.open(QIODevice::ReadOnly);
  QFile out(target);
  out.open(QIODevice::WriteOnly | QIODevice::Truncate);
  while (!in.atEnd()) out.write(in.read(1 << 20));
  out.flush();
  ::fsync(out.handle());
}

// Recording alone's CPU share in this run, once measured.
double &recordingAloneCpuShare() {
  static double share = 0;
  return share;
}

void BM_Record720p30Alone(benchmark::State &state) {
  auto &context = recordingContext();
  QTemporaryDir dir;
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    MediaRecorder recorder(context.webrtc);
    // The recorder creates its clip file itself and never over an existing one.
    const QString clip = dir.filePath(QStringLiteral("alone.mp4"));
    QFile::remove(clip);
    QElapsedTimer clock;
    const double before = processCpuSeconds();
    clock.start();
    waitForTask(recorder.start(clip, context.stream->getVideoTracks()[0]));
    runLoopFor(kClip);
    waitForTask(recorder.stop());
    cpu += processCpuSeconds() - before;
    wall += clock.nsecsElapsed() / 1e9;
  }
  state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / wall;
  recordingAloneCpuShare() = cpu / wall;
}

void BM_Record720p30WithEncryptedCommit(benchmark::State &state) {
  auto &context = recordingContext();
  QTemporaryDir dir;
  testing::MediaLibraryFixture media(dir.filePath(QStringLiteral("quillfence-media-v1")));
  waitForTask(media.library().reconcile());
  WebRtcMotionEventClipNativeAdapter adapter(context.webrtc);
  LocalMediaLibraryMotionClipStore store(&media.library(), &media.fileSystem(), QStringLiteral("camera-1"));
  const QString copySource = dir.filePath(QStringLiteral("finalized.mp4"));

  QElapsedTimer sinceFinalized;
  std::optional<MediaLibraryItem> saved;
  QString failure;
  MotionEventClipRecorder::Callbacks callbacks;
  MediaStreamPtr stream = context.stream;
  callbacks.readCurrentStream = [stream]() { return stream; };
  callbacks.isCurrentStream = [stream](const MediaStreamPtr &candidate) { return candidate == stream; };
  callbacks.onSaved = [&](MediaLibraryItem item) -> QCoro::Task<> {
    saved = item;
    co_return;
  };
  callbacks.onFailure = [&](MotionEventClipException error) -> QCoro::Task<> {
    failure = error.message();
    co_return;
  };
  const QString staging = media.path(QStringLiteral("staging"));
  callbacks.onFinalizedBeforeCommit = [&, staging, copySource]() -> QCoro::Task<> {
    // Keep the finalized bytes for the plain copy, then start the clock of the commit.
    const QStringList names = QDir(staging).entryList(QDir::Files);
    QFile::remove(copySource);
    if (!names.isEmpty()) QFile::copy(staging + QLatin1Char('/') + names.first(), copySource);
    sinceFinalized.start();
    co_return;
  };
  auto recorder = std::make_shared<MotionEventClipRecorder>(std::move(callbacks), &adapter, &store, kClip);

  double cpu = 0;
  double wall = 0;
  double commitMs = 0;
  double copyMs = 0;
  for (auto _ : state) {
    saved.reset();
    QElapsedTimer clock;
    const double before = processCpuSeconds();
    clock.start();
    waitForTask(recorder->trigger(QDateTime::currentDateTimeUtc()));
    if (!runLoopUntil([&] { return saved.has_value() || !failure.isEmpty(); }, 60s) || !saved) {
      state.SkipWithError("the clip was not committed");
      break;
    }
    commitMs += sinceFinalized.nsecsElapsed() / 1e6;
    cpu += processCpuSeconds() - before;
    wall += clock.nsecsElapsed() / 1e9;

    // The same bytes, copied plainly and durably.
    state.PauseTiming();
    QElapsedTimer copyClock;
    copyClock.start();
    durableCopy(copySource, dir.filePath(QStringLiteral("copy.mp4")));
    copyMs += copyClock.nsecsElapsed() / 1e6;
    state.ResumeTiming();
  }
  waitForTask(recorder->close());
  waitForTask(media.library().quiesce());
  waitForTask(media.protector().close());
  const double n = static_cast<double>(state.iterations());
  state.counters["cpu_percent_of_one_core"] = wall > 0 ? 100.0 * cpu / wall : 0;
  state.counters["clip_end_to_commit_ms"] = n > 0 ? commitMs / n : 0;
  state.counters["plain_copy_ms"] = n > 0 ? copyMs / n : 0;
  state.counters["clip_bytes"] = saved ? static_cast<double>(saved->byteLength()) : 0;
  if (copyMs > 0) state.counters["ratio_to_plain_copy"] = commitMs / copyMs;
  if (wall > 0 && recordingAloneCpuShare() > 0) {
    state.counters["ratio_to_recording_alone"] = cpu / wall / recordingAloneCpuShare();
  }
}

BENCHMARK(BM_Record720p30Alone)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Record720p30WithEncryptedCommit)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
