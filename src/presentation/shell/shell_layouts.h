#pragma once
// The three frames of the viewer shell around one page stack: compact (top bar, bottom bar for the
// three primary destinations, back arrow for Members and Settings, "Add camera" on Watch), medium
// (navigation rail and desktop top bar) and expanded (sidebar and desktop top bar). A frame renders
// the shell's view and calls back; it owns nothing but its own widgets, and hands the page stack on
// when the window class changes. UI thread only.
#include "presentation/common/window_class.h"
#include "presentation/shell/navigation_parts.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <vector>

class QBoxLayout;
class QLabel;
class QToolButton;

namespace qf {

struct ShellFrameView {
  int selectedIndex = 0;
  int compactPrimaryIndex = 0;
  int unreadCount = 0;
  bool hasAccountView = false;
  QString spaceName;
  QString membershipRole;
};

struct ShellFrameActions {
  std::function<void(int index)> select;         // rail, sidebar, top bar
  std::function<void(int index)> selectPrimary;  // compact bottom bar
  std::function<void(int index)> openFromMenu;   // compact menu: Members, Settings
  std::function<void()> back;                    // compact back arrow
  std::function<void()> cameraMode;
  std::function<void()> addCamera;
  std::function<void()> accountSpace;
};

// Whether the desktop top bar uses icon buttons.
bool desktopTopBarIsTight(double width, double textScale);

class ShellFrame : public QWidget {
  Q_OBJECT

 public:
  ShellFrame(WindowClass windowClass, ShellFrameActions actions, QWidget *parent = nullptr);

  WindowClass windowClass() const { return windowClass_; }
  void placeStack(QWidget *stack);
  virtual void render(const ShellFrameView &view) = 0;

 protected:
  QBoxLayout *stackSlot_ = nullptr;
  ShellFrameActions actions_;
  std::vector<ShellDestinationButton *> destinations_;

 private:
  WindowClass windowClass_;
};

class DesktopTopBar : public QWidget {
  Q_OBJECT

 public:
  DesktopTopBar(ShellFrameActions actions, QWidget *parent = nullptr);
  void render(const ShellFrameView &view);
  bool isTight() const { return tight_; }

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  void rebuildControls();

  ShellFrameActions actions_;
  ShellFrameView view_;
  ShellFrameView builtView_;
  QPointer<NavigationAlertIcon> alertIcon_;
  QLabel *title_;
  QBoxLayout *controls_;
  QWidget *controlsHost_;
  bool tight_ = false;
  bool built_ = false;
};

ShellFrame *createShellFrame(WindowClass windowClass, ShellFrameActions actions);

}  // namespace qf
