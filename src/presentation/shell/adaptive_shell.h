#pragma once
// The viewer's frame inside the App Lock gate: the device role screen first, then the five
// destinations in the layout of the window's class (compact, medium, expanded), recomputed on every
// resize while the pages keep their state in one page stack. Ctrl+1 to Ctrl+5 open a destination,
// Ctrl+Tab and Ctrl+Shift+Tab move to the next or previous one. Flow messages show for 4 s.
// A thin screen over AdaptiveShellController, which it owns. UI thread only.
#include "presentation/common/window_class.h"
#include "presentation/shell/adaptive_shell_controller.h"

#include <QMap>
#include <QPointer>
#include <QTimer>
#include <QWidget>

class QLabel;
class QPushButton;
class QSpacerItem;
class QStackedLayout;
class QStackedWidget;

namespace qf {

class DeviceRoleScreen;
class DevicesScreen;
class ShellFrame;
struct ShellFrameView;

class AdaptiveShell : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char *kDestinationStackKey = "adaptive-shell-destination-stack";

  // `navigator` is where the shell pushes pages; it is the shell's own navigator.
  AdaptiveShell(AdaptiveShellServices services, ProtectedNavigator *navigator, QWidget *parent = nullptr);
  ~AdaptiveShell() override;

  AdaptiveShellController *controller() const { return controller_; }
  std::optional<WindowClass> windowClass() const;
  QWidget *destinationStack() const;
  QWidget *destinationPage(int index) const;
  DeviceRoleScreen *roleScreen() const { return roleScreen_; }
  // The message shown now, if any.
  QString shownMessage() const;
  // Shows a message in the bar at the window's foot; one with an action stays until it is taken or
  // dismissed. The bar takes its own room under the pages, which shrink while it shows, so that it
  // never lies over a control. The controller's flows reach it through their messenger.
  void showMessage(const ShellMessage &message);
  // Small enough for the compact layout: the frame of a wider class never holds the window wide.
  QSize minimumSizeHint() const override { return {320, 320}; }

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  void render();
  void ensureViewerShell();
  void applyWindowClass(WindowClass windowClass);
  ShellFrameView frameView() const;
  void placeSnackBar();
  std::optional<CameraHealthInventoryView> accountSpaceInventory() const;
  // The current Space's camera names by id, for the alert cards.
  QMap<QString, QString> alertCameraNames() const;
  void selectRelative(int step);

  AdaptiveShellController *controller_;
  QPointer<ProtectedNavigator> navigator_;
  QStackedLayout *root_;
  DeviceRoleScreen *roleScreen_;
  QWidget *viewerHost_ = nullptr;
  QStackedWidget *stack_ = nullptr;
  QPointer<ShellFrame> frame_;
  DevicesScreen *devicesPage_ = nullptr;
  QLabel *snackBar_;
  // The room the bar stands in under the pages while it shows.
  QSpacerItem *snackRoom_ = nullptr;
  QPushButton *snackAction_;
  QPushButton *snackDismiss_;
  std::function<void()> snackCallback_;
  // The snack bar shows the unread-alert banner.
  bool snackIsAlertBanner_ = false;
  QTimer snackTimer_;
};

}  // namespace qf
