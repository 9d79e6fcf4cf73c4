/*
 * Answers the shell's questions about the account from the controller's current state, with empty
 * values while there is no view. Nothing is cached except whether the Space selection fell back to
 * the home Space, which is updated on each state change before the signal is passed on. Loads and
 * refreshes go straight to the controller.
 */
#include "app/application/account_space_shell_port.h"

#include "presentation/shell/shell_foreground_alerts.h"

namespace qf {

AccountSpaceShellPort::AccountSpaceShellPort(AccountSpaceController &controller, QObject *parent)
    : ShellAccountSnapshot(parent), controller_(controller) {
  connect(&controller_, &AccountSpaceController::stateChanged, this, [this] {
    // Must run before the signal, so that listeners reading selectionFellBack() see the value that
    // fits the new state.
    noteSelectionFallback();
    emit stateChanged();
  });
  // The controller may already hold a view, for which no further signal would come.
  noteSelectionFallback();
}

void AccountSpaceShellPort::noteSelectionFallback() {
  // A view says it fell back only once: the home Space is saved as the selection at once. The fact
  // is kept while the home Space stays shown, so that a page drawn later still says why; choosing
  // another Space, or losing the view, ends it.
  const std::optional<AccountSpaceView> &view = controller_.state().view;
  // A missing view during loading is only a gap, so the fact survives it; in any other phase it is
  // dropped.
  if (!view) {
    if (controller_.state().phase != AccountSpacePhase::loading) selectionFellBack_ = false;
    return;
  }
  // Example with home Space A: a view of A reporting the fallback sets the flag, the next view of
  // A without the report keeps it, and a view of Space B clears it.
  if (view->selectionFallback()) {
    selectionFellBack_ = true;
  } else if (view->spaceId() != view->homeSpaceId()) {
    selectionFellBack_ = false;
  }
}

bool AccountSpaceShellPort::hasView() const { return controller_.state().view.has_value(); }

QString AccountSpaceShellPort::spaceName() const {
  return hasView() ? controller_.state().view->spaceName() : QString();
}

QString AccountSpaceShellPort::membershipRole() const {
  return hasView() ? controller_.state().view->membershipRole() : QString();
}

bool AccountSpaceShellPort::hasCameras() const { return hasView() && !controller_.state().view->cameras().empty(); }

QString AccountSpaceShellPort::spaceId() const { return hasView() ? controller_.state().view->spaceId() : QString(); }

QString AccountSpaceShellPort::accountId() const {
  return hasView() ? controller_.state().view->accountId() : QString();
}

QString AccountSpaceShellPort::authorizationVersion() const {
  if (!hasView()) return {};
  const AccountSpaceView &view = *controller_.state().view;
  // Built from the role, both revisions and the cameras, so the value follows the view's access
  // rights and not only its Space.
  return shellAlertAuthorizationVersion(view.membershipRole(), view.membershipRevision(), view.spaceAuthRevision(),
                                        view.cameras());
}

// The stored flag can outlive the view during a load, so it is reported only together with a view.
bool AccountSpaceShellPort::selectionFellBack() const { return hasView() && selectionFellBack_; }

bool AccountSpaceShellPort::serverOutOfReach() const { return hasView() && controller_.state().serverOutOfReach; }

std::optional<AccountSpaceCameraView> AccountSpaceShellPort::camera(const QString &cameraId) const {
  if (!hasView()) return std::nullopt;
  // Points into the controller's view, which a later state replaces, so the caller is given a
  // copy.
  const AccountSpaceCameraView *camera = controller_.state().view->camera(cameraId);
  if (!camera) return std::nullopt;
  return *camera;
}

QStringList AccountSpaceShellPort::cameraPermissions(const QString &cameraId) const {
  const std::optional<AccountSpaceCameraView> found = camera(cameraId);
  return found ? found->permissions : QStringList();
}

std::vector<AccountSpaceCameraView> AccountSpaceShellPort::cameras() const {
  return hasView() ? controller_.state().view->cameras() : std::vector<AccountSpaceCameraView>{};
}

QCoro::Task<> AccountSpaceShellPort::load() { return controller_.load(); }

QCoro::Task<> AccountSpaceShellPort::refresh() { return controller_.refresh(); }
QCoro::Task<> AccountSpaceShellPort::refreshInBackground() { return controller_.refreshViewQuietly(); }

}  // namespace qf
