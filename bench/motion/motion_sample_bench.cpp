// CPU spent on one motion sample, capture excluded: decoding a 1280x720 camera frame, scaling it to
// the 160x90 raster and scoring it against the previous raster over 16 zones. The engine takes one
// sample per second, so the CPU seconds of one sample are the share of one core it uses; the
// counter core_share_percent states it. Frames are synthetic camera scenes (gradients, shapes and
// sensor-like noise) encoded by Qt's PNG and JPEG writers. One benchmark decodes on the calling
// thread (thread CPU); the other goes through the real analyser and its worker thread (process CPU).
// The same-run limit of each is the least Qt itself does for the same result, measured right after
// over as many samples: its image reader decoding each frame straight to the 160x90 raster size and
// turning it to grey (limit_cpu_ms_per_sample); ratio_to_plain_decode is the sample's CPU over it.
#include "core/async/wait_for_task.h"
#include "media/motion/motion_zone_scoring.h"
#include "media/motion_analysis/motion_frame_analyzer.h"
#include "media/motion_analysis/motion_luminance_frame.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>

#include <ctime>

namespace {

using namespace qf;

QImage syntheticCameraScene(int shift) {
  QImage image(1280, 720, QImage::Format_RGB32);
  QRandomGenerator noise(42 + shift);
  for (int y = 0; y < image.height(); ++y) {
    auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const int grain = static_cast<int>(noise.bounded(9)) - 4;
      const int r = std::clamp(60 + x / 8 + grain, 0, 255);
      const int g = std::clamp(80 + y / 5 + grain, 0, 255);
      const int b = std::clamp(110 + (x + y) / 16 + grain, 0, 255);
      line[x] = qRgb(r, g, b);
    }
  }
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillRect(QRect(100 + shift, 400, 300, 200), QColor(200, 180, 150));
  painter.setBrush(QColor(30, 40, 50));
  painter.drawEllipse(QPoint(900 - shift, 300), 120, 160);
  painter.fillRect(QRect(600, 50 + shift / 2, 80, 500), QColor(240, 240, 230));
  return image;
}

QByteArray encodedScene(int shift, const char *format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  syntheticCameraScene(shift).save(&buffer, format, format[0] == 'j' ? 85 : -1);
  return bytes;
}

// Sixteen zones: a 4x4 grid, every other cell a triangle instead of a rectangle.
MotionDetectionConfig sixteenZoneConfig() {
  MotionDetectionParameters parameters;
  parameters.zones.clear();
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      const double x0 = column / 4.0, y0 = row / 4.0, x1 = x0 + 0.25, y1 = y0 + 0.25;
      const QString id = QStringLiteral("zone-%1-%2").arg(row).arg(column);
      if ((row + column) % 2 == 0) {
        parameters.zones.push_back(MotionDetectionZone::polygon(id, {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}));
      } else {
        parameters.zones.push_back(MotionDetectionZone::polygon(id, {{x0, y0}, {x1, y0}, {x0, y1}}));
      }
    }
  }
  return MotionDetectionConfig(std::move(parameters));
}

double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// Process CPU seconds of `samples` plain Qt decodes of the frames, alternating, at the raster size.
double plainDecodeCpuSeconds(const QByteArray (&frames)[2], std::int64_t samples) {
  const double start = processCpuSeconds();
  for (std::int64_t index = 0; index < samples; ++index) {
    QBuffer buffer(const_cast<QByteArray *>(&frames[index % 2]));
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setScaledSize(QSize(160, 90));
    benchmark::DoNotOptimize(reader.read().convertToFormat(QImage::Format_Grayscale8).constBits());
  }
  return processCpuSeconds() - start;
}

void reportCoreShare(benchmark::State &state, double cpuSeconds, std::int64_t encodedBytes,
                     const QByteArray (&frames)[2]) {
  const double limit = plainDecodeCpuSeconds(frames, state.iterations()) / static_cast<double>(state.iterations());
  state.counters["limit_cpu_ms_per_sample"] = limit * 1e3;
  state.counters["ratio_to_plain_decode"] = cpuSeconds / static_cast<double>(state.iterations()) / limit;
  const double perSample = cpuSeconds / static_cast<double>(state.iterations());
  state.counters["cpu_ms_per_sample"] = perSample * 1e3;
  // One sample per second: CPU seconds per sample over one second of wall time.
  state.counters["core_share_percent"] = perSample * 100.0;
  state.counters["encoded_KiB"] = static_cast<double>(encodedBytes) / 1024.0;
}

void decodeScaleScore(benchmark::State &state, const char *format) {
  const MotionDetectionConfig config = sixteenZoneConfig();
  const QByteArray frames[2] = {encodedScene(0, format), encodedScene(40, format)};
  MotionLuminanceFrame previous =
      decodeBoundedMotionFrame(frames[1], config.analysisLongestSide(), MotionDetectionConfig::kMaximumDecodedSide,
                               MotionDetectionConfig::kMaximumDecodedPixels);
  const MotionZoneRaster raster = buildMotionZoneRaster(config.zones(), previous.width(), previous.height());
  const int threshold = motionSampleThreshold(config.sensitivity());
  std::size_t index = 0;
  const double start = processCpuSeconds();
  for (auto _ : state) {
    MotionLuminanceFrame next = decodeBoundedMotionFrame(frames[index++ % 2], config.analysisLongestSide(),
                                                         MotionDetectionConfig::kMaximumDecodedSide,
                                                         MotionDetectionConfig::kMaximumDecodedPixels);
    const auto metrics =
        scoreMotionZones(raster, config.zones(), previous.readOnlyLuminance(), next.readOnlyLuminance(), threshold);
    benchmark::DoNotOptimize(motionZonesReachThreshold(metrics, config.motionThreshold()));
    previous = std::move(next);
  }
  reportCoreShare(state, processCpuSeconds() - start, frames[0].size(), frames);
}

void throughAnalyzer(benchmark::State &state, const char *format) {
  const MotionDetectionConfig config = sixteenZoneConfig();
  const QByteArray frames[2] = {encodedScene(0, format), encodedScene(40, format)};
  MotionFrameAnalyzer analyzer;
  MotionLuminanceFrame previous = waitForTask(analyzer.analyze(frames[1], config));
  const MotionZoneRaster raster = buildMotionZoneRaster(config.zones(), previous.width(), previous.height());
  const int threshold = motionSampleThreshold(config.sensitivity());
  std::size_t index = 0;
  const double start = processCpuSeconds();
  for (auto _ : state) {
    MotionLuminanceFrame next = waitForTask(analyzer.analyze(frames[index++ % 2], config));
    const auto metrics =
        scoreMotionZones(raster, config.zones(), previous.readOnlyLuminance(), next.readOnlyLuminance(), threshold);
    benchmark::DoNotOptimize(motionZonesReachThreshold(metrics, config.motionThreshold()));
    previous = std::move(next);
  }
  reportCoreShare(state, processCpuSeconds() - start, frames[0].size(), frames);
  waitForTask(analyzer.dispose());
}

BENCHMARK_CAPTURE(decodeScaleScore, png_1280x720_16_zones, "png")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeScaleScore, jpeg_1280x720_16_zones, "jpeg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(throughAnalyzer, png_1280x720_16_zones, "png")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(throughAnalyzer, jpeg_1280x720_16_zones, "jpeg")->Unit(benchmark::kMillisecond)->UseRealTime();

void scoreOnly(benchmark::State &state) {
  const MotionDetectionConfig config = sixteenZoneConfig();
  const MotionZoneRaster raster = buildMotionZoneRaster(config.zones(), 160, 90);
  QByteArray a(160 * 90, char(20)), b(160 * 90, char(60));
  for (auto _ : state) {
    benchmark::DoNotOptimize(scoreMotionZones(raster, config.zones(), a, b, 22));
  }
}
BENCHMARK(scoreOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
