#pragma once
// The waits behind the motion settings card and its editor: loading, retrying a load, resetting once
// the user confirmed, saving the draft and opening the editor. Every profile one of them confirms goes
// to the station's callback; a failure to apply it becomes a fixed message. The busy flags are
// published with changed(), the card's short messages with message(). UI thread only; the controller
// outlives it.
#include "presentation/motion_settings/camera_motion_settings_controller.h"

#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QDialog;
class QWidget;

namespace qf {

// Applies a confirmed profile to the running Camera Mode session; a failure is reported to the user.
using MotionProfileConfirmedCallback = std::function<QCoro::Task<>(MotionDetectionProfile profile)>;

class CameraMotionSettingsFlows : public QObject {
  Q_OBJECT

 public:
  CameraMotionSettingsFlows(CameraMotionSettingsController *controller, MotionProfileConfirmedCallback onConfirmed,
                            QObject *parent = nullptr);
  ~CameraMotionSettingsFlows() override;

  // Later results of the previous controller are dropped.
  void setController(CameraMotionSettingsController *controller);
  CameraMotionSettingsController *controller() const { return controller_; }
  const MotionProfileConfirmedCallback &onConfirmed() const { return onConfirmed_; }

  bool retrying() const { return retrying_; }
  bool resetting() const { return resetting_; }
  bool saving() const { return saving_; }
  // Set when the last save was confirmed but could not be applied.
  const std::optional<QString> &savedNotApplied() const { return savedNotApplied_; }

  void ensureLoaded();
  void retry();
  // Resets both lens profiles once the dialog `buildConfirmation` makes is accepted.
  void reset(std::function<QDialog *()> buildConfirmation);
  // Opens the editor `buildEditor` makes once editing has begun; the draft goes however it closes,
  // and editorClosed() follows.
  void edit(std::function<QDialog *()> buildEditor);
  // Saves the draft; saved() follows once the profile was confirmed and applied.
  void save();

 signals:
  void changed();
  void message(QString text);
  void saved();
  // The editor opened by edit() has closed, its outcome in the controller's state.
  void editorClosed();

 private:
  QCoro::Task<bool> applyConfirmed(MotionDetectionProfile profile);
  QCoro::Task<> retryWork();
  QCoro::Task<> resetWork(QDialog *confirmation);
  QCoro::Task<> saveWork();

  QPointer<CameraMotionSettingsController> controller_;
  MotionProfileConfirmedCallback onConfirmed_;
  bool retrying_ = false;
  bool resetting_ = false;
  bool saving_ = false;
  std::optional<QString> savedNotApplied_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Opens the editor over `context`'s window once editing has begun and completes once it has closed;
// closing always discards the draft.
QCoro::Task<> showCameraMotionSettingsEditor(QWidget *context, CameraMotionSettingsController *controller,
                                             MotionProfileConfirmedCallback onConfirmed);

}  // namespace qf
