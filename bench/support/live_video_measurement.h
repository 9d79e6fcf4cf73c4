#pragma once
// Measuring helpers shared by the live video benchmarks: process CPU time, the 160x90 luminance
// thumbnails that match a received picture to the local picture it was encoded from, and
// percentiles of the latencies found that way.
#include <QImage>
#include <QtGlobal>

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace qf::bench {

inline double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

inline QImage thumbnail(const QImage &frame) {
  return frame.scaled(160, 90, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
      .convertToFormat(QImage::Format_Grayscale8);
}

inline long difference(const QImage &a, const QImage &b) {
  long total = 0;
  for (int y = 0; y < a.height(); ++y) {
    const uchar *ra = a.constScanLine(y);
    const uchar *rb = b.constScanLine(y);
    for (int x = 0; x < a.width(); ++x) total += std::abs(int(ra[x]) - int(rb[x]));
  }
  return total;
}

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5))];
}

// Recent local thumbnails with their capture times in microseconds.
using LocalThumbnails = std::deque<std::pair<qint64, QImage>>;

// The latency in milliseconds of a picture received at `nowUs`: the time since the local picture it
// looks most like, among those taken no later than it arrived; none when there is no such picture.
inline std::optional<double> latencyToClosestLocalMs(const QImage &received, const LocalThumbnails &local,
                                                     qint64 nowUs) {
  long best = -1;
  qint64 bestAt = 0;
  for (const auto &[at, image] : local) {
    if (at > nowUs) continue;
    const long d = difference(received, image);
    if (best < 0 || d < best) {
      best = d;
      bestAt = at;
    }
  }
  if (best < 0) return std::nullopt;
  return (nowUs - bestAt) / 1000.0;
}

}  // namespace qf::bench
