/*
 * Runs the load, reset, save and edit work as coroutines that go on after the call that started
 * them has returned. The retry, reset and save coroutines copy the shared alive_ flag before their
 * first wait, because this object may be destroyed while they are suspended, and touch members
 * afterwards only while the flag is true. A profile they obtain goes through applyConfirmed(); a
 * false result becomes a message() for retry and reset, and savedNotApplied_ for save.
 */
#include "presentation/motion_settings/camera_motion_settings_flows.h"

#include "core/async/shared_operation.h"
#include "presentation/common/dialog_step.h"
#include "presentation/motion_settings/camera_motion_settings_editor.h"

namespace qf {
namespace {

const QString kLoadedNotAppliedMessage = QStringLiteral(
    "Settings were loaded, but this Camera Mode session could not apply them. Restart Camera Mode to use the loaded "
    "profile.");
const QString kResetNotAppliedMessage = QStringLiteral(
    "Defaults were saved, but this Camera Mode session could not apply them. Restart Camera Mode to use the reset "
    "profile.");
const QString kSavedNotAppliedMessage = QStringLiteral(
    "Settings were saved, but this Camera Mode session could not apply them. Restart Camera Mode to use the saved "
    "profile.");

// Runs a flow to its end; the card follows it through the flags and the controller's state.
void startMotionSettingsFlow(QCoro::Task<> flow) {
  SharedOperation<>::start([&flow]() { return std::move(flow); });
}

// The editor stays open until it closes; however it closed, the draft goes with it, then `closed` runs.
QCoro::Task<> editInDialog(QPointer<CameraMotionSettingsController> controller, std::function<QDialog *()> build,
                           std::function<void()> closed = {}) {
  // beginEditing() comes before build(): when the controller refuses, no dialog is made and
  // `closed` does not run.
  if (!controller || !controller->beginEditing()) co_return;
  auto editing = confirmInDialog(build());
  co_await std::move(editing);
  if (!controller) co_return;
  const auto &state = controller->state();
  // Only an open draft, or one whose save failed, is cancelled; in other phases the controller's
  // state is left as it stands.
  if (state.phase == CameraMotionSettingsPhase::editing ||
      (state.phase == CameraMotionSettingsPhase::failure && state.failure == CameraMotionSettingsFailure::save)) {
    controller->cancelEditing();
  }
  if (closed) closed();
}

}  // namespace

CameraMotionSettingsFlows::CameraMotionSettingsFlows(CameraMotionSettingsController *controller,
                                                     MotionProfileConfirmedCallback onConfirmed, QObject *parent)
    : QObject(parent), controller_(controller), onConfirmed_(std::move(onConfirmed)) {}

// Suspended coroutines and the closing callback of edit() hold their own copies of the flag, so
// they can still read it after this object is gone.
CameraMotionSettingsFlows::~CameraMotionSettingsFlows() { *alive_ = false; }

void CameraMotionSettingsFlows::setController(CameraMotionSettingsController *controller) { controller_ = controller; }

// Having no callback counts as applied. An exception, thrown by the call itself or during the
// wait, becomes false, so the calling flow still reaches the lines that clear its busy flag.
QCoro::Task<bool> CameraMotionSettingsFlows::applyConfirmed(MotionDetectionProfile profile) {
  if (!onConfirmed_) co_return true;
  try {
    auto applying = onConfirmed_(std::move(profile));
    co_await std::move(applying);
  } catch (...) {
    co_return false;
  }
  co_return true;
}

void CameraMotionSettingsFlows::ensureLoaded() {
  // The load runs on its own; the card follows it through the controller's state.
  if (controller_) SharedOperation<>::start([controller = controller_] { return controller->ensureLoaded(); });
}

void CameraMotionSettingsFlows::retry() {
  if (retrying_ || !controller_) return;
  startMotionSettingsFlow(retryWork());
}

QCoro::Task<> CameraMotionSettingsFlows::retryWork() {
  auto alive = alive_;
  // Remembered for the comparison after the wait: a load that finishes for a controller replaced
  // meanwhile by setController() is not applied.
  QPointer<CameraMotionSettingsController> controller = controller_;
  retrying_ = true;
  emit changed();
  auto loading = controller->load();
  co_await std::move(loading);
  if (*alive && controller && controller_ == controller) {
    const auto &state = controller->state();
    const auto profile = state.confirmedProfile();
    if (state.phase == CameraMotionSettingsPhase::ready && profile) {
      auto applying = applyConfirmed(*profile);
      const bool applied = co_await std::move(applying);
      if (*alive && !applied) emit message(kLoadedNotAppliedMessage);
    }
  }
  if (!*alive) co_return;
  // Reached also when the controller was replaced or the load brought no ready profile, so the
  // card does not stay busy.
  retrying_ = false;
  emit changed();
}

void CameraMotionSettingsFlows::reset(std::function<QDialog *()> buildConfirmation) {
  if (resetting_ || !controller_) return;
  // The dialog is built only past the guard, so a second request during a reset makes none.
  // resetting_ covers the open question as well as the reset itself.
  startMotionSettingsFlow(resetWork(buildConfirmation()));
}

QCoro::Task<> CameraMotionSettingsFlows::resetWork(QDialog *confirmation) {
  auto alive = alive_;
  QPointer<CameraMotionSettingsController> controller = controller_;
  resetting_ = true;
  emit changed();
  auto asking = confirmInDialog(confirmation);
  const bool confirmed = co_await std::move(asking);
  if (!*alive) co_return;
  if (confirmed && controller && controller_ == controller) {
    auto resetting = controller->reset();
    const auto profile = co_await std::move(resetting);
    if (*alive && controller && controller_ == controller && profile) {
      auto applying = applyConfirmed(*profile);
      const bool applied = co_await std::move(applying);
      if (*alive && !applied) emit message(kResetNotAppliedMessage);
    }
  }
  if (!*alive) co_return;
  resetting_ = false;
  emit changed();
}

void CameraMotionSettingsFlows::edit(std::function<QDialog *()> buildEditor) {
  if (!controller_) return;
  auto alive = alive_;
  startMotionSettingsFlow(editInDialog(controller_, std::move(buildEditor), [this, alive] {
    if (*alive) emit editorClosed();
  }));
}

void CameraMotionSettingsFlows::save() {
  if (saving_ || !controller_) return;
  saving_ = true;
  // Cleared before changed(), so listeners do not show the previous save's message during the new
  // one.
  savedNotApplied_.reset();
  emit changed();
  startMotionSettingsFlow(saveWork());
}

QCoro::Task<> CameraMotionSettingsFlows::saveWork() {
  auto alive = alive_;
  auto saving = controller_->save();
  const auto profile = co_await std::move(saving);
  if (!*alive) co_return;
  // Nothing was confirmed: savedNotApplied_ stays empty and saved() is not sent.
  if (!profile) {
    saving_ = false;
    emit changed();
    co_return;
  }
  auto applying = applyConfirmed(*profile);
  const bool applied = co_await std::move(applying);
  if (!*alive) co_return;
  // Flag and message are settled before changed() so that its listeners read the final state. A
  // profile that was saved but not applied gives changed() without saved().
  saving_ = false;
  if (!applied) savedNotApplied_ = kSavedNotAppliedMessage;
  emit changed();
  if (applied) emit saved();
}

QCoro::Task<> showCameraMotionSettingsEditor(QWidget *context, CameraMotionSettingsController *controller,
                                             MotionProfileConfirmedCallback onConfirmed) {
  QWidget *window = context ? context->window() : nullptr;
  // No flows object takes part here, so there is no `closed` callback; the caller awaits the
  // returned task instead.
  return editInDialog(controller, [window, controller, onConfirmed = std::move(onConfirmed)] {
    return new CameraMotionSettingsEditorHost(window, controller, onConfirmed);
  });
}

}  // namespace qf
