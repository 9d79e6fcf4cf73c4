// The clip reservation's construction rules and printed form, and the recorder's fixed failures.
#include "domain/media/motion_event_clip.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

// The 123 ms part shows that the printed form keeps milliseconds.
const QDateTime kClipTime = QDateTime::fromMSecsSinceEpoch(1'780'000'000'123, Qt::UTC);

TEST(MotionEventClipTest, ReservationNeedsIdUtcTimeAndAbsolutePath) {
  // A short id such as "m_1" is enough here; the 32-digit form demanded of library items is not
  // required.
  const MotionEventClipReservation good(QStringLiteral("m_1"), kClipTime, QStringLiteral("/media/staging/x.mp4"));
  // The id and path stay out of the printed text, so logging a reservation does not reveal them.
  EXPECT_EQ(good.toString(), "MotionEventClipReservation(occurredAtUtc: 2026-05-28T20:26:40.123Z, fields: [REDACTED])");
  struct Case {
    QString id;
    QDateTime at;
    QString path;
  };
  // Each case spoils one argument: empty id, local instead of UTC time, invalid time, relative
  // path, empty path.
  for (const Case &c : {Case{QString(), kClipTime, QStringLiteral("/a.mp4")},
                        Case{QStringLiteral("m_1"), kClipTime.toLocalTime(), QStringLiteral("/a.mp4")},
                        Case{QStringLiteral("m_1"), QDateTime(), QStringLiteral("/a.mp4")},
                        Case{QStringLiteral("m_1"), kClipTime, QStringLiteral("staging/a.mp4")},
                        Case{QStringLiteral("m_1"), kClipTime, QString()}}) {
    try {
      MotionEventClipReservation bad(c.id, c.at, c.path);
      ADD_FAILURE() << "accepted " << c.path.toStdString();
    } catch (const MotionEventClipException &e) {
      // All five refusals share one failure and message, so the caller cannot tell which argument
      // was at fault.
      EXPECT_EQ(e.failure(), MotionEventClipFailure::storageUnavailable);
      EXPECT_EQ(e.message(), "The motion clip destination is invalid.");
      EXPECT_STREQ(e.what(), "MotionEventClipException(storageUnavailable)");
    }
  }
}

TEST(MotionEventClipTest, FixedFailuresOfTheNativeRecorder) {
  // This exception takes no arguments: its failure and message are fixed by its type.
  const MotionEventClipReleasedException released;
  EXPECT_EQ(released.failure(), MotionEventClipFailure::recorderStopFailed);
  EXPECT_EQ(released.message(), "The motion recorder released without a usable clip.");
  // A null argument leaves the failure and the message unchanged.
  const MotionEventClipStartCleanupException cleanup(nullptr);
  EXPECT_EQ(cleanup.failure(), MotionEventClipFailure::recorderStartFailed);
  EXPECT_EQ(cleanup.message(), "The motion recorder start still requires native cleanup.");
  EXPECT_EQ(motionEventClipFailureName(MotionEventClipFailure::cleanupRequired), "cleanupRequired");
}

}  // namespace
}  // namespace qf
