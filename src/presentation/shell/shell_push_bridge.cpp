// The shell's side of a notification tap and of unread foreground alerts: the alert and cloud clip
// feeds of the tap's account and Space, scoped and reloaded, Events in front, and the banner that leads there while
// another page is shown.
#include "presentation/alerts/foreground_motion_alert_controller.h"
#include "presentation/shell/adaptive_shell_controller.h"
#include "presentation/shell/shell_foreground_alerts.h"
#include "presentation/shell/shell_remote_encrypted_media.h"

#include <QTimer>

#include <QCoroTimer>

#include <stdexcept>

namespace qf {
namespace {

constexpr char kScopeUnavailable[] = "The authorized Events scope is unavailable.";
constexpr char kScopeChanged[] = "The authorized Events scope changed.";
constexpr char kCovered[] = "A covering route prevented the Events destination from opening.";
constexpr char kEventsUnavailable[] = "The generic Events destination is unavailable.";

QCoro::Task<> nothingToDo() { co_return; }

// What the shell does with the feed's unread count.
enum class ShellUnreadStep {
  markSeen,         // Events is shown: what arrives counts as seen at once
  announce,         // more than before: the banner says so
  note,             // no more than before: remembered
  waitForTheShell,  // the role question stands: counted as announced only once a banner could say it,
                    // so that alerts nobody looked at that a restart brings in are announced then
};

ShellUnreadStep shellUnreadStep(int count, int announced, bool eventsShown, bool roleChosen) {
  if (eventsShown && count > 0) return ShellUnreadStep::markSeen;
  if (!roleChosen) return ShellUnreadStep::waitForTheShell;
  return count > announced ? ShellUnreadStep::announce : ShellUnreadStep::note;
}

}  // namespace

QCoro::Task<> AdaptiveShellController::refreshAuthorizedFeedsForPush(AccountSession session) {
  QPointer<AdaptiveShellController> self(this);
  if (disposed_ || session.isExpired()) throw std::logic_error(kScopeUnavailable);
  co_await refreshAccountSnapshot();
  if (!self || self->disposed_) throw std::logic_error(kScopeUnavailable);
  ShellAccountSnapshot *account = services_.account;
  if (!account || !account->hasView() || account->accountId() != session.accountId() ||
      account->spaceId() != session.spaceId()) {
    throw std::logic_error(kScopeChanged);
  }
  // Both feeds are scoped to that view, together; then both reload, together.
  ShellForegroundAlerts *alerts = alerts_;
  ShellRemoteEncryptedMedia *clips = remoteMedia_;
  {
    SharedOperation<> alertsScoped =
        SharedOperation<>::start([alerts] { return alerts ? alerts->scopeToCurrentView() : nothingToDo(); });
    SharedOperation<> clipsScoped =
        SharedOperation<>::start([clips] { return clips ? clips->scopeToCurrentView() : nothingToDo(); });
    co_await alertsScoped.result();
    co_await clipsScoped.result();
  }
  if (!self || self->disposed_) throw std::logic_error(kScopeUnavailable);
  alerts = self->alerts_;
  clips = self->remoteMedia_;
  SharedOperation<> polled = SharedOperation<>::start([alerts] { return alerts ? alerts->pollNow() : nothingToDo(); });
  SharedOperation<> refreshed = SharedOperation<>::start([clips] { return clips ? clips->refresh() : nothingToDo(); });
  co_await polled.result();
  co_await refreshed.result();
}

QCoro::Task<> AdaptiveShellController::openEventsForPush() {
  QPointer<AdaptiveShellController> self(this);
  if (disposed_) throw std::logic_error(kEventsUnavailable);
  ProtectedNavigator *navigator = navigator_ ? navigator_() : nullptr;
  // Every dialog and page over the shell that lets itself go is closed, top first; one that keeps
  // itself stops the walk, and nothing beneath it is touched. No confirmation stays open (or
  // actionable) in front of Events.
  if (navigator && !navigator->closeAllOverRoot()) throw std::logic_error(kCovered);
  if (!state_.viewerRoleChosen) {
    // A tap makes this device a viewer even while the role screen is showing.
    AdaptiveShellState next = state_;
    next.viewerRoleChosen = true;
    setState(next);
  }
  selectDestination(kShellEventsIndex, false);
  // After the next frame the selection must still stand with nothing over it.
  co_await QCoro::sleepFor(std::chrono::milliseconds(0));
  if (!self || self->disposed_ || self->state_.selectedIndex != kShellEventsIndex) {
    throw std::logic_error(kEventsUnavailable);
  }
  ProtectedNavigator *after = self->navigator_ ? self->navigator_() : nullptr;
  if (after && after->pushedCount() > 0) throw std::logic_error(kEventsUnavailable);
  if (ForegroundMotionAlertController *alerts = self->foregroundAlerts()) co_await alerts->markSeen();
}

void AdaptiveShellController::handleForegroundAlertsChanged() {
  if (!disposed_ && alerts_) {
    const int count = alerts_->unreadCount();
    const ShellUnreadStep step = shellUnreadStep(count, lastUnreadAlertCount_,
                                                 state_.selectedIndex == kShellEventsIndex, state_.viewerRoleChosen);
    if (step != ShellUnreadStep::waitForTheShell) lastUnreadAlertCount_ = count;
    if (step == ShellUnreadStep::markSeen) alerts_->markSeen();
    if (step == ShellUnreadStep::announce) scheduleForegroundAlertBanner();
  }
  emit stateChanged();
}

void AdaptiveShellController::scheduleForegroundAlertBanner() {
  const quint64 generation = ++alertBannerGeneration_;
  QPointer<AdaptiveShellController> self(this);
  // After the next frame: a destination chosen meanwhile suppresses the banner.
  QTimer::singleShot(0, this, [self, generation] {
    if (!self || self->disposed_ || generation != self->alertBannerGeneration_ || !self->isCurrentShellRoute()) return;
    // The role question stands before any Space is shown: no banner speaks over it.
    if (!self->state_.viewerRoleChosen) return;
    const int count = self->alerts_ ? self->alerts_->unreadCount() : 0;
    if (count <= 0 || self->state_.selectedIndex == kShellEventsIndex || !self->showMessage_) return;
    const QString text = QString::number(count) + QStringLiteral(" new foreground motion ") +
                         (count == 1 ? QStringLiteral("alert") : QStringLiteral("alerts"));
    self->showMessage_(ShellMessage{text, QStringLiteral("View Events"),
                                    [self] {
                                      if (!self) return;
                                      SharedOperation<>::start([self]() -> QCoro::Task<> {
                                        if (!self) return []() -> QCoro::Task<> { co_return; }();
                                        return self->openEventsForPush();
                                      });
                                    },
                                    true});
  });
}

}  // namespace qf
