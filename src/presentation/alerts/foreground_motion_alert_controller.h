#pragma once
// The viewer's list of Space motion alerts while the application is in the foreground: the authorised
// metadata feed of one Space read page by page (100 after the last cursor, at once and then every
// 12 s; a poll reads on while its pages come back full and shows the list once caught up), merged by
// alert id into at most 500 alerts, newest first, and the count of those beyond the user's seen cursor
// (kept per scope in the keychain by the port). An alert delivered again at a later
// cursor (its clip committed since) is updated where it was first listed and is not counted anew;
// when nothing listed is unread, the read position follows such an alert. Never throws to the
// screen: failures become fixed messages. Observable: one immutable state, stateChanged() on every change. A result is
// applied only while the scope, the foreground status and the authorisation it started with are unchanged. UI thread
// only.
#include "core/async/shared_operation.h"
#include "network/motion_alerts/motion_alert_runtime.h"
#include "network/motion_alerts/motion_alert_wire.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qf {

enum class ForegroundMotionAlertPhase { disconnected, configuring, ready, refreshing, failure };
const char *foregroundMotionAlertPhaseName(ForegroundMotionAlertPhase phase);

inline constexpr const char *kForegroundAlertCursorUnavailable = "The secure alert read position is unavailable.";
inline constexpr const char *kForegroundAlertAccessLost = "Space alert access is no longer available.";
inline constexpr const char *kForegroundAlertRefreshFailed = "Space alerts could not be refreshed safely.";
inline constexpr const char *kForegroundAlertCursorSaveFailed = "The secure alert read position could not be updated.";

struct ForegroundMotionAlertState {
  ForegroundMotionAlertPhase phase = ForegroundMotionAlertPhase::disconnected;
  std::vector<ControlPlaneMotionAlert> alerts;  // newest first
  int unreadCount = 0;
  bool foregroundPolling = false;
  std::optional<QString> errorMessage;
  bool operator==(const ForegroundMotionAlertState &) const = default;
  std::string toString() const;
};

class ForegroundMotionAlertController : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kPollInterval{12'000};
  static constexpr int kPageLimit = 100;
  static constexpr std::size_t kRetainedAlerts = 500;

  explicit ForegroundMotionAlertController(QuillfenceForegroundMotionAlertPort &port, QObject *parent = nullptr);
  ~ForegroundMotionAlertController() override;

  const ForegroundMotionAlertState &state() const { return state_; }

  QCoro::Task<> configure(QString accountId, QString spaceId, bool force = false);
  void startForeground();
  void stopForeground(bool notify = true);
  QCoro::Task<> pollNow();
  QCoro::Task<> markSeen();
  void revalidateAuthorization();
  void clear();
  QCoro::Task<> retry();
  QCoro::Task<> close();

 signals:
  void stateChanged();

 private:
  struct PollRecord {
    quint64 scopeGeneration = 0;
    quint64 foregroundGeneration = 0;
    QString spaceId;
    SharedOperation<> operation;
  };

  void setState(ForegroundMotionAlertState state, bool notify = true);
  void schedulePolling();
  void cancelTimer() { timer_.stop(); }
  bool isBlocked() const;
  bool isPollCurrent(quint64 scopeGeneration, quint64 foregroundGeneration, const QString &spaceId) const;
  bool isScopeCurrent(quint64 scopeGeneration, const QString &accountId, const QString &spaceId) const;
  QCoro::Task<> runPollAfter(std::optional<SharedOperation<>> previous, quint64 scopeGeneration,
                             quint64 foregroundGeneration, QString spaceId,
                             std::optional<ControlPlaneMotionAlertCursor> cursor);
  QCoro::Task<> performPoll(quint64 foregroundGeneration, std::optional<ControlPlaneMotionAlertCursor> cursor,
                            quint64 scopeGeneration, QString spaceId);
  // Shows the merged list, counting what is unread; the next poll reads on after `reached`.
  void showMerged(std::vector<ControlPlaneMotionAlert> alerts,
                  std::map<QString, ControlPlaneMotionAlertCursor> listedAt,
                  const std::optional<ControlPlaneMotionAlertCursor> &reached);
  QCoro::Task<> saveSeen(quint64 scopeGeneration, QString accountId, QString spaceId,
                         ControlPlaneMotionAlertCursor newest);

  QuillfenceForegroundMotionAlertPort &port_;
  ForegroundMotionAlertState state_;
  std::optional<QString> accountId_;
  std::optional<QString> spaceId_;
  std::optional<ControlPlaneMotionAlertCursor> pollCursor_;
  std::optional<ControlPlaneMotionAlertCursor> seenCursor_;
  // The cursor each listed alert was first delivered at: its place in the list and in the unread count.
  std::map<QString, ControlPlaneMotionAlertCursor> listedAt_;
  QTimer timer_;
  std::optional<PollRecord> poll_;
  std::optional<SharedOperation<>> markSeen_;
  std::optional<SharedOperation<>> closing_;
  quint64 scopeGeneration_ = 0;
  quint64 foregroundGeneration_ = 0;
  bool foreground_ = false;
  bool closed_ = false;
};

// Merges one feed page into `alerts` (newest first, at most 500, by the cursor each was first listed
// at, which `listedAt` keeps for the alerts kept).
void mergeMotionAlertPage(std::vector<ControlPlaneMotionAlert> &alerts,
                          std::map<QString, ControlPlaneMotionAlertCursor> &listedAt,
                          const ControlPlaneMotionAlertFeed &page);

// The number of alerts listed beyond the seen cursor (all of them without one): an alert counts at the
// cursor `listedAt` holds for its id, the one it was first listed at, else at its own.
int countUnreadMotionAlerts(const std::vector<ControlPlaneMotionAlert> &alerts,
                            const std::map<QString, ControlPlaneMotionAlertCursor> &listedAt,
                            const std::optional<ControlPlaneMotionAlertCursor> &seen);

}  // namespace qf
