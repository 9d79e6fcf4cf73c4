#pragma once
// Reads every motion alert of one Space that carries encrypted media, page by page, within a fixed
// bound (at most 256 alerts from at most three non-empty pages and a closing empty one), and checks
// that the pages form one strictly advancing sequence without repeated alerts. Failures:
// RemoteEncryptedMediaFormatError ("encrypted media feed scope mismatch", "encrypted media feed
// cursor mismatch"), std::logic_error ("The encrypted media feed exceeds its safe bound.", "The
// encrypted media feed did not terminate safely."); the fetch's own errors pass unchanged. UI
// thread only; one request at a time.
#include "network/motion_alerts/motion_alert_wire.h"

#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>
#include <vector>

namespace qf {

struct AuthorizedEncryptedMotionAlertSnapshot {
  QString spaceId;
  std::vector<ControlPlaneMotionAlert> alerts;  // in feed order
};

class QuillfenceAuthorizedEncryptedMotionAlertLoader {
 public:
  static constexpr int kPageLimit = 100;
  static constexpr int kMaxPages = 4;
  static constexpr std::size_t kMaxAlerts = 256;

  using FetchPage = std::function<QCoro::Task<ControlPlaneMotionAlertFeed>(
      QString spaceId, std::optional<ControlPlaneMotionAlertCursor> after, int limit, bool encryptedMediaOnly)>;

  explicit QuillfenceAuthorizedEncryptedMotionAlertLoader(FetchPage fetch);

  QCoro::Task<AuthorizedEncryptedMotionAlertSnapshot> load(QString spaceId);

 private:
  FetchPage fetch_;
};

}  // namespace qf
