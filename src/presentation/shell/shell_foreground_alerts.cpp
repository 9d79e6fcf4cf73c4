#include "presentation/shell/shell_foreground_alerts.h"

#include "core/async/shared_operation.h"
#include "presentation/alerts/foreground_motion_alert_controller.h"

#include <algorithm>

namespace qf {

namespace {

// The feed reports its own failures in its state; nothing is left for a caller.
QCoro::Task<> quietly(QCoro::Task<> task) {
  try {
    co_await std::move(task);
  } catch (...) {
  }
}

void startQuietly(QCoro::Task<> task) {
  SharedOperation<>::start([&task]() { return quietly(std::move(task)); });
}

}  // namespace

QString shellAlertAuthorizationVersion(const QString &membershipRole, qint64 membershipRevision,
                                       qint64 spaceAuthRevision, const std::vector<AccountSpaceCameraView> &cameras) {
  const QChar nul(u'\0');
  QString version =
      membershipRole + nul + QString::number(membershipRevision) + nul + QString::number(spaceAuthRevision);
  std::vector<const AccountSpaceCameraView *> sorted;
  for (const AccountSpaceCameraView &camera : cameras) sorted.push_back(&camera);
  std::sort(sorted.begin(), sorted.end(),
            [](const AccountSpaceCameraView *a, const AccountSpaceCameraView *b) { return a->id < b->id; });
  for (const AccountSpaceCameraView *camera : sorted) {
    QStringList permissions = camera->permissions;
    permissions.sort();
    version += nul + camera->id + QChar(u'\x01') + permissions.join(QChar(u'\x02'));
  }
  return version;
}

ShellForegroundAlerts::ShellForegroundAlerts(std::shared_ptr<ForegroundMotionAlertController> controller,
                                             ShellAccountSnapshot *account, QObject *parent)
    : QObject(parent), controller_(std::move(controller)), account_(account) {
  if (!controller_) return;
  connect(controller_.get(), &ForegroundMotionAlertController::stateChanged, this,
          &ShellForegroundAlerts::handleAlertsChanged);
  if (account_) {
    connect(account_, &ShellAccountSnapshot::stateChanged, this, &ShellForegroundAlerts::handleAccountChanged);
  }
  handleAccountChanged();
}

ShellForegroundAlerts::~ShellForegroundAlerts() { dispose(); }

int ShellForegroundAlerts::unreadCount() const { return controller_ ? controller_->state().unreadCount : 0; }

QStringList ShellForegroundAlerts::alertedClipIds() const {
  QStringList ids;
  if (!controller_) return ids;
  for (const ControlPlaneMotionAlert &alert : controller_->state().alerts) {
    if (alert.encryptedMedia()) ids.append(alert.encryptedMedia()->assetId());
  }
  return ids;
}

void ShellForegroundAlerts::setEventsSelected(bool selected) { eventsSelected_ = selected; }

void ShellForegroundAlerts::setForeground(bool foreground) {
  if (disposed_ || !controller_) return;
  if (foreground) {
    controller_->startForeground();
  } else {
    controller_->stopForeground();
  }
}

void ShellForegroundAlerts::markSeen() {
  if (!disposed_ && controller_) startQuietly(controller_->markSeen());
}

void ShellForegroundAlerts::handleAccountChanged() {
  if (disposed_ || !controller_) return;
  if (!account_ || !account_->hasView() || account_->accountId().isEmpty()) {
    const bool scoped = scope_.has_value();
    scope_.reset();
    configuring_.reset();
    controller_->clear();
    if (scoped) emit rescoped();
    return;
  }
  const QString accountId = account_->accountId();
  const QString spaceId = account_->spaceId();
  const QString version = account_->authorizationVersion();
  if (scope_ && scope_->accountId == accountId && scope_->spaceId == spaceId) {
    if (scope_->version == version) return;
    scope_->version = version;
    controller_->revalidateAuthorization();
    if (eventsSelected_) markSeen();
    return;
  }
  scope_ = Scope{accountId, spaceId, version};
  emit rescoped();
  configuring_ = SharedOperation<>::start([this, accountId, spaceId] { return configureScope(accountId, spaceId); });
}

QCoro::Task<> ShellForegroundAlerts::scopeToCurrentView() {
  handleAccountChanged();
  if (!configuring_) co_return;
  const SharedOperation<> configuring = *configuring_;
  co_await configuring.result();
}

QCoro::Task<> ShellForegroundAlerts::pollNow() {
  if (disposed_ || !controller_) co_return;
  std::shared_ptr<ForegroundMotionAlertController> controller = controller_;
  co_await controller->pollNow();
}

QCoro::Task<> ShellForegroundAlerts::configureScope(QString accountId, QString spaceId) {
  QPointer<ShellForegroundAlerts> self(this);
  std::shared_ptr<ForegroundMotionAlertController> controller = controller_;
  co_await controller->configure(std::move(accountId), std::move(spaceId));
  if (self && !disposed_ && eventsSelected_) markSeen();
}

void ShellForegroundAlerts::handleAlertsChanged() {
  if (disposed_ || !controller_) return;
  const int unread = controller_->state().unreadCount;
  // While Events is shown, what arrives counts as seen at once.
  if (eventsSelected_ && unread > 0) markSeen();
  emit changed();
}

void ShellForegroundAlerts::dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (!controller_) return;
  disconnect(controller_.get(), nullptr, this, nullptr);
  // Stopped without notice: nothing the shell draws may change while it goes.
  controller_->stopForeground(false);
  controller_.reset();
}

}  // namespace qf
