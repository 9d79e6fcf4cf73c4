/*
 * Serves alerts out of a pending count: a test sets `pending`, and each fetch turns part of it
 * into newly numbered alerts until it runs dry. Ids, times and cursors all derive from the running
 * `served` number, so they stay distinct and rising across fetches.
 */
#pragma once
// An alert port that serves the alerts a test asks for, one feed page at a time, with no seen cursor,
// for the alert section and the Events page without a server.
#include "presentation/alerts/foreground_motion_alert_controller.h"

#include <QByteArray>
#include <QtEndian>

namespace qf::testing {

// Writes n big-endian over the first 4 of 16 bytes and leaves 0x01 in the rest, so different
// numbers give different ids of 22 characters once the padding is dropped.
inline QString sectionId(int n) {
  QByteArray bytes(16, '\x01');
  qToBigEndian<qint32>(n, bytes.data());
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

inline ControlPlaneMotionAlertCursor sectionCursor(qint64 n) {
  QByteArray bytes(8, '\0');
  qToBigEndian<qint64>(n, bytes.data());
  return ControlPlaneMotionAlertCursor::fromBytes(bytes);
}

constexpr qint64 kSectionT = 1'700'000'000'000;

class ScriptedAlertPort : public QuillfenceForegroundMotionAlertPort {
 public:
  explicit ScriptedAlertPort(SecureMotionAlertSeenCursorStore &store)
      : QuillfenceForegroundMotionAlertPort({}, {}, store) {}
  QCoro::Task<ControlPlaneMotionAlertFeed> fetchFeed(QString spaceId,
                                                     std::optional<ControlPlaneMotionAlertCursor> after,
                                                     int limit) override {
    if (refuse) throw ForegroundMotionAlertAuthorizationException();
    std::vector<ControlPlaneMotionAlert> page;
    // With `pending` 5 and `limit` 2, successive fetches return 2, 2 and 1 alerts, then an empty
    // page.
    for (int i = 0; i < pending && static_cast<int>(page.size()) < limit; ++i) {
      ++served;
      page.emplace_back(sectionId(1000 + served), camera, 1, kSectionT + served, kSectionT + served + 1,
                        sectionCursor(served), std::nullopt);
    }
    pending -= static_cast<int>(page.size());
    // An empty page hands back the caller's own cursor, so the position stays put. This has to run
    // before `page` is moved from below.
    auto next = page.empty() ? after : std::optional(page.back().cursor());
    co_return ControlPlaneMotionAlertFeed(std::move(page), next, after, limit, spaceId);
  }
  QCoro::Task<std::optional<ControlPlaneMotionAlertCursor>> loadSeenCursor(QString, QString) override {
    co_return std::nullopt;
  }
  QCoro::Task<> saveSeenCursor(QString, ControlPlaneMotionAlertCursor, QString) override { co_return; }

  int pending = 0;
  int served = 0;
  bool refuse = false;
  QString camera = sectionId(7);
};

}  // namespace qf::testing
