#pragma once
// The "Motion detection settings" card of Camera Mode's controls: the selected lens and its choice,
// a summary of the confirmed profile, progress and fixed messages, Retry loading and Reset settings
// after a failure, and "Customize motion", which opens the editor. Every profile a retried load or a
// reset confirms goes to the station's callback; a failure to apply it shows for 4 seconds. Redrawn on
// every controller change. UI thread only; the controller outlives the section.
#include "presentation/motion_settings/camera_motion_settings_controller.h"
#include "presentation/motion_settings/camera_motion_settings_editor.h"
#include "presentation/motion_settings/camera_motion_settings_flows.h"

#include <QPointer>
#include <QWidget>

class QComboBox;
class QDialog;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace qf {

class IconView;
class MotionAdaptiveRow;

// "Reset motion settings?": accepted only for "Reset settings"; dismissing is "no".
QDialog *cameraMotionSettingsResetDialog(QWidget *context);

// The summary pill texts of a profile: sensitivity, zone count, schedule.
QStringList cameraMotionProfileSummary(const MotionDetectionProfile &profile);

class CameraMotionSettingsSection : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kTransientMessageMs = 4000;

  CameraMotionSettingsSection(CameraMotionSettingsController *controller, MotionProfileConfirmedCallback onConfirmed,
                              QWidget *parent = nullptr);

  // Shows another controller (and loads it when it has not loaded yet).
  void setController(CameraMotionSettingsController *controller);
  bool isBusy() const { return flows_->resetting() || flows_->retrying(); }

  void retry();
  void reset();
  void customize();

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  QWidget *buildHeader();
  void buildSummary(QVBoxLayout *column);
  QWidget *buildButtons();
  void render();
  void showTransient(const QString &message);

  QPointer<CameraMotionSettingsController> controller_;
  QMetaObject::Connection stateConnection_;
  CameraMotionSettingsFlows *flows_;

  QLabel *lensLabel_;
  QComboBox *lensSelector_;
  MotionAdaptiveRow *header_;
  QProgressBar *progress_;
  QWidget *summary_;
  std::vector<QLabel *> pills_;
  QWidget *inlineStatusBox_;
  IconView *inlineStatusIcon_;
  QLabel *inlineStatus_;
  QLabel *status_;
  QLabel *transient_;
  QTimer *transientTimer_;
  QPushButton *reset_;
  QPushButton *retry_;
  QPushButton *customize_;
};

}  // namespace qf
