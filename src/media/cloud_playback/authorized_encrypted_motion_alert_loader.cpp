/*
 * Collects the alerts of one Space by following the feed's cursor until an empty page ends the
 * walk. Snapshot, seen ids and cursor belong to the single load, so a failure discards the partial
 * list and leaves nothing for the next load.
 */
#include "media/cloud_playback/authorized_encrypted_motion_alert_loader.h"

#include "media/cloud_playback/remote_encrypted_media_playback_idempotency_ledger.h"

#include <set>
#include <stdexcept>

namespace qf {

QuillfenceAuthorizedEncryptedMotionAlertLoader::QuillfenceAuthorizedEncryptedMotionAlertLoader(FetchPage fetch)
    : fetch_(std::move(fetch)) {}

QCoro::Task<AuthorizedEncryptedMotionAlertSnapshot> QuillfenceAuthorizedEncryptedMotionAlertLoader::load(
    QString spaceId) {
  AuthorizedEncryptedMotionAlertSnapshot snapshot{spaceId, {}};
  std::set<QString> seen;
  std::optional<ControlPlaneMotionAlertCursor> cursor;
  for (int page = 0; page < kMaxPages; ++page) {
    auto fetching = fetch_(spaceId, cursor, kPageLimit, true);
    const ControlPlaneMotionAlertFeed feed = co_await std::move(fetching);
    if (feed.spaceId() != spaceId) throw RemoteEncryptedMediaFormatError("encrypted media feed scope mismatch");
    if (feed.alerts().empty()) co_return snapshot;
    // Checked before anything is appended: with 200 alerts held, a page of 56 just fits and one of
    // 57 is refused.
    if (snapshot.alerts.size() + feed.alerts().size() > kMaxAlerts) {
      throw std::logic_error("The encrypted media feed exceeds its safe bound.");
    }
    // The 8 cursor bytes compared one by one from the first.
    if (cursor && !(feed.alerts().front().cursor().bytes() > cursor->bytes())) {
      throw RemoteEncryptedMediaFormatError("encrypted media feed cursor mismatch");
    }
    for (const ControlPlaneMotionAlert &alert : feed.alerts()) {
      if (!seen.insert(alert.alertId()).second) {
        throw RemoteEncryptedMediaFormatError("encrypted media feed cursor mismatch");
      }
      snapshot.alerts.push_back(alert);
    }
    cursor = feed.nextCursor();
  }
  throw std::logic_error("The encrypted media feed did not terminate safely.");
}

}  // namespace qf
