// The live view's drawing path: every frame is handed to a 1280x720 live video surface (as the live
// view does) and painted on the widget platform in use (offscreen unless QT_QPA_PLATFORM says
// otherwise). At 720p the frames are real decoded video: a camera sends the engine's test pattern on
// loopback at 30 frames per second. The engine's H.264 level (3.1) carries at most 1280x720, so at
// 1080p the frames are paced pictures in the renderer's format, every 1/30 s. Reported per configuration:
// the drawing CPU as a share of one core (the UI thread's time handing over and painting frames plus
// all the time of the threads Qt's drawing hands work to: its pooled threads, which scale and convert
// images in parts), the time
// one paint takes, and the delay the drawing adds after the renderer's frame is ready (frame
// delivered to the renderer's signal -> paint finished), as median and 95th percentile. The baseline,
// measured in the same iteration, is the bare minimum a window must do with those frames: as many smooth
// scaled draws of the latest frame into a 1280x720 picture as the surface painted, with one QPainter
// and nothing else, of the same part of the frame the surface shows (the centre half when zoomed twice);
// `ratio_to_baseline` is the drawing CPU over the baseline's.
#include "bench/support/live_video_measurement.h"
#include "core/async/wait_for_task.h"
#include "presentation/live_view/live_video_surface.h"
#include "support/webrtc_loopback_peers.h"
#include "webrtc/channel/rtc_video_renderer.h"
#include "webrtc/channel/webrtc.h"
#include "webrtc/engine/gst_webrtc_engine.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QEvent>
#include <QPainter>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <ctime>
#include <functional>
#include <string>
#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace qf;
using namespace qf::bench;
using testing::captureConstraints;
using testing::LoopbackPeers;
using testing::waitUntil;

constexpr int kFrameRate = 30;
constexpr int kTimeoutMs = 60000;
constexpr int kWindowMs = 10000;

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// CPU seconds of this process's Qt pool threads (named "Thread (pooled)"), read from /proc.
double qtPoolThreadsCpuSeconds() {
  double total = 0;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile stat(tasks.filePath(task + QStringLiteral("/stat")));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray line = stat.readAll();
    const qsizetype open = line.indexOf('(');
    const qsizetype close = line.lastIndexOf(')');
    if (open < 0 || close < open || line.mid(open + 1, close - open - 1) != "Thread (pooled)") continue;
    // After the name: state, then fields 4.. ; utime and stime are fields 14 and 15.
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    if (fields.size() > 12) total += (fields[11].toDouble() + fields[12].toDouble()) / ticks;
  }
  return total;
}

GstWebRtcEngineConfiguration drawingEngineConfiguration() {
  GstWebRtcEngineConfiguration configuration;
  configuration.captureSource = GstWebRtcEngineConfiguration::CaptureSource::testPatterns;
  configuration.audioOutput = false;
  return configuration;
}

struct DrawingContext {
  GstWebRtcEngine engine{drawingEngineConfiguration()};
  WebRTC webrtc{engine};
};

DrawingContext &drawingContext() {
  static DrawingContext instance;
  return instance;
}

// Paints the surface inside its own paint event, so that the paint is timed and its end is known.
class TimedPaint : public QObject {
 public:
  bool measuring = false;
  std::optional<qint64> frameReadyUs;  // when the latest undrawn frame reached the UI thread
  QElapsedTimer clock;
  double drawingCpu = 0;  // thread CPU seconds in hand-over and paint
  std::vector<double> paintMs;
  std::vector<double> addedDelayMs;
  int painted = 0;

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() != QEvent::Paint || !measuring) return false;
    const double cpuBefore = threadCpuSeconds();
    const qint64 start = clock.nsecsElapsed();
    static_cast<QWidget *>(watched)->removeEventFilter(this);
    QCoreApplication::sendEvent(watched, event);
    watched->installEventFilter(this);
    const qint64 end = clock.nsecsElapsed();
    drawingCpu += threadCpuSeconds() - cpuBefore;
    paintMs.push_back((end - start) / 1e6);
    if (frameReadyUs) addedDelayMs.push_back((end / 1000 - *frameReadyUs) / 1000.0);
    frameReadyUs.reset();
    ++painted;
    return true;
  }
};

// CPU seconds (this thread and Qt's pool threads) of `count` bare smooth draws at 1280x720 of the
// part of `frame` a surface zoomed `zoom` times about its centre shows.
double bareDrawingCpuSeconds(const QImage &frame, int count, double zoom) {
  QImage target(1280, 720, QImage::Format_RGB32);
  const QSizeF shown(frame.width() / zoom, frame.height() / zoom);
  const QRectF source(QPointF((frame.width() - shown.width()) / 2, (frame.height() - shown.height()) / 2), shown);
  const double poolBefore = qtPoolThreadsCpuSeconds();
  const double before = threadCpuSeconds();
  for (int index = 0; index < count; ++index) {
    QPainter painter(&target);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(target.rect()), frame, source);
  }
  return threadCpuSeconds() - before + qtPoolThreadsCpuSeconds() - poolBefore;
}

// Measures the surface while `deliver` hands it frames; `frames` counts the frames delivered and
// `latestFrame` gives the picture the baseline draws.
void measureDrawing(benchmark::State &state, LiveVideoSurface &surface, TimedPaint &timing, const int &frames,
                    const std::function<int()> &frameWidth, const std::function<QImage()> &latestFrame, double zoom) {
  for (auto _ : state) {
    const int framesBefore = frames;
    const double poolCpuBefore = qtPoolThreadsCpuSeconds();
    timing.measuring = true;
    QElapsedTimer window;
    window.start();
    waitUntil([] { return false; }, kWindowMs);
    timing.measuring = false;
    const double seconds = window.nsecsElapsed() / 1e9;
    const double poolCpu = qtPoolThreadsCpuSeconds() - poolCpuBefore;
    state.SetIterationTime(seconds);
    state.counters["frames_per_second"] = (frames - framesBefore) / seconds;
    state.counters["paints_per_second"] = timing.painted / seconds;
    state.counters["drawing_cpu_percent_of_one_core"] = 100.0 * (timing.drawingCpu + poolCpu) / seconds;
    state.counters["ui_thread_drawing_cpu_percent"] = 100.0 * timing.drawingCpu / seconds;
    state.counters["qt_pool_threads_cpu_percent"] = 100.0 * poolCpu / seconds;
    state.counters["paint_ms_median"] = percentile(timing.paintMs, 0.5);
    state.counters["paint_ms_p95"] = percentile(timing.paintMs, 0.95);
    state.counters["added_delay_ms_median"] = percentile(timing.addedDelayMs, 0.5);
    state.counters["added_delay_ms_p95"] = percentile(timing.addedDelayMs, 0.95);
    state.counters["frame_width"] = frameWidth();
    const QImage frame = latestFrame();
    if (!frame.isNull() && timing.painted > 0) {
      const double baseline = bareDrawingCpuSeconds(frame, timing.painted, zoom);
      state.counters["baseline_cpu_percent_of_one_core"] = 100.0 * baseline / seconds;
      state.counters["ratio_to_baseline"] = (timing.drawingCpu + poolCpu) / baseline;
    }
  }
  surface.removeEventFilter(&timing);
}

struct DrawingSurface {
  LiveVideoPresentationController presentation;
  LiveVideoSurface surface{&presentation};
  TimedPaint timing;

  DrawingSurface(double zoom, ViewerLowLightLevel lowLight) {
    surface.resize(1280, 720);
    surface.setInteractive(true);
    surface.show();
    presentation.setViewport(QSizeF(surface.size()));
    presentation.zoomAt(QPointF(640, 360), zoom);
    presentation.setLowLightLevel(lowLight);
    timing.clock.start();
    surface.installEventFilter(&timing);
  }
  // What the live view does with each frame the renderer announces.
  void handOver(const QImage &frame) {
    const double cpuBefore = threadCpuSeconds();
    if (timing.measuring && !timing.frameReadyUs) timing.frameReadyUs = timing.clock.nsecsElapsed() / 1000;
    surface.setFrame(frame);
    if (timing.measuring) timing.drawingCpu += threadCpuSeconds() - cpuBefore;
  }
};

// Decoded video from a camera on loopback, as the viewer's renderer delivers it.
void drawReceivedVideo(benchmark::State &state, int width, int height, double zoom, ViewerLowLightLevel lowLight) {
  auto &ctx = drawingContext();
  auto stream =
      waitForTask(MediaDeviceNative::getUserMedia(ctx.webrtc, captureConstraints(width, height, kFrameRate, false)));
  LoopbackPeers peers(ctx.webrtc);
  waitForTask(peers.connect(stream));
  if (!waitUntil([&] { return peers.framesRendered > 5; }, kTimeoutMs)) {
    const std::string seen = "no video received (" + std::to_string(peers.framesRendered) + " frames, " +
                             std::to_string(peers.renderer ? peers.renderer->videoWidth() : 0) + " wide)";
    state.SkipWithError(seen.c_str());
  }
  DrawingSurface drawing(zoom, lowLight);
  RTCVideoRenderer *renderer = peers.renderer.get();
  QObject::connect(renderer, &RTCVideoRenderer::frameChanged, &drawing.surface,
                   [&] { drawing.handOver(renderer->currentFrame()); });
  waitUntil([] { return false; }, 1000);
  measureDrawing(
      state, drawing.surface, drawing.timing, peers.framesRendered, [renderer] { return renderer->videoWidth(); },
      [renderer] { return renderer->currentFrame(); }, zoom);
  waitForTask(peers.close());
  waitForTask(stream->dispose());
}

// Frames in the renderer's format (RGB32) handed over every 1/30 s from a ring of moving pictures:
// the drawing path alone at a size the loopback encoder does not carry.
void drawPacedFrames(benchmark::State &state, int width, int height, double zoom, ViewerLowLightLevel lowLight) {
  std::vector<QImage> ring;
  for (int index = 0; index < 30; ++index) {
    QImage frame(width, height, QImage::Format_RGB32);
    frame.fill(QColor(20, 30, 40));
    QPainter painter(&frame);
    painter.setBrush(QColor(230, 230, 230));
    painter.drawEllipse(QPointF(width * (0.1 + 0.8 * index / 30.0), height / 2.0), height / 8.0, height / 8.0);
    ring.push_back(frame);
  }
  DrawingSurface drawing(zoom, lowLight);
  int delivered = 0;
  QTimer pace;
  pace.setTimerType(Qt::PreciseTimer);
  pace.setInterval(1000 / kFrameRate);
  QObject::connect(&pace, &QTimer::timeout, &drawing.surface, [&] {
    drawing.handOver(ring[delivered % ring.size()]);
    ++delivered;
  });
  pace.start();
  waitUntil([] { return false; }, 1000);
  measureDrawing(
      state, drawing.surface, drawing.timing, delivered, [width] { return width; }, [&] { return ring[0]; }, zoom);
}

void BM_Draw720p30(benchmark::State &state) { drawReceivedVideo(state, 1280, 720, 1.0, ViewerLowLightLevel::off); }
BENCHMARK(BM_Draw720p30)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Draw720p30ZoomedLowLight(benchmark::State &state) {
  drawReceivedVideo(state, 1280, 720, 2.0, ViewerLowLightLevel::strong);
}
BENCHMARK(BM_Draw720p30ZoomedLowLight)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DrawPaced720p30(benchmark::State &state) { drawPacedFrames(state, 1280, 720, 1.0, ViewerLowLightLevel::off); }
BENCHMARK(BM_DrawPaced720p30)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DrawPaced1080p30(benchmark::State &state) { drawPacedFrames(state, 1920, 1080, 1.0, ViewerLowLightLevel::off); }
BENCHMARK(BM_DrawPaced1080p30)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Zoomed twice with the strongest low-light lift: the most the surface does per frame.
void BM_DrawPaced1080p30ZoomedLowLight(benchmark::State &state) {
  drawPacedFrames(state, 1920, 1080, 2.0, ViewerLowLightLevel::strong);
}
BENCHMARK(BM_DrawPaced1080p30ZoomedLowLight)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
