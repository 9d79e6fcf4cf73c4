#pragma once
// The App Lock section of Settings: whether App Lock is on, a switch that asks the controller to
// change the policy (each change runs an operating-system prompt; the section never awaits it and
// shows the controller's next state), the information box and the last attempt's notice. Rebuilt on
// every controller notification. UI thread only; the controller outlives the section.
#include "presentation/applock/app_lock_controller.h"

#include <QPointer>
#include <QWidget>

#include <optional>

class QBoxLayout;
class QLabel;

namespace qf {

class ToggleSwitch;

// The section's text for a notice, or nothing for `none`.
std::optional<QString> appLockSectionNoticeText(AppLockNotice notice);
// What assistive technology reads for the control row.
QString appLockSectionSemanticLabel(const AppLockState &state);
// Whether the switch moves below the row (narrow or large text).
bool appLockSectionSwitchBelow(double availableWidth, double textScale);

class AppLockSection : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char *kSwitchKey = "app-lock-enabled-switch";
  static constexpr const char *kControlKey = "app-lock-enabled-control";
  static constexpr const char *kNoticeKey = "app-lock-notice";

  explicit AppLockSection(AppLockController *controller, QWidget *parent = nullptr);

  bool switchBelowRow() const { return switchBelow_; }
  // The toggle assistive technology performs: asks for the opposite of the current policy.
  void activateControl();

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  void render();
  void arrange(bool below);
  bool interactive() const;

  QPointer<AppLockController> controller_;
  QWidget *controlRow_;
  QLabel *rowTitle_;
  QLabel *rowSubtitle_;
  ToggleSwitch *switch_;
  QBoxLayout *rowLayout_;
  QWidget *rowTexts_;
  QLabel *notice_;
  bool switchBelow_ = false;
};

}  // namespace qf
