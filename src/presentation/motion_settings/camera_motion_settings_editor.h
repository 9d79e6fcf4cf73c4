#pragma once
// The modal motion settings editor: a header, the Detection, Motion zones and Schedule cards over the
// controller's draft, and Cancel and Save settings. Saving validates and commits every exact field
// first; a refused commit puts the draft back and saves nothing. A confirmed profile goes to the
// station's callback before the editor closes. Redrawn on every controller change. UI thread only;
// the controller outlives the editor.
#include "presentation/motion_settings/camera_motion_settings_controller.h"
#include "presentation/motion_settings/camera_motion_settings_flows.h"
#include "presentation/motion_settings/motion_settings_fields.h"

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace qf {

class MotionAdaptiveRow;
class MotionIntegerSetting;
class MotionScheduleEditor;
class MotionZonesEditor;

class CameraMotionSettingsEditor : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kDialogMinimumWindowWidth = 760;
  static constexpr int kDialogMaximumWidth = 1180;
  static constexpr int kDialogMaximumHeight = 920;
  // The room a dialog leaves between itself and its window's sides, and its top and bottom.
  static constexpr int kDialogSideInset = 40;
  static constexpr int kDialogEndInset = 24;

  CameraMotionSettingsEditor(CameraMotionSettingsController *controller, MotionProfileConfirmedCallback onConfirmed,
                             std::function<void()> onClose, QWidget *parent = nullptr);

  bool isSaving() const;
  bool isInputRejected() const { return inputRejected_; }
  const QString &rejectedMessage() const { return rejectedMessage_; }
  bool isBusy() const;
  // Whether a back gesture (Escape) may close the editor now.
  bool mayGoBack() const;
  void cancel();
  void save();

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  QHBoxLayout *buildHeader();
  QWidget *buildForm();
  QWidget *buildActions();
  void render();
  void arrangeCards();
  void markInputRejected(const QString &message, QWidget *where);
  // The rejected-input banner, made anew when the card it stood in was replaced.
  QLabel *rejectedBanner();
  // Puts the banner under the row that holds the refused control, where the person acted (at the top
  // of the form when that control is gone); true when it moved.
  bool placeRejectedBanner();
  // Brings `field` into sight with the focus: its collapsed section opened, the body scrolled to it.
  void revealField(MotionSettingsFormField *field);
  void clearInputRejected();

  QPointer<CameraMotionSettingsController> controller_;
  CameraMotionSettingsFlows *flows_;
  std::function<void()> onClose_;
  MotionSettingsForm form_;
  bool inputRejected_ = false;
  QString rejectedMessage_;  // names the field or the geometry that was refused
  bool committingForm_ = false;
  std::optional<bool> oneColumn_;

  QLabel *subtitle_;
  QToolButton *close_;
  QLabel *unavailable_;
  QWidget *formBody_;
  QVBoxLayout *formColumn_ = nullptr;
  QLabel *failureBanner_;
  QPointer<QLabel> rejectedBanner_;
  // The control whose input was refused; the banner stands under it.
  QPointer<QWidget> rejectedAt_;
  // The banner is to be brought into sight once placed: it has just been raised.
  bool revealRejected_ = false;
  QWidget *cardsHost_;
  QWidget *detectionCard_;
  QWidget *zonesCard_;
  QWidget *scheduleCard_;
  std::vector<MotionIntegerSetting *> integers_;
  MotionZonesEditor *zones_;
  MotionScheduleEditor *schedule_;
  QPushButton *cancel_;
  QPushButton *save_;
  QPushButton *resume_;
  MotionAdaptiveRow *actions_;
};

// The window that holds the editor: a dialog on windows at least 760 wide (at most 1180 x 920, and
// 40 clear of its window's sides and 24 of its top and bottom, never beyond the screen's available area), else a sheet
// along the bottom at 94 % of the window's height. Escape and the window's close button act only when the editor may go
// back.
class CameraMotionSettingsEditorHost : public QDialog {
  Q_OBJECT

 public:
  CameraMotionSettingsEditorHost(QWidget *window, CameraMotionSettingsController *controller,
                                 MotionProfileConfirmedCallback onConfirmed);
  bool isSheet() const { return sheet_; }
  CameraMotionSettingsEditor *editor() const { return editor_; }

 public slots:
  void reject() override;

 protected:
  void closeEvent(QCloseEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;

 private:
  CameraMotionSettingsEditor *editor_;
  bool sheet_;
  bool closing_ = false;
};

}  // namespace qf
