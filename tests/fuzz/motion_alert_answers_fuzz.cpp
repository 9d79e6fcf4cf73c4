// Feeds the motion-alert client's answer readers: the first byte picks the reader and its request,
// the rest is one decoded JSON value. Only protocol failures may escape; an accepted feed page holds
// the Space asked for, at most the limit, cursors rising above the request's and a next cursor equal
// to the last one's; an accepted publication is the attempt's own Space, camera, revision and time.
#include "fuzz_support.h"
#include "json_answer_feed.h"
#include "network/motion_alerts/motion_alert_client.h"
#include "network/wire/canonical_base64url.h"
#include "network/wire/control_plane_protocol_exception.h"

#include <QDateTime>
#include <QtEndian>

namespace {

constexpr qint64 kMotionFuzzNow = 1'700'000'000'000;
const QString kMotionFuzzSpace = qf::canonicalBase64Url(QByteArray(16, '\x02'));

qf::ControlPlaneMotionAlertCursor motionFuzzCursor(qint64 position) {
  QByteArray bytes(8, '\0');
  qToBigEndian<qint64>(position, bytes.data());
  return qf::ControlPlaneMotionAlertCursor::fromBytes(bytes);
}

qf::ControlPlaneMotionAlertPublishAttempt motionFuzzAttempt() {
  qf::ControlPlaneMotionAlertPublishAttempt::Fields f;
  f.audience = QStringLiteral("quillfence-motion-alerts");
  f.cameraId = qf::canonicalBase64Url(QByteArray(16, '\x06'));
  f.cameraRevision = 3;
  f.deviceFingerprintSha256 = QByteArray(32, '\x09');
  f.deviceKeyId = qf::canonicalBase64Url(QByteArray(16, '\x08'));
  f.eventKeyDigestSha256 = QByteArray(32, '\x0a');
  f.occurredAtUtc = QDateTime::fromMSecsSinceEpoch(kMotionFuzzNow - 1'000, Qt::UTC);
  f.origin = QStringLiteral("https://cp.example");
  f.spaceId = kMotionFuzzSpace;
  return qf::ControlPlaneMotionAlertPublishAttempt::restore(f);
}

void readMotionFeed(const qf::Json &value, const std::optional<qf::ControlPlaneMotionAlertCursor> &after, int limit) {
  const auto feed = qf::decodeMotionAlertFeed(value, kMotionFuzzSpace, after, limit, kMotionFuzzNow);
  QF_FUZZ_CHECK(feed.spaceId() == kMotionFuzzSpace);
  QF_FUZZ_CHECK(feed.alerts().size() <= static_cast<std::size_t>(limit));
  const qf::ControlPlaneMotionAlertCursor *previous = after ? &*after : nullptr;
  for (const auto &alert : feed.alerts()) {
    QF_FUZZ_CHECK(!previous || alert.cursor() > *previous);
    QF_FUZZ_CHECK(alert.recordedAtEpochMs() >= alert.occurredAtEpochMs());
    QF_FUZZ_CHECK(alert.recordedAtEpochMs() <= kMotionFuzzNow + 60'000);
    QF_FUZZ_CHECK(qf::ControlPlaneMotionAlertCursor::fromWire(alert.cursor().wireValue()) == alert.cursor());
    previous = &alert.cursor();
  }
  QF_FUZZ_CHECK(feed.nextCursor().has_value() == (previous != nullptr));
  QF_FUZZ_CHECK(!previous || *feed.nextCursor() == *previous);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qf::fuzz::initializeFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  return qf::fuzz::feedPickedJsonAnswer<qf::ControlPlaneProtocolException>(
      data, size, [](std::uint8_t pick, const qf::Json &decoded) {
        switch (pick % 3) {
          case 0: readMotionFeed(decoded, std::nullopt, 100); break;
          case 1: readMotionFeed(decoded, motionFuzzCursor(5), 10); break;
          default: {
            const auto attempt = motionFuzzAttempt();
            const auto publication = qf::decodeMotionAlertPublication(decoded, attempt, kMotionFuzzNow);
            QF_FUZZ_CHECK(publication.spaceId() == attempt.spaceId() && publication.cameraId() == attempt.cameraId());
            QF_FUZZ_CHECK(publication.cameraRevision() == attempt.cameraRevision());
            QF_FUZZ_CHECK(publication.occurredAtEpochMs() == attempt.occurredAtEpochMs());
            QF_FUZZ_CHECK(publication.recordedAtEpochMs() >= attempt.occurredAtEpochMs());
            break;
          }
        }
      });
}
