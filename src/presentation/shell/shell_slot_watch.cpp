#include "presentation/shell/shell_slot_watch.h"

#include "core/async/shared_operation.h"
#include "presentation/shell/shell_ports.h"

#include <QPointer>

#include <QStringList>

namespace qf {
namespace {

std::optional<AccountSpaceCameraView> listed(const ShellAccountSnapshot &account, const QString &id) {
  return account.hasView() ? account.camera(id) : std::nullopt;
}

bool hasFreeSlot(const AccountSpaceCameraView &camera, Micros now) {
  return camera.availableViewerSlots > 0 && camera.readiness == AccountSpaceCameraReadiness::ready &&
         camera.readyLeaseRemainingAt(now) > Micros(0);
}

QCoro::Task<> refreshView(QPointer<ShellAccountSnapshot> account) {
  if (account) co_await account->refreshInBackground();
}

}  // namespace

ShellSlotWatch::ShellSlotWatch(Hooks hooks, QObject *parent) : QObject(parent), hooks_(std::move(hooks)) {
  connect(&timer_, &QTimer::timeout, this, [this] {
    if (!hooks_.account || !hooks_.inFront || !hooks_.inFront()) return;
    // One at a time: a tick while the last is still unanswered asks for nothing more, so slow answers
    // neither pile up nor land out of order. A failed refresh is forgotten; the next tick tries again.
    if (refreshing_ && !refreshing_->isSettled()) return;
    refreshing_ = SharedOperation<>::start(
        [account = QPointer<ShellAccountSnapshot>(hooks_.account)] { return refreshView(account); });
  });
  if (hooks_.account) connect(hooks_.account, &ShellAccountSnapshot::stateChanged, this, &ShellSlotWatch::follow);
}

void ShellSlotWatch::wait(const AccountSpaceCameraView &camera) {
  // Asked for on the waiting period from now on, and said on the camera's card, not only in the notice.
  ids_.insert(camera.id);
  freed_.remove(camera.id);
  syncTimer();
  changedLater();
  if (hooks_.tell) {
    hooks_.tell(QStringLiteral("All viewer slots of ") + camera.name +
                QStringLiteral(" are in use. Quillfence will say here when one is free."));
  }
}

void ShellSlotWatch::follow() {
  if (!hooks_.account) return;
  const Micros now = quillfenceMonotonicNow();
  bool moved = false;
  const QSet<QString> said = freed_;
  for (const QString &id : said) {
    const std::optional<AccountSpaceCameraView> camera = listed(*hooks_.account, id);
    if (camera && hasFreeSlot(*camera, now)) continue;
    freed_.remove(id);
    moved = true;
  }
  // Told while the shell is in front; otherwise on a later refresh, once it is.
  QStringList told;
  const QSet<QString> watched = hooks_.inFront && hooks_.inFront() ? ids_ : QSet<QString>();
  for (const QString &id : watched) {
    const std::optional<AccountSpaceCameraView> camera = listed(*hooks_.account, id);
    if (camera && !hasFreeSlot(*camera, now)) continue;
    ids_.remove(id);
    moved = true;
    if (!camera) continue;
    freed_.insert(id);
    told << camera->name + QStringLiteral(" has a free viewer slot. Open it from its card.");
  }
  if (!moved) return;
  syncTimer();
  changedLater();
  for (const QString &text : told) {
    if (hooks_.tell) hooks_.tell(text);
  }
}

void ShellSlotWatch::seen(const QString &cameraId) {
  if (freed_.remove(cameraId)) changedLater();
}

void ShellSlotWatch::changedLater() {
  // On a later turn: a change comes from a card's own tap, and the pages rebuild their cards on it.
  QMetaObject::invokeMethod(this, &ShellSlotWatch::changed, Qt::QueuedConnection);
}

void ShellSlotWatch::setRefreshScope(bool foreground, bool watchPageShown) {
  foreground_ = foreground;
  watchPageShown_ = watchPageShown;
  syncTimer();
}

void ShellSlotWatch::syncTimer() {
  const bool waiting = !ids_.isEmpty();
  if (!foreground_ || (!waiting && !watchPageShown_)) {
    timer_.stop();
    return;
  }
  const int interval = static_cast<int>((waiting ? hooks_.waitingInterval : hooks_.watchPageInterval).count());
  if (!timer_.isActive() || timer_.interval() != interval) timer_.start(interval);
}

}  // namespace qf
