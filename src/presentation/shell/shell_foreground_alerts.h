#pragma once
// The shell's side of the foreground Space alert feed: it scopes the feed to the current account and
// Space view (configures it for a new scope, revalidates it when that view's authorisation changes,
// clears it when there is no view), starts and stops foreground polling with the application and App
// Lock, marks alerts seen while Events is shown, and counts the unread alerts for the Events badge.
// The feed controller is the shell's own: released (stopped without notice, then closed by its owner)
// when the shell goes. UI thread only; the account snapshot outlives this object.
#include "core/async/shared_operation.h"
#include "presentation/shell/shell_ports.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <memory>
#include <optional>

namespace qf {

class ForegroundMotionAlertController;

// The authorisation version of a Space view: changes whenever anything that decides who may see
// which camera's events changes (role, the two revisions, each camera's id and permissions).
QString shellAlertAuthorizationVersion(const QString &membershipRole, qint64 membershipRevision,
                                       qint64 spaceAuthRevision, const std::vector<AccountSpaceCameraView> &cameras);

class ShellForegroundAlerts : public QObject {
  Q_OBJECT

 public:
  ShellForegroundAlerts(std::shared_ptr<ForegroundMotionAlertController> controller, ShellAccountSnapshot *account,
                        QObject *parent = nullptr);
  ~ShellForegroundAlerts() override;

  ForegroundMotionAlertController *controller() const { return controller_.get(); }
  // The Events badge: 0 without a feed.
  int unreadCount() const;
  // The encrypted clips the listed alerts name, by asset id.
  QStringList alertedClipIds() const;

  // Whether the Events destination is the one shown; while it is, new alerts are marked seen at once.
  void setEventsSelected(bool selected);
  // The application is in front with App Lock open (true), or not.
  void setForeground(bool foreground);
  // Marks what is listed as seen (Events was opened).
  void markSeen();
  // A notification tap: scopes the feed to the current view as a change of it would, and completes
  // once the configuration of that scope has ended; then the feed is polled at once.
  QCoro::Task<> scopeToCurrentView();
  QCoro::Task<> pollNow();
  // Stops for good and releases the feed.
  void dispose();

 signals:
  void changed();
  // The feed was cleared or scoped to another account or Space: what was unread before counts no more.
  void rescoped();

 private:
  void handleAccountChanged();
  void handleAlertsChanged();
  QCoro::Task<> configureScope(QString accountId, QString spaceId);
  QCoro::Task<> revalidated();

  std::shared_ptr<ForegroundMotionAlertController> controller_;
  QPointer<ShellAccountSnapshot> account_;
  struct Scope {
    QString accountId;
    QString spaceId;
    QString version;
  };
  std::optional<Scope> scope_;
  // The configuration of the current scope, while it may still run.
  std::optional<SharedOperation<>> configuring_;
  bool eventsSelected_ = false;
  bool disposed_ = false;
};

}  // namespace qf
