#pragma once
// Saved media tests over a real encrypted library in a temporary media root: items captured with a
// chosen camera, trigger and time; PNG and JPEG snapshots that decode; and a running process time zone.
#include "core/async/wait_for_task.h"
#include "support/media_library_fixture.h"
#include "support/recorded_test_clip.h"
#include "support/test_helpers.h"

#include <QBuffer>
#include <QImage>
#include <QTemporaryDir>

#include <ctime>

namespace qf::testing {

// Runs in one IANA zone and restores the process zone afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char *zone) : saved_(qgetenv("TZ")), hadZone_(qEnvironmentVariableIsSet("TZ")) {
    qputenv("TZ", zone);
    tzset();
  }
  ~ScopedTimeZone() {
    if (hadZone_) {
      qputenv("TZ", saved_);
    } else {
      qunsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone &) = delete;
  ScopedTimeZone &operator=(const ScopedTimeZone &) = delete;

 private:
  QByteArray saved_;
  bool hadZone_;
};

// A picture in `format` ("PNG" or "JPEG"), small unless a size is given.
inline QByteArray encodedPicture(const char *format, QColor color = QColor(40, 160, 90), QSize size = QSize(64, 48)) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

// A resolution that starts only once `gate` opens: a screen's open still in flight.
inline QCoro::Task<std::unique_ptr<ResolvedMediaAsset>> resolvedAfter(
    SharedOperation<> gate, std::function<QCoro::Task<std::unique_ptr<ResolvedMediaAsset>>(QString)> resolve,
    QString id) {
  co_await gate.result();
  co_return co_await resolve(std::move(id));
}

struct SavedMediaCapture {
  QByteArray bytes;
  MediaLibraryKind kind = MediaLibraryKind::snapshot;
  QString extension = QStringLiteral("png");
  QDateTime capturedAtUtc = QDateTime::fromMSecsSinceEpoch(1'780'000'000'000, Qt::UTC);
  QString cameraId = QStringLiteral("camera-1");
  MediaLibraryTrigger trigger = MediaLibraryTrigger::manual;
  std::optional<std::chrono::milliseconds> duration;
};

inline MediaLibraryItem captureInto(MediaLibraryFixture &media, SavedMediaCapture capture) {
  LocalMediaLibrary &library = media.library();
  const MediaAssetReservation reservation = waitForTask(library.allocateAsset(capture.extension, capture.kind));
  media.writeFile(reservation.stagingRelativePath(), capture.bytes);
  waitForTask(library.publishStagedAsset(reservation));
  if (capture.kind == MediaLibraryKind::clip && !capture.duration) capture.duration = std::chrono::milliseconds(4000);
  return waitForTask(library.commitCompletedAsset(capture.cameraId, capture.capturedAtUtc, reservation, capture.trigger,
                                                  capture.duration));
}

// A manifest of `count` plaintext snapshots, as an older library left it, one second apart from
// `first` (newest last), on the cameras given in turn; reconcile() then encrypts them in one pass.
// Much faster than capturing each item for tests and benchmarks that need many items.
inline void writeLegacySnapshots(MediaLibraryFixture &media, int count, const QDateTime &first,
                                 const QStringList &cameras = {QStringLiteral("camera-1")}) {
  const QByteArray bytes = encodedPicture("JPEG");
  const std::string digest = sha256Hex(bytes).toStdString();
  std::string rows;
  for (int i = 0; i < count; ++i) {
    const QString id = QStringLiteral("m_%1").arg(i + 1, 32, 10, QLatin1Char('0'));
    media.writeFile(QStringLiteral("media/") + id + QStringLiteral(".jpg"), bytes);
    rows += std::string(i ? "," : "") + "{\"id\":\"" + id.toStdString() +
            "\",\"kind\":\"snapshot\",\"trigger\":\"manual\",\"cameraId\":\"" +
            cameras.at(i % cameras.size()).toStdString() + "\",\"capturedAtUtc\":\"" +
            first.addSecs(i).toUTC().toString(Qt::ISODateWithMs).toStdString() + "\",\"fileName\":\"" +
            id.toStdString() + ".jpg\",\"mimeType\":\"image/jpeg\",\"byteLength\":" + std::to_string(bytes.size()) +
            ",\"sha256\":\"" + digest + "\",\"durationMillis\":null}";
  }
  media.writeFile(QStringLiteral("manifest.json"),
                  QByteArray::fromStdString("{\"version\":2,\"items\":[" + rows + "]}"));
  (void)waitForTask(media.library().reconcile());
}

}  // namespace qf::testing
