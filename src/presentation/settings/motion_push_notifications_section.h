#pragma once
// The motion notifications section of Settings: what the registration is doing, in fixed words for
// every phase, a switch that turns notifications on or off, a safe retry and, when the stored state
// needs it, a repair or reset. It decides nothing itself: every action goes to the controller, and
// only the controller's next snapshot changes what is shown; a failed action shows one fixed line.
// UI thread only; the controller outlives the section.
#include "presentation/common/icon_source.h"
#include "push/coordinator/motion_push_registration_notifications_controller.h"

#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>

class QBoxLayout;
class QLabel;
class QPushButton;

namespace qf {

class IconTile;
class ToggleSwitch;

enum class MotionPushTone { neutral, progress, warning, success, danger };

struct MotionPushPresentation {
  QString title;
  QString description;
  QString spokenText;
  IconName icon;
  MotionPushTone tone;
};

MotionPushPresentation motionPushPresentation(const MotionPushRegistrationSnapshot &snapshot);
bool motionPushCanToggle(const MotionPushRegistrationSnapshot &snapshot);
bool motionPushShowsRetry(MotionPushRegistrationPhase phase);
// Whether the switch moves below the status text (narrow card or large text).
bool motionPushSwitchBelow(double cardWidth, double textScale);
QColor motionPushToneColor(MotionPushTone tone);

class MotionPushNotificationsSection : public QWidget {
  Q_OBJECT

 public:
  explicit MotionPushNotificationsSection(MotionPushRegistrationNotificationsController *controller,
                                          QWidget *parent = nullptr);

  // The toggle assistive technology performs.
  void activateControl();
  bool busy() const { return busy_; }
  bool switchBelow() const { return switchBelow_; }

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  void perform(MotionPushRegistrationNotificationsController::Action action);
  void render();
  void arrange(bool below);

  QPointer<MotionPushRegistrationNotificationsController> controller_;
  MotionPushRegistrationSnapshot snapshot_;
  bool busy_ = false;
  bool actionFailed_ = false;
  quint64 generation_ = 0;

  QWidget *control_;
  IconTile *tile_ = nullptr;
  QWidget *texts_;
  QLabel *title_;
  QLabel *description_;
  ToggleSwitch *switch_;
  QBoxLayout *controlLayout_ = nullptr;
  QWidget *retryRow_;
  QPushButton *retry_;
  QPushButton *reset_;
  QLabel *failure_;
  bool switchBelow_ = false;
};

}  // namespace qf
